#!/usr/bin/env python3
"""Prints the benchmark figures beside their targets.

usage: summary.py RESULTS_DIR
RESULTS_DIR holds relocation.json and fingerprint.json (Google Benchmark,
with repetitions), startup.json, large-sources.json, one-file-sources.json,
wide-source.json, jobs.json and pipeline.json, link.json, cache-hit.json, cache-miss.json and cache-remote.json
(hyperfine) with cache-remote-stats.json and link-shares.json, build.json (bench/build.sh), load.txt (the load average before the -j runs),
python-threads.json, syscalls.txt and memory-*.txt
(/usr/bin/time -v of walks), headers.txt (preprocessed lines per header), machine.txt (the
machine's name, CPU and features) and relocation-counts.txt (bench/relocation_counts.py).
"""
import json
import pathlib
import re
import sys

results = pathlib.Path(sys.argv[1])


def medians(name):
    runs = json.loads((results / name).read_text())["benchmarks"]
    return {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}


rows = []


def row(what, figure, target, met):
    rows.append((what, figure, target, "ok" if met else "MISSED"))


fingerprint = medians("fingerprint.json")
walk = fingerprint["BM_WalkLargeFiles/min_time:2.000/real_time"]["bytes_per_second"]
raw = fingerprint["BM_Sha256LargeFiles/min_time:2.000/real_time"]["bytes_per_second"]
row("large files: walk", f"{walk / 1e9:.2f} GB/s", "", True)
row("large files: SHA-256 alone", f"{raw / 1e9:.2f} GB/s", "", True)
row("large files: walk / SHA-256", f"{walk / raw:.2f}", ">= 0.90", walk / raw >= 0.90)

small = fingerprint["BM_WalkSmallFiles/real_time"]
row("small files: files per second", f"{small['items_per_second']:,.0f}", "", True)

syscalls = (results / "syscalls.txt").read_text().split()
per_file = float(syscalls[0])
row("small files: system calls per file", f"{per_file:.2f}", "<= 8", per_file <= 8)

shallow = fingerprint["BM_WalkChain/1000/real_time"]["per_level"]
deep = fingerprint["BM_WalkChain/10000/real_time"]["per_level"]
row("chain of 1,000: time per level", f"{shallow * 1e6:.1f} us", "", True)
row("chain of 10,000: time per level", f"{deep * 1e6:.1f} us", "flat (<= 1.5x)", deep <= 1.5 * shallow)

relocation = medians("relocation.json")
floor = 1e9 / relocation["BM_CallFloor"]["items_per_second"]
row("relocation: call floor (store only)", f"{floor:.2f} ns", "", True)
for group in ("PlainData", "ScaledData", "InstructionField", "SplitField", "Mixed"):
    ns = 1e9 / relocation["BM_" + group]["items_per_second"]
    row(f"relocation: {group}", f"{ns:.2f} ns/call", "(reported)", True)
# Side by side from one run: a section's types drawn at random, repeating in a
# cycle, all one type; applied as one batch and as single calls.
# CPU time a relocation, not wall time: on a shared machine the time a run
# waited for a core is no part of its cost, and the linker's pass is CPU time too.
def cpu_ns(run):
    unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[run["time_unit"]]
    items = run["items_per_second"] * run["real_time"] * unit
    return run["cpu_time"] * unit / items * 1e9


section = {name: cpu_ns(relocation[f"BM_Section{name}/real_time"])
           for name in ("StoreFloor/random", "Batch/random", "Batch/cycled", "Batch/one_type",
                        "SingleCalls/random", "SingleCalls/cycled", "SingleCalls/one_type")}
targets = {"Batch/random": 2.0, "Batch/cycled": 1.5, "SingleCalls/random": 5.0}
row("1M-relocation section: store floor", f"{section['StoreFloor/random']:.2f} ns", "", True)
for name in ("Batch/random", "Batch/cycled", "Batch/one_type", "SingleCalls/random", "SingleCalls/cycled",
             "SingleCalls/one_type"):
    how, order = name.split("/")
    label = f"{'batch' if how == 'Batch' else 'single calls'}, {order.replace('_', ' ')}"
    target = targets.get(name)
    row(f"1M-relocation section: {label}", f"{section[name]:.2f} ns", f"<= {target} ns" if target else "(reported)",
        target is None or section[name] <= target)
random_over_cycled = section["Batch/random"] / section["Batch/cycled"]
row("1M-relocation section: batch, random / cycled", f"{random_over_cycled:.2f}", "<= 1.50",
    random_over_cycled <= 1.5)
row("1M-relocation section: batch / single calls, random",
    f"{section['Batch/random'] / section['SingleCalls/random']:.2f}", "(reported)", True)
