// Alignment, bounded image access and the error type.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <dovra_elf/lib.hpp>

namespace {

using dovra_elf::ElfError;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxOffset = std::numeric_limits<std::size_t>::max();

// The text of a Link error, or "" when the result holds a value.
template <class T>
std::string link_text(const dovra_elf::Result<T>& result) {
  if (result) return "";
  EXPECT_EQ(result.error().kind(), ElfError::Kind::Link);
  return result.error().message();
}

struct AlignCase {
  std::uint64_t value;
  std::uint64_t alignment;
  std::uint64_t aligned;  // when error is empty
  const char* error;
};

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
    if (result) {
      EXPECT_EQ(*result, c.aligned);
    }
  }
}

__extension__ using Wide = unsigned __int128;

TEST(Align, EveryPowerOfTwoGivesTheNextMultipleOrOverflows) {
  for (unsigned shift = 0; shift < 64; ++shift) {
    const std::uint64_t alignment = std::uint64_t{1} << shift;
    for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1}, alignment - 1, alignment,
                                      alignment + 1, std::uint64_t{0x12345}, kMax64 - alignment, kMax64}) {
      SCOPED_TRACE(testing::Message() << "align(" << value << ", " << alignment << ")");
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

struct ReadCase {
  std::vector<std::uint8_t> image;
  std::size_t offset;
  std::uint32_t word;
  const char* error;
};

TEST(ReadU32, Table) {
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
    std::vector<std::uint8_t> image(c.size, 0x5A);
    const auto result = dovra_elf::write(image, c.offset, c.bytes);
    EXPECT_EQ(link_text(result), c.error);
    std::vector<std::uint8_t> expected(c.size, 0x5A);
    if (result) std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + static_cast<long>(c.offset));
    EXPECT_EQ(image, expected);
  }
}

TEST(ElfError, DebugTextNamesTheVariantAndEscapesItsText) {
  EXPECT_EQ(ElfError::link("relocation outside section").debug(), R"(Link("relocation outside section"))");
  EXPECT_EQ(ElfError::tool(R"(say "hi" \ bye)").debug(), R"(Tool("say \"hi\" \\ bye"))");
  EXPECT_EQ(ElfError::tool(std::string("a\nb\tc\x01\x7f\0", 8)).debug(), R"(Tool("a\nb\tc\u{1}\u{7f}\0"))");
  EXPECT_EQ(ElfError::object({"bad magic"}).debug(), R"(Object("bad magic"))");
  EXPECT_EQ(ElfError::json({"expected ':'"}).debug(), R"(Json("expected ':'"))");
}

TEST(ElfError, KindsFollowTheDeclaredOrder) {
  EXPECT_EQ(ElfError::io(ENOENT, "open", "/x").kind(), ElfError::Kind::Io);
  EXPECT_EQ(ElfError::object({"m"}).kind(), ElfError::Kind::Object);
  EXPECT_EQ(ElfError::json({"m"}).kind(), ElfError::Kind::Json);
  EXPECT_EQ(ElfError::tool("m").kind(), ElfError::Kind::Tool);
  EXPECT_EQ(ElfError::link("m").kind(), ElfError::Kind::Link);
  EXPECT_EQ(static_cast<int>(ElfError::Kind::Link), 4);
  EXPECT_NE(ElfError::tool("m"), ElfError::link("m"));
}

TEST(ElfError, IoNamesTheOperationThePathAndTheCause) {
  const ElfError error = ElfError::io(ENOENT, "read", "/tmp/kernels/a \"b\".S");
  ASSERT_NE(error.io_error(), nullptr);
  EXPECT_EQ(error.io_error()->code(), ENOENT);
  EXPECT_EQ(error.io_error()->path(), "/tmp/kernels/a \"b\".S");
  EXPECT_EQ(error.debug(), R"(Io(read "/tmp/kernels/a \"b\".S": No such file or directory (ENOENT)))");
  EXPECT_EQ(ElfError::link("x").io_error(), nullptr);
}

}  // namespace
