#!/usr/bin/env python3
"""What the command reads line by line (check listings for `fingerprint -c`,
relocation files for `patch --relocs`) is bounded: only regular files, pipes
and terminals are read, a line has a length limit, and running out of memory
is a message and status 1, never an abort.

usage: input_limits_test.py DOVRA_ELF
"""
import os
import pathlib
import pty
import resource
import subprocess
import sys
import tempfile
import unittest

DOVRA_ELF = os.path.abspath(sys.argv.pop(1))
MAX_LINE = 64 * 1024


def run(*args, cwd, stdin=subprocess.DEVNULL, limit_memory=None):
    def limit():
        if limit_memory is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_memory, limit_memory))
    return subprocess.run([DOVRA_ELF, *args], cwd=cwd, stdin=stdin, capture_output=True, timeout=60,
                          preexec_fn=limit)


def sanitized():
    """Sanitizers reserve terabytes of address space: no address-space limit fits them."""
    libraries = subprocess.run(["ldd", DOVRA_ELF], capture_output=True, text=True).stdout
    return "libasan" in libraries or "libtsan" in libraries


class Inputs(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-inputs-"))
        (self.dir / "a.S").write_text("a\n")
        (self.dir / "image.bin").write_bytes(bytes(8))
        self.sums = run("fingerprint", "a.S", cwd=self.dir).stdout
        (self.dir / "sums").write_bytes(self.sums)

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.dir)], check=True)

    # Each reader, given a file by name or on standard input.
    def readers(self, name):
        return ((["fingerprint", "-c", name], "fingerprint"),
                (["patch", "image.bin", "--relocs", name], "patch"))

    def test_devices_and_directories_are_refused_before_a_byte_is_read(self):
        for name, kind in (("/dev/zero", "a device"), ("/dev/urandom", "a device"), ("/dev/null", "a device"),
                           ("/tmp", "a directory")):
            for args, command in self.readers(name):
                with self.subTest(args=args):
                    result = run(*args, cwd=self.dir)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.decode(), f"dovra-elf: {command}: '{name}' is not a regular "
                                                             f"file, a pipe or a terminal ({kind})\n")
            for args, command in self.readers("-"):
                with self.subTest(args=args, stdin=name):
                    stdin = os.open(name, os.O_RDONLY | os.O_DIRECTORY if kind == "a directory" else os.O_RDONLY)
                    try:
                        result = run(*args, cwd=self.dir, stdin=stdin)
                    finally:
                        os.close(stdin)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(f"'-' is not a regular file, a pipe or a terminal ({kind})", result.stderr.decode())
        self.assertEqual((self.dir / "image.bin").read_bytes(), bytes(8))

    def test_a_terminal_is_read_to_its_end_of_file(self):
        for args, text, out in ((["fingerprint", "-c"], self.sums, b"a.S: OK\n"),
                                (["patch", "image.bin", "--relocs", "-"], b"0:4:0x01020304\n", b"")):
            with self.subTest(args=args):
                controller, terminal = pty.openpty()
                os.write(controller, text + b"\x04")  # end of file at the start of a line
                try:
                    result = run(*args, cwd=self.dir, stdin=terminal)
                finally:
                    os.close(terminal)
                    os.close(controller)
                self.assertEqual((result.returncode, result.stdout), (0, out), result.stderr)
        self.assertEqual((self.dir / "image.bin").read_bytes()[:4], bytes.fromhex("04030201"))

    def test_a_line_longer_than_the_limit_is_refused_with_its_number(self):
        cases = (
            (b"x" * MAX_LINE, None),  # at the limit: read (and malformed)
            (b"x" * (MAX_LINE + 1), 2),
            (b"y" * (MAX_LINE + 1) + b"\n", 2),
            (b"\0" * (64 << 20), 2),  # 64 MiB without a line feed: refused once the limit is passed
        )
        for long_line, number in cases:
            content = b"# first\n" + long_line + b"\n0:4:1\n"
            (self.dir / "long").write_bytes(content)
            for args, command in self.readers("long"):
                with self.subTest(length=len(long_line), args=args):
                    result = run(*args, cwd=self.dir)
                    if number is None:
                        self.assertNotIn(b"longer than", result.stderr)
                        continue
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr.decode(),
                                     f"dovra-elf: {command}: long:{number}: a line longer than {MAX_LINE} bytes\n")
            with self.subTest(length=len(long_line), stdin=True), open(self.dir / "long", "rb") as stdin:
                result = run("fingerprint", "-c", cwd=self.dir, stdin=stdin)
                if number is not None:
                    self.assertIn(f"-:{number}: a line longer than".encode(), result.stderr)
        self.assertEqual((self.dir / "image.bin").read_bytes(), bytes(8))

    @unittest.skipIf(sanitized(), "address-space limits do not apply to sanitized builds")
    def test_out_of_memory_is_a_message_and_status_1(self):
        image = self.dir / "big.bin"
        with open(image, "wb") as f:
            f.truncate(1 << 30)  # sparse: 1 GiB that the patch must hold, under a 256 MiB limit
        result = run("patch", "big.bin", "--reloc", "0:4:1", cwd=self.dir, limit_memory=256 << 20)
        self.assertEqual((result.returncode, result.stderr), (1, b"dovra-elf: patch: out of memory\n"))

    @unittest.skipIf(sanitized(), "no address-space limit fits a sanitized build")
    def test_a_patch_holds_one_copy_of_the_image(self):
        image = self.dir / "big.bin"
        for mode in ([], ["--in-place"]):
            with open(image, "wb") as f:
                f.truncate(160 << 20)  # two copies would not fit the 250 MiB limit
            with self.subTest(mode=mode):
                result = run("patch", "big.bin", "--reloc", "0:4:1", "--reloc", f"{(160 << 20) - 4}:4:2", *mode,
                             cwd=self.dir, limit_memory=250 << 20)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(image, "rb") as f:
                    self.assertEqual(f.read(4), b"\x01\0\0\0")
                    f.seek(-4, os.SEEK_END)
                    self.assertEqual(f.read(4), b"\x02\0\0\0")
            image.unlink()


if __name__ == "__main__":
    unittest.main(verbosity=2)
