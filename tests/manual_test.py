#!/usr/bin/env python3
"""The manual page and the bash completion say what the command accepts: every
option of every command's --help is in the page man renders and is offered by
the completion, and the page renders without a warning.

usage: manual_test.py DOVRA_ELF MANUAL_PAGE COMPLETION
"""
import os
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

DOVRA_ELF, PAGE, COMPLETION = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]


# Every subcommand there is: each must be listed, documented and completed.
COMMANDS = ["fingerprint", "align", "patch", "link", "compile", "cache"]


def help_of(*command):
    return subprocess.run([DOVRA_ELF, *command, "--help"], check=True, capture_output=True, text=True).stdout


def commands():
    return re.findall(r"(?m)^  ([a-z]+) ", help_of().split("Commands:\n")[1].split("\n\n")[0])


def options_of(command):
    return re.findall(r"(?m)^  (?:-(\w), )?\s*--([\w-]+)", help_of(command).split("Options:\n")[1])


def complete(*words, cwd=None):
    """What the completion offers for the command line `words`, the last one
    being completed, as bash would call it: COMP_LINE up to the cursor."""
    line = " ".join(("dovra-elf",) + words)
    script = (f"source {shlex.quote(COMPLETION)}; COMP_LINE={shlex.quote(line)}; COMP_POINT={len(line)}; "
              f"_dovra_elf; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
    return subprocess.run(["bash", "-c", script], check=True, capture_output=True, text=True,
                          cwd=cwd).stdout.split()


class Manual(unittest.TestCase):
    def test_the_page_renders_without_warnings(self):
        checked = subprocess.run(["groff", "-man", "-ww", "-z", PAGE], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))

    def test_the_page_names_every_command_and_option(self):
        env = dict(os.environ, MANWIDTH="200", MANPAGER="cat", MAN_KEEP_FORMATTING="")
        page = subprocess.run(["man", "-l", PAGE], check=True, capture_output=True, text=True, env=env).stdout
        self.assertIn("dovra-elf - ", page)
        self.assertEqual(sorted(commands()), sorted(COMMANDS))
        for command in commands():
            section = re.split(r"\n   (?=\S)|\n(?=\S)", page.split(f"\n   {command}\n")[1])[0]
            for short, name in options_of(command):
                self.assertIn(f"--{name}", section, command)
                if short:
                    self.assertIn(f"-{short}, --{name}", section, command)

    def test_the_completion_offers_commands_then_their_options(self):
        self.assertEqual(complete("fi"), ["fingerprint"])
        self.assertEqual(sorted(complete("patch", "--rel")), ["--reloc", "--relocs"])
        for command in commands():
            offered = complete(command, "-")
            for short, name in options_of(command):
                self.assertIn(f"--{name}", offered, command)
                if short:
                    self.assertIn(f"-{short}", offered, command)


    def test_the_completion_offers_actions_and_values(self):
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "store"))
            open(os.path.join(work, "section.bin"), "w").close()
            cases = [
                (("cache", ""), ["clear", "stats", "trim"]),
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
        env = dict(os.environ, MANWIDTH="200", MANPAGER="cat", MAN_KEEP_FORMATTING="")
        page = subprocess.run(["man", "-l", PAGE], check=True, capture_output=True, text=True, env=env).stdout
        for section in ("LAYOUT FILES", "MAPS", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"):
            self.assertRegex(page, f"(?m)^{section}$")
        environment = page.split("\nENVIRONMENT\n")[1].split("\nFILES\n")[0]
        named = re.findall(r"(?m)^       ([A-Z_]+)", environment)
        self.assertIn("DOVRA_ELF_CACHE_DIR", named)
        program = pathlib.Path(DOVRA_ELF).read_bytes()
        for variable in named:
            if variable.startswith("DOVRA_ELF"):
                self.assertIn(variable.encode() + b"\0", program, "a variable the command never reads")
        self.assertIn("dovra-elf patch text.bin --base 0x4c000 --reloc 0:R_OSTREL_IMM20:0xabcde \\", page)


if __name__ == "__main__":
    unittest.main(verbosity=2)
