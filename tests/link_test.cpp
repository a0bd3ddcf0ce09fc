// The image linker through <dovra_elf/link.hpp>, on real objects that yaml2obj
// makes from small YAML descriptions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <dovra_elf/link.hpp>
#include <dovra_elf/relocation.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "relocation_model.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using dovra_elf::ElfError;
using Bytes = std::vector<std::uint8_t>;

// An object from its YAML text, through yaml2obj.
Bytes object(const std::string& yaml) {
  // One directory per call, so several objects can be made under the same two file names. It must
  // stay in scope until read_file has copied the bytes out; the vector returned owes nothing to
  // the disk.
  test_support::TempDir temp;
  const auto source = temp.write("object.yaml", yaml);
  const auto run = test_support::run_process({YAML2OBJ, source.string(), "-o", (temp / "object.o").string()});
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so compile
  // only in void functions. After a failure here the test goes on with whatever bytes were read,
  // and yaml2obj's own words and the YAML text stand in the log.
  EXPECT_EQ(run.status, 0) << run.err << yaml;
  const std::string bytes = test_support::read_file(temp / "object.o");
  return {bytes.begin(), bytes.end()};
}

// Replaces each "@KEY@" in `text` with its value, or with nothing.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Each round searches again from the start of the text, so a value that holds @KEY@ itself would
  // be filled in as well. The '@' signs must come in pairs, in the template and in the values, for
  // `end` to be found.
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) {
    const std::size_t end = text.find('@', at + 1);
    const std::string key = text.substr(at + 1, end - at - 1);
    std::string value;
    // If a key stands twice the last one wins, but with_defaults hands over each key once.
    for (const auto& [k, v] : values)
      if (k == key) value = v;
    // The length covers both '@' signs: for "@TEXT@" at 0, `end` is 5 and 6 characters go. An
    // unknown key leaves `value` empty, which is how the places a case doesn't change vanish from
    // the YAML.
    text.replace(at, end - at + 1, value);
  }
  return text;
}

// A small object: .text with one relocation to the global `start` it defines.
// Each @KEY@ is a place a case changes.
constexpr const char* kObject = R"(--- !ELF
FileHeader: {Class: @CLASS@, Data: ELFDATA2LSB, Type: ET_REL, Machine: @MACHINE@ @HEADER@}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], AddressAlign: 4,
     Content: "0000f0ff00000000" @TEXT@}
  - {Name: .rela.text, Type: SHT_RELA, Link: @RELALINK@, Info: .text @RELA@,
     Relocations: [{Offset: 0, Symbol: start, Type: 3, Addend: 4} @RELOCATIONS@]}
@SECTIONS@
Symbols:
  - {Name: start, Section: .text, Binding: STB_GLOBAL}
@SYMBOLS@
)";

// Gives a case's changes priority over the defaults, which kObject can't do without: its class,
// machine and sh_link must have some value for the YAML to be complete. The other keys have no
// default and become empty text.
std::vector<std::pair<std::string, std::string>> with_defaults(
    std::vector<std::pair<std::string, std::string>> v) {
  // The defaults go in front and the loop below keeps the last pair of each key, so what the
  // caller passes wins. With {"CLASS", "ELFCLASS32"} the default ELFCLASS64 is merged first, then
  // erased when the caller's pair comes by.
  v.insert(v.begin(), {{"CLASS", "ELFCLASS64"}, {"MACHINE", "0x4f53"}, {"RELALINK", ".symtab"}});
  std::vector<std::pair<std::string, std::string>> merged;
  for (const auto& [key, value] : v) {
    // Erasing before appending leaves one pair per key in `merged`.
    std::erase_if(merged, [&](const auto& m) { return m.first == key; });
    merged.emplace_back(key, value);
  }
  return merged;
}

// Unchanged, the object has 6 sections: the null section, .text (1), .rela.text (2), then the
// .symtab, .strtab and .shstrtab that yaml2obj adds. Its symbols are the null symbol and `start`.
// A section added through SECTIONS takes index 3 and pushes .symtab to 4, and a symbol added
// through SYMBOLS becomes symbol 2; the section numbers and offsets expected in kRefused rest on
// this.
Bytes small_object(std::vector<std::pair<std::string, std::string>> changes = {}) {
  return object(fill(kObject, with_defaults(std::move(changes))));
}

// Links the objects in the order given, which decides where their sections land and which archives
// are searched when. The remaining LinkInput fields keep their defaults, so tests of archive
// groups, whole archives or file descriptors build the inputs themselves.
dovra_elf::Result<dovra_elf::Image> link(const std::vector<std::pair<std::string, Bytes>>& objects,
                                         dovra_elf::LinkOptions options = {}) {
  std::vector<dovra_elf::LinkInput> inputs;
  for (const auto& [name, bytes] : objects) inputs.push_back({name, bytes});
  return dovra_elf::link(inputs, options);
}

// The address of a symbol in the finished image. A name that isn't there is reported as a failure
// besides returning 0, so a test that expects address 0, as for an undefined weak symbol, can't
// pass by the symbol's absence.
std::uint64_t symbol(const dovra_elf::Image& image, std::string_view name) {
  for (const auto& s : image.symbols)
    if (s.name == name) return s.address;
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

// One relocation of every type, each 8 bytes apart in a.o's .text, against
// `target` in b.o (a 32-bit object), which refers back to a.o's `start`.
struct TypeCase {
  // The number as it stands in the YAML's Type field and in the call to model::apply, so linker
  // and model are asked for the same relocation.
  std::uint32_t type;
  std::uint64_t value;  // S + A, representable with base 0x1000
};
// Row i is applied at offset 8 * i of a.o's .text, so the 14 rows make 0x70 bytes. The numbers 10
// to 13 have no row, and kRefused uses 12 as its unknown type.
constexpr TypeCase kTypeCases[] = {
    {0, 0x1080},   {1, 0x7f},      {2, 0xbeef},  {3, 0xabcde}, {4, 0x12345678}, {5, 0x1122334455667788},
    {6, 0x1040},   {7, 0x3fffc},   {8, 0x7fffc}, {9, 0x2bf34}, {14, 0x91a0},    {15, 0x12340},
    {16, 0x24680}, {17, 0x1fffff},
};
static_assert(std::size(kTypeCases) == model::kAssignedTypes.size(), "one case per assigned type");

// The base 0x1000 plus 0x70 gives 0x1070, which is already a multiple of 16, and `target` has
// value 0x10 within .data. The addends are worked out from this number before the link runs, so
// the test checks it against the image's own symbol afterwards.
constexpr std::uint64_t kTarget = 0x1080;  // b.o's .data lands at 0x1070, after a.o's 0x70 bytes of .text

// The expected bytes of a.o come from the model in relocation_model.hpp, applied to the same
// contents in the same order, and are compared with what the linker writes after reading real
// tables and symbols. The two objects have different ELF classes, so the link also mixes 64-bit
// and 32-bit tables and resolves names in both directions.
TEST(Link, EveryRelocationTypeThroughARealObjectAndSymbol) {
  std::string relocations, content;
  // 0xa5 is also what `content` puts in the section. Starting from a pattern and not from zeros
  // shows a relocation that disturbs bits it should leave alone.
  model::Bytes expected(8 * std::size(kTypeCases), 0xa5);
  for (std::size_t i = 0; i < std::size(kTypeCases); ++i) {
    const auto [type, value] = kTypeCases[i];
    // The addend is what has to be added to the target's address to reach the wanted value. The
    // subtraction is unsigned and may wrap; the cast then makes it a negative number. Type 1 wants
    // 0x7f, so 127 - 4224 gives an addend of -4097.
    relocations += "      - {Offset: " + std::to_string(8 * i) +
                   ", Symbol: target, Type: " + std::to_string(type) +
                   ", Addend: " + std::to_string(static_cast<std::int64_t>(value - kTarget)) + "}\n";
    // Each result is the input of the next round, so `expected` gathers the rows one after
    // another. A row whose value the model refuses stops the test here, before the linker is
    // blamed for it.
    auto applied = model::apply(expected, 8 * i, type, value, 0x1000);
    ASSERT_TRUE(applied.image) << "type " << type << ": " << applied.error;
    expected = *applied.image;
  }
  for (std::size_t i = 0; i < expected.size(); ++i) content += "a5";
  const Bytes a = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], AddressAlign: 4, Content: ")" +
                         content + R"("}
  - Name: .rela.text
    Type: SHT_RELA
    Link: .symtab
    Info: .text
    Relocations:
)" + relocations + R"(Symbols:
  - {Name: start, Section: .text, Binding: STB_GLOBAL}
  - {Name: target, Binding: STB_GLOBAL}
)");
  // The 32-bit object has .data of 20 bytes: a reference to a.o's `start`, 12 zero bytes, then
  // four 0x11 bytes at offset 0x10 where `target` stands. Those last bytes have no relocation and
  // must come through unchanged.
  const Bytes b = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .data, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_WRITE], AddressAlign: 16,
     Content: "0000000000000000000000000000000011111111"}
  - {Name: .rela.data, Type: SHT_RELA, Link: .symtab, Info: .data,
     Relocations: [{Offset: 0, Symbol: start, Type: 4, Addend: 8}]}
Symbols:
  - {Name: target, Section: .data, Binding: STB_GLOBAL, Value: 0x10}
  - {Name: start, Binding: STB_GLOBAL}
)");
  dovra_elf::LinkOptions options;
  options.base = 0x1000;
  const auto image = link({{"a.o", a}, {"b.o", b}}, options);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(symbol(*image, "target"), kTarget);
  EXPECT_EQ(symbol(*image, "start"), 0x1000u);
  // The 0x70 bytes of .text and 0x14 bytes of .data follow each other without a gap, since 0x1070
  // suits .data's alignment. The two comparisons below split the image at that point.
  ASSERT_EQ(image->bytes.size(), 0x70u + 0x14u);
  EXPECT_EQ(Bytes(image->bytes.begin(), image->bytes.begin() + 0x70), expected);
  // b.o's reference to a.o: start + 8, little-endian.
  EXPECT_EQ(Bytes(image->bytes.begin() + 0x70, image->bytes.end()),
            (Bytes{0x08, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11, 0x11, 0x11}));
  // Two threads, each reading, copying and relocating one object, make the same image.
  options.threads = 2;
  // The options differ from the first link in the thread count alone, so a difference in the bytes
  // could come only from how the work is shared.
  const auto shared = link({{"a.o", a}, {"b.o", b}}, options);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->bytes, image->bytes);
}

