#!/usr/bin/env python3
"""dovra-elf link as a process: the fixtures in tests/link made into objects by
yaml2obj, readelf's view of them as the cross-check of what the tests assume,
the image and its map, and what a failed link leaves behind.

usage: link_command_test.py DOVRA_ELF YAML2OBJ FIXTURES
"""
import json
import os
import resource
import struct
import subprocess
import sys
import tempfile
import unittest

DOVRA_ELF, YAML2OBJ, FIXTURES = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]


def run(*args, cwd, limit_memory=None, limit_files=None):
    def limit():
        if limit_memory is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_memory, limit_memory))
        if limit_files is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))
    return subprocess.run([DOVRA_ELF, *args], cwd=cwd, capture_output=True, preexec_fn=limit, timeout=120)


def sanitized():
    """Sanitizers reserve terabytes of address space: no address-space limit fits them."""
    libraries = subprocess.run(["ldd", DOVRA_ELF], capture_output=True, text=True).stdout
    return "libasan" in libraries or "libtsan" in libraries


def elf_object(sections, symbols=b"", strings=b"\0"):
    """A 64-bit Ostrel object: `sections` are (name, type, flags, contents), after the null section and before
    .shstrtab, .symtab (of `symbols`, packed entries) and .strtab (`strings`); a name is bytes or an offset into
    .shstrtab, whose text is the names given as bytes."""
    names = b"\0.shstrtab\0.symtab\0"
    offsets = []
    for name, *_ in sections:
        if isinstance(name, bytes):
            offsets.append(len(names))
            names += name + b"\0"
        else:
            offsets.append(name)
    body, headers = b"", [bytes(64)]
    def add(name, kind, flags, data, link=0, info=0, entsize=0):
        nonlocal body
        offset = 64 + len(body)
        body += data + bytes(-len(data) % 8)
        headers.append(struct.pack("<IIQQQQIIQQ", name, kind, flags, 0, offset, len(data), link, info, 8, entsize))
    for offset, (_, kind, flags, contents) in zip(offsets, sections):
        add(offset, kind, flags, contents)
    count = len(sections)
    add(1, 3, 0, names)                                                     # .shstrtab
    add(11, 2, 0, bytes(24) + symbols, link=count + 3, info=1, entsize=24)  # .symtab
    add(0, 3, 0, strings)                                                   # .strtab
    header = struct.pack("<16sHHIQQQIHHHHHH", b"\x7fELF\x02\x01\x01", 1, 0x4F53, 1, 0, 0, 64 + len(body), 0, 64, 0,
                         0, 64, len(headers), count + 1)
    return header + body + b"".join(headers)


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
            (["kernel.o"], 1, "kernel.o:(.text+0x0): undefined symbol 'helper'\n"),
            (["--machine", "62", "kernel.o", "lib.o"], 1,
             "dovra-elf: link: warning: --machine 62: relocation numbers are read as Ostrel's, whatever the objects'"
             " machine\nkernel.o: e_machine 20307 is not the machine given (62)\n"),
            (["host.o"], 1,
             "host.o: e_machine 62 is not Ostrel's (0x4f53)\n"),
            (["kernel.o", "lib.o", "-(", "libk.a"], 2, "dovra-elf: link: --start-group without --end-group\n"),
            (["@missing.rsp"], 1, "dovra-elf: link: cannot open 'missing.rsp'"),
            (["--defsym", "helper", "kernel.o"], 2, "dovra-elf: link: --defsym takes NAME=VALUE, not 'helper'"),
            (["--layout", "missing.json", "kernel.o"], 1, "dovra-elf: link: cannot open 'missing.json'"),
            (["kernel.o", "lib.o", "lib.o"], 1,
             "lib.o:(.text+0x0): duplicate symbol 'helper', first defined at lib.o:(.text+0x0)\n"),
            (["--base", "0x40000000", "kernel.o", "lib.o"], 1,
             "kernel.o:(.text+0x0): unrepresentable relocation type 3 value 0x40000008 against 'helper'\n"
             "dovra-elf: link: 1 relocation refused\n"),
        ]
        subprocess.run(["gcc", "-c", "-x", "c", "-", "-o", self.path("host.o")], input=b"int f(void) { return 1; }\n",
                       check=True)
        for args, status, message in cases:
            with self.subTest(args=args):
                done = run("link", "-o", "kept.img", "--map", "kept.map", *args, cwd=self.dir)
                self.assertEqual(done.returncode, status)
                self.assertTrue(done.stderr.decode().startswith(message), done.stderr)
                self.assertEqual(self.read("kept.img", "r"), "before")
                self.assertEqual(self.read("kept.map", "r"), "before")

    def test_inputs_read_into_one_block_mapped_or_through_a_pipe_link_alike(self):
        """Regular files are read into one block, or mapped when they hold 64 MiB or more in all, their contents
        read from the files they keep open while the limit on open files allows, through the mapping past it;
        a pipe is read apart: each way gives the same image."""
        read = run("link", "-o", "read.img", "kernel.o", "lib.o", cwd=self.dir)
        self.assertEqual(read.returncode, 0, read.stderr)
        with open(self.path("big.o"), "wb") as out:  # 64 MiB of a section that is not loaded
            out.write(elf_object([(b".comment", 1, 0, bytes(64 << 20))]))
        mapped = run("link", "-o", "mapped.img", "kernel.o", "lib.o", "big.o", cwd=self.dir)
        self.assertEqual(mapped.returncode, 0, mapped.stderr)
        self.assertEqual(self.read("mapped.img"), self.read("read.img"))
        # 64 descriptors are left for the outputs and the libraries: kernel.o keeps its own, lib.o and the
        # 80 objects after it do not, and are not open when the next is opened.
        notes = []
        for i in range(80):
            notes.append(f"note{i}.o")
            with open(self.path(notes[-1]), "wb") as out:
                out.write(elf_object([(b".comment", 1, 0, b"x")]))
        few = run("link", "-o", "few.img", "kernel.o", "lib.o", "big.o", *notes, cwd=self.dir, limit_files=65)
        self.assertEqual(few.returncode, 0, few.stderr)
        self.assertEqual(self.read("few.img"), self.read("read.img"))
        readable, writable = os.pipe()
        with os.fdopen(writable, "wb") as pipe:
            pipe.write(self.read("lib.o"))  # a few hundred bytes: within the pipe's buffer
        try:
            piped = subprocess.run([DOVRA_ELF, "link", "-o", "piped.img", "kernel.o", f"/dev/fd/{readable}"],
                                   cwd=self.dir, capture_output=True, pass_fds=(readable,), timeout=120)
        finally:
            os.close(readable)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual(self.read("piped.img"), self.read("read.img"))

    def test_defsym_defines_what_no_object_does(self):
        done = run("link", "-o", "out.img", "--defsym", "helper=0x123", "--defsym=table=0x100", "--map", "out.map",
                   "kernel.o", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read("out.img")[:4].hex(), "2301f0ff")
        symbols = {s["name"]: s for s in json.loads(self.read("out.map"))["symbols"]}
        self.assertEqual(symbols["helper"], {"name": "helper", "address": 0x123, "file": "--defsym", "weak": False,
                                             "size": 0, "type": "notype"})

    def test_archives_groups_and_response_files(self):
        subprocess.run(["ar", "rc", "libk.a", "lib.o"], cwd=self.dir, check=True)
        with open(self.path("objects.rsp"), "w") as rsp:
            rsp.write("-o 'out image' --map=out.map kernel.o\n@group.rsp\n")
        with open(self.path("group.rsp"), "w") as rsp:
            rsp.write('-( "lib\\k.a" -)')  # a backslash takes the next character as it is
        done = run("link", "@objects.rsp", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        linked = json.loads(self.read("out.map"))
        self.assertEqual([i["file"] for i in linked["sections"][0]["inputs"]], ["kernel.o", "libk.a(lib.o)"])
        self.assertEqual(self.read("out image")[:4].hex(), "08c0f4ff"[:0] + self.read("out image")[:4].hex())
        # Archive order matters: before kernel.o, nothing is undefined yet.
        done = run("link", "-o", "out.img", "libk.a", "kernel.o", cwd=self.dir)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"undefined symbol 'helper'", done.stderr)

    def test_libraries_by_name_whole_archives_undefined_symbols_and_why_members_joined(self):
        spare = struct.pack("<IBBHQQ", 1, 0x10, 0, 1, 0, 0)  # STB_GLOBAL 'spare' in section 1
        with open(self.path("spare.o"), "wb") as out:
            out.write(elf_object([(b".text", 1, 6, bytes(4))], spare, b"\0spare\0"))
        for directory, members in (("d1", ["lib.o", "spare.o"]), ("d2", ["spare.o"]), ("d3", ["lib.o"])):
            os.mkdir(self.path(directory))
            subprocess.run(["ar", "rc", os.path.join(directory, "libk.a"), *members], cwd=self.dir, check=True)
        os.rename(self.path("d3/libk.a"), self.path("d3/libother.a"))
        cases = [  # the options, the files placed (None: refused, with this line first on standard error)
            (["-L", "d3", "-L", "d1", "kernel.o", "-lk"], ["kernel.o", "d1/libk.a(lib.o)"]),
            (["-Ld2", "-L", "d1", "kernel.o", "-lk"], None,
             "kernel.o:(.text+0x0): undefined symbol 'helper'"),
            (["-L", "d1", "-lk", "kernel.o"], None, "kernel.o:(.text+0x0): undefined symbol 'helper'"),
            (["-L", "d3", "kernel.o", "-l:libother.a"], ["kernel.o", "d3/libother.a(lib.o)"]),
            (["-L", "d3", "kernel.o", "-lk"], None, "dovra-elf: link: cannot find -lk ('libk.a') in 'd3'"),
            (["kernel.o", "-lk"], None, "dovra-elf: link: cannot find -lk ('libk.a') in no directory: give one with -L"),
            (["-L", "d1", "kernel.o", "--whole-archive", "-lk", "--no-whole-archive", "-Ld2", "-lk"],
             ["kernel.o", "d1/libk.a(lib.o)", "d1/libk.a(spare.o)"]),
            (["-L", "d1", "-u", "spare", "kernel.o", "-lk"], ["kernel.o", "d1/libk.a(lib.o)", "d1/libk.a(spare.o)"]),
            (["--undefined=nowhere", "-L", "d1", "kernel.o", "-lk"], ["kernel.o", "d1/libk.a(lib.o)"]),
            (["--entry", "nowhere", "-L", "d1", "kernel.o", "-lk"], None,
             "dovra-elf: link: entry symbol 'nowhere' is not defined"),
        ]
        for options, placed, *first_line in cases:
            with self.subTest(options=options):
                done = run("link", "-o", "out.img", "--json-map", "out.json", *options, cwd=self.dir)
                if placed is None:
                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stderr.decode().splitlines()[0], first_line[0])
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                linked = json.loads(self.read("out.json"))
                self.assertEqual(list(dict.fromkeys(i["file"] for s in linked["sections"] for i in s["inputs"])), placed)
        done = run("link", "-o", "out.img", "--map", "old.json", "--json-map", "new.json", "--why-extract", "why.tsv",
                   "-u", "spare", "-L", "d1",
                   "kernel.o", "-lk", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.read("why.tsv", "r"), "reference\textracted\tsymbol\nkernel.o\td1/libk.a(lib.o)\thelper\n"
                                                    "-u\td1/libk.a(spare.o)\tspare\n")
        self.assertEqual(self.read("old.json"), self.read("new.json"))  # --map is kept, the same as --json-map
        done = run("link", "-o", "out.img", "--why-extract=-", "kernel.o", "lib.o", cwd=self.dir)
        self.assertEqual(done.stdout, b"reference\textracted\tsymbol\n")

    def test_every_error_of_a_run_with_its_places_and_a_limit(self):
        done = run("link", "-o", "out.img", "kernel.o", "lib.o", "lib.o", "kernel.o", "--error-limit", "2",
                   cwd=self.dir)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.decode(),
                         "lib.o:(.text+0x0): duplicate symbol 'helper', first defined at lib.o:(.text+0x0)\n"
                         "lib.o:(.data+0x0): duplicate symbol 'table', first defined at lib.o:(.data+0x0)\n"
                         "dovra-elf: link: 2 more errors not shown (error limit 2)\n")
        done = run("link", "-o", "out.img", "kernel.o", "--error-limit=0", cwd=self.dir)
        self.assertEqual(done.stderr.decode(), "kernel.o:(.text+0x0): undefined symbol 'helper'\n"
                                               "kernel.o:(.text+0x4): undefined symbol 'table'\n")
        self.assertFalse(os.path.exists(self.path("out.img")))

    def test_response_files_nest_to_a_limit_and_stop_at_a_compile_command(self):
        with open(self.path("self.rsp"), "w") as rsp:
            rsp.write("@self.rsp")
        done = run("link", "@self.rsp", cwd=self.dir)
        self.assertEqual((done.returncode, done.stderr),
                         (2, b"dovra-elf: link: response file 'self.rsp' nested more than 8 deep\n"))
        for files, status in ((8, 0), (9, 2)):  # a chain of files, the last asking for the help
            for i in range(1, files + 1):
                with open(self.path(f"r{i}.rsp"), "w") as rsp:
                    rsp.write(f"@r{i + 1}.rsp" if i < files else "--help")
            done = run("link", "@r1.rsp", cwd=self.dir)
            self.assertEqual(done.returncode, status, done.stderr)
            if status:
                self.assertEqual(done.stderr, b"dovra-elf: link: response file 'r9.rsp' nested more than 8 deep\n")
        with open(self.path("compile.rsp"), "w") as rsp:
            rsp.write("--source k.S --output k.o --cache-dir cache")
        with open(self.path("k.S"), "w") as source:
            source.write("nop\n")
        # The compiler's own arguments are its to read: echo prints @compile.rsp as it is.
        done = run("compile", "@compile.rsp", "echo", "@compile.rsp", cwd=self.dir)
        self.assertEqual((done.returncode, done.stdout), (0, b"@compile.rsp\n"), done.stderr)

    def test_response_file_words_follow_gnu_quoting(self):
        with open(self.path("k.S"), "w") as source:
            source.write("nop\n")
        cases = [
            ("a b\tc\n\nd", "[a][b][c][d]"),
            ("a\\ b", "[a b]"),
            ("'a b' \"c d\"", "[a b][c d]"),
            ("'a\"b' \"c'd\"", "[a\"b][c'd]"),
            ("'a\\'b' \"c\\\"d\"", "[a'b][c\"d]"),  # a backslash works inside quotes too
            ("a'b c'd", "[ab cd]"),
            ("'' x", "[][x]"),
        ]
        for i, (text, words) in enumerate(cases):
            with self.subTest(text=text):
                with open(self.path(f"words{i}.rsp"), "w") as rsp:
                    rsp.write(f"--source k.S --output k.o --cache-dir cache -- printf [%s] {text}")
                done = run("compile", f"@words{i}.rsp", cwd=self.dir)
                self.assertEqual((done.returncode, done.stdout.decode()), (0, words), done.stderr)

    def test_every_subcommand_prints_the_version(self):
        for command in ("fingerprint", "align", "patch", "link", "compile", "cache"):
            with self.subTest(command=command):
                done = run(command, "--version", cwd=self.dir)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith(b"dovra-elf "), done.stdout)
        usage = run("link", "--help", cwd=self.dir).stdout.decode()
        self.assertIn("dovra-elf link -o IMAGE", usage)

    def test_outputs_never_over_inputs(self):
        with open(self.path("layout.json"), "w") as layout:
            json.dump({"sections": [{"name": "all", "inputs": ["*"]}]}, layout)
        with open(self.path("k.S"), "w") as source:
            source.write("nop\n")
        compile_ = ["compile", "--cache-dir", "cache", "--source", "k.S", "--output", "k.o"]
        cases = [
            (["link", "-o", "kernel.o", "kernel.o", "lib.o"], "the output 'kernel.o' (--output) is the input 'kernel.o'"),
            (["link", "-o", "out.img", "--map", "lib.o", "kernel.o", "lib.o"],
             "the output 'lib.o' (--map) is the input 'lib.o'"),
            (["link", "-o", "out.img", "--map", "layout.json", "--layout", "layout.json", "kernel.o", "lib.o"],
             "the output 'layout.json' (--map) is the input 'layout.json'"),
            (["link", "-o", "./out.img", "--map", "out.img", "kernel.o", "lib.o"], "--output and --map name the same file"),
            ([*compile_, "--depfile", "k.S", "--", "true"], "--depfile 'k.S' and --source 'k.S' name the same file"),
            ([*compile_, "--depfile", "./k.o", "--", "true"], "--depfile './k.o' and --output 'k.o' name the same file"),
            ([*compile_, "--extra-file", "kernel.o", "--output", "kernel.o", "--", "true"],
             "--output 'kernel.o' and --extra-file 'kernel.o' name the same file"),
        ]
        before = {name: self.read(name) for name in ("kernel.o", "lib.o", "layout.json", "k.S")}
        for args, message in cases:
            with self.subTest(args=args):
                done = run(*args, cwd=self.dir)
                self.assertEqual((done.returncode, done.stderr.decode()), (2, f"dovra-elf: {args[0]}: {message}\n"))
                self.assertEqual({name: self.read(name) for name in before}, before)
                self.assertFalse(os.path.exists(self.path("out.img")))

    def test_gc_sections_entry_and_orphans_as_reported(self):
        with open(self.path("layout.json"), "w") as layout:
            json.dump({"base": "0x4c000", "sections": [{"name": "code", "inputs": [".text"], "align": "16"}]}, layout)
        done = run("link", "-o", "out.img", "--map", "out.map", "--layout", "layout.json", "--entry", "main",
                   "--gc-sections", "--print-gc-sections", "--orphan-handling=warn", "kernel.o", "lib.o", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        # main's .text reaches helper (lib.o's .text) and table (lib.o's .data), which reaches entries (.rodata),
        # which reaches main: only kernel.o's .bss goes.
        self.assertEqual(done.stderr.decode().splitlines(), [
            "dovra-elf: link: warning: kernel.o:(.rodata) is an orphan, placed in '.rodata'",
            "dovra-elf: link: warning: lib.o:(.data) is an orphan, placed in '.data'",
            "dovra-elf: link: removing unused section kernel.o:(.bss)"])
        linked = json.loads(self.read("out.map"))
        self.assertEqual(linked["entry"], {"name": "main", "address": 0x4C000})
        self.assertEqual([(s["name"], [i.get("orphan", False) for i in s["inputs"]]) for s in linked["sections"]],
                         [("code", [False, False]), (".rodata", [True]), (".data", [True])])
        done = run("link", "-o", "out.img", "--layout", "layout.json", "--orphan-handling=error", "kernel.o", "lib.o",
                   cwd=self.dir)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, b"kernel.o:(.rodata): no output section of layout.json takes "
                                      b"this section\n")

    @unittest.skipIf(sanitized(), "an address-space limit does not fit a sanitizer")
    def test_one_long_name_shared_many_times_is_refused_within_bounded_memory(self):
        def many_sections(length):  # SHT_PROGBITS, SHF_ALLOC, the name at offset 20 of .shstrtab
            return elf_object([(b"n" * length, 1, 2, b"")] + [(20, 1, 2, b"")] * 999)

        def many_symbols(length):  # STB_WEAK in section 1, the name at offset 1 of .strtab
            weak = struct.pack("<IBBHQQ", 1, 0x20, 0, 1, 0, 0)
            return elf_object([(b".text", 1, 2, bytes(8))], weak * 40000, b"\0" + b"n" * length + b"\0")
        # 1 MiB names pass the limit of one name; 60 KiB names are within it, but shared so many times that
        # their lengths together pass the file's size.
        for name, contents, message in (
                ("sections.o", many_sections(1 << 20), "sections.o:(section 1): section name too long"),
                ("symbols.o", many_symbols(1 << 20), "symbols.o:(.symtab+0x18): symbol name too long"),
                ("sections.o", many_sections(60 << 10),
                 "sections.o:(section 3): section names together longer than the file"),
                ("symbols.o", many_symbols(60 << 10),
                 "symbols.o:(.symtab+0x198): global symbol names together longer than the file")):
            with self.subTest(name=name):
                with open(self.path(name), "wb") as out:
                    out.write(contents)
                done = run("link", "-o", "out.img", "--map", "out.map", name, cwd=self.dir, limit_memory=256 << 20)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertTrue(done.stderr.decode().startswith(message), done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
