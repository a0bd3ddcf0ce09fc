/*
 * Turns the bytes of one relocatable ELF object into an Object with its sections, symbols and the
 * relocation tables of loaded sections, or into an error that says where the input is wrong.
 * read_object runs the steps in a fixed order, since later ones index and subtract on the strength
 * of ranges proved earlier. Parsing works in place or on a scratch buffer that receives the
 * headers, symbols and strings. When the object has a descriptor, read_contents and table_slice
 * fetch section bytes and relocation entries later, and the spans kept in the Object then serve as
 * positions in the file.
 */
#include "object.hpp"

#include <ar.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <printable/printable.hpp>

namespace dovra_elf::linking {

// std::to_chars writes no NUL, so the end pointer it returns bounds the string. A 64-bit value
// needs at most 16 hex digits, which the buffer holds, so the conversion cannot run out of room:
// 255 gives 0xff.
std::string hex(std::uint64_t n) {
  char buffer[24];
  return "0x" + std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, n, 16).ptr);
}

std::string printable(std::string_view name) {
  return ::printable::escaped(name, ::printable::Style::Quoted);
}

// Decides what counts as loaded for the checks below: a global symbol must lie in such a section,
// and relocation tables for other sections are dropped. A header of type SHT_NULL describes no
// section, so its flags count for nothing.
bool allocated(const InputSection& section) {
  return (section.flags & SHF_ALLOC) != 0 && section.type != SHT_NULL;
}

// An index past object.sections is accepted, because errors can arise before read_sections has
// filled that vector. Such a section, like one without a name, is shown by its number, as in
// :(section 3).
std::string place(const Object& object, std::uint32_t section) {
  const std::string_view name = section < object.sections.size() ? object.sections[section].name : "";
  return printable(object.file) + ":(" +
         (name.empty() ? "section " + std::to_string(section) : printable(name)) + ")";
}

std::string place(const Object& object, std::uint32_t section, std::uint64_t offset) {
  std::string at = place(object, section);
  // The offset goes in front of the closing parenthesis, which is the last character: :(section 3)
  // with offset 16 becomes :(section 3+0x10).
  at.insert(at.size() - 1, "+" + hex(offset));
  return at;
}

