"""A test case class with the project installed into a fresh prefix."""
import pathlib
import shutil
import subprocess
import tempfile
import unittest


class InstalledTestCase(unittest.TestCase):
    """`cls.prefix` holds what `cmake --install BUILD_DIR` installs; `cls.work`
    is a scratch directory beside it, removed after the class's tests."""

    BUILD_DIR = None  # set by the test module

    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="dovra-elf-installed-"))
        cls.prefix = cls.work / "prefix"
        subprocess.run(["cmake", "--install", cls.BUILD_DIR, "--prefix", str(cls.prefix)], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)
