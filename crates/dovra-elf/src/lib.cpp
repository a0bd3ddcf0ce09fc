#include "lib.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace dovra_elf {

namespace {

// `text` in double quotes, with quotes, backslashes and control characters
// escaped so the result stays on one line.
std::string escaped_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

IoError::IoError(int code, std::string operation, std::string path)
    : code_(code), operation_(std::move(operation)), path_(std::move(path)) {}

std::string IoError::message() const {
  return std::strerror(code_);
}

std::string IoError::debug() const {
  const char* name = strerrorname_np(code_);
  return operation_ + " " + escaped_literal(path_) + ": " + message() + " (" +
         (name != nullptr ? std::string(name) : "errno " + std::to_string(code_)) + ")";
}

ElfError ElfError::io(IoError error) {
  return ElfError(Payload(std::move(error)));
}
ElfError ElfError::io(int code, std::string operation, std::string path) {
  return io(IoError(code, std::move(operation), std::move(path)));
}
ElfError ElfError::object(ObjectError error) {
  return ElfError(Payload(std::move(error)));
}
ElfError ElfError::json(JsonError error) {
  return ElfError(Payload(std::move(error)));
}
ElfError ElfError::tool(std::string message) {
  return ElfError(Payload(Tool{std::move(message)}));
}
ElfError ElfError::link(std::string message) {
  return ElfError(Payload(Link{std::move(message)}));
}

std::string ElfError::message() const {
  switch (kind()) {
    case Kind::Io: return std::get<IoError>(payload_).debug();
    case Kind::Object: return std::get<ObjectError>(payload_).message;
    case Kind::Json: return std::get<JsonError>(payload_).message;
    case Kind::Tool: return std::get<Tool>(payload_).text;
    case Kind::Link: return std::get<Link>(payload_).text;
  }
  return {};
}

std::string ElfError::debug() const {
  switch (kind()) {
    case Kind::Io: return "Io(" + std::get<IoError>(payload_).debug() + ")";
    case Kind::Object: return "Object(" + escaped_literal(std::get<ObjectError>(payload_).message) + ")";
    case Kind::Json: return "Json(" + escaped_literal(std::get<JsonError>(payload_).message) + ")";
    case Kind::Tool: return "Tool(" + escaped_literal(std::get<Tool>(payload_).text) + ")";
    case Kind::Link: return "Link(" + escaped_literal(std::get<Link>(payload_).text) + ")";
  }
  return {};
}

namespace {

// Errors are built only on the path that returns them.
[[gnu::cold, gnu::noinline]] std::unexpected<ElfError> link_error(const char* message) {
  return std::unexpected(ElfError::link(message));
}

[[gnu::cold, gnu::noinline]] std::unexpected<ElfError> outside_section() {
  return link_error("relocation outside section");
}

std::string decimal(std::uint64_t n) {
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, n).ptr);
}

std::string hexadecimal(std::uint64_t n) {
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, n, 16).ptr);
}

[[gnu::cold, gnu::noinline]] std::unexpected<ElfError> unknown_relocation(std::uint32_t type) {
  return std::unexpected(ElfError::link("unknown Ostrel relocation " + decimal(type)));
}

// `quantity` is the one that failed its test: the caller's value, the
// distance from the image base, or the value counted in units.
[[gnu::cold, gnu::noinline]] std::unexpected<ElfError> unrepresentable(std::uint32_t type,
                                                                       std::uint64_t quantity) {
  return std::unexpected(ElfError::link("unrepresentable relocation type " + decimal(type) + " value 0x" +
                                        hexadecimal(quantity)));
}

constexpr std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

constexpr std::array<std::uint8_t, 8> le_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return bytes;
}

static_assert(load_le32(le_bytes(0xFFF00000).data()) == 0xFFF00000);
static_assert(le_bytes(0x0102).at(0) == 0x02 && le_bytes(0x0102).at(1) == 0x01);

