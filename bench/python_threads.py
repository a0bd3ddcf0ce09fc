#!/usr/bin/env python3
"""Two threads fingerprinting large files at once, against one thread
fingerprinting one: with the GIL released during walks, two take about as
long as one on two cores. Prints the median seconds of each, as JSON.

usage: python_threads.py FILE_A FILE_B  (with the built package on PYTHONPATH)
"""
import json
import statistics
import sys
import threading
import time

import dovra_elf


def timed(files, rounds=5):
    times = []
    for _ in range(rounds):
        threads = [threading.Thread(target=dovra_elf.fingerprint, args=(f,)) for f in files]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


first, second = sys.argv[1:3]
dovra_elf.fingerprint(first), dovra_elf.fingerprint(second)  # warm the page cache
print(json.dumps({"one": timed([first]), "two": timed([first, second])}))