namespace {

// What is wrong where: `section` 0 stands for the file as a whole.
[[gnu::cold, gnu::noinline]] ElfError object_error(const Object& object, std::uint32_t section,
                                                   std::optional<std::uint64_t> offset, const char* reason,
                                                   const std::string& numbers = {}) {
  // An absent offset and an offset of 0 differ in the message alone: the second prints +0x0, while
  // both are stored as 0 in the ObjectError. With section 0 an offset is stored but not printed.
  std::string message = section == 0 ? printable(object.file)
                        : offset     ? place(object, section, *offset)
                                     : place(object, section);
  message += ": ";
  message += reason;
  if (!numbers.empty()) message += " (" + numbers + ")";
  return ElfError::object(
      ObjectError(std::move(message), std::string(object.file), section, offset.value_or(0), reason));
}

using Fail = std::unexpected<ElfError>;

// Written without offset + size, which could wrap. For a length of 100, offset 90 takes a size of
// 10 but not 11, and offset 101 fails the first test before the subtraction could go below zero. A
// size of 0 at offset 100 fits.
bool fits(std::uint64_t length, std::uint64_t offset, std::uint64_t size) {
  return offset <= length && length - offset >= size;
}

// The headers and the file's bytes while an object is read.
struct Source {
  // Either the input's own bytes or their copy in the scratch. Offsets are the same in both, so
  // one set of checks serves the two.
  std::span<const std::uint8_t> bytes;
  Elf* elf;
  std::vector<GElf_Shdr> headers;
};

// Does no range check of its own, and subspan past the end is undefined, so check_bounds must have
// accepted the header first. The two types without bytes in the file give an empty span, whatever
// their offset and size say.
std::span<const std::uint8_t> contents(const Source& source, const GElf_Shdr& header) {
  if (header.sh_type == SHT_NOBITS || header.sh_type == SHT_NULL) return {};
  return source.bytes.subspan(header.sh_offset, header.sh_size);
}

// A string table ends in NUL, so every string in it ends inside it.
bool string_table(const Source& source, std::uint32_t index) {
  if (index >= source.headers.size() || source.headers[index].sh_type != SHT_STRTAB) return false;
  const auto bytes = contents(source, source.headers[index]);
  return !bytes.empty() && bytes.back() == 0;
}

// The string at `offset` of a table that ends in NUL, or nothing when it is
// longer than kMaxNameLength: its end is looked for that far only.
std::optional<std::string_view> string_at(std::span<const std::uint8_t> table, std::uint64_t offset) {
  const auto* start = reinterpret_cast<const char*>(table.data() + offset);
  // The caller has checked that the offset is below the table's size, or this subtraction would
  // wrap. The extra byte is for the NUL: a name of exactly kMaxNameLength bytes is accepted, and
  // one byte more is not.
  const std::size_t reach = std::min<std::uint64_t>(table.size() - offset, kMaxNameLength + 1);
  const void* end = std::memchr(start, 0, reach);
  if (end == nullptr) return std::nullopt;
  return std::string_view(start, static_cast<const char*>(end));
}

std::string too_long() {
  return "longer than " + std::to_string(kMaxNameLength) + " bytes";
}

// Names are shared only when several headers or symbols point at one string:
// their lengths together pass the file's size only when long ones are shared
// many times, which would cost their length times their number.
std::string shared_names(std::uint64_t named, const Source& source) {
  return "at least " + hex(named) + " bytes, file size " + hex(source.bytes.size());
}

// Magic, class and byte order, before libelf is given the bytes.
Result<void> check_identity(const Object& object, std::span<const std::uint8_t> bytes) {
  // The length is tested first because the lines below index the identification bytes directly.
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    return Fail(object_error(object, 0, std::nullopt, "not an ELF file"));
  if (bytes[EI_CLASS] != ELFCLASS32 && bytes[EI_CLASS] != ELFCLASS64)
    return Fail(object_error(object, 0, std::nullopt, "ELF class not supported",
                             "class " + std::to_string(bytes[EI_CLASS])));
  if (bytes[EI_DATA] != ELFDATA2LSB)
    return Fail(object_error(object, 0, std::nullopt, "not little-endian",
                             "data encoding " + std::to_string(bytes[EI_DATA])));
  return {};
}

// Both kinds of mismatch carry the same reason, e_machine, and only the message tells them apart.
// Section and offset are 0, which stands for the whole file.
ElfError machine_refused(const Object& object, std::string message) {
  return ElfError::object(ObjectError(std::move(message), std::string(object.file), 0, 0, "e_machine"));
}

// Another machine's relocation types share numbers with Ostrel's but not
// their meaning: applied as Ostrel's, they would make a wrong image.
[[gnu::cold, gnu::noinline]] ElfError machine_error(const Object& object, std::uint16_t found,
                                                    std::optional<std::uint16_t> machine) {
  const std::string number = std::to_string(found);
  const std::string message = printable(object.file) + ": e_machine " + number;
  if (machine)
    return machine_refused(object, message + " is not the machine given (" + std::to_string(*machine) + ")");
  return machine_refused(object, message + " is not Ostrel's (" + hex(kOstrelMachine) + ")");
}

Result<void> check_file_header(Object& object, const Source& source, const GElf_Ehdr& header,
                               std::optional<std::uint16_t> machine) {
  if (header.e_type != ET_REL)
    return Fail(object_error(object, 0, std::nullopt, "not a relocatable object",
                             "e_type " + std::to_string(header.e_type)));
  object.machine = header.e_machine;
  // A machine given by the caller replaces kOstrelMachine and does not add to it: an object marked
  // kOstrelMachine is then refused unless the two numbers are equal.
  if (header.e_machine != machine.value_or(kOstrelMachine))
    return Fail(machine_error(object, header.e_machine, machine));
  if (header.e_shnum == 0 && header.e_shoff == 0)
    return Fail(object_error(object, 0, std::nullopt, "no sections"));
  // A zero count beside a nonzero e_shoff means that the real count stands in section header 0,
  // and SHN_XINDEX says the same of the name table's index. Past this test e_shnum is the true
  // count and is not zero.
  if (header.e_shnum == 0 || header.e_shstrndx == SHN_XINDEX)
    return Fail(object_error(object, 0, std::nullopt, "extended section numbering not supported"));
  // The entry size depends on the file's class, 40 bytes for 32-bit and 64 for 64-bit. Because
  // e_shentsize must equal it, check_overlaps can multiply by e_shentsize and get the same table
  // size as the bounds test below.
  const std::size_t entry = gelf_fsize(source.elf, ELF_T_SHDR, 1, EV_CURRENT);
  if (header.e_shentsize != entry)
    return Fail(
        object_error(object, 0, std::nullopt, "section header size not supported",
                     std::to_string(header.e_shentsize) + " bytes, expected " + std::to_string(entry)));
  // e_shnum has 16 bits, so the product cannot overflow. Once this holds, e_shoff plus the table's
  // size is at most the file's size, and check_overlaps can add them without wrapping.
  if (!fits(source.bytes.size(), header.e_shoff, std::uint64_t{header.e_shnum} * entry))
    return Fail(object_error(object, 0, std::nullopt, "section headers past the end of the file",
                             "offset " + hex(header.e_shoff) + ", " + std::to_string(header.e_shnum) +
                                 " headers, file size " + hex(source.bytes.size())));
  if (header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum)
    return Fail(object_error(
        object, 0, std::nullopt, "section name table index out of range",
        "index " + std::to_string(header.e_shstrndx) + ", " + std::to_string(header.e_shnum) + " sections"));
  return {};
}

// Contents inside the file, before anything else is read.
Result<void> check_bounds(const Object& object, const Source& source, std::uint32_t index) {
  // Once a header passes, sh_offset + sh_size cannot wrap for a section with bytes in the file.
  // contents and check_overlaps both depend on that.
  const GElf_Shdr& h = source.headers[index];
  if (h.sh_type != SHT_NOBITS && h.sh_type != SHT_NULL && !fits(source.bytes.size(), h.sh_offset, h.sh_size))
    return Fail(object_error(object, index, std::nullopt, "section contents past the end of the file",
                             "offset " + hex(h.sh_offset) + ", size " + hex(h.sh_size) + ", file size " +
                                 hex(source.bytes.size())));
  return {};
}

// What the linker can use, once the section has its name.
Result<void> check_kind(const Object& object, const Source& source, std::uint32_t index) {
  const GElf_Shdr& h = source.headers[index];
  // Zero passes here, since ELF gives 0 and 1 the same meaning, no constraint; read_sections
  // stores both as 1.
  if (h.sh_addralign != 0 && !std::has_single_bit(h.sh_addralign))
    return Fail(object_error(object, index, std::nullopt, "alignment not a power of two",
                             std::to_string(h.sh_addralign)));
  if (h.sh_type == SHT_SYMTAB_SHNDX)
    return Fail(object_error(object, index, std::nullopt, "extended section numbering not supported"));
  if (h.sh_type == SHT_REL)
    return Fail(
        object_error(object, index, std::nullopt,
                     "SHT_REL relocations not supported (Ostrel relocations carry addends: SHT_RELA)"));
  // Contents are used as they lie in the file and nothing here decompresses them, so a loaded
  // section would end up in the image in compressed form. Sections that are not loaded may stay
  // compressed.
  if ((h.sh_flags & SHF_ALLOC) != 0 && (h.sh_flags & SHF_COMPRESSED) != 0)
    return Fail(object_error(object, index, std::nullopt, "compressed allocated section not supported"));
  return {};
}

// No two of the file header, the section header table and the sections'
// contents share a byte.
Result<void> check_overlaps(const Object& object, const Source& source, const GElf_Ehdr& header) {
  struct Extent {
    std::uint64_t begin, end;
    std::uint32_t section;  // 0: the file header or the section header table
  };
  std::vector<Extent> extents{
      {0, gelf_fsize(source.elf, ELF_T_EHDR, 1, EV_CURRENT), 0},
      {header.e_shoff, header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize, 0}};
  for (std::uint32_t i = 1; i < source.headers.size(); ++i) {
    const GElf_Shdr& h = source.headers[i];
    // A section of size 0 owns no byte and may lie anywhere, even within another section, so it
    // takes no part in the comparison.
    if (h.sh_type != SHT_NOBITS && h.sh_type != SHT_NULL && h.sh_size != 0)
      extents.push_back({h.sh_offset, h.sh_offset + h.sh_size, i});
  }
  std::ranges::sort(extents, {}, &Extent::begin);
  // Comparing neighbours is enough: as long as each extent starts at or after the end of the one
  // before, the ends grow too, and no earlier extent can reach further. Touching is allowed:
  // 0x40..0x90 followed by 0x90..0xa0 passes, while a second one starting at 0x80 is refused.
  for (std::size_t i = 1; i < extents.size(); ++i) {
    const Extent& a = extents[i - 1];
    const Extent& b = extents[i];
    if (b.begin >= a.end) continue;
    const auto name = [](std::uint32_t s) {
      return s == 0 ? std::string("the headers") : "section " + std::to_string(s);
    };
    // The later extent is blamed unless it belongs to the headers, in which case the section
    // before it is named. If both are headers the index is 0 and the error concerns the whole
    // file.
    return Fail(object_error(object, b.section != 0 ? b.section : a.section, std::nullopt,
                             "sections overlap in the file",
                             name(a.section) + " at " + hex(a.begin) + ".." + hex(a.end) + ", " +
                                 name(b.section) + " at " + hex(b.begin) + ".." + hex(b.end)));
  }
  return {};
}

// Works in passes: all headers are loaded and bounds-checked, then overlaps are ruled out, then
// names are resolved, then kinds are checked. The name table can be any section, so its contents
// may not be touched until the first pass has finished.
Result<void> read_sections(Object& object, Source& source, const GElf_Ehdr& header) {
  std::size_t count = 0;
  // Requiring libelf's count to equal e_shnum lets section indexes be used alike for libelf's
  // sections, source.headers and object.sections.
  if (elf_getshdrnum(source.elf, &count) != 0 || count != header.e_shnum)
    return Fail(
        object_error(object, 0, std::nullopt, "libelf cannot read the section headers", elf_errmsg(-1)));
  source.headers.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Elf_Scn* scn = elf_getscn(source.elf, i);
    if (scn == nullptr || gelf_getshdr(scn, &source.headers[i]) == nullptr)
      return Fail(
          object_error(object, i, std::nullopt, "libelf cannot read the section header", elf_errmsg(-1)));
    if (auto checked = check_bounds(object, source, i); !checked) return checked;
  }
  if (auto checked = check_overlaps(object, source, header); !checked) return checked;
  if (!string_table(source, header.e_shstrndx))
    return Fail(object_error(object, header.e_shstrndx, std::nullopt,
                             "section name table is not a string table ending in NUL"));
  const auto names = contents(source, source.headers[header.e_shstrndx]);
  object.sections.resize(count);
  std::uint64_t named = 0;  // bytes of the names so far, which the map copies
  for (std::uint32_t i = 0; i < count; ++i) {
    const GElf_Shdr& h = source.headers[i];
    if (h.sh_name >= names.size())
      return Fail(object_error(object, i, std::nullopt, "section name past the section name table",
                               "offset " + hex(h.sh_name) + ", table size " + hex(names.size())));
    const auto name = string_at(names, h.sh_name);
    if (!name) return Fail(object_error(object, i, std::nullopt, "section name too long", too_long()));
    // In a file of 4096 bytes where many headers share one name of 100 bytes, the 41st is refused,
    // because 4100 exceeds 4096. Without sharing the sum stays below the file's size, as the names
    // are then separate bytes of it.
    if ((named += name->size()) > source.bytes.size())
      return Fail(object_error(object, i, std::nullopt, "section names together longer than the file",
                               shared_names(named, source)));
    object.sections[i] = {*name,
                          h.sh_type,
                          h.sh_flags,
                          h.sh_size,
                          std::max<std::uint64_t>(h.sh_addralign, 1),
                          contents(source, h)};
  }
  // A separate loop, run after the names are stored, so that its errors can show them. Section 0
  // is the reserved null entry and is not checked.
  for (std::uint32_t i = 1; i < count; ++i)
    if (auto checked = check_kind(object, source, i); !checked) return checked;
  return {};
}

