#!/usr/bin/env python3
"""Installs the project into a fresh prefix and builds a small consumer
against it, through find_package(dovra_elf CONFIG) and through pkg-config.

usage: install_test.py BUILD_DIR CONSUMER_SOURCE_DIR SOURCE_DIR
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installed import InstalledTestCase  # noqa: E402

BUILD_DIR, CONSUMER, SOURCE_DIR = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]


class Install(InstalledTestCase):
    BUILD_DIR = BUILD_DIR

    def test_installed_files(self):
        self.assertTrue((self.prefix / "include" / "dovra_elf" / "lib.hpp").is_file())
        self.assertTrue((self.prefix / "include" / "dovra_elf" / "link.hpp").is_file())
        libdirs = [d for d in self.prefix.iterdir() if d.name.startswith("lib")]
        found = {p.name for d in libdirs for p in d.rglob("*")}
        for name in ("libdovra_elf.a", "libdovra_elf_link.a", "dovra_elfConfig.cmake", "dovra_elfConfigVersion.cmake", "dovra_elf.pc"):
            self.assertIn(name, found)
        self.assertTrue((self.prefix / "bin" / "dovra-elf").is_file())
        self.assertTrue((self.prefix / "share" / "man" / "man1" / "dovra-elf.1").is_file())
        self.assertTrue((self.prefix / "share" / "bash-completion" / "completions" / "dovra-elf").is_file())

    def run_consumer(self, program):
        result = subprocess.run([str(program), CONSUMER + "/main.cpp"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], "consumer ok")

    def test_find_package(self):
        build = self.work / "cmake-consumer"
        subprocess.run(["cmake", "-S", CONSUMER, "-B", str(build), "-G", "Ninja",
                        f"-DCMAKE_PREFIX_PATH={self.prefix}"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build)], check=True, stdout=subprocess.DEVNULL)
        self.run_consumer(build / "consumer")
        self.run_consumer(build / "link_consumer")

    def test_build_tree_package(self):
        build = self.work / "build-tree-consumer"
        subprocess.run(["cmake", "-S", CONSUMER, "-B", str(build), "-G", "Ninja", f"-Ddovra_elf_DIR={BUILD_DIR}"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build)], check=True, stdout=subprocess.DEVNULL)
        self.run_consumer(build / "consumer")

    def test_licence_and_release_files(self):
        docs = self.prefix / "share" / "doc" / "dovra-elf"
        for name in ("LICENSE", "CHANGELOG.md", "SECURITY.md", "README.md"):
            self.assertTrue((docs / name).is_file(), name)
        self.assertIn("SPDX-License-Identifier: Apache-2.0", next(self.prefix.rglob("dovra_elf.pc")).read_text())
        self.assertIn("Apache-2.0", next(self.prefix.rglob("dovra_elfConfig.cmake")).read_text())

    def test_add_subdirectory(self):
        build = self.work / "subdirectory-consumer"
        subprocess.run(["cmake", "-S", CONSUMER, "-B", str(build), "-G", "Ninja",
                        f"-DDOVRA_ELF_SOURCE_DIR={SOURCE_DIR}"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), "--target", "consumer", "link_consumer"], check=True,
                       stdout=subprocess.DEVNULL)
        self.run_consumer(build / "consumer")
        self.run_consumer(build / "link_consumer")

    def test_pkg_config(self):
        pc_file = next(self.prefix.rglob("dovra_elf.pc"))
        env = dict(os.environ, PKG_CONFIG_PATH=str(pc_file.parent))
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "dovra_elf"], env=env, check=True,
                               capture_output=True, text=True).stdout.split()
        program = self.work / "pkg-consumer"
        extra = os.environ.get("CXXFLAGS", "").split() + os.environ.get("LDFLAGS", "").split()
        # At g++'s default standard: the flags must bring the one the headers need.
        subprocess.run(["g++", *extra, CONSUMER + "/main.cpp", "-o", str(program), *flags], check=True)
        self.run_consumer(program)


if __name__ == "__main__":
    unittest.main(verbosity=2)
