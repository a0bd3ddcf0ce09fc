#!/usr/bin/env python3
"""The JSON the command writes matches docs/json.md, field by field: every
field it writes is described there with its type, and every field described as
always there is there. The layout file it reads takes every field described,
and refuses any other and any left out that is always there.

usage: json_contract_test.py DOCS_JSON_MD DOVRA_ELF YAML2OBJ LINK_FIXTURES
"""
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

DOCS, DOVRA_ELF, YAML2OBJ, FIXTURES = (os.path.abspath(a) for a in sys.argv[1:5])
del sys.argv[1:5]


def contract():
    """{"format/version": {table name: {field: (type, presence)}}}, from the document's headings and tables."""
    documents, document, table = {}, None, None
    for line in open(DOCS, encoding="utf-8"):
        if m := re.match(r"## `([^`]+)`, version (\d+)", line):
            document = documents.setdefault(f"{m[1]}/{m[2]}", {})
            table = document.setdefault("", {})
        elif line.startswith("## The layout file"):
            document = documents.setdefault("layout", {})
            table = document.setdefault("", {})
        elif m := re.match(r"### (.+)", line):
            table = document.setdefault(m[1].strip(), {})
        elif document is not None and (m := re.match(r"\| `(\w+)` \| ([^|]+) \| ([^|]+) \|", line)):
            table[m[1]] = (m[2].strip(), m[3].strip())
    return documents


