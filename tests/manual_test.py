#!/usr/bin/env python3
"""The manual page and the bash completion say what the command accepts: every
option of the parser's own table (dovra-elf-manual options) is in the page man
renders and is offered by the completion, with its choices; every variable the
sources read and every key of the config file is in the page; and the page
renders without a warning.

usage: manual_test.py DOVRA_ELF MANUAL_PAGE COMPLETION DOVRA_ELF_MANUAL SOURCE_DIR
"""
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

DOVRA_ELF, PAGE, COMPLETION, MANUAL, SOURCE_DIR = (os.path.abspath(a) for a in sys.argv[1:6])
del sys.argv[1:6]


# Every subcommand there is: each must be listed, documented and completed.
COMMANDS = ["fingerprint", "align", "patch", "link", "compile", "cache"]


def help_of(*command):
    return subprocess.run([DOVRA_ELF, *command, "--help"], check=True, capture_output=True, text=True).stdout


def commands():
    return re.findall(r"(?m)^  ([a-z]+) ", help_of().split("Commands:\n")[1].split("\n\n")[0])


def option_table():
    """{command: [(short, long, value, choices)]}, as the parser's own table has them."""
    table = {}
    lines = subprocess.run([MANUAL, "options"], check=True, capture_output=True, text=True).stdout.splitlines()
    for command, name, short, value, choices in (line.split("\t") for line in lines):
        table.setdefault(command, []).append((short, name, value, choices.split()))
    return table


def options_of(command):
    return [(short, name) for short, name, _, _ in option_table()[command]]


def sources():
    """The text of every source the command and the bindings are built from."""
    roots = [pathlib.Path(SOURCE_DIR, d) for d in ("cli", "crates", "python/src")]
    return {p: p.read_text(encoding="utf-8") for root in roots for p in root.rglob("*.[ch]pp")
            if "manual" not in p.name}


def variables_read():
    """Every DOVRA_ELF_ variable the code reads: by getenv, and through the
    config settings' table, where each key names its variable."""
    found = set()
    for text in sources().values():
        found.update(re.findall(r'getenv\("(DOVRA_ELF_[A-Z_]+)"\)', text))
    found.update(variable for _, variable in config_settings())
    return found


def config_settings():
    """(key, variable) of each row of the config settings' table."""
    text = pathlib.Path(SOURCE_DIR, "crates/dovra-elf-cache/src/config.cpp").read_text(encoding="utf-8")
    table = text.split("constexpr Setting kSettings[] = {")[1].split("};")[0]
    return re.findall(r'\{"([a-z_]+)", "(DOVRA_ELF_[A-Z_]+)"', table)


def rendered_page():
    env = dict(os.environ, MANWIDTH="200", MANPAGER="cat", MAN_KEEP_FORMATTING="")
    return subprocess.run(["man", "-l", PAGE], check=True, capture_output=True, text=True, env=env).stdout


def section(page, title):
    """The text of the page's section `title`, up to the next one."""
    return re.split(r"(?m)^[A-Z][A-Z ]+$", page.split(f"\n{title}\n")[1])[0]


