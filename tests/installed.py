"""A test case class with the project installed into a fresh prefix, and
consumers of the installed libraries built and run."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest


class InstalledTestCase(unittest.TestCase):
    """`cls.prefix` holds what `cmake --install BUILD_DIR` installs; `cls.work`
    is a scratch directory beside it, removed after the class's tests. With
    MOVED, the tree is installed elsewhere, copied to `cls.prefix` and the
    original removed, so that only a relocatable tree passes."""

    BUILD_DIR = None  # set by the test module
    MOVED = False

    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-installed-"))
        cls.prefix = cls.work / "prefix"
        cls.installed_at = cls.work / "installed-here" if cls.MOVED else cls.prefix
        subprocess.run(["cmake", "--install", cls.BUILD_DIR, "--prefix", str(cls.installed_at)], check=True,
                       stdout=subprocess.DEVNULL)
        if cls.MOVED:
            shutil.copytree(cls.installed_at, cls.prefix, symlinks=True)
            shutil.rmtree(cls.installed_at)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)


# Each library's pkg-config module and the consumer program (tests/consumer) that uses it.
MODULES = {"dovra_elf": "main.cpp", "dovra_elf_walk": "walk_main.cpp", "dovra_elf_cache": "cache_main.cpp",
           "dovra_elf_link": "link_main.cpp"}


def pkg_config_build(test, consumer, prefix, module, program, extra=()):
    """Builds the consumer of `module` with `pkg-config --cflags --libs` alone."""
    env = dict(os.environ, PKG_CONFIG_PATH=str(next(prefix.rglob(f"{module}.pc")).parent))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", module], env=env, check=True,
                           capture_output=True, text=True).stdout.split()
    # At g++'s default standard: the flags must bring the one the headers need.
    result = subprocess.run(["g++", *extra, os.path.join(consumer, MODULES[module]), "-o", str(program), *flags],
                            capture_output=True, text=True)
    test.assertEqual(result.returncode, 0, f"{module}: {flags}\n{result.stderr}")


def run_consumer(test, consumer, program, env=None):
    result = subprocess.run([str(program), os.path.join(consumer, "main.cpp")], capture_output=True, text=True,
                            env=env)
    test.assertEqual(result.returncode, 0, f"{program}: {result.stderr}")
    test.assertEqual(result.stdout.splitlines()[-1], "consumer ok")


def cmake_build(source, build, *definitions):
    subprocess.run(["cmake", "-S", source, "-B", str(build), "-G", "Ninja", *definitions], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build)], check=True, stdout=subprocess.DEVNULL)
