#!/usr/bin/env python3
"""A remote hit through a Redis Cluster and through nginx against a local hit,
measured side by side with hyperfine (CPU time: user + system), and the wall
time of 100 compiles spread over three Redis shards with one of them down
against all of them up. Servers are the tests' own, on 127.0.0.1 and Unix
sockets, started and stopped here.

usage: remote_bench.py DOVRA_ELF
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

DOVRA_ELF = os.path.abspath(sys.argv[1])
sys.argv[1:] = ["unused"]
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from cache_test import Nginx, Redis, RedisCluster  # noqa: E402

KERNEL = '.text\n.globl gemm\ngemm:\n  ret\n'


def compile_command(store, remotes, extra=""):
    return [DOVRA_ELF, "compile", "--cache-dir", str(store), *[w for url in remotes for w in ("--remote", url)],
            *(["--key-extra", extra] if extra else []), "--", "gcc", "-c", "kernel.S", "-o", "kernel.o"]


def hyperfine(work, cases):
    report = work / "hyperfine.json"
    args = ["hyperfine", "--warmup", "3", "--runs", "40", "--export-json", str(report)]
    for name, prepare, command in cases:
        args += ["--command-name", name, "--prepare", prepare, " ".join(command)]
    subprocess.run(args, cwd=work, check=True, stdout=subprocess.DEVNULL)
    for result in json.loads(report.read_text())["results"]:
        print(f"{result['command']:>14}: wall {result['mean'] * 1e3:6.2f} ms (sd {result['stddev'] * 1e3:.2f}), "
              f"CPU user+sys {(result['user'] + result['system']) * 1e3:6.2f} ms")


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-remote-bench-"))
    try:
        (work / "kernel.S").write_text(KERNEL)
        time.sleep(1.1)  # nothing stamped at or after a compile's start is stored
        cluster = RedisCluster(work / "cluster").start()
        nginx = Nginx(work / "nginx").start()
        try:
            remotes = {"cluster": cluster.url(), "nginx": nginx.url()}
            for name, url in remotes.items():
                subprocess.run(compile_command(work / f"prime-{name}", [url]), cwd=work, check=True)
            subprocess.run(compile_command(work / "local", []), cwd=work, check=True)
            cases = [("local hit", "true", compile_command(work / "local", []))]
            for name, url in remotes.items():
                # The entries go before each run, the store and its memo of the compiler stay: a hit that only
                # the remote holds, on a machine that compiled before.
                store = work / f"fresh-{name}"
                subprocess.run(compile_command(store, [url]), cwd=work, check=True)
                cases.append((f"{name} hit", f"rm -rf {store}/[0-9a-f][0-9a-f]", compile_command(store, [url])))
            hyperfine(work, cases)
        finally:
            nginx.stop()
            cluster.stop()
        shards = []
        for i in range(3):
            (work / f"redis{i}").mkdir()
            shards.append(Redis(work / f"redis{i}").start())
        try:
            urls = [s.url() for s in shards]
            for label, down in (("all three up", False), ("one of three down", True)):
                if down:
                    shards[1].stop()
                store = work / f"shards-{label.replace(' ', '-')}"
                started = time.monotonic()
                for k in range(100):
                    subprocess.run(compile_command(store, urls, extra=f"{label}{k}"), cwd=work, check=True,
                                   capture_output=True)
                print(f"100 compiles, {label:>17}: wall {time.monotonic() - started:.2f} s")
        finally:
            for shard in shards:
                shard.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
