#!/usr/bin/env python3
"""Installs the project into a fresh prefix, moves the tree to another, and
builds small consumers against it, through find_package(dovra_elf CONFIG
COMPONENTS ...) alone and through pkg-config alone.

usage: install_test.py BUILD_DIR CONSUMER_SOURCE_DIR SOURCE_DIR
"""
import os
import pathlib
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from installed import MODULES, InstalledTestCase, cmake_build, pkg_config_build, run_consumer  # noqa: E402

BUILD_DIR, CONSUMER, SOURCE_DIR = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
def machine_paths(prefix, forbidden):
    """(file, path) for each path of this machine that a file of the tree
    holds; programs and libraries are judged by their run paths alone, as
    their debugging information names the sources by design."""
    found = []
    for path in sorted(p for p in prefix.rglob("*") if p.is_file() and not p.is_symlink()):
        data = path.read_bytes()
        if data.startswith(b"\x7fELF") or data.startswith(b"!<arch>\n"):
            if data.startswith(b"\x7fELF"):
                dynamic = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True).stdout
                data = "\n".join(l for l in dynamic.splitlines() if "RPATH" in l or "RUNPATH" in l).encode()
            else:
                continue
        found += [(str(path.relative_to(prefix)), f) for f in forbidden if f.encode() in data]
    return found


class Install(InstalledTestCase):
    BUILD_DIR = BUILD_DIR
    MOVED = True

    def test_installed_files(self):
        self.assertTrue((self.prefix / "include" / "dovra_elf" / "lib.hpp").is_file())
        self.assertTrue((self.prefix / "include" / "dovra_elf" / "link.hpp").is_file())
        libdirs = [d for d in self.prefix.iterdir() if d.name.startswith("lib")]
        found = {p.name for d in libdirs for p in d.rglob("*")}
        for name in ("libdovra_elf.a", "libdovra_elf_link.a", "libdovra_elf_cache.a", "libdovra_elf_walk.a",
                     "dovra_elfConfig.cmake", "dovra_elfConfigVersion.cmake", *(m + ".pc" for m in MODULES)):
            self.assertIn(name, found)
        self.assertTrue((self.prefix / "bin" / "dovra-elf").is_file())
        self.assertTrue((self.prefix / "share" / "man" / "man1" / "dovra-elf.1").is_file())
        self.assertTrue((self.prefix / "share" / "bash-completion" / "completions" / "dovra-elf").is_file())

    def test_the_installed_command_observes_its_compiles(self):
        # The observer is found from the command, in the tree as moved: the second compile hits.
        self.assertTrue((self.prefix / "libexec" / "dovra-elf" / "libdovra-elf-observe.so").is_file())
        work = self.work / "observed"
        work.mkdir()
        (work / "k.S").write_text(".text\nnop\n")
        # A file stamped at or after a compile's start by the coarse clock is never stored.
        while time.clock_gettime_ns(getattr(time, "CLOCK_REALTIME_COARSE", 5)) <= (work / "k.S").stat().st_ctime_ns:
            time.sleep(0.001)
        env = {k: v for k, v in os.environ.items() if not k.startswith("DOVRA_ELF_")}
        command = [str(self.prefix / "bin" / "dovra-elf"), "compile", "--explain", "--cache-dir", str(work / "store"),
                   "gcc", "-c", "k.S", "-o", "k.o"]
        verdicts = [subprocess.run(command, cwd=work, env=env, capture_output=True, text=True).stderr
                    for _ in range(2)]
        self.assertIn(": miss", verdicts[0])
        self.assertIn(": hit", verdicts[1])

    def test_no_path_of_this_machine_in_the_tree(self):
        # The build's own directories, and where the dependencies were found here.
        forbidden = [str(self.installed_at), BUILD_DIR, SOURCE_DIR, "/usr/lib/", "/usr/include", "/usr/local"]
        self.assertEqual(machine_paths(self.prefix, forbidden), [])

    def test_find_package_with_every_component(self):
        build = self.work / "cmake-consumer"
        cmake_build(CONSUMER, build, f"-DCMAKE_PREFIX_PATH={self.prefix}")
        for program in ("consumer", "walk_consumer", "cache_consumer", "link_consumer"):
            run_consumer(self, CONSUMER, build / program)

    def test_find_package_with_some_components(self):
        build = self.work / "cmake-some-components"
        cmake_build(CONSUMER, build, f"-DCMAKE_PREFIX_PATH={self.prefix}", "-DDOVRA_ELF_COMPONENTS=cache;link")
        for program in ("consumer", "cache_consumer", "link_consumer"):
            run_consumer(self, CONSUMER, build / program)
        self.assertFalse((build / "walk_consumer").exists())

    def test_an_unknown_component_is_refused_by_name(self):
        result = subprocess.run(["cmake", "-S", CONSUMER, "-B", str(self.work / "cmake-unknown"), "-G", "Ninja",
                                 f"-DCMAKE_PREFIX_PATH={self.prefix}", "-DDOVRA_ELF_COMPONENTS=link;linker"],
                                capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('no component "linker"', result.stderr)

    def test_build_tree_package(self):
        build = self.work / "build-tree-consumer"
        cmake_build(CONSUMER, build, f"-Ddovra_elf_DIR={BUILD_DIR}")
        for program in ("consumer", "walk_consumer", "cache_consumer", "link_consumer"):
            run_consumer(self, CONSUMER, build / program)

    def test_licence_and_release_files(self):
        docs = self.prefix / "share" / "doc" / "dovra-elf"
        for name in ("LICENSE", "CHANGELOG.md", "SECURITY.md", "README.md"):
            self.assertTrue((docs / name).is_file(), name)
        # Every guide the README links to, where its links lead.
        readme = (pathlib.Path(SOURCE_DIR) / "README.md").read_text(encoding="utf-8")
        guides = re.findall(r"\]\((docs/[a-z]+\.md)\)", readme)
        self.assertEqual(sorted(set(guides)), sorted(f"docs/{p.name}" for p in (pathlib.Path(SOURCE_DIR) / "docs").glob("*.md")))
        for guide in guides:
            self.assertEqual((docs / guide).read_bytes(), (pathlib.Path(SOURCE_DIR) / guide).read_bytes(), guide)
        for module in MODULES:
            self.assertIn("SPDX-License-Identifier: Apache-2.0", next(self.prefix.rglob(f"{module}.pc")).read_text())
        self.assertIn("Apache-2.0", next(self.prefix.rglob("dovra_elfConfig.cmake")).read_text())

    def test_add_subdirectory(self):
        build = self.work / "subdirectory-consumer"
        subprocess.run(["cmake", "-S", CONSUMER, "-B", str(build), "-G", "Ninja",
                        f"-DDOVRA_ELF_SOURCE_DIR={SOURCE_DIR}"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), "--target", "consumer", "link_consumer"], check=True,
                       stdout=subprocess.DEVNULL)
        run_consumer(self, CONSUMER, build / "consumer")
        run_consumer(self, CONSUMER, build / "link_consumer")

    def test_pkg_config_of_every_library(self):
        flags = os.environ.get("CXXFLAGS", "").split() + os.environ.get("LDFLAGS", "").split()
        for module in MODULES:
            with self.subTest(module=module):
                program = self.work / f"pkg-{module}"
                pkg_config_build(self, CONSUMER, self.prefix, module, program, flags)
                run_consumer(self, CONSUMER, program)


if __name__ == "__main__":
    unittest.main(verbosity=2)
