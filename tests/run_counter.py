"""Counting a compiler's runs in tests of the compile cache.

A compile that may be stored runs under the cache's observer, and a file it
writes by name that is not one of its outputs makes it uncacheable: a compiler
that logged its runs to a file would never hit. The counting compilers of the
tests write their count through descriptor 9 instead (`echo run >&9`), which
they inherit, open on the runs file, through every process between the test
and them (the command, CMake, Make, Ninja)."""
import os
import pathlib
import subprocess

FD = 9
# For a shell script: one line per run, with its arguments.
COUNT_LINE = "printf '%s\\n' \"$*\" >&9"


class RunCounter:
    """Descriptor 9 open on `path` for appending, handed down to every child."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.dup2(fd, FD, inheritable=True)
        os.close(fd)

    def lines(self):
        return self.path.read_text().splitlines() if self.path.exists() else []

    def count(self):
        return len(self.lines())

    def close(self):
        os.close(FD)


_popen_init = subprocess.Popen.__init__


def _init_passing_the_count(self, *args, **kwargs):
    # subprocess closes every descriptor but 0, 1 and 2 unless told otherwise.
    if kwargs.get("close_fds", True):
        try:
            os.fstat(FD)
            kwargs["pass_fds"] = tuple(kwargs.get("pass_fds", ())) + (FD,)
        except OSError:
            pass
    _popen_init(self, *args, **kwargs)


subprocess.Popen.__init__ = _init_passing_the_count
