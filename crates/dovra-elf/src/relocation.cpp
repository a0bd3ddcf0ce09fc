// Relocation patching: the table of Ostrel relocation types, single calls, and
// batches, which test every relocation before storing any. A batch runs on
// the widest instruction set the machine has (see relocation_paths.hpp); every
// path gives the same bytes and errors as the portable one.
#include "relocation_paths.hpp"

#include <dovra_elf/endian.hpp>
#include <dovra_elf/relocation.hpp>

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register,
// which its own warning then reports at the header's line.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace dovra_elf {

namespace {

// Errors are built only on the path that returns them, directly in the
// caller's result: the hot paths never move an error.
template <class T = void>
[[gnu::cold, gnu::noinline]] Result<T> link_error(const char* message) {
  return std::unexpected(ElfError::link(message));
}

template <class T = void>
[[gnu::cold, gnu::noinline]] Result<T> outside_section() {
  return std::unexpected(ElfError::link("relocation outside section"));
}

// Passes a callee's error on unchanged.
template <class T, class U>
[[gnu::cold, gnu::noinline]] Result<T> pass_on(Result<U>&& failed) {
  return std::unexpected(std::move(failed).error());
}

std::string decimal(std::uint64_t n) {
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, n).ptr);
}

std::string hexadecimal(std::uint64_t n) {
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, n, 16).ptr);
}

constexpr std::array<std::uint8_t, 8> le_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return bytes;
}

static_assert(load_le32(le_bytes(0xFFF00000).data()) == 0xFFF00000);
static_assert(load_le64(le_bytes(0x8877665544332211).data()) == 0x8877665544332211);
static_assert(load_le16(le_bytes(0xA1B2).data()) == 0xA1B2);
static_assert(le_bytes(0x0102).at(0) == 0x02 && le_bytes(0x0102).at(1) == 0x01);

// The two comparisons never form offset + count, so no offset wraps around.
constexpr bool fits(std::size_t length, std::size_t offset, std::size_t count) {
  return offset <= length && length - offset >= count;
}

static_assert(!fits(4, std::numeric_limits<std::size_t>::max(), 1));

}  // namespace

Result<std::uint64_t> align(std::uint64_t value, std::uint64_t alignment) {
  if (!std::has_single_bit(alignment)) return link_error<std::uint64_t>("non-power-of-two section alignment");
  const std::uint64_t remainder = value & (alignment - 1);
  if (remainder == 0) return value;
  const std::uint64_t step = alignment - remainder;
  if (value > std::numeric_limits<std::uint64_t>::max() - step)
    return link_error<std::uint64_t>("alignment overflow");
  return value + step;
}

Result<std::uint32_t> align_address(std::uint32_t address, std::uint64_t alignment) {
  Result<std::uint64_t> aligned = align(address, alignment);
  if (!aligned) return pass_on<std::uint32_t>(std::move(aligned));
  if (*aligned > std::numeric_limits<std::uint32_t>::max())
    return link_error<std::uint32_t>("aligned address overflow");
  return static_cast<std::uint32_t>(*aligned);
}

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
  if (!fits(image.size(), offset, 4)) return outside_section<std::uint32_t>();
  return load_le32(image.data() + offset);
}

Result<void> write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes) {
  if (!fits(image.size(), offset, bytes.size())) return outside_section();
  if (!bytes.empty()) std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return {};
}

