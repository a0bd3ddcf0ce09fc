// Include-aware fingerprints of kernel sources: SHA-256, the visited set and
// the walk over a source and its local includes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <dovra_elf/error.hpp>
#include <dovra_elf/file.hpp>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace dovra_elf {

// SHA-256 (FIPS 180-4), computed by OpenSSL's libcrypto. The state is held
// by value: a copy goes on independently, and a moved-from digest is fresh.
class DOVRA_ELF_API Sha256 {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<std::uint8_t, kSize>;

  Sha256() noexcept;
  Sha256(const Sha256&) noexcept = default;
  Sha256& operator=(const Sha256&) noexcept = default;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  ~Sha256() = default;

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view bytes) noexcept;
  // The digest of everything fed since construction or the last finalize();
  // the state then starts afresh.
  [[nodiscard]] Digest finalize() noexcept;

  // Lower-case hexadecimal, as sha256sum prints a digest.
  [[nodiscard]] static std::string hex(const Digest& digest);

 private:
  // libcrypto's SHA256_CTX, which lib.cpp checks fits here.
  alignas(8) std::array<unsigned char, 112> state_;
};

// Canonical paths of the files a fingerprint walk entered, in entry order.
class DOVRA_ELF_API VisitedSet {
 public:
  VisitedSet() = default;
  // The index holds views into the entries: a copy builds its own.
  VisitedSet(const VisitedSet& other);
  VisitedSet& operator=(const VisitedSet& other);
  VisitedSet(VisitedSet&& other) noexcept;
  VisitedSet& operator=(VisitedSet&& other) noexcept;
  ~VisitedSet() = default;

  // False when `canonical_path` was already there.
  bool insert(std::string canonical_path);
  [[nodiscard]] bool contains(std::string_view canonical_path) const {
    return index_.contains(canonical_path);
  }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const std::deque<std::string>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::deque<std::string> entries_;  // stable addresses for the views in index_
  std::unordered_set<std::string_view> index_;
};

// The names of the local includes (`#include "name"`) of one file's text, in
// line order. Bytes that are not UTF-8 are read as U+FFFD.
[[nodiscard]] DOVRA_ELF_API std::vector<std::string> local_include_names(std::string_view text);

// Feeds `source` and every local file it includes, depth first in line order,
// into `digest`: each file's bytes and a 0x00 the first time the walk enters
// it, and before each include the included name and a 0x00. No path enters the
// digest. Every error is an Io error naming the path it concerns; after one,
// `digest` holds a partial stream and must not be finalized into a fingerprint.
// The root and every include must be regular files; a path holding a NUL is
// refused (EINVAL) before anything is fed. A file already in `visited` counts
// as fed, so a set reused from an earlier walk leaves those files out. Memory
// stays within a few blocks of the file, whatever its shape.
[[nodiscard]] DOVRA_ELF_API Result<void> hash_local_source(Sha256& digest,
                                                           const std::filesystem::path& source,
                                                           VisitedSet& visited);

// An include line whose name named no regular file next to the file holding
// it: every path tried in vain, in search order, and whether a search
// directory held it after all.
struct IncludeLookup {
  const std::filesystem::path& includer;  // the including file, as the walk reached it
  std::string_view name;                  // as written between the quotes
  std::span<const std::filesystem::path> tried;
  bool found;
};

// Where quoted includes are looked for beyond the including file's own
// directory, as a C preprocessor's -I does: `directories` in order. The bytes
// fed per include stay the same (its name, 0x00, its stream); only the lookup
// widens. `on_lookup`, when set, is told of every include line that did not
// resolve next to its includer (build tools depend on those places).
struct IncludeSearch {
  std::vector<std::filesystem::path> directories;
  std::function<void(const IncludeLookup&)> on_lookup;
};

// The same walk with a wider search. With no directories and no observer it
// feeds exactly what the walk above feeds.
[[nodiscard]] DOVRA_ELF_API Result<void> hash_local_source(Sha256& digest,
                                                           const std::filesystem::path& source,
                                                           VisitedSet& visited, const IncludeSearch& search);

// The same walk for a source that is no file of the tree, such as standard
// input: its bytes are read from `input` to the end (a regular file, a pipe, a
// socket or a terminal; a device is refused), its includes are resolved
// against the current directory and the search directories, and it enters no
// visited set. It feeds what a file holding those bytes, in the current
// directory, would feed. `name` names it in errors and to the observer.
[[nodiscard]] DOVRA_ELF_API Result<void> hash_local_input(Sha256& digest, const Fd& input,
                                                          const std::filesystem::path& name,
                                                          VisitedSet& visited, const IncludeSearch& search);

}  // namespace dovra_elf
