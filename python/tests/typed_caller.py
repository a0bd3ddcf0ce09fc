"""A caller written against the stubs; `mypy --strict` must accept it."""
import mmap
import pathlib

import dovra_elf


def cache_key(source: pathlib.Path, flags: bytes) -> str:
    digest = dovra_elf.Sha256(flags)
    digest.update(memoryview(flags))
    dovra_elf.hash_local_source(digest, source, dovra_elf.VisitedSet(),
                                include_dirs=[pathlib.Path("include"), "vendor/include", b"generated"])
    return digest.hexdigest()


def patch(path: str) -> int:
    fingerprint: bytes = dovra_elf.fingerprint(path, include_dirs=("include",))
    files: list[str] = dovra_elf.walk(path)[1]
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as mapped:
        try:
            dovra_elf.apply_relocations(mapped, [(0, dovra_elf.RelocationType.R_OSTREL_32, 1)])
        except dovra_elf.LinkError as error:
            return error.index
    return len(fingerprint) + len(files) + dovra_elf.align(17, 16)
