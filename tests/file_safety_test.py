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
        run = self.fingerprint(depfile)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(victim.read_bytes(), b"precious\n")
        self.assertFalse(depfile.is_symlink(), "the link is replaced, not followed")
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

    def test_what_cannot_be_kept_refuses_the_write_and_removes_the_temporary(self):
        depfile = self.dir / "k.d"
        depfile.write_bytes(b"old\n")  # owned by root: nobody cannot give the new file that owner
        os.chmod(depfile, 0o666)
        run = self.fingerprint(depfile, user=NOBODY)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"cannot keep the owner and group of", run.stderr)
        self.assertIn(b"Operation not permitted", run.stderr)
        self.assertEqual(depfile.read_bytes(), b"old\n")
        self.assertEqual(os.stat(depfile).st_uid, 0)
        self.assert_nothing_left()

    def test_a_depfile_that_is_not_a_regular_file_is_refused(self):
        fifo = self.dir / "k.d"
        os.mkfifo(fifo)
        run = self.fingerprint(fifo)
        self.assertEqual(run.returncode, 1)
        self.assertIn(b"is not a regular file", run.stderr)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))


if __name__ == "__main__":
    unittest.main(verbosity=2)
