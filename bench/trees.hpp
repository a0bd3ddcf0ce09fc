// Source trees for the fingerprint benchmarks, generated on demand.
#pragma once

#include <filesystem>

namespace bench {

// 8 files of 64 MiB, each including the next: returns the root.
std::filesystem::path large_tree(const std::filesystem::path& dir);
// 20,000 files of about 4 KiB; file i includes files 2i+1 and 2i+2.
std::filesystem::path small_tree(const std::filesystem::path& dir);
// `depth` files, each including the next.
std::filesystem::path chain(const std::filesystem::path& dir, int depth);

inline constexpr int kLargeFiles = 8;
inline constexpr std::size_t kLargeFileSize = 64u << 20;
inline constexpr int kSmallFiles = 20'000;

}  // namespace bench
