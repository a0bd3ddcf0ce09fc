#!/usr/bin/env python3
"""The two files the command writes, an image for `patch` and a dependency
file for `fingerprint`, are written safely: never through a planted link,
never losing an update, never changing an owner, a mode, an extended attribute
or a hard link behind the user's back, and never blocking on a FIFO.

usage: file_safety_test.py DOVRA_ELF
"""
import os
import pathlib
import re
import select
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

DOVRA_ELF = os.path.abspath(sys.argv.pop(1))
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
NOBODY_UID, NOGROUP_GID = 65534, 65534
# LeakSanitizer cannot work under strace; a sanitized build run there skips it.
TRACED_ENV = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
ORIGINAL = bytes(range(16))


def dovra_elf(*args, user=(), timeout=20):
    return subprocess.run([*user, DOVRA_ELF, *map(str, args)], capture_output=True, timeout=timeout)


# Run as another user: holds a shared lock on the file argv[1] (reading is
# enough to take one), says "locked", and on each line of standard input
# runs it as Python (os imported) before letting go of the lock at the end.
LOCK_HOLDER = """
import fcntl, os, sys
f = open(sys.argv[1], "rb")
fcntl.flock(f, fcntl.LOCK_SH)
print("locked", flush=True)
for line in sys.stdin:
    exec(line)
    print("done", flush=True)
"""


