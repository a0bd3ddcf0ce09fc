"""The extension module of the Python package (the rest is in pyproject.toml),
built by CMake: the project's own build of the libraries and of the module
(python/CMakeLists.txt), made in a temporary directory, so that nothing is
compiled twice and nothing is written into the source tree. The version is the
CMake project's, stated once in CMakeLists.txt."""
import atexit
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent
VERSION = re.search(r"project\(dovra_elf VERSION ([0-9.]+)", (SOURCE / "CMakeLists.txt").read_text()).group(1)
# Everything setuptools and CMake write goes here, removed when the build ends.
WORK = tempfile.mkdtemp(prefix="dovra-elf-wheel-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)


class CMakeBuild(build_ext):
    """Configures the project for this interpreter, builds the module's target
    alone (it links the libraries it needs) and takes the module from there."""

    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp) / "cmake"
        config = "Debug" if self.debug else "Release"
        definitions = [f"-DCMAKE_BUILD_TYPE={config}", f"-DPython3_EXECUTABLE={sys.executable}",
                       "-DDOVRA_ELF_PYTHON=ON", "-DDOVRA_ELF_TESTS=OFF", "-DDOVRA_ELF_BENCH=OFF",
                       "-DDOVRA_ELF_FUZZ=OFF", "-DDOVRA_ELF_INSTALL=OFF", "-DDOVRA_ELF_STRICT=OFF"]
        try:  # a pybind11 installed by pip, in an isolated build; else Debian's, which CMake finds itself
            import pybind11
            definitions.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), "-G", "Ninja", *definitions], check=True)
        jobs = [f"-j{self.parallel}"] if self.parallel else []
        subprocess.run(["cmake", "--build", str(build), "--target", "_native", *jobs], check=True)
        built = next((build / "python" / "dovra_elf").glob("_native*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        # The compile cache's observer and TLS helper, found beside the module.
        observer = built.parent / "libdovra-elf-observe.so"
        shutil.copyfile(observer, target.parent / observer.name)
        helper = built.parent / "dovra-elf-tls"
        shutil.copy2(helper, target.parent / helper.name)  # with its execute bits


setup(
    version=VERSION,
    ext_modules=[Extension("dovra_elf._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": os.path.join(WORK, "build")}, "egg_info": {"egg_base": WORK}},
)
