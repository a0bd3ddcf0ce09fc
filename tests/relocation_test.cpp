// The Ostrel relocation encoder: edge cases, and a sweep of every type against
// the plain model of the relocation types.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <dovra_elf/lib.hpp>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "relocation_model.hpp"
#include "relocation_paths.hpp"

namespace {

using model::Bytes;
using model::kOutside;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMaxOffset = std::numeric_limits<std::size_t>::max();

std::string value_error(std::uint32_t type, const char* hex) {
  return model::value_error(type, std::stoull(hex, nullptr, 16));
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

TEST(ApplyRelocation, EdgeCases) {
  const EdgeCase cases[] = {
      {0, {}, 100, 5, 0, {}, ""},
      {0, {}, 0, 0, 0, {}, ""},  // an empty image holds no data pointer to load through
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

const std::uint32_t kBases[] = {0, 0x4c000, 0x4c001, 0x4c002, 0x4c003, 0xfffffffc, 0xffffffff};

// Values at and one past every limit: of each field width and unit, and of
// the distance from each image base.
std::vector<std::uint64_t> boundary_values() {
  std::vector<std::uint64_t> values{0,      1,       2,          3,           0xff,   0x100,
                                    0xffff, 0x10000, 0xffffffff, 0x100000000, kMax64, kMax64 - 3};
  for (const unsigned bits : {16u, 18u, 19u, 20u, 21u})
    for (const unsigned shift : {0u, 2u, 3u, 4u, 5u}) {
      const std::uint64_t top = ((std::uint64_t{1} << bits) - 1) << shift;
      values.insert(values.end(), {top, top + 1, top - 1, top + (std::uint64_t{1} << shift)});
    }
  for (const std::uint64_t unit : {4u, 8u, 16u, 32u}) values.insert(values.end(), {unit, unit + 1, unit - 1});
  for (const std::uint64_t base : kBases) {
    values.insert(values.end(), {base - 4, base - 1, base, base + 1, base + 2, base + 3, base + 4});
    // The largest distance of a 16-bit field in 4-byte units, and past it.
    for (std::uint64_t past = 0; past <= 7; ++past) values.push_back(base + 0xffff * 4 + past);
  }
  return values;
}

// Companions of a swept relocation in a longer batch, accepted on any image
// of the sweep: before it, a datum and a type that touches nothing; after it,
// a field and a byte, the byte at the image's end.
std::vector<dovra_elf::Relocation> with_companions(const dovra_elf::Relocation& swept, std::size_t length) {
  return {{2, dovra_elf::R_OSTREL_16, 0xbeef},
          {kMaxOffset, dovra_elf::R_OSTREL_NONE, 7},
          swept,
          {4, dovra_elf::R_OSTREL_IMM20, 0xabcde},
          {length - 1, dovra_elf::R_OSTREL_8, 0x5a}};
}
constexpr std::size_t kSweptIndex = 2;

// The image after `batch` in order, or the index and message of the first
// refusal, from the model.
struct ModelledBatch {
  Bytes image;
  std::optional<std::size_t> refused;
  std::string error;
};

ModelledBatch model_batch(const Bytes& initial, std::span<const dovra_elf::Relocation> batch,
                          std::uint32_t base) {
  ModelledBatch out{initial, std::nullopt, ""};
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const model::Modelled step =
        model::apply(out.image, batch[i].offset, batch[i].type, batch[i].value, base);
    if (!step.image) return {initial, i, step.error};
    out.image = *step.image;
  }
  return out;
}

// Bytes that end where a page no one may read or write begins: touching one
// byte past them stops the test with SIGSEGV, where a vector's spare heap
// bytes would let it pass unseen.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::size_t size) : size_(size) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    length_ = (size + page - 1) / page * page + page;
    void* mapped = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<std::uint8_t*>(mapped);
    if (mprotect(base_ + length_ - page, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    data_ = base_ + length_ - page - size;
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes() { munmap(base_, length_); }

  std::span<std::uint8_t> assign(const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), data_);
    return {data_, size_};
  }
  Bytes bytes() const { return {data_, data_ + size_}; }

 private:
  std::size_t size_, length_;
  std::uint8_t* base_;
  std::uint8_t* data_;
};

// Every type, image base, boundary value and place: a single call, the same
// relocation as a batch of one, and as the middle of a batch of five each
// give the model's outcome, bytes and message (a batch's at its index). The
// image ends at an unreadable page, so no store may reach past it.
TEST(ApplyRelocation, EveryTypeMatchesTheTableAtEveryBoundaryAloneAndInABatch) {
  const Bytes initial{0x3C, 0x96, 0x5A, 0xA5, 0xFF, 0x00, 0x81, 0x7E, 0xC3, 0x24, 0xE7, 0x18};
  std::vector<std::uint32_t> types;
  for (std::uint32_t type = 0; type <= 20; ++type) types.push_back(type);
  types.push_back(0xffffffff);
  const std::vector<std::uint64_t> values = boundary_values();
  std::vector<std::size_t> offsets{0, 1, kMaxOffset, kMaxOffset - 3};
  for (std::size_t back = 0; back <= 8; ++back) offsets.push_back(initial.size() - back);
  offsets.push_back(initial.size() + 1);

  GuardedBytes guarded(initial.size());
  std::size_t accepted = 0, refused = 0;
  for (const std::uint32_t type : types)
    for (const std::uint32_t base : kBases)
      for (const std::uint64_t value : values)
        for (const std::size_t offset : offsets) {
          const auto where = [&] {
            return testing::Message() << "type " << type << " value 0x" << std::hex << value << " base 0x"
                                      << base << std::dec << " offset " << offset;
          };
          const auto result = dovra_elf::apply_relocation(guarded.assign(initial), offset, type, value, base);
          const Bytes image = guarded.bytes();
          const model::Modelled expected = model::apply(initial, offset, type, value, base);
          if (expected.image) {
            ASSERT_TRUE(result) << where() << ": " << result.error().debug();
            ASSERT_EQ(image, *expected.image) << where();
            ++accepted;
          } else {
            ASSERT_FALSE(result) << where();
            ASSERT_EQ(result.error().kind(), dovra_elf::ElfError::Kind::Link) << where();
            ASSERT_EQ(result.error().message(), expected.error) << where();
            ASSERT_EQ(image, initial) << where() << ": a refused call changed the image";
            ++refused;
          }

          const dovra_elf::Relocation swept{offset, type, value};
          const auto one = dovra_elf::apply_relocations(guarded.assign(initial), std::span(&swept, 1), base);
          ASSERT_EQ(one.has_value(), result.has_value()) << where() << ", a batch of one";
          ASSERT_EQ(guarded.bytes(), image) << where() << ", a batch of one";
          if (!one) {
            ASSERT_EQ(one.error().index, 0u) << where();
            ASSERT_EQ(one.error().error, result.error()) << where() << ", a batch of one";
          }

          const auto batch = with_companions(swept, initial.size());
          const ModelledBatch modelled = model_batch(initial, batch, base);
          ASSERT_EQ(modelled.refused.has_value(), !result) << where() << ": a companion was refused";
          const auto many = dovra_elf::apply_relocations(guarded.assign(initial), batch, base);
          ASSERT_EQ(many.has_value(), result.has_value()) << where() << ", in a batch";
          ASSERT_EQ(guarded.bytes(), modelled.image) << where() << ", in a batch";
          if (!many) {
            ASSERT_EQ(many.error().index, kSweptIndex) << where();
            ASSERT_EQ(many.error().error, result.error()) << where() << ", in a batch";
          }
        }
  EXPECT_GT(accepted, 10000u);
  EXPECT_GT(refused, 10000u);
}

// A random section of relocations, drawn so that most are accepted: every
// assigned type, values in range and out of it, places at and past the end.
std::vector<dovra_elf::Relocation> random_batch(std::mt19937_64& random, std::size_t image_size,
                                                std::size_t count) {
  std::vector<dovra_elf::Relocation> batch;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t type = model::kAssignedTypes[random() % model::kAssignedTypes.size()];
    const std::uint64_t value =
        random() % 8 == 0 ? random() : (random() % 0x10000) * 32 + 0x4c000 * (random() % 2);
    batch.push_back({random() % (image_size - 3), type, value});
  }
  return batch;
}

// The batch against the same relocations applied one call at a time, the
// plain model as the oracle for every single call.
TEST(ApplyRelocations, EqualsTheSequenceOfSingleCalls) {
  std::mt19937_64 random(20261216);
  std::size_t accepted = 0, refused = 0;
  for (int round = 0; round < 2000; ++round) {
    Bytes image(4 + random() % 40);
    for (auto& b : image) b = static_cast<std::uint8_t>(random());
    const std::uint32_t base = random() % 2 ? 0x4c000 : 0;
    const auto batch = random_batch(random, image.size(), 1 + random() % 6);
    Bytes modelled = image;
    std::optional<std::size_t> first_refused;
    std::string first_error;
    for (std::size_t i = 0; i < batch.size() && !first_refused; ++i) {
      const model::Modelled step =
          model::apply(modelled, batch[i].offset, batch[i].type, batch[i].value, base);
      if (step.image) {
        modelled = *step.image;
      } else {
        first_refused = i;
        first_error = step.error;
      }
    }
    Bytes patched = image;
    const auto result = dovra_elf::apply_relocations(patched, batch, base);
    if (!first_refused) {
      ASSERT_TRUE(result) << result.error().error.debug();
      ASSERT_EQ(patched, modelled);
      ++accepted;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().index, *first_refused);
      EXPECT_EQ(result.error().error.message(), first_error);
      const auto& r = batch[*first_refused];
      Bytes scratch = image;
      EXPECT_EQ(result.error().error,
                dovra_elf::apply_relocation(scratch, r.offset, r.type, r.value, base).error());
      ASSERT_EQ(patched, image) << "a refused batch changed the image";
      ++refused;
    }
  }
  EXPECT_GT(accepted, 200u);
  EXPECT_GT(refused, 200u);
}

