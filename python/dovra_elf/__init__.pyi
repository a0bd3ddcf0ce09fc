import array
import mmap
import os
from enum import IntEnum
from typing import Iterable, Iterator, Mapping, Optional, Sequence, Tuple, TypedDict, Union

__version__: str

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# Include directories: a sequence of paths (a single str or bytes is refused
# when the call is made).
_Directories = Sequence[_Path]
# Any C-contiguous object with the buffer protocol, as hashlib takes it.
_Buffer = Union[bytes, bytearray, memoryview, "mmap.mmap", "array.array[int]"]
# Any object with the buffer protocol that is writable (bytearray, memoryview,
# mmap.mmap, array.array); checked when the call is made.
_WritableBuffer = Union[bytearray, memoryview, "mmap.mmap", "array.array[int]"]

class LinkError(ValueError):
    # The refused relocation's position in an apply_relocations() batch; None for any other.
    index: Optional[int]

class RelocationType(IntEnum):
    R_OSTREL_NONE = 0
    R_OSTREL_8 = 1
    R_OSTREL_16 = 2
    R_OSTREL_IMM20 = 3
    R_OSTREL_32 = 4
    R_OSTREL_64 = 5
    R_OSTREL_IMAGE16_S2 = 6
    R_OSTREL_IMM18_S2 = 7
    R_OSTREL_IMM19_S2 = 8
    R_OSTREL_RUN = 9
    R_OSTREL_16_S3 = 14
    R_OSTREL_16_S4 = 15
    R_OSTREL_16_S5 = 16
    R_OSTREL_IMM21 = 17

class Sha256:
    name: str
    digest_size: int
    block_size: int
    def __init__(self, data: _Buffer = ..., *, usedforsecurity: bool = ...) -> None: ...
    def update(self, data: _Buffer) -> None: ...
    def digest(self) -> bytes: ...
    def hexdigest(self) -> str: ...
    def copy(self) -> "Sha256": ...

class VisitedSet:
    def __init__(self) -> None: ...
    def __len__(self) -> int: ...
    def __contains__(self, path: object) -> bool: ...
    def __iter__(self) -> "Iterator[str]": ...

def fingerprint(source: _Path, *, include_dirs: _Directories = ...) -> bytes: ...
class MissingInclude(Tuple[str, str, list[str]]):
    @property
    def includer(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def looked_for(self) -> list[str]: ...

# A tuple (fingerprint, files), with the rest as attributes only.
class Walk(Tuple[bytes, list[str]]):
    @property
    def fingerprint(self) -> bytes: ...
    @property
    def files(self) -> list[str]: ...
    @property
    def missing(self) -> list[MissingInclude]: ...
    @property
    def watched(self) -> list[str]: ...

def walk(source: _Path, *, include_dirs: _Directories = ...) -> Walk: ...
def hash_local_source(digest: Sha256, source: _Path, visited: VisitedSet, *,
                      include_dirs: _Directories = ...) -> None: ...
def apply_relocation(buffer: _WritableBuffer, offset: int, type: int, value: int, image_base: int = ...) -> None: ...
def apply_relocations(buffer: _WritableBuffer, relocations: Iterable[Tuple[int, int, int]],
                      image_base: int = ...) -> None: ...
def align(value: int, alignment: int) -> int: ...
def align_address(address: int, alignment: int) -> int: ...

class ObjectError(ValueError):
    file: str
    section: int
    offset: int
    reason: str

class LayoutError(ValueError):
    file: str
    line: int
    column: int
    reason: str

class PlacedSection:
    @property
    def file(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def address(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def orphan(self) -> bool: ...

class OutputSection:
    @property
    def name(self) -> str: ...
    @property
    def address(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def inputs(self) -> list[PlacedSection]: ...

class LinkedSymbol:
    @property
    def name(self) -> str: ...
    @property
    def address(self) -> int: ...
    @property
    def file(self) -> str: ...
    @property
    def weak(self) -> bool: ...

class Image:
    @property
    def base(self) -> int: ...
    @property
    def machine(self) -> int: ...
    @property
    def bytes(self) -> bytes: ...
    @property
    def sections(self) -> list[OutputSection]: ...
    @property
    def symbols(self) -> list[LinkedSymbol]: ...
    @property
    def entry(self) -> Optional[LinkedSymbol]: ...
    @property
    def removed(self) -> list[RemovedSection]: ...

class RemovedSection:
    @property
    def file(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def size(self) -> int: ...

# map, text_map and html_map: the maps written after a successful link, as the
# command's --map, -Map and --html-map; image_name, which they need, is the name
# they give the image (the command's -o).
def link(objects: Iterable[_Path], *, base: Optional[int] = ..., layout: Optional[_Path] = ...,
         machine: Optional[int] = ..., defsyms: Mapping[str, int] = ..., entry: Optional[str] = ...,
         gc_sections: bool = ..., keep: Sequence[str] = ..., map: Optional[_Path] = ...,
         text_map: Optional[_Path] = ..., html_map: Optional[_Path] = ...,
         image_name: Optional[_Path] = ...) -> Image: ...

# What KernelCache.stats() returns: the fields of `dovra-elf cache stats --format json`.
class _CacheStats(TypedDict):
    directory: str
    hits: int
    misses: int
    remote_hits: int
    remote_errors: int
    entries: int
    bytes: int
    local_hits: int
    uncacheable: int
    remote_rejected: int
    max_size: int
    servers: list[_ServerErrors]

class _ServerErrors(TypedDict):
    url: str
    errors: int

class KernelCache:
    def __init__(self, path: Optional[_Path] = ..., remote: Union[str, Sequence[str], None] = ..., *,
                 secret_file: Optional[_Path] = ..., max_size: int = ...) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def problems(self) -> list[str]: ...
    def key(self, source: _Path, include_dirs: Iterable[_Path] = ..., recipe: bytes = ...) -> bytes: ...
    def get(self, key: bytes) -> Optional[dict[str, bytes]]: ...
    def put(self, key: bytes, outputs: Mapping[str, bytes]) -> None: ...
    def stats(self) -> _CacheStats: ...
    def trim(self) -> None: ...
    def clear(self) -> None: ...
    def zero(self) -> None: ...

class ToolError(RuntimeError):
    # The compiler's exit status (128 + the signal when killed) and what it printed on standard error.
    status: int
    stderr: bytes

class Toolchain:
    def __init__(self, command: Sequence[str], cache: Optional[KernelCache] = ..., *,
                 include_dirs: _Directories = ..., env: Sequence[str] = ..., extra_files: Sequence[_Path] = ...,
                 key_extra: str = ...) -> None: ...
    def compile(self, source: _Path) -> bytes: ...
