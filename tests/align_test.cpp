// Alignment of sizes and addresses to powers of two.
#include <gtest/gtest.h>

#include <cstdint>
#include <dovra_elf/lib.hpp>
#include <limits>
#include <string>
#include <vector>

#include "support/results.hpp"

namespace {

using test_support::link_text;

// Tests rounding up to a power of two, once for 64-bit values and once for 32-bit addresses. Rows
// of fixed inputs and results run through dovra_elf::align and dovra_elf::align_address; link_text
// turns each result into text to compare with the expected error, and the number is compared only
// where the result holds one. A sweep over all 64 powers of two then checks align against an
// answer worked out in wider arithmetic.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

struct AlignCase {
  std::uint64_t value;
  std::uint64_t alignment;
  std::uint64_t aligned;  // when error is empty
  const char* error;
};

// 0xFFFFFFFFFFFFFFF0 is the last multiple of 16 that fits in 64 bits: it is returned as it is,
// while one more overflows. An alignment of 0 is refused even for value 0.
TEST(Align, Table) {
  const AlignCase cases[] = {
      {0, 16, 0, ""},
      {1, 1, 1, ""},
      {16, 16, 16, ""},
      {17, 16, 32, ""},
      {1, 1ULL << 63, 1ULL << 63, ""},
      {kMax64, 1, kMax64, ""},
      {0xFFFFFFFFFFFFFFF0, 16, 0xFFFFFFFFFFFFFFF0, ""},
      {0xFFFFFFFFFFFFFFF1, 16, 0, "alignment overflow"},
      {kMax64, 1ULL << 63, 0, "alignment overflow"},
      {0, 0, 0, "non-power-of-two section alignment"},
      {0, 3, 0, "non-power-of-two section alignment"},
      {5, 0, 0, "non-power-of-two section alignment"},
      {16, 12, 0, "non-power-of-two section alignment"},
      {0, kMax64, 0, "non-power-of-two section alignment"},
  };
  for (const AlignCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "align(" << c.value << ", " << c.alignment << ")");
    const auto result = dovra_elf::align(c.value, c.alignment);
    EXPECT_EQ(link_text(result), c.error);
    // EXPECT_EQ lets the test go on after a mismatch, so the result must be tested before it is
    // dereferenced.
    if (result) {
      EXPECT_EQ(*result, c.aligned);
    }
  }
}

// __int128 is an extension of GCC and Clang; __extension__ keeps pedantic builds from warning
// about it.
__extension__ using Wide = unsigned __int128;

TEST(Align, EveryPowerOfTwoGivesTheNextMultipleOrOverflows) {
  for (unsigned shift = 0; shift < 64; ++shift) {
    const std::uint64_t alignment = std::uint64_t{1} << shift;
    for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1}, alignment - 1, alignment,
                                      alignment + 1, std::uint64_t{0x12345}, kMax64 - alignment, kMax64}) {
      SCOPED_TRACE(testing::Message() << "align(" << value << ", " << alignment << ")");
      // In 128 bits the sum cannot wrap. For kMax64 and 1 << 63 the quotient is 2, which gives
      // 2^64, one more than kMax64, so an overflow is expected.
      const Wide expected = (Wide{value} + alignment - 1) / alignment * alignment;
      const auto result = dovra_elf::align(value, alignment);
      if (expected > kMax64) {
        EXPECT_EQ(link_text(result), "alignment overflow");
      } else {
        EXPECT_EQ(result, static_cast<std::uint64_t>(expected));
      }
    }
  }
}

// The alignment is 64 bits wide though addresses have 32, so a row can ask for more than the
// address space: address 0 stays 0 at 1 << 63, but address 1 at 1 << 32 overflows.
struct AlignAddressCase {
  std::uint32_t address;
  std::uint64_t alignment;
  std::uint32_t aligned;
  const char* error;
};

TEST(AlignAddress, Table) {
  const AlignAddressCase cases[] = {
      {0x0004C0DC, 16, 0x0004C0E0, ""},
      {0x0004C0E0, 16, 0x0004C0E0, ""},
      {0xFFFFFFF0, 16, 0xFFFFFFF0, ""},
      {0, 1ULL << 63, 0, ""},
      {0xFFFFFFFF, 1, 0xFFFFFFFF, ""},
      {0xFFFFFFF1, 16, 0, "aligned address overflow"},
      {1, 1ULL << 32, 0, "aligned address overflow"},
      {1, 1ULL << 63, 0, "aligned address overflow"},
      {8, 0, 0, "non-power-of-two section alignment"},
      {0x1000, 12, 0, "non-power-of-two section alignment"},
  };
  for (const AlignAddressCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "align_address(" << c.address << ", " << c.alignment << ")");
    const auto result = dovra_elf::align_address(c.address, c.alignment);
    EXPECT_EQ(link_text(result), c.error);
    if (result) {
      EXPECT_EQ(*result, c.aligned);
    }
  }
}

}  // namespace
