// A whole section of relocations and the ways to apply it, shared by the
// relocation benchmark and the counting program run under perf stat.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dovra_elf/relocation.hpp>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "relocation_paths.hpp"

namespace section {

// 1M relocations of the mixed group, one every 8 bytes of an 8 MiB image,
// with the types in three orders: drawn at random (as in a real section,
// where no branch predictor learns them), repeating in a fixed cycle, and all
// of one type. Each is applied as one batch (on each instruction set's path,
// too) and as a loop of single calls, beside the floor: a loop that only
// stores each value.
constexpr std::size_t kRelocations = 1 << 20;
constexpr std::uint32_t kImageBase = 0x4c000;

enum class Order { Random, Cycled, OneType };

inline std::vector<dovra_elf::Relocation> relocations(Order order) {
  static constexpr std::array<std::pair<std::uint32_t, std::uint64_t>, 8> kMixed{{{3, 0x100},
                                                                                  {5, 0x123456789},
                                                                                  {9, 0x50000},
                                                                                  {2, 0x1000},
                                                                                  {8, 0x800},
                                                                                  {6, 0x4c000},
                                                                                  {4, 0x100000},
                                                                                  {14, 0x800}}};
  std::mt19937_64 random(22);
  std::vector<dovra_elf::Relocation> relocations;
  relocations.reserve(kRelocations);
  for (std::size_t i = 0; i < kRelocations; ++i) {
    const std::size_t pick = order == Order::Random   ? random() % kMixed.size()
                             : order == Order::Cycled ? i % kMixed.size()
                                                      : 0;
    relocations.push_back({i * 8, kMixed[pick].first, kMixed[pick].second});
  }
  return relocations;
}

inline void batch(std::span<std::uint8_t> image, std::span<const dovra_elf::Relocation> relocations) {
  if (!dovra_elf::apply_relocations(image, relocations, kImageBase)) std::abort();
}

template <dovra_elf::RelocationPath Path>
void batch_on(std::span<std::uint8_t> image, std::span<const dovra_elf::Relocation> relocations) {
  if (!dovra_elf::apply_relocations_on(Path, image, relocations, kImageBase)) std::abort();
}

inline void single_calls(std::span<std::uint8_t> image, std::span<const dovra_elf::Relocation> relocations) {
  for (const dovra_elf::Relocation& r : relocations)
    if (!dovra_elf::apply_relocation(image, r.offset, r.type, r.value, kImageBase)) std::abort();
}

inline void store_floor(std::span<std::uint8_t> image, std::span<const dovra_elf::Relocation> relocations) {
  for (const dovra_elf::Relocation& r : relocations) {
    const auto word = static_cast<std::uint32_t>(r.value);
    std::memcpy(image.data() + r.offset, &word, 4);
  }
}

}  // namespace section
