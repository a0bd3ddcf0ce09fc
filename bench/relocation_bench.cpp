// apply_relocation over a 64 KiB image, one encoding group at a time, and
// apply_relocations over a whole section in three orders of types.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dovra_elf/lib.hpp>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "section.hpp"

namespace {

// The last three arguments of one apply_relocation call; the image and the offset come from patch.
struct Call {
  std::uint32_t type;
  std::uint64_t value;
  std::uint32_t base;
};

// One pass makes 65,536 / 8 = 8,192 calls, the figure each iteration counts as items.
constexpr std::size_t kImageSize = 64 * 1024;

// Patches every 8-byte place of the image, cycling through `calls`.
template <std::size_t N>
void patch(benchmark::State& state, const std::array<Call, N>& calls) {
  std::vector<std::uint8_t> image(kImageSize, 0xA5);
  std::size_t failures = 0;
  for (auto _ : state) {
    // The index restarts with the image, so a given place gets the same call on each pass; the
    // image itself isn't reset, and later passes patch over earlier results.
    std::size_t i = 0;
    for (std::size_t offset = 0; offset < kImageSize; offset += 8, i = i + 1 == N ? 0 : i + 1) {
      const Call& c = calls[i];
      // Adds 1 for a refused call and 0 otherwise, so refusals are tallied without leaving the
      // timed loop and reported once after it.
      failures += !dovra_elf::apply_relocation(image, offset, c.type, c.value, c.base).has_value();
    }
    // With ClobberMemory below, makes the compiler treat the image as read, so that the stores
    // can't be dropped.
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  if (failures != 0) state.SkipWithError("a relocation was refused");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kImageSize / 8)));
}

// The floor: the same loop calling a function that only stores the value.
[[gnu::noinline]] dovra_elf::Result<void> store_only(std::span<std::uint8_t> image, std::size_t offset,
                                                     std::uint32_t, std::uint64_t value, std::uint32_t) {
  // noinline keeps a real call in the loop; otherwise the compiler could merge the store into it,
  // and the floor would no longer include the cost of a call.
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
  // With one entry the index wraps to 0 each time, so type 9 is repeated at each place, its value
  // 0x4000 above the base.
  patch<1>(state, {{{9, 0x50000, 0x4c000}}});
}
// The same type and value pairs, in the same order, as the mixed group in section.hpp, so the
// cycled section runs can be set beside this one; change both lists together.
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

using section::Order;

using Apply = void (*)(std::span<std::uint8_t>, std::span<const dovra_elf::Relocation>);

// Relocations and image are set up before the timed loop. Each relocation has 8 bytes to itself,
// so 1,048,576 of them need an 8 MiB image. batch, batch_on and single_calls abort on a refusal,
// so nothing is checked here.
void run_section(benchmark::State& state, Order order, Apply apply) {
  const auto relocations = section::relocations(order);
  std::vector<std::uint8_t> image(section::kRelocations * 8, 0xA5);
  for (auto _ : state) {
    apply(image, relocations);
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * section::kRelocations));
}

void BM_SectionBatch(benchmark::State& state, Order order) {
  run_section(state, order, section::batch);
}
void BM_SectionSingleCalls(benchmark::State& state, Order order) {
  run_section(state, order, section::single_calls);
}
void BM_SectionStoreFloor(benchmark::State& state, Order order) {
  run_section(state, order, section::store_floor);
}
// Each instruction set's path this machine runs, in random order.
void BM_SectionBatchOn(benchmark::State& state, dovra_elf::RelocationPath path, Apply apply) {
  // Checked before run_section, so a path the machine lacks is reported as an error of this one
  // benchmark and the others go on.
  const auto paths = dovra_elf::relocation_paths();
  if (std::ranges::find(paths, path) == paths.end()) return state.SkipWithError("not on this machine");
  run_section(state, Order::Random, apply);
}

BENCHMARK_CAPTURE(BM_SectionStoreFloor, random, Order::Random)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionBatch, random, Order::Random)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionBatch, cycled, Order::Cycled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionBatch, one_type, Order::OneType)->Unit(benchmark::kMillisecond)->UseRealTime();
// The path is named twice, as the value BM_SectionBatchOn looks up and as the template argument
// that picks the code; the two must agree, or the check covers a different path from the one run.
BENCHMARK_CAPTURE(BM_SectionBatchOn, portable, dovra_elf::RelocationPath::Portable,
                  section::batch_on<dovra_elf::RelocationPath::Portable>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionBatchOn, avx2, dovra_elf::RelocationPath::Avx2,
                  section::batch_on<dovra_elf::RelocationPath::Avx2>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionBatchOn, avx512, dovra_elf::RelocationPath::Avx512,
                  section::batch_on<dovra_elf::RelocationPath::Avx512>)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionSingleCalls, random, Order::Random)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionSingleCalls, cycled, Order::Cycled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SectionSingleCalls, one_type, Order::OneType)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// These work on the 64 KiB image and keep the default unit, nanoseconds; the section runs above
// pass over 8 MiB and are shown in milliseconds.
BENCHMARK(BM_CallFloor);
BENCHMARK(BM_PlainData);
BENCHMARK(BM_ScaledData);
BENCHMARK(BM_InstructionField);
BENCHMARK(BM_SplitField);
BENCHMARK(BM_Mixed);

}  // namespace

BENCHMARK_MAIN();