// The YAML lists the sections nearly backwards, .bss first and .text last, so the order in the
// image must come from the grouping and not from the section headers. .comment lacks SHF_ALLOC and
// must appear neither in the bytes nor among the output sections.
TEST(Link, DefaultLayoutGroupsSectionsAndFillsGapsWithZeros) {
  const char* yaml = R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .bss, Type: SHT_NOBITS, Flags: [SHF_ALLOC, SHF_WRITE], AddressAlign: 8, Size: 0x20}
  - {Name: .data, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_WRITE], AddressAlign: 8, Content: "dd"}
  - {Name: .rodata, Type: SHT_PROGBITS, Flags: [SHF_ALLOC], AddressAlign: 0, Content: "cccc"}
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], AddressAlign: 4, Content: "aaaaaa"}
  - {Name: .comment, Type: SHT_PROGBITS, Content: "ee"}
)";
  // The two objects are alike, so each output section gets two inputs and the order of the objects
  // within it can be checked by file name.
  const Bytes a = object(yaml), b = object(yaml);
  dovra_elf::LinkOptions options;
  options.base = 0x100;
  const auto image = link({{"a.o", a}, {"b.o", b}}, options);
  ASSERT_TRUE(image) << image.error().message();
  // .text a 0x100, b 0x104; .rodata a 0x107, b 0x109 (alignment 0 counts as 1);
  // .data a 0x110, b 0x118; .bss after the end of the image.
  EXPECT_EQ(image->bytes, (Bytes{0xaa, 0xaa, 0xaa, 0,    0xaa, 0xaa, 0xaa, 0xcc, 0xcc, 0xcc, 0xcc, 0,   0,
                                 0,    0,    0,    0xdd, 0,    0,    0,    0,    0,    0,    0,    0xdd}));
  // Four output sections from five kinds of input, since .comment isn't loaded. This must be an
  // ASSERT: the loop below indexes up to 3.
  ASSERT_EQ(image->sections.size(), 4u);
  const std::pair<std::string, std::uint32_t> expected[] = {
      {".text", 0x100}, {".rodata", 0x107}, {".data", 0x110}, {".bss", 0x120}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(image->sections[i].name, expected[i].first);
    EXPECT_EQ(image->sections[i].address, expected[i].second);
    ASSERT_EQ(image->sections[i].inputs.size(), 2u);
    EXPECT_EQ(image->sections[i].inputs[0].file, "a.o");
    EXPECT_EQ(image->sections[i].inputs[1].file, "b.o");
  }
  // The image's bytes end at 0x119, after b.o's .data. Rounded up to 8 that gives a.o's .bss the
  // address 0x120, and its 0x20 bytes put b.o's at 0x140. The section's size of 0x40 counts
  // addresses only; no byte of it is in the image, which is 25 bytes long.
  EXPECT_EQ(image->sections[3].inputs[1].address, 0x140u);
  EXPECT_EQ(image->sections[3].size, 0x40u);
}

TEST(Link, LocalsStayInTheirObjectGlobalsBeatWeaksAndAnUndefinedWeakIsZero) {
  // Puts the three parts that differ into one template: the .text contents as hex digits, the
  // entries of the relocation list, and the symbol lines, which must carry their own indentation
  // and newlines.
  const auto object_with = [](const std::string& text, const std::string& relocations,
                              const std::string& symbols) {
    return object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], AddressAlign: 4, Content: ")" +
                  text + R"("}
  - {Name: .rela.text, Type: SHT_RELA, Link: .symtab, Info: .text, Relocations: [)" +
                  relocations + R"(]}
Symbols:
)" + symbols);
  };
  // a.o: helper (local, +4), choice (weak, +8), maybe (undefined weak), extern (--defsym), fixed (absolute).
  const Bytes a = object_with(std::string(40, '0'),
                              "{Offset: 0, Symbol: helper, Type: 4}, {Offset: 4, Symbol: choice, Type: 4},"
                              "{Offset: 8, Symbol: maybe, Type: 4}, {Offset: 12, Symbol: extern, Type: 4},"
                              "{Offset: 16, Symbol: fixed, Type: 4}",
                              R"(  - {Name: helper, Section: .text, Value: 4}
  - {Name: choice, Section: .text, Binding: STB_WEAK, Value: 8}
  - {Name: maybe, Binding: STB_WEAK}
  - {Name: extern, Binding: STB_GLOBAL}
  - {Name: fixed, Index: SHN_ABS, Binding: STB_GLOBAL, Value: 0x5555}
)");
  // b.o: its own helper (local, +0) and the strong choice (+2), both used here too.
  const Bytes b =
      object_with("00000000", "{Offset: 0, Symbol: helper, Type: 2}, {Offset: 2, Symbol: choice, Type: 2}",
                  R"(  - {Name: helper, Section: .text}
  - {Name: choice, Section: .text, Binding: STB_GLOBAL, Value: 2}
)");
  // The value given here is the only definition `extern` has, as a.o merely refers to it and b.o
  // doesn't know it. Without it the link would end in an undefined symbol, unlike for `maybe`,
  // which is weak and becomes 0.
  dovra_elf::LinkOptions options;
  options.definitions = {{"extern", 0xcafe}};
  const auto image = link({{"a.o", a}, {"b.o", b}}, options);
  ASSERT_TRUE(image) << image.error().message();
  // a.o's .text at 0 (20 bytes), b.o's at 0x14.
  EXPECT_EQ(image->bytes,
            (Bytes{4,    0, 0,    0, 0x16, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xca, 0, 0, 0x55, 0x55, 0, 0,  //
                   0x14, 0, 0x16, 0}));
  // `choice` is the strong definition in b.o, at 0x14 + 2, and not a.o's weak one at 8. a.o's own
  // reference at offset 4 gets 0x16 too, so the choice holds in the very object that has the weak
  // definition. `helper` differs by object instead: 4 for a.o and 0x14 for b.o.
  EXPECT_EQ(symbol(*image, "choice"), 0x16u);
  EXPECT_EQ(symbol(*image, "maybe"), 0u);
  EXPECT_EQ(symbol(*image, "extern"), 0xcafeu);
  // Locals take part in relocation but aren't listed in the image's symbols.
  for (const auto& s : image->symbols) EXPECT_NE(s.name, "helper");
}

// Covers the three ways an output section gets its address: straight after the one before it,
// rounded up to `align`, or fixed by `address`. The sections give no alignment of their own, so
// the addresses come from the layout.
TEST(Link, ALayoutFileOrdersAlignsAndFixesOutputSections) {
  const Bytes a = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text.hot, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "01"}
  - {Name: .data, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_WRITE], Content: "02"}
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "03"}
  - {Name: .rodata, Type: SHT_PROGBITS, Flags: [SHF_ALLOC], Content: "04"}
)");
  // The "*" of the last rule matches .data and both .text sections as well, yet takes only
  // .rodata, because the rules before it have taken the others. Swapping the rules would change
  // the result.
  const auto layout = dovra_elf::parse_layout(R"({"base": 4096, "sections": [
      {"name": "data", "inputs": [".data"]},
      {"name": "code", "inputs": [".text", ".text.*"], "align": 16},
      {"name": "constants", "inputs": ["*"], "address": 8192}]})",
                                              "layout.json");
  ASSERT_TRUE(layout) << layout.error().message();
  dovra_elf::LinkOptions options;
  options.layout = *layout;
  const auto image = link({{"a.o", a}}, options);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->sections.size(), 3u);
  EXPECT_EQ(image->base, 0x1000u);
  EXPECT_EQ(image->sections[0].address, 0x1000u);
  // "data" ends at 0x1001 and the alignment of 16 carries "code" to 0x1010.
  EXPECT_EQ(image->sections[1].address, 0x1010u);
  EXPECT_EQ(image->sections[1].inputs[0].name, ".text.hot");  // section-header order within an output section
  EXPECT_EQ(image->sections[2].address, 0x2000u);
  // A byte's index in the image is its address less the base. The last byte is .rodata's at
  // 0x2000, so the image has 0x2000 - 0x1000 + 1 bytes, with the gaps filled in.
  ASSERT_EQ(image->bytes.size(), 0x1001u);
  EXPECT_EQ(image->bytes[0], 2);
  EXPECT_EQ(image->bytes[0x10], 1);
  EXPECT_EQ(image->bytes[0x11], 3);
  EXPECT_EQ(image->bytes[0x1000], 4);
}

// Layout patterns match as the shell matches file names (fnmatch(3)): each
// row is a pattern and the sections, of .text, .text.hot, .text[1], .data.a
// and .t*, that it takes into the first output section.
TEST(Layout, PatternsMatchAsTheShellMatchesFileNames) {
  // The names are picked to tell patterns apart: '.text[1]' and '.t*' hold characters that are
  // special in a pattern but ordinary in a name. The one-byte sections carry no relocations, so
  // nothing but the placing can fail.
  const Bytes a = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "01"}
  - {Name: .text.hot, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "02"}
  - {Name: '.text[1]', Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "03"}
  - {Name: .data.a, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_WRITE], Content: "04"}
  - {Name: '.t*', Type: SHT_PROGBITS, Flags: [SHF_ALLOC], Content: "05"}
)");
  // The names in a row stand in section-header order, because that is the order of inputs within
  // an output section and the comparison is exact.
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {"*", {".text", ".text.hot", ".text[1]", ".data.a", ".t*"}},
      {".text*", {".text", ".text.hot", ".text[1]"}},
      {".text?*", {".text.hot", ".text[1]"}},
      {"?t*", {".text", ".text.hot", ".text[1]", ".t*"}},
      {".[dx]*", {".data.a"}},
      {".[!t]*", {".data.a"}},
      {".text[[]1]", {".text[1]"}},  // a bracket, literally, as a set of one
      {".text[1]", {}},              // a set: ".text1", which no section is
      {".t\\*", {".t*"}},            // an escaped star is a star
      {".data.[a-c]", {".data.a"}},
  };
  for (const auto& [pattern, taken] : rows) {
    SCOPED_TRACE(pattern);
    std::string quoted;  // as a JSON string holds it
    // A backslash must be doubled to survive the JSON parser. The pattern .t\* becomes .t\\* in
    // the text and reaches the matcher as .t\* again; the other characters used in the rows need
    // no escape.
    for (const char c : pattern) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // The "rest" rule takes what the pattern leaves, so the sections that don't match have a known
    // place and the default grouping plays no part.
    const auto layout = dovra_elf::parse_layout(R"({"sections": [{"name": "taken", "inputs": [")" + quoted +
                                                    R"("]}, {"name": "rest", "inputs": ["*"]}]})",
                                                "layout.json");
    ASSERT_TRUE(layout) << layout.error().message();
    dovra_elf::LinkOptions options;
    options.layout = *layout;
    const auto image = link({{"a.o", a}}, options);
    ASSERT_TRUE(image) << image.error().message();
    std::vector<std::string> names;
    // An output section that no input joins is left out of the image. When a pattern matches
    // nothing, "rest" is therefore the single section, and looking for "taken" at index 0 would
    // find the wrong one.
    if (!taken.empty()) {
      ASSERT_EQ(image->sections[0].name, "taken");
      for (const auto& input : image->sections[0].inputs) names.push_back(input.name);
    } else {
      EXPECT_EQ(image->sections.size(), 1u);
    }
    // In a row that takes nothing `names` has stayed empty, so this comparison holds for both
    // branches.
    EXPECT_EQ(names, taken);
  }
}

// A value with all 64 bits set must not be confused with a mark for "no value". The second
// relocation writes 8 bytes over the place where the object's first one wrote 4, so a result of
// eight 0xff bytes also shows that the table is applied in order.
TEST(Link, TheLargestAbsoluteValueIsAValueLikeAnyOther) {
  const auto image = link(
      {{"a.o", small_object({{"RELOCATIONS", ", {Offset: 0, Symbol: top, Type: 5}"},
                             {"SYMBOLS", "  - {Name: top, Index: SHN_ABS, Value: 0xffffffffffffffff}"}})}});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->bytes, Bytes(8, 0xff));
}

