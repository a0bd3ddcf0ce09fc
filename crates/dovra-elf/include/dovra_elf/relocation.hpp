// Relocation patching for Ostrel section images: alignment, bounded
// little-endian access, and the encoder of every relocation type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <dovra_elf/endian.hpp>
#include <dovra_elf/error.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace dovra_elf {

// Smallest multiple of the power-of-two `alignment` not below `value`.
[[nodiscard]] DOVRA_ELF_API Result<std::uint64_t> align(std::uint64_t value, std::uint64_t alignment);
[[nodiscard]] DOVRA_ELF_API Result<std::uint32_t> align_address(std::uint32_t address,
                                                                std::uint64_t alignment);

// Bounded little-endian access to section bytes; nothing outside `image` is
// touched and a refused write stores nothing.
[[nodiscard]] DOVRA_ELF_API Result<std::uint32_t> read_u32(std::span<const std::uint8_t> image,
                                                           std::size_t offset);
[[nodiscard]] DOVRA_ELF_API Result<void> write(std::span<std::uint8_t> image, std::size_t offset,
                                               std::span<const std::uint8_t> bytes);

// Ostrel relocation types. Numbers 10 to 13 and above 17 are not assigned.
enum RelocationType : std::uint32_t {
  R_OSTREL_NONE = 0,
  R_OSTREL_8 = 1,           // 8-bit datum
  R_OSTREL_16 = 2,          // 16-bit datum
  R_OSTREL_IMM20 = 3,       // instruction bits 0-19
  R_OSTREL_32 = 4,          // 32-bit datum
  R_OSTREL_64 = 5,          // 64-bit datum
  R_OSTREL_IMAGE16_S2 = 6,  // 16-bit datum, image-relative, 4-byte units
  R_OSTREL_IMM18_S2 = 7,    // instruction bits 0-17, 4-byte units
  R_OSTREL_IMM19_S2 = 8,    // instruction bits 0-18, 4-byte units
  R_OSTREL_RUN = 9,         // split instruction field, image-relative, 4-byte units
  R_OSTREL_16_S3 = 14,      // 16-bit datum, 8-byte units
  R_OSTREL_16_S4 = 15,      // 16-bit datum, 16-byte units
  R_OSTREL_16_S5 = 16,      // 16-bit datum, 32-byte units
  R_OSTREL_IMM21 = 17,      // instruction bits 0-20
};

// An assigned relocation type and its name, as the enumerator spells it.
struct RelocationTypeName {
  std::uint32_t type;
  std::string_view name;
};

// Every assigned type and its name, in number order.
[[nodiscard]] DOVRA_ELF_API std::span<const RelocationTypeName> relocation_type_names() noexcept;

// The assigned type `name` names, in any case ("r_ostrel_imm20"); none for
// any other name.
[[nodiscard]] DOVRA_ELF_API std::optional<std::uint32_t> relocation_type_named(
    std::string_view name) noexcept;

// What a single call stores for each assigned type number below
// kRelocationTypeEnd, worked out in the library from its one table of types;
// an unassigned number's entry is not `assigned`, and the exact tests refuse it. The quantity is (the
// value, less the image base where `base_mask` is all ones) >> shift; it is
// accepted when neither the value nor the distance has a forbidden bit, and
// it replaces the `store_mask` bits of the little-endian word at the place,
// its `split_part` bits moved four bits up first. One cache line each: a call
// reads one line of the table, and finds its entry with a shift.
struct alignas(64) RelocationStore {
  std::uint64_t forbidden_value;
  std::uint64_t forbidden_distance;
  std::uint64_t base_mask;
  std::uint64_t shift;
  std::uint64_t split_part;
  std::uint64_t store_mask;
  bool assigned;
};

inline constexpr std::uint32_t kRelocationTypeEnd = R_OSTREL_IMM21 + 1;
extern DOVRA_ELF_API const std::array<RelocationStore, kRelocationTypeEnd> relocation_stores;

// A single relocation tested exactly, for the places, types and values the
// inline tests below do not pass: stores it, or returns false with the image
// unchanged.
[[nodiscard]] DOVRA_ELF_API bool store_relocation_checked(std::uint8_t* image, std::size_t length,
                                                          std::size_t offset, std::uint32_t relocation,
                                                          std::uint64_t value,
                                                          std::uint32_t image_base) noexcept;

// The error apply_relocation gives for a relocation it refused.
[[nodiscard]] DOVRA_ELF_API ElfError relocation_refusal(std::size_t length, std::size_t offset,
                                                        std::uint32_t relocation, std::uint64_t value,
                                                        std::uint32_t image_base);

// apply_relocation without its error: stores and returns true, or returns
// false with the image unchanged. Inline, so that a loop of calls keeps the
// table and the image in registers and makes no call for nearly every
// relocation; each test is a branch that passes whatever the type. A place
// with a whole word left holds every type; the image's length is tested on
// its own, so a compiler that knows the image is shorter sees no load past it.
[[nodiscard]] inline bool store_relocation(std::uint8_t* image, std::size_t length, std::size_t offset,
                                           std::uint32_t relocation, std::uint64_t value,
                                           std::uint32_t image_base) noexcept {
  constexpr std::size_t kWord = sizeof(std::uint64_t);
  if (relocation >= kRelocationTypeEnd || length < kWord || offset > length - kWord) [[unlikely]]
    return store_relocation_checked(image, length, offset, relocation, value, image_base);
  const RelocationStore& s = relocation_stores[relocation];
  const std::uint64_t distance = value - (image_base & s.base_mask);
  if (((value & s.forbidden_value) | (distance & s.forbidden_distance)) != 0 || !s.assigned) [[unlikely]]
    return store_relocation_checked(image, length, offset, relocation, value, image_base);
  const std::uint64_t quantity = distance >> s.shift;
  const std::uint64_t field = (quantity + (quantity & s.split_part) * 15) & s.store_mask;
  store_le64(image + offset, (load_le64(image + offset) & ~s.store_mask) | field);
  return true;
}

// Encodes the resolved `value` for relocation type `relocation` at `offset`.
// On any error the image is unchanged. A successful call allocates nothing.
[[nodiscard]] inline Result<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                                   std::uint32_t relocation, std::uint64_t value,
                                                   std::uint32_t image_base) {
  if (store_relocation(image.data(), image.size(), offset, relocation, value, image_base)) [[likely]]
    return {};
  return std::unexpected(relocation_refusal(image.size(), offset, relocation, value, image_base));
}

// One relocation of a section: the resolved `value` of relocation `type` at
// byte `offset`.
struct Relocation {
  std::size_t offset;
  std::uint32_t type;
  std::uint64_t value;
};

// The first relocation of a batch that was refused, and exactly the error
// apply_relocation gives for it.
struct RelocationError {
  std::size_t index;
  ElfError error;
  friend bool operator==(const RelocationError&, const RelocationError&) = default;
};

// Applies `relocations` in order, as that sequence of apply_relocation calls
// would, or none: every relocation is tested before the first byte is stored,
// so on a refusal the image is unchanged. A successful call allocates nothing.
[[nodiscard]] DOVRA_ELF_API std::expected<void, RelocationError> apply_relocations(
    std::span<std::uint8_t> image, std::span<const Relocation> relocations, std::uint32_t image_base);

}  // namespace dovra_elf