namespace {

// Where a relocation's encoded quantity goes.
enum class Place : std::uint8_t {
  Unassigned,  // not an Ostrel relocation type
  Nothing,     // R_OSTREL_NONE
  Byte,        // one byte; a place outside the image is a value error
  Data,        // `width` bytes, little endian
  Field,       // instruction word bits 0 .. bits-1
  Split,       // instruction word bits 0-11 and 16-19
};

// What a type encodes, and which of its quantities must be aligned to 2^shift.
enum class Base : std::uint8_t {
  Absolute,                       // the value; it must be aligned
  Relative,                       // the distance from the image base; it must be aligned
  RelativeAlignedValueTruncated,  // the distance, low bits dropped; the value must be aligned
};

// One relocation type, with its tests and its store worked out in advance: the
// quantity is (value - image base, for relative types) >> shift; it must not
// exceed `limit`. Every type stores the same way: the `store_mask` bits of the
// little-endian word at the place take the quantity's bits, with the
// `split_part` of them moved four bits up first.
struct Encoding {
  Place place = Place::Unassigned;
  std::uint8_t shift = 0;
  std::uint8_t width = 0;                 // bytes stored
  std::uint64_t value_align_mask = 0;     // low bits of the value that must be zero
  std::uint64_t distance_align_mask = 0;  // low bits of the distance that must be zero
  std::uint64_t limit = 0;                // largest quantity
  std::uint64_t base_mask = 0;            // all ones: the image base is subtracted
  // The value tests folded into bits that must be clear: of the value, its
  // alignment; of the distance from the base, its alignment and every bit
  // above the largest accepted distance (a value below the base wraps far
  // above it).
  std::uint64_t forbidden_value = 0;
  std::uint64_t forbidden_distance = ~std::uint64_t{0};
  std::uint64_t store_mask = 0;  // bits of the place's little-endian word replaced
  std::uint64_t split_part = 0;  // quantity bits that move four bits up
  std::size_t room = SIZE_MAX;   // bytes needed at the place: 0 anywhere, SIZE_MAX never
  std::string_view name;         // what a person calls the type; empty when unassigned
};

// Bits 12-15 of the run relocation's field go to word bits 16-19: adding 15
// times them moves them four bits up, and the other bits stay where they are.
constexpr std::uint64_t split_field(std::uint64_t v, std::uint64_t split_part) {
  return v + (v & split_part) * 15;
}

constexpr Encoding encoding(std::string_view name, Place place, unsigned bits, unsigned shift = 0,
                            Base base = Base::Absolute) {
  const auto low_bits = [](unsigned n) { return n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; };
  const std::uint64_t align_mask = low_bits(shift);
  Encoding e;
  e.name = name;
  e.place = place;
  e.base_mask = base != Base::Absolute ? ~std::uint64_t{0} : 0;
  e.shift = static_cast<std::uint8_t>(shift);
  e.width = static_cast<std::uint8_t>(place == Place::Data      ? bits / 8
                                      : place == Place::Byte    ? 1
                                      : place == Place::Nothing ? 0
                                                                : 4);
  e.value_align_mask = base == Base::RelativeAlignedValueTruncated ? align_mask : 0;
  e.distance_align_mask = base == Base::RelativeAlignedValueTruncated ? 0 : align_mask;
  e.limit = low_bits(bits);
  e.forbidden_value = e.value_align_mask;
  e.forbidden_distance = ~((e.limit << shift) | e.value_align_mask);
  e.split_part = place == Place::Split ? 0xf000 : 0;
  e.store_mask = place == Place::Field   ? e.limit
                 : place == Place::Split ? split_field(e.limit, e.split_part)
                                         : low_bits(8 * e.width);
  e.room = e.width;
  return e;
}

// The largest assigned type sizes the table; one more, unassigned entry
// stands for every larger type.
constexpr std::size_t kTypeCount = kRelocationTypeEnd;

constexpr std::array<Encoding, kTypeCount + 1> kEncodings = [] {
  std::array<Encoding, kTypeCount + 1> e{};
  e[R_OSTREL_NONE] = encoding("R_OSTREL_NONE", Place::Nothing, 64);
  e[R_OSTREL_8] = encoding("R_OSTREL_8", Place::Byte, 8);
  e[R_OSTREL_16] = encoding("R_OSTREL_16", Place::Data, 16);
  e[R_OSTREL_IMM20] = encoding("R_OSTREL_IMM20", Place::Field, 20);
  e[R_OSTREL_32] = encoding("R_OSTREL_32", Place::Data, 32);
  e[R_OSTREL_64] = encoding("R_OSTREL_64", Place::Data, 64);
  e[R_OSTREL_IMAGE16_S2] = encoding("R_OSTREL_IMAGE16_S2", Place::Data, 16, 2, Base::Relative);
  e[R_OSTREL_IMM18_S2] = encoding("R_OSTREL_IMM18_S2", Place::Field, 18, 2);
  e[R_OSTREL_IMM19_S2] = encoding("R_OSTREL_IMM19_S2", Place::Field, 19, 2);
  e[R_OSTREL_RUN] = encoding("R_OSTREL_RUN", Place::Split, 16, 2, Base::RelativeAlignedValueTruncated);
  e[R_OSTREL_16_S3] = encoding("R_OSTREL_16_S3", Place::Data, 16, 3);
  e[R_OSTREL_16_S4] = encoding("R_OSTREL_16_S4", Place::Data, 16, 4);
  e[R_OSTREL_16_S5] = encoding("R_OSTREL_16_S5", Place::Data, 16, 5);
  e[R_OSTREL_IMM21] = encoding("R_OSTREL_IMM21", Place::Field, 21);
  return e;
}();

// Every assigned type and its name, in number order.
constexpr std::size_t kAssignedCount = static_cast<std::size_t>(
    std::ranges::count_if(kEncodings, [](const Encoding& e) { return e.place != Place::Unassigned; }));
constexpr std::array<RelocationTypeName, kAssignedCount> kTypeNames = [] {
  std::array<RelocationTypeName, kAssignedCount> names{};
  std::size_t n = 0;
  for (std::uint32_t type = 0; type < kTypeCount; ++type)
    if (kEncodings[type].place != Place::Unassigned) names[n++] = {type, kEncodings[type].name};
  return names;
}();
static_assert(std::ranges::all_of(kTypeNames, [](const RelocationTypeName& t) {
  return t.name.starts_with("R_OSTREL_");
}));

static_assert(split_field(0x1234, 0xf000) == 0x10234 && kEncodings[R_OSTREL_RUN].store_mask == 0xf0fff);
static_assert(kEncodings[R_OSTREL_IMM19_S2].store_mask == 0x7ffff &&
              kEncodings[R_OSTREL_16].store_mask == 0xffff);
static_assert(kEncodings[R_OSTREL_NONE].store_mask == 0 &&
              kEncodings[R_OSTREL_64].store_mask == ~std::uint64_t{0});

// Every type number past the assigned ones shares the last, unassigned entry.
constexpr std::size_t row_of(std::uint32_t relocation) {
  return std::min<std::size_t>(relocation, kTypeCount);
}

// How the tests of one relocation ended. No error is built here, so the
// success path carries no error object and needs no registers for one.
enum class Outcome : std::uint8_t { Done, UnknownType, Unrepresentable, OutsideSection };

struct Checked {
  Outcome outcome;
  std::uint64_t quantity;  // Unrepresentable: what failed its test
};

// Every value test, in order.
constexpr Checked resolve(const Encoding& e, std::uint64_t value, std::uint32_t image_base) {
  if ((value & e.value_align_mask) != 0) return {Outcome::Unrepresentable, value};
  const std::uint64_t base = image_base & e.base_mask;
  if (value < base) return {Outcome::Unrepresentable, value};
  const std::uint64_t distance = value - base;
  if ((distance & e.distance_align_mask) != 0) return {Outcome::Unrepresentable, distance};
  const std::uint64_t quantity = distance >> e.shift;
  if (quantity > e.limit) return {Outcome::Unrepresentable, quantity};
  return {Outcome::Done, quantity};
}

static_assert(resolve(kEncodings[R_OSTREL_IMM18_S2], 0x100000, 0).quantity == 0x40000);
static_assert(resolve(kEncodings[R_OSTREL_RUN], 0x4c002, 0x4c000).outcome == Outcome::Unrepresentable);
static_assert(resolve(kEncodings[R_OSTREL_RUN], 0x4c004, 0x4c002).outcome == Outcome::Done);

// Every test of one relocation, in the order that decides its error: the
// type, the value, and whether the place lies inside an image of `length`
// bytes. Taken only for a relocation the folded tests below refused.
constexpr Checked check(std::size_t length, std::size_t offset, std::uint32_t relocation, std::uint64_t value,
                        std::uint32_t image_base) {
  const Encoding& e = kEncodings[row_of(relocation)];
  if (e.place == Place::Unassigned) return {Outcome::UnknownType, 0};
  if (e.place == Place::Nothing) return {Outcome::Done, 0};
  const Checked resolved = resolve(e, value, image_base);
  if (resolved.outcome != Outcome::Done) return resolved;
  if (e.place == Place::Byte && offset >= length) return {Outcome::Unrepresentable, value};
  if (!fits(length, offset, e.width)) return {Outcome::OutsideSection, 0};
  return resolved;
}

// One type's row for an image of `length` bytes and its base: check() folded
// so that a relocation passes when its value has no forbidden bit, nor its
// distance from `base`, and its offset is at most `max_offset`; and what its
// store needs. A type that can never pass gets bits nothing meets: every value
// but 0 has a forbidden bit, and 0 wraps below base 1. The tests read the
// first half and the store the second, each one 32-byte load for the SIMD
// paths, so the base is in both.
struct alignas(64) Row {
  std::uint64_t forbidden_value;
  std::uint64_t forbidden_distance;
  std::uint64_t base;
  std::size_t max_offset;
  std::uint64_t store_base;
  std::uint64_t shift;
  std::uint64_t split_part;
  std::uint64_t keep_mask;  // bits of the place's word that stay: all but the field's
};

// Arithmetic only, no branch: a batch folds every type's row once.
constexpr Row fold(const Encoding& e, std::size_t length, std::uint32_t image_base) {
  // All ones for a type that is unassigned, or that no place in this image holds.
  const std::uint64_t never = std::uint64_t{0} - (e.room > length);
  const std::uint64_t base = (image_base & e.base_mask) | (never & 1);
  const std::size_t anywhere = std::size_t{0} - (e.room == 0);
  return {e.forbidden_value | never,
          e.forbidden_distance | never,
          base,
          (length - e.room) | anywhere,
          base,
          e.shift,
          e.split_part,
          ~e.store_mask};
}

// The bits of a relocation that fail its value tests: none when it passes.
constexpr std::uint64_t failed_bits(const Row& row, std::uint64_t value) {
  return (value & row.forbidden_value) | ((value - row.base) & row.forbidden_distance);
}

// Straight-line code for every type: no branch depends on the type.
constexpr bool accepted(const Row& row, std::size_t offset, std::uint64_t value) {
  return (failed_bits(row, value) == 0) & (offset <= row.max_offset);
}

// The word bits a relocation the tests accepted stores: its quantity's bits
// moved into the field, and none outside it (R_OSTREL_NONE stores none).
constexpr std::uint64_t placed_bits(const Row& row, std::uint64_t value) {
  return split_field((value - row.store_base) >> row.shift, row.split_part) & ~row.keep_mask;
}

static_assert(placed_bits(fold(kEncodings[R_OSTREL_RUN], 8, 0x4c000), 0x50000) == 0x10000);
static_assert(placed_bits(fold(kEncodings[R_OSTREL_NONE], 8, 0), 0x1234) == 0);

// Offsets below this leave eight bytes of the image to read and write whole.
constexpr std::size_t whole_word_end(std::size_t length) {
  return length >= 8 ? length - 7 : 0;
}

// The last bytes of the image, one byte at a time: only the `width` bytes of
// the place are touched (none for R_OSTREL_NONE, whose offset may lie anywhere).
[[gnu::noinline]] void merge_tail(std::uint8_t* image, std::size_t offset, std::uint32_t type,
                                  std::uint64_t store_mask, std::uint64_t bits) {
  const std::size_t width = kEncodings[row_of(type)].width;
  for (std::size_t i = 0; i < width; ++i) {
    const auto mask = static_cast<std::uint8_t>(store_mask >> (8 * i));
    const auto byte = static_cast<std::uint8_t>(bits >> (8 * i));
    image[offset + i] = static_cast<std::uint8_t>((image[offset + i] & ~mask) | (byte & mask));
  }
}

// Stores a relocation the tests accepted with one mask-and-or of the eight
// bytes at its place: the bits it keeps of the word, and its own.
[[gnu::always_inline]] inline void merge_word(std::uint8_t* place, std::uint64_t bits, std::uint64_t keep) {
  store_le64(place, (load_le64(place) & keep) | bits);
}

using Rows = std::array<Row, kTypeCount + 1>;

Rows batch_rows(std::size_t length, std::uint32_t image_base) {
  Rows rows{};
  for (std::size_t type = 0; type < rows.size(); ++type)
    rows[type] = fold(kEncodings[type], length, image_base);
  return rows;
}

// The assigned types fit the sixteen elements of two registers, so that one
// permute looks a field up: the types from 14 on move down over the four
// unassigned ones below them, which the tests refuse by their number.
constexpr std::uint32_t kGapBegin = 10, kGapEnd = 14;

constexpr std::size_t column_of(std::size_t type) {
  return type >= kGapEnd ? type - (kGapEnd - kGapBegin) : type;
}

static_assert(std::ranges::all_of(std::span(kEncodings).subspan(kGapBegin, kGapEnd - kGapBegin),
                                  [](const Encoding& e) { return e.place == Place::Unassigned; }) &&
              kEncodings[kGapEnd].place != Place::Unassigned && column_of(kTypeCount - 1) < 16);

// The assigned rows as columns for AVX-512's two-register permutes: field f
// of type t is element column_of(t) of column f.
struct Columns {
  const Rows* rows;  // for the relocations outside the whole, aligned eights
  alignas(64) std::array<std::array<std::uint64_t, 16>, 8> column;
};

void fill_columns(Columns& c) {
  for (std::size_t type = 0; type < kTypeCount; ++type) {
    if (kEncodings[type].place == Place::Unassigned) continue;
    const auto fields = std::bit_cast<std::array<std::uint64_t, 8>>((*c.rows)[type]);
    for (std::size_t f = 0; f < fields.size(); ++f) c.column[f][column_of(type)] = fields[f];
  }
}

// What a batch's paths read for an image of one length and base: the rows,
// and the same as columns.
struct Tables {
  Rows rows;
  Columns columns;
};

// The tables of the last image length and base this thread applied a batch
// to. Folding them costs some 100 ns, a fifth of a 512-relocation batch, and
// the linker applies each section's relocations in such batches, one after
// another: they fold once a section.
const Tables& batch_tables(std::size_t length, std::uint32_t image_base) {
  thread_local struct {
    bool filled = false;
    std::size_t length = 0;
    std::uint32_t image_base = 0;
    Tables tables;
  } last;
  if (last.filled && last.length == length && last.image_base == image_base) [[likely]]
    return last.tables;
  last.tables.rows = batch_rows(length, image_base);
  last.tables.columns.rows = &last.tables.rows;
  fill_columns(last.tables.columns);
  last.filled = true;
  last.length = length;
  last.image_base = image_base;
  return last.tables;
}

// Whether every relocation passes: no branch per relocation, so an
// unpredictable order of types costs nothing.
bool all_accepted_portable(const Rows& rows, std::span<const Relocation> relocations) {
  bool all = true;
  for (const Relocation& r : relocations) all &= accepted(rows[row_of(r.type)], r.offset, r.value);
  return all;
}

// The stores are grouped by what they do: the words of a block of
// relocations are worked out first, each in its lane, then merged one
// mask-and-or each. A block's words stay in L1 between the two.
constexpr std::size_t kBlock = 64;

struct Placed {
  alignas(64) std::array<std::uint64_t, kBlock> bits;
  alignas(64) std::array<std::uint64_t, kBlock> keep;
  std::size_t end;  // whole_word_end() of the image
  bool inside;      // whether every place of the block lies below `end`
};

// The words of relocations the tests accepted, whose types index their rows.
void place_portable(const Rows& rows, std::span<const Relocation> block, std::size_t from, Placed& out) {
  bool inside = out.inside;
  for (std::size_t j = from; j < block.size(); ++j) {
    const Row& row = rows[block[j].type];
    out.bits[j] = placed_bits(row, block[j].value);
    out.keep[j] = row.keep_mask;
    inside &= block[j].offset < out.end;
  }
  out.inside = inside;
}

// Merges a block whose places all lie below the end, four at a time: the
// loop's own count and test then cost a quarter of what they would.
inline void merge_inside(std::uint8_t* image, std::span<const Relocation> block, const Placed& placed) {
  std::size_t j = 0;
  for (; block.size() - j >= 4; j += 4) {
    merge_word(image + block[j].offset, placed.bits[j], placed.keep[j]);
    merge_word(image + block[j + 1].offset, placed.bits[j + 1], placed.keep[j + 1]);
    merge_word(image + block[j + 2].offset, placed.bits[j + 2], placed.keep[j + 2]);
    merge_word(image + block[j + 3].offset, placed.bits[j + 3], placed.keep[j + 3]);
  }
  for (; j < block.size(); ++j) merge_word(image + block[j].offset, placed.bits[j], placed.keep[j]);
}

// The relocations before the first that starts on an `Alignment`-byte
// boundary, from which a SIMD loop's loads of whole words are aligned: a load
// across two cache lines costs twice, and more when the lines stream in from
// memory. Relocations are 24 bytes on an 8-byte boundary, so one in every
// Alignment / 8 starts on one: k relocations on, where 24k = the bytes to the
// boundary, modulo Alignment; 3 is its own inverse modulo 2, 4 and 8.
template <std::size_t Alignment>
std::size_t unaligned_head(std::span<const Relocation> relocations) {
  static_assert(Alignment == 8 || Alignment == 32 || Alignment == 64);
  const std::size_t words = (Alignment - reinterpret_cast<std::uintptr_t>(relocations.data()) % Alignment) / 8;
  return std::min(relocations.size(), 3 * words % (Alignment / 8));
}

// Stores a batch every relocation of which passed, a block at a time, each
// block's words worked out by `Place` from its `Table`. The first block ends
// where `Alignment` starts; every later one, a whole number of SIMD steps
// long, keeps it.
template <class Table, void (*Place)(const Table&, std::span<const Relocation>, Placed&),
          std::size_t Alignment = 8>
void store_all(const Table& table, std::span<std::uint8_t> image, std::span<const Relocation> relocations) {
  static_assert(kBlock * sizeof(Relocation) % 64 == 0);
  Placed placed;
  placed.end = whole_word_end(image.size());
  const std::size_t head = unaligned_head<Alignment>(relocations);
  for (std::size_t i = 0, size = head == 0 ? kBlock : head; i < relocations.size(); i += size, size = kBlock) {
    const auto block = relocations.subspan(i, std::min(size, relocations.size() - i));
    Place(table, block, placed);
    // A block clear of the image's last seven bytes, as nearly all are, merges without a test.
    if (placed.inside) [[likely]] {
      merge_inside(image.data(), block, placed);
      continue;
    }
    for (std::size_t j = 0; j < block.size(); ++j) {
      const std::size_t offset = block[j].offset;
      if (offset >= placed.end)
        merge_tail(image.data(), offset, block[j].type, ~placed.keep[j], placed.bits[j]);
      else
        merge_word(image.data() + offset, placed.bits[j], placed.keep[j]);
    }
  }
}

void place_block_portable(const Rows& rows, std::span<const Relocation> block, Placed& out) {
  out.inside = true;
  place_portable(rows, block, 0, out);
}

// Each path tests every relocation, and stores them only when all passed.
bool apply_portable(const Tables& tables, std::span<std::uint8_t> image,
                    std::span<const Relocation> relocations) {
  const Rows& rows = tables.rows;
  if (!all_accepted_portable(rows, relocations)) return false;
  store_all<Rows, place_block_portable>(rows, image, relocations);
  return true;
}

#if defined(__x86_64__)
static_assert(sizeof(Relocation) == 24 && offsetof(Relocation, type) == 8 &&
                  offsetof(Relocation, value) == 16,
              "the SIMD paths read relocations as runs of three words");
static_assert(sizeof(Row) == 64 && offsetof(Row, forbidden_value) == 0 &&
                  offsetof(Row, forbidden_distance) == 8 && offsetof(Row, base) == 16 &&
                  offsetof(Row, max_offset) == 24 && offsetof(Row, store_base) == 32 &&
                  offsetof(Row, shift) == 40 && offsetof(Row, split_part) == 48 &&
                  offsetof(Row, keep_mask) == 56,
              "the AVX2 path loads each half of a row as one 32-byte word");

// The four fields accepted() reads of a relocation's row, as one word.
const __m256i* tested_fields(const Rows& rows, const Relocation& r) {
  return reinterpret_cast<const __m256i*>(&rows[row_of(r.type)]);
}

// The four fields placed_bits() reads, as one word.
const __m256i* stored_fields(const Rows& rows, const Relocation& r) {
  return reinterpret_cast<const __m256i*>(&rows[r.type]) + 1;
}

// Four rows' halves transposed: a register holds one field of all four.
struct Fields4 {
  __m256i f0, f1, f2, f3;
};

[[gnu::target("avx2")]] inline Fields4 transpose(__m256i row0, __m256i row1, __m256i row2, __m256i row3) {
  const __m256i low01 = _mm256_unpacklo_epi64(row0, row1), high01 = _mm256_unpackhi_epi64(row0, row1);
  const __m256i low23 = _mm256_unpacklo_epi64(row2, row3), high23 = _mm256_unpackhi_epi64(row2, row3);
  return {_mm256_permute2x128_si256(low01, low23, 0x20), _mm256_permute2x128_si256(high01, high23, 0x20),
          _mm256_permute2x128_si256(low01, low23, 0x31), _mm256_permute2x128_si256(high01, high23, 0x31)};
}

// Four relocations as twelve words: offsets are words 0, 3, 6 and 9, values
// words 2, 5, 8 and 11.
[[gnu::target("avx2")]] inline __m256i offsets4(const Relocation* r) {
  const auto* const words = reinterpret_cast<const __m256i*>(r);
  const __m256i w0 = _mm256_loadu_si256(words), w1 = _mm256_loadu_si256(words + 1),
                w2 = _mm256_loadu_si256(words + 2);
  return _mm256_permute4x64_epi64(_mm256_blend_epi32(_mm256_blend_epi32(w0, w1, 0x30), w2, 0x0c), 0x6c);
}

[[gnu::target("avx2")]] inline __m256i values4(const Relocation* r) {
  const auto* const words = reinterpret_cast<const __m256i*>(r);
  const __m256i w0 = _mm256_loadu_si256(words), w1 = _mm256_loadu_si256(words + 1),
                w2 = _mm256_loadu_si256(words + 2);
  return _mm256_permute4x64_epi64(_mm256_blend_epi32(_mm256_blend_epi32(w0, w1, 0x0c), w2, 0xc3), 0xc6);
}

// accepted() for four relocations at a time: each one's row fields in one
// aligned load, transposed so that a register holds one field of all four.
// Gathering each field of the four rows instead was slower.
[[gnu::target("avx2")]] bool all_accepted_avx2(const Rows& rows, std::span<const Relocation> relocations) {
  const std::size_t head = unaligned_head<32>(relocations);
  if (!all_accepted_portable(rows, relocations.first(head))) return false;
  relocations = relocations.subspan(head);
  const __m256i sign = _mm256_set1_epi64x(std::numeric_limits<std::int64_t>::min());
  __m256i failed = _mm256_setzero_si256();
  __m256i outside = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; relocations.size() - i >= 4; i += 4) {
    const Relocation* const r = relocations.data() + i;
    const auto [forbidden_value, forbidden_distance, base, max_offset] =
        transpose(_mm256_load_si256(tested_fields(rows, r[0])), _mm256_load_si256(tested_fields(rows, r[1])),
                  _mm256_load_si256(tested_fields(rows, r[2])), _mm256_load_si256(tested_fields(rows, r[3])));
    const __m256i value = values4(r);
    const __m256i distance = _mm256_sub_epi64(value, base);
    failed = _mm256_or_si256(failed, _mm256_or_si256(_mm256_and_si256(value, forbidden_value),
                                                     _mm256_and_si256(distance, forbidden_distance)));
    // offset > max_offset, unsigned: a signed comparison with the top bits flipped.
    outside = _mm256_or_si256(
        outside, _mm256_cmpgt_epi64(_mm256_xor_si256(offsets4(r), sign), _mm256_xor_si256(max_offset, sign)));
  }
  return _mm256_testz_si256(failed, failed) & _mm256_testz_si256(outside, outside) &
         all_accepted_portable(rows, relocations.subspan(i));
}