// The two comparisons never form offset + count, so no offset wraps around.
constexpr bool fits(std::size_t length, std::size_t offset, std::size_t count) {
  return offset <= length && length - offset >= count;
}

static_assert(!fits(4, std::numeric_limits<std::size_t>::max(), 1));

}  // namespace

Result<std::uint64_t> align(std::uint64_t value, std::uint64_t alignment) {
  if (!std::has_single_bit(alignment)) return link_error("non-power-of-two section alignment");
  const std::uint64_t remainder = value & (alignment - 1);
  if (remainder == 0) return value;
  const std::uint64_t step = alignment - remainder;
  if (value > std::numeric_limits<std::uint64_t>::max() - step) return link_error("alignment overflow");
  return value + step;
}

Result<std::uint32_t> align_address(std::uint32_t address, std::uint64_t alignment) {
  Result<std::uint64_t> aligned = align(address, alignment);
  if (!aligned) return std::unexpected(std::move(aligned).error());
  if (*aligned > std::numeric_limits<std::uint32_t>::max()) return link_error("aligned address overflow");
  return static_cast<std::uint32_t>(*aligned);
}

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
  if (!fits(image.size(), offset, 4)) return outside_section();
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
  Data,        // `bits` / 8 bytes, little endian
  Field,       // instruction word bits 0 .. bits-1
  Split,       // instruction word bits 0-11 and 16-19
};

// One relocation type: the quantity is (value - image base, when
// `image_relative`) >> `shift`; its low `shift` bits must be zero and it must
// fit `bits` bits.
struct Encoding {
  Place place = Place::Unassigned;
  std::uint8_t bits = 0;
  std::uint8_t shift = 0;
  bool image_relative = false;
  bool aligns_value = false;  // tests the alignment of the value before the base is subtracted
};

constexpr std::array<Encoding, 18> kEncodings = [] {
  std::array<Encoding, 18> e{};
  e[R_OSTREL_NONE] = {Place::Nothing};
  e[R_OSTREL_8] = {Place::Byte, 8};
  e[R_OSTREL_16] = {Place::Data, 16};
  e[R_OSTREL_IMM20] = {Place::Field, 20};
  e[R_OSTREL_32] = {Place::Data, 32};
  e[R_OSTREL_64] = {Place::Data, 64};
  e[R_OSTREL_IMAGE16_S2] = {Place::Data, 16, 2, true};
  e[R_OSTREL_IMM18_S2] = {Place::Field, 18, 2};
  e[R_OSTREL_IMM19_S2] = {Place::Field, 19, 2};
  e[R_OSTREL_RUN] = {Place::Split, 16, 2, true, true};
  e[R_OSTREL_16_S3] = {Place::Data, 16, 3};
  e[R_OSTREL_16_S4] = {Place::Data, 16, 4};
  e[R_OSTREL_16_S5] = {Place::Data, 16, 5};
  e[R_OSTREL_IMM21] = {Place::Field, 21};
  return e;
}();

constexpr std::uint32_t kSplitMask = 0x000f0fff;

// Field bits 0-11 stay at word bits 0-11; bits 12-15 move to word bits 16-19.
constexpr std::uint32_t split_field(std::uint64_t v) {
  return static_cast<std::uint32_t>((v & 0xf000) << 4 | (v & 0x0fff));
}

static_assert(split_field(0x1000) == 0x10000 && split_field(0xffff) == kSplitMask);

constexpr std::uint32_t field_mask(unsigned bits) {
  return static_cast<std::uint32_t>((1ULL << bits) - 1);
}

// Every value test, in order; the result is the quantity to store.
Result<std::uint64_t> resolve(std::uint32_t type, const Encoding& e, std::uint64_t value,
                              std::uint32_t image_base) {
  const std::uint64_t unit = (std::uint64_t{1} << e.shift) - 1;
  if (e.aligns_value && (value & unit) != 0) return unrepresentable(type, value);
  if (e.image_relative) {
    if (value < image_base) return unrepresentable(type, value);
    value -= image_base;
  }
  if (!e.aligns_value && (value & unit) != 0) return unrepresentable(type, value);
  value >>= e.shift;
  if (e.bits < 64 && value >> e.bits != 0) return unrepresentable(type, value);
  return value;
}