class LockHolder:
    def __init__(self, path, user=NOBODY):
        self.process = subprocess.Popen([*user, sys.executable, "-c", LOCK_HOLDER, str(path)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "locked\n"

    def run(self, code):
        self.process.stdin.write(code + "\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline() == "done\n", code

    def release(self):
        self.process.stdin.close()
        self.process.wait(20)
        self.process.stdout.close()


def waiting_patch(*args):
    """A patch that waits for the lock, returned once it says so: only then
    has it opened and tried to lock the image, whatever the machine's load."""
    run = subprocess.Popen([DOVRA_ELF, "patch", *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert select.select([run.stderr], [], [], 120)[0], "the patch never said it was waiting"
    line = run.stderr.readline()
    assert b"waiting for the lock on" in line, line
    return run


class Writers(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-safety-"))
        os.chmod(self.dir, 0o777)  # another user may create files here

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.dir)], check=True)

    def image(self, name="section.bin", mode=0o644, owner=None):
        path = self.dir / name
        path.write_bytes(ORIGINAL)
        if owner is not None:
            os.chown(path, *owner)
        os.chmod(path, mode)
        return path

    def assert_nothing_left(self):
        self.assertEqual([p.name for p in self.dir.iterdir() if p.name.startswith(".")], [],
                         "a temporary file was left")


class Patch(Writers):
    def test_another_user_cannot_patch_what_they_could_not_write(self):
        cases = [
            ("read-only", self.image("readonly.bin", 0o444, (NOBODY_UID, NOGROUP_GID))),
            ("another user's", self.image("roots.bin", 0o644, (0, 0))),
        ]
        for what, path in cases:
            with self.subTest(what):
                run = dovra_elf("patch", path, "--reloc", "0:4:0x11223344", user=NOBODY)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(b"cannot open for writing", run.stderr)
                self.assertIn(b"Permission denied", run.stderr)
                self.assertEqual(path.read_bytes(), ORIGINAL)
        own = self.image("own.bin", 0o644, (NOBODY_UID, NOGROUP_GID))
        run = dovra_elf("patch", own, "--reloc", "0:4:0x11223344", user=NOBODY)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(own.read_bytes()[:4], bytes.fromhex("44332211"))
        self.assert_nothing_left()

    def test_root_keeps_owner_group_mode_and_extended_attributes(self):
        path = self.image("nobodys.bin", 0o640, (NOBODY_UID, NOGROUP_GID))
        os.setxattr(path, "user.origin", b"kernel build 7")
        run = dovra_elf("patch", path, "--reloc", "4:4:0x55667788")
        self.assertEqual(run.returncode, 0, run.stderr)
        st = os.stat(path)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (NOBODY_UID, NOGROUP_GID, 0o640))
        self.assertEqual(os.getxattr(path, "user.origin"), b"kernel build 7")
        self.assertEqual(path.read_bytes(), ORIGINAL[:4] + bytes.fromhex("88776655") + ORIGINAL[8:])

    def test_hard_links_are_refused_unless_patched_in_place(self):
        path = self.image()
        other = self.dir / "other-name.bin"
        os.link(path, other)
        refused = dovra_elf("patch", path, "--reloc", "0:4:0x01020304")
        self.assertEqual(refused.returncode, 1)
        self.assertIn(b"has 2 hard links", refused.stderr)
        self.assertIn(b"--in-place", refused.stderr)
        self.assertEqual(path.read_bytes(), ORIGINAL)
        inode = os.stat(path).st_ino
        run = dovra_elf("patch", path, "--reloc", "0:4:0x01020304", "--in-place")
        self.assertEqual(run.returncode, 0, run.stderr)
        expected = bytes.fromhex("04030201") + ORIGINAL[4:]
        self.assertEqual((path.read_bytes(), other.read_bytes()), (expected, expected))
        self.assertEqual(os.stat(path).st_ino, inode)
        refused_in_place = dovra_elf("patch", path, "--reloc", "0:4:1", "--reloc", "15:4:1", "--in-place")
        self.assertEqual(refused_in_place.returncode, 1)
        self.assertEqual(path.read_bytes(), expected, "a refused in-place patch stores nothing")
        self.assert_nothing_left()

    def test_concurrent_patches_of_one_image_both_apply(self):
        path = self.image()
        # Both wait while a reader holds the lock: whichever runs second finds the image replaced by the first.
        holder = LockHolder(path)
        runs = [waiting_patch(path, "--reloc", "0:4:0x11111111"), waiting_patch(path, "--reloc", "8:4:0x22222222")]
        holder.release()
        for run in runs:
            self.assertEqual(run.wait(60), 0, run.stderr.read())
            run.stderr.close()
            run.stdout.close()
        data = path.read_bytes()
        self.assertEqual((data[0:4], data[8:12]), (bytes.fromhex("11111111"), bytes.fromhex("22222222")))
        # And as they come, unsynchronised.
        for round_ in range(20):
            path.write_bytes(ORIGINAL)
            patches = [["patch", str(path), "--reloc", f"0:4:{round_ + 1}"],
                       ["patch", str(path), "--reloc", f"8:4:{round_ + 1000}"]]
            runs = [subprocess.Popen([DOVRA_ELF, *args], stderr=subprocess.PIPE) for args in patches]
            for run in runs:
                self.assertEqual(run.wait(60), 0, run.stderr.read())
                run.stderr.close()
            data = path.read_bytes()
            self.assertEqual(int.from_bytes(data[0:4], "little"), round_ + 1, f"round {round_}")
            self.assertEqual(int.from_bytes(data[8:12], "little"), round_ + 1000, f"round {round_}")
        self.assert_nothing_left()

    def test_an_image_replaced_between_its_look_and_its_open_is_patched_as_it_is_now(self):
        # Another patch may rename its result over the image between this patch's look at the name and its open.
        # strace holds the open for a while (fault injection at the n-th openat, n found by a first run) while
        # the image is replaced; the patch then applies to what the name holds.
        path = self.image()
        probe = self.dir / "probe"
        subprocess.run(["strace", "-f", "-qq", "-o", str(probe), "-e", "trace=openat", DOVRA_ELF, "patch", str(path),
                        "--reloc", "0:4:0"], check=True, capture_output=True, env=TRACED_ENV, timeout=60)
        opens = probe.read_text().splitlines()
        [n] = [i + 1 for i, line in enumerate(opens) if f'"{path.name}", O_RDWR' in line]
        trace = self.dir / "trace"
        run = subprocess.Popen(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=openat", "-e",
                                f"inject=openat:delay_enter=3000000:when={n}", DOVRA_ELF, "patch", str(path),
                                "--reloc", "0:4:0x11111111"], stderr=subprocess.PIPE, env=TRACED_ENV)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (trace.exists() and len(trace.read_text().splitlines()) >= n - 1):
            time.sleep(0.01)
        time.sleep(0.5)  # the look (fstatat) comes right after the last open before the held one
        replacement = self.dir / "replacement"
        replacement.write_bytes(bytes(16))
        os.replace(replacement, path)
        self.assertEqual(run.wait(60), 0, run.stderr.read())
        run.stderr.close()
        self.assertEqual(path.read_bytes(), bytes.fromhex("11111111") + bytes(12))
        self.assert_nothing_left()

    def test_in_place_changes_close_together_are_stored_in_one_write(self):
        path = self.image()
        trace = self.dir / "trace"
        run = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=pwrite64", DOVRA_ELF,
                              "patch", str(path), "--in-place", "--reloc", "0:4:0x11223344", "--reloc",
                              "12:4:0x55667788"], capture_output=True, env=TRACED_ENV)
        self.assertEqual(run.returncode, 0, run.stderr)
        # The image is stored with pwrite only; a sanitizer's runtime writes to descriptors of its own at exit.
        writes = [line for line in trace.read_text().splitlines() if "pwrite64(" in line]
        self.assertEqual(len(writes), 1, writes)
        self.assertIn(", 16, 0)", writes[0], "bytes 0 to 15 at offset 0")
        self.assertEqual(path.read_bytes(), bytes.fromhex("44332211") + ORIGINAL[4:12] + bytes.fromhex("88776655"))
        trace.unlink()

    def test_what_is_not_a_regular_file_is_refused_at_once(self):
        fifo = self.dir / "image.fifo"
        os.mkfifo(fifo)
        run = dovra_elf("patch", fifo, "--reloc", "0:4:1", timeout=10)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"is not a regular file", run.stderr)
        (self.dir / "dir.bin").mkdir()
        for path in (self.dir / "dir.bin", "/dev/null"):
            run = dovra_elf("patch", path, "--reloc", "0:0:0", timeout=10)
            self.assertEqual(run.returncode, 1, path)
            self.assertIn(b"is not a regular file", run.stderr)

    def test_a_patch_that_changes_no_byte_leaves_the_file_alone(self):
        path = self.image()
        os.utime(path, ns=(10**18, 10**18))
        before = os.stat(path)
        for relocs in (["0:0:0"], ["0:4:0x03020100"]):
            run = dovra_elf("patch", path, *sum((["--reloc", r] for r in relocs), []))
            self.assertEqual(run.returncode, 0, run.stderr)
            after = os.stat(path)
            self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns), relocs)


