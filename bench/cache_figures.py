#!/usr/bin/env python3
"""The kernel build cache's figures beside their targets, from the hyperfine
results bench/cache.sh leaves. CPU time (user + system, the compiler's
included) decides: on a shared machine most of a wall time is waiting for a core.

usage: cache_figures.py RESULTS_DIR
"""
import json
import pathlib
import sys


def timing(results, name):
    """Each command's (median wall time, mean CPU time) in seconds, in the order run."""
    data = json.loads((results / name).read_text())["results"]
    return [(r["median"], r["user"] + r["system"]) for r in data]


def miss_rows(kernel, miss):
    """The miss's figures: its CPU over the bare compiler's beside the goals, ccache's, and the observer's share."""
    (ours, ours_cpu), (_, ccache_cpu), (bare, bare_cpu), (_, observed_cpu) = miss
    over, ccache_over = ours_cpu - bare_cpu, ccache_cpu - bare_cpu
    allowed = 0.10 * bare_cpu + 0.005
    yield (f"cache, {kernel}: miss CPU over bare gcc", f"{over * 1e3:+.2f} ms (gcc {bare_cpu * 1e3:.1f} ms)",
           f"<= {allowed * 1e3:.2f} ms", over <= allowed)
    yield (f"cache, {kernel}: miss overhead / ccache's", f"{over * 1e3:.2f} / {ccache_over * 1e3:.2f} ms = "
           f"{over / ccache_over:.2f}" if ccache_over > 0 else "ccache's is none", "<= 0.25",
           ccache_over > 0 and over <= 0.25 * ccache_over)
    yield (f"cache, {kernel}: the observer's share of the miss", f"{(observed_cpu - bare_cpu) * 1e3:+.2f} ms",
           "(reported)", True)
    yield (f"cache, {kernel}: miss / bare gcc, wall", f"{ours * 1e3:.1f} / {bare * 1e3:.1f} ms", "(reported)", True)


def rows(results):
    """(figure, result, target, met) for every cache figure; target "(reported)" when only reported."""
    results = pathlib.Path(results)
    (hit, hit_cpu), (ccache, ccache_cpu) = timing(results, "cache-hit.json")
    yield ("cache, assembly: local hit / ccache hit, CPU", f"{hit_cpu * 1e3:.2f} / {ccache_cpu * 1e3:.2f} ms = "
           f"{hit_cpu / ccache_cpu:.2f}", "<= 0.50", hit_cpu <= 0.5 * ccache_cpu)
    yield ("cache, assembly: local hit / ccache hit, wall", f"{hit * 1e3:.1f} / {ccache * 1e3:.1f} ms", "(reported)",
           True)
    yield from miss_rows("assembly", timing(results, "cache-miss.json"))
    (c_hit, c_hit_cpu), (walk_hit, walk_hit_cpu), (c_ccache, c_ccache_cpu) = timing(results, "cache-depend-hit.json")
    yield ("cache, C: local hit / ccache hit, CPU", f"{c_hit_cpu * 1e3:.2f} / {c_ccache_cpu * 1e3:.2f} ms = "
           f"{c_hit_cpu / c_ccache_cpu:.2f}", "<= 0.50", c_hit_cpu <= 0.5 * c_ccache_cpu)
    yield ("cache, C: local hit / walk-keyed hit / ccache hit, wall",
           f"{c_hit * 1e3:.1f} / {walk_hit * 1e3:.1f} / {c_ccache * 1e3:.1f} ms", "(reported)", True)
    ours, walked, ccache_miss, bare, observed = timing(results, "cache-depend-miss.json")
    yield from miss_rows("C", (ours, ccache_miss, bare, observed))
    yield ("cache, C: walk-keyed miss CPU over bare gcc", f"{(walked[1] - bare[1]) * 1e3:+.2f} ms", "(reported)", True)
    (remote, _), (local, _) = timing(results, "cache-remote.json")
    stats = json.loads((results / "cache-remote-stats.json").read_text())
    yield ("cache: remote hit (empty local store) / local hit, wall", f"{remote * 1e3:.1f} / {local * 1e3:.1f} ms = "
           f"{remote / local:.2f}", "<= 2", remote <= 2 * local and stats["remote_hits"] == stats["hits"] == 1)


if __name__ == "__main__":
    table = list(rows(sys.argv[1]))
    width = max(len(r[0]) for r in table)
    for what, figure, target, met in table:
        verdict = ("ok" if met else "MISSED") if target != "(reported)" else ""
        print(f"{what:<{width}}  {figure:>36}  {target:>12}  {verdict}")