// Replaces the `mask` bits of the instruction word at `offset` with `field`.
Result<void> merge_word(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t mask,
                        std::uint32_t field) {
  Result<std::uint32_t> current = read_u32(image, offset);
  if (!current) return std::unexpected(std::move(current).error());
  const auto bytes = le_bytes((*current & ~mask) | field);
  return write(image, offset, std::span(bytes).first(4));
}

}  // namespace

Result<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t relocation,
                              std::uint64_t value, std::uint32_t image_base) {
  const Encoding e = relocation < kEncodings.size() ? kEncodings[relocation] : Encoding{};
  if (e.place == Place::Unassigned) return unknown_relocation(relocation);
  if (e.place == Place::Nothing) return {};

  Result<std::uint64_t> v = resolve(relocation, e, value, image_base);
  if (!v) return std::unexpected(std::move(v).error());
  switch (e.place) {
    case Place::Byte:
      if (offset >= image.size()) return unrepresentable(relocation, value);
      image[offset] = static_cast<std::uint8_t>(*v);
      return {};
    case Place::Data: {
      const auto bytes = le_bytes(*v);
      return write(image, offset, std::span(bytes).first(e.bits / 8u));
    }
    case Place::Field: return merge_word(image, offset, field_mask(e.bits), static_cast<std::uint32_t>(*v));
    case Place::Split: return merge_word(image, offset, kSplitMask, split_field(*v));
    case Place::Unassigned:
    case Place::Nothing: break;
  }
  return {};
}

}  // namespace dovra_elf

#ifdef DOVRA_ELF_CHECKS

#include "check_runner/assert.hpp"
#include "checks.hpp"

namespace dovra_elf::tests {
namespace {

using check_runner::assert_eq;
using check_runner::assert_that;
using check_runner::unwrap;

using Word = std::array<std::uint8_t, 4>;

constexpr Word word_bytes(std::uint32_t word) {
  const auto bytes = le_bytes(word);
  return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

constexpr std::uint32_t decode(const Word& bytes) {
  return load_le32(bytes.data());
}

}  // namespace

void applies_ostrel_fields() {
  Word image1 = word_bytes(0xFFF00000);
  unwrap(apply_relocation(image1, 0, R_OSTREL_IMM20, 0xABCDE, 0x4C000));
  assert_eq(decode(image1), 0xFFFABCDEu);

  Word image2 = word_bytes(0xFFF80000);
  unwrap(apply_relocation(image2, 0, R_OSTREL_IMM19_S2, 0x50120, 0x4C000));
  assert_eq(decode(image2) & 0x7FFFFu, 0x14048u);
}

void instruction_fields_preserve_opcodes_and_reject_invalid_relocations() {
  struct FieldType {
    std::uint32_t relocation;
    std::int32_t bits;
    std::int32_t shift;
  };
  constexpr std::array<FieldType, 4> kFieldTypes{{{7, 18, 2}, {8, 19, 2}, {3, 20, 0}, {17, 21, 0}}};
  constexpr std::array<std::uint32_t, 3> kOpcodes{0x00000000, 0xFFFFFFFF, 0xA55A963C};
  constexpr std::array<std::uint32_t, 9> kProbeTypes{1, 2, 4, 5, 7, 8, 3, 17, 9};
  constexpr std::array<std::size_t, 2> kProbeOffsets{4, std::numeric_limits<std::size_t>::max()};

  for (const auto& [relocation, bits, shift] : kFieldTypes) {
    const auto mask = static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1);
    for (const std::uint32_t opcode : kOpcodes) {
      for (const std::uint32_t value : {0u, 1u, mask >> 1, mask}) {
        Word bytes = word_bytes(opcode);
        unwrap(apply_relocation(bytes, 0, relocation, std::uint64_t{value} << shift, 0));
        assert_eq(decode(bytes), (opcode & ~mask) | value);
      }
      Word bytes = word_bytes(opcode);
      assert_that(!apply_relocation(bytes, 0, relocation, (std::uint64_t{mask} + 1) << shift, 0),
                  "apply_relocation(&mut bytes, 0, relocation, (u64::from(mask) + 1) << shift,\n"
                  "        0).is_err()");
      assert_eq(decode(bytes), opcode);
      if (shift != 0) {
        assert_that(!apply_relocation(bytes, 0, relocation, 3, 0),
                    "apply_relocation(&mut bytes, 0, relocation, 3, 0).is_err()");
        assert_eq(decode(bytes), opcode);
      }
    }
  }