// A table's entries, `entry` bytes each, as libelf gives them.
Result<Elf_Data*> table_data(const Object& object, const Source& source, std::uint32_t index, Elf_Type type) {
  const GElf_Shdr& h = source.headers[index];
  const std::size_t entry = gelf_fsize(source.elf, type, 1, EV_CURRENT);
  // The expected size is not zero, so this equality also rules out an sh_entsize of 0, by which
  // read_symbols divides later. The remainder test makes the table a whole number of entries.
  if (h.sh_entsize != entry || h.sh_size % entry != 0)
    return Fail(object_error(object, index, std::nullopt, "entry size not supported",
                             "sh_entsize " + std::to_string(h.sh_entsize) + ", size " + hex(h.sh_size) +
                                 ", expected entries of " + std::to_string(entry) + " bytes"));
  // libelf counts entries in an int.
  if (h.sh_size / entry > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
    return Fail(
        object_error(object, index, std::nullopt, "too many entries", std::to_string(h.sh_size / entry)));
  Elf_Data* data = elf_getdata(elf_getscn(source.elf, index), nullptr);
  // Null data is accepted for an empty table alone. The caller's loop then has no entries to visit
  // and does not use the pointer.
  if (h.sh_size != 0 && (data == nullptr || data->d_size < h.sh_size))
    return Fail(object_error(object, index, std::nullopt, "libelf cannot read the table", elf_errmsg(-1)));
  return data;
}

Result<void> check_symbol(const Object& object, std::uint32_t table, std::uint64_t at, const GElf_Sym& s,
                          std::size_t index) {
  // Checks one symbol against the sections, so read_sections must have filled object.sections. The
  // table and the byte offset serve the error message only.
  const auto binding = static_cast<std::uint8_t>(GELF_ST_BIND(s.st_info));
  const auto fail = [&](const char* reason, const std::string& numbers = {}) {
    return Fail(object_error(object, table, at, reason, numbers));
  };
  if (binding != STB_LOCAL && binding != STB_GLOBAL && binding != STB_WEAK)
    return fail("symbol binding not supported", "binding " + std::to_string(binding));
  if (s.st_shndx == SHN_COMMON)
    return fail("common symbol not supported (SHN_COMMON); define it in a section such as .bss");
  if (s.st_shndx == SHN_XINDEX) return fail("extended section numbering not supported");
  // SHN_COMMON and SHN_XINDEX lie in this reserved range too. They are tested first so that they
  // get their own, more exact reason.
  if (s.st_shndx >= SHN_LORESERVE && s.st_shndx != SHN_ABS)
    return fail("reserved section index not supported", hex(s.st_shndx));
  if (s.st_shndx != SHN_ABS && s.st_shndx >= object.sections.size())
    return fail(
        "symbol's section index past the section headers",
        "index " + std::to_string(s.st_shndx) + ", " + std::to_string(object.sections.size()) + " sections");
  // Entry 0 of a symbol table is the reserved null symbol, which is local and undefined by
  // definition. Elsewhere a local undefined symbol could not be resolved, as no other object can
  // supply a local name.
  if (s.st_shndx == SHN_UNDEF && binding == STB_LOCAL && index != 0) return fail("local symbol undefined");
  // Neither kind has a section of its own: the value of an absolute symbol is not an offset, so
  // comparing it with a section's size would mean nothing.
  if (s.st_shndx == SHN_UNDEF || s.st_shndx == SHN_ABS) return {};
  const InputSection& section = object.sections[s.st_shndx];
  // A value equal to the size is accepted, since labels marking the end of a section are ordinary.
  // In a section of size 0x40, 0x40 passes and 0x41 does not.
  if (s.st_value > section.size)
    return fail("symbol value past its section's end", "value " + hex(s.st_value) + ", section " +
                                                           std::to_string(s.st_shndx) + " of size " +
                                                           hex(section.size));
  // Other objects may refer to a global symbol, so it needs a place in the image. Local symbols
  // may lie in sections such as debug information.
  if (binding != STB_LOCAL && !allocated(section))
    return fail("global symbol in a section that is not loaded", "section " + std::to_string(s.st_shndx));
  return {};
}

Result<void> read_symbols(Object& object, const Source& source) {
  std::uint32_t table = 0;
  for (std::uint32_t i = 1; i < source.headers.size(); ++i) {
    if (source.headers[i].sh_type != SHT_SYMTAB) continue;
    if (table != 0)
      return Fail(object_error(object, i, std::nullopt, "more than one symbol table",
                               "the first is section " + std::to_string(table)));
    table = i;
  }
  // An object without a symbol table is accepted and has no symbols. Relocations for loaded
  // sections are still refused in it, because their sh_link must name a symbol table.
  if (table == 0) return {};
  const GElf_Shdr& h = source.headers[table];
  if (!string_table(source, h.sh_link))
    return Fail(object_error(object, table, std::nullopt, "sh_link is not a string table ending in NUL",
                             "sh_link " + std::to_string(h.sh_link)));
  auto data = table_data(object, source, table, ELF_T_SYM);
  if (!data) return Fail(std::move(data).error());
  const auto strings = contents(source, source.headers[h.sh_link]);
  const std::size_t count = h.sh_size / h.sh_entsize;
  // Symbols keep the index they have in the file, locals and the null entry included, because
  // relocation entries refer to them by that index.
  object.symbols.resize(count);
  std::uint64_t named = 0;  // bytes of the global names so far, which resolution hashes
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym s;
    const std::uint64_t at = i * h.sh_entsize;
    if (gelf_getsym(*data, static_cast<int>(i), &s) == nullptr)
      return Fail(object_error(object, table, at, "libelf cannot read the symbol", elf_errmsg(-1)));
    if (s.st_name >= strings.size())
      return Fail(object_error(object, table, at, "symbol name past the string table",
                               "offset " + hex(s.st_name) + ", table size " + hex(strings.size())));
    if (auto checked = check_symbol(object, table, at, s, i); !checked) return checked;
    const auto name = string_at(strings, s.st_name);
    if (!name) return Fail(object_error(object, table, at, "symbol name too long", too_long()));
    object.symbols[i] = {*name,
                         s.st_value,
                         s.st_shndx,
                         static_cast<std::uint8_t>(GELF_ST_BIND(s.st_info)),
                         static_cast<std::uint8_t>(GELF_ST_TYPE(s.st_info)),
                         s.st_size};
    // Local names are stored but not added up, and they may be empty. The two checks below are for
    // global and weak symbols.
    if (object.symbols[i].binding == STB_LOCAL) continue;
    if (object.symbols[i].name.empty())
      return Fail(object_error(object, table, at, "global symbol without a name"));
    if ((named += name->size()) > source.bytes.size())
      return Fail(object_error(object, table, at, "global symbol names together longer than the file",
                               shared_names(named, source)));
  }
  return {};
}

