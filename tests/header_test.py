#!/usr/bin/env python3
"""What a C++ user meets when compiling against <dovra_elf/lib.hpp>: a dropped
result does not compile silently, and a compiler without std::expected stops
with a message that says what it needs.

usage: header_test.py CXX INCLUDE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CXX, INCLUDE = sys.argv[1], os.path.abspath(sys.argv[2])
del sys.argv[1:3]

USES = """#include <dovra_elf/lib.hpp>
int main() {
  std::uint8_t section[8] = {};
  return dovra_elf::apply_relocation(section, 0, 3, 1, 0) ? 0 : 1;
}
"""

CALLS = {
    "apply_relocation": "dovra_elf::apply_relocation(section, 100, 3, 1, 0);",
    "align": "dovra_elf::align(17, 16);",
    "read_u32": "dovra_elf::read_u32(section, 0);",
    "hash_local_source": "dovra_elf::Sha256 d; dovra_elf::VisitedSet v; dovra_elf::hash_local_source(d, \"a.S\", v);",
    "finalize": "dovra_elf::Sha256 d; d.finalize();",
}


def compile_source(source, *flags, compiler=CXX):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "consumer.cpp")
        with open(path, "w") as f:
            f.write(source)
        return subprocess.run([compiler, *flags, "-I", INCLUDE, "-fsyntax-only", path], capture_output=True,
                              text=True)


class Header(unittest.TestCase):
    def test_a_used_result_compiles_with_warnings_as_errors(self):
        result = compile_source(USES, "-std=c++23", "-Wall", "-Wextra", "-Werror")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_dropped_result_fails_the_build(self):
        for name, call in CALLS.items():
            with self.subTest(name):
                source = "#include <dovra_elf/lib.hpp>\nint main() {\n  std::uint8_t section[8] = {};\n  " + \
                    call + "\n  (void)section;\n}\n"
                result = compile_source(source, "-std=c++23", "-Wall", "-Wextra", "-Werror")
                self.assertNotEqual(result.returncode, 0, "a dropped result compiled")
                self.assertIn("ignoring return value", result.stderr)

    def test_a_compiler_without_std_expected_is_told_what_is_needed(self):
        result = compile_source(USES, "-std=c++20")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("dovra_elf needs C++23's std::expected", result.stderr)

    @unittest.skipUnless(shutil.which("clang++-16"), "clang 16 is installed by ./build.sh fuzz")
    def test_clang_with_libstdcxx_12(self):
        plain = compile_source(USES, "-std=c++2b", compiler="clang++-16")
        self.assertNotEqual(plain.returncode, 0)
        self.assertIn("-D__cpp_concepts=202002L", plain.stderr)
        told = compile_source(USES, "-std=c++2b", "-D__cpp_concepts=202002L", compiler="clang++-16")
        self.assertEqual(told.returncode, 0, told.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
