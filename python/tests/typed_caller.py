"""A caller written against the stubs; `mypy --strict` must accept it."""
import mmap
import pathlib

import dovra_elf


def cache_key(source: pathlib.Path, flags: bytes) -> str:
    digest = dovra_elf.Sha256(flags)
    dovra_elf.hash_local_source(digest, source, dovra_elf.VisitedSet(), include_dirs=[pathlib.Path("include")])
    return digest.hexdigest()


def patch(path: str) -> int:
    fingerprint: bytes = dovra_elf.fingerprint(path)
    files: list[str] = dovra_elf.walk(path)[1]
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as mapped:
        try:
            dovra_elf.apply_relocations(mapped, [(0, dovra_elf.RelocationType.R_OSTREL_32, 1)])
        except dovra_elf.LinkError as error:
            return error.index
    return len(fingerprint) + len(files) + dovra_elf.align(17, 16)


def compile_once(cache: dovra_elf.KernelCache, source: pathlib.Path) -> bytes:
    key = cache.key(source, include_dirs=[pathlib.Path("include")], recipe=b"nvcc -O3")
    outputs = cache.get(key)
    if outputs is None:
        outputs = {"kernel.cubin": b"\x7fELF"}
        cache.put(key, outputs)
    return outputs["kernel.cubin"]
