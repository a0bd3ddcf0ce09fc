"""dovra_elf.link on objects that yaml2obj makes from the fixtures in tests/link."""
import errno
import json
import os
import pathlib
import re
import shutil
import subprocess
import warnings

import pytest

import dovra_elf

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "tests" / "link"


@pytest.fixture
def objects(tmp_path):
    yaml2obj = shutil.which("yaml2obj") or shutil.which("yaml2obj-14")
    assert yaml2obj, "yaml2obj (Debian's llvm package) is needed"
    for name in ("kernel", "lib"):
        subprocess.run([yaml2obj, str(FIXTURES / f"{name}.yaml"), "-o", str(tmp_path / f"{name}.o")], check=True)
    return tmp_path


def test_links_objects_into_an_image_with_its_map(objects):
    image = dovra_elf.link([objects / "kernel.o", str(objects / "lib.o")], base=0x4C000)
    assert image.base == 0x4C000 and image.machine == 0x4F53
    assert image.bytes.hex(" ") == ("08 c0 f4 ff 08 00 00 00 00 00 00 00 00 00 00 00 "
                                    "00 c0 04 00 00 00 00 00 10 c0 04 00 0a c0 04 00")
    assert [(s.name, s.address, s.size) for s in image.sections] == [
        (".text", 0x4C000, 12), (".rodata", 0x4C010, 8), (".data", 0x4C018, 8), (".bss", 0x4C020, 64)]
    assert [(i.file.endswith("lib.o"), i.name, i.address) for i in image.sections[0].inputs] == [
        (False, ".text", 0x4C000), (True, ".text", 0x4C008)]
    assert {s.name: (s.address, s.weak) for s in image.symbols} == {
        "entries": (0x4C010, False), "helper": (0x4C008, False), "main": (0x4C000, False), "table": (0x4C018, False)}


def test_options_layout_and_defsyms(objects):
    layout = objects / "layout.json"
    layout.write_text(json.dumps({"base": 0x100, "sections": [{"name": "all", "inputs": ["*"]}]}))
    with pytest.warns(UserWarning, match="^machine=20307 is Ostrel's own"):
        image = dovra_elf.link([objects / "kernel.o"], layout=layout, machine=0x4F53,
                               defsyms={"helper": 0x123, "table": 0x100})
    assert image.base == 0x100 and [s.name for s in image.sections] == ["all"]
    assert image.bytes[:4].hex() == "2301f0ff"


def test_errors_carry_their_fields(objects):
    with pytest.raises(dovra_elf.LinkError, match=r"^.*kernel\.o:\(\.text\+0x0\): undefined symbol 'helper'\n"
                       r".*kernel\.o:\(\.text\+0x4\): undefined symbol 'table'$"):
        dovra_elf.link([objects / "kernel.o"])
    with pytest.raises(dovra_elf.ObjectError) as refused, pytest.warns(UserWarning, match="^machine=62: "):
        dovra_elf.link([objects / "kernel.o"], machine=62)
    assert (refused.value.section, refused.value.offset, refused.value.reason) == (0, 0, "e_machine")
    assert refused.value.file.endswith("kernel.o")
    bad = objects / "bad.json"
    bad.write_text('{"sections":\n  [}')
    with pytest.raises(dovra_elf.LayoutError) as malformed:
        dovra_elf.link([objects / "kernel.o"], layout=bad)
    assert (malformed.value.line, malformed.value.column, malformed.value.reason) == (2, 4, "not valid JSON")
    with pytest.raises(FileNotFoundError):
        dovra_elf.link([objects / "missing.o"])


