// Fingerprint walks against the raw SHA-256 rate, the limit they approach.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <dovra_elf/lib.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "trees.hpp"

namespace {

std::filesystem::path tree_root() {
  // The fallback is relative to the working directory. The trees stay on disk between runs, so a
  // later run reuses each file that already has the right size.
  const char* dir = std::getenv("DOVRA_ELF_BENCH_TREES");
  return dir != nullptr ? dir : "build/bench-trees";
}

void walk(benchmark::State& state, const std::filesystem::path& root) {
  std::size_t bytes = 0, files = 0;
  for (auto _ : state) {
    // Digest and visited set start empty on each iteration, so each walk begins from nothing and
    // visited.size() counts the files of one walk.
    dovra_elf::Sha256 digest;
    dovra_elf::VisitedSet visited;
    if (!dovra_elf::hash_local_source(digest, root, visited)) {
      state.SkipWithError("walk failed");
      return;
    }
    benchmark::DoNotOptimize(digest.finalize());
    files = visited.size();
    // Sizes are summed only while the total is still zero, so later iterations don't pay for a
    // file_size call per file.
    if (bytes == 0)
      for (const std::string& file : visited) bytes += std::filesystem::file_size(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(files * state.iterations()));
  state.counters["files"] = static_cast<double>(files);
}

void BM_WalkLargeFiles(benchmark::State& state) {
  walk(state, bench::large_tree(tree_root() / "large"));
}

// The same bytes fed from memory, in blocks of the walk's largest read.
void BM_Sha256LargeFiles(benchmark::State& state) {
  // The call creates the files where they are missing and returns part0.S, whose parent directory
  // holds the parts. They are loaded before the timed loop, which then hashes memory only.
  const auto root = bench::large_tree(tree_root() / "large");
  std::string bytes;
  for (int i = 0; i < bench::kLargeFiles; ++i) {
    std::ifstream in(root.parent_path() / ("part" + std::to_string(i) + ".S"), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    bytes += text.str();
  }
  constexpr std::size_t kBlock = 256 * 1024;
  for (auto _ : state) {
    dovra_elf::Sha256 digest;
    // substr shortens the last block to what is left, so the text need not be a multiple of 256
    // KiB.
    for (std::size_t done = 0; done < bytes.size(); done += kBlock)
      digest.update(std::string_view(bytes).substr(done, kBlock));
    benchmark::DoNotOptimize(digest.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
}

void BM_WalkSmallFiles(benchmark::State& state) {
  walk(state, bench::small_tree(tree_root() / "small"));
}

void BM_WalkChain(benchmark::State& state) {
  const auto depth = static_cast<int>(state.range(0));
  // The depth is part of the directory name because the same file differs between depths: c999.inc
  // ends a chain of 1000 but includes c1000.inc in one of 10000.
  walk(state, bench::chain(tree_root() / ("chain" + std::to_string(depth)), depth));
  // A rate divides the count by the elapsed seconds and kInvert flips it, giving seconds a level:
  // depth 1000 over 10 iterations in 0.5 s is 20,000 levels a second, shown as 50 microseconds.
  state.counters["per_level"] =
      benchmark::Counter(static_cast<double>(depth) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The include scan alone, on text shapes that must cost time linear in their
// size: per byte, the figure stays flat from 1 to 64 MiB.
void scan(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(dovra_elf::local_include_names(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}

void BM_ScanHostileLine(benchmark::State& state) {
  scan(state, bench::hostile_line(static_cast<std::size_t>(state.range(0)) << 20));
}

void BM_ScanHashSigns(benchmark::State& state) {
  scan(state, std::string(static_cast<std::size_t>(state.range(0)) << 20, '#'));
}

BENCHMARK(BM_ScanHostileLine)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanHashSigns)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256LargeFiles)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_WalkLargeFiles)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_WalkSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkChain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
