"""The extension module of the Python package (the rest is in pyproject.toml):
the binding, the library's sources, the walk's, the linker's (with printable, its messages' escaping) and the
cache's, compiled as C++23.
The module's __version__ is pyproject.toml's version, as CMake's is the project's."""
import pathlib
import re

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

VERSION = re.search(r'^version = "([^"]+)"', pathlib.Path("pyproject.toml").read_text(), re.M).group(1)

setup(
    ext_modules=[
        Pybind11Extension(
            "dovra_elf._native",
            ["python/src/module.cpp", "crates/dovra-elf/src/lib.cpp", "crates/dovra-elf/src/file.cpp",
             "crates/dovra-elf-walk/src/walk.cpp", "crates/printable/src/printable.cpp"]
            + sorted(str(p) for p in pathlib.Path("crates/dovra-elf-link/src").glob("*.cpp"))
            + sorted(str(p) for p in pathlib.Path("crates/dovra-elf-cache/src").glob("*.cpp")),
            include_dirs=["crates/dovra-elf/include", "crates/dovra-elf-walk/include", "crates/dovra-elf-link/include",
                          "crates/dovra-elf-cache/include", "crates/printable/include"],
            define_macros=[("DOVRA_ELF_VERSION", f'"{VERSION}"')],
            extra_compile_args=["-std=c++23"],
            libraries=["crypto", "elf", "hiredis"],
        )
    ],
    options={"build": {"build_base": "build/setuptools"}, "egg_info": {"egg_base": "build"}},
)
