"""KernelCache: keys, a local store, and a Redis shared by two stores (a real
redis-server on a Unix socket, started and stopped here)."""
import contextlib
import errno
import io
import json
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


def test_stats_trim_zero_and_clear_round_trip(kernel):
    cache = dovra_elf.KernelCache(kernel / "store", max_size=10_000)
    keys = [cache.key(kernel / "gemm.cu", recipe=str(i).encode()) for i in range(3)]
    assert cache.get(keys[0]) is None
    for key in keys:
        cache.put(key, {"out": b"x" * 1000})
    assert cache.get(keys[0]) is not None
    stats = cache.stats()
    assert (stats["hits"], stats["misses"], stats["entries"], stats["max_size"]) == (1, 1, 3, 10_000)
    assert stats["bytes"] == sum(p.stat().st_size for p in (kernel / "store").glob("??/*"))
    cache.zero()
    stats = cache.stats()
    assert (stats["hits"], stats["misses"], stats["entries"]) == (0, 0, 3), "zero keeps the entries"
    limit = stats["bytes"] * 2 // 3
    small = dovra_elf.KernelCache(kernel / "store", max_size=limit)
    small.trim()
    trimmed = small.stats()
    assert 0 < trimmed["entries"] < 3 and trimmed["bytes"] <= limit, "trim keeps the store within max_size"
    cache.clear()
    assert (cache.stats()["entries"], cache.stats()["bytes"]) == (0, 0)


ASSEMBLY = '#include "tile.inc"\n.text\n.globl gemm\ngemm:\n  ret\n'


@pytest.fixture
def assembly(kernel):
    (kernel / "gemm.S").write_text(ASSEMBLY)
    (kernel / "include" / "tile.inc").write_text("  nop\n")
    bin_dir = kernel / "bin"
    bin_dir.mkdir()
    # gcc, counting its runs through a descriptor it inherits (bash redirects any number): the cache's observer sees
    # every file a compile writes by name, and one that is not an output
    # makes it uncacheable.
    (bin_dir / "cc").write_text('#!/bin/bash\necho run >&"$RUNS_FD"\nexec gcc "$@"\n')
    (bin_dir / "cc").chmod(0o755)
    settle(bin_dir / "cc")
    return kernel


def settle(path):
    """Waits until the coarse clock has passed `path`'s stamp: the cache stores nothing it read (the compiler
    script too) from a file stamped at or after the compile's start by that clock."""
    newest = path.stat().st_ctime_ns
    while time.clock_gettime_ns(getattr(time, "CLOCK_REALTIME_COARSE", 5)) <= newest:
        time.sleep(0.001)


