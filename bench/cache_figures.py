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


def rows(results):
    """(figure, result, target, met) for every cache figure; target "" when only reported."""
    results = pathlib.Path(results)
    (hit, hit_cpu), (ccache, ccache_cpu) = timing(results, "cache-hit.json")
    yield ("cache: local hit / ccache hit, CPU", f"{hit_cpu * 1e3:.2f} / {ccache_cpu * 1e3:.2f} ms = "
           f"{hit_cpu / ccache_cpu:.2f}", "<= 0.50", hit_cpu <= 0.5 * ccache_cpu)
    yield ("cache: local hit / ccache hit, wall", f"{hit * 1e3:.1f} / {ccache * 1e3:.1f} ms", "(reported)", True)
    (miss, miss_cpu), (bare, bare_cpu) = timing(results, "cache-miss.json")
    allowed = 0.05 * bare_cpu + 0.002
    yield ("cache: miss CPU over bare gcc -c", f"{(miss_cpu - bare_cpu) * 1e3:+.2f} ms (gcc {bare_cpu * 1e3:.1f} ms)",
           f"<= {allowed * 1e3:.2f} ms", miss_cpu - bare_cpu <= allowed)
    yield ("cache: miss / bare gcc -c, wall", f"{miss * 1e3:.1f} / {bare * 1e3:.1f} ms", "(reported)", True)
    # Depend mode on a C kernel reading system headers: beside the include walk alone.
    (depend_hit, depend_hit_cpu), (walk_hit, walk_hit_cpu), _ = timing(results, "cache-depend-hit.json")
    yield ("cache: depend mode's hit / the walk's, CPU (C kernel)",
           f"{depend_hit_cpu * 1e3:.2f} / {walk_hit_cpu * 1e3:.2f} ms ({(depend_hit_cpu - walk_hit_cpu) * 1e3:+.2f})",
           "(reported)", True)
    (_, depend_miss_cpu), (_, walk_miss_cpu), _, (_, gcc_cpu) = timing(results, "cache-depend-miss.json")
    yield ("cache: depend mode's miss / the walk's / bare gcc, CPU (C kernel)",
           f"{depend_miss_cpu * 1e3:.1f} / {walk_miss_cpu * 1e3:.1f} / {gcc_cpu * 1e3:.1f} ms", "(reported)", True)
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
