// Little-endian loads and stores of unaligned bytes: ELF fields and the words
// a relocation patches. Whole words go through memcpy, which compiles to one
// load or store; never a byte pointer cast to a wider type.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dovra_elf {

template <class Word>
constexpr Word load_le(const std::uint8_t* p) {
  if
    consteval {
      Word v = 0;
      for (std::size_t i = 0; i < sizeof(Word); ++i) v |= static_cast<Word>(Word{p[i]} << (8 * i));
      return v;
    }
  else {
    Word v;
    std::memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? v : std::byteswap(v);
  }
}

constexpr std::uint16_t load_le16(const std::uint8_t* p) {
  return load_le<std::uint16_t>(p);
}
constexpr std::uint32_t load_le32(const std::uint8_t* p) {
  return load_le<std::uint32_t>(p);
}
constexpr std::uint64_t load_le64(const std::uint8_t* p) {
  return load_le<std::uint64_t>(p);
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native != std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace dovra_elf
