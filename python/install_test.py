#!/usr/bin/env python3
"""The README's install command works offline with Debian's packages: a
virtual environment that sees the system's site-packages, then pip without
build isolation and without an index. The installed package imports, carries
its type stubs, its licence and its version, and fingerprints as the command does.

usage: install_test.py SOURCE_DIR DOVRA_ELF
"""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR, DOVRA_ELF = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]


class PipInstall(unittest.TestCase):
    def test_a_virtual_environment_installs_it_offline(self):
        with tempfile.TemporaryDirectory() as work:
            venv = os.path.join(work, ".venv")
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True)
            env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            subprocess.run([f"{venv}/bin/pip", "install", "-q", "--no-build-isolation", SOURCE_DIR], check=True,
                           env=env, cwd=work)
            probe = ("import dovra_elf, pathlib, sys, importlib.metadata as m; "
                     "root = pathlib.Path(dovra_elf.__file__).parent; "
                     "print(dovra_elf.fingerprint(sys.argv[1]).hex(), "
                     "(root / 'py.typed').exists() and (root / '__init__.pyi').exists(), "
                     "m.metadata('dovra_elf')['License'], dovra_elf.__version__ == m.version('dovra_elf'), "
                     "any(f.name == 'LICENSE' for f in m.files('dovra_elf')))")
            readme = os.path.join(SOURCE_DIR, "README.md")
            out = subprocess.run([f"{venv}/bin/python", "-c", probe, readme], check=True, capture_output=True,
                                 text=True, cwd=work).stdout.split()
        expected = subprocess.run([DOVRA_ELF, "fingerprint", readme], check=True, capture_output=True,
                                  text=True).stdout.split()[0]
        self.assertEqual(out, [expected, "True", "Apache-2.0", "True", "True"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