# Against the floor measured in the same run: what the machine's memory and
# cores allow, whatever machine it is.
floor_ns = section["StoreFloor/random"]
for name, label, limit in (("Batch/random", "batch, random", 2.0), ("Batch/cycled", "batch, cycled", 2.0),
                           ("SingleCalls/random", "single calls, random", 2.5),
                           ("SingleCalls/cycled", "single calls, cycled", 2.5)):
    ratio = section[name] / floor_ns
    row(f"1M-relocation section: {label} / store floor", f"{ratio:.2f}x", f"<= {limit}x", ratio <= limit)
for path in ("portable", "avx2", "avx512"):
    run = relocation.get(f"BM_SectionBatchOn/{path}/real_time")
    if run is None or run.get("error_occurred"):
        row(f"1M-relocation section: batch on the {path} path", "not here", "(reported)", True)
        continue
    ns = cpu_ns(run)
    row(f"1M-relocation section: batch on the {path} path", f"{ns:.2f} ns = {ns / floor_ns:.2f}x floor",
        "(reported)", True)


def hyperfine(name):
    return [r["median"] for r in json.loads((results / name).read_text())["results"]]


checks, empty, gtest = hyperfine("startup.json")
row("start-up: dovra-elf-checks", f"{checks * 1e3:.2f} ms", "", True)
row("start-up: empty static program", f"{empty * 1e3:.2f} ms", "", True)
row("start-up: GoogleTest, 5 empty tests", f"{gtest * 1e3:.2f} ms", "", True)
row("start-up: checks / empty static program", f"{checks / empty:.2f}", "<= 1.30", checks <= 1.3 * empty)

ours, sha256sum, openssl = hyperfine("large-sources.json")
row("8 x 64 MiB sources: dovra-elf fingerprint", f"{ours * 1e3:.0f} ms", "", True)
row("8 x 64 MiB sources: sha256sum / dovra-elf", f"{sha256sum / ours:.2f}x", ">= 3", sha256sum >= 3 * ours)
row("8 x 64 MiB sources: openssl dgst / dovra-elf", f"{openssl / ours:.2f}x", ">= 1.2", openssl >= 1.2 * ours)

ours, sha256sum = hyperfine("one-file-sources.json")
row("40,000 one-file sources: dovra-elf fingerprint", f"{ours * 1e3:.0f} ms", "", True)
row("40,000 one-file sources: sha256sum / dovra-elf", f"{sha256sum / ours:.2f}x", ">= 1", sha256sum >= ours)
ours, sha256sum = hyperfine("wide-source.json")
row("one source of 80,000 includes: dovra-elf", f"{ours * 1e3:.0f} ms", "", True)
row("one source of 80,000 includes: sha256sum / dovra-elf", f"{sha256sum / ours:.2f}x", ">= 0.5 (2x)",
    2 * sha256sum >= ours)

one_job, two_jobs = hyperfine("jobs.json")
load = float((results / "load.txt").read_text())
row("2,000 sources: load average before -j runs", f"{load:.2f}", "<= 0.5 (alone)", load <= 0.5)
row("2,000 sources: -j 1", f"{one_job * 1e3:.0f} ms", "", True)
row("2,000 sources: -j 1 / -j 2", f"{one_job / two_jobs:.2f}x", ">= 1.7", one_job >= 1.7 * two_jobs)

ours, pipeline = hyperfine("pipeline.json")
row("1,000 sources: cpp -M -MG + sha256sum / dovra-elf", f"{pipeline / ours:.1f}x", ">= 10", pipeline >= 10 * ours)

def peak_mib(walk):
    text = (results / f"memory-{walk}.txt").read_text()
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) / 1024


row("large files: peak memory of a walk", f"{peak_mib('large-part0.S'):.1f} MiB", "(reported)", True)
for walk, what in (("long-lines-no-line-feed.S", "256 MiB without a line feed"),
                   ("long-lines-spaces.S", "100 MiB of spaces, then an include")):
    mib = peak_mib(walk)
    row(f"peak memory: {what}", f"{mib:.1f} MiB", "<= 32 MiB", mib <= 32)

# Per MiB, 64 MiB cost more than 1 MiB only as far as they leave the cache;
# a scan quadratic in a line's length would take 64 times as long per MiB.
for shape, label in (("ScanHostileLine", "a line of 'é#include '"), ("ScanHashSigns", "'#' alone")):
    small = fingerprint[f"BM_{shape}/1/real_time"]["bytes_per_second"]
    large = fingerprint[f"BM_{shape}/64/real_time"]["bytes_per_second"]
    row(f"scan of {label}: 1 MiB", f"{small / 1e9:.2f} GB/s", "", True)
    row(f"scan of {label}: 64 MiB", f"{large / 1e9:.2f} GB/s", "", True)
    row(f"scan of {label}: time per MiB, 64 / 1", f"{small / large:.2f}", "<= 4 (linear)", small <= 4 * large)

