#!/usr/bin/env python3
"""`dovra-elf fingerprint` as scripts use it: JSON read by real JSON parsers,
check mode in the manner of sha256sum -c, include directories and missing
includes, parallel jobs that change nothing in the output.

usage: fingerprint_command_test.py DOVRA_ELF
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

DOVRA_ELF = os.path.abspath(sys.argv.pop(1))


def run(*args, cwd=None, stdin=None):
    return subprocess.run([DOVRA_ELF, "fingerprint", *map(os.fsdecode, args)], cwd=cwd, input=stdin,
                          capture_output=True)


class Command(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-fingerprint-"))
        for sub in ("kernels", "include"):
            (self.dir / sub).mkdir()
        (self.dir / "kernels" / "gemm.S").write_text('#include "tile.inc"\n#include "config.inc"\nmul\n')
        (self.dir / "include" / "tile.inc").write_text("tile\n")
        (self.dir / "kernels" / "plain.S").write_text("nop\n")

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.dir)], check=True)

    def test_json_is_one_document_real_parsers_read(self):
        odd = os.fsencode(self.dir / "kernels") + b"/odd\xff\"\\\n.S"
        with open(odd, "wb") as f:
            f.write(b"odd\n")
        result = run("--format", "json", "-I", "include", "kernels/gemm.S", "kernels/missing.S", odd,
                     cwd=self.dir)
        self.assertEqual(result.returncode, 1)
        tool = subprocess.run([sys.executable, "-m", "json.tool"], input=result.stdout, capture_output=True)
        self.assertEqual(tool.returncode, 0, tool.stderr)
        sources = json.loads(result.stdout)["sources"]
        self.assertEqual([s["source"] for s in sources], ["kernels/gemm.S", "kernels/missing.S", os.fsdecode(odd)])
        gemm, missing, odd_entry = sources
        text = run("-I", "include", "kernels/gemm.S", cwd=self.dir).stdout.decode()
        self.assertEqual(gemm["fingerprint"], text.split()[0])
        real = os.path.realpath(self.dir)
        self.assertEqual(gemm["files"], [f"{real}/kernels/gemm.S", f"{real}/include/tile.inc"])
        self.assertEqual(gemm["missing"], [{"includer": f"{real}/kernels/gemm.S", "name": "config.inc",
                                            "looked_for": [f"{real}/kernels/config.inc",
                                                           f"{real}/include/config.inc"]}])
        self.assertEqual(missing["error"], "'kernels/missing.S': No such file or directory")
        self.assertNotIn("fingerprint", missing)
        self.assertEqual(os.fsencode(odd_entry["files"][0]), os.fsencode(os.path.realpath(odd)),
                         "a name that is not UTF-8 comes back byte for byte")

    def test_include_directories_and_missing_includes(self):
        plain = run("kernels/gemm.S", cwd=self.dir)
        self.assertEqual(plain.returncode, 0)
        widened = run("--include-dir=include", "kernels/gemm.S", cwd=self.dir)
        self.assertNotEqual(widened.stdout[:64], plain.stdout[:64], "tile.inc is found through -I")
        warned = run("-Iinclude", "--missing=warn", "kernels/gemm.S", cwd=self.dir)
        self.assertEqual((warned.returncode, warned.stdout), (0, widened.stdout))
        self.assertEqual(warned.stderr, b"dovra-elf: fingerprint: warning: 'kernels/gemm.S': include 'config.inc' "
                                        b"found nowhere; looked for 'kernels/config.inc', 'include/config.inc'\n")
        failed = run("-I", "include", "--missing", "error", "kernels/gemm.S", "kernels/plain.S", cwd=self.dir)
        self.assertEqual(failed.returncode, 1)
        self.assertEqual(failed.stdout.decode().split("  ")[1], "kernels/plain.S\n")
        self.assertIn(b"include 'config.inc' found nowhere", failed.stderr)
        self.assertEqual(run("--missing=maybe", "kernels/gemm.S", cwd=self.dir).returncode, 2)

    def test_a_missing_include_is_reported_wherever_the_read_blocks_end(self):
        # A read ends at 64 KiB. A line that starts more than 16 KiB
        # before its end is carried over in reduced form, so the block boundary
        # is put at each offset of such a line, for a name that could name a
        # file and for one longer than any path.
        block, spaces = 65536, 20000
        for name in ("config.inc", "n" * 5000):
            line = " " * spaces + f'#include "{name}"\n'
            head = spaces + len('#include "')
            offsets = [spaces - 1, spaces, spaces + 4, head - 1, head, head + 1, head + 4095, head + 4096,
                       head + len(name) - 1, head + len(name), len(line) - 1, len(line)]
            source = self.dir / "kernels" / "long.S"
            source.write_text(line + "nop\n")
            alone = run("--missing=error", source)
            for offset in offsets:
                if offset > len(line):
                    continue
                with self.subTest(name=name[:12], offset=offset):
                    filler = "x" * (block - offset - 1) + "\n"
                    source.write_text(filler + line + "nop\n")
                    split = run("--missing=error", source)
                    self.assertEqual((split.returncode, split.stderr), (alone.returncode, alone.stderr))
            if name == "config.inc":
                self.assertEqual(alone.returncode, 1)
                self.assertIn(b"include 'config.inc' found nowhere", alone.stderr)
            else:  # longer than any path: no file can be meant, so no include line
                self.assertEqual((alone.returncode, alone.stderr), (0, b""))

    def test_a_dependency_file_names_each_of_many_files_once_in_first_seen_order(self):
        # Sources in three directories share includes, found beside them or
        # through -I, and miss others in directories of their own: every file
        # read and every watched directory is named once, where first seen.
        real = pathlib.Path(os.path.realpath(self.dir))
        for d in ("a", "b", "c", "include/deep"):
            (self.dir / d).mkdir(parents=True, exist_ok=True)
        sources, read, watched = [], [], []
        for i in range(2000):
            d = "abc"[i % 3]
            names = ["shared.inc", f"deep/n{i % 40}.inc", f"gone{i % 5}.inc", f"sub{i % 4}/gone.inc"]
            (self.dir / d / f"s{i}.S").write_text("".join(f'#include "{n}"\n' for n in names))
            (self.dir / d / "shared.inc").write_text(f"shared in {d}\n")
            (self.dir / "include" / "deep" / f"n{i % 40}.inc").write_text(f"n{i % 40}\n")
            sources.append(f"{d}/s{i}.S")
            read += [real / d / f"s{i}.S", real / d / "shared.inc", real / "include" / "deep" / f"n{i % 40}.inc"]
            # Where the walk looked in vain: beside the includer, then in include/.
            watched += [real / d / "deep", real / d, real / "include", real / d, real / "include"]
        watched = [w if w.exists() else w.parent for w in watched]
        expected = list(dict.fromkeys(read)) + [w for w in dict.fromkeys(watched) if w not in set(read)]
        for jobs in ("1", "2"):
            result = run("-I", "include", "-j", jobs, "--depfile", "deps", "--target", "t", *sources, cwd=self.dir)
            self.assertEqual(result.returncode, 0, result.stderr)
            rule = (self.dir / "deps").read_text().split("\n\n")[0]
            named = [line.strip(" \\") for line in rule.splitlines()[1:]]
            self.assertEqual(named, [str(p) for p in expected])

    def test_standard_input_and_the_options_of_sha256sum(self):
        source = (self.dir / "kernels" / "gemm.S").read_bytes()
        from_file = run("gemm.S", cwd=self.dir / "kernels").stdout
        piped = run("--list", "-", cwd=self.dir / "kernels", stdin=source)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual(piped.stdout.split(b"  ")[0], from_file.split(b"  ")[0], "'-' is standard input")
        self.assertTrue(piped.stdout.startswith(from_file[:64] + b"  -\n"), piped.stdout)
        # -z: NUL-ended lines, names as they are, read back by -c -z.
        odd = self.dir / "kernels" / "new\nline.S"
        odd.write_text("x\n")
        zero = run("-z", "kernels/plain.S", odd.relative_to(self.dir), cwd=self.dir)
        self.assertEqual(zero.stdout.count(b"\0"), 2)
        self.assertIn(b"  kernels/new\nline.S\0", zero.stdout)
        (self.dir / "zsums").write_bytes(zero.stdout)
        checked = run("-c", "-z", "zsums", cwd=self.dir)
        self.assertEqual((checked.returncode, checked.stdout), (0, b"kernels/plain.S: OK\0kernels/new\nline.S: OK\0"))
        # --warn names each malformed line by FILE:LINE; --strict fails for one;
        # --ignore-missing passes over a source that is gone, unless all are.
        listing = run("kernels/plain.S", cwd=self.dir).stdout
        (self.dir / "sums").write_bytes(listing + b"junk\n" + b"0" * 64 + b"  kernels/gone.S\n")
        lenient = run("-c", "--warn", "--ignore-missing", "sums", cwd=self.dir)
        self.assertEqual((lenient.returncode, lenient.stdout), (0, b"kernels/plain.S: OK\n"))
        self.assertIn(b"dovra-elf: fingerprint: sums:2: improperly formatted checksum line\n", lenient.stderr)
        self.assertNotIn(b"gone", lenient.stderr)
        strict = run("-c", "--strict", "--ignore-missing", "sums", cwd=self.dir)
        self.assertEqual(strict.returncode, 1)
        (self.dir / "gone-only").write_bytes(b"0" * 64 + b"  kernels/gone.S\n")
        none = run("-c", "--ignore-missing", "gone-only", cwd=self.dir)
        self.assertEqual(none.returncode, 1)
        self.assertIn(b"no file was checked", none.stderr)
        self.assertEqual(run("--strict", "kernels/plain.S", cwd=self.dir).returncode, 2)

    def test_check_mode_says_ok_or_failed_as_sha256sum_does(self):
        listing = run("-I", "include", "kernels/gemm.S", "kernels/plain.S", cwd=self.dir).stdout
        (self.dir / "sums").write_bytes(listing + b"not a checksum line\n")
        ok = run("-I", "include", "--check", "sums", cwd=self.dir)
        self.assertEqual((ok.returncode, ok.stdout), (0, b"kernels/gemm.S: OK\nkernels/plain.S: OK\n"))
        self.assertEqual(ok.stderr, b"dovra-elf: fingerprint: WARNING: 1 line is improperly formatted\n")
        (self.dir / "include" / "tile.inc").write_text("changed\n")
        (self.dir / "kernels" / "plain.S").unlink()
        failed = run("-I", "include", "-c", "-", cwd=self.dir, stdin=listing)
        self.assertEqual(failed.returncode, 1)
        self.assertEqual(failed.stdout, b"kernels/gemm.S: FAILED\nkernels/plain.S: FAILED open or read\n")
        self.assertIn(b"WARNING: 1 listed file could not be read", failed.stderr)
        self.assertIn(b"WARNING: 1 computed checksum did NOT match", failed.stderr)
        quiet = run("-I", "include", "-c", "--quiet", "-", cwd=self.dir, stdin=listing)
        self.assertEqual((quiet.returncode, quiet.stdout), (1, failed.stdout))
        status = run("-I", "include", "-c", "--status", "-", cwd=self.dir, stdin=listing)
        self.assertEqual((status.returncode, status.stdout, status.stderr), (1, b"", b""))
        empty = run("--check", "-", cwd=self.dir, stdin=b"nothing here\n")
        self.assertEqual(empty.returncode, 1)
        self.assertIn(b"no properly formatted checksum lines found", empty.stderr)

    def test_listings_and_relocations_come_through_pipes(self):
        listing = run("kernels/plain.S", cwd=self.dir).stdout
        (self.dir / "sums").write_bytes(listing)
        (self.dir / "image.bin").write_bytes(bytes(8))
        # The writers start late: a pipe is waited for, as standard input is.
        script = (f'"{DOVRA_ELF}" fingerprint -c <(sleep 0.3; cat sums) && '
                  f'"{DOVRA_ELF}" patch image.bin --relocs <(sleep 0.3; echo 0:4:0x01020304)')
        result = subprocess.run(["bash", "-c", script], cwd=self.dir, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"kernels/plain.S: OK\n")
        self.assertEqual((self.dir / "image.bin").read_bytes()[:4], bytes.fromhex("04030201"))

    def test_a_name_with_a_line_break_survives_the_round_trip(self):
        name = self.dir / "kernels" / "two\nlines\\.S"
        name.write_text("x\n")
        listing = run(name).stdout
        self.assertTrue(listing.startswith(b"\\"), listing)
        self.assertEqual(run("-c", "-", stdin=listing).stdout, listing[:1] + listing[67:-1] + b": OK\n")

    def test_names_on_standard_output_are_escaped_and_read_back(self):
        # Each name holds bytes a terminal would act on or not show; every one is
        # escaped in the fingerprint line, the --list entry and the -c verdict,
        # and -c reads the escaped line back to the same file.
        names = {
            b"esc\x1b]0;title\x07.S": b"esc\\x1b]0;title\\x07.S",
            b"c1\xc2\x9b31m.S": b"c1\\xc2\\x9b31m.S",
            b"not-utf8\xff.S": b"not-utf8\\xff.S",
            b"rlo\xe2\x80\xaegpj.S": b"rlo\\xe2\\x80\\xaegpj.S",
            b"zw\xe2\x80\x8bsp\xef\xbb\xbf\xe2\x81\xa6.S": b"zw\\xe2\\x80\\x8bsp\\xef\\xbb\\xbf\\xe2\\x81\\xa6.S",
            b"tab\tback\\slash\r.S": b"tab\\x09back\\\\slash\\r.S",
            b"caf\xc3\xa9.S": b"caf\xc3\xa9.S",
        }
        for name, written in names.items():
            with self.subTest(name=name):
                (self.dir / os.fsdecode(name)).write_bytes(b"x")
                escaped = written != name
                lead = b"\\" if escaped else b""
                printed = run("--list", name, cwd=self.dir)
                self.assertEqual(printed.returncode, 0, printed.stderr)
                digest, listed = printed.stdout.splitlines()
                self.assertEqual(digest, lead + digest[len(lead):len(lead) + 64] + b"  " + written)
                real = os.fsencode(os.path.realpath(self.dir)) + b"/"
                self.assertEqual(listed, lead + b"  " + real + written)  # a plain directory
                checked = run("-c", "-", cwd=self.dir, stdin=digest + b"\n")
                self.assertEqual((checked.returncode, checked.stdout), (0, lead + written + b": OK\n"),
                                 checked.stderr)
                missing = run("-c", "-", cwd=self.dir, stdin=digest.replace(b".S", b".gone.S") + b"\n")
                self.assertEqual(missing.stdout,
                                 lead + written.replace(b".S", b".gone.S") + b": FAILED open or read\n")

    def test_every_job_count_gives_the_same_output(self):
        sources = []
        for i in range(40):
            name = f"k{i}.S"
            if i % 7 != 3:  # some sources are missing
                (self.dir / "kernels" / name).write_text(f'#include "tile.inc"\nk{i}\n')
            sources.append(f"kernels/{name}")
        runs = [run("-I", "include", "-j", jobs, "--depfile", f"deps{jobs}", "--target", "t", *sources,
                    cwd=self.dir) for jobs in ("1", "2", "8")]
        for other in runs[1:]:
            self.assertEqual((other.returncode, other.stdout, other.stderr),
                             (runs[0].returncode, runs[0].stdout, runs[0].stderr))
        self.assertEqual(runs[0].returncode, 1)
        good = [s for s in sources if (self.dir / s).exists()]
        ran = [run("-I", "include", f"--jobs={jobs}", "--output", f"out{jobs}", "--depfile", f"deps{jobs}", *good,
                   cwd=self.dir) for jobs in ("1", "2")]
        self.assertEqual([r.returncode for r in ran], [0, 0])
        self.assertEqual((self.dir / "out1").read_bytes(), (self.dir / "out2").read_bytes())
        self.assertEqual(len((self.dir / "out1").read_text().splitlines()), len(good))
        self.assertEqual((self.dir / "deps1").read_text().replace("out1:", "out2:"), (self.dir / "deps2").read_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
