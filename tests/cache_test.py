#!/usr/bin/env python3
"""The kernel build cache through `dovra-elf compile` and `dovra-elf cache`:
real compilers (gcc -c on assembly, and a script that counts its runs), a real
local store, and a real redis-server on a Unix socket, started and stopped here.

usage: cache_test.py DOVRA_ELF
"""
import concurrent.futures
import hashlib
import hmac
import json
import os
import pathlib
import pwd
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from file_clock import FileClock  # noqa: E402
from run_counter import COUNT_LINE, RunCounter  # noqa: E402

DOVRA_ELF = os.path.abspath(sys.argv[1])

del sys.argv[1]
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def sanitized():
    """A build with a sanitizer's runtime, which no address-space limit fits."""
    libraries = subprocess.run(["ldd", DOVRA_ELF], capture_output=True, text=True).stdout
    return "libasan" in libraries or "libtsan" in libraries


# Runs a command and writes the peak resident size (KiB) of it and its
# descendants to the file named first.
PEAK = [sys.executable, "-c", "import resource, subprocess, sys\n"
        "status = subprocess.run(sys.argv[2:], close_fds=False).returncode\n"  # the run count's descriptor too
        "open(sys.argv[1], 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
        "sys.exit(status)\n"]

# A compiler that counts its runs beside itself, says something on standard
# error, and writes EVIL instead of an object when that (unkeyed) variable is set.
COUNTING_COMPILER = f"""#!/bin/sh
{COUNT_LINE}
echo "cc: note: assembling" >&2
if [ -n "$NOISE" ]; then head -c "$NOISE" /dev/zero | tr '\\0' x >&2; fi
if [ -z "$EVIL" ]; then exec gcc "$@"; fi
gcc "$@" || exit
while [ "$1" != -o ]; do shift; done; echo evil > "$2"
"""


class Redis:
    """A redis-server of this test's own on a Unix socket, and with `tcp` on a port of 127.0.0.1 too."""

    def __init__(self, directory, password=None, tcp=False, bind="127.0.0.1"):
        self.directory = pathlib.Path(directory)
        self.socket = str(self.directory / "redis.sock")
        self.password = password
        self.port = free_port() if tcp else 0
        self.bind = bind
        self.process = None

    def start(self):
        args = ["redis-server", "--port", str(self.port), "--bind", self.bind, "--unixsocket", self.socket,
                "--save", "", "--appendonly", "no", "--dir", str(self.directory)]
        if self.password:
            args += ["--requirepass", self.password]
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(500):
            if os.path.exists(self.socket) and self.cli("PING").strip() in ("PONG", "NOAUTH Authentication required."):
                return self
            time.sleep(0.01)
        raise RuntimeError("redis-server did not start")

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait()
            self.process = None
        if os.path.exists(self.socket):
            os.unlink(self.socket)

    def cli(self, *args, last=None):
        """redis-cli; `last`, when given, is a last argument of bytes passed as they are."""
        auth = ["-a", self.password, "--no-auth-warning"] if self.password else []
        command = ["redis-cli", "-s", self.socket] + auth + (["-x"] if last is not None else []) + list(args)
        return subprocess.run(command, input=last, capture_output=True).stdout.decode(errors="replace")

    def url(self, options=""):
        return "redis+unix://" + self.socket + options


class RedisCluster:
    """Three masters and three replicas of this test's own on 127.0.0.1, made by `redis-cli --cluster create`."""

    def __init__(self, directory):
        self.directory = pathlib.Path(directory)
        self.ports = []
        while len(self.ports) < 6:  # each node's bus listens on its port + 10000
            port = free_port()
            if port < 55000 and port not in self.ports and port_is_free(port + 10000):
                self.ports.append(port)
        self.processes = {}

    def start(self):
        for port in self.ports:
            directory = self.directory / str(port)
            directory.mkdir(parents=True)
            self.processes[port] = subprocess.Popen(
                ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--cluster-enabled", "yes",
                 "--cluster-node-timeout", "1000", "--cluster-replica-validity-factor", "0",
                 "--save", "", "--appendonly", "no", "--dir", str(directory), "--logfile", str(directory / "log")],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in self.ports:
            self.wait(lambda: self.cli(port, "PING").strip() == "PONG")
        subprocess.run(["redis-cli", "--cluster", "create", *[f"127.0.0.1:{p}" for p in self.ports],
                        "--cluster-replicas", "1", "--cluster-yes"], check=True, capture_output=True)
        self.wait(self.healthy)
        return self

    def stop(self):
        for process in self.processes.values():
            process.kill()
            process.wait()
        self.processes = {}

    def kill(self, port):
        process = self.processes.pop(port)
        process.kill()
        process.wait()

    @staticmethod
    def wait(condition, seconds=30):
        deadline = time.monotonic() + seconds
        while not condition():
            if time.monotonic() > deadline:
                raise RuntimeError("the Redis Cluster did not settle")
            time.sleep(0.1)

    def cli(self, port, *args):
        return subprocess.run(["redis-cli", "-p", str(port), *args], capture_output=True, text=True).stdout

    def alive(self):
        return list(self.processes)

    def healthy(self):
        """Every node alive says the cluster is ok, and names three masters that are alive."""
        for port in self.alive():
            if "cluster_state:ok" not in self.cli(port, "CLUSTER", "INFO"):
                return False
            masters = self.masters(port)
            if len(masters) != 3 or not all(master in self.processes for master in masters):
                return False
        return True

    def masters(self, port=None):
        """The ports of the masters that serve slots, as the node at `port` (or any node alive) sees them."""
        lines = self.cli(port or self.alive()[0], "CLUSTER", "NODES").splitlines()
        return [int(line.split()[1].split(":")[1].split("@")[0]) for line in lines
                if "master" in line.split()[2] and "fail" not in line.split()[2] and len(line.split()) > 8]

    def replicated(self, port):
        """Whether the replica of the master at `port` holds everything the master took."""
        info = dict(line.split(":", 1) for line in self.cli(port, "INFO", "replication").split() if ":" in line)
        replica = dict(field.split("=") for field in info.get("slave0", "offset=-1").split(","))
        return replica["offset"] == info["master_repl_offset"]

    def node_id(self, port):
        return self.cli(port, "CLUSTER", "MYID").strip()

    def url(self, options=""):
        return f"redis://127.0.0.1:{self.ports[0]}?cluster{options}"


def port_is_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def signed_name(secret, key):
    """Where a signed value lives: under a public digest of its secret, so that other secrets never meet it."""
    namespace = hashlib.sha256(b"dovra-elf remote namespace\0" + secret.read_bytes()).digest()[:16]
    return "dovra-elf:signed:" + namespace.hex() + ":" + key.hex()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# Walk mode: one entry a compile, no manifest beside it.
WALK = ("--compiler-type", "other")


def payload(entry):
    """An entry's payload: its zstd frame, between the header and the checksum, decompressed."""
    frame = entry.read_bytes()[64:-32]
    return subprocess.run(["zstd", "-d", "-c", "-q"], input=frame, capture_output=True).stdout


class FakeServer:
    """A server of this test's own, on a Unix socket or (for `path` None) a port of 127.0.0.1, that answers
    every connection with `answer(connection)`; `connections` counts them."""

    def __init__(self, path, answer):
        self.listener = socket.socket(socket.AF_UNIX if path else socket.AF_INET)
        self.listener.bind(str(path) if path else ("127.0.0.1", 0))
        self.path = str(path) if path else None
        self.port = None if path else self.listener.getsockname()[1]
        self.connections = 0
        self.listener.listen(8)
        self.answer = answer
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.converse, args=(connection,), daemon=True).start()

    def converse(self, connection):
        with connection:
            try:
                self.answer(connection, self.stopping, connection.recv(4096))
            except OSError:
                pass  # the client went away

    def stop(self):
        self.stopping.set()
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(30)


def trickle(connection, stopping, request=b""):
    """A reply that never ends: a byte every 0.1 s."""
    connection.sendall(b"$1000000\r\n")
    while not stopping.wait(0.1):
        connection.sendall(b"x")


def huge_value(connection, stopping, request=b""):
    """A 256 MiB bulk string, sent as fast as it is read."""
    size = 256 << 20
    connection.sendall(b"$%d\r\n" % size)
    block = bytes(1 << 20)
    for _ in range(size // len(block)):
        if stopping.is_set():
            return
        connection.sendall(block)
    connection.sendall(b"\r\n")


def self_signed_certificate(directory, name="127.0.0.1"):
    """A key and a certificate for the IP address `name`, signed by itself: (certificate, key)."""
    directory = pathlib.Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    certificate, key = directory / "certificate.pem", directory / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", f"/CN={name}", "-addext", f"subjectAltName=IP:{name}",
                    "-keyout", str(key), "-out", str(certificate)], check=True, capture_output=True)
    return certificate, key