  for (const std::uint32_t relocation : kProbeTypes) {
    for (const std::size_t offset : kProbeOffsets) {
      Word bytes{0xA5, 0xA5, 0xA5, 0xA5};
      assert_that(!apply_relocation(bytes, offset, relocation, 0, 0),
                  "apply_relocation(&mut bytes, offset, relocation, 0, 0).is_err()");
      assert_eq(bytes, Word{0xA5, 0xA5, 0xA5, 0xA5});
    }
  }
}

void run_relocation_is_image_relative() {
  Word image = word_bytes(0xFFF0F000);
  unwrap(apply_relocation(image, 0, R_OSTREL_RUN, 0x50000, 0x4C000));
  assert_eq(decode(image) & 0xF0FFFu, 0x10000u);
}

void section_alignment_uses_absolute_image_address() {
  assert_eq(unwrap(align_address(0x0004C0DC, 16)), std::uint32_t{0x0004C0E0});
  // The aligned address is 0xCC past 0x4C014, a distance that is not itself aligned.
  constexpr std::int32_t sum = std::int32_t{0x0004C014} + std::int32_t{0xCC};
  assert_eq(sum, std::int32_t{0x0004C0E0});
  assert_eq(unwrap(align_address(0x0004C0E0, 16)), std::uint32_t{0x0004C0E0});
}

namespace {

template <void (*Body)()>
check_runner::RunResult run() {
  Body();
  return {};
}

// `line` and `column` say where the function's name stands in this file.
constexpr check_runner::Descriptor check(std::string_view name, std::uint32_t line, std::uint32_t column,
                                         check_runner::RunResult (*run_function)()) {
  const auto length = static_cast<std::uint32_t>(name.size() - std::string_view("tests::").size());
  check_runner::Descriptor d;
  d.name = name;
  d.source_file = "crates/dovra-elf/src/lib.cpp";
  d.start_line = d.end_line = line;
  d.start_column = column;
  d.end_column = column + length;
  d.kind = check_runner::Kind::Unit;
  d.run = run_function;
  return d;
}

constexpr std::array kChecks{
    check("tests::applies_ostrel_fields", 313, 6, run<applies_ostrel_fields>),
    check("tests::instruction_fields_preserve_opcodes_and_reject_invalid_relocations", 323, 6,
          run<instruction_fields_preserve_opcodes_and_reject_invalid_relocations>),
    check("tests::run_relocation_is_image_relative", 365, 6, run<run_relocation_is_image_relative>),
    check("tests::section_alignment_uses_absolute_image_address", 371, 6,
          run<section_alignment_uses_absolute_image_address>),
};

static_assert(std::ranges::is_sorted(kChecks, {}, &check_runner::Descriptor::name),
              "the check table is sorted by name");

}  // namespace

std::span<const check_runner::Descriptor> checks() {
  return kChecks;
}

}  // namespace dovra_elf::tests

namespace dovra_elf {

void main() {
  check_runner::run_fixed(tests::checks().data(), tests::checks().size());
}

}  // namespace dovra_elf

#endif  // DOVRA_ELF_CHECKS
