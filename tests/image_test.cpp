// Bounded little-endian access to section bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <dovra_elf/lib.hpp>
#include <limits>
#include <string>
#include <vector>

#include "support/results.hpp"

namespace {

using test_support::link_text;

// Runs tables of offsets through read_u32 and write, where an empty error text marks a row that
// must succeed. The largest offsets are there because adding a length to them wraps around to a
// small number, which a bounds check written as offset plus length would accept. A refused access
// must give the link error and, for write, leave the buffer as it was.
constexpr std::size_t kMaxOffset = std::numeric_limits<std::size_t>::max();

struct ReadCase {
  std::vector<std::uint8_t> image;
  std::size_t offset;
  std::uint32_t word;
  const char* error;
};

TEST(ReadU32, Table) {
  // With the offset kMaxOffset - 2, adding the four bytes of a word wraps to 1, which looks as if
  // it fits in an image of 4.
  const ReadCase cases[] = {
      {{0x00, 0x00, 0xF0, 0xFF}, 0, 0xFFF00000, ""},
      {{0x01, 0x02, 0x03, 0x04}, 0, 0x04030201, ""},
      {{0, 0, 0x78, 0x56, 0x34, 0x12}, 2, 0x12345678, ""},  // no alignment needed
      {{1, 2, 3, 4}, 1, 0, "relocation outside section"},
      {{1, 2, 3, 4}, 4, 0, "relocation outside section"},
      {{1, 2, 3, 4}, 5, 0, "relocation outside section"},
      {{}, 0, 0, "relocation outside section"},
      {{1, 2, 3}, 0, 0, "relocation outside section"},
      {{1, 2, 3, 4}, kMaxOffset, 0, "relocation outside section"},
      {{1, 2, 3, 4}, kMaxOffset - 2, 0, "relocation outside section"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.image.size() << " offset " << c.offset);
    const auto result = dovra_elf::read_u32(c.image, c.offset);
    EXPECT_EQ(link_text(result), c.error);
    if (result) {
      EXPECT_EQ(*result, c.word);
    }
  }
}

struct WriteCase {
  std::size_t size;
  std::size_t offset;  // kMaxOffset - n stands for itself; offsets are literal
  std::vector<std::uint8_t> bytes;
  const char* error;
};

TEST(Write, StoresInRangeAndRefusesWithoutTouching) {
  // An empty write is allowed right at the end, offset 6 of 6, but refused at 7, so the offset is
  // checked even when there is nothing to store.
  const WriteCase cases[] = {
      {6, 4, {0xAA, 0xBB}, ""},
      {6, 0, {1, 2, 3, 4, 5, 6}, ""},
      {6, 6, {}, ""},
      {0, 0, {}, ""},
      {6, 5, {0xAA, 0xBB}, "relocation outside section"},
      {6, 7, {}, "relocation outside section"},
      {6, 0, {1, 2, 3, 4, 5, 6, 7}, "relocation outside section"},
      {6, kMaxOffset, {0xAA}, "relocation outside section"},
      {6, kMaxOffset - 1, {0xAA, 0xBB}, "relocation outside section"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " offset " << c.offset << " count "
                                    << c.bytes.size());
    // The fill value occurs in none of the rows' bytes, so a stray store shows up.
    std::vector<std::uint8_t> image(c.size, 0x5A);
    const auto result = dovra_elf::write(image, c.offset, c.bytes);
    EXPECT_EQ(link_text(result), c.error);
    std::vector<std::uint8_t> expected(c.size, 0x5A);
    // Only a successful write changes the expectation: two bytes at offset 4 leave four fill
    // bytes, then AA BB. The condition also keeps out-of-range offsets away from the iterator
    // arithmetic.
    if (result) std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + static_cast<long>(c.offset));
    EXPECT_EQ(image, expected);
  }
}

}  // namespace
