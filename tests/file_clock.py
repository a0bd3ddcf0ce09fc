"""Time stamps for build-tool tests, set explicitly. A file system stamps
files from a coarse clock, so a file changed within the same tick as a build's
output would look no newer: every change is stamped one tick after everything
written so far, and the next write comes a tick later still."""
import os
import pathlib
import time

CLOCK_REALTIME_COARSE = getattr(time, "CLOCK_REALTIME_COARSE", 5)  # Linux's number for it


class FileClock:
    def __init__(self, directory):
        self.probe = pathlib.Path(directory) / ".file-clock"

    def now(self):
        """The file system's own time: the stamp a file written now gets."""
        self.probe.write_bytes(b"")
        return self.probe.stat().st_mtime_ns

    def tick(self):
        """Waits until the file system's clock moves on, and gives its time."""
        start = self.now()
        while (stamp := self.now()) == start:
            pass
        return stamp

    def touch(self, path):
        stamp = self.tick()
        os.utime(path, ns=(stamp, stamp))
        self.tick()

    def create(self, path, text):
        self.tick()
        pathlib.Path(path).write_text(text)
        self.touch(path)

    def settle(self, tree):
        """Waits until the coarse clock has passed the stamp of every file under `tree`. A compile cache stores
        nothing it read from a file stamped at or after the compile's start by that clock, and a file system
        may stamp a file from a finer clock, ahead of it."""
        newest = max((max(st.st_mtime_ns, st.st_ctime_ns) for st in
                      (p.lstat() for p in pathlib.Path(tree).rglob("*"))), default=0)
        while time.clock_gettime_ns(CLOCK_REALTIME_COARSE) <= newest:
            time.sleep(0.001)
