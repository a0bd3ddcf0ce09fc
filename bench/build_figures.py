#!/usr/bin/env python3
"""The whole-build figures bench/build.sh measures: a table of the cold, warm
and edit builds with no cache, ccache and the kernel build cache, then each
figure beside its target. With --write, first gathers the runs bench/build.sh
left in WORK into RESULTS_DIR/build.json.

usage: build_figures.py RESULTS_DIR
       build_figures.py --write RESULTS_DIR WORK KERNELS JOBS EDITED_HEADER
"""
import collections
import json
import pathlib
import statistics
import sys

PHASES = ("cold", "warm", "edit")
CONFIGS = ("none", "ccache", "ours")


def store_counts(config, stats):
    """Hits, misses and uncacheable compiles of one build as its store saw them, with why any was uncacheable."""
    if config == "ccache":
        counters = dict(line.split("\t") for line in stats.splitlines() if "\t" in line)
        counters = {name: int(value) for name, value in counters.items() if value.isdigit()}
        hits = counters["direct_cache_hit"] + counters["preprocessed_cache_hit"]
        refused = ("called_for_link", "called_for_preprocessing", "compile_failed", "multiple_source_files",
                   "no_input_file", "unsupported_code_directive", "unsupported_compiler_option",
                   "unsupported_source_language", "unsupported_environment_variable", "internal_error",
                   "preprocessor_error", "could_not_use_precompiled_header", "output_to_stdout",
                   "compiler_produced_stdout", "compiler_produced_no_output", "compiler_produced_empty_output")
        reasons = {name: counters[name] for name in refused if counters.get(name)}
        return {"hits": hits, "misses": counters["cache_miss"], "uncacheable": sum(reasons.values()),
                "uncacheable_reasons": reasons}
    lines = stats.splitlines()
    reasons = collections.Counter(line.split("uncacheable: ", 1)[1] for line in lines if "uncacheable: " in line)
    return {"hits": sum(line.endswith(": hit") for line in lines),
            "misses": sum(": miss" in line for line in lines),
            "uncacheable": sum(reasons.values()), "uncacheable_reasons": dict(reasons)}


def write(results, work, kernels, jobs, edited):
    work = pathlib.Path(work)
    measured = collections.defaultdict(list)
    for line in (work / "runs.txt").read_text().splitlines():
        phase, config, run, wall, user, system, rebuilt = line.split()
        name = f"{phase}-{config}-{run}"
        record = {"wall": float(wall), "cpu": float(user) + float(system), "rebuilt": int(rebuilt)}
        stats = work / "runs" / f"{name}.stats"
        if stats.exists():
            record["store"] = store_counts(config, stats.read_text())
        measured[phase, config].append(record)
    expected = (work / "expected-rebuilt.txt").read_text().split()
    document = {"format": "dovra-elf/bench-build", "kernels": int(kernels), "jobs": int(jobs),
                "load_average": float((work / "load.txt").read_text()), "edited_header": edited,
                "expected_after_edit": expected, "phases": {}, "rebuilt_after_edit": {}, "identical_objects": {}}
    for phase in PHASES:
        document["phases"][phase] = {
            config: {"wall": statistics.median(r["wall"] for r in measured[phase, config]),
                     "cpu": statistics.median(r["cpu"] for r in measured[phase, config]),
                     "runs": measured[phase, config]}
            for config in CONFIGS + ("floor",) if measured[phase, config]}
    for config in CONFIGS:
        # Every edit run must rebuild the same set: the objects that include the header.
        sets = [sorted((work / "runs" / f"edit-{config}-{run}.rebuilt").read_text().split())
                for run in range(1, len(measured["edit", config]) + 1)]
        document["rebuilt_after_edit"][config] = {"runs": sets, "exact": all(s == expected for s in sets)}
    for config in ("ccache", "ours"):
        compared = (work / f"identical-{config}.txt").read_text().splitlines()
        document["identical_objects"][config] = {
            "objects": len(compared), "differing": [line.split()[1] for line in compared if line.startswith("differs")]}
    (pathlib.Path(results) / "build.json").write_text(json.dumps(document, indent=1) + "\n")