// Every symbol index of `table`, whose first entry is entry `first` of its section.
Result<void> check_symbol_indexes(const Object& object, const RelocationTable& table, std::size_t first) {
  for (std::size_t i = 0; i < table.count; ++i) {
    // The position is counted within this table or slice. Only the error adds `first`: with
    // 24-byte entries, entry 3 of a slice that starts at 1000 is reported at 1003 * 24 = 24072.
    const std::uint32_t symbol = symbol_index_at(table, i);
    if (symbol >= object.symbols.size()) [[unlikely]]
      return Fail(object_error(
          object, table.section, (first + i) * (table.wide ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela)),
          "symbol index past the symbol table",
          "index " + std::to_string(symbol) + ", " + std::to_string(object.symbols.size()) + " symbols"));
  }
  return {};
}

// `out.size()` bytes of the object's file, from `offset` in the object.
Result<void> read_at(const Object& object, std::uint32_t section, std::uint64_t offset,
                     std::span<std::uint8_t> out) {
  // The object may begin partway into its file, so its own offsets are shifted by file_offset.
  // pread takes the position as an argument and leaves the descriptor's file position alone.
  auto at = static_cast<off_t>(object.file_offset + offset);
  while (!out.empty()) {
    const ssize_t got = pread(object.descriptor, out.data(), out.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved before the message is built, since the calls that build it may change
      // errno.
      const int code = errno;
      return Fail(object_error(object, section, std::nullopt, "cannot be read", std::strerror(code)));
    }
    if (got == 0)
      return Fail(object_error(object, section, std::nullopt, "cannot be read",
                               "the file is shorter than when the link began"));
    // pread may return fewer bytes than asked for, so the loop goes on with the rest until the
    // span is full. An empty span makes no call at all.
    out = out.subspan(static_cast<std::size_t>(got));
    at += got;
  }
  return {};
}