// The relocation table of .debug_info is wrong in several ways at once: its sh_link is .text, the
// offset 9 lies past a section of one byte, and there is no symbol 40. Since .debug_info lacks
// SHF_ALLOC none of it may be looked at closely enough to refuse the object.
TEST(Link, RelocationsOfSectionsThatAreNotLoadedAreIgnored) {
  const auto image =
      link({{"a.o", small_object({{"SECTIONS", R"(  - {Name: .debug_info, Type: SHT_PROGBITS, Content: "00"}
  - {Name: .rela.debug_info, Type: SHT_RELA, Link: .text, Info: .debug_info,
     Relocations: [{Offset: 9, Symbol: 40, Type: 200}]})"}})}});
  ASSERT_TRUE(image) << image.error().message();
  // What small_object gives when linked at 0: the relocation of type 3 puts `start` + 4 into the
  // first word and leaves the bytes 0xf0 and 0xff as they were.
  EXPECT_EQ(image->bytes, (Bytes{4, 0, 0xf0, 0xff, 0, 0, 0, 0}));
}

// An object whose .text defines `name` and holds a 32-bit reference to each
// of `refs`.
Bytes defining(const std::string& name, const std::vector<std::string>& refs = {}) {
  // `name` is a global at offset 0, so its address is that of the object's .text. The names in
  // `refs` each get an undefined symbol entry of their own and so must differ from one another and
  // from `name`; referring() is the helper that takes repeats.
  std::string relocations, symbols = "  - {Name: " + name + ", Section: .text, Binding: STB_GLOBAL}\n";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // Reference i stands at offset 4 * i. Error messages in the tests name these places: the
    // second entry of `refs` is missed at .text+0x4.
    relocations += (i == 0 ? "" : ", ") + std::string("{Offset: ") + std::to_string(4 * i) +
                   ", Symbol: " + refs[i] + ", Type: 4}";
    symbols += "  - {Name: " + refs[i] + ", Binding: STB_GLOBAL}\n";
  }
  return object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Size: )" +
                std::to_string(4 * std::max<std::size_t>(refs.size(), 1)) + R"(}
  - {Name: .rela.text, Type: SHT_RELA, Link: .symtab, Info: .text, Relocations: [)" +
                relocations + R"(]}
Symbols:
)" + symbols);
}

// An archive of `members`, made by ar.
Bytes archive(const std::vector<std::pair<std::string, Bytes>>& members) {
  // The members are written as files first and given to ar in order, so the archive holds them in
  // the order of the list. The tests of archive search depend on that order. Member names must
  // differ, as they share the directory.
  test_support::TempDir temp;
  std::vector<std::string> argv{AR, "rc", (temp / "lib.a").string()};
  for (const auto& [name, bytes] : members)
    argv.push_back(temp.write(name, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}).string());
  const auto run = test_support::run_process(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string bytes = test_support::read_file(temp / "lib.a");
  return {bytes.begin(), bytes.end()};
}

// Lists the file of each placed input section, in image order. A file with two placed sections
// would appear twice; objects from defining() and referring() have one loaded section, so for them
// the list reads as the order in which the objects joined the link.
std::vector<std::string> placed_files(const dovra_elf::Image& image) {
  std::vector<std::string> files;
  for (const auto& out : image.sections)
    for (const auto& in : out.inputs) files.push_back(in.file);
  return files;
}

TEST(Archive, AMemberJoinsWhenItDefinesWhatIsUndefinedThenAndPullsOthersToAFixedPoint) {
  // g.o comes before f.o, which needs it: only a second pass over the archive finds it.
  // unused.o would fail the link if it joined: what it refers to is defined nowhere.
  const Bytes lib = archive(
      {{"g.o", defining("g")}, {"f.o", defining("f", {"g"})}, {"unused.o", defining("unused", {"absent"})}});
  // On the first pass `f` is wanted, g.o is passed over and f.o joins, which makes `g` undefined.
  // The second pass takes g.o, so f.o stands before g.o in the image although the archive has them
  // the other way round.
  const Bytes main_object = defining("main", {"f"});
  const auto image = link({{"main.o", main_object}, {"libk.a", lib}});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(placed_files(*image), (std::vector<std::string>{"main.o", "libk.a(f.o)", "libk.a(g.o)"}));
  // `main` lies at address 0 and `f` at 4, yet `f` comes first, so the symbols aren't listed by
  // address.
  EXPECT_EQ(image->symbols[0].name, "f");
  EXPECT_EQ(image->symbols[0].file, "libk.a(f.o)");
  // Searched where it stands: nothing is undefined yet before main.o.
  const auto before = link({{"libk.a", lib}, {"main.o", main_object}});
  // The archive was searched before main.o made `f` undefined, and it isn't searched again later.
  // The order of the inputs alone turns the link above into an error.
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "main.o:(.text+0x0): undefined symbol 'f'");
}

TEST(Archive, AGroupIsSearchedUntilNoArchiveGivesAMember) {
  const Bytes a = archive({{"a.o", defining("a", {"b"})}, {"c.o", defining("c")}});
  const Bytes b = archive({{"b.o", defining("b", {"c"})}});
  const Bytes main_object = defining("main", {"a"});
  // Without a group, liba.a has been dealt with by the time b.o joins and asks for `c`, so the
  // link fails although c.o exists.
  const auto apart = link({{"main.o", main_object}, {"liba.a", a}, {"libb.a", b}});
  ASSERT_FALSE(apart);
  EXPECT_EQ(apart.error().message(), "libb.a(b.o):(.text+0x0): undefined symbol 'c'");
  // The third field is the group. Both archives carry the number 1 and are searched in turn until
  // neither gives a member; c.o then joins last, on the return to liba.a.
  std::vector<dovra_elf::LinkInput> inputs{{"main.o", main_object}, {"liba.a", a, 1}, {"libb.a", b, 1}};
  const auto grouped = dovra_elf::link(inputs, {});
  ASSERT_TRUE(grouped) << grouped.error().message();
  EXPECT_EQ(placed_files(*grouped),
            (std::vector<std::string>{"main.o", "liba.a(a.o)", "libb.a(b.o)", "liba.a(c.o)"}));
}

// Objects inside an archive are named as archive(member) in messages. When the fault is in the
// archive before a member's name can be read, the archive alone is named.
TEST(Archive, AMalformedArchiveOrMemberIsAnObjectErrorNamingBoth) {
  const Bytes lib = archive({{"g.o", defining("g")}});
  const std::string text = "not an object\n";
  const Bytes notes = archive({{"g.o", defining("g")}, {"notes.txt", Bytes(text.begin(), text.end())}});
  // The eight bytes of the archive magic and then two more, far short of the 60 bytes of a member
  // header.
  const std::string header = "!<arch>\nxx";
  // The first row cuts nine bytes off the end, so g.o's header promises more than is there. In the
  // last row g.o comes first and defines all that main.o needs, and the archive is refused all the
  // same because of notes.txt.
  const struct {
    Bytes bytes;
    std::string file, message;
  } cases[] = {
      {Bytes(lib.begin(), lib.end() - 9), "lib.a(g.o)", "lib.a(g.o): member past the end of the archive"},
      {Bytes(header.begin(), header.end()), "lib.a", "lib.a: malformed member header"},
      {notes, "lib.a(notes.txt)", "lib.a(notes.txt): not an ELF file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto image = link({{"main.o", defining("main", {"g"})}, {"lib.a", c.bytes}});
    ASSERT_FALSE(image);
    // Compared as a start, so a message may go on with details that the row doesn't spell out. The
    // file name is compared in full below.
    EXPECT_TRUE(image.error().message().starts_with(c.message)) << image.error().message();
    ASSERT_NE(image.error().object_error(), nullptr);
    EXPECT_EQ(image.error().object_error()->file, c.file);
  }
}

TEST(Link, AnotherMachinesObjectIsRefusedUnlessNamed) {
  const Bytes host = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_X86_64}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "c3"}
)");
  // With no machine in the options, objects must be Ostrel's. The message differs from the one for
  // a machine named in the options, which kRefused covers.
  const auto refused = link({{"h.o", host}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "h.o: e_machine 62 is not Ostrel's (0x4f53)");
  dovra_elf::LinkOptions options;
  // 62 is the number of EM_X86_64. The object has no relocations, so its bytes pass straight
  // through and the test needs nothing of that machine beyond its number.
  options.machine = 62;
  const auto named = link({{"h.o", host}}, options);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->machine, 62);
  EXPECT_EQ(named->bytes, Bytes{0xc3});
}

// .text (the entry's) refers to .text.used; .rodata is kept by its rule and
// .data.kept by --keep; .text.unused and .data.unused go.
TEST(Link, GarbageCollectionKeepsWhatTheRootsReachThroughRelocations) {
  // .text.unused refers to `kept`, so the test can tell the direction of a reference: being
  // referred to keeps a section, referring to a kept one doesn't. `used` is local and is followed
  // like a global.
  const Bytes a = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "00000000"}
  - {Name: .rela.text, Type: SHT_RELA, Link: .symtab, Info: .text,
     Relocations: [{Offset: 0, Symbol: used, Type: 4}]}
  - {Name: .text.used, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "11"}
  - {Name: .text.unused, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "22"}
  - {Name: .rela.text.unused, Type: SHT_RELA, Link: .symtab, Info: .text.unused,
     Relocations: [{Offset: 0, Symbol: kept, Type: 1}]}
  - {Name: .rodata, Type: SHT_PROGBITS, Flags: [SHF_ALLOC], Content: "33"}
  - {Name: .data.kept, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_WRITE], Content: "44"}
  - {Name: .data.unused, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_WRITE], Content: "55"}
Symbols:
  - {Name: used, Section: .text.used}
  - {Name: _start, Section: .text, Binding: STB_GLOBAL}
  - {Name: dead, Section: .text.unused, Binding: STB_GLOBAL}
  - {Name: kept, Section: .data.kept, Binding: STB_GLOBAL}
)");
  dovra_elf::LinkOptions options;
  options.layout = *dovra_elf::parse_layout(R"({"sections": [{"name": "code", "inputs": [".text*"]},
      {"name": "ro", "inputs": [".rodata"], "keep": true}, {"name": "rw", "inputs": [".data*"]}]})",
                                            "l.json");
  options.entry = "_start";
  const auto whole = link({{"a.o", a}}, options);
  ASSERT_TRUE(whole) << whole.error().message();
  // Linked whole, the sections stand at 0, 4 and 5 for code, 6 for .rodata, 7 and 8 for data. The
  // 7 in the middle is .text.unused's reference to `kept`.
  EXPECT_EQ(whole->bytes, (Bytes{4, 0, 0, 0, 0x11, 7, 0x33, 0x44, 0x55}));  // kept at 7
  EXPECT_TRUE(whole->removed.empty());
  options.gc_sections = true;
  // A symbol named here makes its section a root. Without it .data.kept would go, since the one
  // reference to it comes from a section that isn't reached.
  options.keep = {"kept"};
  const auto collected = link({{"a.o", a}}, options);
  ASSERT_TRUE(collected) << collected.error().message();
  // The sections left close up: .rodata moves from 6 to 5 and .data.kept from 7 to 6. Addresses
  // are therefore given after the collection and not before it.
  EXPECT_EQ(collected->bytes, (Bytes{4, 0, 0, 0, 0x11, 0x33, 0x44}));
  std::vector<std::string> removed;
  for (const auto& r : collected->removed) removed.push_back(r.file + ":" + r.name);
  // The removed sections are listed in section-header order, with the file each came from.
  EXPECT_EQ(removed, (std::vector<std::string>{"a.o:.text.unused", "a.o:.data.unused"}));
  ASSERT_TRUE(collected->entry);
  EXPECT_EQ(collected->entry->name, "_start");
  EXPECT_EQ(collected->entry->address, 0u);
  for (const auto& s : collected->symbols) EXPECT_NE(s.name, "dead");
  EXPECT_EQ(symbol(*collected, "kept"), 6u);

  // A symbol to keep must be defined, as must the entry below. That is stricter than the
  // `undefined` option, where a name that nothing defines is accepted.
  options.keep = {"absent"};
  const auto undefined_keep = link({{"a.o", a}}, options);
  ASSERT_FALSE(undefined_keep);
  EXPECT_EQ(undefined_keep.error().message(), "--keep symbol 'absent' is not defined");
  options.keep = {};
  options.entry = "nowhere";
  const auto undefined_entry = link({{"a.o", a}}, options);
  ASSERT_FALSE(undefined_entry);
  EXPECT_EQ(undefined_entry.error().message(), "entry symbol 'nowhere' is not defined");
  // All three sources of roots have to go for this error: the entry, the symbols to keep, emptied
  // above, and the layout, whose rule for .rodata says "keep". Leaving the layout in place would
  // keep .rodata and the link would succeed.
  options.entry.reset();
  options.layout.reset();
  const auto no_roots = link({{"a.o", a}}, options);
  ASSERT_FALSE(no_roots);
  EXPECT_TRUE(no_roots.error().message().starts_with("garbage collection would keep nothing"));
}