// placed_bits() in four lanes; split_field's times 15 as sixteen times, less once.
[[gnu::target("avx2")]] void place_avx2(const Rows& rows, std::span<const Relocation> block, Placed& out) {
  const __m256i sign = _mm256_set1_epi64x(std::numeric_limits<std::int64_t>::min());
  const __m256i end = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<std::int64_t>(out.end)), sign);
  __m256i inside = _mm256_set1_epi64x(-1);
  std::size_t j = 0;
  for (; block.size() - j >= 4; j += 4) {
    const Relocation* const r = block.data() + j;
    // offset < end, unsigned, as all_accepted_avx2 compares.
    inside = _mm256_and_si256(inside, _mm256_cmpgt_epi64(end, _mm256_xor_si256(offsets4(r), sign)));
    const auto [base, shift, split_part, keep] =
        transpose(_mm256_load_si256(stored_fields(rows, r[0])), _mm256_load_si256(stored_fields(rows, r[1])),
                  _mm256_load_si256(stored_fields(rows, r[2])), _mm256_load_si256(stored_fields(rows, r[3])));
    const __m256i quantity = _mm256_srlv_epi64(_mm256_sub_epi64(values4(r), base), shift);
    const __m256i split = _mm256_and_si256(quantity, split_part);
    const __m256i field = _mm256_add_epi64(quantity, _mm256_sub_epi64(_mm256_slli_epi64(split, 4), split));
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.bits[j]), _mm256_andnot_si256(keep, field));
    _mm256_store_si256(reinterpret_cast<__m256i*>(&out.keep[j]), keep);
  }
  out.inside = _mm256_movemask_epi8(inside) == -1;
  place_portable(rows, block, j, out);
}

