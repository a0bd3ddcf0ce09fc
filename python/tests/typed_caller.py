"""A caller written against the stubs; `mypy --strict` must accept it."""
import mmap
import pathlib

import dovra_elf


def cache_key(source: pathlib.Path, flags: bytes) -> str:
    digest = dovra_elf.Sha256(flags, usedforsecurity=False)
    digest.update(memoryview(flags))
    dovra_elf.hash_local_source(digest, source, dovra_elf.VisitedSet(),
                                include_dirs=[pathlib.Path("include"), "vendor/include", b"generated"])
    return digest.hexdigest()


def patch(path: str) -> int:
    fingerprint: bytes = dovra_elf.fingerprint(path, include_dirs=("include",))
    files: list[str] = dovra_elf.walk(path)[1]
    walked = dovra_elf.walk(path)
    digest, listed = walked
    depfile = [*walked.files, *walked.watched] + [m.includer for m in walked.missing if m.looked_for]
    version: str = dovra_elf.__version__
    files += listed + depfile + [version, digest.hex()]
    with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as mapped:
        try:
            dovra_elf.apply_relocations(mapped, [(0, dovra_elf.RelocationType.R_OSTREL_32, 1)])
        except dovra_elf.LinkError as error:
            return -1 if error.index is None else error.index
    return len(fingerprint) + len(files) + dovra_elf.align(17, 16)


def link_image(objects: list[pathlib.Path], layout: pathlib.Path) -> dict[str, int]:
    try:
        image = dovra_elf.link(objects, base=0x4C000, layout=layout, defsyms={"stack_top": 0x80000},
                               entry="main", gc_sections=True, keep=["table"], map=layout.with_suffix(".map.json"),
                               text_map=str(layout.with_suffix(".map")), html_map=b"kernel.html",
                               image_name=pathlib.Path("kernel.img"))
    except dovra_elf.ObjectError as error:
        return {error.file: error.offset}
    except dovra_elf.LayoutError as error:
        return {error.file: error.line}
    image_bytes: bytes = image.bytes
    sections = {s.name: s.address + len(s.inputs) for s in image.sections}
    removed = {f"{r.file}:({r.name})": r.size for r in image.removed}
    entry = image.entry.address if image.entry is not None else -1
    return {**sections, **{s.name: s.address for s in image.symbols if not s.weak}, **removed, "entry": entry,
            "size": len(image_bytes)}


def compile_once(cache: dovra_elf.KernelCache, source: pathlib.Path) -> bytes:
    key = cache.key(source, include_dirs=[pathlib.Path("include")], recipe=b"nvcc -O3")
    outputs = cache.get(key)
    if outputs is None:
        outputs = {"kernel.cubin": b"\x7fELF"}
        cache.put(key, outputs)
    return outputs["kernel.cubin"]


def jit(source: pathlib.Path, cache_dir: str) -> tuple[bytes, dict[str, int]]:
    cache = dovra_elf.KernelCache(cache_dir, max_size=1 << 30)
    gcc = dovra_elf.Toolchain(["gcc", "-c", "<SOURCE>", "-o", "<OUTPUT>"], cache, include_dirs=["include"],
                              env=["ARCH"], extra_files=[pathlib.Path("flags.txt")], key_extra="v1")
    try:
        obj = gcc.compile(source)
    except dovra_elf.ToolError as failed:
        return failed.stderr, {"status": failed.status}
    cache.trim()
    stats = cache.stats()
    cache.zero()
    cache.clear()
    servers = [server["url"] for server in stats["servers"]]
    return obj, {"hits": stats["hits"], "uncacheable": stats["uncacheable"], "servers": len(servers)}
