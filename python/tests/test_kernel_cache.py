"""KernelCache: keys, a local store, and a Redis shared by two stores (a real
redis-server on a Unix socket, started and stopped here)."""
import contextlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import threading
import time

import pytest

import dovra_elf


@pytest.fixture
def kernel(tmp_path):
    (tmp_path / "include").mkdir()
    (tmp_path / "gemm.cu").write_text('#include "tile.h"\n__global__ void gemm() {}\n')
    (tmp_path / "include" / "tile.h").write_text("#define TILE 16\n")
    return tmp_path


@pytest.fixture
def redis(tmp_path):
    socket = str(tmp_path / "redis.sock")
    server = subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", socket, "--save", "", "--appendonly",
                               "no", "--dir", str(tmp_path)], stdout=subprocess.DEVNULL)
    try:
        for _ in range(500):
            if os.path.exists(socket):
                break
            time.sleep(0.01)
        yield "redis+unix://" + socket
    finally:
        server.terminate()
        server.wait()


def test_a_key_sees_the_source_its_includes_and_the_recipe(kernel):
    cache = dovra_elf.KernelCache(kernel / "store")
    key = cache.key(kernel / "gemm.cu", include_dirs=[kernel / "include"], recipe=b"nvcc -O3")
    assert len(key) == 32
    assert cache.key(kernel / "gemm.cu", include_dirs=[kernel / "include"], recipe=b"nvcc -O3") == key
    assert cache.key(kernel / "gemm.cu", include_dirs=[kernel / "include"], recipe=b"nvcc -O2") != key
    (kernel / "include" / "tile.h").write_text("#define TILE 32\n")
    assert cache.key(kernel / "gemm.cu", include_dirs=[kernel / "include"], recipe=b"nvcc -O3") != key
    with pytest.raises(FileNotFoundError):
        cache.key(kernel / "missing.cu")


def test_put_then_get_in_the_local_store(kernel):
    cache = dovra_elf.KernelCache(kernel / "store")
    key = cache.key(kernel / "gemm.cu", recipe=b"r")
    assert cache.get(key) is None
    outputs = {"gemm.cubin": bytes(range(256)) * 100, "gemm.log": b""}
    cache.put(key, outputs)
    assert cache.get(key) == outputs
    assert dovra_elf.KernelCache(kernel / "store").get(key) == outputs
    assert cache.problems == []
    with pytest.raises(ValueError):
        cache.get(b"short")


def test_an_unusable_store_is_a_miss_with_a_problem(kernel):
    (kernel / "file").write_text("")
    cache = dovra_elf.KernelCache(kernel / "file" / "store")
    key = cache.key(kernel / "gemm.cu")
    cache.put(key, {"a": b"1"})
    assert cache.get(key) is None
    assert len(cache.problems) == 1


def test_two_stores_share_one_redis(kernel, redis):
    first = dovra_elf.KernelCache(kernel / "a", redis)
    second = dovra_elf.KernelCache(kernel / "b", remote=redis)
    key = first.key(kernel / "gemm.cu", recipe=b"r")
    first.put(key, {"gemm.cubin": b"object"})
    assert second.get(key) == {"gemm.cubin": b"object"}
    assert first.problems == second.problems == []
    with pytest.raises(ValueError):
        dovra_elf.KernelCache(kernel / "c", "http://example.invalid")


def test_threads_share_one_cache(kernel):
    cache = dovra_elf.KernelCache(kernel / "store")
    keys = [cache.key(kernel / "gemm.cu", recipe=str(i).encode()) for i in range(8)]
    failures = []

    def worker(i):
        for _ in range(20):
            cache.put(keys[i], {"out": str(i).encode() * 1000})
            if cache.get(keys[i]) != {"out": str(i).encode() * 1000}:
                failures.append(i)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_the_readme_example_runs_as_written(kernel, monkeypatch):
    text = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    block = re.search(r"<!-- The block below is run as written by python/tests/test_kernel_cache\.py[^\n]*-->\n"
                      r"```python\n(.*?)```", text, re.S)
    assert block, "the README lost its KernelCache example"
    (kernel / "kernels").mkdir()
    (kernel / "kernels" / "gemm.S").write_text('#include "tile.inc"\nmul r1, r2, r3\n')
    (kernel / "kernels" / "tile.inc").write_text("ld.w r4, [r5]\n")
    monkeypatch.chdir(kernel)
    for _ in range(2):  # a miss that stores, then a hit
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(block.group(1), "README.md", "exec"), {})
        assert printed.getvalue() == "['gemm.o'] True\n"
    assert len(list((kernel / "kernel-cache").glob("??/*"))) == 1