class Races(Writers):
    """Another user who can change the image's directory, and read the image,
    acts while root's patch waits for the lock."""

    def setUp(self):
        super().setUp()
        self.private = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-private-"))  # root's only
        self.secret = self.private / "section.bin"
        self.secret.write_bytes(ORIGINAL)
        os.chmod(self.secret, 0o600)

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.private)], check=True)
        super().tearDown()

    def test_a_directory_swapped_for_a_link_is_not_followed(self):
        sub = self.dir / "sub"
        sub.mkdir()
        os.chmod(sub, 0o777)
        image = self.image("sub/section.bin")
        holder = LockHolder(image)
        patch = waiting_patch(image, "--reloc", "0:4:0x11223344")
        holder.run(f"os.rename({str(sub)!r}, {str(sub)!r} + '.old'); os.symlink({str(self.private)!r}, {str(sub)!r})")
        holder.release()
        self.assertEqual(patch.wait(20), 0, patch.stderr.read())
        self.assertEqual(self.secret.read_bytes(), ORIGINAL)
        self.assertEqual((self.dir / "sub.old" / "section.bin").read_bytes()[:4], bytes.fromhex("44332211"))
        patch.stderr.close()
        patch.stdout.close()

    def test_an_image_replaced_by_what_is_not_its_owners_regular_file_is_refused(self):
        image = self.image()
        # Put in place by `nobody` while root's patch waits, the old image kept beside.
        replacements = {
            "a link": f"os.symlink({str(self.secret)!r}, {str(image)!r})",
            "a FIFO": f"os.mkfifo({str(image)!r})",
            "another user's file": f"open({str(image)!r}, 'wb').write(bytes(16))",
        }
        for what, plant in replacements.items():
            with self.subTest(what):
                subprocess.run(["rm", "-f", str(image), str(image) + ".old"], check=True)
                self.image()
                holder = LockHolder(image)
                patch = waiting_patch(image, "--reloc", "0:4:0x11223344")
                holder.run(f"os.rename({str(image)!r}, {str(image)!r} + '.old'); {plant}")
                holder.release()
                self.assertEqual(patch.wait(60), 1)
                self.assertIn(b"was replaced while this patch waited for it; nothing was patched", patch.stderr.read())
                self.assertEqual(self.secret.read_bytes(), ORIGINAL)
                self.assertEqual((self.dir / "section.bin.old").read_bytes(), ORIGINAL)
                patch.stderr.close()
                patch.stdout.close()

    def test_a_link_of_another_user_on_the_way_is_not_followed(self):
        os.symlink(self.private, self.dir / "planted")
        os.lchown(self.dir / "planted", NOBODY_UID, NOGROUP_GID)
        run = dovra_elf("patch", self.dir / "planted" / "section.bin", "--reloc", "0:4:1")
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"passes through the link 'planted', which belongs to another user", run.stderr)
        self.assertEqual(self.secret.read_bytes(), ORIGINAL)


