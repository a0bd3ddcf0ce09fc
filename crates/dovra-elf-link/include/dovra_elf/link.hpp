// The image linker: ELF relocatable objects and ar archives of them in, a flat
// image at an image base out, every relocation applied through
// apply_relocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dovra_elf/error.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra_elf {

// Ostrel's ELF machine number (e_machine): the objects link() takes unless
// told another.
inline constexpr std::uint16_t kOstrelMachine = 0x4f53;

// One object file or ar archive: its name (for messages and the map) and its
// bytes, which the caller keeps alive for the duration of link(). An
// archive's member joins the link when it defines a symbol that is undefined
// at that point, and the archive is searched again until no member joins.
struct LinkInput {
  std::string name;
  std::span<const std::uint8_t> bytes;
  // Consecutive inputs with the same nonzero group (--start-group ...
  // --end-group) are searched together: their archives again and again until
  // none gives a member.
  std::uint32_t group = 0;
  // Every member of this archive joins, wanted or not (--whole-archive).
  bool whole_archive = false;
  // An open descriptor of the file `bytes` were mapped from (from its first
  // byte), or -1. Given, the linker reads what is large (section contents and
  // relocations) from it, a slice at a time, and touches `bytes` only for
  // headers, symbols and names: each page of a mapping costs a fault when
  // first touched, far more than copying it. It must stay open, and the file
  // unchanged, for the duration of link(). A relocation naming a symbol past
  // the object's symbols is refused either way, found as its table is read:
  // then another error of the same run may be reported before it.
  int file = -1;
};

// One output section of a layout: the allocated input sections whose names
// match any of `inputs` ('*' matches any run of characters, '?' any one),
// placed at `address` or at the next multiple of `align`.
struct OutputRule {
  std::string name;
  std::vector<std::string> inputs;
  std::optional<std::uint32_t> address;
  std::uint64_t align = 1;
  // Section garbage collection keeps every section this rule takes.
  bool keep = false;
  // The memory region (an index into Layout::memory) the section lies in,
  // after what the region already holds; without it, the previous rule's (the
  // first region for the first rule). Orphans go to the last rule's.
  std::optional<std::uint32_t> region;
  // Where its bytes lie in the image when not at its address: in this region,
  // after what it already holds (a data section that start-up code copies
  // from flash to RAM). Symbols and relocations see its address.
  std::optional<std::uint32_t> load_region;
};

// A memory a firmware image lives in: `length` bytes from `origin`.
struct MemoryRegion {
  std::string name;
  std::uint32_t origin = 0;
  std::uint64_t length = 0;
  std::string attributes;  // "rwx" and the like, as declared
};

// Where output sections go: in `sections` order from `base`. An allocated
// input section is placed in the first rule that matches its name.
struct Layout {
  std::string file;  // where it came from, for messages
  std::optional<std::uint32_t> base;
  std::vector<OutputRule> sections;
  // No two overlap; with any, every output section lies in one, and one
  // that passes its region's end is a Link error naming both and by how much.
  std::vector<MemoryRegion> memory;
};

// A layout from its JSON text; `file` names it in errors (Kind::Json). A
// number is a JSON integer or a string: decimal, 0x-hexadecimal, either with a
// K (KiB) or M (MiB) suffix. E.g.
//   {"base": "0x4c000", "sections": [{"name": ".text", "inputs": [".text*"], "align": 64, "keep": true},
//                                    {"name": ".data", "inputs": [".data*", ".bss*"], "address": "384K"}]}
// Memory regions, and the sections in them:
//   {"memory": [{"name": "flash", "origin": 0, "length": "64K", "attributes": "rx"},
//               {"name": "sram", "origin": "0x80000", "length": "256K", "attributes": "rwx"}],
//    "sections": [{"name": ".text", "inputs": [".text*"], "region": "flash"},
//                 {"name": ".data", "inputs": [".data*"], "region": "sram", "load_region": "flash"}]}
[[nodiscard]] Result<Layout> parse_layout(std::string_view json, std::string_view file);

// A symbol defined on the command line (--defsym NAME=VALUE).
struct SymbolDefinition {
  std::string name;
  std::uint64_t value;
};

// CPU seconds of the process each pass of a link took, for measuring: those
// of the second thread with LinkOptions::threads 2 included, and those of any
// other thread of the caller's running meanwhile.
struct LinkTimes {
  double read = 0;      // reading and validating the objects, their symbols resolved as each joins
  double resolve = 0;   // checking that every symbol needed is defined; garbage collection
  double layout = 0;    // placing sections and copying their bytes
  double relocate = 0;  // resolving and applying relocations
};