// Every way an object is refused, and what the error says.
struct Refused {
  const char* name;
  // Keys and texts for small_object. The texts for HEADER, TEXT, RELA and RELOCATIONS start with a
  // comma, because they continue a list or mapping that is already open.
  std::vector<std::pair<std::string, std::string>> changes;
  // Object errors concern the file's own structure and carry a section and an offset. Link errors
  // come from resolving and applying relocations; for them the two numbers in the row are 0 and
  // aren't compared.
  ElfError::Kind kind;
  std::string message;    // the whole message, or its start when `prefix`
  // The section's index in the object, or 0 where the fault concerns the file as a whole, such as
  // its type or its section count.
  std::uint32_t section;  // ObjectError::section
  // Counted from the start of that section, and 0 when the message names no place within it.
  std::uint64_t offset;   // ObjectError::offset
  // For a message whose end depends on the file's size, which yaml2obj decides.
  bool prefix = false;
};

// The offsets follow from the entry sizes. The second relocation lies at 0x18 in a 64-bit table
// (entries of 24 bytes) and at 0xc in a 32-bit one (12 bytes). An added symbol is the third in
// .symtab, at 2 * 24 = 0x30. In the overlap row .text covers 0x40..0x48, and the table moved to
// 0x44 ends 24 bytes later at 0x5c. For the undefined symbol the first place shown is the first in
// the table, .text+0x4, not the lowest address.
const Refused kRefused[] = {
    {"symbol index past the table",
     {{"RELOCATIONS", ", {Offset: 4, Symbol: 9, Type: 4}"}},
     ElfError::Kind::Object,
     "a.o:(.rela.text+0x18): symbol index past the symbol table (index 9, 2 symbols)",
     2,
     0x18},
    {"symbol index past the table, in a 32-bit object",
     {{"CLASS", "ELFCLASS32"}, {"RELOCATIONS", ", {Offset: 4, Symbol: 9, Type: 4}"}},
     ElfError::Kind::Object,
     "a.o:(.rela.text+0xc): symbol index past the symbol table (index 9, 2 symbols)",
     2,
     0xc},
    {"relocation entries of the other class's size",
     {{"CLASS", "ELFCLASS32"}, {"RELA", ", EntSize: 24"}},
     ElfError::Kind::Object,
     "a.o:(.rela.text): entry size not supported (sh_entsize 24, size 0xc, expected entries of 12 bytes)",
     2,
     0},
    {"section offset past the end of the file",
     {{"TEXT", ", ShOffset: 0x10000"}},
     ElfError::Kind::Object,
     "a.o:(section 1): section contents past the end of the file (offset 0x10000, size 0x8, file size ",
     1,
     0,
     true},
    {"sh_link to a section that is not a symbol table",
     {{"RELALINK", ".text"}},
     ElfError::Kind::Object,
     "a.o:(.rela.text): sh_link is not a symbol table (sh_link 1)",
     2,
     0},
    {"string table without its final NUL",
     {{"SECTIONS", "  - {Name: .strtab, Type: SHT_STRTAB, Content: \"007374617274\"}"}},
     ElfError::Kind::Object,
     "a.o:(.symtab): sh_link is not a string table ending in NUL (sh_link 3)",
     4,
     0},
    {"extended section numbering",
     {{"HEADER", ", EShNum: 0"}},
     ElfError::Kind::Object,
     "a.o: extended section numbering not supported",
     0,
     0},
    {"zero sections",
     {{"HEADER", ", EShNum: 0, EShOff: 0"}},
     ElfError::Kind::Object,
     "a.o: no sections",
     0,
     0},
    {"overlapping sections",
     {{"RELA", ", ShOffset: 0x44"}},
     ElfError::Kind::Object,
     "a.o:(section 2): sections overlap in the file (section 1 at 0x40..0x48, section 2 at 0x44..0x5c)",
     2,
     0},
    {"SHT_REL",
     {{"SECTIONS", "  - {Name: .rel.text, Type: SHT_REL, Link: .symtab, Info: .text}"}},
     ElfError::Kind::Object,
     "a.o:(.rel.text): SHT_REL relocations not supported (Ostrel relocations carry addends: SHT_RELA)",
     3,
     0},
    {"common symbol",
     {{"SYMBOLS", "  - {Name: buffer, Index: SHN_COMMON, Binding: STB_GLOBAL, Size: 64}"}},
     ElfError::Kind::Object,
     "a.o:(.symtab+0x30): common symbol not supported (SHN_COMMON); define it in a section such as .bss",
     3,
     0x30},
    {"not a relocatable object",
     {{"HEADER", ", Type: ET_EXEC"}},
     ElfError::Kind::Object,
     "a.o: not a relocatable object (e_type 2)",
     0,
     0},
    {"big-endian",
     {{"HEADER", ", Data: ELFDATA2MSB"}},
     ElfError::Kind::Object,
     "a.o: not little-endian (data encoding 2)",
     0,
     0},
    {"section name table index out of range",
     {{"HEADER", ", EShStrNdx: 40"}},
     ElfError::Kind::Object,
     "a.o: section name table index out of range (index 40, 6 sections)",
     0,
     0},
    {"alignment not a power of two",
     {{"TEXT", ", ShAddrAlign: 3"}},
     ElfError::Kind::Object,
     "a.o:(.text): alignment not a power of two (3)",
     1,
     0},
    {"symbol value past its section",
     {{"SYMBOLS", "  - {Name: past, Section: .text, Value: 9}"}},
     ElfError::Kind::Object,
     "a.o:(.symtab+0x30): symbol value past its section's end (value 0x9, section 1 of size 0x8)",
     3,
     0x30},
    {"unknown relocation type",
     {{"RELOCATIONS", ", {Offset: 4, Symbol: start, Type: 12}"}},
     ElfError::Kind::Link,
     "a.o:(.text+0x4): unknown Ostrel relocation 12 against 'start'\n1 relocation refused",
     0,
     0},
    {"relocation the library refuses",
     {{"RELOCATIONS", ", {Offset: 4, Symbol: start, Type: 7, Addend: 2}"}},
     ElfError::Kind::Link,
     "a.o:(.text+0x4): unrepresentable relocation type 7 value 0x2 against 'start'\n1 relocation refused",
     0,
     0},
    {"relocation outside its section",
     {{"RELOCATIONS", ", {Offset: 6, Symbol: start, Type: 4}"}},
     ElfError::Kind::Link,
     "a.o:(.text+0x6): relocation outside section against 'start'\n1 relocation refused",
     0,
     0},
    {"S + A below 0",
     {{"RELOCATIONS", ", {Offset: 4, Symbol: start, Type: 4, Addend: -1}"}},
     ElfError::Kind::Link,
     "a.o:(.text+0x4): value out of range: 'start' at 0x0 - 0x1 is below 0\n1 relocation refused",
     0,
     0},
    {"S + A below 0, the addend read from a 32-bit object",
     {{"CLASS", "ELFCLASS32"}, {"RELOCATIONS", ", {Offset: 4, Symbol: start, Type: 4, Addend: -1}"}},
     ElfError::Kind::Link,
     "a.o:(.text+0x4): value out of range: 'start' at 0x0 - 0x1 is below 0\n1 relocation refused",
     0,
     0},
    {"S + A past 2^64-1",
     {{"RELOCATIONS", ", {Offset: 0, Symbol: top, Type: 5, Addend: 1}"},
      {"SYMBOLS", "  - {Name: top, Index: SHN_ABS, Value: 0xffffffffffffffff}"}},
     ElfError::Kind::Link,
     "a.o:(.text+0x0): value out of range: 'top' at 0xffffffffffffffff + 0x1 is past 2^64-1\n1 relocation "
     "refused",
     0,
     0},
    {"symbol in a section that is not loaded",
     {{"SECTIONS", "  - {Name: .comment, Type: SHT_PROGBITS, Content: \"00\"}"},
      {"SYMBOLS", "  - {Name: note, Section: .comment}"},
      {"RELOCATIONS", ", {Offset: 4, Symbol: note, Type: 4}"}},
     ElfError::Kind::Link,
     "a.o:(.text+0x4): 'note' lies in a section that is not loaded\n1 relocation refused",
     0,
     0},
    {"undefined symbol",
     {{"RELOCATIONS", ", {Offset: 4, Symbol: missing, Type: 4}, {Offset: 2, Symbol: missing, Type: 2}"},
      {"SYMBOLS", "  - {Name: missing, Binding: STB_GLOBAL}"}},
     ElfError::Kind::Link,
     "a.o:(.text+0x4): undefined symbol 'missing'\n>>> also referred to from a.o:(.text+0x2)",
     0,
     0},
    {"machine other than --machine",
     {{"MACHINE", "0x4f54"}},
     ElfError::Kind::Object,
     "a.o: e_machine 20308 is not the machine given (20307)",
     0,
     0},
    {"global in an allocated section that is not placed",
     {{"SECTIONS", "  - {Name: .nothing, Type: SHT_NULL, Flags: [SHF_ALLOC], Size: 4}"},
      {"SYMBOLS", "  - {Name: nowhere, Section: .nothing, Binding: STB_GLOBAL}"}},
     ElfError::Kind::Object,
     "a.o:(.symtab+0x30): global symbol in a section that is not loaded (section 3)",
     4,
     0x30},
    {"section name longer than the limit",
     {{"SECTIONS", "  - {Name: " + std::string(64 * 1024 + 1, 'n') + ", Type: SHT_PROGBITS}"}},
     ElfError::Kind::Object,
     "a.o:(section 3): section name too long (longer than 65536 bytes)",
     3,
     0},
    {"symbol name longer than the limit",
     {{"SYMBOLS", "  - {Name: " + std::string(64 * 1024 + 1, 's') + ", Section: .text, Binding: STB_WEAK}"}},
     ElfError::Kind::Object,
     "a.o:(.symtab+0x30): symbol name too long (longer than 65536 bytes)",
     3,
     0x30},
};

TEST(Link, RefusesEachFaultWithAMessageNamingFileSectionAndOffset) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.name);
    dovra_elf::LinkOptions options;
    // Set for all the rows so that the one with machine 0x4f54 gets the message about the machine
    // given. 0x4f53 and 0x4f54 are the 20307 and 20308 in it.
    options.machine = 0x4f53;
    const auto image = link({{"a.o", small_object(c.changes)}}, options);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), c.kind);
    // An exact comparison is the rule, so a change in the wording of a message has to be made in
    // kRefused too.
    if (c.prefix) {
      EXPECT_TRUE(image.error().message().starts_with(c.message)) << image.error().message();
    } else {
      EXPECT_EQ(image.error().message(), c.message);
    }
    // The rest reads the structured part of an Object error, which rows of the other kind don't
    // describe.
    if (c.kind != ElfError::Kind::Object) continue;
    const dovra_elf::ObjectError* error = image.error().object_error();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->file, "a.o");
    EXPECT_EQ(error->section, c.section);
    EXPECT_EQ(error->offset, c.offset);
    // The reason is the part of the message without the place, so it must occur in the expected
    // text as it stands.
    EXPECT_TRUE(c.message.find(error->reason) != std::string::npos) << error->reason;
  }
}

// Has no SHF_ALLOC, so a symbol defined in it has no address in the image.
constexpr const char* kUnloaded = "  - {Name: .comment, Type: SHT_PROGBITS, Content: \"00\"}";