def complete(*words, cwd=None, path=None):
    """What the completion offers for the command line `words`, the last one
    being completed, as bash would call it: COMP_WORDS and COMP_CWORD, and
    COMP_LINE up to the cursor."""
    line = " ".join(("dovra-elf",) + words)
    array = " ".join(shlex.quote(w) for w in ("dovra-elf",) + words)
    script = (f"source {shlex.quote(COMPLETION)}; COMP_WORDS=({array}); COMP_CWORD={len(words)}; "
              f"COMP_LINE={shlex.quote(line)}; COMP_POINT={len(line)}; "
              f"_dovra_elf; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
    env = dict(os.environ, PATH=path) if path else None
    return subprocess.run(["/bin/bash", "-c", script], check=True, capture_output=True, text=True,
                          cwd=cwd, env=env).stdout.split()


class Manual(unittest.TestCase):
    def test_the_page_renders_without_warnings(self):
        checked = subprocess.run(["groff", "-man", "-ww", "-z", PAGE], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))

    def test_the_page_names_every_command_and_option(self):
        page = rendered_page()
        self.assertEqual(sorted(commands()), sorted(COMMANDS))
        self.assertEqual(sorted(option_table()), sorted(COMMANDS))
        name, synopsis = section(page, "NAME"), section(page, "SYNOPSIS")
        self.assertIn("dovra-elf - ", name)
        for command in commands():
            with self.subTest(command=command):
                self.assertRegex(name, rf"\b{command}\b")
                self.assertRegex(synopsis, rf"(?m)^ +dovra-elf {command}\b")
                described = re.split(r"\n   (?=\S)|\n(?=\S)", page.split(f"\n   {command}\n")[1])[0]
                for short, option, value, _ in option_table()[command]:
                    self.assertIn(f"--{option}", described)
                    if short:
                        self.assertIn(f"-{short}, --{option}", described)
                    if value:
                        self.assertRegex(described, rf"--{re.escape(option)} {re.escape(value)}\b")

    def test_the_page_names_every_variable_read_and_every_config_key(self):
        page = rendered_page()
        environment = section(page, "ENVIRONMENT")
        named = set(re.findall(r"(?m)^       ([A-Z_]+)", environment))
        read = variables_read()
        self.assertIn("DOVRA_ELF_CACHE_LOG", read, "the scan finds what compile reads")
        self.assertIn("DOVRA_ELF_COMPRESSION_LEVEL", read, "the scan finds the config settings' variables")
        self.assertEqual(sorted(read - named), [], "read, and not in ENVIRONMENT")
        program = pathlib.Path(DOVRA_ELF).read_bytes()
        for variable in named:
            if variable.startswith("DOVRA_ELF"):
                self.assertIn(variable.encode() + b"\0", program, "a variable the command never reads")
        files = section(page, "FILES")
        self.assertIn("dovra-elf.conf", files)
        keys = [key for key, _ in config_settings()]
        self.assertIn("compiler_type", keys)
        for key in keys:
            self.assertRegex(files, rf"\b{key}\b", "a config key the page does not name")

    def test_the_completion_offers_commands_then_their_options(self):
        self.assertEqual(complete("fi"), ["fingerprint"])
        self.assertEqual(sorted(complete("patch", "--rel")), ["--reloc", "--relocs"])
        for command in commands():
            offered = complete(command, "-")
            for short, name in options_of(command):
                self.assertIn(f"--{name}", offered, command)
                if short:
                    self.assertIn(f"-{short}", offered, command)

    def test_the_completion_offers_every_choice_config_key_and_type(self):
        choices = [(command, name, short, listed) for command, options in option_table().items()
                   for short, name, _, listed in options if listed]
        self.assertIn(("link", "orphan-handling", "", ["place", "warn", "error"]), choices)
        self.assertIn(("compile", "compiler-type", "", ["gcc", "other"]), choices)
        for command, name, short, listed in choices:
            for spelled in [f"--{name}"] + ([f"-{short}"] if short else []):
                with self.subTest(command=command, option=spelled):
                    self.assertEqual(sorted(complete(command, spelled, "")), sorted(listed))
                    self.assertEqual(complete(command, f"--{name}={listed[-1][:1]}"),
                                     [c for c in listed if c.startswith(listed[-1][:1])])
        keys = sorted(key for key, _ in config_settings())
        self.assertEqual(sorted(complete("cache", "config", "")), keys)
        self.assertEqual(complete("cache", "config", "--cache-dir", "store", "compr"), ["compression_level"])
        types = subprocess.run([DOVRA_ELF, "patch", "--list-types"], check=True, capture_output=True,
                               text=True).stdout.split()[1::2]
        self.assertEqual(sorted(complete("patch", "x.bin", "--reloc", "0:")), sorted(types))
        self.assertEqual(sorted(complete("patch", "x.bin", "--reloc=8:")), sorted(types))

    def test_the_completion_offers_compilers_as_a_compile_s_first_operand(self):
        with tempfile.TemporaryDirectory() as work:
            bin_dir = pathlib.Path(work, "bin")
            bin_dir.mkdir()
            for name in ("gcc-12", "x86_64-linux-gnu-g++", "clang++-16", "cc", "c++", "ostrel-cc", "gccgo",
                         "make", "notacompiler"):
                (bin_dir / name).write_text("#!/bin/sh\n")
                (bin_dir / name).chmod(0o755)
            pathlib.Path(work, "kernel.S").write_text("")
            compilers = ["c++", "cc", "clang++-16", "gcc-12", "ostrel-cc", "x86_64-linux-gnu-g++"]
            cases = [
                (("compile", ""), compilers),
                (("compile", "c"), ["c++", "cc", "clang++-16"]),
                (("compile", "--explain", "-I", "inc", "g"), ["gcc-12"]),
                (("compile", "--cache-dir=store", "--source", "kernel.S", "--output", "k.o", "--", "o"),
                 ["ostrel-cc"]),
                (("compile", "gcc-12", "-c", "k"), ["kernel.S"]),  # the compiler's arguments are files
                (("compile", "gcc-12", "-c", "kernel.S", "-o", "g"), []),
            ]
            for words, offered in cases:
                with self.subTest(words=words):
                    self.assertEqual(sorted(complete(*words, cwd=work, path=str(bin_dir))), offered)

    def test_the_completion_offers_actions_and_values(self):
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "store"))
            open(os.path.join(work, "section.bin"), "w").close()
            cases = [
                (("cache", ""), ["clear", "recompress", "stats", "trim"]),
                (("cache", "st"), ["stats"]),
                (("cache", "--format", "json", "s"), ["stats"]),
                (("cache", "stats", "--format", ""), ["json", "text"]),
                (("fingerprint", "--format", ""), ["hash", "json", "text"]),
                (("fingerprint", "--format=j"), ["json"]),  # readline replaces what follows the '='
                (("fingerprint", "--missing", "w"), ["warn"]),
                (("fingerprint", "-I", ""), ["store"]),
                (("compile", "--cache-dir", "s"), ["store"]),
                (("fingerprint", "-o", "s"), ["section.bin", "store"]),
                (("patch", "section.bin", "--reloc", "0:R_OSTREL_IMM2"), ["R_OSTREL_IMM20", "R_OSTREL_IMM21"]),
                (("patch", "section.bin", "--reloc=4:R_OSTREL_RU"), ["R_OSTREL_RUN"]),
                (("patch", "section.bin", "--reloc", "0:3:"), []),
                (("patch", "section.bin", "--lock-timeout", ""), []),
                (("patch", "s"), ["section.bin", "store"]),
            ]
            for words, offered in cases:
                with self.subTest(words=words):
                    got = complete(*words, cwd=work)
                    self.assertEqual(sorted(set(got) - ({"zero", "config"} if words[0] == "cache" else set())),
                                     offered)

    def test_every_usage_line_is_complete(self):
        link = help_of("link").split("\n\n")[0]
        for line in link.splitlines():
            self.assertIn("-o IMAGE", line)
        for command in COMMANDS:
            self.assertIn(f"  {command} ", help_of())
            # A command of actions is listed with every action its own help gives.
            usages = re.findall(rf"(?m)^(?:Usage:|      ) dovra-elf {command} ([a-z]+)\b", help_of(command))
            listed = re.search(rf"(?m)^  {command} (\S+)", help_of())[1]
            for action in usages:
                self.assertIn(action, listed.split("|"), command)

    def test_the_page_has_the_reference_sections(self):
        page = rendered_page()
        for title in ("LAYOUT FILES", "MAPS", "DIAGNOSTICS", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"):
            self.assertRegex(page, f"(?m)^{title}$")
        layout = " ".join(section(page, "LAYOUT FILES").split())
        for said in ('"0x10000"', '"384K"', "JSON integer", "orphan", "--orphan-handling=error", '"keep"'):
            self.assertIn(said, layout)
        self.assertNotIn("is refused. A section no pattern takes is refused", layout)
        maps = section(page, "MAPS")
        link_maps = [f"--{name}" for _, name, value, _ in option_table()["link"] if "map" in name.lower()]
        self.assertEqual(sorted(link_maps), ["--Map", "--html-map", "--json-map", "--map", "--print-map"])
        described = set(re.split(r"[ ,=]+", " ".join(re.findall(r"(?m)^       (-.*)$", maps))))
        for option in link_maps + ["--print-gc-sections", "-Map"]:
            self.assertIn(option, described, "a map option MAPS does not describe")
        self.assertIn("docs/json.md, installed", " ".join(maps.split()))
        self.assertIn("dovra-elf patch text.bin --base 0x4c000 --reloc 0:R_OSTREL_IMM20:0xabcde \\", page)


if __name__ == "__main__":
    unittest.main(verbosity=2)
