// The Ostrel relocation types written out plainly, one type at a time, from
// their definitions and independently of the library's table: what a call
// leaves in the image, or the whole message of its refusal. Tests and fuzz
// targets hold the encoder against it. A new type needs a case here.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace model {

using Bytes = std::vector<std::uint8_t>;

// Every type with an encoding, in number order.
inline constexpr std::array<std::uint32_t, 14> kAssignedTypes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17};

inline const std::string kOutside = "relocation outside section";

inline std::string value_error(std::uint32_t type, std::uint64_t quantity) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(quantity));
  return "unrepresentable relocation type " + std::to_string(type) + " value 0x" + hex;
}

struct Modelled {
  std::optional<Bytes> image;  // the image afterwards, when accepted
  std::string error;           // the message, when refused
};

inline Modelled apply(Bytes image, std::size_t offset, std::uint32_t type, std::uint64_t value,
                      std::uint32_t base) {
  const auto refuse = [&](std::uint64_t q) { return Modelled{std::nullopt, value_error(type, q)}; };
  const auto store = [&](std::uint64_t v, std::size_t count) {
    if (offset > image.size() || image.size() - offset < count) return Modelled{std::nullopt, kOutside};
    for (std::size_t i = 0; i < count; ++i) image[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return Modelled{image, ""};
  };
  const auto merge = [&](std::uint32_t mask, std::uint32_t field) {
    if (offset > image.size() || image.size() - offset < 4) return Modelled{std::nullopt, kOutside};
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) word |= std::uint32_t{image[offset + i]} << (8 * i);
    return store((word & ~mask) | field, 4);
  };
  switch (type) {
    case 0: return {image, ""};
    case 1:
      if (value > 0xff || offset >= image.size()) return refuse(value);
      return store(value, 1);
    case 2:
      if (value > 0xffff) return refuse(value);
      return store(value, 2);
    case 4:
      if (value > 0xffffffff) return refuse(value);
      return store(value, 4);
    case 5: return store(value, 8);
    case 6:
      if (value < base) return refuse(value);
      if ((value - base) % 4 != 0) return refuse(value - base);
      if ((value - base) / 4 > 0xffff) return refuse((value - base) / 4);
      return store((value - base) / 4, 2);
    case 14:
    case 15:
    case 16: {
      const std::uint64_t unit = type == 14 ? 8 : type == 15 ? 16 : 32;
      if (value % unit != 0) return refuse(value);
      if (value / unit > 0xffff) return refuse(value / unit);
      return store(value / unit, 2);
    }
    case 3:
    case 7:
    case 8:
    case 17: {
      const std::uint64_t unit = type == 7 || type == 8 ? 4 : 1;
      const unsigned bits = type == 7 ? 18 : type == 8 ? 19 : type == 3 ? 20 : 21;
      if (value % unit != 0) return refuse(value);
      if (value / unit >= (std::uint64_t{1} << bits)) return refuse(value / unit);
      return merge((1u << bits) - 1, static_cast<std::uint32_t>(value / unit));
    }
    case 9: {
      if (value % 4 != 0 || value < base) return refuse(value);
      const std::uint64_t v = (value - base) / 4;
      if (v > 0xffff) return refuse(v);
      return merge(0x000f0fff, static_cast<std::uint32_t>((v & 0x0fff) | (v >> 12) << 16));
    }
    default: return {std::nullopt, "unknown Ostrel relocation " + std::to_string(type)};
  }
}

}  // namespace model