// A table longer than the relocation pass's chunks (512), in both classes
// (a 64-bit table's values are resolved eight at a time where the machine
// can): every refusal and every missing value is reported, in table order,
// whichever chunk holds it, then their count.
TEST(Link, ALongTableGivesEveryErrorWhicheverChunkHoldsIt) {
  // Builds the entries after the one kObject already has, which is why counting starts at 1: `at`
  // is then the index in the finished table. With chunks of 512, entry 3 is in the first chunk and
  // entry 1050 in the third, which begins at 1024.
  const auto table = [](std::size_t count, std::size_t at, const std::string& entry) {
    std::string relocations;
    for (std::size_t i = 1; i < count; ++i)
      relocations += i == at ? entry : ", {Offset: 0, Symbol: start, Type: 0}";
    return relocations;
  };
  // `start` is at 0, so the value is 2, which type 7 can't represent. The tables below mix this
  // with errors of other kinds, found at different steps of the same pass.
  const std::string refused = ", {Offset: 4, Symbol: start, Type: 7, Addend: 2}";
  // Four bytes from offset 6 would end at 10, and .text has 8.
  const std::string outside = ", {Offset: 6, Symbol: start, Type: 4}";
  // The value would be 0 - 1. The relocation must be reported even though its type is 0, since the
  // value is missing whatever the type.
  const std::string below_zero = ", {Offset: 2, Symbol: start, Type: 0, Addend: -1}";
  const std::string not_loaded = ", {Offset: 0, Symbol: note, Type: 5}";  // any value fits
  // Tables joined with + share one numbering, each adding count - 1 entries. In the third row the
  // first table gives entries 1 to 599 with a refusal at 513; the second starts at 600 and has its
  // own at 599 + 50 = 649; the third has one at 698 + 500 = 1198, in the last chunk.
  const struct {
    const char* name;
    std::string relocations;
    std::string message;
  } cases[] = {
      {"a refusal in the first chunk", table(1100, 3, refused),
       "a.o:(.text+0x4): unrepresentable relocation type 7 value 0x2 against 'start'\n1 relocation refused"},
      {"a refusal in the third chunk", table(1100, 1050, outside),
       "a.o:(.text+0x6): relocation outside section against 'start'\n1 relocation refused"},
      {"a refusal in the first chunk and a missing value in the second",
       table(3, 1, refused) + table(1100, 700, below_zero),
       "a.o:(.text+0x4): unrepresentable relocation type 7 value 0x2 against 'start'\n"
       "a.o:(.text+0x2): value out of range: 'start' at 0x0 - 0x1 is below 0\n2 relocations refused"},
      {"two refusals in the second chunk and one in the last",
       table(600, 513, refused) + table(100, 50, outside) + table(600, 500, outside),
       "a.o:(.text+0x4): unrepresentable relocation type 7 value 0x2 against 'start'\n"
       "a.o:(.text+0x6): relocation outside section against 'start'\n"
       "a.o:(.text+0x6): relocation outside section against 'start'\n3 relocations refused"},
      {"a symbol that is not loaded in the second chunk", table(1100, 600, not_loaded),
       "a.o:(.text+0x0): 'note' lies in a section that is not loaded\n1 relocation refused"},
  };
  // The expected message is the same for both classes, because it speaks of places in .text and
  // not of offsets in the table.
  for (const auto& c : cases)
    for (const char* elf_class : {"ELFCLASS64", "ELFCLASS32"}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << elf_class);
      dovra_elf::LinkOptions options;
      options.machine = 0x4f53;
      const auto image = link({{"a.o", small_object({{"CLASS", elf_class},
                                                     {"SECTIONS", kUnloaded},
                                                     {"SYMBOLS", "  - {Name: note, Section: .comment}"},
                                                     {"RELOCATIONS", c.relocations}})}},
                              options);
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error().message(), c.message);
    }
}

// Faults that no single object shows: clashes between two inputs, and clashes of a good object
// with the options.
TEST(Link, RefusesWhatOnlyTwoObjectsOrTheOptionsMake) {
  const Bytes a = small_object(), other = small_object({{"MACHINE", "0x4f54"}});
  const auto twice = link({{"a.o", a}, {"b.o", a}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "b.o:(.text+0x0): duplicate symbol 'start', first defined at a.o:(.text+0x0)");
  // The first object is accepted and the second named, although both messages could be about the
  // pair: each object is checked against the machine and not against its neighbour.
  const auto machines = link({{"a.o", a}, {"other.o", other}});
  ASSERT_FALSE(machines);
  EXPECT_EQ(machines.error().message(), "other.o: e_machine 20308 is not Ostrel's (0x4f53)");
  dovra_elf::LinkOptions options;
  // Symbols from the options are defined before those of the objects, so the object's `start` is
  // the one reported as the duplicate.
  options.definitions = {{"start", 1}};
  const auto defsym = link({{"a.o", a}}, options);
  ASSERT_FALSE(defsym);
  EXPECT_EQ(defsym.error().message(), "a.o:(.text+0x0): duplicate symbol 'start', first defined at --defsym");
  // A name from an object reaches a message escaped, wherever it stands.
  const Bytes escape = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: "\e]0;t\a", Type: SHT_PROGBITS, Flags: [SHF_ALLOC], Size: 4}
Symbols:
  - {Name: "start\e[2J", Section: "\e]0;t\a", Binding: STB_GLOBAL}
)");
  // The file name, the section name and the symbol name each hold an ESC byte, and the section
  // name a BEL too. Control bytes come out as \x1b and \x07 while the printable characters after
  // them stay, so a message can't send commands to a terminal.
  const auto escaped = link({{"\x1b.o", escape}, {"b.o", escape}});
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(),
            "b.o:(\\x1b]0;t\\x07+0x0): duplicate symbol 'start\\x1b[2J', first defined at "
            "\\x1b.o:(\\x1b]0;t\\x07+0x0)");
  // Starts from fresh options, since the definition of `start` above would make this link fail for
  // another reason.
  options = {};
  // The next multiple of 0x80000000 after 0x80000001 is 0x100000000, which no longer fits in 32
  // bits. Rounding up without a check would wrap to address 0.
  options.base = 0x80000001;
  const auto overflow = link({{"a.o", small_object({{"TEXT", ", ShAddrAlign: 0x80000000"}})}}, options);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "a.o:(.text): aligned address overflow");
  options = {};
  // One less than the 8 bytes of .text, so the limit is tested right at its edge.
  options.max_image_size = 7;
  const auto large = link({{"a.o", a}}, options);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "image of 8 bytes is larger than the limit of 7");
  const Bytes garbage{'n', 'o', 't', ' ', 'e', 'l', 'f'};
  // Seven bytes are fewer than any ELF header has. The escape in the file name must be handled on
  // this path as well, where no section or symbol has been read.
  const auto not_elf = link({{"x\x1b[2J.o", garbage}});
  ASSERT_FALSE(not_elf);
  EXPECT_EQ(not_elf.error().message(), "x\\x1b[2J.o: not an ELF file");
}

// Bad layouts, each a Json error.
TEST(Layout, RefusesMalformedLayoutsNamingWhere) {
  // The first row shows how places are counted: lines and columns start at 1, and the column is
  // that of the last character read, here the closing quote of "inputs" at 23. Errors in valid
  // JSON name the key instead, such as sections[0].align.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"sections\": [\n  {\"name\": \"a\" \"inputs\": []}]}",
       "l.json:2:23: not valid JSON (syntax error while parsing object - unexpected string literal; expected "
       "'}')"},
      {R"({"sections": [], "bass": 1})", "l.json: unknown key (the layout: 'bass')"},
      {R"({"sections": [{"name": "a", "inputs": ["*"], "align": 3}]})",
       "l.json: alignment not a power of two (sections[0].align: 3)"},
      {R"({"sections": [{"name": "a", "inputs": ["*"], "address": 1.5}]})",
       "l.json: not a whole number, nor a string such as \"0x1000\", \"4096\" or \"4K\" "
       "(sections[0].address)"},
      {R"({"sections": [{"name": "a", "inputs": ["*"], "keep": 1}]})",
       "l.json: not true or false (sections[0].keep)"},
      {R"({"sections": [{"name": "a", "inputs": ["*"], "address": 16, "align": 4}]})",
       "l.json: an alignment or a fixed address, not both (sections[0])"},
      {R"({"base": 4294967296, "sections": []})", "l.json: number too large (base: 4294967296 > 4294967295)"},
      {R"({"sections": [{"name": "a", "inputs": []}]})",
       "l.json: 'inputs' must be a list of one or more name patterns (sections[0])"},
      {R"({"sections": [[[[[[[[[[]]]]]]]]]]})", "l.json: nested too deeply (more than 8 levels)"},
      {R"({"sections": [{"name": "a", "inputs": ["*"], "name": "b"}]})", "l.json: key given twice ('name')"},
      {R"({"base": 1e99999, "sections": []})", "l.json: not valid JSON (number overflow parsing '1e99999')"},
  };
  for (const auto& [text, message] : cases) {
    const auto layout = dovra_elf::parse_layout(text, "l.json");
    ASSERT_FALSE(layout) << text;
    // The kind sets layout errors apart from those of objects and links, whether the JSON itself
    // is broken or its contents make no sense.
    EXPECT_EQ(layout.error().kind(), ElfError::Kind::Json);
    EXPECT_EQ(layout.error().message(), message);
  }
  const auto syntax = dovra_elf::parse_layout("{\n\n   x", "l.json");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().json_error()->line, 3u);
  EXPECT_EQ(syntax.error().json_error()->column, 4u);
}

TEST(Layout, RefusesOverlappingFixedAddressesAndUnplacedSections) {
  const Bytes a = small_object(
      {{"SECTIONS",
        R"(  - {Name: .data, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_WRITE], Content: "00"})"}});
  dovra_elf::LinkOptions options;
  // .text has 8 bytes at 256 and so ends at 264 (0x108), while "d" is to start at 260 (0x104).
  // parse_layout can't know this, as the sizes come with the objects.
  options.layout = *dovra_elf::parse_layout(
      R"({"sections": [{"name": "t", "inputs": [".text"], "address": 256},
                       {"name": "d", "inputs": [".data"], "address": 260}]})",
      "l.json");
  const auto overlap = link({{"a.o", a}}, options);
  ASSERT_FALSE(overlap);
  // The link finds the overlap, but the layout is at fault, so the error is of the Json kind and
  // names the layout's file.
  EXPECT_EQ(overlap.error().kind(), ElfError::Kind::Json);
  EXPECT_EQ(overlap.error().message(),
            "l.json: output section 'd' at 0x104 overlaps what lies before it (up to 0x108)");
  options.layout =
      *dovra_elf::parse_layout(R"({"sections": [{"name": "t", "inputs": [".text"]}]})", "l.json");
  // With orphans refused, a section that no rule takes is an error. By default it would be placed
  // in its group, as the test of orphans below shows.
  options.place_orphans = false;
  const auto unplaced = link({{"a.o", a}}, options);
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error().message(), "a.o:(.data): no output section of l.json takes this section");
}

// Each way to write a layout number, as the base: what it reads as, or nothing when refused.
TEST(Layout, NumbersAreIntegersOrDecimalHexadecimalAndSuffixedStrings) {
  // The strings hold the number as it stands in the JSON, with its own quotes when it is a string.
  // K and M multiply by 2^10 and 2^20: "0x10K" is 16 * 1024 = 0x4000. "4095M" is the largest whole
  // number of M that fits in 32 bits and "4096M", being 2^32, is refused. "0x4000000000000000K"
  // would be 2^72, which wraps to 0 in 64 bits if multiplied unchecked.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"4096", 4096},
      {R"("4096")", 4096},
      {R"("0x1000")", 0x1000},
      {R"("0X1f")", 0x1f},
      {R"("4K")", 4096},
      {R"("0x10K")", 0x4000},
      {R"("3M")", 3 << 20},
      {R"("4095M")", 4095u << 20},
      {R"("4096M")", {}},
      {R"("0xffffffff")", ~0u},
      {R"("0x100000000")", {}},
      {R"("")", {}},
      {R"("0x")", {}},
      {R"("K")", {}},
      {R"("4k")", {}},
      {R"("4KM")", {}},
      {R"("-1")", {}},
      {R"(" 1")", {}},
      {R"("1.5")", {}},
      {"-1", {}},
      {R"("99999999999999999999")", {}},
      {R"("0x4000000000000000K")", {}},
      {"true", {}},
  };
  for (const auto& [number, expected] : cases) {
    SCOPED_TRACE(number);
    const auto layout =
        dovra_elf::parse_layout(std::string(R"({"sections": [], "base": )") + number + "}", "l.json");
    if (!expected) {
      ASSERT_FALSE(layout);
      // The two refusals, "not a whole number" and "number too large", both begin with n. The
      // check accepts either and still catches an error about something else, such as broken JSON.
      EXPECT_TRUE(layout.error().message().starts_with("l.json: n")) << layout.error().message();
      continue;
    }
    ASSERT_TRUE(layout) << layout.error().message();
    EXPECT_EQ(layout->base, expected);
  }
}

