"""The Python module against the command, the file system and real buffers.

Run by CTest with the built package on PYTHONPATH and DOVRA_ELF naming the
command; the module's answers must match the command's byte for byte.
"""
import array
import errno
import hashlib
import mmap
import os
import pathlib
import subprocess

import pytest

import dovra_elf

DOVRA_ELF = os.environ["DOVRA_ELF"]


def command_fingerprint(source, *args):
    out = subprocess.run([DOVRA_ELF, "fingerprint", *args, os.fsdecode(source)], capture_output=True,
                         check=True).stdout
    return bytes.fromhex(out.split()[0].decode().lstrip("\\"))


@pytest.fixture
def tree(tmp_path):
    """The README's example tree and a two-file cycle."""
    (tmp_path / "kernels").mkdir()
    (tmp_path / "kernels" / "gemm.S").write_text('#include "tile.inc"\nmul r1, r2, r3\n')
    (tmp_path / "kernels" / "tile.inc").write_text("ld.w r4, [r5]\n")
    (tmp_path / "source.S").write_text('#include "worker.inc"\n')
    (tmp_path / "worker.inc").write_text('#include "source.S"\nfirst')
    return tmp_path


def test_fingerprints_match_the_command(tree):
    for source in (tree / "kernels" / "gemm.S", tree / "source.S"):
        expected = command_fingerprint(source)
        for spelled in (source, str(source), os.fsencode(source)):
            assert dovra_elf.fingerprint(spelled) == expected
    stream = b'#include "worker.inc"\n\0worker.inc\0#include "source.S"\nfirst\0source.S\0'
    assert dovra_elf.fingerprint(tree / "source.S") == hashlib.sha256(stream).digest()


def test_walk_lists_the_files_read_in_order(tree):
    digest, files = dovra_elf.walk(tree / "source.S")
    real = os.path.realpath(tree)
    assert digest == command_fingerprint(tree / "source.S")
    assert files == [f"{real}/source.S", f"{real}/worker.inc"]


def test_include_dirs_widen_the_lookup(tree):
    (tree / "inc").mkdir()
    (tree / "inc" / "far.inc").write_text("far\n")
    (tree / "k.S").write_text('#include "far.inc"\n')
    assert dovra_elf.fingerprint(tree / "k.S") == command_fingerprint(tree / "k.S")
    widened = dovra_elf.fingerprint(tree / "k.S", include_dirs=[tree / "inc"])
    assert widened == command_fingerprint(tree / "k.S", "-I", str(tree / "inc"))
    assert widened != dovra_elf.fingerprint(tree / "k.S")


def test_callers_add_key_material_to_the_same_digest(tree):
    digest = dovra_elf.Sha256(b"compiler 1.2 -O2\0")
    visited = dovra_elf.VisitedSet()
    dovra_elf.hash_local_source(digest, tree / "kernels" / "gemm.S", visited)
    stream = (b"compiler 1.2 -O2\0" + b'#include "tile.inc"\nmul r1, r2, r3\n\0tile.inc\0ld.w r4, [r5]\n\0')
    assert digest.digest() == hashlib.sha256(stream).digest()
    assert len(visited) == 2 and str(tree / "kernels" / "tile.inc") in visited
    dovra_elf.hash_local_source(digest, tree / "kernels" / "gemm.S", visited)
    assert digest.digest() == hashlib.sha256(stream).digest(), "a visited file is not fed again"


def test_sha256_has_the_shape_of_hashlib():
    ours, theirs = dovra_elf.Sha256(), hashlib.sha256()
    for piece in (b"abc", memoryview(b"defgh")[1:], bytearray(b"x" * 1000)):
        ours.update(piece)
        theirs.update(piece)
    assert ours.digest() == theirs.digest() and ours.hexdigest() == theirs.hexdigest()
    copy = ours.copy()
    copy.update(b"more")
    assert ours.digest() == theirs.digest(), "a copy goes on alone"
    assert copy.digest() == hashlib.sha256(b"abc" + b"efgh" + b"x" * 1000 + b"more").digest()
    assert (ours.name, ours.digest_size, ours.block_size) == ("sha256", 32, 64)


@pytest.mark.parametrize("make, code, kind", [
    (lambda d: d / "missing.S", errno.ENOENT, FileNotFoundError),
    (lambda d: d, errno.EISDIR, IsADirectoryError),
    (lambda d: d / "source.S" / "x.S", errno.ENOTDIR, NotADirectoryError),
])
def test_io_errors_raise_the_matching_oserror(tree, make, code, kind):
    path = make(tree)
    with pytest.raises(kind) as raised:
        dovra_elf.fingerprint(path)
    assert raised.value.errno == code
    assert raised.value.filename == str(path)


def test_a_fifo_is_refused_with_einval(tree):
    os.mkfifo(tree / "k.fifo")
    with pytest.raises(OSError) as raised:
        dovra_elf.fingerprint(tree / "k.fifo")
    assert raised.value.errno == errno.EINVAL
    assert "not a regular file" in str(raised.value)


def test_relocations_patch_writable_buffers_in_place():
    image = bytearray(b"\x00\x00\xf0\xff" * 3)
    dovra_elf.apply_relocation(memoryview(image)[4:8], 0, dovra_elf.RelocationType.R_OSTREL_IMM20, 0xABCDE)
    assert image == b"\x00\x00\xf0\xff\xde\xbc\xfa\xff\x00\x00\xf0\xff"
    words = array.array("I", [0, 0])
    dovra_elf.apply_relocation(words, 4, dovra_elf.RelocationType.R_OSTREL_32, 0x01020304)
    assert words.tolist() == [0, 0x01020304]
    for read_only in (bytes(4), memoryview(bytearray(4)).toreadonly()):
        with pytest.raises(TypeError):
            dovra_elf.apply_relocation(read_only, 0, 4, 1)
    with pytest.raises(dovra_elf.LinkError, match="^unrepresentable relocation type 7 value 0x40000$"):
        dovra_elf.apply_relocation(image, 0, 7, 0x100000)
    assert dovra_elf.align(0x4C0DC, 16) == 0x4C0E0 and dovra_elf.align_address(0x4C0DC, 16) == 0x4C0E0
    with pytest.raises(dovra_elf.LinkError, match="non-power-of-two"):
        dovra_elf.align(8, 12)


def test_a_section_file_patched_through_mmap(tmp_path):
    section = tmp_path / "section.bin"
    original = bytes(range(32))
    section.write_bytes(original)
    with open(section, "r+b") as f, mmap.mmap(f.fileno(), 0) as mapped:
        dovra_elf.apply_relocations(mapped, [(0, 4, 0x11223344), (8, 3, 0xABCDE), (20, 2, 0xBEEF)])
        with pytest.raises(dovra_elf.LinkError) as refused:
            dovra_elf.apply_relocations(mapped, [(0, 4, 0), (4, 4, 0), (30, 4, 0)])
        assert refused.value.index == 2
        assert str(refused.value) == "relocation outside section"
    expected = bytearray(original)
    expected[0:4] = (0x11223344).to_bytes(4, "little")
    word = int.from_bytes(original[8:12], "little") & ~0xFFFFF | 0xABCDE
    expected[8:12] = word.to_bytes(4, "little")
    expected[20:22] = (0xBEEF).to_bytes(2, "little")
    assert section.read_bytes() == bytes(expected), "exactly the relocated bytes changed; the refusal changed none"


def test_relocation_type_names():
    assert dovra_elf.RelocationType.R_OSTREL_RUN == 9
    assert [t.value for t in dovra_elf.RelocationType][-1] == 17
    assert len(dovra_elf.RelocationType) == 14