[[gnu::target("avx2")]] bool apply_avx2(const Tables& tables, std::span<std::uint8_t> image,
                                        std::span<const Relocation> relocations) {
  const Rows& rows = tables.rows;
  if (!all_accepted_avx2(rows, relocations)) return false;
  store_all<Rows, place_avx2, 32>(rows, image, relocations);
  return true;
}

enum Field : std::size_t {
  kForbiddenValue,
  kForbiddenDistance,
  kBase,
  kMaxOffset,
  kStoreBase,
  kShift,
  kSplit,
  kKeep
};

// Field `f` of eight assigned types, from their columns.
[[gnu::target("avx512f")]] inline __m512i lookup(const Columns& c, Field f, __m512i column) {
  const std::uint64_t* const field = c.column[f].data();
  return _mm512_permutex2var_epi64(_mm512_load_si512(field), column, _mm512_load_si512(field + 8));
}

// column_of() in eight lanes, for types below kTypeCount.
[[gnu::target("avx512f")]] inline __m512i columns8(__m512i type) {
  const __m512i gap = _mm512_set1_epi64(kGapEnd - kGapBegin);
  return _mm512_mask_sub_epi64(type, _mm512_cmpge_epu64_mask(type, _mm512_set1_epi64(kGapEnd)), type, gap);
}