TEST(ApplyRelocations, ARefusalAtAnyPositionLeavesTheImageUnchanged) {
  const Bytes initial{0x3C, 0x96, 0x5A, 0xA5, 0xFF, 0x00, 0x81, 0x7E};
  std::vector<dovra_elf::Relocation> batch = {
      {0, dovra_elf::R_OSTREL_32, 0x11223344}, {4, dovra_elf::R_OSTREL_IMM20, 0xabcde},
      {6, dovra_elf::R_OSTREL_16, 0xbeef},     {0, dovra_elf::R_OSTREL_8, 0x7f},
      {2, dovra_elf::R_OSTREL_16_S3, 0x40},
  };
  const dovra_elf::Relocation refusals[] = {{0, 12, 0},
                                            {7, dovra_elf::R_OSTREL_16, 0},
                                            {0, dovra_elf::R_OSTREL_IMM18_S2, 2},
                                            {8, dovra_elf::R_OSTREL_8, 0}};
  for (const auto& refusal : refusals) {
    for (std::size_t at = 0; at <= batch.size(); ++at) {
      auto with_refusal = batch;
      with_refusal.insert(with_refusal.begin() + static_cast<std::ptrdiff_t>(at), refusal);
      Bytes image = initial;
      const auto result = dovra_elf::apply_relocations(image, with_refusal, 0);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().index, at);
      EXPECT_EQ(image, initial);
    }
  }
}

