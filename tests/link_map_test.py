#!/usr/bin/env python3
"""The link maps as a person and a browser meet them: the text map's hex
columns with every gap, the JSON map's gaps, and the HTML page rendered by
headless Chromium, with names from the objects that try to run script.

usage: link_map_test.py DOVRA_ELF YAML2OBJ CHROMIUM ARTIFACTS
ARTIFACTS is where the rendered page's screenshot is kept (map.png).
"""
import html.parser
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

DOVRA_ELF, YAML2OBJ, CHROMIUM, ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:5])
del sys.argv[1:5]

EVIL_SECTION = "<script>document.title='pwned'</script>"
EVIL_SYMBOL = "<img src=x onerror=\"document.title='symbol'\">"
EVIL_FILE = "<svg onload=alert(1)>.o"

HEADER = "--- !ELF\nFileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}\n"
OBJECTS = {
    "boot.o": HEADER + """Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], AddressAlign: 16, Size: 0x1f4}
  - {Name: .rodata, Type: SHT_PROGBITS, Flags: [SHF_ALLOC], AddressAlign: 8, Size: 0x30}
  - {Name: .bss, Type: SHT_NOBITS, Flags: [SHF_ALLOC, SHF_WRITE], AddressAlign: 16, Size: 0x100}
Symbols:
  - {Name: start, Section: .text, Binding: STB_GLOBAL, Type: STT_FUNC, Size: 0x1f4}
  - {Name: banner, Section: .rodata, Binding: STB_GLOBAL, Value: 0x10, Type: STT_OBJECT, Size: 0x20}
""",
    "tiny.o": HEADER + """Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], AddressAlign: 64, Size: 4}
  - {Name: .data, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_WRITE], AddressAlign: 4, Size: 8}
Symbols:
  - {Name: tick, Section: .data, Binding: STB_GLOBAL, Value: 4}
""",
    EVIL_FILE: HEADER + f"""Sections:
  - {{Name: "{EVIL_SECTION}", Type: SHT_PROGBITS, Flags: [SHF_ALLOC], AddressAlign: 4, Size: 16}}
Symbols:
  - {{Name: '{EVIL_SYMBOL.replace("'", "''")}', Section: "{EVIL_SECTION}", Binding: STB_GLOBAL}}
""",
}

# .data at a fixed address leaves 0xdb8 bytes of zeros before it; the section
# no rule takes is an orphan, placed with the read-only sections.
LAYOUT = {"base": "0x10000", "sections": [
    {"name": ".text", "inputs": [".text"], "align": 16},
    {"name": ".rodata", "inputs": [".rodata"]},
    {"name": ".data", "inputs": [".data"], "address": "0x11000"},
    {"name": ".bss", "inputs": [".bss"]}]}

GAPS = [(0x101F4, 0xC), (0x10204, 0x4), (0x10248, 0xDB8), (0x11008, 0x8)]


class Tags(html.parser.HTMLParser):
    """Every element's name, and every attribute that would fetch something."""

    def __init__(self):
        super().__init__()
        self.names, self.fetching = set(), []

    def handle_starttag(self, tag, attrs):
        self.names.add(tag)
        self.fetching += [(tag, name) for name, _ in attrs if name in ("src", "href", "srcset", "action")]