// Eight relocations as 24 words, one field each: field k of relocation i is word 3i + k.
struct Relocations8 {
  __m512i offset, type, value;
};

[[gnu::target("avx512f")]] inline Relocations8 relocations8(const Relocation* r) {
  const auto* const words = reinterpret_cast<const std::uint64_t*>(r);
  const __m512i w0 = _mm512_loadu_si512(words), w1 = _mm512_loadu_si512(words + 8),
                w2 = _mm512_loadu_si512(words + 16);
  // The words below 16 from the first two registers, then the rest from the third.
  const __m512i offset = _mm512_mask_permutexvar_epi64(
      _mm512_permutex2var_epi64(w0, _mm512_setr_epi64(0, 3, 6, 9, 12, 15, 0, 0), w1), 0xc0,
      _mm512_setr_epi64(0, 0, 0, 0, 0, 0, 2, 5), w2);
  const __m512i type = _mm512_mask_permutexvar_epi64(
      _mm512_permutex2var_epi64(w0, _mm512_setr_epi64(1, 4, 7, 10, 13, 0, 0, 0), w1), 0xe0,
      _mm512_setr_epi64(0, 0, 0, 0, 0, 0, 3, 6), w2);
  const __m512i value = _mm512_mask_permutexvar_epi64(
      _mm512_permutex2var_epi64(w0, _mm512_setr_epi64(2, 5, 8, 11, 14, 0, 0, 0), w1), 0xe0,
      _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 4, 7), w2);
  return {offset, type, value};
}

