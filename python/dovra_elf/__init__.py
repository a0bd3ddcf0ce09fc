"""Ostrel relocation patching and include-aware fingerprints of kernel sources.

The dovra_elf C++ library, bound for Python: fingerprint() and walk() give the
SHA-256 of a kernel source and every local file it includes, walk() also the
includes found nowhere and the directories a depfile watches; Sha256 and
hash_local_source() let a caller add key material of its own to the same
digest; apply_relocation() and apply_relocations() patch any writable buffer in
place; link() links ELF relocatable objects into a flat image. KernelCache
keys, stores and shares compiled kernels (a local store and a Redis shared by
a team); Toolchain compiles a source through it and returns the object as
bytes. I/O errors raise the matching OSError subclass, refused relocations
LinkError, malformed objects ObjectError and malformed layouts LayoutError
(each a ValueError), a compiler that fails ToolError. Walks, batches, links,
compiles and the cache's I/O release the GIL.
"""
from enum import IntEnum

from ._native import (
    Extraction,
    Image,
    LayoutError,
    LinkedSymbol,
    KernelCache,
    LinkError,
    MissingInclude,
    ObjectError,
    OutputSection,
    PlacedSection,
    RegionUse,
    ToolError,
    Toolchain,
    link,
    Sha256,
    VisitedSet,
    align,
    align_address,
    apply_relocation,
    apply_relocations,
    fingerprint,
    hash_local_source,
    walk,
    Walk,
    RELOCATION_TYPES,
    __version__,
)

RelocationType = IntEnum("RelocationType", RELOCATION_TYPES)  # type: ignore[misc]
RelocationType.__doc__ = "The Ostrel relocation types by name, as apply_relocation() takes them."

__all__ = [
    "Extraction",
    "Image",
    "LayoutError",
    "LinkedSymbol",
    "KernelCache",
    "LinkError",
    "MissingInclude",
    "ObjectError",
    "OutputSection",
    "PlacedSection",
    "RegionUse",
    "ToolError",
    "Toolchain",
    "link",
    "RelocationType",
    "Sha256",
    "VisitedSet",
    "align",
    "align_address",
    "apply_relocation",
    "apply_relocations",
    "fingerprint",
    "hash_local_source",
    "walk",
    "Walk",
    "__version__",
]