// `out.size()` bytes of the object's file, from where `in_object` lies in the
// object's bytes.
Result<void> read_from_file(const Object& object, std::uint32_t section,
                            std::span<const std::uint8_t> in_object, std::span<std::uint8_t> out) {
  // Only the address of `in_object` is used here, not its bytes. It must point into the same
  // memory as object.start, or the difference is not an offset in the object.
  return read_at(object, section, static_cast<std::uint64_t>(in_object.data() - object.start), out);
}

Result<void> read_relocation_table(Object& object, const Source& source, std::uint32_t index) {
  const GElf_Shdr& h = source.headers[index];
  if (h.sh_info == 0 || h.sh_info >= source.headers.size())
    return Fail(object_error(
        object, index, std::nullopt, "target section index out of range",
        "sh_info " + std::to_string(h.sh_info) + ", " + std::to_string(source.headers.size()) + " sections"));
  const InputSection& target = object.sections[h.sh_info];
  if (!allocated(target)) return {};  // debug information, which is not loaded
  // read_symbols has already refused a second symbol table, so a section of this type is the one
  // object.symbols was read from.
  if (h.sh_link >= source.headers.size() || source.headers[h.sh_link].sh_type != SHT_SYMTAB)
    return Fail(object_error(object, index, std::nullopt, "sh_link is not a symbol table",
                             "sh_link " + std::to_string(h.sh_link)));
  if (target.type == SHT_NOBITS)
    return Fail(object_error(object, index, std::nullopt, "relocations for a zero-filled section",
                             "sh_info " + std::to_string(h.sh_info)));
  // The entries are read in place, so their shape is checked here once: the
  // size of the class's Elf_Rela, and contents inside the file (check_bounds).
  const bool wide = gelf_getclass(source.elf) == ELFCLASS64;
  const std::size_t entry = wide ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela);
  if (h.sh_entsize != entry || h.sh_size % entry != 0)
    return Fail(object_error(object, index, std::nullopt, "entry size not supported",
                             "sh_entsize " + std::to_string(h.sh_entsize) + ", size " + hex(h.sh_size) +
                                 ", expected entries of " + std::to_string(entry) + " bytes"));
  // When parsing from the scratch, this span marks where the entries belong but their bytes have
  // not been read. table_slice must fetch them before they are used. The symbol count is final
  // because read_symbols ran first.
  const RelocationTable table{index, h.sh_info,         contents(source, h),
                              wide,  h.sh_size / entry, static_cast<std::uint32_t>(object.symbols.size())};
  // Read from the file, the entries are checked as each slice is read.
  if (object.descriptor < 0)
    if (auto checked = check_symbol_indexes(object, table, 0); !checked) return checked;
  object.tables.push_back(table);
  return {};
}