// Relocations that touch the same word compose in order: the later field
// keeps the earlier one's bits outside its own.
TEST(ApplyRelocations, OverlappingRelocationsComposeInOrder) {
  Bytes image{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
  const std::vector<dovra_elf::Relocation> batch = {
      {0, dovra_elf::R_OSTREL_32, 0xA5A5A5A5},
      {0, dovra_elf::R_OSTREL_IMM20, 0x12345},
      {2, dovra_elf::R_OSTREL_16, 0xBEEF},
      {1, dovra_elf::R_OSTREL_8, 0x00},
  };
  ASSERT_TRUE(dovra_elf::apply_relocations(image, batch, 0));
  EXPECT_EQ(image, (Bytes{0x45, 0x00, 0xEF, 0xBE, 0x00, 0x00}));
  Bytes empty;
  EXPECT_TRUE(dovra_elf::apply_relocations(empty, {}, 0));
}

// A batch whose words between fields (the padding after each type) hold
// ones, as a caller's reused buffer may: only the fields may count. Sizes
// run past every SIMD group and store block, so each path's last partial
// group and block are taken as well as its whole ones.
std::vector<dovra_elf::Relocation> padded_batch(std::mt19937_64& random, std::size_t image_size,
                                                std::size_t count) {
  const auto drawn = random_batch(random, image_size, count);
  std::vector<dovra_elf::Relocation> batch(count);
  std::memset(static_cast<void*>(batch.data()), 0xff, batch.size() * sizeof(dovra_elf::Relocation));
  for (std::size_t i = 0; i < count; ++i) {
    batch[i].offset = drawn[i].offset;
    batch[i].type = drawn[i].type;
    batch[i].value = drawn[i].value;
  }
  return batch;
}

// `r` moved inside the image and given a value the model accepts there,
// drawn over the whole width of every field: any bit of a quantity may be
// set, so each part of a field (a split one's too) is stored.
dovra_elf::Relocation accepted_relocation(std::mt19937_64& random, const Bytes& image,
                                          dovra_elf::Relocation r, std::uint32_t base) {
  r.offset %= image.size() - 7;
  for (int draw = 0; draw < 64; ++draw) {
    const std::uint64_t unit = std::uint64_t{1} << (random() % 6);
    const std::uint64_t value = ((random() >> (random() % 64)) & ~(unit - 1)) + (random() % 2 ? base : 0);
    if (model::apply(image, r.offset, r.type, value, base).image) {
      r.value = value;
      return r;
    }
  }
  return r;
}

// Every path this machine runs gives the portable path's bytes, and on a
// refusal its index and error, for batches of every length up to 200 (SIMD
// groups of four and eight, blocks of 64, and what is left over), most of
// them accepted, the rest refused at any index; and both agree with the model.
TEST(RelocationPaths, EveryPathGivesThePortableBytesAndErrors) {
  const auto paths = dovra_elf::relocation_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), dovra_elf::RelocationPath::Portable);
  std::mt19937_64 random(20261218);
  std::size_t accepted = 0, refused = 0;
  for (std::size_t count = 1; count <= 200; ++count) {
    for (int round = 0; round < 6; ++round) {
      Bytes initial(16 + random() % 400);
      for (auto& b : initial) b = static_cast<std::uint8_t>(random());
      const std::uint32_t base = random() % 2 ? 0x4c000 : 0;
      auto batch = padded_batch(random, initial.size(), count);
      // Most rounds refuse nothing: drawn values in range, places inside.
      if (round < 4)
        for (auto& r : batch) r = accepted_relocation(random, initial, r, base);
      const ModelledBatch modelled = model_batch(initial, batch, base);

      Bytes portable = initial;
      const auto expected =
          dovra_elf::apply_relocations_on(dovra_elf::RelocationPath::Portable, portable, batch, base);
      ASSERT_EQ(expected.has_value(), !modelled.refused) << "count " << count;
      ASSERT_EQ(portable, modelled.image) << "count " << count;
      if (!expected) {
        ASSERT_EQ(expected.error().index, *modelled.refused);
        ASSERT_EQ(expected.error().error.message(), modelled.error);
        ++refused;
      } else {
        ++accepted;
      }
      for (const dovra_elf::RelocationPath path : paths) {
        SCOPED_TRACE(testing::Message()
                     << dovra_elf::relocation_path_name(path) << ", count " << count << ", round " << round);
        Bytes image = initial;
        const auto result = dovra_elf::apply_relocations_on(path, image, batch, base);
        ASSERT_EQ(result.has_value(), expected.has_value());
        ASSERT_EQ(image, portable);
        if (!result) {
          ASSERT_EQ(result.error(), expected.error());
        }
      }
    }
  }
  EXPECT_GT(accepted, 600u);
  EXPECT_GT(refused, 200u);
}