@pytest.fixture(autouse=True)
def run_count(tmp_path, monkeypatch):
    """The descriptor the counting compiler writes its runs to, handed down to it."""
    fd = os.open(tmp_path / "runs", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.set_inheritable(fd, True)
    monkeypatch.setenv("RUNS_FD", str(fd))
    yield
    os.close(fd)


def runs(assembly):
    path = assembly / "runs"
    return len(path.read_text().splitlines()) if path.exists() else 0


def test_a_toolchain_returns_the_bytes_gcc_makes_and_hits_through_its_cache(assembly, monkeypatch):
    (assembly / "tmp").mkdir()
    monkeypatch.setenv("TMPDIR", str(assembly / "tmp"))
    subprocess.run(["gcc", "-c", str(assembly / "gemm.S"), "-I", str(assembly / "include"), "-o",
                    str(assembly / "bare.o")], check=True)
    bare = (assembly / "bare.o").read_bytes()
    command = [str(assembly / "bin" / "cc"), "-c", "<SOURCE>", "-I", str(assembly / "include"), "-o", "<OUTPUT>"]
    cache = dovra_elf.KernelCache(assembly / "store")
    toolchain = dovra_elf.Toolchain(command, cache=cache, include_dirs=[assembly / "include"])
    assert toolchain.compile(assembly / "gemm.S") == bare
    assert toolchain.compile(str(assembly / "gemm.S")) == bare
    assert runs(assembly) == 1, "the second compile is a hit"
    assert (cache.stats()["hits"], cache.stats()["misses"]) == (1, 1)
    (assembly / "include" / "tile.inc").write_text("  nop\n  nop\n")
    assert toolchain.compile(assembly / "gemm.S") != bare
    assert runs(assembly) == 2, "an include changed"
    uncached = dovra_elf.Toolchain(command)
    uncached.compile(assembly / "gemm.S")
    uncached.compile(assembly / "gemm.S")
    assert runs(assembly) == 4
    assert list((assembly / "tmp").iterdir()) == [], "the private temporaries are removed"


def test_a_failing_compiler_raises_tool_error_with_its_status_and_message(assembly, capfd):
    (assembly / "bad.S").write_text("not_an_instruction r1\n")
    for cache in (None, dovra_elf.KernelCache(assembly / "store")):
        toolchain = dovra_elf.Toolchain(["gcc", "-c", "<SOURCE>", "-o", "<OUTPUT>"], cache=cache)
        with pytest.raises(dovra_elf.ToolError) as failed:
            toolchain.compile(assembly / "bad.S")
        assert failed.value.status == 1
        assert b"not_an_instruction" in failed.value.stderr
        assert capfd.readouterr() == ("", ""), "what the error holds is not printed as well"
        assert "gcc exited with status 1" in str(failed.value) and "not_an_instruction" in str(failed.value)
    with pytest.raises(FileNotFoundError):
        dovra_elf.Toolchain(["no-such-compiler", "<SOURCE>"]).compile(assembly / "gemm.S")
    with pytest.raises(TypeError):
        dovra_elf.Toolchain("gcc -c <SOURCE>")  # type: ignore[arg-type]


def test_a_thread_waiting_for_the_cache_does_not_hold_the_interpreter(assembly):
    # A compiler that holds the cache (inside Toolchain.compile) until this
    # test, running Python code, lets it go: while it waits, another thread
    # waits for the cache's lock. Were that thread holding the GIL as it
    # waits, this test could never let the compiler go.
    gate = assembly / "gate"
    os.mkfifo(gate)
    started = assembly / "started"
    # Bounded, so that a frozen interpreter fails the test instead of hanging it.
    (assembly / "bin" / "slow").write_text(
        f'#!/bin/sh\ntouch "{started}"\ntimeout 120 sh -c \'read line < "{gate}"\' || exit 99\nexec gcc "$@"\n')
    (assembly / "bin" / "slow").chmod(0o755)
    cache = dovra_elf.KernelCache(assembly / "store")
    toolchain = dovra_elf.Toolchain([str(assembly / "bin" / "slow"), "-c", "<SOURCE>", "-I",
                                     str(assembly / "include"), "-o", "<OUTPUT>"], cache=cache)
    results = {}
    compiling = threading.Thread(target=lambda: results.update(object=toolchain.compile(assembly / "gemm.S")))
    compiling.start()
    for _ in range(6000):  # generous: a loaded machine
        if started.exists():
            break
        time.sleep(0.01)
    assert started.exists()
    waiter = threading.Thread(target=lambda: results.update(problems=cache.problems))
    waiter.start()
    # Until the waiter blocks on the lock (its thread sleeps in the kernel).
    native = f"/proc/self/task/{waiter.native_id}/stat"
    for _ in range(6000):
        state = pathlib.Path(native).read_text().rsplit(")", 1)[1].split()[0]
        if state == "S":
            break
        time.sleep(0.01)
    try:
        for _ in range(6000):  # until the compiler opens the gate to read (ENXIO before, and after it gave up)
            try:
                writer = os.open(gate, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as error:
                assert error.errno == errno.ENXIO
                time.sleep(0.01)
        os.write(writer, b"go\n")
        os.close(writer)
    finally:
        compiling.join()
        waiter.join()
    assert results["problems"] == [] and results["object"][:4] == b"\x7fELF"


def test_the_readme_toolchain_example_runs_as_written(kernel, monkeypatch):
    text = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md").read_text(encoding="utf-8")
    block = re.search(r"<!-- The block below is run as written by python/tests/test_kernel_cache\.py "
                      r"\(the Toolchain example\)[^\n]*-->\n```python\n(.*?)```", text, re.S)
    assert block, "docs/python.md lost its Toolchain example"
    (kernel / "kernels").mkdir()
    (kernel / "kernels" / "scale.S").write_text(".text\n.globl scale\nscale:\n  ret\n")
    settle(kernel / "kernels" / "scale.S")
    monkeypatch.chdir(kernel)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(block.group(1), "docs/python.md", "exec"), {})
    assert printed.getvalue() == "True True\n"
    # gcc says what it read: the entry and the manifest that leads to it.
    assert len(list((kernel / "jit-cache").glob("??/*"))) == 2


def test_remote_takes_one_url_or_a_list_of_shards(kernel):
    sockets = [f"redis+unix://{kernel}/nowhere-{i}.sock" for i in range(2)]
    cases = [(sockets[0], sockets[:1]), (sockets, sockets), (tuple(sockets), sockets), ([], [])]
    for remote, servers in cases:
        cache = dovra_elf.KernelCache(kernel / "store", remote=remote)
        assert [s["url"] for s in cache.stats()["servers"]] == servers, remote
    with pytest.raises(ValueError, match="remote URL"):
        dovra_elf.KernelCache(kernel / "store", remote=[sockets[0], "ftp://cache"])
    with pytest.raises(TypeError):
        dovra_elf.KernelCache(kernel / "store", remote=[sockets[0], 7])  # type: ignore[list-item]
    with pytest.raises(TypeError, match="holds a int"):
        dovra_elf.Toolchain(["gcc", 7])  # type: ignore[list-item]


def test_stats_has_every_field_of_the_command_s_json(kernel):
    cache = dovra_elf.KernelCache(kernel / "store", remote=f"redis+unix://{kernel}/nowhere.sock")
    key = cache.key(kernel / "gemm.cu")
    cache.put(key, {"out": b"x"})
    assert cache.get(key) is not None and cache.get(cache.key(kernel / "gemm.cu", recipe=b"other")) is None
    command = subprocess.run([os.environ["DOVRA_ELF"], "cache", "stats", "--format", "json", "--cache-dir",
                              str(kernel / "store"), "--remote", f"redis+unix://{kernel}/nowhere.sock"],
                             check=True, capture_output=True, text=True).stdout
    expected = {k: v for k, v in json.loads(command).items() if k not in ("format", "version")}
    stats = cache.stats()
    assert stats == expected
    assert (stats["hits"], stats["local_hits"], stats["misses"], stats["entries"]) == (1, 1, 1, 1)


def test_a_cache_or_toolchain_made_without_init_is_refused(kernel):
    cache = dovra_elf.KernelCache.__new__(dovra_elf.KernelCache)
    key = bytes(32)
    uses = [lambda: cache.path, cache.stats, lambda: cache.get(key), lambda: cache.put(key, {}),
            lambda: cache.key(kernel / "gemm.cu"), cache.trim, cache.clear, cache.zero, lambda: cache.problems,
            lambda: dovra_elf.Toolchain(["cc"], cache=cache)]
    # The memory of a freed Toolchain is what a bare one is likeliest to be given.
    freed = dovra_elf.Toolchain(["cc"], cache=dovra_elf.KernelCache(kernel / "store"))
    del freed
    toolchain = dovra_elf.Toolchain.__new__(dovra_elf.Toolchain)
    uses.append(lambda: toolchain.compile(kernel / "gemm.cu"))
    for use in uses:
        with pytest.raises(TypeError, match="made by __new__ without __init__"):
            use()