// accepted() for eight relocations at a time, each field looked up in
// registers. A type past the table's last row is clamped to the unassigned
// one, and the word's upper half (the relocation's padding) becomes 0 on the
// way; an unassigned type is refused by its number, whatever it looked up.
[[gnu::target("avx512f")]] bool all_accepted_avx512(const Columns& c,
                                                    std::span<const Relocation> relocations) {
  const std::size_t head = unaligned_head<64>(relocations);
  if (!all_accepted_portable(*c.rows, relocations.first(head))) return false;
  relocations = relocations.subspan(head);
  const __m512i last_row = _mm512_set1_epi64(static_cast<std::int64_t>(kTypeCount));
  const __m512i gap_begin = _mm512_set1_epi64(kGapBegin);
  const __m512i gap = _mm512_set1_epi64(kGapEnd - kGapBegin);
  __m512i failed = _mm512_setzero_si512();
  __mmask8 outside = 0;
  std::size_t i = 0;
  for (; relocations.size() - i >= 8; i += 8) {
    const auto [offset, type, value] = relocations8(relocations.data() + i);
    const __m512i row = _mm512_min_epu32(type, last_row);
    outside |= _mm512_cmpeq_epi64_mask(row, last_row);
    outside |= _mm512_cmplt_epu64_mask(_mm512_sub_epi64(row, gap_begin), gap);
    const __m512i column = columns8(row);
    const __m512i distance = _mm512_sub_epi64(value, lookup(c, kBase, column));
    // failed | (value & forbidden value), then | (distance & forbidden distance).
    failed = _mm512_ternarylogic_epi64(failed, value, lookup(c, kForbiddenValue, column), 0xf8);
    failed = _mm512_ternarylogic_epi64(failed, distance, lookup(c, kForbiddenDistance, column), 0xf8);
    outside |= _mm512_cmpgt_epu64_mask(offset, lookup(c, kMaxOffset, column));
  }
  return _mm512_test_epi64_mask(failed, failed) == 0 && outside == 0 &&
         all_accepted_portable(*c.rows, relocations.subspan(i));
}

