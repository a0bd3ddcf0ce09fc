#!/usr/bin/env python3
"""The manual page and the bash completion say what the command accepts: every
option of every command's --help is in the page man renders and is offered by
the completion, and the page renders without a warning.

usage: manual_test.py DOVRA_ELF MANUAL_PAGE COMPLETION
"""
import os
import re
import subprocess
import sys
import unittest

DOVRA_ELF, PAGE, COMPLETION = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]


def help_of(*command):
    return subprocess.run([DOVRA_ELF, *command, "--help"], check=True, capture_output=True, text=True).stdout


def commands():
    return re.findall(r"(?m)^  ([a-z]+) ", help_of().split("Commands:\n")[1].split("\n\n")[0])


def options_of(command):
    return re.findall(r"(?m)^  (?:-(\w), )?\s*--([\w-]+)", help_of(command).split("Options:\n")[1])


def complete(*words):
    """What the completion offers for the command line `words`, the last one being completed."""
    script = (f"source {COMPLETION}; COMP_WORDS=({' '.join(map(repr, ('dovra-elf',) + words))}); "
              f"COMP_CWORD={len(words)}; _dovra_elf; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
    return subprocess.run(["bash", "-c", script], check=True, capture_output=True, text=True).stdout.split()


class Manual(unittest.TestCase):
    def test_the_page_renders_without_warnings(self):
        checked = subprocess.run(["groff", "-man", "-ww", "-z", PAGE], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))

    def test_the_page_names_every_command_and_option(self):
        env = dict(os.environ, MANWIDTH="200", MANPAGER="cat", MAN_KEEP_FORMATTING="")
        page = subprocess.run(["man", "-l", PAGE], check=True, capture_output=True, text=True, env=env).stdout
        self.assertIn("dovra-elf - ", page)
        self.assertGreaterEqual(len(commands()), 3)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