// Sections no rule takes follow the layout's output sections in the default
// groups, or join the layout's own output section of that name.
TEST(Layout, OrphansArePlacedInTheDefaultGroupsAfterTheLayoutsSections) {
  // .text goes into an output section that the layout calls .rodata. That is the name of the
  // default group of .rodata.str, so this orphan has a section of the layout to join, while
  // .bss.extra has none and needs a new one at the end.
  const Bytes a = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "01"}
  - {Name: .data, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_WRITE], Content: "02"}
  - {Name: .bss.extra, Type: SHT_NOBITS, Flags: [SHF_ALLOC, SHF_WRITE], Size: 4}
  - {Name: .rodata.str, Type: SHT_PROGBITS, Flags: [SHF_ALLOC], Content: "03"}
)");
  dovra_elf::LinkOptions options;
  options.layout = *dovra_elf::parse_layout(R"({"sections": [{"name": ".rodata", "inputs": [".text"]},
                                                             {"name": "d", "inputs": [".data"]}]})",
                                            "l.json");
  const auto image = link({{"a.o", a}}, options);
  ASSERT_TRUE(image) << image.error().message();
  std::vector<std::tuple<std::string, std::string, std::uint32_t, bool>> placed;
  for (const auto& out : image->sections)
    for (const auto& in : out.inputs) placed.emplace_back(out.name, in.name, in.address, in.orphan);
  // .rodata.str joins the layout's .rodata after .text, at address 1, and pushes "d" to 2. The
  // last field is the orphan mark: true for the two sections that no rule took. .bss gets address
  // 3 but adds no byte to the image.
  EXPECT_EQ(placed, (std::vector<std::tuple<std::string, std::string, std::uint32_t, bool>>{
                        {".rodata", ".text", 0, false},
                        {".rodata", ".rodata.str", 1, true},
                        {"d", ".data", 2, false},
                        {".bss", ".bss.extra", 3, true}}));
  EXPECT_EQ(image->bytes, (Bytes{1, 3, 2}));
}

// An archive's bytes put together by hand, for what ar never writes: a
// long-name table (`names`) and members that each name a place in it.
Bytes hand_archive(const std::string& names,
                   const std::vector<std::pair<std::string, std::string>>& members) {
  // A member header is 60 bytes of text: 16 for the name, 32 for date, owner, group and mode, 10
  // for the size and 2 that end it. The fields are padded with spaces, so the two resize calls
  // keep the rest in its columns.
  const auto header = [](std::string name, std::size_t size) {
    name.resize(16, ' ');
    std::string size_field = std::to_string(size);
    size_field.resize(10, ' ');
    return name + std::string("0           0     0     644     ") + size_field + "`\n";
  };
  // The member called "//" is the table of long names, and a member whose name field is "/9" has
  // its name at offset 9 of it. Contents of odd length are followed by a newline, as headers start
  // at even offsets; the size field doesn't count it.
  std::string text = "!<arch>\n" + header("//", names.size()) + names + (names.size() % 2 != 0 ? "\n" : "");
  for (const auto& [field, bytes] : members)
    text += header(field, bytes.size()) + bytes + (bytes.size() % 2 != 0 ? "\n" : "");
  return {text.begin(), text.end()};
}

TEST(Archive, MemberNamesAreReadWholeAndBounded) {
  // Names stored with their directory (ar's P) are distinct, up to the last slash.
  {
    test_support::TempDir temp;
    temp.mkdir("sub");
    for (const char* name : {"sub/a.o", "sub/b.o"}) {
      // The two files end up in the same archive under sub/, so the list of placed files below can
      // show that the directory is part of the name.
      const Bytes bytes = defining(name == std::string("sub/a.o") ? "a" : "b");
      temp.write(name, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }
    // Run through a shell for the cd: with P, ar stores the path as given on its command line, so
    // the archive must be made from within the directory to get sub/a.o and not the full path.
    const auto run = test_support::run_process(
        {"/bin/sh", "-c", "cd " + temp.path().string() + " && " + AR + " rcsP lib.a sub/a.o sub/b.o"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bytes = test_support::read_file(temp / "lib.a");
    const auto image =
        link({{"main.o", defining("main", {"a", "b"})}, {"lib.a", Bytes(bytes.begin(), bytes.end())}});
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(placed_files(*image), (std::vector<std::string>{"main.o", "lib.a(sub/a.o)", "lib.a(sub/b.o)"}));
  }
  const Bytes g = defining("g");
  const std::string member(g.begin(), g.end());
  // Above the limit of 65536 bytes for one name, while long_name, at 61440 bytes, is below it and
  // is refused for the sum instead.
  const std::string megabyte(1 << 20, 'n');
  const std::string long_name(60 * 1024, 'n');
  std::vector<std::pair<std::string, std::string>> shared_huge(1000, {"/0", member.substr(0, 64)});
  // Each member costs the archive 124 bytes (a header and 64 bytes of contents) but names 61440.
  // The whole archive has 185510 bytes, which four such names already exceed at 245760. The rule
  // keeps the memory for names in proportion to the file, however many members share one.
  std::vector<std::pair<std::string, std::string>> shared_long(1000, {"/0", member.substr(0, 64)});
  // The header offsets can be added up: 8 bytes of magic, 60 of the table's header, then the table
  // padded to an even length. "first.o/\nlast.o/" has 16 bytes, so the member's header is at 84 =
  // 0x54; with the 9 bytes of "first.o/\n" and one of padding it is at 78 = 0x4e.
  const struct {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"a long name and a directory", hand_archive("sub/long_member_name.o/\n", {{"/0", member}}), ""},
      {"the last long name without its newline", hand_archive("first.o/\nlast.o/", {{"/9", member}}),
       "lib.a: long name without its ending newline (offset 0x9, header at 0x54)"},
      {"a long name past the table", hand_archive("first.o/\n", {{"/10", member}}),
       "lib.a: long name past the long-name table (offset 0xa, table size 0x9, header at 0x4e)"},
      {"a one-megabyte name shared by a thousand members", hand_archive(megabyte + "/\n", shared_huge),
       "lib.a: member name too long (longer than 65536 bytes, header at 0x100046)"},
      {"a long name shared until the names outgrow the archive", hand_archive(long_name + "/\n", shared_long),
       "lib.a(" + long_name + "): member names together longer than the archive"},
      {"a name field that is no number", hand_archive("x/\n", {{"/x", member}}),
       "lib.a: malformed member header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = link({{"main.o", defining("main", {"g"})}, {"lib.a", c.bytes}});
    // An empty message marks the row that must link. Its name holds a slash of its own, so the
    // name must end at the slash before the newline and not at the first one.
    if (c.message.empty()) {
      ASSERT_TRUE(image) << image.error().message();
      EXPECT_EQ(placed_files(*image), (std::vector<std::string>{"main.o", "lib.a(sub/long_member_name.o)"}));
      continue;
    }
    ASSERT_FALSE(image);
    // The failure text is cut because one of the messages contains a name of 61440 characters.
    EXPECT_TRUE(image.error().message().starts_with(c.message)) << image.error().message().substr(0, 200);
    ASSERT_NE(image.error().object_error(), nullptr);
  }
}

// An object of `binding` references (4 bytes each) to `refs`, defining nothing.
// An object whose 4-byte .text defines `name` and refers to it with a 32-bit
// datum at offset 2, which the section cannot hold.
Bytes reaching_past(const std::string& name) {
  // The datum would cover bytes 2 to 5 of a 4-byte section. The symbol itself is defined, so the
  // object passes the checks of its tables and of undefined symbols and is refused when
  // relocations are applied.
  return object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Size: 4}
  - {Name: .rela.text, Type: SHT_RELA, Link: .symtab, Info: .text, Relocations: [{Offset: 2, Symbol: )" +
                name + R"(, Type: 4}]}
Symbols:
  - {Name: )" + name +
                R"(, Section: .text, Binding: STB_GLOBAL}
)");
}

// Unlike defining(), this takes a name several times: each mention becomes a reference 4 bytes
// further on, so one symbol can be missed at many places. `binding` applies to all the symbols
// alike.
Bytes referring(const std::vector<std::string>& refs, const char* binding) {
  std::string relocations, symbols;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    relocations += (i == 0 ? "" : ", ") + std::string("{Offset: ") + std::to_string(4 * i) +
                   ", Symbol: " + refs[i] + ", Type: 4}";
    // True when refs[i] hasn't occurred before, so a repeated name gets one symbol entry that its
    // relocations share.
    if (std::find(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(i), refs[i]) ==
        refs.begin() + static_cast<std::ptrdiff_t>(i))
      symbols += "  - {Name: " + refs[i] + ", Binding: " + binding + "}\n";
  }
  return object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Size: )" +
                std::to_string(4 * refs.size()) + R"(}
  - {Name: .rela.text, Type: SHT_RELA, Link: .symtab, Info: .text, Relocations: [)" +
                relocations + R"(]}
Symbols:
)" + symbols);
}

// A weak reference alone isn't a reason to take a member from an archive, even one that defines
// the name. The second link differs in the binding only, which rules out a fault in the archive as
// the cause.
TEST(Archive, AWeakReferenceJoinsNoMemberAndResolvesToZero) {
  const Bytes lib = archive({{"g.o", defining("g")}});
  const auto image = link({{"main.o", referring({"g"}, "STB_WEAK")}, {"lib.a", lib}});
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(placed_files(*image), std::vector<std::string>{"main.o"});
  EXPECT_EQ(image->bytes, Bytes(4, 0));
  // The same reference, not weak, joins it.
  const auto strong = link({{"main.o", referring({"g"}, "STB_GLOBAL")}, {"lib.a", lib}});
  ASSERT_TRUE(strong) << strong.error().message();
  EXPECT_EQ(placed_files(*strong), (std::vector<std::string>{"main.o", "lib.a(g.o)"}));
}

TEST(Link, AStrongDefinitionBeatsAWeakOneInEitherOrder) {
  // The weak `f` is at 4 in a section of 8 bytes and the strong one at 0 in a section of 4.
  // Whichever is chosen, in either order, its address tells: the strong one is at 8 or 0, the weak
  // one would be at 4 or 8.
  const Bytes weak = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Size: 8}
Symbols:
  - {Name: f, Section: .text, Binding: STB_WEAK, Value: 4}
)");
  const Bytes strong = defining("f");
  for (const bool weak_first : {true, false}) {
    SCOPED_TRACE(weak_first ? "weak first" : "strong first");
    const auto image = weak_first ? link({{"weak.o", weak}, {"strong.o", strong}})
                                  : link({{"strong.o", strong}, {"weak.o", weak}});
    ASSERT_TRUE(image) << image.error().message();
    // Two definitions give one entry in the list. The weak object's section stays in the image;
    // only its symbol yields.
    ASSERT_EQ(image->symbols.size(), 1u);
    EXPECT_EQ(image->symbols[0].file, "strong.o");
    EXPECT_FALSE(image->symbols[0].weak);
    // With weak.o first, strong.o's .text follows its 8 bytes.
    EXPECT_EQ(image->symbols[0].address, weak_first ? 8u : 0u);
  }
}

