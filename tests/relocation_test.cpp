// The Ostrel relocation encoder: edge cases, and a sweep of every type against
// a plain model of the relocation table.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lib.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxOffset = std::numeric_limits<std::size_t>::max();

std::string value_error(std::uint32_t type, const char* hex) {
  return "unrepresentable relocation type " + std::to_string(type) + " value 0x" + hex;
}

struct EdgeCase {
  std::uint32_t type;
  Bytes image;
  std::size_t offset;
  std::uint64_t value;
  std::uint32_t base;
  Bytes expected;     // the image afterwards, when error is empty
  std::string error;  // the whole message of a refusal
};

const Bytes kWord{0x11, 0x22, 0x33, 0x44};
const Bytes kOnes{0xFF, 0xFF, 0xFF, 0xFF};
const std::string kOutside = "relocation outside section";

TEST(ApplyRelocation, EdgeCases) {
  const EdgeCase cases[] = {
      {0, {}, 100, 5, 0, {}, ""},
      {1, kWord, 3, 0xff, 0, {0x11, 0x22, 0x33, 0xff}, ""},
      {1, kWord, 0, 0x100, 0, {}, value_error(1, "100")},
      {1, kWord, 4, 0x7f, 0, {}, value_error(1, "7f")},
      {1, {}, 0, 0, 0, {}, value_error(1, "0")},
      {2, kWord, 0, 0xffff, 0, {0xff, 0xff, 0x33, 0x44}, ""},
      {2, kWord, 0, 0x10000, 0, {}, value_error(2, "10000")},
      {2, kWord, 3, 1, 0, {}, kOutside},
      {2, kWord, 2, 0xabcd, 0, {0x11, 0x22, 0xcd, 0xab}, ""},
      {4, kWord, 0, 0xffffffff, 0, kOnes, ""},
      {4, kWord, 0, 0x100000000, 0, {}, value_error(4, "100000000")},
      {5, Bytes(8, 0), 0, kMax64, 0, Bytes(8, 0xff), ""},
      {5, Bytes(8, 0), 1, 0, 0, {}, kOutside},
      {5, Bytes(9, 0), 1, 0x0807060504030201, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {6, kWord, 0, 0x4c000 + 0xffff * 4, 0x4c000, {0xff, 0xff, 0x33, 0x44}, ""},
      {6, kWord, 0, 0x4c000 + 0x10000 * 4, 0x4c000, {}, value_error(6, "10000")},
      {6, kWord, 0, 0x4c000 - 4, 0x4c000, {}, value_error(6, "4bffc")},
      {6, kWord, 0, 0x4c000 + 2, 0x4c000, {}, value_error(6, "2")},
      {6, kWord, 0, 0x4c000 + 4, 0x4c000 + 2, {}, value_error(6, "2")},
      {14, kWord, 0, 0xffff * 8, 0, {0xff, 0xff, 0x33, 0x44}, ""},
      {14, kWord, 0, 0x80000, 0, {}, value_error(14, "10000")},
      {14, kWord, 0, 0x4, 0, {}, value_error(14, "4")},
      {15, kWord, 0, 0x20, 0, {0x02, 0x00, 0x33, 0x44}, ""},
      {15, kWord, 0, 0x8, 0, {}, value_error(15, "8")},
      {16, kWord, 0, 0x10, 0, {}, value_error(16, "10")},
      {16, kWord, 0, 0xffff * 32, 0, {0xff, 0xff, 0x33, 0x44}, ""},
      {3, kWord, 0, 0x100000, 0, {}, value_error(3, "100000")},
      {3, {0x00, 0x00, 0xF0, 0xFF}, 0, 0xABCDE, 0x4c000, {0xDE, 0xBC, 0xFA, 0xFF}, ""},
      {8, kWord, 0, 0x200000, 0, {}, value_error(8, "80000")},
      {7, kWord, 0, 0x100000, 0, {}, value_error(7, "40000")},
      {7, kWord, 0, 0x2, 0, {}, value_error(7, "2")},
      {17, kWord, 0, 0x200000, 0, {}, value_error(17, "200000")},
      {17, {0, 0, 0, 0}, 0, 0x1fffff, 0, {0xff, 0xff, 0x1f, 0x00}, ""},
      {3, kOnes, 0, 0, 0, {0x00, 0x00, 0xf0, 0xff}, ""},
      {7, kOnes, 0, 0, 0, {0x00, 0x00, 0xfc, 0xff}, ""},
      {8, kOnes, 0, 0, 0, {0x00, 0x00, 0xf8, 0xff}, ""},
      {17, kOnes, 0, 0, 0, {0x00, 0x00, 0xe0, 0xff}, ""},
      {9, kOnes, 0, 0, 0, {0x00, 0xf0, 0xf0, 0xff}, ""},
      {9, {0x00, 0xF0, 0xF0, 0xFF}, 0, 0x50000, 0x4c000, {0x00, 0xF0, 0xF1, 0xFF}, ""},
      {9, kWord, 0, 0x4c000 + 0x10000 * 4, 0x4c000, {}, value_error(9, "10000")},
      {9, kWord, 0, 0x4c000 - 4, 0x4c000, {}, value_error(9, "4bffc")},
      {9, kWord, 0, 0x4c000 + 2, 0x4c000, {}, value_error(9, "4c002")},
      {9, kOnes, 0, 0x4c000 + 4, 0x4c000 + 2, {0x00, 0xf0, 0xf0, 0xff}, ""},
      {9, kWord, 0, 0, 0, {0x00, 0x20, 0x30, 0x44}, ""},
      {3, kWord, 1, 0, 0, {}, kOutside},
      {9, kWord, 1, 0, 0, {}, kOutside},
      {7, kWord, 1, 3, 0, {}, value_error(7, "3")},
      {10, kWord, 0, 0, 0, {}, "unknown Ostrel relocation 10"},
      {13, kWord, kMaxOffset, 0, 0, {}, "unknown Ostrel relocation 13"},
      {18, {}, 0, 0, 0, {}, "unknown Ostrel relocation 18"},
      {0xffffffff, kWord, 0, 0, 0, {}, "unknown Ostrel relocation 4294967295"},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " offset " << c.offset << " value 0x" << std::hex
                                    << c.value << " base 0x" << c.base);
    Bytes image = c.image;
    const auto result = dovra_elf::apply_relocation(image, c.offset, c.type, c.value, c.base);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().debug();
      EXPECT_EQ(image, c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), dovra_elf::ElfError::Kind::Link);
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(image, c.image);
    }
  }
}