class Lock(Writers):
    def test_a_reader_holding_the_lock_is_waited_for_visibly_and_within_the_timeout(self):
        image = self.image()  # root's; nobody can read it, and so lock it
        holder = LockHolder(image)
        started = time.monotonic()
        run = dovra_elf("patch", image, "--reloc", "0:4:1", "--lock-timeout", "2")
        self.assertGreaterEqual(time.monotonic() - started, 2)
        self.assertEqual(run.returncode, 1)
        name = str(image).encode()
        self.assertEqual(run.stderr.count(b"patch: waiting for the lock on '" + name + b"'\n"), 1, run.stderr)
        self.assertIn(b"gave up waiting for the lock on '" + name + b"' after 2 seconds", run.stderr)
        self.assertEqual(image.read_bytes(), ORIGINAL)
        patch = waiting_patch(image, "--reloc", "0:4:1")  # no timeout: waits as long as it takes
        time.sleep(1)
        holder.release()
        self.assertEqual(patch.wait(20), 0)
        self.assertEqual(patch.stderr.read(), b"", "the wait is told once")
        self.assertEqual(image.read_bytes()[:4], bytes.fromhex("01000000"))
        patch.stderr.close()
        patch.stdout.close()


class Interruption(Writers):
    def traced(self, args, syscall, sig):
        """Runs the command under strace, which sends it `sig` as it enters its
        first `syscall` (strace's fault injection): the call runs to its end,
        and the signal is handled as it returns, however loaded the machine.
        Gives the status and strace's lines, the call's and the signal's."""
        trace = self.dir / "trace"
        # Without --seccomp-bpf, which keeps strace 6.1 from injecting anything.
        run = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", f"trace={syscall}",
                              "-e", f"inject={syscall}:signal={sig.name}:when=1", DOVRA_ELF, *map(str, args)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=TRACED_ENV, timeout=60)
        lines = trace.read_text().splitlines()
        trace.unlink()
        return run.returncode, lines

    def test_a_signal_during_a_replacement_removes_the_temporary(self):
        name = "n" * 255  # the longest name a file can have
        for command in ("fingerprint", "patch"):
            for syscall, named in (("pwrite64", False), ("linkat", True)):
                for sig in (signal.SIGINT, signal.SIGTERM):
                    with self.subTest(command=command, syscall=syscall, signal=sig.name):
                        self.tearDown()
                        self.setUp()
                        source = self.dir / "k.S"
                        source.write_text("nop\n")
                        target = self.image(name)
                        args = (["fingerprint", "-o", target, source] if command == "fingerprint" else
                                ["patch", target, "--reloc", "0:4:1"])
                        status, lines = self.traced(args, syscall, sig)
                        self.assertEqual(status, 128 + sig, lines)
                        self.assertEqual(target.read_bytes(), ORIGINAL)
                        # The call that was under way when the signal came, and the signal after it.
                        calls = [i for i, line in enumerate(lines) if f" {syscall}(" in line]
                        signals = [i for i, line in enumerate(lines) if f"--- {sig.name} " in line]
                        self.assertEqual(len(signals), 1, lines)
                        self.assertTrue(calls and calls[0] < signals[0], lines)
                        if named:
                            temporary = re.search(r'"(\.[^"/]*\.dovra-[^"]*)"', lines[calls[0]])
                            self.assertIsNotNone(temporary, lines[calls[0]])
                            self.assertRegex(lines[calls[0]], r"\) = 0\b", "the temporary was named")
                            self.assertTrue(temporary[1].startswith("." + name[:200]) and len(temporary[1]) <= 255)
                        self.assert_nothing_left()

    def test_a_signal_while_reading_a_stalled_input_ends_with_its_status(self):
        image = self.image()
        fifo = self.dir / "relocs.fifo"
        os.mkfifo(fifo)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name):
                run = subprocess.Popen([DOVRA_ELF, "patch", str(image), "--relocs", str(fifo)],
                                       stderr=subprocess.DEVNULL)
                with open(fifo, "w"):  # a writer that never writes: the patch waits in read()
                    while pathlib.Path(f"/proc/{run.pid}/syscall").read_text().split()[0] != "0":
                        time.sleep(0.01)
                    run.send_signal(sig)
                    self.assertEqual(run.wait(20), 128 + sig)
        self.assertEqual(image.read_bytes(), ORIGINAL)


