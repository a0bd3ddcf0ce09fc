// The image linker: ELF relocatable objects in, a flat image at an image base
// out, every relocation applied through apply_relocations.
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

// One object file: its name (for messages and the map) and its bytes, which
// the caller keeps alive for the duration of link().
struct LinkInput {
  std::string name;
  std::span<const std::uint8_t> bytes;
};

// One output section of a layout: the allocated input sections whose names
// match any of `inputs` ('*' matches any run of characters, '?' any one),
// placed at `address` or at the next multiple of `align`.
struct OutputRule {
  std::string name;
  std::vector<std::string> inputs;
  std::optional<std::uint32_t> address;
  std::uint64_t align = 1;
};

// Where output sections go: in `sections` order from `base`. An allocated
// input section is placed in the first rule that matches its name.
struct Layout {
  std::string file;  // where it came from, for messages
  std::optional<std::uint32_t> base;
  std::vector<OutputRule> sections;
};

// A layout from its JSON text; `file` names it in errors (Kind::Json). E.g.
//   {"base": 311296, "sections": [{"name": ".text", "inputs": [".text*"], "align": 64},
//                                 {"name": ".data", "inputs": [".data*", ".bss*"], "address": 393216}]}
[[nodiscard]] Result<Layout> parse_layout(std::string_view json, std::string_view file);

// A symbol defined on the command line (--defsym NAME=VALUE).
struct SymbolDefinition {
  std::string name;
  std::uint64_t value;
};

// CPU seconds of the calling thread each pass of a link took, for measuring.
struct LinkTimes {
  double read = 0;      // reading and validating the objects
  double resolve = 0;   // symbol resolution
  double layout = 0;    // placing sections and copying their bytes
  double relocate = 0;  // resolving and applying relocations
};

struct LinkOptions {
  // The image base; without it the layout's, else 0.
  std::optional<std::uint32_t> base;
  // Refuse objects of any other e_machine; without it, the first object's.
  std::optional<std::uint16_t> machine;
  std::vector<SymbolDefinition> definitions;
  // Without a layout, the default one: executable, read-only, writable and
  // zero-filled sections, in that order.
  std::optional<Layout> layout;
  // A larger image is a Link error rather than an allocation.
  std::size_t max_image_size = std::size_t{1} << 32;
  // Filled in when given.
  LinkTimes* times = nullptr;
};

struct PlacedSection {
  std::string file;  // the object's name
  std::string name;
  std::uint32_t address;
  std::uint64_t size;
};

struct OutputSection {
  std::string name;
  std::uint32_t address;
  std::uint64_t size;
  std::vector<PlacedSection> inputs;
};

struct LinkedSymbol {
  std::string name;
  std::uint64_t address;
  std::string file;  // the defining object, "--defsym", or "" for an undefined weak symbol
  bool weak;
};

// A linked image: the bytes from `base` to the end of the last section with
// contents, and what went where (the map).
struct Image {
  std::uint32_t base = 0;
  std::uint16_t machine = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<OutputSection> sections;
  std::vector<LinkedSymbol> symbols;  // every global and weak symbol, by name
};

// Links `inputs` in order. A malformed or unsupported object is Kind::Object
// (ObjectError names the file, section and offset); a symbol or relocation
// that cannot be resolved or encoded, and a layout that does not fit the
// 32-bit address space, are Kind::Link, in the form "a.o:(.text+0x10): why".
[[nodiscard]] Result<Image> link(std::span<const LinkInput> inputs, const LinkOptions& options);

}  // namespace dovra_elf
