#!/usr/bin/env python3
"""The two files the command writes, an image for `patch` and a dependency
file for `fingerprint`, are written safely: never through a planted link,
never losing an update, never changing an owner, a mode, an extended attribute
or a hard link behind the user's back, and never blocking on a FIFO.

usage: file_safety_test.py DOVRA_ELF
"""
import os
import pathlib
import stat
import subprocess
import sys
import tempfile
import unittest

DOVRA_ELF = os.path.abspath(sys.argv.pop(1))
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
NOBODY_UID, NOGROUP_GID = 65534, 65534
ORIGINAL = bytes(range(16))


def dovra_elf(*args, user=(), timeout=20):
    return subprocess.run([*user, DOVRA_ELF, *map(str, args)], capture_output=True, timeout=timeout)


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

    def test_concurrent_patches_of_one_image_both_land(self):
        path = self.image()
        for round_ in range(40):
            path.write_bytes(ORIGINAL)
            first = subprocess.Popen([DOVRA_ELF, "patch", str(path), "--reloc", f"0:4:{round_ + 1}"],
                                     stderr=subprocess.PIPE)
            second = subprocess.Popen([DOVRA_ELF, "patch", str(path), "--reloc", f"8:4:{round_ + 1000}"],
                                      stderr=subprocess.PIPE)
            self.assertEqual((first.wait(20), second.wait(20)), (0, 0))
            data = path.read_bytes()
            self.assertEqual(int.from_bytes(data[0:4], "little"), round_ + 1, f"round {round_}")
            self.assertEqual(int.from_bytes(data[8:12], "little"), round_ + 1000, f"round {round_}")
            first.stderr.close()
            second.stderr.close()
        self.assert_nothing_left()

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
        reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
        run = dovra_elf("fingerprint", "-o", to_fifo, self.source)
        self.assertEqual((run.returncode, reader.communicate(timeout=20)[0]), (0, self.line), run.stderr)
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
        for args in (["fingerprint", "/proc/self/pagemap"], ["fingerprint", "-c", "/proc/self/pagemap"],
                     ["patch", image, "--relocs", "/proc/self/pagemap"]):
            with self.subTest(args[:2]):
                run = dovra_elf(*args, timeout=20)  # read whole, it would take minutes
                self.assertEqual(run.returncode, 1)
                # Read by lines, its first line is over the line limit sooner.
                self.assertRegex(run.stderr, rb"'/proc/self/pagemap': reads on past the 0 bytes it claims to hold|"
                                             rb"/proc/self/pagemap:1: a line longer than")
        self.assertEqual(image.read_bytes(), ORIGINAL)


if __name__ == "__main__":
    unittest.main(verbosity=2)
