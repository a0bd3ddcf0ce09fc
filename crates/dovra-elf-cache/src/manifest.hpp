// A manifest: what the compiles under one direct key read. Each set lists
// the files a compile read with their content digests, and the places where a
// file would have been read had it existed; a set leads to one entry.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <dovra_elf/fingerprint.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dovra_elf::cache_manifest {

// What stat says of a file, enough to vouch that it was not rewritten.
struct FileState {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

[[nodiscard]] FileState state_of(const struct stat& st);

struct Recorded {
  enum class Kind : std::uint8_t {
    File,     // its content's digest
    Absent,   // a place that must stay empty: a file there would shadow one read
    Listing,  // a directory whose names were listed: the digest of its names (listing_digest)
    // The working directory, which the compile wrote into an output (debug
    // information's compile directory): its path, as working_directory()
    // gives it, "." under the base directory.
    Directory,
  };
  std::string path;  // as the compiler named it
  Kind kind = Kind::File;
  Sha256::Digest digest{};
  FileState state;  // when it was hashed (a file)
  friend bool operator==(const Recorded&, const Recorded&) = default;
};

using FileSet = std::vector<Recorded>;  // sorted by path

struct Manifest {
  std::vector<FileSet> sets;  // the most recent first
};

// Older sets are dropped beyond this many.
inline constexpr std::size_t kMaxSets = 16;

[[nodiscard]] std::vector<std::uint8_t> encode(const Manifest& manifest);
// nullopt for anything but a whole manifest of this version.
[[nodiscard]] std::optional<Manifest> decode(std::span<const std::uint8_t> bytes);

// The digest of the names in the directory `path`, sorted; nullopt when it
// cannot be listed.
[[nodiscard]] std::optional<Sha256::Digest> listing_digest(const std::string& path);

// The digest of a set's paths, places and contents (not its stat memo).
[[nodiscard]] Sha256::Digest set_digest(const FileSet& set);

// Puts `set` first, drops an older set of the same files and contents, and
// keeps at most kMaxSets.
void add(Manifest& manifest, FileSet set);

}  // namespace dovra_elf::cache_manifest
