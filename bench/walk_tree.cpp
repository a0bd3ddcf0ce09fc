// Fingerprints one source, for measuring a walk from outside the process
// (system calls, peak memory): walk_tree SOURCE, or walk_tree --make DIR to
// generate the benchmark trees.
#include <cstdio>
#include <cstring>
#include <dovra_elf/lib.hpp>

#include "trees.hpp"

int main(int argc, char** argv) {
  // A first argument of --make counts only when a directory follows it, so the two-argument form
  // is tested before the single-source form.
  if (argc == 3 && std::strcmp(argv[1], "--make") == 0) {
    const std::filesystem::path dir = argv[2];
    // Each tree function returns a temporary path that lives until printf returns, which keeps the
    // c_str() pointers valid. The language leaves the order of generation open, but the nine roots
    // print in the order of the format.
    std::printf("%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n%s\n", bench::large_tree(dir / "large").c_str(),
                bench::separate_large_files(dir / "separate").c_str(),
                bench::small_tree(dir / "small").c_str(), bench::chain(dir / "chain1000", 1000).c_str(),
                bench::chain(dir / "chain10000", 10000).c_str(),
                bench::long_lines(dir / "long-lines").c_str(),
                bench::many_sources(dir / "many", bench::kManySources).c_str(),
                bench::wide_source(dir / "wide", bench::kWideIncludes).c_str(),
                bench::one_file_sources(dir / "single", bench::kOneFileSources).c_str());
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: walk_tree SOURCE | walk_tree --make DIR\n");
    return 2;
  }
  dovra_elf::Sha256 digest;
  dovra_elf::VisitedSet visited;
  // The walk fills both digest and visited, so finalize and the file count come after it has
  // succeeded.
  if (auto walked = dovra_elf::hash_local_source(digest, argv[1], visited); !walked) {
    std::fprintf(stderr, "walk_tree: %s\n", walked.error().debug().c_str());
    return 1;
  }
  std::printf("%s  %zu files\n", dovra_elf::Sha256::hex(digest.finalize()).c_str(), visited.size());
  return 0;
}