// placed_bits() in eight lanes. Every type passed, so it is assigned; only
// its low 32 bits are the type, the rest the relocation's padding.
[[gnu::target("avx512f")]] void place_avx512(const Columns& c, std::span<const Relocation> block,
                                             Placed& out) {
  const __m512i end = _mm512_set1_epi64(static_cast<std::int64_t>(out.end));
  const __m512i low_half = _mm512_set1_epi64(0xffffffff);
  __mmask8 inside = 0xff;
  std::size_t j = 0;
  for (; block.size() - j >= 8; j += 8) {
    const auto [offset, type, value] = relocations8(block.data() + j);
    inside &= _mm512_cmplt_epu64_mask(offset, end);
    const __m512i column = columns8(_mm512_and_si512(type, low_half));
    const __m512i quantity = _mm512_srlv_epi64(_mm512_sub_epi64(value, lookup(c, kStoreBase, column)),
                                               lookup(c, kShift, column));
    const __m512i split = _mm512_and_si512(quantity, lookup(c, kSplit, column));
    const __m512i field = _mm512_add_epi64(quantity, _mm512_sub_epi64(_mm512_slli_epi64(split, 4), split));
    const __m512i keep = lookup(c, kKeep, column);
    _mm512_store_si512(&out.bits[j], _mm512_andnot_si512(keep, field));
    _mm512_store_si512(&out.keep[j], keep);
  }
  out.inside = inside == 0xff;
  place_portable(*c.rows, block, j, out);
}

[[gnu::target("avx512f")]] bool apply_avx512(const Tables& tables, std::span<std::uint8_t> image,
                                             std::span<const Relocation> relocations) {
  const Columns& c = tables.columns;
  if (!all_accepted_avx512(c, relocations)) return false;
  store_all<Columns, place_avx512, 64>(c, image, relocations);
  return true;
}
#endif

using BatchPath = bool (*)(const Tables&, std::span<std::uint8_t>, std::span<const Relocation>);

struct PathEntry {
  RelocationPath path;
  std::string_view name;
  BatchPath apply;
};