bool libelf_ready() {
  // libelf requires elf_version before its other calls. The static makes that call once, even with
  // several threads, and keeps its result.
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

}  // namespace

// from + count must not exceed the table's count. Without a descriptor the slice views the table's
// own entries. With one it views `buffer`, so it is valid only until the buffer is used for the
// next slice or resized.
Result<RelocationTable> table_slice(const Object& object, const RelocationTable& t, std::size_t from,
                                    std::size_t count, std::vector<std::uint8_t>& buffer) {
  const std::size_t entry = t.wide ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela);
  RelocationTable slice = t;
  slice.count = count;
  slice.entries = t.entries.subspan(from * entry, count * entry);
  if (object.descriptor < 0) return slice;
  // The buffer grows once to a fixed size and is then reused. It holds kSlice entries of the
  // larger class, so a count of up to kSlice fits for 32-bit and 64-bit objects alike.
  if (buffer.size() < slice.entries.size()) buffer.resize(kSlice * sizeof(Elf64_Rela));
  const std::span<std::uint8_t> out = std::span(buffer).first(slice.entries.size());
  if (auto read = read_from_file(object, t.section, slice.entries, out); !read)
    return Fail(std::move(read).error());
  // The order matters: the old span was needed to find the place in the file, and the index check
  // must see the bytes just read. The check runs for every slice, as read_relocation_table leaves
  // it out when there is a descriptor.
  slice.entries = out;
  if (auto checked = check_symbol_indexes(object, slice, from); !checked)
    return Fail(std::move(checked).error());
  return slice;
}