TEST(Link, ARelocationIsBoundedByItsOwnSectionNotTheRestOfTheImage) {
  // a.o's 4-byte .text is followed by b.o's: a 4-byte write at offset 4 would land in b.o's bytes.
  const Bytes a = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], AddressAlign: 4, Content: "00000000"}
  - {Name: .rela.text, Type: SHT_RELA, Link: .symtab, Info: .text,
     Relocations: [{Offset: 4, Symbol: a, Type: 4}]}
Symbols:
  - {Name: a, Section: .text, Binding: STB_GLOBAL}
)");
  // The image has 8 bytes, so a check against its end alone would let the write at 4..8 through
  // and change b.o.
  const auto image = link({{"a.o", a}, {"b.o", defining("b")}});
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(),
            "a.o:(.text+0x4): relocation outside section against 'a'\n1 relocation refused");
}

TEST(Link, GarbageCollectionChecksOnlyTheReferencesItKeeps) {
  const Bytes a = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "00000000"}
  - {Name: .text.unused, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "00000000"}
  - {Name: .rela.text.unused, Type: SHT_RELA, Link: .symtab, Info: .text.unused,
     Relocations: [{Offset: 0, Symbol: missing, Type: 4}]}
Symbols:
  - {Name: _start, Section: .text, Binding: STB_GLOBAL}
  - {Name: missing, Binding: STB_GLOBAL}
)");
  dovra_elf::LinkOptions options;
  options.entry = "_start";
  // The entry is set here too, to show that naming one drops nothing by itself: .text.unused is
  // kept and its reference to `missing` counts.
  const auto kept = link({{"a.o", a}}, options);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "a.o:(.text.unused+0x0): undefined symbol 'missing'");
  // The collection has to come before undefined symbols are reported. .text.unused goes, and with
  // it the one place that refers to `missing`, which then isn't in the image's symbols either.
  options.gc_sections = true;
  const auto collected = link({{"a.o", a}}, options);
  ASSERT_TRUE(collected) << collected.error().message();
  EXPECT_EQ(collected->bytes, Bytes(4, 0));
  for (const auto& s : collected->symbols) EXPECT_NE(s.name, "missing");
}

// Every error of a link at once: each row's whole first line and its count of lines.
TEST(Link, ReportsEveryErrorOfARunEachStartingWithItsPlace) {
  const Bytes lib = archive({{"g.o", defining("g", {"absent"})}});
  // A row gives the inputs and the error limit, then the first line in full and the number of
  // lines. Five references to one symbol make 4 lines: the error, two further places and a line
  // that counts the other 2. Three undefined symbols with a limit of 2 make 3: two errors and the
  // count of those held back.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> inputs;
    std::size_t limit;
    std::string first_line;
    std::size_t lines;
  } cases[] = {
      {"two undefined symbols, each with two places",
       {{"a.o", referring({"f", "h", "f"}, "STB_GLOBAL")}, {"b.o", referring({"h"}, "STB_GLOBAL")}},
       20,
       "a.o:(.text+0x0): undefined symbol 'f'",
       4},
      {"more places than are shown",
       {{"a.o", referring({"f", "f", "f", "f", "f"}, "STB_GLOBAL")}},
       20,
       "a.o:(.text+0x0): undefined symbol 'f'",
       4},
      {"a duplicate and an undefined symbol",
       {{"a.o", defining("d", {"f"})}, {"b.o", defining("d")}},
       20,
       "b.o:(.text+0x0): duplicate symbol 'd', first defined at a.o:(.text+0x0)",
       2},
      {"a member's undefined symbol",
       {{"main.o", referring({"g"}, "STB_GLOBAL")}, {"libk.a", lib}},
       20,
       "libk.a(g.o):(.text+0x0): undefined symbol 'absent'",
       1},
      {"past the error limit",
       {{"a.o", referring({"f", "h", "k"}, "STB_GLOBAL")}},
       2,
       "a.o:(.text+0x0): undefined symbol 'f'",
       3},
      {"two refused relocations in two objects",
       {{"a.o", reaching_past("f")}, {"b.o", reaching_past("g")}},
       20,
       "a.o:(.text+0x2): relocation outside section against 'f'",
       3},
      {"refused relocations past the error limit, all counted",
       {{"a.o", reaching_past("f")}, {"b.o", reaching_past("g")}},
       1,
       "a.o:(.text+0x2): relocation outside section against 'f'",
       3},
  };
  // Two threads share the objects out (a large link's way): the same errors, in the same order.
  for (const auto& c : cases)
    for (const std::size_t threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      dovra_elf::LinkOptions options;
      options.error_limit = c.limit;
      options.threads = threads;
      // The threads of this row may finish in either order, so the first line being the same for 1
      // and 2 shows that errors are put in order before they are reported.
      const auto image = link(c.inputs, options);
      ASSERT_FALSE(image);
      const std::string message = image.error().message();
      EXPECT_EQ(message.substr(0, message.find('\n')), c.first_line) << message;
      // The message doesn't end in a newline, so there is one line more than there are newlines.
      EXPECT_EQ(std::ranges::count(message, '\n') + 1, static_cast<std::ptrdiff_t>(c.lines)) << message;
    }
  const auto both =
      link({{"a.o", referring({"f", "h", "f"}, "STB_GLOBAL")}, {"b.o", referring({"h"}, "STB_GLOBAL")}});
  ASSERT_FALSE(both);
  // Errors are grouped by symbol, in the order of the first reference to each. The second place of
  // `f` in a.o and the reference to `h` from b.o stand under their symbols and not in a line of
  // their own.
  EXPECT_EQ(both.error().message(),
            "a.o:(.text+0x0): undefined symbol 'f'\n>>> also referred to from a.o:(.text+0x8)\n"
            "a.o:(.text+0x4): undefined symbol 'h'\n>>> also referred to from b.o:(.text+0x0)");
  dovra_elf::LinkOptions limited;
  limited.error_limit = 1;
  // The limit counts symbols, not places. `f` is shown with three of its five places although the
  // limit is 1, while `h` and `k` are the 2 errors not shown.
  const auto many = link({{"a.o", referring({"f", "f", "f", "f", "f", "h", "k"}, "STB_GLOBAL")}}, limited);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(),
            "a.o:(.text+0x0): undefined symbol 'f'\n>>> also referred to from a.o:(.text+0x4)\n"
            ">>> also referred to from a.o:(.text+0x8)\n>>> and 2 more places\n"
            "2 more errors not shown (error limit 1)");
  for (const std::size_t threads : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    dovra_elf::LinkOptions shared;
    shared.threads = threads;
    const auto refused = link({{"a.o", reaching_past("f")}, {"b.o", reaching_past("g")}}, shared);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "a.o:(.text+0x2): relocation outside section against 'f'\n"
              "b.o:(.text+0x2): relocation outside section against 'g'\n2 relocations refused");
    // Now one refusal is shown and the other held back, but the last line still counts both.
    shared.error_limit = 1;
    const auto counted = link({{"a.o", reaching_past("f")}, {"b.o", reaching_past("g")}}, shared);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().message(),
              "a.o:(.text+0x2): relocation outside section against 'f'\n"
              "1 more error not shown (error limit 1)\n2 relocations refused");
  }
}

TEST(Archive, WholeArchivesUndefinedSymbolsAndWhyMembersJoined) {
  const Bytes lib = archive({{"f.o", defining("f", {"g"})}, {"g.o", defining("g")}, {"u.o", defining("u")}});
  const Bytes main_object = defining("main", {"f"});
  const auto image = link({{"main.o", main_object}, {"libk.a", lib}});
  ASSERT_TRUE(image) << image.error().message();
  // One record per member that joined, in joining order: which member, for which symbol, and who
  // wanted it. g.o was wanted by another member, so the records can be followed back to main.o.
  ASSERT_EQ(image->extracted.size(), 2u);
  EXPECT_EQ(std::tie(image->extracted[0].member, image->extracted[0].symbol, image->extracted[0].wanted_by),
            std::tie("libk.a(f.o)", "f", "main.o"));
  EXPECT_EQ(std::tie(image->extracted[1].member, image->extracted[1].symbol, image->extracted[1].wanted_by),
            std::tie("libk.a(g.o)", "g", "libk.a(f.o)"));
  dovra_elf::LinkOptions options;
  // Names wanted from the start, as if something referred to them. u.o joins though no object
  // mentions `u`, and it comes last because the archive has it last.
  options.undefined = {"u", "nowhere"};  // -u needs no definition
  const auto asked = link({{"main.o", main_object}, {"libk.a", lib}}, options);
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(placed_files(*asked),
            (std::vector<std::string>{"main.o", "libk.a(f.o)", "libk.a(g.o)", "libk.a(u.o)"}));
  EXPECT_EQ(asked->extracted[2].wanted_by, "-u");
  // The third field is the group, here none, and the fourth takes the archive whole. No object
  // asks for anything, and the three members join in archive order with the option given as the
  // reason.
  std::vector<dovra_elf::LinkInput> whole{{"libk.a", lib, 0, true}};
  const auto all = dovra_elf::link(whole, {});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(placed_files(*all), (std::vector<std::string>{"libk.a(f.o)", "libk.a(g.o)", "libk.a(u.o)"}));
  EXPECT_EQ(all->extracted[0].wanted_by, "--whole-archive");
}

// Sections in memory regions: .text (8 bytes) in flash, .data (4 bytes, a
// reference to .text's `start`) in sram and loaded after .text in flash, .bss
// (16 bytes) in sram after .data. Each row sizes the regions.
TEST(Layout, SectionsFillTheirMemoryRegionsAndAnOverflowIsRefusedByHowMuch) {
  // The relocation refers to `value`, which is .data's own start, so the bytes show whether the
  // linker uses the address where .data runs or the one where it is loaded.
  const Bytes a = object(R"(--- !ELF
FileHeader: {Class: ELFCLASS64, Data: ELFDATA2LSB, Type: ET_REL, Machine: 0x4f53}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], AddressAlign: 4, Content: "1111111111111111"}
  - {Name: .data, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_WRITE], AddressAlign: 4, Content: "00000000"}
  - {Name: .rela.data, Type: SHT_RELA, Link: .symtab, Info: .data, Relocations: [{Offset: 0, Symbol: value, Type: 4}]}
  - {Name: .bss, Type: SHT_NOBITS, Flags: [SHF_ALLOC, SHF_WRITE], AddressAlign: 4, Size: 16}