def test_machine_warns_that_relocation_numbers_are_read_as_ostrels(objects):
    """machine= warns as the command's --machine does, at the caller's line; nothing warns without it."""
    inputs = [objects / "kernel.o", objects / "lib.o"]
    cases = [  # machine, the warning, whether the link succeeds
        (62, "machine=62: relocation numbers are read as Ostrel's, whatever the objects' machine", False),
        (0x4F53, "machine=20307 is Ostrel's own, which link() accepts without it", True),
    ]
    for machine, message, links in cases:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if links:
                assert dovra_elf.link(inputs, machine=machine).bytes == dovra_elf.link(inputs).bytes
            else:
                with pytest.raises(dovra_elf.ObjectError, match="is not the machine given"):
                    dovra_elf.link(inputs, machine=machine)
        assert [(w.category, str(w.message), w.filename) for w in caught] == [(UserWarning, message, __file__)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        dovra_elf.link(inputs)
        # A warning turned into an error stops the link before any map is written.
        with pytest.raises(UserWarning):
            dovra_elf.link(inputs, machine=0x4F53, map=objects / "out.map", image_name="out.img")
    assert not (objects / "out.map").exists()


def test_inputs_are_paths_read_as_regular_files_only(objects):
    fifo = objects / "fifo.o"
    os.mkfifo(fifo)
    # A FIFO with no writer would block an open() forever; /dev/zero never ends.
    for path in ("/dev/zero", fifo):
        with pytest.raises(OSError) as refused:
            dovra_elf.link([objects / "kernel.o", path])
        assert refused.value.errno == errno.EINVAL and refused.value.filename == str(path)
        with pytest.raises(OSError):
            dovra_elf.link([objects / "kernel.o"], layout=path)
    # An int would be taken by open() as a descriptor of the caller's, read and closed.
    descriptor = os.open(objects / "kernel.o", os.O_RDONLY)
    try:
        for wrong in (descriptor, 3.5, None):
            with pytest.raises(TypeError, match="str, bytes or os.PathLike"):
                dovra_elf.link([wrong])  # type: ignore[list-item]
        with pytest.raises(TypeError):
            dovra_elf.link([objects / "kernel.o"], layout=descriptor)  # type: ignore[arg-type]
        os.fstat(descriptor)  # still open
    finally:
        os.close(descriptor)
    # A name with a NUL would be read only up to it: a.o rather than the file named.
    (objects / ".d").mkdir()
    for nul in (os.fsencode(objects / "kernel.o") + b"\0.d/../../lib.o", str(objects / "kernel.o") + "\0x"):
        with pytest.raises(ValueError, match="embedded null byte"):
            dovra_elf.link([nul])
        with pytest.raises(ValueError, match="embedded null byte"):
            dovra_elf.link([objects / "kernel.o"], layout=nul)
    by_bytes = dovra_elf.link([os.fsencode(objects / "kernel.o"), str(objects / "lib.o")], base=0x4C000)
    assert by_bytes.bytes == dovra_elf.link([objects / "kernel.o", objects / "lib.o"], base=0x4C000).bytes


def test_entry_gc_sections_and_keep_as_the_command_does_them(objects):
    inputs = [objects / "kernel.o", objects / "lib.o"]
    cases = [  # link() arguments, the same for the command
        ({"entry": "main", "gc_sections": True}, ["--entry", "main", "--gc-sections"]),
        ({"keep": ["helper"], "gc_sections": True}, ["--keep", "helper", "--gc-sections"]),
        ({"entry": "main", "keep": ["table"], "gc_sections": True},
         ["-e", "main", "--keep", "table", "--gc-sections"]),
        ({"entry": "main"}, ["--entry", "main"]),
    ]
    for arguments, options in cases:
        image = dovra_elf.link(inputs, **arguments)
        printed = subprocess.run([os.environ["DOVRA_ELF"], "link", "-o", str(objects / "image"), *options,
                                  "--print-gc-sections", "--map", str(objects / "map.json"), *map(str, inputs)],
                                 check=True, capture_output=True, text=True).stderr
        removed = [f"{pathlib.Path(r.file).name}:({r.name})" for r in image.removed]
        assert removed == re.findall(r"removing unused section .*?([\w.]+:\(\.\w+\))$", printed, re.M), arguments
        assert image.bytes == (objects / "image").read_bytes()
        entry = json.loads((objects / "map.json").read_text()).get("entry")
        if "entry" in arguments:
            assert (image.entry.name, image.entry.address) == (entry["name"], entry["address"])
        else:
            assert image.entry is None
    with pytest.raises(dovra_elf.LinkError, match="would keep nothing"):
        dovra_elf.link(inputs, gc_sections=True)
    with pytest.raises(dovra_elf.LinkError, match="nowhere"):
        dovra_elf.link(inputs, entry="nowhere")
    with pytest.raises(TypeError, match="keep takes a sequence of str"):
        dovra_elf.link(inputs, keep="helper", gc_sections=True)  # type: ignore[arg-type]


# One layout with a section at a fixed address and one aligned past its inputs, so that the maps show gaps.
GAPPED_LAYOUT = {"base": "0x4c000", "sections": [{"name": ".text", "inputs": [".text*"], "align": 64},
                                                 {"name": ".data", "inputs": [".data*", ".rodata*"],
                                                  "address": "0x4d000"}]}


def test_maps_are_the_bytes_the_command_writes(objects):
    layout = objects / "layout.json"
    layout.write_text(json.dumps(GAPPED_LAYOUT))
    inputs = [objects / "kernel.o", objects / "lib.o"]
    cases = [  # the image's name, link() arguments, the same for the command
        ("kernel.img", {"base": 0x4C000}, ["--base", "0x4c000"]),
        (str(objects / "gapped.img"), {"layout": layout}, ["--layout", str(layout)]),
        ("collected.img", {"entry": "main", "keep": ["table"], "gc_sections": True},
         ["--entry", "main", "--keep", "table", "--gc-sections"]),
        ("defined.img", {"defsyms": {"stack_top": 0x80000}}, ["--defsym", "stack_top=0x80000"]),
        # Names that JSON, HTML and a terminal each escape: a quote, markup, a byte that is not UTF-8.
        (b'q"<b>&\xff.img', {"base": 0x1000}, ["--base", "0x1000"]),
    ]
    for image_name, arguments, options in cases:
        command = objects / "command"
        command.mkdir(exist_ok=True)
        subprocess.run([os.environ["DOVRA_ELF"], "link", "-o", image_name, *options,
                        "--map", command / "map.json", "-Map", command / "map.txt",
                        "--html-map", command / "map.html", *inputs], check=True, cwd=objects)
        python = objects / "python"
        python.mkdir(exist_ok=True)
        image = dovra_elf.link(inputs, **arguments, map=python / "map.json", text_map=str(python / "map.txt"),
                               html_map=os.fsencode(python / "map.html"), image_name=image_name)
        assert image.bytes == pathlib.Path(objects, os.fsdecode(image_name)).read_bytes(), image_name
        for name in ("map.json", "map.txt", "map.html"):
            assert (python / name).read_bytes() == (command / name).read_bytes(), (image_name, name)
        # Not merely equal to each other: each names the image as given.
        assert json.loads((python / "map.json").read_bytes())["image"] == os.fsdecode(image_name)


def test_maps_are_written_only_after_a_link_that_succeeds(objects):
    kernel, lib = objects / "kernel.o", objects / "lib.o"
    maps = objects / "maps"
    maps.mkdir()
    with pytest.raises(dovra_elf.LinkError, match="undefined symbol 'helper'"):
        dovra_elf.link([kernel], map=maps / "map.json", text_map=maps / "map.txt", image_name="kernel.img")
    assert list(maps.iterdir()) == []
    with pytest.raises(TypeError, match="^text_map needs image_name"):
        dovra_elf.link([kernel, lib], text_map=maps / "map.txt")
    with pytest.raises(TypeError, match="image_name takes str, bytes or os.PathLike"):
        dovra_elf.link([kernel, lib], map=maps / "map.json", image_name=7)  # type: ignore[arg-type]
    assert list(maps.iterdir()) == []
    before = lib.read_bytes()
    with pytest.raises(ValueError, match=r"^html_map '.*lib\.o' is the input '.*lib\.o'$"):
        dovra_elf.link([kernel, lib], html_map=objects / "." / "lib.o", image_name="kernel.img")
    assert lib.read_bytes() == before
    with pytest.raises(ValueError, match=r"^map and text_map name the same file, '.*same'$"):
        dovra_elf.link([kernel, lib], map=maps / "same", text_map=objects / "maps" / ".." / "maps" / "same",
                       image_name="kernel.img")
    assert list(maps.iterdir()) == []
    with pytest.raises(FileNotFoundError) as missing:
        dovra_elf.link([kernel, lib], map=maps / "missing" / "map.json", image_name="kernel.img")
    assert missing.value.filename == str(maps / "missing")  # the directory it could not open


def test_memory_regions_undefined_symbols_and_the_error_limit(objects, tmp_path):
    layout = tmp_path / "memory.json"
    layout.write_text('{"base": "0x1000", "memory": [{"name": "rom", "origin": "0x1000", "length": "4K", '
                      '"attributes": "rx"}], "sections": [{"name": "all", "inputs": ["*"], "region": "rom"}]}')
    image = dovra_elf.link([objects / "kernel.o", objects / "lib.o"], layout=layout, undefined=["nowhere"])
    [rom] = image.regions
    assert (rom.name, rom.origin, rom.length, rom.attributes) == ("rom", 0x1000, 4096, "rx")
    assert rom.used == sum(s.size for s in image.sections) and image.sections[0].region == "rom"
    assert image.extracted == []
    helper = next(s for s in image.symbols if s.name == "helper")
    assert (helper.size, helper.type) == (0, 0)
    with pytest.raises(dovra_elf.LinkError) as refused:
        dovra_elf.link([objects / "kernel.o"], error_limit=1)
    assert str(refused.value).splitlines()[1] == "1 more error not shown (error limit 1)"