// `out` should have the size of the section's bytes: the copy in memory writes all of them, while
// the read from the file fills all of `out`. For a zero-filled section that size is 0, whatever
// section.size says.
Result<void> read_contents(const Object& object, std::uint32_t index, std::span<std::uint8_t> out) {
  const std::span<const std::uint8_t> bytes = object.sections[index].bytes;
  if (object.descriptor < 0) {
    std::ranges::copy(bytes, out.begin());
    return {};
  }
  return read_from_file(object, index, bytes, out);
}

namespace {

// `size` bytes at `offset` of the object's file, to the same offset of
// `scratch`, those past the end left out: read_object refuses what lies past
// it as it does in place.
Result<void> read_range(const Object& object, std::span<std::uint8_t> scratch, std::uint64_t offset,
                        std::uint64_t size) {
  // Tested before the subtraction below, which would wrap for an offset past the end. A range
  // partly inside is cut: 0x40 bytes at 0xfe0 of a 0x1000-byte object become 0x20.
  if (offset >= scratch.size()) return {};
  size = std::min(size, scratch.size() - offset);
  return read_at(object, 0, offset, scratch.subspan(offset, size));
}

template <class T>
T field(std::span<const std::uint8_t> bytes, std::size_t at) {
  // The width of T picks the little-endian load. No bounds are checked, so the caller must know
  // that the field lies inside `bytes`.
  if constexpr (sizeof(T) == 2) return load_le16(bytes.data() + at);
  if constexpr (sizeof(T) == 4) return load_le32(bytes.data() + at);
  if constexpr (sizeof(T) == 8) return load_le64(bytes.data() + at);
}

// What read_object reads of an object, from its file into `scratch` at the
// same offsets: the file header, the program and section header tables, and
// the contents of every symbol and string table and of the section name
// table. Read as the file header says, whatever it says: read_object then
// checks it all as it would in place.
Result<void> read_headers_and_tables(const Object& object, std::span<std::uint8_t> scratch) {
  constexpr std::uint64_t kHeader = sizeof(Elf64_Ehdr);
  if (auto read = read_range(object, scratch, 0, kHeader); !read) return read;
  // Returning success leaves the refusal to check_identity, which has the proper message. An
  // object shorter than the 64-bit header is already complete in the scratch, because the read
  // above was cut to its size.
  if (scratch.size() < kHeader || std::memcmp(scratch.data(), ELFMAG, SELFMAG) != 0 ||
      scratch[EI_DATA] != ELFDATA2LSB || (scratch[EI_CLASS] != ELFCLASS32 && scratch[EI_CLASS] != ELFCLASS64))
    return {};
  const std::span<const std::uint8_t> h = scratch;
  const bool wide = scratch[EI_CLASS] == ELFCLASS64;
  // Addresses and offsets take 8 bytes in the 64-bit header and 4 in the 32-bit one, so the fields
  // after them sit at different places. The scratch holds at least 64 bytes here, which covers
  // them all.
  const std::uint64_t phoff = wide ? field<std::uint64_t>(h, 32) : field<std::uint32_t>(h, 28);
  const std::uint64_t shoff = wide ? field<std::uint64_t>(h, 40) : field<std::uint32_t>(h, 32);
  const std::uint16_t phnum = field<std::uint16_t>(h, wide ? 56 : 44);
  const std::uint16_t shnum = std::max<std::uint16_t>(field<std::uint16_t>(h, wide ? 60 : 48), 1);
  const std::uint16_t shstrndx = field<std::uint16_t>(h, wide ? 62 : 50);
  const std::uint64_t phentsize = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  const std::uint64_t shentsize = wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  if (auto read = read_range(object, scratch, phoff, phnum * phentsize); !read) return read;
  if (auto read = read_range(object, scratch, shoff, shnum * shentsize); !read) return read;
  // Tables may share bytes (a malformed object, which read_object refuses):
  // each byte is read once, whatever their number.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> wanted;  // [begin, end)
  // Testing each header by itself keeps the field loads inside the scratch. When the table is cut
  // off by the end of the file, the whole headers before the cut are still used.
  for (std::uint64_t i = 0; i < shnum && fits(scratch.size(), shoff, (i + 1) * shentsize); ++i) {
    const std::span<const std::uint8_t> s = h.subspan(shoff + i * shentsize);
    const std::uint32_t type = field<std::uint32_t>(s, 4);
    const std::uint64_t offset = wide ? field<std::uint64_t>(s, 24) : field<std::uint32_t>(s, 16);
    const std::uint64_t size = wide ? field<std::uint64_t>(s, 32) : field<std::uint32_t>(s, 20);
    if (type == SHT_NOBITS || offset >= scratch.size()) continue;
    // The section name table is wanted whatever its type says. Relocation tables and ordinary
    // contents are not fetched, so their places in the scratch may still hold bytes of an earlier
    // object.
    if (type == SHT_SYMTAB || type == SHT_STRTAB || type == SHT_SYMTAB_SHNDX || i == shstrndx)
      wanted.emplace_back(offset, offset + std::min(size, scratch.size() - offset));
  }
  std::ranges::sort(wanted);
  for (std::size_t i = 0; i < wanted.size();) {
    auto [begin, end] = wanted[i];
    // Ranges that overlap or touch are joined, which the sort by start makes possible in one pass:
    // 0x40..0x80, 0x60..0x90 and 0x90..0xa0 become a single read of 0x60 bytes at 0x40.
    for (++i; i < wanted.size() && wanted[i].first <= end; ++i) end = std::max(end, wanted[i].second);
    if (auto read = read_range(object, scratch, begin, end - begin); !read) return read;
  }
  return {};
}

// Views into `from` (a string table in the scratch) moved to `to`, its copy.
void rebase(std::string_view& name, std::span<const std::uint8_t> from, const char* to) {
  const auto* at = reinterpret_cast<const std::uint8_t*>(name.data());
  // A view that does not start inside `from` is left as it is. The length stays the same, since
  // the copy has the same bytes at the same distance from its start.
  if (at >= from.data() && at < from.data() + from.size())
    name = std::string_view(to + (at - from.data()), name.size());
}

// The object's names, read into the scratch, copied into its own storage:
// the scratch is read into again for the next object.
void keep_names(Object& object, const Source& source, const GElf_Ehdr& header) {
  // Must run after every check has passed: it uses e_shstrndx and the symbol table's sh_link as
  // indexes without testing them.
  const auto sections = contents(source, source.headers[header.e_shstrndx]);
  std::span<const std::uint8_t> symbols;
  for (std::uint32_t i = 1; i < source.headers.size(); ++i)
    if (source.headers[i].sh_type == SHT_SYMTAB)
      symbols = contents(source, source.headers[source.headers[i].sh_link]);
  // The storage gets its full size before any view is moved into it, section names first and
  // symbol names behind them. Resizing it later could move the bytes and leave the views dangling.
  object.names.resize(sections.size() + symbols.size());
  std::ranges::copy(sections, object.names.begin());
  std::ranges::copy(symbols, object.names.begin() + static_cast<std::ptrdiff_t>(sections.size()));
  for (InputSection& section : object.sections) rebase(section.name, sections, object.names.data());
  for (InputSymbol& symbol : object.symbols)
    rebase(symbol.name, symbols, object.names.data() + sections.size());
}

}  // namespace

