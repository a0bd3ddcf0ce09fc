// An object file as the linker holds it once read: every index, offset, size
// and string in it has been checked, so the passes after reading trust it.
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <dovra_elf/endian.hpp>
#include <dovra_elf/link.hpp>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra_elf::linking {

struct InputSection {
  std::string_view name;
  std::uint32_t type = 0;  // SHT_*
  std::uint64_t flags = 0;
  std::uint64_t size = 0;
  std::uint64_t align = 1;              // a power of two
  std::span<const std::uint8_t> bytes;  // inside the object's bytes; empty for SHT_NOBITS
};

struct InputSymbol {
  std::string_view name;
  std::uint64_t value = 0;    // at most its section's size
  std::uint32_t section = 0;  // a header index, SHN_UNDEF or SHN_ABS
  std::uint8_t binding = 0;   // STB_LOCAL, STB_GLOBAL or STB_WEAK
  std::uint8_t type = 0;      // STT_*, for the maps
  std::uint64_t size = 0;     // st_size, for the maps
};

struct InputRelocation {
  std::uint64_t offset;
  std::int64_t addend;
  std::uint32_t symbol;  // an index into the object's symbols
  std::uint32_t type;
};

// The relocations of one allocated section with contents, read in place from
// the file's bytes: the entry size matches the class, and every entry's
// symbol index was checked when the object was read.
struct RelocationTable {
  std::uint32_t section;  // the SHT_RELA section's index
  std::uint32_t target;
  std::span<const std::uint8_t> entries;  // Elf64_Rela or Elf32_Rela, little-endian
  bool wide;                              // Elf64_Rela
  std::size_t count;
  // The object's symbols: an index read again past them, from a file changed
  // under its mapping since it was checked, reads as 0 rather than beyond.
  std::uint32_t symbols;
};

// Relocations are read from an object's file this many at a time, into a
// buffer each pass reuses: the slice stays in L2 while it is worked on.
inline constexpr std::size_t kSlice = 4096;

// The symbol index of relocation `index` of `table` as the file holds it.
[[nodiscard]] inline std::uint32_t symbol_index_at(const RelocationTable& table, std::size_t index) {
  if (table.wide) return load_le32(table.entries.data() + index * 24 + 12);
  return load_le32(table.entries.data() + index * 12 + 4) >> 8;
}

struct ElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};

struct Object {
  std::string_view file;
  // The file its contents and relocations are read from (LinkInput::file),
  // or -1 when they are read in place; the object's first byte, and where
  // that lies in the file (an archive member's lies past its header).
  int descriptor = -1;
  const std::uint8_t* start = nullptr;
  std::uint64_t file_offset = 0;
  // Read from its file, the names of its sections and symbols: its two
  // string tables, copied out of the scratch its headers were read into.
  std::vector<char> names;
  std::uint16_t machine = 0;
  std::vector<InputSection> sections;  // by header index; [0] is the null section
  std::vector<InputSymbol> symbols;    // by symbol index; [0] is the null symbol when there are any
  std::vector<RelocationTable> tables;
};

// Relocations `from` to `from + count` of `t`, as a table of their own: read
// in place, or from the object's file into `buffer`, every symbol index then
// checked (an Object error, as read_object gives for one in place).
[[nodiscard]] Result<RelocationTable> table_slice(const Object& object, const RelocationTable& t,
                                                  std::size_t from, std::size_t count,
                                                  std::vector<std::uint8_t>& buffer);

// Calls `f` with each slice of `t` (table_slice), kSlice relocations long,
// and the index of its first; stops at the first error.
template <class F>
Result<void> for_each_slice(const Object& object, const RelocationTable& t, std::vector<std::uint8_t>& buffer,
                            F&& f) {
  for (std::size_t from = 0; from < t.count; from += kSlice) {
    auto slice = table_slice(object, t, from, std::min(kSlice, t.count - from), buffer);
    if (!slice) return std::unexpected(std::move(slice).error());
    f(*slice, from);
  }
  return {};
}

// Section `index`'s contents into `out` (their size): copied in place, or
// read from the object's file.
[[nodiscard]] Result<void> read_contents(const Object& object, std::uint32_t index,
                                         std::span<std::uint8_t> out);

// Relocation `index` of a table read by read_object: read straight from the
// bytes, as the relocation pass reads a million of them.
[[nodiscard]] inline InputRelocation relocation_at(const RelocationTable& table, std::size_t index) {
  if (table.wide) {
    const std::uint8_t* const p = table.entries.data() + index * 24;
    const std::uint64_t info = load_le64(p + 8);
    const auto symbol = static_cast<std::uint32_t>(info >> 32);
    return {load_le64(p), static_cast<std::int64_t>(load_le64(p + 16)), symbol < table.symbols ? symbol : 0,
            static_cast<std::uint32_t>(info)};
  }
  const std::uint8_t* const p = table.entries.data() + index * 12;
  const std::uint32_t info = load_le32(p + 4);
  return {load_le32(p), static_cast<std::int32_t>(load_le32(p + 8)),
          (info >> 8) < table.symbols ? info >> 8 : 0, info & 0xff};
}

// An allocated section, which the layout places.
[[nodiscard]] bool allocated(const InputSection& section);

// The longest section or symbol name read: many headers or symbols may share
// one name, so a longer one would cost its length times their number.
inline constexpr std::size_t kMaxNameLength = 64 * 1024;

// Memory an object given with its file is read into, `size` bytes of
// which only the parts read_object reads are ever written: the file and
// section headers, the symbol and string tables. It is never cleared, so the
// pages of the rest cost nothing, and reused from object to object, so those
// parts mostly land on pages already there. It must outlive the objects read
// into it, whose section contents and relocations are views into it (never
// read: they are read from the file).
class Scratch {
 public:
  // No memory for it leaves it empty: the objects are then read through their bytes.
  explicit Scratch(std::size_t size)
      : bytes_(size == 0 ? nullptr : new (std::nothrow) std::uint8_t[size]), size_(bytes_ ? size : 0) {}
  std::size_t size() const { return size_; }
  std::uint8_t* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

// Reads and checks one object. An object of another machine than `machine`
// (without it, Ostrel's) is refused. One given with its file (LinkInput::file)
// at `file_offset` in it is read from the file into `scratch`, at least as
// large as its bytes, which are never touched.
[[nodiscard]] Result<Object> read_object(const LinkInput& input, std::optional<std::uint16_t> machine,
                                         Scratch* scratch = nullptr, std::uint64_t file_offset = 0);

// Whether `bytes` is an ar archive.
[[nodiscard]] bool is_archive(std::span<const std::uint8_t> bytes);

// One member of an archive: its name as messages and the map give it,
// "libk.a(g.o)", and its bytes inside the archive's.
struct ArchiveMember {
  std::string name;
  std::span<const std::uint8_t> bytes;
};

// The members of an archive, its symbol index and long-name table left out.
// A header past the end, a member that does not fit, or bytes after the last
// member are an Object error naming the archive (and the member).
[[nodiscard]] Result<std::vector<ArchiveMember>> archive_members(const LinkInput& input);

// "a.o:(.text+0x10)", the way every message names a place in an object.
[[nodiscard]] std::string place(const Object& object, std::uint32_t section, std::uint64_t offset);
// "a.o:(.text)".
[[nodiscard]] std::string place(const Object& object, std::uint32_t section);

[[nodiscard]] std::string hex(std::uint64_t n);

// A name from an object or the caller as a message shows it: through the one
// printable function, so that a message is safe on a terminal.
[[nodiscard]] std::string printable(std::string_view name);

}  // namespace dovra_elf::linking