// The relocation table written out plainly, one type at a time, to check the
// encoder against: the image afterwards, or the error message.
struct Modelled {
  std::optional<Bytes> image;
  std::string error;
};

Modelled model(Bytes image, std::size_t offset, std::uint32_t type, std::uint64_t value, std::uint32_t base) {
  const auto refuse = [&](std::uint64_t q) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(q));
    return Modelled{std::nullopt, value_error(type, hex)};
  };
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

std::vector<std::uint64_t> boundary_values() {
  std::vector<std::uint64_t> values{0,      1,       2,          3,           0xff,   0x100,
                                    0xffff, 0x10000, 0xffffffff, 0x100000000, kMax64, kMax64 - 3};
  for (const unsigned bits : {16u, 18u, 19u, 20u, 21u})
    for (const unsigned shift : {0u, 2u, 3u, 4u, 5u}) {
      const std::uint64_t top = ((std::uint64_t{1} << bits) - 1) << shift;
      values.insert(values.end(), {top, top + 1, top - 1, top + (std::uint64_t{1} << shift)});
    }
  for (const std::uint64_t unit : {4u, 8u, 16u, 32u}) values.insert(values.end(), {unit, unit + 1, unit - 1});
  for (const std::uint64_t base : {0x4c000u, 0x4c002u, 0xfffffffcu})
    values.insert(values.end(),
                  {base - 4, base - 1, base, base + 1, base + 4, base + 0xffff * 4, base + 0x40000});
  return values;
}

TEST(ApplyRelocation, EveryTypeMatchesTheTableAtEveryBoundary) {
  const Bytes initial{0x3C, 0x96, 0x5A, 0xA5, 0xFF, 0x00, 0x81, 0x7E, 0xC3, 0x24, 0xE7, 0x18};
  std::vector<std::uint32_t> types;
  for (std::uint32_t type = 0; type <= 20; ++type) types.push_back(type);
  types.push_back(0xffffffff);
  const std::vector<std::uint64_t> values = boundary_values();
  std::vector<std::size_t> offsets{0, 1, kMaxOffset, kMaxOffset - 3};
  for (std::size_t back = 0; back <= 8; ++back) offsets.push_back(initial.size() - back);
  offsets.push_back(initial.size() + 1);

  std::size_t accepted = 0, refused = 0;
  for (const std::uint32_t type : types)
    for (const std::uint32_t base : {0u, 0x4c000u, 0x4c002u, 0xfffffffcu})
      for (const std::uint64_t value : values)
        for (const std::size_t offset : offsets) {
          Bytes image = initial;
          const auto result = dovra_elf::apply_relocation(image, offset, type, value, base);
          const Modelled expected = model(initial, offset, type, value, base);
          if (expected.image) {
            ASSERT_TRUE(result) << "type " << type << " value " << value << " base " << base << " offset "
                                << offset << ": " << result.error().debug();
            ASSERT_EQ(image, *expected.image)
                << "type " << type << " value " << value << " offset " << offset;
            ++accepted;
          } else {
            ASSERT_FALSE(result) << "type " << type << " value " << value << " base " << base << " offset "
                                 << offset;
            ASSERT_EQ(result.error().message(), expected.error) << "type " << type << " value " << value;
            ASSERT_EQ(image, initial) << "a refused call changed the image";
            ++refused;
          }
        }
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