def rows(results):
    """(figure, result, target, met) for every goal of the whole build; target "(reported)" when only reported."""
    build = json.loads((pathlib.Path(results) / "build.json").read_text())
    phases = build["phases"]
    prefix = f"build of {build['kernels']} kernels, -j{build['jobs']}:"
    for what in ("cpu", "wall"):
        ours, ccache = phases["warm"]["ours"][what], phases["warm"]["ccache"][what]
        yield (f"{prefix} warm, ours / ccache, {what.upper() if what == 'cpu' else what}",
               f"{ours:.2f} / {ccache:.2f} s = {ours / ccache:.2f}", "<= 0.50", ours <= 0.5 * ccache)
    if "floor" in phases["warm"]:
        # What no cache can go below: each compile a copy, through the same Ninja and shell.
        for what in ("cpu", "wall"):
            floor, ccache = phases["warm"]["floor"][what], phases["warm"]["ccache"][what]
            yield (f"{prefix} warm, a launcher that only copies / ccache, {what.upper() if what == 'cpu' else what}",
                   f"{floor:.2f} / {ccache:.2f} s = {floor / ccache:.2f}", "(reported)", True)
    for what in ("cpu", "wall"):
        ours, none = phases["cold"]["ours"][what], phases["cold"]["none"][what]
        yield (f"{prefix} cold, ours / no cache, {what.upper() if what == 'cpu' else what}",
               f"{ours:.2f} / {none:.2f} s = {ours / none:.2f}", "<= 1.10", ours <= 1.1 * none)
    expected = len(build["expected_after_edit"])
    rebuilt = build["rebuilt_after_edit"]
    counts = "/".join(str(len(rebuilt[c]["runs"][-1])) for c in CONFIGS)
    yield (f"{prefix} edit, kernels rebuilt (none/ccache/ours)", f"{counts} of {expected}",
           f"= {expected}", all(rebuilt[c]["exact"] for c in CONFIGS))
    identical = build["identical_objects"]
    for config in ("ours", "ccache"):
        same = identical[config]["objects"] - len(identical[config]["differing"])
        yield (f"{prefix} {config}'s objects identical to no cache's", f"{same} of {identical[config]['objects']}",
               "all", same == identical[config]["objects"] > 0)
    uncacheable = sum(r.get("store", {}).get("uncacheable", 0) for p in PHASES for r in phases[p]["ours"]["runs"])
    yield (f"{prefix} ours, uncacheable compiles in all runs", str(uncacheable), "(reported)", True)


def table(results):
    build = json.loads((pathlib.Path(results) / "build.json").read_text())
    phases = build["phases"]
    print(f"whole build: {build['kernels']} kernels (half C at -O2, half assembly), CMake + Ninja -j{build['jobs']}, "
          f"median of {len(phases['cold']['none']['runs'])} runs; load average before: {build['load_average']:.2f}")
    print(f"{'':6}  {'CPU (user + system), s':^28}  {'wall, s':^28}  {'rebuilt':^16}  hit/miss/uncacheable")
    print(f"{'':6}  " + "  ".join(f"{c:>8}" for c in CONFIGS) + "  " + "  ".join(f"{c:>8}" for c in CONFIGS)
          + f"  {'none/ccache/ours':>16}  {'ccache':>11}  {'ours':>11}")
    for phase in PHASES:
        cells = phases[phase]
        rebuilt = "/".join(str(cells[c]["runs"][-1]["rebuilt"]) for c in CONFIGS)
        stores = ["/".join(str(cells[c]["runs"][-1]["store"][n]) for n in ("hits", "misses", "uncacheable"))
                  for c in ("ccache", "ours")]
        print(f"{phase:6}  " + "  ".join(f"{cells[c]['cpu']:8.2f}" for c in CONFIGS) + "  "
              + "  ".join(f"{cells[c]['wall']:8.2f}" for c in CONFIGS)
              + f"  {rebuilt:>16}  {stores[0]:>11}  {stores[1]:>11}")
    reasons = collections.Counter()
    for phase in PHASES:
        for run in phases[phase]["ours"]["runs"]:
            reasons.update(run.get("store", {}).get("uncacheable_reasons", {}))
    for reason, count in reasons.items():
        print(f"ours, uncacheable in {count} compiles: {reason}")
    print()
    goals = list(rows(results))
    width = max(len(r[0]) for r in goals)
    for what, figure, target, met in goals:
        verdict = ("ok" if met else "MISSED") if target != "(reported)" else ""
        print(f"{what:<{width}}  {figure:>26}  {target:>10}  {verdict}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--write"] and len(sys.argv) == 7:
        write(*sys.argv[2:])
    elif len(sys.argv) == 2:
        table(sys.argv[1])
    else:
        sys.exit("usage: build_figures.py RESULTS_DIR | --write RESULTS_DIR WORK KERNELS JOBS EDITED_HEADER")
