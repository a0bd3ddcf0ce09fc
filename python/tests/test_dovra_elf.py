"""The Python module against the command, the file system and real buffers.

Run by CTest with the built package on PYTHONPATH and DOVRA_ELF naming the
command; the module's answers must match the command's byte for byte.
"""
import array
import errno
import hashlib
import inspect
import mmap
import os
import pathlib
import re
import subprocess
import threading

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


def hashlib_refusal(data):
    """The exception hashlib raises for `data`, or None when it takes it."""
    try:
        hashlib.sha256(data)
    except (TypeError, BufferError) as error:
        return type(error)
    return None


BYTES = bytes(range(256)) * 4
BUFFERS = {
    "bytes": BYTES,
    "bytearray": bytearray(BYTES),
    "array of words": array.array("I", BYTES),
    "2-D C-contiguous view": memoryview(BYTES).cast("B", (32, 32)),
    "reversed view": memoryview(BYTES)[::-1],
    "strided view": memoryview(BYTES)[::3],
    "Fortran-ordered view": memoryview(bytearray(BYTES)).cast("B", (32, 32))[::2],
    "str": "text",
    "int": 7,
    "list of ints": [1, 2, 3],
}


@pytest.mark.parametrize("name", BUFFERS)
def test_buffers_are_taken_as_hashlib_takes_them(name):
    data = BUFFERS[name]
    refusal = hashlib_refusal(data)
    digest = dovra_elf.Sha256(b"before")
    if refusal is None:
        digest.update(data)
        assert digest.digest() == hashlib.sha256(b"before" + bytes(memoryview(data))).digest()
        assert dovra_elf.Sha256(data).digest() == hashlib.sha256(data).digest()
        return
    with pytest.raises(refusal):
        digest.update(data)
    with pytest.raises(refusal):
        dovra_elf.Sha256(data)
    assert digest.digest() == hashlib.sha256(b"before").digest(), "a refused buffer feeds nothing"


def test_a_strided_writable_view_is_refused_and_left_unchanged():
    image = bytearray(16)
    for view in (memoryview(image)[::2], memoryview(image)[::-1]):
        with pytest.raises(TypeError, match="contiguous"):
            dovra_elf.apply_relocation(view, 0, dovra_elf.RelocationType.R_OSTREL_32, 0x01020304)
        with pytest.raises(TypeError, match="contiguous"):
            dovra_elf.apply_relocations(view, [(0, dovra_elf.RelocationType.R_OSTREL_32, 1)])
    assert image == bytearray(16)


def test_an_object_made_without_init_is_refused(tree):
    source = tree / "source.S"
    digest = dovra_elf.Sha256.__new__(dovra_elf.Sha256)
    visited = dovra_elf.VisitedSet.__new__(dovra_elf.VisitedSet)
    uses = [lambda: digest.update(b"x"), digest.digest, digest.hexdigest, digest.copy,
            lambda: dovra_elf.hash_local_source(digest, source, dovra_elf.VisitedSet()),
            lambda: len(visited), lambda: list(visited), lambda: "x" in visited,
            lambda: dovra_elf.hash_local_source(dovra_elf.Sha256(), source, visited)]
    for use in uses:
        with pytest.raises(TypeError, match="made by __new__ without __init__"):
            use()