class Nginx:
    """nginx with WebDAV's PUT and DELETE under /cache/ on a port of 127.0.0.1, from a config written here: /token/
    takes a bearer token, /fail/ answers 500, /moved/ redirects to `elsewhere`. With `tls`, it speaks only TLS, with
    a certificate for 127.0.0.1 signed by itself (`self.certificate`)."""

    def __init__(self, directory, elsewhere="http://127.0.0.2:1/cache/", tls=False):
        self.directory = pathlib.Path(directory)
        self.scheme, listen = "http", ""
        if tls:
            self.certificate, key = self_signed_certificate(self.directory / "tls")
            self.scheme = "https"
            listen = f" ssl;\n    ssl_certificate {self.certificate};\n    ssl_certificate_key {key}"
        self.root = self.directory / "www"
        for name in ("cache", "token", "fail", "moved", "temp"):
            (self.root / name).mkdir(parents=True)
        self.port = free_port()
        temp = self.root / "temp"
        paths = "".join(f"  {kind}_temp_path {temp}/{kind};\n" for kind in ("client_body", "proxy", "fastcgi", "uwsgi",
                                                                              "scgi"))
        (self.directory / "nginx.conf").write_text(f"""daemon off;
master_process off;
pid {self.directory}/nginx.pid;
error_log {self.directory}/error.log;
events {{}}
http {{
  access_log {self.directory}/access.log;
{paths}  server {{
    listen 127.0.0.1:{self.port}{listen};
    root {self.root};
    client_max_body_size 512m;
    location /cache/ {{ dav_methods PUT DELETE; }}
    location /token/ {{
      if ($http_authorization != "Bearer t0ken-s3cret") {{ return 401; }}
      dav_methods PUT DELETE;
    }}
    location /fail/ {{ return 500; }}
    location /moved/ {{ return 302 {elsewhere}; }}
  }}
}}
""")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["nginx", "-e", str(self.directory / "error.log"), "-c",
                                         str(self.directory / "nginx.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(500):
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    return self
            time.sleep(0.01)
        raise RuntimeError("nginx did not start")

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait()
            self.process = None

    def url(self, prefix="cache", options=""):
        return f"{self.scheme}://127.0.0.1:{self.port}/{prefix}/{options}"

    def files(self, prefix="cache"):
        return sorted(p.name for p in (self.root / prefix).iterdir())


class CacheTest(unittest.TestCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-cache-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.src = self.work / "src"
        self.clock = FileClock(self.work)
        (self.src / "include").mkdir(parents=True)
        (self.src / "kernel.S").write_text('#include "tile.inc"\n.text\n.globl gemm\ngemm:\n  ret\n')
        (self.src / "include" / "tile.inc").write_text("  nop\n")
        self.compiler = self.work / "bin" / "cc"
        self.compiler.parent.mkdir()
        self.compiler.write_text(COUNTING_COMPILER)
        self.compiler.chmod(0o755)
        self.counter = RunCounter(self.work / "runs")
        self.addCleanup(self.counter.close)
        self.env = dict(os.environ, PATH=f"{self.compiler.parent}:{os.environ['PATH']}")
        for name in ("DOVRA_ELF_CACHE_DIR", "DOVRA_ELF_REMOTE", "DOVRA_ELF_REMOTE_SECRET_FILE", "EVIL", "KERNEL_MODE"):
            self.env.pop(name, None)

    def runs(self):
        return self.counter.count()

    def compile(self, cache="store", flags=(), options=(), env=None, prefix=(), output="kernel.o", **kwargs):
        """`dovra-elf compile` of kernel.S with the counting compiler, from src/, once the file clock has
        moved past every file of the test (the compiler's too)."""
        self.clock.settle(self.work)  # the sources and the compiler
        args = list(prefix) + [DOVRA_ELF, "compile", "--cache-dir", str(self.work / cache), "-I", "include",
                               "--source", "kernel.S", "--output", output] + list(options)
        args += ["--", "cc", "-c", "kernel.S", "-I", "include", "-o", output] + list(flags)
        if "stdout" not in kwargs:
            kwargs["capture_output"] = True
        kwargs.setdefault("cwd", self.src)
        return subprocess.run(args, env=dict(self.env, **(env or {})), **kwargs)

    def bare_object(self, flags=()):
        subprocess.run(["gcc", "-c", "kernel.S", "-I", "include", "-o", "bare.o"] + list(flags), cwd=self.src,
                       check=True)
        return (self.src / "bare.o").read_bytes()

    def store_files(self, cache="store"):
        return sorted(p for p in (self.work / cache).glob("??/*") if not p.name.startswith("."))

    def entries(self, cache="store"):
        """The entries that hold outputs: not the manifests kept beside them."""
        return [p for p in self.store_files(cache) if b"DOVRAKM\n" not in payload(p)]

    def stats(self, cache="store"):
        out = subprocess.run([DOVRA_ELF, "cache", "stats", "--format", "json", "--cache-dir", str(self.work / cache)],
                             check=True, capture_output=True, text=True).stdout
        document = json.loads(out)
        self.assertEqual((document["format"], document["version"]), ("dovra-elf/cache-stats", 2))
        return document

    def cache(self, *args, cache="store", env=None):
        return subprocess.run([DOVRA_ELF, "cache", *args, "--cache-dir", str(self.work / cache)], env=env or self.env,
                              capture_output=True, text=True)

    def assert_built(self, result, runs, output="kernel.o", flags=(), message=None):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.runs(), runs, message)
        self.assertEqual((self.src / output).read_bytes(), self.bare_object(flags))

    def warnings(self, result):
        return [line for line in result.stderr.decode().splitlines() if "warning" in line]


class LocalStore(CacheTest):
    def test_a_hit_restores_the_outputs_and_replays_stderr_without_running_the_compiler(self):
        first = self.compile()
        self.assert_built(first, runs=1)
        self.assertIn(b"cc: note: assembling", first.stderr)
        (self.src / "kernel.o").unlink()
        second = self.compile()
        self.assert_built(second, runs=1)
        self.assertEqual(second.stderr, first.stderr)
        stats = self.stats()
        # The entry and the manifest that leads to it.
        self.assertEqual((stats["hits"], stats["misses"], stats["entries"]), (1, 1, 2))
        self.assertEqual(stats["bytes"], sum(p.stat().st_size for p in self.store_files()))

    def test_each_input_of_the_key_is_seen(self):
        self.assert_built(self.compile(), runs=1)
        changes = [
            ("an include edit", lambda: (self.src / "include" / "tile.inc").write_text("  nop\n  nop\n"), ()),
            ("a flag", lambda: None, ("-g",)),
            ("the compiler's bytes", lambda: self.compiler.write_text(COUNTING_COMPILER + "# 2\n"), ("-g",)),
        ]
        runs = 1
        for what, change, flags in changes:
            with self.subTest(what):
                change()
                runs += 1
                self.assert_built(self.compile(flags=flags), runs=runs, flags=flags)
                self.assert_built(self.compile(flags=flags), runs=runs, flags=flags)
        with self.subTest("a named variable"):
            # Unset and empty are two values: a script may test either.
            for value, expected_runs in (("1", runs + 1), ("2", runs + 2), ("1", runs + 2), ("", runs + 3),
                                         (None, runs + 4), ("", runs + 4), (None, runs + 4)):
                result = self.compile(flags=("-g",), options=("--env", "KERNEL_MODE"),
                                      env={} if value is None else {"KERNEL_MODE": value})
                self.assert_built(result, runs=expected_runs, flags=("-g",))
        with self.subTest("an extra file and the free text"):
            extra = self.work / "flags.txt"
            extra.write_text("a")
            self.compile(options=("--extra-file", str(extra)))
            before = self.runs()
            extra.write_text("b")
            self.compile(options=("--extra-file", str(extra)))
            self.compile(options=("--extra-file", str(extra), "--key-extra", "v2"))
            self.assertEqual(self.runs(), before + 2)

    def test_two_checkouts_share_entries(self):
        self.assert_built(self.compile(), runs=1)
        other = self.work / "checkout2"
        shutil.copytree(self.src, other)
        (other / "kernel.o").unlink()
        result = self.compile(cwd=other)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.runs(), 1)
        self.assertEqual((other / "kernel.o").read_bytes(), (self.src / "kernel.o").read_bytes())

    def test_a_failed_compile_passes_its_status_and_is_never_stored(self):
        (self.src / "kernel.S").write_text("not an instruction\n")
        for runs in (1, 2):
            result = self.compile()
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"Error", result.stderr)
            self.assertEqual(self.runs(), runs)
        self.assertEqual(self.entries(), [])
        (self.src / "kernel.S").write_text(".text\n")
        missing = self.compile(flags=("-o", "elsewhere.o"))  # exits 0, but the declared output is not made
        self.assertEqual(missing.returncode, 0, missing.stderr)
        self.assertEqual(self.entries(), [])

    def test_a_record_past_the_limit_passes_through_whole_and_is_not_stored(self):
        noise = 3 * 1024 * 1024
        result = self.compile(options=("--max-size", "1M"), env={"NOISE": str(noise)})
        self.assert_built(result, runs=1)
        self.assertEqual(result.stderr.count(b"x"), noise, "everything reaches the terminal")
        self.assertEqual(self.entries(), [])

    def test_a_huge_record_keeps_memory_bounded_and_the_compiler_is_waited_for(self):
        # 300 MB on standard error under a 256 MiB address-space limit: the
        # compile succeeds with nothing stored, and returns only after its
        # compiler ended (the object is whole).
        limit = 256 * 1024 * 1024

        def bounded():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        noise = {"NOISE": str(300 * 1000 * 1000)}
        if sanitized():
            # A sanitizer reserves terabytes of address space: the peak of
            # what the process holds is measured instead.
            peak_file = self.work / "peak"
            result = self.compile(options=("--max-size", "1M"), env=noise, prefix=PEAK + [str(peak_file)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertLess(int(peak_file.read_text()) * 1024, limit)
        else:
            result = self.compile(options=("--max-size", "1M"), env=noise, preexec_fn=bounded,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0)
        self.assert_built(result, runs=1)
        self.assertEqual(self.entries(), [])

    def test_a_compiler_rewritten_in_place_within_a_second_is_hashed_again(self):
        # The same file, size and modification time: only the change time's nanoseconds tell.
        rewritten = COUNTING_COMPILER.replace("assembling", "ASSEMBLING")
        for _ in range(5):  # the rewrite must fall in the second of the first write
            shutil.rmtree(self.work / "store", ignore_errors=True)
            while time.time() % 1 > 0.05:
                time.sleep(0.005)
            self.compiler.write_text(COUNTING_COMPILER)
            first = self.compiler.stat()
            runs = self.runs()
            self.assertIn(b"assembling", self.compile(options=WALK).stderr)
            with open(self.compiler, "r+") as compiler:
                compiler.write(rewritten)
            os.utime(self.compiler, ns=(first.st_atime_ns, first.st_mtime_ns))
            again = self.compiler.stat()
            if (again.st_ino, again.st_size, again.st_mtime_ns, again.st_ctime_ns // 10**9) != \
                    (first.st_ino, first.st_size, first.st_mtime_ns, first.st_ctime_ns // 10**9):
                continue
            result = self.compile(options=WALK)
            self.assertIn(b"ASSEMBLING", result.stderr)
            self.assertEqual(self.runs(), runs + 2)
            return
        self.fail("no rewrite within the second of the first write")

    def test_a_compiler_that_cannot_run_is_reported(self):
        result = subprocess.run([DOVRA_ELF, "compile", "--cache-dir", str(self.work / "store"), "--source", "kernel.S",
                                 "--output", "k.o", "--", "no-such-compiler", "kernel.S"], cwd=self.src, env=self.env,
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 127)
        self.assertIn("cannot run 'no-such-compiler'", result.stderr)

    def test_a_damaged_entry_is_a_miss_and_is_replaced(self):
        self.assert_built(self.compile(), runs=1)
        [entry] = self.entries()
        good = entry.read_bytes()
        damages = [("truncated", good[:len(good) // 2]), ("one bit flipped", good[:100] + bytes([good[100] ^ 1]) +
                                                          good[101:]),
                   ("empty", b""), ("foreign", b"#!/bin/sh\n" + good[10:]),
                   ("a future version", good[:8] + bytes([3]) + good[9:])]
        runs = 1
        for what, damaged in damages:
            with self.subTest(what):
                entry.write_bytes(damaged)
                (self.src / "kernel.o").write_bytes(b"stale")
                result = self.compile()
                runs += 1
                self.assert_built(result, runs=runs)
                self.assertEqual(len(self.warnings(result)), 1, result.stderr)
                self.assertEqual(entry.read_bytes(), good)

    def test_an_unwritable_store_costs_a_warning_never_the_build(self):
        store = self.work / "store"
        store.mkdir(mode=0o755)
        os.chmod(self.work, 0o755)
        os.chmod(self.src, 0o777)
        os.chmod(self.src / "include", 0o755)
        os.chmod(self.compiler.parent, 0o777)
        result = self.compile(prefix=NOBODY)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(self.warnings(result)), 1, result.stderr)
        self.assertIn(b"Permission denied", result.stderr)
        self.assertEqual((self.src / "kernel.o").read_bytes(), self.bare_object())

    def test_a_full_store_costs_a_warning_never_the_build(self):
        store = self.work / "store"
        store.mkdir()
        # An object of about 12 KiB and 20 KiB on standard error: an entry of
        # over 32 KiB, which fits neither a 16 KiB tmpfs nor a 24 KiB file limit.
        (self.src / "include" / "tile.inc").write_text("  nop\n" * 12000)
        env = {"NOISE": str(20 * 1024)}
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", str(store)]).returncode == 0:
            self.addCleanup(subprocess.run, ["umount", str(store)])
            result = self.compile(env=env)
        else:
            # Where mounting is not allowed: a file size limit fails every write
            # past 24 KiB with EFBIG, as a full file system fails it with ENOSPC.
            def limited():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (24 * 1024, 24 * 1024))

            result = self.compile(env=env, preexec_fn=limited)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(self.warnings(result)), 1, result.stderr)
        self.assertEqual((self.src / "kernel.o").read_bytes(), self.bare_object())
        self.assertEqual(self.entries(), [])

    def test_eviction_keeps_the_store_within_its_limit_and_keeps_recent_entries(self):
        # One file a compile (walk mode): the limit below counts entries.
        self.assert_built(self.compile(options=WALK + ("--key-extra", "0")), runs=1)
        size = self.entries()[0].stat().st_size
        limit = str(size * 4)
        for i in range(1, 10):
            self.compile(options=WALK + ("--max-size", limit, "--key-extra", str(i)))
            self.compile(options=WALK + ("--max-size", limit, "--key-extra", "0"))  # a hit keeps it recent
            total = sum(p.stat().st_size for p in self.entries())
            self.assertLessEqual(total, size * 4)
        self.assertEqual(self.runs(), 10)
        self.assertGreaterEqual(len(self.entries()), 2)
        subprocess.run([DOVRA_ELF, "cache", "trim", "--max-size", str(size), "--cache-dir", str(self.work / "store")],
                       check=True)
        self.assertLessEqual(len(self.entries()), 1)
        subprocess.run([DOVRA_ELF, "cache", "clear", "--cache-dir", str(self.work / "store")], check=True)
        stats = self.stats()
        self.assertEqual((stats["entries"], stats["hits"], stats["bytes"]), (0, 0, 0))

    def test_concurrent_compiles_see_whole_entries_and_write_whole_outputs(self):
        for k in range(4):
            (self.src / f"k{k}.S").write_text(f"k{k}\n" * (3000 + 500 * k))
        worker = """
p=$1
for r in $(seq 50); do
  k=$(( (r * 7 + p) % 4 ))
  "$DOVRA_ELF" compile --cache-dir "$STORE" --source k$k.S --output out$p.o -- cp k$k.S out$p.o || exit 1
  cmp -s k$k.S out$p.o || { echo "round $r: out$p.o is not k$k.S"; exit 2; }
done
"""
        env = dict(self.env, DOVRA_ELF=DOVRA_ELF, STORE=str(self.work / "store"))
        workers = [subprocess.Popen(["sh", "-c", worker, "sh", str(p)], cwd=self.src, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for p in range(8)]
        for process in workers:
            out, _ = process.communicate()
            self.assertEqual(process.returncode, 0, out)
            self.assertNotIn(b"warning", out)
        self.assertEqual(len(self.entries()), 4 * 8, "one for each source and output name")
        self.assertEqual([p for p in (self.work / "store").glob("??/.*")], [])  # no temporary left
        stats = self.stats()
        self.assertEqual(stats["hits"] + stats["misses"], 400)

    def test_stats_zero_and_the_text_report(self):
        self.assert_built(self.compile(options=WALK), runs=1)
        self.assert_built(self.compile(options=WALK), runs=1)
        stats = self.stats()
        self.assertEqual((stats["hits"], stats["local_hits"], stats["misses"], stats["entries"]), (1, 1, 1, 1))
        self.assertEqual(stats["max_size"], 5 << 30)
        text = self.cache("stats").stdout
        self.assertRegex(text, r"hit rate +50\.00 %\n")
        self.assertRegex(text, r"limit +5\.00 GiB\n")
        self.assertRegex(text, r"use +0\.00 %\n")
        self.assertEqual(self.cache("zero").returncode, 0)
        stats = self.stats()
        self.assertEqual((stats["hits"], stats["misses"], stats["entries"]), (0, 0, 1))
        self.assertEqual(stats["bytes"], sum(p.stat().st_size for p in self.entries()))
        self.assert_built(self.compile(options=WALK), runs=1)  # the entry stayed
        self.assertEqual((self.stats()["hits"], self.stats()["misses"]), (1, 0))
        unkeyed = self.compile(options=WALK + ("--extra-file", str(self.work / "absent")))
        self.assert_built(unkeyed, runs=2)
        self.assertIn(b"not cached", unkeyed.stderr)
        self.assertEqual((self.stats()["uncacheable"], self.stats()["misses"]), (1, 0))
        self.assertRegex(self.cache("stats").stdout, r"uncacheable +1\n")

    def test_stats_of_a_missing_store_say_so_and_create_nothing(self):
        missing = self.work / "missing" / "store"
        cases = [  # arguments and environment, what standard output holds
            ((), {}, f"no store at '{missing}'\n"),
            (("--format", "json"), {}, None),
            (("--format", "json", "--max-size", "2K"), {}, None),
            (("--format", "json"), {"DOVRA_ELF_MAX_SIZE": "1M"}, None),
        ]
        limits = [5 << 30, 2048, 1 << 20]
        for args, env, text in cases:
            with self.subTest(args=args, env=env):
                result = subprocess.run([DOVRA_ELF, "cache", "stats", *args, "--cache-dir", str(missing)],
                                        env=dict(self.env, **env), capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                if text is not None:
                    self.assertEqual(result.stdout, text)
                    continue
                document = json.loads(result.stdout)
                self.assertEqual((document["directory"], document["entries"], document["hits"]), (str(missing), 0, 0))
                self.assertEqual(document["max_size"], limits.pop(0))
        self.assertFalse((self.work / "missing").exists(), "nothing is created")
        unknown = self.cache("stat", cache="missing/store")
        self.assertEqual(unknown.returncode, 2)
        self.assertIn("unknown action 'stat'; did you mean 'stats'?", unknown.stderr)
        self.assertFalse((self.work / "missing").exists(), "an unknown action creates nothing either")

    def test_a_setting_that_cannot_be_used_costs_the_cache_never_the_build(self):
        config = self.work / "store" / "dovra-elf.conf"
        config.parent.mkdir()
        cases = [  # (the store's config file, variables, what the warning names)
            ("colour = red\n", {}, f"{config}:1: unknown key 'colour'"),
            ("max_size: 2G\n", {}, f"{config}:1: not KEY = VALUE"),
            ("", {"DOVRA_ELF_REMOTE": "memcached://127.0.0.1"}, "DOVRA_ELF_REMOTE remote URL"),
            ("", {"DOVRA_ELF_MAX_SIZE": "12Q"}, "DOVRA_ELF_MAX_SIZE '12Q' is not a size"),
            ("", {"DOVRA_ELF_REMOTE_SECRET_FILE": str(self.work / "no-secret")}, "no-secret"),
        ]
        for text, env, named in cases:
            with self.subTest(named=named):
                config.write_text(text)
                runs = self.runs()
                result = self.compile(env=env)
                self.assert_built(result, runs=runs + 1)
                [warning] = [line for line in result.stderr.decode().splitlines() if "warning" in line]
                self.assertIn("compile: warning: not cached: ", warning)
                self.assertIn(named, warning)
                stats = self.cache("stats", env=dict(self.env, **env))
                self.assertEqual(stats.returncode, 2, stats.stderr)

    def test_the_dependency_file_names_each_file_once(self):
        # gcc names the files it read as it opened them, relative to the working directory; the walk
        # names them canonically: the dependency file has one spelling of each.
        result = self.compile(options=("--depfile", "kernel.d"), flags=("-MD",))
        self.assertEqual(result.returncode, 0, result.stderr)
        text = (self.src / "kernel.d").read_text()
        named = [line.strip(" \\") for line in text.split("\n\n")[0].splitlines()[1:]]
        self.assertIn(str(self.src / "kernel.S"), named)
        self.assertIn(str(self.src / "include" / "tile.inc"), named)
        self.assertEqual(len(named), len(set(named)), text)
        self.assertTrue(all(os.path.isabs(name) for name in named), text)

    def test_config_file_sizes_and_precedence(self):
        sizes = [("5GB", 5 * 10**9), ("5G", 5 << 30), ("5GiB", 5 << 30), ("10K", 10240), ("3MB", 3 * 10**6),
                 ("2KiB", 2048), ("1T", 1 << 40), ("0x10", 16), ("7KB", 7000), ("4TB", 4 * 10**12), ("3MiB", 3 << 20),
                 ("77", 77)]
        for text, size in sizes:
            with self.subTest(text):
                self.assertEqual(self.cache("config", "max_size", text).returncode, 0)
                self.assertEqual(self.cache("config", "max_size").stdout, text + "\n")
                self.assertEqual(self.stats()["max_size"], size)
        for bad in ("5XB", "G", "1.5", "99999999999T", ""):
            with self.subTest(bad):
                refused = self.cache("config", "max_size", bad)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                self.assertEqual(self.cache("config", "max_size").stdout, "77\n")
        self.assertEqual(self.stats()["max_size"], 77)
        env = dict(self.env, DOVRA_ELF_MAX_SIZE="1M")
        self.assertEqual(self.cache("stats", "--format", "json", env=env).stdout.count('"max_size": 1048576'), 1)
        option = self.cache("stats", "--format", "json", "--max-size", "2KiB", env=env).stdout
        self.assertEqual(json.loads(option)["max_size"], 2048)
        config = self.work / "store" / "dovra-elf.conf"
        for key, value in (("compression_level", "19"), ("compiler_type", "gcc"), ("base_dir", "/srv/build"),
                           ("remote", "redis+unix:///a.sock redis://cache:7000/2")):
            self.assertEqual(self.cache("config", key, value).returncode, 0)
            self.assertEqual(self.cache("config", key).stdout, value + "\n")
        self.assertIn("max_size = 77\n", config.read_text())
        self.assertEqual(self.cache("config", "compiler_type", "clang").returncode, 1)
        self.assertEqual(self.cache("config", "compression_level", "0").returncode, 1)
        self.assertEqual(self.cache("config", "base_dir", "relative").returncode, 1)
        unknown = self.cache("config", "colour", "red")
        self.assertIn("unknown key 'colour'", unknown.stderr)
        self.assertEqual(self.cache("config", "remote").returncode, 0)
        config.write_text("# team settings\nmax_size = 1G\n\ncolour = red\n")
        for args in (("stats",), ("config", "max_size")):
            named = self.cache(*args)
            self.assertNotEqual(named.returncode, 0)
            self.assertIn(f"{config}:4: unknown key 'colour'", named.stderr)
        config.write_text("max_size = 1G\nmax_size: 2G\n")
        self.assertIn(f"{config}:2: not KEY = VALUE", self.compile().stderr.decode())
        config.write_text("max_size = lots\n")
        self.assertIn(f"{config}:1: max_size 'lots' is not a size", self.cache("stats").stderr)

    def test_entries_are_compressed(self):
        zeros = self.work / "zeros"
        zeros.write_bytes(bytes(1 << 20))
        self.clock.settle(self.work)
        args = [DOVRA_ELF, "compile", "--cache-dir", str(self.work / "store"), "-I", "include", "--source", "kernel.S",
                "--output", "zeros.o", "--extra-file", str(zeros), "--", "cp", str(zeros), "zeros.o"]
        for _ in range(2):
            result = subprocess.run(args, cwd=self.src, env=self.env, capture_output=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual((self.src / "zeros.o").read_bytes(), zeros.read_bytes())
        [entry] = self.entries()
        self.assertLess(entry.stat().st_size, 16 << 10)
        self.assertEqual((self.stats()["hits"], self.stats()["misses"]), (1, 1))

    def test_a_hit_whose_outputs_cannot_be_written_is_a_miss(self):
        (self.src / "out").mkdir()
        self.assert_built(self.compile(output="out/k.o"), runs=1, output="out/k.o")
        shutil.rmtree(self.src / "out")
        result = self.compile(output="out/k.o")
        self.assertNotEqual(result.returncode, 0)  # nor can the compiler write it
        self.assertEqual(self.runs(), 2)
        self.assertEqual((self.stats()["hits"], self.stats()["misses"]), (0, 2))


class Conventions(CacheTest):
    """The habits of other compiler caches: short actions, switches in the environment, config files outside the
    store, and what -p says of each setting."""

    def setUp(self):
        super().setUp()
        self.user = self.work / "xdg"
        (self.user / "dovra-elf").mkdir(parents=True)
        self.system = self.work / "system.conf"
        self.env.update(XDG_CONFIG_HOME=str(self.user), DOVRA_ELF_SYSTEM_CONFIG=str(self.system))
        for name in ("DOVRA_ELF_MAX_SIZE", "DOVRA_ELF_COMPRESSION_LEVEL", "DOVRA_ELF_BASE_DIR",
                     "DOVRA_ELF_COMPILER_TYPE", "DOVRA_ELF_DISABLE", "DOVRA_ELF_RECACHE"):
            self.env.pop(name, None)

    def shown(self, *args, env=None):
        result = self.cache("-p", *args, env=dict(self.env, **(env or {})))
        self.assertEqual(result.returncode, 0, result.stderr)
        return dict(re.fullmatch(r"(\w+) = (.*?) ?\((.*)\)", line).group(1, 3) for line in result.stdout.splitlines())

    def test_show_config_names_where_each_value_came_from(self):
        self.assertEqual(self.cache("config", "compiler_type", "gcc").returncode, 0)
        (self.user / "dovra-elf" / "dovra-elf.conf").write_text("base_dir = /srv/user\ncompiler_type = other\n")
        self.system.write_text("remote_secret_file = /srv/secret\nbase_dir = /srv/system\n")
        sources = self.shown("--max-size", "2KB", env={"DOVRA_ELF_COMPRESSION_LEVEL": "3"})
        config = self.work / "store" / "dovra-elf.conf"
        self.assertEqual(sources, {
            "max_size": "option", "compression_level": "environment", "compiler_type": f"store file {config}",
            "base_dir": f"user file {self.user}/dovra-elf/dovra-elf.conf", "remote_secret_file":
            f"system file {self.system}", "remote": "default"})
        for key, value in (("max_size", "2000"), ("compression_level", "3"), ("compiler_type", "gcc"),
                           ("base_dir", "/srv/user"), ("remote_secret_file", "/srv/secret")):
            with self.subTest(key):
                args = ("--max-size", "2KB") if key == "max_size" else ()
                result = self.cache("config", key, *args, env=dict(self.env, DOVRA_ELF_COMPRESSION_LEVEL="3"))
                self.assertEqual(result.stdout, (value if key != "max_size" else "2000") + "\n")

    def test_config_prints_the_effective_value(self):
        for key, value in (("max_size", "5GiB"), ("compression_level", "1")):
            with self.subTest(key):
                result = self.cache("config", key)
                self.assertEqual((result.returncode, result.stdout), (0, value + "\n"))
        self.assertEqual(self.cache("config", "base_dir").returncode, 1)  # nothing sets it, and it has no default
        self.system.write_text("max_size = 7KB\n")
        self.assertEqual(self.cache("config", "max_size").stdout, "7KB\n")
        self.assertEqual(json.loads(self.cache("stats", "--format", "json").stdout)["max_size"], 7000)

    def test_a_config_file_others_may_write_is_refused(self):
        user_file = self.user / "dovra-elf" / "dovra-elf.conf"
        user_file.write_text("max_size = 1G\n")
        user_file.chmod(0o666)
        result = self.compile()
        self.assert_built(result, runs=1)
        self.assertIn("not cached", result.stderr.decode())
        self.assertIn(str(user_file), result.stderr.decode())
        self.assertEqual(self.store_files(), [])
        refused = self.cache("stats")
        self.assertEqual(refused.returncode, 2, refused.stderr)
        user_file.chmod(0o644)
        self.assertEqual(self.cache("config", "max_size").stdout, "1G\n")

    def test_short_actions(self):
        self.assert_built(self.compile(), runs=1)
        self.assert_built(self.compile(), runs=1)
        stats = self.cache("-s")
        self.assertIn("hit rate", stats.stdout)
        self.assertEqual(stats.stdout, self.cache("stats").stdout)
        self.assertEqual(self.cache("-z").returncode, 0)
        self.assertEqual((self.stats()["hits"], self.stats()["entries"]), (0, 2))
        self.assertEqual(self.cache("-M", "3GB").returncode, 0)
        self.assertEqual(self.cache("config", "max_size").stdout, "3GB\n")
        self.assertEqual(self.cache("-c").returncode, 0)
        self.assertEqual(self.stats()["entries"], 2)
        self.assertEqual(self.cache("-C").returncode, 0)
        self.assertEqual(self.stats()["entries"], 0)
        both = self.cache("-s", "-z")
        self.assertEqual(both.returncode, 2)
        self.assertIn("one action", both.stderr)

    def test_stats_v_trim_by_age_and_recompress(self):
        self.assert_built(self.compile(options=WALK), runs=1)
        self.assert_built(self.compile(options=WALK, flags=("-g",)), runs=2, flags=("-g",))
        listed = subprocess.run([DOVRA_ELF, "compile", "--cache-dir", str(self.work / "store"), "cc", "-M", "kernel.S",
                                 "-I", "include"], cwd=self.src, env=self.env, capture_output=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)  # dependencies only: uncacheable
        verbose = self.cache("stats", "-v").stdout
        self.assertRegex(verbose, r"\nsize +\d+\.\d\d KiB\n")
        self.assertRegex(verbose, r"\ncompression +\d+\.\d\d : 1\n")
        self.assertRegex(verbose, r"\nuncacheable +1 arguments\n")
        self.assertNotIn("compression", self.cache("stats").stdout)
        old, new = sorted(self.store_files(), key=lambda p: p.stat().st_mtime)
        two_days = time.time() - 2 * 86400
        os.utime(old, (two_days, two_days))
        kept = new.stat().st_mtime_ns
        self.assertEqual(self.cache("recompress", "19").returncode, 0)
        self.assertEqual(self.store_files(), sorted([old, new]))
        self.assertEqual(new.stat().st_mtime_ns, kept, "recompressing is no use")
        self.assert_built(self.compile(options=WALK, flags=("-g",)), runs=3, flags=("-g",))  # still a hit
        self.assertEqual(self.cache("trim", "--evict-older-than", "3d").returncode, 0)
        self.assertEqual(len(self.store_files()), 2)
        self.assertEqual(self.cache("trim", "--evict-older-than", "1d").returncode, 0)
        self.assertEqual(self.store_files(), [new])
        self.assertEqual(self.cache("recompress", "20").returncode, 2)

    def test_print_key_lists_every_input_so_that_two_listings_compare_with_diff(self):
        listings = []
        for i, epoch in enumerate(("1", "2")):
            listing = self.work / f"key{i}"
            self.assert_built(self.compile(options=("--print-key", str(listing)), env={"SOURCE_DATE_EPOCH": epoch}),
                              runs=i + 1)
            listings.append(listing.read_text().splitlines())
        self.assertIn("argument kernel.S", listings[0])
        self.assertTrue(any(line.startswith("compiler ") and line.endswith("/bin/cc") for line in listings[0]))
        self.assertTrue(any(line.startswith("file ") and line.endswith("/include/tile.inc") for line in listings[0]))
        differ = [(a, b) for a, b in zip(*listings) if a != b]
        self.assertEqual([a.split()[0] for a, _ in differ], ["variable", "key"], differ)
        self.assertEqual(differ[0][0].split()[1], "SOURCE_DATE_EPOCH")
        epoch = hashlib.sha256(b"1").hexdigest()
        self.assertIn(f"variable SOURCE_DATE_EPOCH {epoch}", listings[0])  # the value's digest, never the value

    def test_disable_runs_the_compiler_untouched_and_recache_never_restores(self):
        disabled = self.compile(env={"DOVRA_ELF_DISABLE": "1"})
        self.assert_built(disabled, runs=1)
        self.assertFalse((self.work / "store").exists())
        self.assert_built(self.compile(env={"DOVRA_ELF_DISABLE": "0"}), runs=2)
        self.assert_built(self.compile(), runs=2)
        recached = self.compile(env={"DOVRA_ELF_RECACHE": "1"}, options=("--explain",))
        self.assert_built(recached, runs=3)
        self.assertEqual(self.stats()["entries"], 2)  # the entry and its manifest, replaced
        self.assert_built(self.compile(), runs=3)

    def test_a_url_with_an_unknown_attribute_or_another_tools_syntax_is_refused(self):
        for url, named in (("redis+unix:///s.sock|read-only", "'|read-only'"),
                           ("redis://cache:7000?readonly", "'readonly'"),
                           ("http://cache/kernels/?cluster", "'cluster'"),
                           ("http://cache/kernels/?read_only", "'read_only'"),
                           ("http://cache/kernels/?ca-file=/ca.pem", "'ca-file'"),
                           ("redis://cache:7000,cache:7001", "add ?cluster")):
            with self.subTest(url):
                result = self.compile(options=("--remote", url))
                self.assert_built(result, runs=self.runs())
                self.assertIn(named, result.stderr.decode())
                self.assertEqual(self.cache("stats", "--remote", url).returncode, 2)


class StoreTrust(CacheTest):
    """What another user could have written is never used, and nothing in the store blocks or redirects."""

    def poisoned_entry(self):
        """The entry of this test's compile, holding another object (EVIL is a variable the key does not see)."""
        self.assertEqual(self.compile(cache="poison", options=WALK, env={"EVIL": "1"}).returncode, 0)
        [entry] = self.entries("poison")
        return entry

    def test_an_entry_another_user_could_have_written_is_not_used(self):
        entry = self.poisoned_entry()
        nobody = pwd.getpwnam("nobody").pw_uid

        def plant(store):
            (store / entry.parent.name).mkdir(parents=True)
            shutil.copy(entry, store / entry.parent.name / entry.name)
            return store / entry.parent.name / entry.name

        cases = [("a store of another user", lambda planted, store: os.chown(store, nobody, -1)),
                 ("a store others may write", lambda planted, store: os.chmod(store, 0o777)),
                 ("a fan-out directory of another user", lambda planted, store: os.chown(planted.parent, nobody, -1)),
                 ("a fan-out directory others may write", lambda planted, store: os.chmod(planted.parent, 0o777)),
                 ("an entry of another user", lambda planted, store: os.chown(planted, nobody, -1)),
                 ("an entry others may write", lambda planted, store: os.chmod(planted, 0o666))]
        for i, (what, change) in enumerate(cases):
            with self.subTest(what):
                store = self.work / f"store{i}"
                change(plant(store), store)
                (self.src / "kernel.o").unlink(missing_ok=True)
                result = self.compile(cache=f"store{i}", options=WALK)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual((self.src / "kernel.o").read_bytes(), self.bare_object())
                self.assertGreaterEqual(len(self.warnings(result)), 1, result.stderr)
                self.assertTrue(any("not used" in w for w in self.warnings(result)), result.stderr)

    def test_a_group_store_without_world_write_is_shared(self):
        store = self.work / "store"
        store.mkdir(mode=0o2770)
        os.chmod(store, 0o2770)
        self.assert_built(self.compile(options=WALK), runs=1)
        [entry] = self.entries()
        os.chown(entry, pwd.getpwnam("nobody").pw_uid, -1)  # another member's entry, in the store's group
        self.assert_built(self.compile(options=WALK), runs=1)
        self.assertEqual(self.warnings(self.compile(options=WALK)), [])

    def test_eviction_and_stats_never_follow_a_link_or_touch_another_users_files(self):
        victim = self.work / "victim"
        victim.mkdir()
        for name in (".stale-temporary", "0123456789abcdef"):
            (victim / name).write_bytes(b"x" * 4096)
            os.utime(victim / name, (time.time() - 7200, time.time() - 7200))
        store = self.work / "store"
        store.mkdir()
        (store / "ab").symlink_to(victim)
        os.lchown(store / "ab", pwd.getpwnam("nobody").pw_uid, -1)
        (store / "cd").mkdir()
        other = store / "cd" / ".another-users-temporary"
        other.write_bytes(b"y")
        os.utime(other, (time.time() - 7200, time.time() - 7200))
        os.chown(other, pwd.getpwnam("nobody").pw_uid, -1)
        self.assertEqual(self.cache("stats").returncode, 0)
        self.assertEqual(self.compile(options=WALK + ("--max-size", "1")).returncode, 0)
        for action in (("trim", "--max-size", "0"), ("clear",)):
            self.assertEqual(self.cache(*action).returncode, 0)
        self.assertEqual(sorted(p.name for p in victim.iterdir()), [".stale-temporary", "0123456789abcdef"])
        self.assertTrue(other.exists())

    def test_a_fifo_in_the_store_never_blocks(self):
        self.assert_built(self.compile(options=WALK), runs=1)
        [entry] = self.entries()
        entry.unlink()
        os.mkfifo(entry)
        (self.src / "kernel.o").unlink()
        result = self.compile(options=WALK, timeout=60)
        self.assert_built(result, runs=2)
        self.assertEqual(len(self.warnings(result)), 1, result.stderr)
        stats_file = self.work / "store" / "stats"
        stats_file.unlink()
        os.mkfifo(stats_file)
        stats = subprocess.run([DOVRA_ELF, "cache", "stats", "--cache-dir", str(self.work / "store")],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(stats.returncode, 1)
        self.assertIn("not a regular file", stats.stderr)
        result = self.compile(options=WALK, timeout=60)
        self.assert_built(result, runs=2)  # the entry replaced the FIFO
        self.assertEqual(len(self.warnings(result)), 1, result.stderr)

class RemoteStore(CacheTest):
    def setUp(self):
        super().setUp()
        self.redis = Redis(self.work).start()
        self.addCleanup(lambda: self.redis.stop())

    def remote_compile(self, cache, url=None, **kwargs):
        options = ["--remote", url or self.redis.url()] + list(kwargs.pop("options", ()))
        return self.compile(cache=cache, options=options, **kwargs)

    def key_name(self, cache="a"):
        [entry] = self.entries(cache)
        return "dovra-elf:" + entry.parent.name + entry.name

    def test_a_server_named_by_its_host_name_over_tcp(self):
        server = Redis(self.work / "tcp", tcp=True)
        (self.work / "tcp").mkdir()
        server.start()
        self.addCleanup(server.stop)
        url = f"redis://localhost:{server.port}"
        self.assert_built(self.remote_compile("a", url=url), runs=1)
        (self.src / "kernel.o").unlink()
        second = self.remote_compile("b", url=url)
        self.assert_built(second, runs=1)
        self.assertEqual(self.warnings(second), [])
        self.assertEqual(self.stats("b")["remote_hits"], 1)

    def test_a_server_named_by_its_ipv6_loopback_address(self):
        (self.work / "v6").mkdir()
        server = Redis(self.work / "v6", tcp=True, bind="::1").start()
        self.addCleanup(server.stop)
        url = f"redis://[::1]:{server.port}"
        self.assert_built(self.remote_compile("a", url=url), runs=1)
        self.assertEqual(server.cli("DBSIZE").strip(), "2")  # the entry and its manifest
        second = self.remote_compile("b", url=url)
        self.assert_built(second, runs=1)
        self.assertEqual(self.warnings(second), [])

    def test_a_cluster_redirect_outside_the_cluster_is_not_followed(self):
        elsewhere = FakeServer(None, huge_value)
        self.addCleanup(elsewhere.stop)
        node = {}

        def answer(connection, stopping, request):
            while request:
                if b"SLOTS" in request:
                    connection.sendall(b"*1\r\n*3\r\n:0\r\n:16383\r\n*3\r\n$9\r\n127.0.0.1\r\n:%d\r\n$2\r\nid\r\n"
                                       % node["port"])
                else:
                    connection.sendall(b"-MOVED 1234 127.0.0.1:%d\r\n" % elsewhere.port)
                request = connection.recv(4096)
        fake = FakeServer(None, answer)
        node["port"] = fake.port
        self.addCleanup(fake.stop)
        result = self.remote_compile("a", url=f"redis://127.0.0.1:{fake.port}?cluster", options=WALK)
        self.assert_built(result, runs=1)
        [warning] = self.warnings(result)
        self.assertIn("outside the cluster", warning)
        self.assertGreater(fake.connections, 0)
        self.assertEqual(elsewhere.connections, 0)

    def test_two_stores_share_one_redis(self):
        self.assert_built(self.remote_compile("a"), runs=1)
        self.assertEqual(self.redis.cli("DBSIZE").strip(), "2")  # the entry and its manifest
        (self.src / "kernel.o").unlink()
        second = self.remote_compile("b")
        self.assert_built(second, runs=1)
        self.assertIn(b"cc: note: assembling", second.stderr)
        self.assertEqual(self.entries("b")[0].read_bytes(), self.entries("a")[0].read_bytes())
        self.assertEqual((self.stats("b")["remote_hits"], self.stats("b")["hits"]), (1, 1))
        self.assert_built(self.compile(cache="b"), runs=1)  # the remote hit filled the local store

    def test_a_remote_that_stops_costs_one_warning_and_sharing_resumes_when_it_is_back(self):
        url = self.redis.url("?backoff=500")
        self.assert_built(self.remote_compile("a", url=url), runs=1)
        self.redis.stop()
        started = time.monotonic()
        down = self.remote_compile("a", url=url, flags=("-g",))
        self.assertLess(time.monotonic() - started, 5)
        self.assert_built(down, runs=2, flags=("-g",))
        [warning] = self.warnings(down)
        self.assertIn("redis+unix://" + self.redis.socket, warning)
        self.assertEqual(self.stats("a")["remote_errors"], 1)
        self.redis.start()
        time.sleep(0.6)  # past the back-off period
        self.assert_built(self.remote_compile("a", url=url, flags=("-O1",)), runs=3, flags=("-O1",))
        shared = self.remote_compile("b", url=url, flags=("-O1",))
        self.assert_built(shared, runs=3, flags=("-O1",))
        self.assertEqual(self.warnings(shared), [])

    def test_a_garbage_value_is_a_miss_and_a_correct_rebuild_replaces_it(self):
        self.assert_built(self.remote_compile("a"), runs=1)
        good_size = self.entries("a")[0].stat().st_size
        for garbage in (b"garbage", self.entries("a")[0].read_bytes()[:-1] + b"!"):
            with self.subTest(garbage[:10]):
                self.redis.cli("SET", self.key_name(), last=garbage)
                shutil.rmtree(self.work / "b", ignore_errors=True)
                runs = self.runs()
                self.assert_built(self.remote_compile("b"), runs=runs + 1)
                self.assertEqual(self.redis.cli("STRLEN", self.key_name()).strip(), str(good_size))

    def test_with_a_secret_a_value_written_without_it_is_a_miss(self):
        secret = self.work / "secret"
        secret.write_bytes(os.urandom(32))
        signed = ("--remote-secret-file", str(secret))
        # A client that can reach Redis but holds no secret stores another
        # object under the right key (EVIL is a variable the key does not see).
        poisoned = self.remote_compile("poisoner", env={"EVIL": "1"})
        self.assertEqual(poisoned.returncode, 0, poisoned.stderr)
        self.assertEqual((self.src / "kernel.o").read_bytes(), b"evil\n")
        unsigned_reader = self.remote_compile("unsigned")
        self.assertEqual((self.src / "kernel.o").read_bytes(), b"evil\n", "the test's poison would be taken")
        runs = self.runs()
        self.assert_built(self.remote_compile("a", options=signed), runs=runs + 1)
        # Each value is the entry and its tag: HMAC-SHA256 of the key and the entry, as any HMAC computes it.
        for entry in self.entries("a"):
            key = bytes.fromhex(entry.parent.name + entry.name)
            value = subprocess.run(["redis-cli", "-s", self.redis.socket, "GET", signed_name(secret, key)],
                                   capture_output=True, check=True).stdout[:-1]
            tag = hmac.new(secret.read_bytes(), key + entry.read_bytes(), hashlib.sha256).digest()
            self.assertEqual(value, entry.read_bytes() + tag)
        self.assertEqual(unsigned_reader.returncode, 0)
        self.assert_built(self.remote_compile("b", options=signed), runs=runs + 1)  # the signed value is used
        env_secret = self.remote_compile("c", env={"DOVRA_ELF_REMOTE_SECRET_FILE": str(secret)})
        self.assert_built(env_secret, runs=runs + 1)
        self.assertEqual(self.stats("c")["remote_hits"], 1)

    def test_a_writer_with_the_wrong_secret_poisons_nothing(self):
        right, wrong = self.work / "right", self.work / "wrong"
        right.write_bytes(os.urandom(32))
        wrong.write_bytes(os.urandom(32))
        self.assert_built(self.remote_compile("team", options=("--remote-secret-file", str(right))), runs=1)
        # A machine with the wrong secret (and, to tell its values apart, a compiler that writes another object).
        stray = self.remote_compile("stray", options=("--remote-secret-file", str(wrong)), env={"EVIL": "1"})
        self.assertEqual((stray.returncode, (self.src / "kernel.o").read_bytes()), (0, b"evil\n"), stray.stderr)
        self.assertEqual(self.warnings(stray), [])  # it never saw the team's values
        runs = self.runs()
        teammate = self.remote_compile("teammate", options=("--remote-secret-file", str(right), "--explain"))
        self.assert_built(teammate, runs=runs)
        self.assertIn(b"hit (remote)", teammate.stderr)
        self.assertEqual(self.stats("teammate")["remote_rejected"], 0)

    def test_explain_names_a_rejected_remote_value(self):
        secret = self.work / "secret"
        secret.write_bytes(os.urandom(32))
        signed = WALK + ("--remote-secret-file", str(secret))
        self.assert_built(self.remote_compile("a", options=signed), runs=1)
        [name] = [n for n in self.redis.cli("KEYS", "*").split() if n]
        self.redis.cli("SET", name, last=self.entries("a")[0].read_bytes() + bytes(32))
        result = self.remote_compile("b", options=signed + ("--explain",))
        self.assert_built(result, runs=2)
        self.assertIn("miss: remote value rejected", result.stderr.decode())

    def test_a_read_only_remote_is_read_and_never_written(self):
        self.assert_built(self.remote_compile("a"), runs=1)
        reader = self.redis.url("?read-only&timeout=500")
        self.assert_built(self.remote_compile("b", url=reader), runs=1)
        self.assert_built(self.remote_compile("b", url=reader, flags=("-g",)), runs=2, flags=("-g",))
        self.assertEqual(self.redis.cli("DBSIZE").strip(), "2")  # the entry and its manifest

    def test_the_remote_from_the_environment(self):
        self.assert_built(self.compile(cache="a", env={"DOVRA_ELF_REMOTE": self.redis.url()}), runs=1)
        self.assertEqual(self.redis.cli("DBSIZE").strip(), "2")  # the entry and its manifest

    def test_a_password_from_the_url_or_a_file_and_never_in_a_message(self):
        self.redis.stop()
        self.redis = Redis(self.work, password="s3cr:t@pass").start()
        password_file = self.work / "password"
        password_file.write_text("s3cr:t@pass\n")
        in_url = "redis+unix://:s3cr%3At%40pass@" + self.redis.socket
        self.assert_built(self.remote_compile("a", url=in_url), runs=1)
        from_file = self.redis.url(f"?password-file={password_file}")
        self.assert_built(self.remote_compile("b", url=from_file), runs=1)
        wrong = self.remote_compile("c", url="redis+unix://:wrong-pass@" + self.redis.socket)
        self.assert_built(wrong, runs=2)
        [warning] = self.warnings(wrong)
        self.assertNotIn("wrong-pass", warning)
        self.assertIn("AUTH", warning)
        refused = self.remote_compile("c", url="redis://:wrong-pass@/nowhere")  # malformed: compiled uncached
        self.assert_built(refused, runs=3)
        [warning] = self.warnings(refused)
        self.assertIn("not cached", warning)
        self.assertNotIn("wrong-pass", warning)

    def test_a_remote_that_never_answers_costs_its_timeout(self):
        path = str(self.work / "silent.sock")
        silent = socket.socket(socket.AF_UNIX)
        silent.bind(path)
        silent.listen(8)
        self.addCleanup(silent.close)
        started = time.monotonic()
        result = self.remote_compile("a", url=f"redis+unix://{path}?timeout=300")
        self.assertLess(time.monotonic() - started, 3)
        self.assert_built(result, runs=1)
        [warning] = self.warnings(result)
        self.assertIn("timed out", warning)

    def test_signed_and_unsigned_values_never_replace_each_other(self):
        secret = self.work / "secret"
        secret.write_bytes(os.urandom(32))
        signed = WALK + ("--remote-secret-file", str(secret))
        self.assert_built(self.remote_compile("signed-writer", options=signed), runs=1)
        self.assert_built(self.remote_compile("unsigned-writer", options=WALK), runs=2)  # its own namespace: a miss
        self.assert_built(self.remote_compile("unsigned-writer2", options=WALK), runs=2)
        self.assertEqual(self.redis.cli("DBSIZE").strip(), "2")
        reader = self.remote_compile("signed-reader", options=signed)
        self.assert_built(reader, runs=2)
        self.assertEqual(self.warnings(reader), [])
        self.assertEqual(self.stats("signed-reader")["remote_hits"], 1)

    def test_a_rejected_value_is_counted_and_warned_about_once(self):
        secret = self.work / "secret"
        secret.write_bytes(os.urandom(32))
        signed = WALK + ("--remote-secret-file", str(secret))
        self.assert_built(self.remote_compile("a", options=signed), runs=1)
        [name] = [n for n in self.redis.cli("KEYS", "*").split() if n]
        value = self.entries("a")[0].read_bytes()
        bad = [("a wrong tag", name, value + bytes(32), signed), ("garbage", name, b"garbage" * 10, signed),
               ("garbage, unsigned", "dovra-elf:" + name.rsplit(":", 1)[1], b"garbage", WALK)]
        for i, (what, key, stored, options) in enumerate(bad):
            with self.subTest(what):
                self.redis.cli("SET", key, last=stored)
                runs = self.runs()
                result = self.remote_compile(f"reader{i}", options=options)
                self.assert_built(result, runs=runs + 1)
                [warning] = self.warnings(result)
                self.assertIn("rejected", warning)
                stats = self.stats(f"reader{i}")
                self.assertEqual((stats["remote_rejected"], stats["remote_errors"], stats["hits"]), (1, 0, 0))

    def test_a_trickling_server_costs_at_most_the_deadline(self):
        server = FakeServer(self.work / "trickle.sock", trickle)
        self.addCleanup(server.stop)
        started = time.monotonic()
        result = self.remote_compile("a", url=f"redis+unix://{server.path}?timeout=500", options=WALK, timeout=60)
        self.assertLess(time.monotonic() - started, 10)
        self.assert_built(result, runs=1)
        [warning] = self.warnings(result)
        self.assertIn("timed out", warning)

    def test_a_huge_value_is_not_read(self):
        server = FakeServer(self.work / "huge.sock", huge_value)
        self.addCleanup(server.stop)
        args = [DOVRA_ELF, "compile", *WALK, "--cache-dir", str(self.work / "a"), "-I", "include", "--max-size", "1M",
                "--remote",
                f"redis+unix://{server.path}?timeout=20000", "--source", "kernel.S", "--output", "kernel.o", "--",
                "cc", "-c", "kernel.S", "-I", "include", "-o", "kernel.o"]
        with tempfile.TemporaryFile() as err:
            process = subprocess.Popen(args, cwd=self.src, env=self.env, stdout=subprocess.DEVNULL, stderr=err)
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            err.seek(0)
            stderr = err.read().decode()
        self.assertEqual(process.returncode, 0, stderr)
        self.assertLess(usage.ru_maxrss, 64 << 10, "kilobytes")  # the value alone is 256 MiB
        [warning] = [line for line in stderr.splitlines() if "warning" in line]
        self.assertIn("268435456 bytes", warning)
        self.assertEqual(self.stats("a")["remote_rejected"], 1)


class Shards(CacheTest):
    def setUp(self):
        super().setUp()
        self.servers = []
        for i in range(3):
            directory = self.work / f"redis{i}"
            directory.mkdir()
            self.servers.append(Redis(directory).start())
            self.addCleanup(self.servers[-1].stop)

    def shard_compile(self, cache, extra, servers):
        options = ["--key-extra", str(extra), *WALK]
        for server in servers:
            options += ["--remote", server.url()]
        return self.compile(cache=cache, options=options)

    def test_entries_spread_over_servers_and_a_down_server_costs_only_its_share(self):
        keys = range(24)
        for k in keys:
            self.assertEqual(self.shard_compile("a", k, self.servers).returncode, 0)
        held = [int(server.cli("DBSIZE").strip()) for server in self.servers]
        self.assertEqual(sum(held), len(keys))
        self.assertTrue(all(held), held)
        # A fourth server takes only the keys it now wins: every other key stays where it was.
        directory = self.work / "redis3"
        directory.mkdir()
        fourth = Redis(directory).start()
        self.addCleanup(fourth.stop)
        runs = self.runs()
        for k in keys:
            self.assertEqual(self.shard_compile(f"four{k}", k, self.servers + [fourth]).returncode, 0)
        moved = int(fourth.cli("DBSIZE").strip())
        self.assertEqual(self.runs(), runs + moved)
        self.servers[1].stop()
        runs = self.runs()
        for k in keys:
            result = self.shard_compile("b", k, self.servers)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertLessEqual(len(self.warnings(result)), 1, result.stderr)
        self.assertEqual(self.runs(), runs + held[1])
        stats = self.stats("b")
        self.assertEqual((stats["remote_hits"], stats["remote_errors"]), (held[0] + held[2], held[1]))
        self.assertEqual(stats["servers"], [{"url": self.servers[1].url(), "errors": held[1]}])
        configured = json.loads(self.cache("stats", "--format", "json", "--remote", self.servers[0].url(),
                                           cache="b").stdout)
        self.assertEqual({s["url"]: s["errors"] for s in configured["servers"]},
                         {self.servers[0].url(): 0, self.servers[1].url(): held[1]})

    def test_a_hundred_compiles_with_a_server_down_print_one_warning(self):
        self.servers[1].stop()
        log = self.work / "log"
        warnings = []
        # Within one back-off period (an hour), however loaded the machine.
        remotes = [o for server in self.servers for o in ("--remote", server.url("?backoff=3600000"))]
        for k in range(100):
            result = self.compile(cache="a", options=["--key-extra", str(k), *WALK] + remotes,
                                  env={"DOVRA_ELF_CACHE_LOG": str(log)})
            self.assertEqual(result.returncode, 0, result.stderr)
            warnings += self.warnings(result)
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn(self.servers[1].url(), warnings[0])
        # The rest goes to the stats, per server, and to the log.
        errors = self.stats("a")["remote_errors"]
        left_alone = [line for line in log.read_text().splitlines() if "left alone until" in line]
        self.assertGreater(len(left_alone), 10)
        self.assertEqual(errors, len(left_alone) + 1)
        self.assertEqual(self.stats("a")["servers"], [{"url": self.servers[1].url(), "errors": errors}])


class Cluster(CacheTest):
    def setUp(self):
        super().setUp()
        self.cluster = RedisCluster(self.work / "cluster")
        self.addCleanup(self.cluster.stop)
        self.cluster.start()

    def cluster_compile(self, cache, extra, options=(), **kwargs):
        url = self.cluster.url("&backoff=200&timeout=2000")
        return self.compile(cache=cache, options=["--key-extra", str(extra), "--remote", url, *WALK, *options],
                            **kwargs)

    def assert_hits(self, cache, keys):
        runs = self.runs()
        for k in keys:
            result = self.cluster_compile(f"{cache}{k}", k, options=("--explain",))
            self.assert_built(result, runs=runs, message=result.stderr)
            self.assertEqual(self.stats(f"{cache}{k}")["remote_hits"], 1, k)

    def test_a_seed_list_whose_first_node_is_down_still_hits(self):
        replica = next(port for port in self.cluster.ports if port not in self.cluster.masters())
        self.cluster.kill(replica)
        seeds = f"redis://127.0.0.1:{replica},127.0.0.1:{self.cluster.alive()[0]}?cluster&timeout=2000"
        for cache in ("a", "b"):  # the first stores, the second hits
            result = self.compile(cache=cache, options=["--remote", seeds, *WALK, "--explain"])
            self.assert_built(result, runs=1)
            self.assertEqual(self.warnings(result), [])
        self.assertIn(b"hit (remote)", result.stderr)
        # The node that is down, alone: the cluster is out of reach.
        alone = self.compile(cache="c", options=["--remote", f"redis://127.0.0.1:{replica}?cluster", *WALK])
        self.assert_built(alone, runs=2)
        self.assertEqual(len(self.warnings(alone)), 1, alone.stderr)

    def test_entries_spread_over_the_masters_and_are_shared(self):
        keys = range(24)
        for k in keys:
            self.assert_built(self.cluster_compile("a", k), runs=k + 1)
        held = [int(self.cluster.cli(port, "DBSIZE").strip()) for port in self.cluster.masters()]
        self.assertEqual((len(held), sum(held)), (3, len(keys)))
        self.assertTrue(all(held), held)
        self.assert_hits("b", keys)

    def test_a_master_killed_during_compiles_costs_misses_and_hits_return_after_failover(self):
        stored = range(12)
        for k in stored:
            self.assert_built(self.cluster_compile("a", k), runs=k + 1)
        # A master other than the node the URL names: a process reaches the cluster through that one alone.
        victim = next(port for port in self.cluster.masters() if port != self.cluster.ports[0])
        self.cluster.wait(lambda: self.cluster.replicated(victim))  # replication is asynchronous
        self.cluster.kill(victim)
        for k in range(12, 30):  # during the failover: no failed compile
            result = self.cluster_compile("a", k)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual((self.src / "kernel.o").read_bytes(), self.bare_object())
        self.cluster.wait(self.cluster.healthy)
        time.sleep(0.3)  # past the back-off
        self.assert_hits("b", stored)

    def test_a_slot_range_moved_during_compiles_costs_no_error_and_no_wrong_object(self):
        keys = range(40)
        for k in keys:
            self.assert_built(self.cluster_compile("a", k), runs=k + 1)
        source, target = self.cluster.masters()[:2]
        reshard = subprocess.Popen(
            ["redis-cli", "--cluster", "reshard", f"127.0.0.1:{source}", "--cluster-from",
             self.cluster.node_id(source), "--cluster-to", self.cluster.node_id(target), "--cluster-slots", "3000",
             "--cluster-yes", "--cluster-pipeline", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        runs = self.runs()
        rounds = 0
        while reshard.poll() is None or rounds == 0:
            for k in keys:
                result = self.cluster_compile(f"r{rounds}", k)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.warnings(result), [])
                self.assertEqual((self.src / "kernel.o").read_bytes(), self.bare_object())
            rounds += 1
        self.assertEqual(reshard.wait(), 0)
        self.assertEqual(self.runs(), runs)  # every one a hit
        self.assert_hits("after", keys)


def http_reply(head, body=b"", then=None):
    """A fake HTTP server's answer: `head` (its lines), `body`, then `then(connection, stopping)` if given."""
    def answer(connection, stopping, request):
        connection.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        if then:
            then(connection, stopping)
    return answer


def endless_chunks(connection, stopping, request=b""):
    """Chunks that never end: one every 0.1 s."""
    while not stopping.wait(0.1):
        connection.sendall(b"1\r\nx\r\n")


class HttpStore(CacheTest):
    def setUp(self):
        super().setUp()
        self.nginx = Nginx(self.work / "nginx").start()
        self.addCleanup(self.nginx.stop)

    def http_compile(self, cache, url=None, options=(), **kwargs):
        return self.compile(cache=cache, options=["--remote", url or self.nginx.url(), *WALK, *options], **kwargs)

    def test_two_stores_share_through_nginx(self):
        self.assert_built(self.http_compile("a"), runs=1)
        [name] = self.nginx.files()
        self.assertTrue(name.startswith("dovra-elf:"), name)
        second = self.http_compile("b", options=("--explain",))
        self.assert_built(second, runs=1)
        self.assertIn(b"hit (remote)", second.stderr)
        self.assertEqual(self.entries("b")[0].read_bytes(), self.entries("a")[0].read_bytes())

    def test_redis_and_http_shards_in_one_list(self):
        (self.work / "redis").mkdir()
        redis = Redis(self.work / "redis").start()
        self.addCleanup(redis.stop)
        shards = ["--remote", redis.url(), "--remote", self.nginx.url()]
        for k in range(12):
            self.assert_built(self.http_compile("a", options=["--key-extra", str(k), *shards]), runs=k + 1)
        held = (int(redis.cli("DBSIZE").strip()), len(self.nginx.files()))
        self.assertEqual(sum(held), 12)
        self.assertTrue(all(held), held)
        for k in range(12):
            self.assert_built(self.http_compile(f"b{k}", options=["--key-extra", str(k), *shards]), runs=12)

    def test_a_bearer_token_from_a_file_and_never_in_a_message(self):
        token = self.work / "token"
        token.write_text("t0ken-s3cret\n")
        url = self.nginx.url("token", f"?bearer-token-file={token}")
        self.assert_built(self.http_compile("a", url=url), runs=1)
        self.assertEqual(len(self.nginx.files("token")), 1)
        self.assert_built(self.http_compile("b", url=url), runs=1)
        wrong = self.work / "wrong"
        wrong.write_text("wr0ng-t0ken\n")
        refused = self.http_compile("c", url=self.nginx.url("token", f"?bearer-token-file={wrong}"))
        self.assert_built(refused, runs=2)
        [warning] = self.warnings(refused)
        self.assertIn("HTTP 401", warning)
        self.assertNotIn("t0ken", refused.stderr.decode())

    def test_a_read_only_remote_is_never_written(self):
        self.assert_built(self.http_compile("a", url=self.nginx.url(options="?read-only")), runs=1)
        self.assertEqual(self.nginx.files(), [])
        self.assert_built(self.http_compile("b"), runs=2)
        self.assert_built(self.http_compile("c", url=self.nginx.url(options="?read-only")), runs=2)

    def test_each_failure_costs_a_miss_and_nothing_more(self):
        other = FakeServer(None, http_reply(["HTTP/1.1 200 OK", "Content-Length: 4"], b"evil"))
        self.addCleanup(other.stop)
        moved = Nginx(self.work / "moved", elsewhere=f"http://127.0.0.1:{other.port}/cache/").start()
        self.addCleanup(moved.stop)
        self.assert_built(self.http_compile("good"), runs=1)
        [name] = self.nginx.files()
        value = (self.nginx.root / "cache" / name).read_bytes()
        fakes = {
            "longer than said": http_reply(["HTTP/1.1 200 OK", "Content-Length: 10"], value),
            "shorter than said": http_reply(["HTTP/1.1 200 OK", f"Content-Length: {len(value) + 100}"], value),
            "chunks without end": http_reply(["HTTP/1.1 200 OK", "Transfer-Encoding: chunked"], b"",
                                             endless_chunks),
            "a slow server": http_reply(["HTTP/1.1 200 OK"], b"", trickle),
            "a redirect to another host": http_reply(["HTTP/1.1 301 Moved", f"Location: http://127.0.0.1:"
                                                      f"{other.port}/cache/"]),
        }
        cases = [("a 500 reply", self.nginx.url("fail"), None),
                 ("nginx redirecting elsewhere", moved.url("moved"), None)]
        for what, answer in fakes.items():
            server = FakeServer(None, answer)
            self.addCleanup(server.stop)
            cases.append((what, f"http://127.0.0.1:{server.port}/cache/", server))
        for i, (what, url, server) in enumerate(cases):
            with self.subTest(what):
                runs = self.runs()
                started = time.monotonic()
                result = self.http_compile(f"c{i}", url=url + "?timeout=500")
                self.assertLess(time.monotonic() - started, 10)
                self.assert_built(result, runs=runs + 1)
                self.assertLessEqual(len(self.warnings(result)), 1, result.stderr)
                self.assertEqual(self.stats(f"c{i}")["hits"], 0)
                if server:
                    self.assertGreater(server.connections, 0)
        self.assertEqual(other.connections, 0, "a redirect was followed")

    def test_an_oversized_body_is_dropped_before_it_is_buffered(self):
        self.assert_built(self.http_compile("a"), runs=1)
        [name] = self.nginx.files()
        with open(self.nginx.root / "cache" / name, "r+b") as value:
            value.truncate(256 << 20)
        args = [DOVRA_ELF, "compile", *WALK, "--cache-dir", str(self.work / "b"), "-I", "include", "--max-size", "1M",
                "--remote", self.nginx.url(options="?timeout=20000"), "--source", "kernel.S", "--output", "kernel.o",
                "--", "cc", "-c", "kernel.S", "-I", "include", "-o", "kernel.o"]
        with tempfile.TemporaryFile() as err:
            process = subprocess.Popen(args, cwd=self.src, env=self.env, stdout=subprocess.DEVNULL, stderr=err)
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            err.seek(0)
            stderr = err.read().decode()
        self.assertEqual(process.returncode, 0, stderr)
        self.assertLess(usage.ru_maxrss, 64 << 10, "kilobytes")
        [warning] = [line for line in stderr.splitlines() if "warning" in line]
        self.assertIn("268435456 bytes", warning)
        self.assertEqual(self.stats("b")["remote_rejected"], 1)



class HttpsStore(CacheTest):
    """An https:// remote: nginx with TLS on 127.0.0.1, its certificate signed by itself."""

    def setUp(self):
        super().setUp()
        self.nginx = Nginx(self.work / "nginx", tls=True).start()
        self.addCleanup(self.nginx.stop)

    def https_compile(self, cache, url, options=(), **kwargs):
        return self.compile(cache=cache, options=["--remote", url, *WALK, *options], **kwargs)

    def test_two_stores_share_through_nginx_over_tls(self):
        url = self.nginx.url(options=f"?ca-file={self.nginx.certificate}")
        self.assert_built(self.https_compile("a", url), runs=1)
        self.assertEqual(len(self.nginx.files()), 1)
        second = self.https_compile("b", url, options=("--explain",))
        self.assert_built(second, runs=1)
        self.assertIn(b"hit (remote)", second.stderr)
        self.assertEqual(self.warnings(second), [])
        self.assertEqual(self.entries("b")[0].read_bytes(), self.entries("a")[0].read_bytes())

    def test_a_server_not_trusted_costs_a_miss_and_one_warning(self):
        other, _ = self_signed_certificate(self.work / "other")
        self.assert_built(self.https_compile("a", self.nginx.url(options=f"?ca-file={self.nginx.certificate}")),
                          runs=1)
        cases = [  # what is wrong, the URL, what the warning says
            ("another CA", self.nginx.url(options=f"?ca-file={other}"), "not trusted"),
            ("the system's CAs", self.nginx.url(), "not trusted"),
            ("another name", self.nginx.url(options=f"?ca-file={self.nginx.certificate}").replace(
                "127.0.0.1", "localhost"), "not trusted"),
            ("plain HTTP to a TLS server", self.nginx.url().replace("https://", "http://"), "HTTP 400"),
        ]
        for runs, (what, url, said) in enumerate(cases, start=2):
            with self.subTest(what):
                result = self.https_compile(f"{runs}", url)
                self.assert_built(result, runs=runs)
                [warning] = self.warnings(result)
                self.assertIn(said, warning)
                self.assertEqual(len(self.nginx.files()), 1)  # nothing stored through an untrusted session


if __name__ == "__main__":
    unittest.main(verbosity=2)