class Contract(unittest.TestCase):
    def check(self, value, kind, tables, where):
        if kind.startswith("array of "):
            self.assertIsInstance(value, list, where)
            for i, item in enumerate(value):
                self.check(item, kind[len("array of "):], tables, f"{where}[{i}]")
        elif kind in tables:
            self.check_object(value, tables[kind], tables, where)
        elif kind == "integer":
            self.assertIs(type(value), int, where)
        elif kind == "boolean":
            self.assertIs(type(value), bool, where)
        elif kind == "hex64":
            self.assertRegex(value, r"^[0-9a-f]{64}$", where)
        elif kind == "path":
            self.assertTrue(os.path.isabs(value), f"{where}: {value!r} is not absolute")
        else:
            self.assertEqual(kind, "string", f"{where}: the contract names an unknown type")
            self.assertIsInstance(value, str, where)

    def check_object(self, value, table, tables, where):
        self.assertIsInstance(value, dict, where)
        for field in value:
            self.assertIn(field, table, f"{where}.{field} is not in docs/json.md")
            self.check(value[field], table[field][0], tables, f"{where}.{field}")
        for field, (_, presence) in table.items():
            if presence == "always":
                self.assertIn(field, value, f"{where}.{field} is always there")

    def test_fingerprint_document(self):
        tables = contract()["dovra-elf/fingerprint/1"]
        with tempfile.TemporaryDirectory() as work:
            root = pathlib.Path(work)
            (root / "inc").mkdir()
            (root / "gemm.S").write_text('#include "tile.inc"\n#include "gone.inc"\n')
            (root / "inc" / "tile.inc").write_text("tile\n")
            result = subprocess.run([DOVRA_ELF, "fingerprint", "--format", "json", "-I", "inc", "gemm.S",
                                     "absent.S", "inc"], cwd=root, capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        document = json.loads(result.stdout)
        self.assertEqual((document["format"], document["version"]), ("dovra-elf/fingerprint", 1))
        self.check_object(document, tables[""], tables, "document")
        gemm, absent, directory = document["sources"]
        self.assertEqual(len(gemm["missing"]), 1, "the document shows a missing include")
        self.assertEqual((absent["errno"], absent["errno_name"]), (2, "ENOENT"))
        self.assertEqual(directory["errno_name"], "EISDIR")

    def test_link_map(self):
        tables = contract()["dovra-elf/link-map/1"]
        with tempfile.TemporaryDirectory() as work:
            for name in ("kernel", "lib"):
                subprocess.run([YAML2OBJ, os.path.join(FIXTURES, f"{name}.yaml"), "-o", f"{name}.o"], cwd=work,
                               check=True)
            pathlib.Path(work, "layout.json").write_text(
                '{"memory": [{"name": "rom", "origin": 0, "length": "64K"}, {"name": "ram", "origin": "64K", '
                '"length": "64K", "attributes": "rw"}], "sections": [{"name": "code", "inputs": [".text"]}, '
                '{"name": "data", "inputs": [".data"], "region": "ram", "load_region": "rom"}]}')
            subprocess.run([DOVRA_ELF, "link", "-o", "image", "--json-map", "map.json", "--defsym", "stack=0x8000",
                            "--entry", "main", "--layout", "layout.json", "kernel.o", "lib.o"], cwd=work, check=True)
            document = json.loads(pathlib.Path(work, "map.json").read_text())
        self.assertEqual((document["format"], document["version"]), ("dovra-elf/link-map", 1))
        self.check_object(document, tables[""], tables, "map")
        self.assertTrue(document["sections"][0]["inputs"] and document["symbols"] and document["entry"] and
                        document["gaps"] and document["regions"] and document["sections"][1]["load_region"] and
                        document["sections"][-1]["inputs"][-1]["orphan"], "every table and field is exercised")

    def test_cache_stats(self):
        tables = contract()["dovra-elf/cache-stats/2"]
        with tempfile.TemporaryDirectory() as work:
            result = subprocess.run([DOVRA_ELF, "cache", "stats", "--format", "json", "--cache-dir", work,
                                     "--remote", "redis+unix:///nowhere.sock"], capture_output=True, text=True,
                                    check=True)
        document = json.loads(result.stdout)
        self.assertEqual((document["format"], document["version"]), ("dovra-elf/cache-stats", 2))
        self.check_object(document, tables[""], tables, "stats")
        self.assertEqual(document["servers"], [{"url": "redis+unix:///nowhere.sock", "errors": 0}],
                         "every table is exercised")

    def test_layout_file(self):
        tables = contract()["layout"]
        self.assertEqual(set(tables[""]), {"base", "sections", "memory"})
        rule = tables["output section rule"]
        layout = {"base": 4096, "memory": [{"name": "all", "origin": 4096, "length": "1M", "attributes": "rwx"},
                                           {"name": "copy", "origin": "2M", "length": "1M"}],
                  "sections": [{"name": "code", "inputs": [".text*"], "align": 16, "region": "all"},
                               {"name": "rest", "inputs": ["*"], "address": 65536, "load_region": "copy"}]}
        described = set(layout) | set(layout["sections"][0]) | set(layout["sections"][1])
        self.assertEqual(described, set(tables[""]) | set(rule), "the layout below uses every field")
        self.assertEqual(set(layout["memory"][0]), set(tables["memory declaration"]))

        def link(document):
            with tempfile.TemporaryDirectory() as work:
                for name in ("kernel", "lib"):
                    subprocess.run([YAML2OBJ, os.path.join(FIXTURES, f"{name}.yaml"), "-o", f"{name}.o"],
                                   cwd=work, check=True)
                pathlib.Path(work, "layout.json").write_text(json.dumps(document))
                return subprocess.run([DOVRA_ELF, "link", "-o", "image", "--map", "map.json", "--layout",
                                       "layout.json", "--defsym", "stack=0x8000", "kernel.o", "lib.o"], cwd=work,
                                      capture_output=True, text=True)

        run = link(layout)
        self.assertEqual(run.returncode, 0, run.stderr)
        unknown = json.loads(json.dumps(layout))
        unknown["sections"][0]["bogus"] = 1
        self.assertRegex(link(unknown).stderr, r"unknown key \(.*'bogus'\)")
        unknown = dict(layout, bogus=1)
        self.assertRegex(link(unknown).stderr, r"unknown key \(.*'bogus'\)")
        for field, (_, presence) in rule.items():
            if presence == "always":
                missing = json.loads(json.dumps(layout))
                del missing["sections"][0][field]
                self.assertEqual(link(missing).returncode, 1, field)


if __name__ == "__main__":
    unittest.main(verbosity=2)
