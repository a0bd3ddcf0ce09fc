// Reading and hashing a whole named file, through the library's one read loop.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <dovra_elf/file.hpp>
#include <dovra_elf/fingerprint.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// Writes `bytes` as `name` in the directory `dir`, made if missing, but never
// through a link: in a shared store another user could have put one where
// the directory was, to have this user's files written where they chose. A
// memo only: one that cannot be written costs its work again next time.
void remember_in(const std::filesystem::path& dir, std::string_view name,
                 std::span<const std::uint8_t> bytes);

// A file installed with the program (the observer, the TLS helper): `name`
// beside the module or program that holds this code, then beside the
// running program, each also in ../libexec/dovra-elf from there; the first
// regular file that is `usable`. `looked` gets every place tried.
[[nodiscard]] std::optional<std::string> find_own_file(std::string_view name,
                                                       const std::function<bool(const std::string&)>& usable,
                                                       std::string& looked);

}  // namespace dovra_elf::cache_files
