// Source trees for the fingerprint benchmarks, generated on demand.
#pragma once

#include <filesystem>
#include <string>

namespace bench {

// 8 files of 64 MiB, each including the next: returns the root.
std::filesystem::path large_tree(const std::filesystem::path& dir);
// 20,000 files of about 4 KiB; file i includes files 2i+1 and 2i+2.
std::filesystem::path small_tree(const std::filesystem::path& dir);
// `depth` files, each including the next.
std::filesystem::path chain(const std::filesystem::path& dir, int depth);

// Text of `size` bytes in a shape that once cost a scan quadratic time: one
// line of "é#include " repeated.
std::string hostile_line(std::size_t size);
// Files whose shape once cost memory: 256 MiB without a line feed
// ("no-line-feed.S", sparse) and 100 MiB of spaces before an include
// ("spaces.S"): returns the directory.
std::filesystem::path long_lines(const std::filesystem::path& dir);

// 8 files of 64 MiB that include nothing: returns the directory; the files
// are p0.S .. p7.S.
std::filesystem::path separate_large_files(const std::filesystem::path& dir);
// `count` sources, each including 10 small files of its own: returns the
// directory; the sources are s0.S .. s<count-1>.S.
std::filesystem::path many_sources(const std::filesystem::path& dir, int count);

// One source, "wide.S", including `count` files of 1 KiB in "i/";
// "files.txt" names all of them, "wide.txt" the source: returns the directory.
std::filesystem::path wide_source(const std::filesystem::path& dir, int count);
// `count` sources of 1 KiB that include nothing, s0.S .. s<count-1>.S, and
// "sources.txt" naming them: returns the directory.
std::filesystem::path one_file_sources(const std::filesystem::path& dir, int count);

inline constexpr int kWideIncludes = 80'000;
inline constexpr int kOneFileSources = 40'000;
inline constexpr int kLargeFiles = 8;
inline constexpr int kManySources = 2'000;
inline constexpr std::size_t kLargeFileSize = 64u << 20;
inline constexpr int kSmallFiles = 20'000;

}  // namespace bench