threads = json.loads((results / "python-threads.json").read_text())
row("Python: one 64 MiB fingerprint", f"{threads['one'] * 1e3:.0f} ms", "", True)
# One walk of a large file already keeps both cores busy (reading, hashing), so
# two at once cannot take as long as one; with the GIL held they would take two.
row("Python: two at once on two threads / one", f"{threads['two'] / threads['one']:.2f}", "< 1.8 (not 2: no GIL)",
    threads["two"] < 1.8 * threads["one"])

relocations = json.loads((results / "link-shares.json").read_text())
ours, lld, _ = hyperfine("link.json")
count = relocations["relocations"]
row("link, 200 objects x 5,000 relocations: dovra-elf link", f"{ours * 1e3:.0f} ms = {count / ours / 1e6:.2f} M/s", "",
    True)
row("link, the same shape for x86-64: ld.lld", f"{lld * 1e3:.0f} ms = {count / lld / 1e6:.2f} M/s", "", True)
row("link: ld.lld / dovra-elf", f"{lld / ours:.2f}x", ">= 1.0", lld >= ours)


def linkers(name):
    """Wall (median) and CPU (user + system) of dovra-elf, ld.lld and mold --no-fork, in that order."""
    return [(r["median"], r["user"] + r["system"]) for r in json.loads((results / name).read_text())["results"]]


(_, ours_cpu), (_, lld_cpu), _ = linkers("link.json")
row("link CPU (user + system): dovra-elf / ld.lld", f"{ours_cpu / lld_cpu:.2f}", "<= 0.50", ours_cpu <= 0.5 * lld_cpu)
for name, case in (("link.json", "200 objects"), ("link-large.json", "2,000 objects, 10M relocations")):
    (ours_wall, ours_cpu), _, (mold_wall, mold_cpu) = linkers(name)
    row(f"link, {case}: CPU, dovra-elf / mold --no-fork", f"{ours_cpu:.3f} / {mold_cpu:.3f} s = {ours_cpu / mold_cpu:.2f}",
        "<= 0.25", ours_cpu <= 0.25 * mold_cpu)
    row(f"link, {case}: wall, dovra-elf / mold --no-fork",
        f"{ours_wall:.3f} / {mold_wall:.3f} s = {ours_wall / mold_wall:.2f}", "<= 0.50", ours_wall <= 0.5 * mold_wall)
# GNU time's lines ("KIB KiB peak, ...: PROGRAM", dovra-elf's first), then du's total of the inputs.
memory = (results / "link-large-memory.txt").read_text().splitlines()
peak = int(memory[0].split()[0]) * 1024
inputs = int(memory[-1].split()[0])
image = (results / "link-large.img").stat().st_size
row("link, 2,000 objects: peak memory / inputs + image + 64 MiB",
    f"{peak / 2**20:.0f} / {(inputs + image + (64 << 20)) / 2**20:.0f} MiB", "<= 1", peak <= inputs + image + (64 << 20))
for part in ("read", "resolve", "layout", "relocate"):
    share = relocations[part] / relocations["total"]
    row(f"link in process ({relocations['total'] * 1e3:.0f} ms): {part}", f"{share:.0%}", "(reported)", True)
row("link in process: relocation pass", f"{relocations['relocate_ns']:.1f} ns/relocation", "<= 8",
    relocations["relocate_ns"] <= 8)
pass_over_batch = relocations["relocate_ns"] / section["Batch/random"]
row("link in process: relocation pass / batch, random", f"{pass_over_batch:.2f}x", "<= 1.5x", pass_over_batch <= 1.5)


sys.path.insert(0, str(pathlib.Path(__file__).parent))
import cache_figures  # noqa: E402  (bench/cache.sh prints the same rows)

for cache_row in cache_figures.rows(results):
    row(*cache_row)

import build_figures  # noqa: E402  (bench/build.sh prints the same rows)

for build_row in build_figures.rows(results):
    row(*build_row)

headers = dict(line.split() for line in (results / "headers.txt").read_text().splitlines())
for header in ("relocation", "fingerprint", "lib"):
    row(f"<dovra_elf/{header}.hpp>: preprocessed lines", f"{int(headers[header]):,}", "(reported)", True)

machine = (results / "machine.txt").read_text()
print(machine, end="")
width = max(len(r[0]) for r in rows)
for what, figure, target, verdict in rows:
    print(f"{what:<{width}}  {figure:>16}  {target:>14}  {verdict if target else ''}")
print()
print((results / "relocation-counts.txt").read_text(), end="")
