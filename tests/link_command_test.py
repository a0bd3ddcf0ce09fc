#!/usr/bin/env python3
"""dovra-elf link as a process: the fixtures in tests/link made into objects by
yaml2obj, readelf's view of them as the cross-check of what the tests assume,
the image and its map, and what a failed link leaves behind.

usage: link_command_test.py DOVRA_ELF YAML2OBJ FIXTURES
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

DOVRA_ELF, YAML2OBJ, FIXTURES = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]


def run(*args, cwd):
    return subprocess.run([DOVRA_ELF, *args], cwd=cwd, capture_output=True)


class LinkCommand(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.dir = self.work.name
        for name in ("kernel", "lib"):
            subprocess.run([YAML2OBJ, os.path.join(FIXTURES, name + ".yaml"), "-o", os.path.join(self.dir, name + ".o")],
                           check=True)

    def tearDown(self):
        self.work.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name, mode="rb"):
        with open(self.path(name), mode) as file:
            return file.read()

    def readelf(self, *args):
        return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout

    def test_the_fixtures_are_what_the_tests_assume(self):
        kernel = self.readelf("-h", "-r", "-s", self.path("kernel.o"))
        self.assertIn("REL (Relocatable file)", kernel)
        self.assertIn("ELF64", kernel)
        self.assertIn("Machine:                           <unknown>: 0x4f53", kernel)
        self.assertRegex(kernel, r"Relocation section '\.rela\.text' at offset 0x[0-9a-f]+ contains 2 entries")
        self.assertRegex(kernel, r"(?m)^0+4 +0*[0-9a-f]+0000009 .* table \+ 8$")
        self.assertRegex(kernel, r"(?m)GLOBAL +DEFAULT +UND helper$")
        lib = self.readelf("-h", "-s", self.path("lib.o"))
        self.assertIn("ELF32", lib)
        self.assertRegex(lib, r"(?m)GLOBAL +DEFAULT +\d+ table$")

    def test_links_two_objects_that_refer_to_each_other_and_writes_the_map(self):
        done = run("link", "-o", "kernel.img", "--base", "0x4c000", "--map", "kernel.map", "kernel.o", "lib.o",
                   cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        image = self.read("kernel.img")
        # .text: kernel 0x4c000 (helper's address in IMM20; table + 8 image-relative in RUN), lib 0x4c008;
        # .rodata 0x4c010: main as 64 bits; .data 0x4c018: entries, helper + 2; .bss after the image.
        self.assertEqual(image.hex(" "), "08 c0 f4 ff 08 00 00 00 00 00 00 00 00 00 00 00 "
                                         "00 c0 04 00 00 00 00 00 10 c0 04 00 0a c0 04 00")
        linked = json.loads(self.read("kernel.map"))
        self.assertEqual((linked["format"], linked["version"]), ("dovra-elf/link-map", 1))
        self.assertEqual(linked["base"], 0x4C000)
        self.assertEqual([(s["name"], s["address"], s["size"]) for s in linked["sections"]],
                         [(".text", 0x4C000, 12), (".rodata", 0x4C010, 8), (".data", 0x4C018, 8), (".bss", 0x4C020, 64)])
        self.assertEqual([(i["file"], i["address"]) for i in linked["sections"][0]["inputs"]],
                         [("kernel.o", 0x4C000), ("lib.o", 0x4C008)])
        self.assertEqual({s["name"]: s["address"] for s in linked["symbols"]},
                         {"entries": 0x4C010, "helper": 0x4C008, "main": 0x4C000, "table": 0x4C018})

    def test_a_layout_file_places_output_sections(self):
        with open(self.path("layout.json"), "w") as layout:
            json.dump({"base": 0x10000, "sections": [
                {"name": "code", "inputs": [".text"], "align": 256},
                {"name": "data", "inputs": [".data", ".rodata", ".bss"], "address": 0x10100}]}, layout)
        done = run("link", "-o", "out.img", "--layout", "layout.json", "--map", "out.map", "kernel.o", "lib.o",
                   cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        linked = json.loads(self.read("out.map"))
        self.assertEqual([(s["name"], s["address"]) for s in linked["sections"]], [("code", 0x10000), ("data", 0x10100)])
        # In data: kernel's .rodata (section-header order in kernel.o), then lib's .data.
        self.assertEqual([(i["file"], i["name"]) for i in linked["sections"][1]["inputs"]],
                         [("kernel.o", ".rodata"), ("kernel.o", ".bss"), ("lib.o", ".data")])
        self.assertEqual(len(self.read("out.img")), 0x100 + 0x50 + 8)

    def test_a_failed_link_writes_nothing_and_says_why(self):
        for name in ("kept.img", "kept.map"):
            with open(self.path(name), "w") as kept:
                kept.write("before")
        cases = [
            (["kernel.o"], 1, "dovra-elf: link: undefined symbol 'helper', referred to from kernel.o:(.text+0x0)\n"),
            (["--machine", "62", "kernel.o", "lib.o"], 1,
             "dovra-elf: link: kernel.o: machine differs (e_machine 20307, expected 62)"),
            (["--defsym", "helper", "kernel.o"], 2, "dovra-elf: link: --defsym takes NAME=VALUE, not 'helper'"),
            (["--layout", "missing.json", "kernel.o"], 1, "dovra-elf: link: cannot open 'missing.json'"),
            (["kernel.o", "lib.o", "lib.o"], 1, "dovra-elf: link: symbol 'helper' is defined in both lib.o and lib.o"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                done = run("link", "-o", "kept.img", "--map", "kept.map", *args, cwd=self.dir)
                self.assertEqual(done.returncode, status)
                self.assertTrue(done.stderr.decode().startswith(message), done.stderr)
                self.assertEqual(self.read("kept.img", "r"), "before")
                self.assertEqual(self.read("kept.map", "r"), "before")

    def test_defsym_defines_what_no_object_does(self):
        done = run("link", "-o", "out.img", "--defsym", "helper=0x123", "--defsym=table=0x100", "--map", "out.map",
                   "kernel.o", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read("out.img")[:4].hex(), "2301f0ff")
        symbols = {s["name"]: s for s in json.loads(self.read("out.map"))["symbols"]}
        self.assertEqual(symbols["helper"], {"name": "helper", "address": 0x123, "file": "--defsym", "weak": False})


if __name__ == "__main__":
    unittest.main(verbosity=2)
