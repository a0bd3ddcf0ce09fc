// Reading and hashing a whole named file, through the library's one read loop.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <dovra_elf/file.hpp>
#include <dovra_elf/fingerprint.hpp>
#include <filesystem>
#include <vector>

namespace dovra_elf::cache_files {

// Every byte of the regular file `path`; anything else is refused (EINVAL).
// `after`, when given, receives what fstat says of it once it has been read.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path,
                                                          struct stat* after = nullptr);

// The SHA-256 of the regular file `path` and what fstat says of it once it
// has been read: a change while it was read shows in that change time.
struct Hashed {
  Sha256::Digest digest;
  struct stat st;
};
[[nodiscard]] Result<Hashed> hash_file(const std::filesystem::path& path);

}  // namespace dovra_elf::cache_files
