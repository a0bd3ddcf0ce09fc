// Successful calls allocate nothing: every allocation in this binary is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "lib.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// The replacements pair malloc with free themselves; GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

TEST(NoAllocation, SuccessfulCallsAllocateNothing) {
  std::vector<std::uint8_t> image(64, 0xA5);
  const std::size_t before = allocations;
  bool all_ok = true;
  for (int round = 0; round < 100; ++round) {
    all_ok &= dovra_elf::align(17, 16).has_value();
    all_ok &= dovra_elf::align_address(0x4C0DC, 16).has_value();
    all_ok &= dovra_elf::read_u32(image, 8).has_value();
    all_ok &= dovra_elf::write(image, 60, std::span(image).first(4)).has_value();
    for (const std::uint32_t type : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 14u, 15u, 16u, 17u})
      all_ok &= dovra_elf::apply_relocation(image, 16, type, 0x40, 0).has_value();
    all_ok &= dovra_elf::apply_relocation(image, 16, 6, 0x4c040, 0x4c000).has_value();
    all_ok &= dovra_elf::apply_relocation(image, 16, 9, 0x50000, 0x4c000).has_value();
  }
  const std::size_t after = allocations;
  EXPECT_TRUE(all_ok);
  EXPECT_EQ(after - before, 0u);
}

TEST(NoAllocation, TheCounterSeesAnError) {
  std::vector<std::uint8_t> image(4);
  const std::size_t before = allocations;
  const auto result = dovra_elf::apply_relocation(image, 0, 7, 0x100000, 0);
  EXPECT_FALSE(result);
  EXPECT_GT(allocations - before, 0u) << "an error message longer than the small-string buffer allocates";
}

}  // namespace