Symbols:
  - {Name: start, Section: .text, Binding: STB_GLOBAL}
  - {Name: value, Section: .data, Binding: STB_GLOBAL}
)");
  // The lengths are put in as JSON strings, so a row may write them in any form a layout number
  // has. The rule for .bss names no region, and the test expects it in sram, after .data.
  const auto layout_of = [](const std::string& flash, const std::string& sram) {
    return dovra_elf::parse_layout(R"({"base": "0x1000", "memory": [
        {"name": "flash", "origin": "0x1000", "length": ")" +
                                       flash + R"(", "attributes": "rx"},
        {"name": "sram", "origin": "0x8000", "length": ")" +
                                       sram + R"(", "attributes": "rwx"}],
      "sections": [{"name": ".text", "inputs": [".text"], "region": "flash"},
                   {"name": ".data", "inputs": [".data"], "region": "sram", "load_region": "flash"},
                   {"name": ".bss", "inputs": [".bss"]}]})",
                                   "mem.json");
  };
  // Flash must hold .text's 8 bytes and the 4 loaded ones of .data, 12 together; sram holds
  // .data's 4 and .bss's 16, 20 together. One byte less in either gives an overflow by 0x1. With 8
  // and 4 the overflows are 12 - 8 = 4 and 20 - 4 = 0x10, and the link reports both before it
  // stops.
  const struct {
    const char* name;
    std::string flash, sram, error;
  } cases[] = {
      {"both fit exactly", "12", "20", ""},
      {"sram overflows by one byte", "12", "19",
       "mem.json: section '.bss' overflows region 'sram' by 0x1 bytes"},
      {"the loaded bytes overflow flash by one byte", "11", "20",
       "mem.json: section '.data' (loaded) overflows region 'flash' by 0x1 bytes"},
      {"both overflow, each reported", "8", "4",
       "mem.json: section '.data' (loaded) overflows region 'flash' by 0x4 bytes\n"
       "mem.json: section '.bss' overflows region 'sram' by 0x10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = layout_of(c.flash, c.sram);
    ASSERT_TRUE(layout) << layout.error().message();
    dovra_elf::LinkOptions options;
    options.layout = *layout;
    const auto image = link({{"a.o", a}}, options);
    if (!c.error.empty()) {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_EQ(image->sections.size(), 3u);
    EXPECT_EQ(image->sections[0].address, 0x1000u);
    EXPECT_EQ(image->sections[1].address, 0x8000u);
    // .data runs at 0x8000 but its bytes are stored at 0x1000 + 8, right after .text. That is why
    // the image is 12 bytes long and doesn't stretch to sram, and why the last word in it reads
    // 0x8000.
    EXPECT_EQ(image->sections[1].load_address, 0x1008u);
    EXPECT_EQ(image->sections[1].load_region, "flash");
    EXPECT_EQ(image->sections[2].address, 0x8004u);
    EXPECT_EQ(image->sections[2].region, "sram");
    // .text, then .data's bytes where flash continues: the relocation holds .data's own address.
    EXPECT_EQ(image->bytes, (Bytes{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x00, 0x80, 0, 0}));
    ASSERT_EQ(image->regions.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
      EXPECT_EQ(image->regions[r].name, r == 0 ? "flash" : "sram");
      EXPECT_EQ(image->regions[r].used, r == 0 ? 12u : 20u);
      // The regions are sized to be filled exactly, so used and length must agree.
      EXPECT_EQ(image->regions[r].used, image->regions[r].length);
    }
  }
}

TEST(Layout, RefusesMalformedMemoryRegions) {
  // In the third row the region starts 256 bytes below 2^32, so 256 is the largest length it can
  // have and 257 is refused. In the first, "b" lies wholly inside "a".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"memory": [{"name": "a", "origin": 0, "length": 16}, {"name": "b", "origin": 8, "length": 8}],
           "sections": []})",
       "m.json: memory regions overlap ('a' and 'b')"},
      {R"({"memory": [{"name": "a", "origin": 0, "length": 16}], "sections": [{"name": "x", "inputs": ["*"],
           "region": "b"}]})",
       "m.json: no memory region of that name (sections[0].region: 'b')"},
      {R"({"memory": [{"name": "a", "origin": "0xffffff00", "length": "0x101"}], "sections": []})",
       "m.json: number too large (memory[0].length: 257 > 256)"},
      {R"({"memory": [{"name": "a", "origin": 0, "length": 1, "attributes": "rq"}], "sections": []})",
       "m.json: attributes are letters r, w, x, a and ! (memory[0].attributes)"},
      {R"({"memory": [{"name": "a", "length": 1}], "sections": []})",
       "m.json: missing key (memory[0]: 'origin')"},
  };
  for (const auto& [text, message] : cases) {
    const auto layout = dovra_elf::parse_layout(text, "m.json");
    ASSERT_FALSE(layout) << text;
    EXPECT_EQ(layout.error().message(), message);
  }
}

// The objects written to files, each given as its bytes and an open
// descriptor of its file, as the command gives large inputs: contents and
// relocations are then read from the file.
struct InFiles {
  // Holds the files that the descriptors belong to, so an InFiles must live until the link that
  // reads from them has returned.
  test_support::TempDir temp;
  // In the order of the objects, as link_from pairs them by index.
  std::vector<int> descriptors;
  InFiles(const std::vector<std::pair<std::string, Bytes>>& objects) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const Bytes& bytes = objects[i].second;
      // The files are named by index, so an object's name needn't be a usable or distinct file
      // name. The link takes the name for its messages from LinkInput and not from the file.
      const auto path =
          temp.write(std::to_string(i), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      descriptors.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
  }
  // Runs before `temp` is destroyed, so the descriptors are closed while their directory still
  // exists.
  ~InFiles() {
    for (const int fd : descriptors) ::close(fd);
  }
  // A copy would close the same descriptors a second time, by when their numbers may belong to
  // other files.
  InFiles(const InFiles&) = delete;
  InFiles& operator=(const InFiles&) = delete;
};

// Like link(), with a descriptor for each object in the last field of its input. `descriptors`
// must have at least as many entries as `objects`.
dovra_elf::Result<dovra_elf::Image> link_from(const std::vector<std::pair<std::string, Bytes>>& objects,
                                              const std::vector<int>& descriptors,
                                              dovra_elf::LinkOptions options = {}) {
  std::vector<dovra_elf::LinkInput> inputs;
  for (std::size_t i = 0; i < objects.size(); ++i)
    inputs.push_back({objects[i].first, objects[i].second, 0, false, descriptors[i]});
  return dovra_elf::link(inputs, options);
}

// A table of `count` relocations of `start`, the one at `at` replaced.
std::string long_table(std::size_t count, std::size_t at, const std::string& entry) {
  // The numbering is that of the whole table, as small_object has entry 0 already: `at` is the
  // index the replaced entry gets. An empty `entry` leaves that one out and makes the table one
  // shorter.
  std::string relocations;
  for (std::size_t i = 1; i < count; ++i)
    relocations += i == at ? entry : ", {Offset: 0, Symbol: start, Type: 0}";
  return relocations;
}

// Read from files a slice at a time, a link gives the very image or errors
// it gives read in place: archive members (which lie past their headers),
// garbage collection and undefined symbols (which go through the
// relocations before they are applied), tables longer than a slice (4096),
// and a symbol index past the symbols found in a later slice, or in a member
// that never joins the link. Two threads share the objects out even when
// there is no relocation to share (ThreadSanitizer's build runs this).
TEST(Link, ObjectsReadFromTheirFilesLinkAsTheirBytesInPlace) {
  // Three sets of options, one for each kind of row: collection from the root `main`, the machine
  // named, and two threads.
  dovra_elf::LinkOptions gc;
  gc.gc_sections = true;
  gc.entry = "main";
  dovra_elf::LinkOptions ostrel;
  ostrel.machine = 0x4f53;
  dovra_elf::LinkOptions two;
  two.threads = 2;
  const Bytes lib = archive({{"g.o", defining("g")}, {"f.o", defining("f", {"g"})}});
  // No result is written down in a row, as the link in place gives the one to compare with. With
  // slices of 4096 entries, entry 8000 is in the second slice and 8500 in the third. In the row of
  // two refusals the first is at 4200, and the second table starts at 4500, which puts the other
  // at 4499 + 4000 = 8499.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> objects;
    dovra_elf::LinkOptions options;
  } cases[] = {
      {"archive members", {{"main.o", defining("main", {"f"})}, {"libk.a", lib}}, {}},
      {"garbage collection", {{"main.o", defining("main", {"f"})}, {"libk.a", lib}}, gc},
      {"an undefined symbol", {{"main.o", defining("main", {"f", "absent"})}, {"libk.a", lib}}, {}},
      {"a table of three slices, 32- and 64-bit",
       {{"a.o",
         small_object({{"RELOCATIONS", long_table(9000, 8000, ", {Offset: 4, Symbol: start, Type: 4}")}})},
        {"b.o", small_object({{"CLASS", "ELFCLASS32"}, {"RELOCATIONS", long_table(5000, 4500, "")}})}},
       ostrel},
      {"refusals in the second and third slices",
       {{"a.o", small_object({{"RELOCATIONS",
                               long_table(4500, 4200, ", {Offset: 4, Symbol: start, Type: 7, Addend: 2}") +
                                   long_table(5000, 4000, ", {Offset: 6, Symbol: start, Type: 4}")}})}},
       ostrel},
      {"a symbol index past the symbols in a table garbage collection drops",
       {{"a.o",
         small_object({{"SECTIONS",
                        "  - {Name: .text.unused, Type: SHT_PROGBITS, Flags: [SHF_ALLOC], Content: \"00\"}\n"
                        "  - {Name: .rela.text.unused, Type: SHT_RELA, Link: .symtab, Info: .text.unused,\n"
                        "     Relocations: [{Offset: 0, Symbol: 9, Type: 1}]}"}})}},
       [] {
         // Made in place because this row alone needs both the machine and a collection, from the
         // root `start`.
         dovra_elf::LinkOptions o;
         o.machine = 0x4f53;
         o.gc_sections = true;
         o.entry = "start";
         return o;
       }()},
      {"a member that never joins, with a symbol index past its symbols",
       {{"main.o", defining("main")},
        {"libbad.a",
         archive({{"bad.o", small_object({{"RELOCATIONS", ", {Offset: 0, Symbol: 9, Type: 1}"}})}})}},
       {}},
      {"two threads, a scratch each, and no relocation to share",
       {{"a.o", defining("a")}, {"b.o", defining("b")}},
       two},
      {"a symbol index past the symbols in the third slice",
       {{"a.o",
         small_object({{"RELOCATIONS", long_table(9000, 8500, ", {Offset: 4, Symbol: 9, Type: 4}")}})}},
       ostrel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in_place = link(c.objects, c.options);
    // Declared inside the loop, so the files of one row are closed before those of the next are
    // made.
    const InFiles files(c.objects);
    const auto read = link_from(c.objects, files.descriptors, c.options);
    // The two must succeed or fail together. If they differ, the one that failed supplies the text
    // for the log.
    ASSERT_EQ(read.has_value(), in_place.has_value()) << (read ? in_place.error() : read.error()).message();
    if (!read) {
      // Compares the errors as wholes, which goes further than the message.
      EXPECT_EQ(read.error(), in_place.error());
      continue;
    }
    EXPECT_EQ(read->bytes, in_place->bytes);
    EXPECT_EQ(placed_files(*read), placed_files(*in_place));
    EXPECT_EQ(read->removed.size(), in_place->removed.size());
  }
}

// A file that no longer holds what its bytes say, or that cannot be read
// at an offset, is an Object error naming the object; nothing is linked
// from what was not read.
TEST(Link, AnObjectsFileThatCannotBeReadIsAnErrorNamingIt) {
  // A good object, so the errors below can come only from reading the file. Its bytes in memory
  // stay whole in both cases.
  const std::vector<std::pair<std::string, Bytes>> objects{{"a.o", small_object()}};
  {
    const InFiles files(objects);
    // Shows that the descriptor can't change the file, which is why the next step shortens it by
    // its path. The descriptor opened earlier sees the shorter file.
    ASSERT_EQ(::ftruncate(files.descriptors[0], 0), -1);  // opened for reading only
    const std::string path = (files.temp / "0").string();
    // 8 bytes don't reach past the ELF header, so the contents that the object's headers promise
    // are gone.
    ASSERT_EQ(::truncate(path.c_str(), 8), 0);
    const auto image = link_from(objects, files.descriptors);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), ElfError::Kind::Object);
    EXPECT_EQ(image.error().message(),
              "a.o: cannot be read (the file is shorter than when the link began)");
  }
  // A pipe can't be read at an offset: pread fails with ESPIPE, whose text is "Illegal seek". This
  // gives a read that fails outright, where the shortened file gave one that ends early.
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const auto image = link_from(objects, {pipe_ends[0]});
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().kind(), ElfError::Kind::Object);
  EXPECT_EQ(image.error().message(), "a.o: cannot be read (Illegal seek)");
}

}  // namespace
