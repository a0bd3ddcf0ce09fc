#!/usr/bin/env python3
"""The README's install commands work offline with Debian's packages.

pip: a virtual environment that sees the system's site-packages, then pip
without build isolation and without an index. The module is built by one
CMake build (each library source compiled once, by CMake) in a temporary
directory: the source tree is left as it was. The installed package imports,
carries its type stubs, its licence and its version, fingerprints as the
command does, and compiles through the cache with the observer it carries.

CMake: `cmake --install` at a virtual environment's prefix puts the package
where that environment's Python finds it.

usage: install_test.py SOURCE_DIR DOVRA_ELF BUILD_DIR
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR, DOVRA_ELF, BUILD_DIR = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
PROBE = ("import dovra_elf, pathlib, sys, importlib.metadata as m; "
         "root = pathlib.Path(dovra_elf.__file__).parent; "
         "print(dovra_elf.fingerprint(sys.argv[1]).hex(), "
         "(root / 'py.typed').exists() and (root / '__init__.pyi').exists(), "
         "m.metadata('dovra_elf')['License'], dovra_elf.__version__ == m.version('dovra_elf'), "
         "any(f.name == 'LICENSE' for f in m.files('dovra_elf')))\n"
         # A compile through the cache hits the second time: the installed module finds its observer (the
         # source older than the compile's start by more than the file clock's tick).
         "import time; pathlib.Path('k.S').write_text('.text\\nnop\\n'); time.sleep(0.1)\n"
         "cache = dovra_elf.KernelCache('c')\n"
         "gcc = dovra_elf.Toolchain(['gcc', '-c', '<SOURCE>', '-o', '<OUTPUT>'], cache=cache)\n"
         "gcc.compile('k.S'); gcc.compile('k.S'); print(cache.stats()['hits'])")
README = os.path.join(SOURCE_DIR, "README.md")


def source_tree():
    """Every path of the source tree and its modification time, but the build
    directories there (this test's own build among them) and Git's."""
    tree = {}
    for root, dirs, files in os.walk(SOURCE_DIR):
        if root == SOURCE_DIR:
            dirs[:] = [d for d in dirs if d not in (".git", "build")]
        for name in dirs + files:
            path = os.path.join(root, name)
            tree[path] = os.lstat(path).st_mtime_ns
    build = pathlib.Path(SOURCE_DIR, "build")
    tree["build/"] = sorted(p.name for p in build.iterdir()) if build.is_dir() else []
    return tree


def fingerprint_of(path):
    return subprocess.run([DOVRA_ELF, "fingerprint", path], check=True, capture_output=True,
                          text=True).stdout.split()[0]


def make_venv(where):
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", where], check=True)


class PipInstall(unittest.TestCase):
    def test_a_virtual_environment_installs_it_offline_through_one_cmake_build(self):
        before = source_tree()
        with tempfile.TemporaryDirectory() as work:
            venv = os.path.join(work, ".venv")
            make_venv(venv)
            env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            pip = subprocess.run([f"{venv}/bin/pip", "install", "-v", "--no-build-isolation", SOURCE_DIR], env=env,
                                 cwd=work, capture_output=True, text=True)
            self.assertEqual(pip.returncode, 0, pip.stdout[-3000:] + pip.stderr[-3000:])
            out = subprocess.run([f"{venv}/bin/python", "-c", PROBE, README], check=True, capture_output=True,
                                 text=True, cwd=work).stdout.split()
        self.assertEqual(out, [fingerprint_of(README), "True", "Apache-2.0", "True", "True", "1"])
        # Each source of the libraries and the module compiled once, by CMake, and nothing else (pip shows
        # the build's output on its standard error).
        log = pip.stdout + pip.stderr
        compiled = re.findall(r"Building CXX object (\S+)", log)
        self.assertEqual(len(compiled), len(set(compiled)), compiled)
        sources = {re.sub(r"^.*\.dir/", "", c) for c in compiled}
        self.assertIn("src/lib.cpp.o", sources)
        self.assertIn("src/module.cpp.o", sources)
        self.assertEqual(sum("src/lib.cpp.o" in c for c in compiled), 1, "the library compiled twice")
        self.assertNotRegex(log, r"(?m)^\s*(x86_64-linux-gnu-)?(gcc|g\+\+|c\+\+)\S* .*\.cpp", "a compile outside CMake")
        self.assertEqual(source_tree(), before, "the source tree changed")


class CMakeInstall(unittest.TestCase):
    def test_cmake_install_at_a_virtual_environment_is_found_there(self):
        with tempfile.TemporaryDirectory() as work:
            venv = os.path.join(work, "venv")
            subprocess.run(["/usr/bin/python3", "-m", "venv", venv], check=True)  # no system site-packages
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", venv], check=True, stdout=subprocess.DEVNULL)
            found = subprocess.run([f"{venv}/bin/python", "-c",
                                    "import dovra_elf, sys; print(dovra_elf.__file__); "
                                    "print(dovra_elf.fingerprint(sys.argv[1]).hex())", README],
                                   check=True, capture_output=True, text=True, cwd=work).stdout.split()
        self.assertTrue(found[0].startswith(venv + "/lib/"), found[0])
        self.assertEqual(found[1], fingerprint_of(README))


if __name__ == "__main__":
    unittest.main(verbosity=2)
