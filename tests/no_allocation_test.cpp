// Successful calls allocate nothing: every allocation in this binary is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dovra_elf/lib.hpp>
#include <new>
#include <vector>

#include "relocation_model.hpp"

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
    // A value every type accepts: aligned to 32 and in range of the narrowest.
    for (const std::uint32_t type : model::kAssignedTypes)
      all_ok &= dovra_elf::apply_relocation(image, 16, type, 0x40, 0).has_value();
    // The last bytes of the image take the byte-wise path.
    const dovra_elf::Relocation batch[] = {{16, dovra_elf::R_OSTREL_IMM20, 0x12345},
                                           {20, dovra_elf::R_OSTREL_64, 7},
                                           {62, dovra_elf::R_OSTREL_16, 0xbeef},
                                           {1000, dovra_elf::R_OSTREL_NONE, 0}};
    all_ok &= dovra_elf::apply_relocations(image, batch, 0).has_value();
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
