// One way of applying the 1M-relocation section, run a given number of times
// for a counter to measure: perf stat's instructions, cycles, branch misses
// and L1 misses, or cachegrind's where the machine has no counters. Two runs
// that differ only in the count give the cost of one pass, without set-up.
//
// usage: relocation_counts WAY ORDER PASSES
//   WAY    floor | batch | single | portable | avx2 | avx512
//   ORDER  random | cycled
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "section.hpp"

namespace {

using Apply = void (*)(std::span<std::uint8_t>, std::span<const dovra_elf::Relocation>);

struct Way {
  std::string_view name;
  Apply apply;
  dovra_elf::RelocationPath needs;  // the path it takes, for those that name one
};

constexpr Way kWays[] = {
    {"floor", section::store_floor, dovra_elf::RelocationPath::Portable},
    {"batch", section::batch, dovra_elf::RelocationPath::Portable},
    {"single", section::single_calls, dovra_elf::RelocationPath::Portable},
    {"portable", section::batch_on<dovra_elf::RelocationPath::Portable>, dovra_elf::RelocationPath::Portable},
    {"avx2", section::batch_on<dovra_elf::RelocationPath::Avx2>, dovra_elf::RelocationPath::Avx2},
    {"avx512", section::batch_on<dovra_elf::RelocationPath::Avx512>, dovra_elf::RelocationPath::Avx512},
};

int usage() {
  std::fprintf(stderr,
               "usage: relocation_counts floor|batch|single|portable|avx2|avx512 random|cycled PASSES\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const std::string_view name = argv[1], order = argv[2];
  const Way* way = nullptr;
  for (const Way& w : kWays)
    if (w.name == name) way = &w;
  if (way == nullptr || (order != "random" && order != "cycled")) return usage();
  const auto paths = dovra_elf::relocation_paths();
  if (std::ranges::find(paths, way->needs) == paths.end()) {
    std::fprintf(stderr, "relocation_counts: this machine has no %s path\n", argv[1]);
    return 1;
  }
  const int passes = std::atoi(argv[3]);
  const auto relocations =
      section::relocations(order == "random" ? section::Order::Random : section::Order::Cycled);
  std::vector<std::uint8_t> image(section::kRelocations * 8, 0xA5);
  for (int pass = 0; pass < passes; ++pass) way->apply(image, relocations);
  std::printf("%s %s: %d passes of %zu relocations, last byte 0x%02x\n", argv[1], argv[2], passes,
              section::kRelocations, image.back());
  return 0;
}