class Maps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.dir = cls.work.name
        for name, yaml in OBJECTS.items():
            source = os.path.join(cls.dir, "source.yaml")
            with open(source, "w") as f:
                f.write(yaml)
            subprocess.run([YAML2OBJ, source, "-o", os.path.join(cls.dir, name)], check=True)
        with open(os.path.join(cls.dir, "layout.json"), "w") as f:
            json.dump(LAYOUT, f)
        cls.done = cls.link("-Map", "image.map", "--map", "image.json", "--html-map", "image.html",
                            "--print-map")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    @classmethod
    def link(cls, *args):
        return subprocess.run([DOVRA_ELF, "link", "-o", "image.img", "--layout", "layout.json", "--entry", "start",
                               *args, "boot.o", "tiny.o", EVIL_FILE], cwd=cls.dir, capture_output=True)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def test_the_text_map_shows_every_section_gap_and_symbol_in_hex_columns(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        text = self.read("image.map").decode()
        self.assertEqual(self.done.stdout.decode(), text, "--print-map and -Map write the same map")
        self.assertIn("base 0x00010000  end 0x00011110  image size 0x1008  machine 0x4f53\n", text)
        self.assertIn("entry start at 0x00010000\n", text)
        rows = [line.split() for line in text.split("Address", 1)[1].splitlines()[1:] if line]
        quoted = lambda name: name.replace("'", "\\x27")  # as a terminal is given it
        self.assertEqual(rows, [
            ["0x00010000", "0x204", "0x40", ".text"],
            ["0x00010000", "0x1f4", "0x10", "boot.o:(.text)"],
            ["0x00010000", "0x1f4", "start", "func"],
            ["0x000101f4", "0xc", "*gap*"],
            ["0x00010200", "0x4", "0x40", "tiny.o:(.text)"],
            ["0x00010204", "0x4", "*gap*"],
            ["0x00010208", "0x40", "0x8", ".rodata"],
            ["0x00010208", "0x30", "0x8", "boot.o:(.rodata)"],
            ["0x00010218", "0x20", "banner", "object"],
            ["0x00010238", "0x10", "0x4", *f"{EVIL_FILE}:({quoted(EVIL_SECTION)})".split(), "(orphan)"],
            ["0x00010238", "0x0", *quoted(EVIL_SYMBOL).split(), "notype"],
            ["0x00010248", "0xdb8", "*gap*"],
            ["0x00011000", "0x8", "0x4", ".data"],
            ["0x00011000", "0x8", "0x4", "tiny.o:(.data)"],
            ["0x00011004", "0x0", "tick", "notype"],
            ["0x00011008", "0x8", "*gap*"],
            ["0x00011010", "0x100", "0x10", ".bss"],
            ["0x00011010", "0x100", "0x10", "boot.o:(.bss)"],
        ])
        # Columns: every size ends where the others do.
        size_ends = {m.end(1) - m.start() for m in re.finditer(r"(?m)^0x[0-9a-f]{8}  +(0x[0-9a-f]+)", text)}
        self.assertEqual(len(size_ends), 1, text)

    def test_the_json_map_lists_the_gaps_and_alignments(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        document = json.loads(self.read("image.json"))
        self.assertEqual((document["format"], document["version"]), ("dovra-elf/link-map", 1))
        self.assertEqual([(g["address"], g["size"]) for g in document["gaps"]], GAPS)
        self.assertEqual(document["end"], 0x11110)
        self.assertEqual([(s["name"], s["align"]) for s in document["sections"]],
                         [(".text", 0x40), (".rodata", 0x8), (".data", 0x4), (".bss", 0x10)])
        # Every byte from the base to the end is an input section's or a gap's, once.
        spans = sorted([(i["address"], i["size"]) for s in document["sections"] for i in s["inputs"]] + GAPS)
        at = document["base"]
        for address, size in spans:
            self.assertEqual(address, at)
            at += size
        self.assertEqual(at, document["end"])

    def test_the_html_map_renders_without_a_console_error_and_runs_nothing_from_a_name(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        page = self.read("image.html").decode()
        self.assertIn("Content-Security-Policy", page)
        tags = Tags()
        tags.feed(page)
        self.assertEqual(tags.fetching, [], "the page fetches nothing")
        # One script, the page's own, allowed by its hash; it reads names only as text.
        self.assertEqual(page.count("<script"), 1)
        script = re.search(r"<script>(.*?)</script>", page, re.S)[1]
        policy = re.search(r'Content-Security-Policy" content="([^"]*)"', page)[1]
        digest = base64.b64encode(hashlib.sha256(script.encode()).digest()).decode()
        self.assertEqual(policy, f"default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-{digest}'")
        self.assertIsNone(re.search(r"innerHTML|outerHTML|insertAdjacent|eval|Function|document\.write|setTimeout",
                                    script))
        self.assertIsNone(re.search(r"@import|url\((?!#)", page))
        self.assertNotIn(EVIL_SECTION, page)
        url = "file://" + os.path.join(self.dir, "image.html")
        browser = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr", "--v=0",
                   "--user-data-dir=" + os.path.join(self.dir, "profile")]
        dom = subprocess.run([*browser, "--dump-dom", url], capture_output=True, text=True, timeout=300)
        self.assertEqual(dom.returncode, 0, dom.stderr)
        self.assertEqual([line for line in dom.stderr.splitlines() if re.search(r":CONSOLE\b", line)], [])
        self.assertIn("<title>Link map of image.img</title>", dom.stdout)
        self.assertEqual(dom.stdout.lower().count("<script"), 1)
        self.assertNotRegex(dom.stdout.lower(), r"<img|<svg onload")
        # The names show as text, escaped for the terminal and then for HTML.
        self.assertIn("&lt;script&gt;document.title=\\x27pwned\\x27&lt;/script&gt;", dom.stdout)
        self.assertIn("&lt;svg onload=alert(1)&gt;.o", dom.stdout)
        os.makedirs(ARTIFACTS, exist_ok=True)
        screenshot = os.path.join(ARTIFACTS, "map.png")
        if os.path.exists(screenshot):
            os.remove(screenshot)
        shot = subprocess.run([*browser, "--window-size=1100,1400", "--screenshot=" + screenshot, url],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(shot.returncode, 0, shot.stderr)
        self.assertEqual([line for line in shot.stderr.splitlines() if re.search(r":CONSOLE\b", line)], [])
        with open(screenshot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_every_map_shows_the_memory_regions_and_their_use(self):
        layout = {"base": "0x10000", "memory": [
            {"name": "flash", "origin": "0x10000", "length": "0x400", "attributes": "rx"},
            {"name": "sram", "origin": "0x20000", "length": "0x200", "attributes": "rwx"}],
            "sections": [{"name": ".text", "inputs": [".text", ".rodata", "<*"], "region": "flash"},
                         {"name": ".data", "inputs": [".data"], "region": "sram", "load_region": "flash"},
                         {"name": ".bss", "inputs": [".bss"]}]}
        with open(os.path.join(self.dir, "memory.json"), "w") as f:
            json.dump(layout, f)
        done = subprocess.run([DOVRA_ELF, "link", "-o", "memory.img", "--layout", "memory.json", "-Map", "memory.map",
                               "--json-map", "memory.json.map", "--html-map", "memory.html", "--print-memory-usage",
                               "boot.o", "tiny.o", EVIL_FILE], cwd=self.dir, capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        # flash: .text to 0x10254 (boot.o's .text and .rodata, tiny.o's .text 64-aligned, the orphan), then .data's
        # 8 bytes loaded; sram: .data, then .bss 16-aligned, to 0x110.
        self.assertEqual(done.stdout.decode(), "Memory region         Used      Size  %age Used\n"
                                               "           flash:       604      1024     58.98%\n"
                                               "            sram:       272       512     53.12%\n")
        document = json.loads(self.read("memory.json.map"))
        self.assertEqual(document["regions"], [
            {"name": "flash", "origin": 0x10000, "length": 0x400, "used": 0x25c, "attributes": "rx"},
            {"name": "sram", "origin": 0x20000, "length": 0x200, "used": 0x110, "attributes": "rwx"}])
        data = document["sections"][1]
        self.assertEqual((data["region"], data["load_region"], data["address"], data["load_address"]),
                         ("sram", "flash", 0x20000, 0x10254))
        text = self.read("memory.map").decode()
        self.assertIn("0x00010000       0x400          flash  used 0x25c (58.98%)  rx\n", text)
        self.assertIn("0x00020000         0x8     0x4  .data  in sram, loaded at 0x00010254 in flash\n", text)
        page = self.read("memory.html").decode()
        self.assertIn("flash 0x00010000 · 0x25c (604 bytes) of 0x400 (1024 bytes) · 58.98% · rx", page)
        self.assertIn('<rect x="0" y="2" width="589.8" height="20" fill="#4e79a7">', page)
        self.assertEqual(len(self.read("memory.img")), 0x25c)

    def test_a_map_is_never_written_over_an_input_or_another_output(self):
        before = self.read("boot.o")
        for args in (["-Map", "boot.o"], ["--html-map", "layout.json"], ["-Map=image.img"],
                     ["--map", "m", "--html-map", "m"]):
            done = self.link(*args)
            self.assertEqual(done.returncode, 2, args)
            self.assertRegex(done.stderr.decode(), r"is the input|name the same file")
        self.assertEqual(self.read("boot.o"), before)


if __name__ == "__main__":
    unittest.main()