constexpr PathEntry kPaths[] = {
    {RelocationPath::Portable, "portable", apply_portable},
#if defined(__x86_64__)
    {RelocationPath::Avx2, "avx2", apply_avx2},
    {RelocationPath::Avx512, "avx512", apply_avx512},
#endif
};

bool runs(RelocationPath path) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (path == RelocationPath::Avx2) return __builtin_cpu_supports("avx2");
  if (path == RelocationPath::Avx512) return __builtin_cpu_supports("avx512f");
#endif
  return path == RelocationPath::Portable;
}

struct Available {
  std::array<RelocationPath, std::size(kPaths)> paths;
  std::size_t count = 0;
};

const Available& available() {
  static const Available a = [] {
    Available found{};
    for (const PathEntry& entry : kPaths)
      if (runs(entry.path)) found.paths[found.count++] = entry.path;
    return found;
  }();
  return a;
}

const PathEntry& entry(RelocationPath path) {
  return *std::ranges::find(kPaths, path, &PathEntry::path);
}

// The first refused relocation and exactly the error apply_relocation gives.
// The scan stops at the last relocation at the latest, so it never reads past
// the batch, whichever test pass refused it.
[[gnu::cold, gnu::noinline]] RelocationError batch_error(const Rows& rows, std::size_t length,
                                                         std::span<const Relocation> relocations,
                                                         std::uint32_t image_base) {
  std::size_t i = 0;
  while (i + 1 < relocations.size() &&
         accepted(rows[row_of(relocations[i].type)], relocations[i].offset, relocations[i].value))
    ++i;
  const Relocation& r = relocations[i];
  return {i, relocation_refusal(length, r.offset, r.type, r.value, image_base)};
}

std::expected<void, RelocationError> apply_batch(BatchPath path, std::span<std::uint8_t> image,
                                                 std::span<const Relocation> relocations,
                                                 std::uint32_t image_base) {
  // Every relocation is tested before the first byte is stored: a refusal
  // leaves the image as it was. A place's test depends on the image's length
  // only, never on bytes an earlier relocation stored.
  const Tables& tables = batch_tables(image.size(), image_base);
  if (!path(tables, image, relocations)) [[unlikely]]
    return std::unexpected(batch_error(tables.rows, image.size(), relocations, image_base));
  return {};
}

}  // namespace

std::span<const RelocationTypeName> relocation_type_names() noexcept {
  return kTypeNames;
}

std::optional<std::uint32_t> relocation_type_named(std::string_view name) noexcept {
  const auto same = [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; };
  for (const RelocationTypeName& t : kTypeNames)
    if (std::ranges::equal(name, t.name, same)) return t.type;
  return std::nullopt;
}

const std::array<RelocationStore, kRelocationTypeEnd> relocation_stores = [] {
  std::array<RelocationStore, kRelocationTypeEnd> stores{};
  for (std::size_t type = 0; type < stores.size(); ++type) {
    const Encoding& e = kEncodings[type];
    stores[type] = {e.forbidden_value, e.forbidden_distance, e.base_mask, e.shift, e.split_part,
                    e.store_mask,      e.place != Place::Unassigned};
  }
  return stores;
}();

// Every test in the order that decides the error: a place among the image's
// last seven bytes, an unassigned type, or a refusal.
bool store_relocation_checked(std::uint8_t* image, std::size_t length, std::size_t offset,
                              std::uint32_t relocation, std::uint64_t value, std::uint32_t image_base) noexcept {
  const Checked checked = check(length, offset, relocation, value, image_base);
  if (checked.outcome != Outcome::Done) return false;
  const Encoding& e = kEncodings[row_of(relocation)];
  const std::uint64_t bits = split_field(checked.quantity, e.split_part) & e.store_mask;
  if (offset >= whole_word_end(length))
    merge_tail(image, offset, relocation, e.store_mask, bits);
  else
    merge_word(image + offset, bits, ~e.store_mask);
  return true;
}

// The error of a relocation the tests refused, from check(): the one place
// its message is built.
ElfError relocation_refusal(std::size_t length, std::size_t offset, std::uint32_t relocation,
                            std::uint64_t value, std::uint32_t image_base) {
  const Checked checked = check(length, offset, relocation, value, image_base);
  switch (checked.outcome) {
    case Outcome::UnknownType: return ElfError::link("unknown Ostrel relocation " + decimal(relocation));
    case Outcome::Unrepresentable:
      return ElfError::link("unrepresentable relocation type " + decimal(relocation) + " value 0x" +
                            hexadecimal(checked.quantity));
    default: return ElfError::link("relocation outside section");
  }
}

std::expected<void, RelocationError> apply_relocations(std::span<std::uint8_t> image,
                                                       std::span<const Relocation> relocations,
                                                       std::uint32_t image_base) {
  static const BatchPath widest = entry(relocation_paths().back()).apply;
  return apply_batch(widest, image, relocations, image_base);
}

std::string_view relocation_path_name(RelocationPath path) noexcept {
  return entry(path).name;
}

std::span<const RelocationPath> relocation_paths() noexcept {
  const Available& a = available();
  return std::span(a.paths).first(a.count);
}

std::expected<void, RelocationError> apply_relocations_on(RelocationPath path, std::span<std::uint8_t> image,
                                                          std::span<const Relocation> relocations,
                                                          std::uint32_t image_base) {
  return apply_batch(entry(path).apply, image, relocations, image_base);
}

}  // namespace dovra_elf