// A batch that holds `refusal` at `at` is refused at that index, with the
// error a single call gives it, and leaves the image as it was.
void expect_refused_at(dovra_elf::RelocationPath path, const Bytes& initial,
                       std::span<const dovra_elf::Relocation> batch, std::size_t at,
                       const dovra_elf::Relocation& refusal) {
  Bytes image = initial;
  const auto result = dovra_elf::apply_relocations_on(path, image, batch, 0);
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().index, at);
  Bytes scratch = initial;
  ASSERT_EQ(result.error().error,
            dovra_elf::apply_relocation(scratch, refusal.offset, refusal.type, refusal.value, 0).error());
  ASSERT_EQ(image, initial);
}

// A refusal by each kind of test (type, value, place) at every index of a
// batch longer than any path's group, on every path: the index is exact and
// nothing is stored, though every relocation before it was accepted.
TEST(RelocationPaths, EveryPathRefusesAtTheExactIndexAndStoresNothing) {
  const Bytes initial(256, 0x5a);
  std::vector<dovra_elf::Relocation> batch;
  for (std::size_t i = 0; i < 70; ++i)
    batch.push_back({i * 3, model::kAssignedTypes[i % model::kAssignedTypes.size()], 0x20});
  const dovra_elf::Relocation refusals[] = {{0, 12, 0},
                                            {255, dovra_elf::R_OSTREL_16, 0},
                                            {0, dovra_elf::R_OSTREL_IMM18_S2, 2},
                                            {256, dovra_elf::R_OSTREL_8, 0},
                                            {0, 0xffffffff, 0}};
  for (const dovra_elf::RelocationPath path : dovra_elf::relocation_paths())
    for (const auto& refusal : refusals)
      for (std::size_t at = 0; at <= batch.size(); ++at) {
        SCOPED_TRACE(testing::Message()
                     << dovra_elf::relocation_path_name(path) << ", type " << refusal.type << " at " << at);
        auto with_refusal = batch;
        with_refusal.insert(with_refusal.begin() + static_cast<std::ptrdiff_t>(at), refusal);
        expect_refused_at(path, initial, with_refusal, at, refusal);
      }
}