struct LinkOptions {
  // The image base; without it the layout's, else 0.
  std::optional<std::uint32_t> base;
  // Refuse objects of any other e_machine; without it, of any but Ostrel's.
  std::optional<std::uint16_t> machine;
  std::vector<SymbolDefinition> definitions;
  // Without a layout, the default one: executable, read-only, writable and
  // zero-filled sections, in that order.
  std::optional<Layout> layout;
  // With a layout, an allocated section that no rule takes (an orphan) goes
  // to the output section of its default group's name (.text, .rodata, .data,
  // .bss): the layout's own, or one after the layout's. Without this, an
  // orphan is a Link error.
  bool place_orphans = true;
  // The entry symbol, which must be defined; the image records its address.
  std::optional<std::string> entry;
  // Symbols that must be defined and whose sections garbage collection keeps.
  std::vector<std::string> keep;
  // Symbols an archive member joins to define, as if an object referred to
  // them (-u); they need not end up defined.
  std::vector<std::string> undefined;
  // Errors reported at most in one run (undefined symbols, duplicates,
  // refused relocations), then how many more; 0 reports all.
  std::size_t error_limit = 20;
  // Keep only the allocated sections reachable through relocations from the
  // entry's section, the `keep` symbols' sections and the sections of layout
  // rules marked keep.
  bool gc_sections = false;
  // 2 shares reading the objects, copying their bytes and relocating out
  // between two threads. It shortens a large link only where a core is free:
  // on a loaded machine the second thread waits for one and costs CPU time.
  std::size_t threads = 1;
  // A larger image is a Link error rather than an allocation.
  std::size_t max_image_size = std::size_t{1} << 32;
  // Filled in when given.
  LinkTimes* times = nullptr;
};

struct PlacedSection {
  std::string file;  // the object's name; an archive member's is "libk.a(g.o)"
  std::string name;
  std::uint32_t address;
  std::uint64_t size;
  bool orphan = false;  // no rule of the layout took it
  std::uint64_t align = 1;
};

// An allocated section that garbage collection removed.
struct RemovedSection {
  std::string file;
  std::string name;
  std::uint64_t size;
};

struct OutputSection {
  std::string name;
  std::uint32_t address;  // of its first input section
  std::uint64_t size;
  std::vector<PlacedSection> inputs;
  std::uint64_t align = 1;  // the largest of its rule's and its inputs' alignments
  std::uint32_t load_address = 0;  // where its bytes lie in the image: its address unless a load region says
  std::string region;              // the names of its regions, empty without
  std::string load_region;
};

// How full a memory region is: `used` bytes from its origin to the end of
// the last section (or bytes loaded) in it.
struct RegionUse {
  std::string name;
  std::uint32_t origin;
  std::uint64_t length;
  std::uint64_t used;
  std::string attributes;
};

struct LinkedSymbol {
  std::string name;
  std::uint64_t address;
  std::string file;  // the defining object, "--defsym", or "" for an undefined weak symbol
  bool weak;
  std::uint64_t size = 0;  // its st_size
  std::uint8_t type = 0;   // its STT_* type: 0 none, 1 object, 2 function, 6 thread-local
};

// An archive member that joined the link: the symbol it defines that was
// wanted (empty for --whole-archive) and who wanted it: the object that
// referred to it, or the option that named it ("--entry", "--keep", "-u").
struct Extraction {
  std::string member;  // "libk.a(g.o)"
  std::string symbol;
  std::string wanted_by;
};

// A linked image: the bytes from `base` to the end of the last section with
// contents, and what went where (the map).
struct Image {
  std::uint32_t base = 0;
  std::uint16_t machine = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<OutputSection> sections;
  std::vector<LinkedSymbol> symbols;  // every global and weak symbol that is placed, by name
  std::optional<LinkedSymbol> entry;
  std::vector<RemovedSection> removed;  // by gc_sections, in input order
  std::vector<Extraction> extracted;    // in the order the members joined
  std::vector<RegionUse> regions;       // the layout's memory, in its order
};

// Links `inputs` in order. A malformed or unsupported object or archive (an
// archive member is named "libk.a(g.o)") is Kind::Object
// (ObjectError names the file, section and offset); a symbol or relocation
// that cannot be resolved or encoded, and a layout that does not fit the
// 32-bit address space, are Kind::Link. Every message that has a place starts
// with it: "a.o:(.text+0x10): why", "libk.a(g.o): why", "a.o: why" for the
// file as a whole. Undefined symbols and duplicate definitions are reported
// all at once (up to error_limit), one per line, each undefined symbol
// followed by lines ">>> also referred to from PLACE" and ">>> and N more
// places". So are the relocations refused, each with its place and symbol
// ("a.o:(.text+0x4): unrepresentable relocation type 7 value 0x2 against
// 'f'"), then a line "N relocations refused".
[[nodiscard]] Result<Image> link(std::span<const LinkInput> inputs, const LinkOptions& options);

}  // namespace dovra_elf