class Depfile(Writers):
    def setUp(self):
        super().setUp()
        self.source = self.dir / "k.S"
        self.source.write_text("nop\n")
        os.chmod(self.source, 0o644)

    def fingerprint(self, depfile, *, user=()):
        return dovra_elf("fingerprint", f"--depfile={depfile}", "--target=k.fp", self.source, user=user)

    def test_a_link_planted_at_a_temporary_or_the_final_name_is_not_written_through(self):
        victim = self.dir / "victim"
        victim.write_bytes(b"precious\n")
        depfile = self.dir / "k.d"
        os.symlink(victim, self.dir / "k.d.tmp")  # where earlier versions wrote first
        run = self.fingerprint(depfile)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(victim.read_bytes(), b"precious\n")
        self.assertTrue(depfile.read_bytes().startswith(b"k.fp: \\\n"))
        depfile.unlink()
        os.symlink(victim, depfile)
        os.lchown(depfile, NOBODY_UID, NOGROUP_GID)  # planted by another user
        run = self.fingerprint(depfile)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"passes through the link 'k.d', which belongs to another user", run.stderr)
        self.assertEqual(victim.read_bytes(), b"precious\n")
        self.assertTrue(depfile.is_symlink())
        self.assert_nothing_left()

    def test_concurrent_writers_of_one_depfile_all_succeed(self):
        depfile = self.dir / "k.d"
        for _ in range(20):
            runs = [subprocess.Popen([DOVRA_ELF, "fingerprint", "--depfile", str(depfile), "--target", "k.fp",
                                      str(self.source)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    for _ in range(3)]
            for run in runs:
                self.assertEqual(run.wait(20), 0, run.stderr.read())
                run.stderr.close()
        self.assert_nothing_left()

    def test_another_users_file_at_the_name_is_refused_not_adopted(self):
        cases = [("root's file, nobody writing", (0, 0), NOBODY), ("nobody's file, root writing", None, ())]
        for what, owner, user in cases:
            with self.subTest(what):
                depfile = self.dir / "k.d"
                depfile.write_bytes(b"old\n")
                os.chmod(depfile, 0o666)
                os.chown(depfile, *(owner or (NOBODY_UID, NOGROUP_GID)))
                run = self.fingerprint(depfile, user=user)
                self.assertEqual(run.returncode, 1)
                self.assertIn(b"belongs to another user", run.stderr)
                self.assertEqual(depfile.read_bytes(), b"old\n")
                self.assertEqual(os.stat(depfile).st_uid, (owner or (NOBODY_UID,))[0])
                self.assert_nothing_left()

    def test_a_new_output_belongs_to_its_writer_and_keeps_nothing_of_the_old_one(self):
        depfile = self.dir / "k.d"
        run = self.fingerprint(depfile, user=NOBODY)
        self.assertEqual(run.returncode, 0, run.stderr)
        st = os.stat(depfile)
        self.assertEqual((st.st_uid, st.st_gid), (NOBODY_UID, NOGROUP_GID))
        own = self.dir / "own.d"
        own.write_bytes(b"old\n")
        os.chmod(own, 0o4755)
        os.setxattr(own, "user.origin", b"an older build")
        run = self.fingerprint(own)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.listxattr(own), [])
        self.assertEqual(stat.S_IMODE(os.stat(own).st_mode) & 0o7000, 0, "no set-user-ID bit carried over")

    def test_a_depfile_that_is_a_fifo_nobody_reads_is_refused_at_once(self):
        fifo = self.dir / "k.d"
        os.mkfifo(fifo)
        run = self.fingerprint(fifo)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"is a FIFO that no process reads", run.stderr)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))