// Every path from each of the eight places a batch can start within a cache
// line: the relocations before the first on a line's start are tested and
// stored apart from the rest, so a refusal among them, at that first one, or
// past it must still be found at its index with nothing stored, and an
// accepted batch must store the portable path's bytes.
TEST(RelocationPaths, EveryPathAgreesFromEveryStartWithinACacheLine) {
  const Bytes initial(256, 0x5a);
  constexpr std::size_t kLength = 40;  // past the largest head (7) and three groups of eight
  std::vector<dovra_elf::Relocation> storage(kLength + 16);
  for (std::size_t i = 0; i < storage.size(); ++i)
    storage[i] = {i * 3, model::kAssignedTypes[i % model::kAssignedTypes.size()], 0x20};
  const auto on_line = std::ranges::find_if(
      storage, [](const dovra_elf::Relocation& r) { return reinterpret_cast<std::uintptr_t>(&r) % 64 == 0; });
  ASSERT_LT(on_line - storage.begin(), 8);
  const dovra_elf::Relocation refusals[] = {{0, 10, 0},
                                            {0, 13, 0},
                                            {0, 18, 0},
                                            {0, 0xffffffff, 0},
                                            {255, dovra_elf::R_OSTREL_16, 0},
                                            {0, dovra_elf::R_OSTREL_IMM18_S2, 2}};
  for (std::size_t start = 0; start < 8; ++start) {
    const std::span<dovra_elf::Relocation> batch(&*on_line + start, kLength);
    Bytes portable = initial;
    ASSERT_TRUE(dovra_elf::apply_relocations_on(dovra_elf::RelocationPath::Portable, portable, batch, 0));
    ASSERT_NE(portable, initial);
    for (const dovra_elf::RelocationPath path : dovra_elf::relocation_paths()) {
      SCOPED_TRACE(testing::Message() << dovra_elf::relocation_path_name(path) << ", start " << start);
      Bytes image = initial;
      ASSERT_TRUE(dovra_elf::apply_relocations_on(path, image, batch, 0));
      ASSERT_EQ(image, portable);
      for (const auto& refusal : refusals)
        for (std::size_t at = 0; at < kLength; ++at) {
          SCOPED_TRACE(testing::Message() << "type " << refusal.type << " at " << at);
          const dovra_elf::Relocation accepted = std::exchange(batch[at], refusal);
          expect_refused_at(path, initial, batch, at, refusal);
          batch[at] = accepted;
        }
    }
  }
}

}  // namespace

// The names are the enumerators' spellings, one for each assigned type of the
// plain model, and a name is found in any case but never by a part of it.
TEST(RelocationTypeNames, NameEveryAssignedTypeAndAreFoundInAnyCase) {
  std::vector<std::uint32_t> named;
  for (const auto& [type, name] : dovra_elf::relocation_type_names()) {
    named.push_back(type);
    EXPECT_EQ(dovra_elf::relocation_type_named(name), type) << name;
  }
  EXPECT_EQ(named, std::vector<std::uint32_t>(model::kAssignedTypes.begin(), model::kAssignedTypes.end()));
  const std::pair<std::string_view, std::optional<std::uint32_t>> lookups[] = {
      {"R_OSTREL_IMM20", dovra_elf::R_OSTREL_IMM20},
      {"r_ostrel_imm20", dovra_elf::R_OSTREL_IMM20},
      {"R_Ostrel_Run", dovra_elf::R_OSTREL_RUN},
      {"R_OSTREL_16_S5", dovra_elf::R_OSTREL_16_S5},
      {"R_OSTREL_NONE", dovra_elf::R_OSTREL_NONE},
      {"R_OSTREL_IMM2", std::nullopt},
      {"R_OSTREL_IMM200", std::nullopt},
      {"IMM20", std::nullopt},
      {"3", std::nullopt},
      {"", std::nullopt},
      {std::string_view("R_OSTREL_8\0", 11), std::nullopt},
  };
  for (const auto& [name, type] : lookups) EXPECT_EQ(dovra_elf::relocation_type_named(name), type) << name;
}
