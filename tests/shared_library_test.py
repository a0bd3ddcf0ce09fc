#!/usr/bin/env python3
"""A shared build of the library exports its declared API and nothing of its
internals, and consumers link against it from the build tree's package, and
from an installed tree through find_package alone and pkg-config alone.

usage: shared_library_test.py SOURCE_DIR CONSUMER_SOURCE_DIR
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installed import MODULES, cmake_build, pkg_config_build, run_consumer  # noqa: E402

SOURCE_DIR, CONSUMER = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


class SharedLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="dovra-elf-shared-")
        cls.build = os.path.join(cls.work.name, "build")
        run("cmake", "-S", SOURCE_DIR, "-B", cls.build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
            "-DBUILD_SHARED_LIBS=ON", "-DDOVRA_ELF_TESTS=OFF", "-DDOVRA_ELF_PYTHON=OFF")
        run("cmake", "--build", cls.build)
        cls.prefix = pathlib.Path(cls.work.name, "prefix")
        run("cmake", "--install", cls.build, "--prefix", str(cls.prefix))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_only_the_declared_api_is_exported(self):
        library = next(p for p in (os.path.join(self.build, "crates", "dovra-elf", n)
                                   for n in os.listdir(os.path.join(self.build, "crates", "dovra-elf")))
                       if re.search(r"libdovra_elf\.so\.\d+\.\d+\.\d+$", p))
        symbols = run("nm", "-DC", "--defined-only", library).splitlines()
        headers = "".join(open(os.path.join(SOURCE_DIR, "crates", "dovra-elf", "include", "dovra_elf", h)).read()
                          for h in ("error.hpp", "relocation.hpp", "fingerprint.hpp", "file.hpp"))
        exported = [line.split(" ", 2)[2] for line in symbols]
        ours = [s for s in exported if s.startswith("dovra_elf::")]
        self.assertGreater(len(ours), 20)
        for symbol in ours:
            # The innermost name, e.g. `update` of dovra_elf::Sha256::update(...), is declared in a header.
            name = re.sub(r"\[abi:cxx11\]", "", symbol.split("(")[0]).split("::")[-1]
            self.assertIn(name, headers, symbol)
        for symbol in exported:
            # The standard library's own templates keep their default visibility; none made for our types may leak.
            if not symbol.startswith("dovra_elf::"):
                self.assertNotIn("dovra_elf", symbol)
                self.assertRegex(symbol, r"^((typeinfo|typeinfo name|vtable) for )?(void )?std::")

    def test_a_consumer_links_against_the_build_tree(self):
        consumer = os.path.join(self.work.name, "consumer")
        run("cmake", "-S", CONSUMER, "-B", consumer, "-G", "Ninja", f"-Ddovra_elf_DIR={self.build}")
        run("cmake", "--build", consumer)
        for program in ("consumer", "walk_consumer", "cache_consumer", "link_consumer"):
            run_consumer(self, CONSUMER, os.path.join(consumer, program))

    def installed_env(self):
        libdir = next(p.parent for p in self.prefix.rglob("libdovra_elf.so"))
        return dict(os.environ, LD_LIBRARY_PATH=str(libdir))

    def test_a_consumer_finds_the_installed_components(self):
        consumer = pathlib.Path(self.work.name, "installed-consumer")
        cmake_build(CONSUMER, consumer, f"-DCMAKE_PREFIX_PATH={self.prefix}")
        for program in ("consumer", "walk_consumer", "cache_consumer", "link_consumer"):
            run_consumer(self, CONSUMER, consumer / program, self.installed_env())

    def test_pkg_config_of_every_library(self):
        for module in MODULES:
            with self.subTest(module=module):
                program = pathlib.Path(self.work.name, f"pkg-{module}")
                pkg_config_build(self, CONSUMER, self.prefix, module, program)
                run_consumer(self, CONSUMER, program, self.installed_env())
                # Linked against the shared library, and without the private dependencies.
                needed = run("readelf", "-d", str(program))
                self.assertIn(f"[lib{module}.so", needed)
                self.assertNotIn("libzstd", needed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
