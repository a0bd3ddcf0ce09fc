#!/usr/bin/env python3
"""Per-relocation counts of each way of applying the 1M-relocation section.

usage: relocation_counts.py RELOCATION_COUNTS [WAY ...]

Each way runs 1 and 3 passes (relocation_counts WAY ORDER PASSES); the
difference, over 2M relocations, is one relocation's cost without the set-up.
perf stat gives instructions, cycles, IPC, branch misses and L1 data misses;
on a machine without hardware counters (a virtual machine that exposes none),
cachegrind gives instructions and its simulated branch and L1 misses, and
cycles are left out. The programs print which counter source they used.
"""
import json
import re
import shutil
import subprocess
import sys

binary = sys.argv[1]
ways = sys.argv[2:] or ["floor", "batch", "single", "portable", "avx2", "avx512"]
PASSES = (1, 3)
RELOCATIONS = 1 << 20
PERF_EVENTS = ["instructions", "cycles", "branch-misses", "L1-dcache-load-misses"]


def perf(args):
    out = subprocess.run(["perf", "stat", "-x", ",", "-e", ",".join(PERF_EVENTS), *args], capture_output=True,
                         text=True)
    if out.returncode != 0:
        return None
    counts = {}
    for line in out.stderr.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] in PERF_EVENTS:
            if not fields[0].replace(".", "").isdigit():
                return None  # <not supported> or <not counted>
            counts[fields[2]] = float(fields[0])
    return counts if len(counts) == len(PERF_EVENTS) else None


def cachegrind(args):
    out = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=yes", "--branch-sim=yes",
                          "--cachegrind-out-file=/dev/null", *args], capture_output=True, text=True)
    if out.returncode != 0:
        return None

    def number(label):
        match = re.search(rf"==\d+== {label}:\s+([\d,]+)", out.stderr)
        return float(match.group(1).replace(",", ""))

    return {"instructions": number(r"I\s+refs"), "branch-misses": number("Mispredicts"),
            "L1-dcache-load-misses": number(r"D1\s+misses")}


def measure(way, order, source):
    runs = [source([binary, way, order, str(n)]) for n in PASSES]
    if None in runs:
        return None
    scale = (PASSES[1] - PASSES[0]) * RELOCATIONS
    return {k: (runs[1][k] - runs[0][k]) / scale for k in runs[0]}


probe = perf([binary, "floor", "random", "1"]) if shutil.which("perf") else None
source, source_name = (perf, "perf stat") if probe else (cachegrind, "cachegrind (no hardware counters here)")
print(f"counts per relocation from {source_name}; under cachegrind the CPU has no AVX-512, so 'batch' takes AVX2")
print(f"{'way':<10} {'order':<7} {'instructions':>12} {'cycles':>7} {'IPC':>5} {'branch misses':>13} {'L1 misses':>9}")
results = []
for way in ways:
    for order in ("random", "cycled"):
        counts = measure(way, order, source)
        if counts is None:
            print(f"{way:<10} {order:<7} (this path is not open to {source_name.split(' (')[0]} here)")
            continue
        cycles = counts.get("cycles")
        ipc = f"{counts['instructions'] / cycles:5.2f}" if cycles else "    -"
        cycles_text = f"{cycles:7.2f}" if cycles else "      -"
        print(f"{way:<10} {order:<7} {counts['instructions']:12.2f} {cycles_text} {ipc} "
              f"{counts['branch-misses']:13.4f} {counts['L1-dcache-load-misses']:9.4f}")
        results.append({"way": way, "order": order, "source": source_name, **counts})