def test_threads_sharing_a_digest_take_turns(tmp_path):
    # A walk hashes on with the GIL released while another thread feeds the
    # same digest; every piece fed is the same, so any order of whole pieces
    # gives one digest, and an interleaving inside a piece another.
    piece = (b"add r1, r2, r3\n" * (1 << 18))
    (tmp_path / "big.S").write_bytes(piece)
    digest = dovra_elf.Sha256()
    rounds = 4

    def walk():
        for _ in range(rounds):
            dovra_elf.hash_local_source(digest, tmp_path / "big.S", dovra_elf.VisitedSet())

    def feed():
        for _ in range(rounds):
            digest.update(piece + b"\0")

    threads = [threading.Thread(target=walk), threading.Thread(target=feed)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert digest.digest() == hashlib.sha256((piece + b"\0") * (2 * rounds)).digest()


def test_a_set_being_walked_is_seen_before_or_after_the_walk(tmp_path):
    count = 3000
    (tmp_path / "root.S").write_text("".join(f'#include "{i}.inc"\n' for i in range(count)))
    for i in range(count):
        (tmp_path / f"{i}.inc").write_text(f"{i}\n")
    visited = dovra_elf.VisitedSet()
    seen = set()
    walking = threading.Event()
    done = threading.Event()

    def watch():
        while not done.is_set():
            seen.update((len(visited), len(list(visited))))
            walking.set()

    watcher = threading.Thread(target=watch)
    watcher.start()
    walking.wait()
    dovra_elf.hash_local_source(dovra_elf.Sha256(), tmp_path / "root.S", visited)
    done.set()
    watcher.join()
    assert seen <= {0, count + 1}, sorted(seen)[:5]
    assert len(visited) == count + 1


@pytest.mark.parametrize("include_dirs", ["include", b"include", bytearray(b"include")])
def test_include_dirs_given_as_one_string_are_refused(tree, include_dirs):
    source = tree / "kernels" / "gemm.S"
    calls = [lambda: dovra_elf.fingerprint(source, include_dirs=include_dirs),
             lambda: dovra_elf.walk(source, include_dirs=include_dirs),
             lambda: dovra_elf.hash_local_source(dovra_elf.Sha256(), source, dovra_elf.VisitedSet(),
                                                 include_dirs=include_dirs)]
    for call in calls:
        with pytest.raises(TypeError, match="include_dirs takes a sequence of paths"):
            call()
    spelled = [str(tree / "kernels"), os.fsencode(tree / "kernels"), tree / "kernels"]
    assert dovra_elf.fingerprint(source, include_dirs=spelled) == dovra_elf.fingerprint(source)
    assert dovra_elf.fingerprint(source, include_dirs=(d for d in spelled)) == dovra_elf.fingerprint(source)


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


def depfile_prerequisites(text):
    """The prerequisites of the first rule of a depfile the command wrote."""
    rule = text.split("\n\n")[0].replace("\\\n", " ")
    return rule.split(":", 1)[1].split()


def test_walk_says_what_the_commands_depfile_names(tree):
    (tree / "inc").mkdir()
    (tree / "kernels" / "gemm.S").write_text('#include "tile.inc"\n#include "absent.inc"\n#include "x/y.inc"\n')
    include_dirs = [tree / "inc", tree / "gone" / "deeper"]
    walked = dovra_elf.walk(tree / "kernels" / "gemm.S", include_dirs=include_dirs)
    real = os.path.realpath(tree)

    digest, files = walked  # still the (fingerprint, files) it always was
    assert len(walked) == 2 and tuple(walked) == (walked.fingerprint, walked.files) == (digest, files)
    assert digest == command_fingerprint(tree / "kernels" / "gemm.S", "-I", str(tree / "inc"),
                                         "-I", str(tree / "gone" / "deeper"))
    assert [tuple(m) for m in walked.missing] == [
        (f"{real}/kernels/gemm.S", name,
         [f"{real}/kernels/{name}", f"{tree}/inc/{name}", f"{tree}/gone/deeper/{name}"])
        for name in ("absent.inc", "x/y.inc")]
    assert [m.name for m in walked.missing] == ["absent.inc", "x/y.inc"]
    assert walked.missing[0].includer == f"{real}/kernels/gemm.S"
    assert walked.missing[0].looked_for[0] == f"{real}/kernels/absent.inc"
    assert sorted(walked.watched) == [real, f"{real}/inc", f"{real}/kernels"]

    depfile = tree / "out.d"
    subprocess.run([DOVRA_ELF, "fingerprint", "--depfile", str(depfile), "--target", "out", "-I",
                    str(tree / "inc"), "-I", str(tree / "gone" / "deeper"), str(tree / "kernels" / "gemm.S")],
                   check=True, capture_output=True)
    assert depfile_prerequisites(depfile.read_text()) == walked.files + walked.watched


def test_walk_errors_and_names_as_before(tree):
    with pytest.raises(FileNotFoundError):
        dovra_elf.walk(tree / "nothing.S")
    walked = dovra_elf.walk(os.fsencode(tree / "kernels" / "gemm.S"))
    assert walked.missing == [] and walked.watched == []


def test_link_error_index_is_none_outside_a_batch():
    assert dovra_elf.LinkError("made by hand").index is None
    for refused, index in ((lambda: dovra_elf.apply_relocation(bytearray(4), 0, 7, 0x100000), None),
                           (lambda: dovra_elf.align(8, 12), None),
                           (lambda: dovra_elf.apply_relocations(bytearray(4), [(0, 4, 0), (2, 4, 0)]), 1)):
        with pytest.raises(dovra_elf.LinkError) as error:
            refused()
        assert error.value.index == index
    stub = (pathlib.Path(dovra_elf.__file__).parent / "__init__.pyi").read_text()
    assert "    index: Optional[int]\n" in stub


def test_sha256_takes_what_hashlibs_constructors_take():
    for kwargs in ({}, {"usedforsecurity": False}, {"usedforsecurity": True}):
        assert dovra_elf.Sha256(b"key", **kwargs).digest() == hashlib.sha256(b"key", **kwargs).digest()
        assert dovra_elf.Sha256(**kwargs).digest() == hashlib.sha256(**kwargs).digest()
    with pytest.raises(TypeError):
        dovra_elf.Sha256(b"key", False)  # keyword-only, as in hashlib


def test_version_is_the_projects():
    root = pathlib.Path(__file__).resolve().parents[2]
    cmake = re.search(r"project\(dovra_elf VERSION ([0-9.]+)", (root / "CMakeLists.txt").read_text()).group(1)
    # The one version is CMake's: pip's metadata takes it from there (setup.py), as install_test.py checks.
    assert re.search(r'^dynamic = \["version"\]', (root / "pyproject.toml").read_text(), re.M)
    assert dovra_elf.__version__ == cmake
    assert "__version__" in dovra_elf.__all__


def undocumented(owner, prefix):
    """The qualified names of the public members of `owner` (a module or a class) without a docstring of
    their own: pybind11's signature line alone counts as none."""
    missing = []
    for name, member in vars(owner).items():
        if name.startswith("_") and name not in ("__init__", "__len__", "__contains__", "__iter__"):
            continue
        if not (callable(member) or inspect.isdatadescriptor(member)):
            continue  # constants: RELOCATION_TYPES, Sha256.name, ...
        if inspect.isclass(member) and prefix:
            continue  # a class met as an attribute of another (RelocationType's members' base)
        doc = inspect.getdoc(member) or ""
        if not inspect.isclass(member) and doc.startswith(f"{name}("):
            doc = doc.split("\n", 1)[1] if "\n" in doc else ""
        if not doc.strip():
            missing.append(prefix + name)
        if inspect.isclass(member) and not prefix:
            missing += undocumented(member, f"{name}.")
    return missing


def test_every_function_class_and_method_has_a_docstring():
    assert undocumented(dovra_elf._native, "") == []
    for name in dovra_elf.__all__:
        member = getattr(dovra_elf, name)
        if callable(member):
            assert (inspect.getdoc(member) or "").strip(), name
    assert undocumented(dovra_elf.RelocationType, "RelocationType.") == []
