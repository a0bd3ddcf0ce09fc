// apply_relocation over a 64 KiB image, one encoding group at a time, and
// apply_relocations over a whole section in three orders of types.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dovra_elf/lib.hpp>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace {

struct Call {
  std::uint32_t type;
  std::uint64_t value;
  std::uint32_t base;
};

constexpr std::size_t kImageSize = 64 * 1024;

// Patches every 8-byte place of the image, cycling through `calls`.
template <std::size_t N>
void patch(benchmark::State& state, const std::array<Call, N>& calls) {
  std::vector<std::uint8_t> image(kImageSize, 0xA5);
  std::size_t failures = 0;
  for (auto _ : state) {
    std::size_t i = 0;
    for (std::size_t offset = 0; offset < kImageSize; offset += 8, i = i + 1 == N ? 0 : i + 1) {
      const Call& c = calls[i];
      failures += !dovra_elf::apply_relocation(image, offset, c.type, c.value, c.base).has_value();
    }
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  if (failures != 0) state.SkipWithError("a relocation was refused");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kImageSize / 8)));
}

// The floor: the same loop calling a function that only stores the value.
[[gnu::noinline]] dovra_elf::Result<void> store_only(std::span<std::uint8_t> image, std::size_t offset,
                                                     std::uint32_t, std::uint64_t value, std::uint32_t) {
  image[offset] = static_cast<std::uint8_t>(value);
  return {};
}

void BM_CallFloor(benchmark::State& state) {
  std::vector<std::uint8_t> image(kImageSize, 0xA5);
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < kImageSize; offset += 8)
      benchmark::DoNotOptimize(store_only(image, offset, 1, offset, 0).has_value());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kImageSize / 8)));
}

void BM_PlainData(benchmark::State& state) {
  patch<4>(state, {{{1, 0x10, 0}, {2, 0x1000, 0}, {4, 0x100000, 0}, {5, 0x123456789, 0}}});
}
void BM_ScaledData(benchmark::State& state) {
  patch<4>(state, {{{6, 0x4c000, 0x4c000}, {14, 0x800, 0}, {15, 0x1000, 0}, {16, 0x2000, 0}}});
}
void BM_InstructionField(benchmark::State& state) {
  patch<4>(state, {{{3, 0x100, 0}, {7, 0x400, 0}, {8, 0x800, 0}, {17, 0x1000, 0}}});
}
void BM_SplitField(benchmark::State& state) {
  patch<1>(state, {{{9, 0x50000, 0x4c000}}});
}
void BM_Mixed(benchmark::State& state) {
  patch<8>(state, {{{3, 0x100, 0},
                    {5, 0x123456789, 0},
                    {9, 0x50000, 0x4c000},
                    {2, 0x1000, 0},
                    {8, 0x800, 0},
                    {6, 0x4c000, 0x4c000},
                    {4, 0x100000, 0},
                    {14, 0x800, 0}}});
}

// A whole section: 1M relocations of the mixed group, one every 8 bytes of an
// 8 MiB image, with the types in three orders: drawn at random (as in a real
// section, where no branch predictor learns them), repeating in a fixed cycle,
// and all of one type. Each is applied as one batch and as a loop of single
// calls, beside the floor: a loop that only stores each value.
constexpr std::size_t kSectionRelocations = 1 << 20;

enum class Order { Random, Cycled, OneType };

std::vector<dovra_elf::Relocation> section_relocations(Order order) {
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
  relocations.reserve(kSectionRelocations);
  for (std::size_t i = 0; i < kSectionRelocations; ++i) {
    const std::size_t pick = order == Order::Random   ? random() % kMixed.size()
                             : order == Order::Cycled ? i % kMixed.size()
                                                      : 0;
    relocations.push_back({i * 8, kMixed[pick].first, kMixed[pick].second});
  }
  return relocations;
}

using Apply = void (*)(std::span<std::uint8_t>, std::span<const dovra_elf::Relocation>);

void section(benchmark::State& state, Order order, Apply apply) {
  const auto relocations = section_relocations(order);
  std::vector<std::uint8_t> image(kSectionRelocations * 8, 0xA5);
  for (auto _ : state) {
    apply(image, relocations);
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSectionRelocations));
}

void batch(std::span<std::uint8_t> image, std::span<const dovra_elf::Relocation> relocations) {
  if (!dovra_elf::apply_relocations(image, relocations, 0x4c000)) std::abort();
}

void single_calls(std::span<std::uint8_t> image, std::span<const dovra_elf::Relocation> relocations) {
  for (const dovra_elf::Relocation& r : relocations)
    if (!dovra_elf::apply_relocation(image, r.offset, r.type, r.value, 0x4c000)) std::abort();
}

void store_floor(std::span<std::uint8_t> image, std::span<const dovra_elf::Relocation> relocations) {
  for (const dovra_elf::Relocation& r : relocations) {
    const auto word = static_cast<std::uint32_t>(r.value);
    std::memcpy(image.data() + r.offset, &word, 4);
  }
}

void BM_SectionBatch(benchmark::State& state, Order order) {
  section(state, order, batch);
}
void BM_SectionSingleCalls(benchmark::State& state, Order order) {
  section(state, order, single_calls);
}
void BM_SectionStoreFloor(benchmark::State& state, Order order) {
  section(state, order, store_floor);
}

BENCHMARK_CAPTURE(BM_SectionStoreFloor, random, Order::Random)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionBatch, random, Order::Random)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionBatch, cycled, Order::Cycled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionBatch, one_type, Order::OneType)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionSingleCalls, random, Order::Random)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionSingleCalls, cycled, Order::Cycled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionSingleCalls, one_type, Order::OneType)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CallFloor);
BENCHMARK(BM_PlainData);
BENCHMARK(BM_ScaledData);
BENCHMARK(BM_InstructionField);
BENCHMARK(BM_SplitField);
BENCHMARK(BM_Mixed);

}  // namespace

BENCHMARK_MAIN();