class Outputs(Writers):
    def setUp(self):
        super().setUp()
        self.source = self.dir / "k.S"
        self.source.write_text("nop\n")
        self.line = dovra_elf("fingerprint", self.source).stdout

    def test_links_to_a_pipe_or_a_device_are_written_through_and_stay_links(self):
        to_stdout = self.dir / "stdout"
        os.symlink("/proc/self/fd/1", to_stdout)  # what /dev/stdout is
        run = dovra_elf("fingerprint", "-o", to_stdout, self.source)
        self.assertEqual((run.returncode, run.stdout), (0, self.line), run.stderr)
        fifo, to_fifo = self.dir / "fifo", self.dir / "to-fifo"
        os.mkfifo(fifo)
        os.symlink("fifo", to_fifo)
        # The reader is there before the command starts (a reader process might not have opened the FIFO yet,
        # and a FIFO nobody reads is refused), and it never waits: if nothing is written, it reads nothing.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            run = dovra_elf("fingerprint", "-o", to_fifo, self.source)
            written = os.read(reader, 1 << 16)
        finally:
            os.close(reader)
        self.assertEqual((run.returncode, written), (0, self.line), run.stderr)
        for name in ("stdout", "to-fifo"):
            self.assertTrue((self.dir / name).is_symlink(), name)
        run = dovra_elf("fingerprint", "-o", "/dev/stdout", self.source)
        self.assertEqual((run.returncode, run.stdout), (0, self.line), run.stderr)
        self.assertTrue(os.path.islink("/dev/stdout"))
        run = dovra_elf("fingerprint", "-o", "/dev/null", "--depfile", self.dir / "null", "--target", "t",
                        self.source)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.assert_nothing_left()

    def test_a_link_of_ones_own_to_a_file_replaces_that_file_and_stays_a_link(self):
        (self.dir / "out").mkdir()
        real = self.dir / "out" / "k.fp"
        real.write_bytes(b"old\n")
        link = self.dir / "k.fp"
        os.symlink("out/k.fp", link)
        run = dovra_elf("fingerprint", "-o", link, self.source)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(link.is_symlink())
        self.assertEqual(real.read_bytes(), self.line)
        os.symlink("out/new.fp", self.dir / "dangling")
        run = dovra_elf("fingerprint", "-o", self.dir / "dangling", self.source)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual((self.dir / "out" / "new.fp").read_bytes(), self.line)
        self.assertTrue((self.dir / "dangling").is_symlink())

    def test_an_output_that_is_a_source_is_refused_before_anything_is_read(self):
        os.link(self.source, self.dir / "hard-link.S")
        os.symlink("k.S", self.dir / "soft-link.S")
        missing = self.dir / "missing.S"
        for output in (self.source, self.dir / "hard-link.S", self.dir / "soft-link.S"):
            for option in (["-o"], ["--target=t", "--depfile"]):
                with self.subTest(output=output.name, option=option):
                    run = dovra_elf("fingerprint", *option, output, missing, self.source)
                    self.assertEqual(run.returncode, 2)
                    self.assertEqual(run.stdout, b"")
                    self.assertIn(b"is the source", run.stderr)
                    self.assertNotIn(b"missing.S", run.stderr, "a source was read")
                    self.assertEqual(self.source.read_bytes(), b"nop\n")
        for depfile in ("k.out", "./k.out", self.dir / "k.out"):
            with self.subTest(depfile=depfile):
                run = subprocess.run([DOVRA_ELF, "fingerprint", "-o", "k.out", "--depfile", str(depfile), "missing.S"],
                                     cwd=self.dir, capture_output=True)
                self.assertEqual(run.returncode, 2)
                self.assertIn(b"name the same file", run.stderr)
                self.assertNotIn(b"missing.S", run.stderr)
        self.assert_nothing_left()

    def test_outputs_holding_their_content_already_are_left_untouched(self):
        output, depfile = self.dir / "k.fp", self.dir / "k.fp.d"
        write = ["fingerprint", "-o", output, "--depfile", depfile, self.source]
        run = dovra_elf(*write)
        self.assertEqual(run.returncode, 0, run.stderr)
        old = 10**18
        for path in (output, depfile):
            os.utime(path, ns=(old, old))
        before = [(os.stat(p).st_ino, os.stat(p).st_mtime_ns) for p in (output, depfile)]
        run = dovra_elf(*write)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([(os.stat(p).st_ino, os.stat(p).st_mtime_ns) for p in (output, depfile)], before)
        self.source.write_text("nop\nnop\n")
        run = dovra_elf(*write)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotEqual(os.stat(output).st_mtime_ns, old)
        self.assertEqual(os.stat(depfile).st_mtime_ns, old, "the same files went in")
        self.assertEqual(output.read_bytes(), dovra_elf("fingerprint", self.source).stdout)

    def test_the_hash_format_is_the_digest_alone(self):
        other = self.dir / "other.S"
        other.write_text("other\n")
        text = dovra_elf("fingerprint", self.source, other).stdout.splitlines()
        run = dovra_elf("fingerprint", "--format", "hash", self.source, other)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [line.split()[0] for line in text])
        self.assertTrue(all(len(line) == 64 for line in run.stdout.splitlines()))
        refused = dovra_elf("fingerprint", "--format", "hash", "--list", self.source)
        self.assertEqual(refused.returncode, 2)


class Inputs(Writers):
    def test_a_file_that_reads_on_past_its_size_is_refused(self):
        image = self.image()
        # Read line by line, a listing or relocation file is refused by whichever
        # limit its bytes meet first: a line feed in pagemap's data ends a
        # malformed line, or none does and the line is too long, or it reads on
        # past its size.
        for args, why in ((["fingerprint", "/proc/self/pagemap"],
                           b"'/proc/self/pagemap': reads on past the 0 bytes it claims to hold"),
                          (["fingerprint", "-c", "/proc/self/pagemap"], b"/proc/self/pagemap"),
                          (["patch", image, "--relocs", "/proc/self/pagemap"], b"/proc/self/pagemap")):
            with self.subTest(args[:2]):
                run = dovra_elf(*args, timeout=20)  # read whole, it would take minutes
                self.assertEqual(run.returncode, 1)
                self.assertIn(why, run.stderr)
                self.assertLess(len(run.stderr), 4096, "a refused line is not echoed whole")
        self.assertEqual(image.read_bytes(), ORIGINAL)


if __name__ == "__main__":
    unittest.main(verbosity=2)