Result<Object> read_object(const LinkInput& input, std::optional<std::uint16_t> machine, Scratch* scratch,
                           std::uint64_t file_offset) {
  Object object;
  object.file = input.name;
  object.descriptor = input.file;
  object.start = input.bytes.data();
  object.file_offset = file_offset;
  std::span<const std::uint8_t> bytes = input.bytes;
  // Without a scratch of sufficient size the object is parsed from input.bytes, even if it has a
  // descriptor. Section contents and relocation entries are still read through the descriptor
  // later.
  const bool from_file = input.file >= 0 && scratch != nullptr && scratch->size() >= bytes.size();
  if (from_file) {
    const std::span<std::uint8_t> into(scratch->data(), bytes.size());
    // Spans kept in the object will point into the scratch, so the base for turning them into file
    // offsets has to move with them.
    object.start = into.data();
    if (auto read = read_headers_and_tables(object, into); !read) return Fail(std::move(read).error());
    bytes = into;
  }
  if (auto checked = check_identity(object, bytes); !checked) return Fail(std::move(checked).error());
  if (!libelf_ready())
    return Fail(object_error(object, 0, std::nullopt, "libelf cannot start", elf_errmsg(-1)));
  // libelf reads an image given to elf_memory and never writes to it. What
  // the object keeps points into `input.bytes`, not into libelf's memory.
  const std::unique_ptr<Elf, ElfEnd> owner(
      elf_memory(reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data())), bytes.size()));
  Elf* const elf = owner.get();
  GElf_Ehdr header;
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF || gelf_getehdr(elf, &header) == nullptr)
    return Fail(object_error(object, 0, std::nullopt, "libelf cannot read the file header", elf_errmsg(-1)));
  // The libelf handle is released on return, so nothing kept in the object may refer to it.
  // Source, which holds it, is local as well.
  Source source{bytes, elf, {}};
  if (auto checked = check_file_header(object, source, header, machine); !checked)
    return Fail(std::move(checked).error());
  if (auto checked = read_sections(object, source, header); !checked) return Fail(std::move(checked).error());
  if (auto checked = read_symbols(object, source); !checked) return Fail(std::move(checked).error());
  // Runs after read_symbols, since each table records the number of symbols and may be checked
  // against it. Tables are kept in section order.
  for (std::uint32_t i = 1; i < source.headers.size(); ++i) {
    if (source.headers[i].sh_type != SHT_RELA) continue;
    if (auto checked = read_relocation_table(object, source, i); !checked)
      return Fail(std::move(checked).error());
  }
  // Parsed in place, the names may go on pointing into input.bytes. After this copy the names no
  // longer need the scratch, and the remaining spans into it are used for their position and
  // length.
  if (from_file) keep_names(object, source, header);
  return object;
}

}  // namespace dovra_elf::linking
