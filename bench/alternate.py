#!/usr/bin/env python3
"""CPU time (user + system, the command's children included) of commands run
alternately: one run of each in turn, so that a machine whose speed drifts
favours none of them, as it can when each command runs its runs in one block.
Each command runs without a shell, its output to /dev/null, after PREPARE
(run by the shell, not measured).

usage: alternate.py [--runs N] [--warmup N] [--prepare CMD] -- COMMAND... [-- COMMAND...]...
"""
import argparse
import os
import shlex
import statistics
import subprocess
import sys


def cpu_ms(argv):
    """One run's user + system time in milliseconds, with its children's."""
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"alternate.py: {shlex.join(argv)} failed")
    return (usage.ru_utime + usage.ru_stime) * 1e3


def main():
    args = sys.argv[1:]
    if "--" not in args:
        sys.exit(__doc__.strip().splitlines()[-1])
    split = args.index("--")
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--prepare", default="")
    options = parser.parse_args(args[:split])
    commands, current = [], []
    for word in args[split + 1:] + ["--"]:
        if word == "--":
            if current:
                commands.append(current)
            current = []
        else:
            current.append(word)
    times = [[] for _ in commands]
    for run in range(options.warmup + options.runs):
        for command, kept in zip(commands, times):
            if options.prepare:
                subprocess.run(options.prepare, shell=True, check=True)
            spent = cpu_ms(command)
            if run >= options.warmup:
                kept.append(spent)
    last = statistics.mean(times[-1])
    for command, kept in zip(commands, times):
        mean = statistics.mean(kept)
        error = statistics.stdev(kept) / len(kept) ** 0.5 if len(kept) > 1 else 0.0
        print(f"{mean:8.3f} ± {error:.3f} ms (median {statistics.median(kept):.3f}; {mean / last:.3f} and "
              f"{mean - last:+.3f} ms beside the last)  {shlex.join(command)}")


if __name__ == "__main__":
    main()
