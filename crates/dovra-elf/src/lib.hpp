// dovra_elf: relocation patching for Ostrel section images and include-aware
// fingerprints of kernel sources.
//
// Threads: the library keeps no global state, so any calls may run at once on
// different threads as long as they do not share an object (an image, a
// Sha256, a VisitedSet) that one of them changes. A walk may start one helper
// thread of its own, which has ended when the walk returns. A moved-from
// object is empty and usable: a fresh Sha256, an empty VisitedSet.
#pragma once

#include <version>
#if !defined(__cpp_lib_expected) || __cpp_lib_expected < 202202L
#error \
    "dovra_elf needs C++23's std::expected: GCC 12 or later with -std=c++23 (or gnu++23); clang 16 or later (-std=c++2b) with libstdc++ 12 needs -D__cpp_concepts=202002L as well"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace dovra_elf {

// A failed operating-system call: which call, on which path, and errno.
class IoError {
 public:
  // `reason`, when given, says more than errno can (e.g. "not a regular file").
  IoError(int code, std::string operation, std::string path, std::string reason = {});

  [[nodiscard]] int code() const noexcept { return code_; }
  [[nodiscard]] std::string_view operation() const noexcept { return operation_; }
  [[nodiscard]] std::string_view path() const noexcept { return path_; }
  // The reason when there is one, else the system's own description of
  // `code`, e.g. "No such file or directory".
  [[nodiscard]] std::string message() const;
  // e.g. `read "/tmp/a.S": Is a directory (EISDIR)`
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  int code_;
  std::string operation_;
  std::string path_;
  std::string reason_;
};

// Errors of the object-file and JSON readers; only their messages travel here.
struct ObjectError {
  std::string message;
  friend bool operator==(const ObjectError&, const ObjectError&) = default;
};
struct JsonError {
  std::string message;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// The library's one error type. Callers branch on kind(), never on text.
class ElfError {
 public:
  enum class Kind : std::uint8_t { Io, Object, Json, Tool, Link };

  [[nodiscard]] static ElfError io(IoError error);
  [[nodiscard]] static ElfError io(int code, std::string operation, std::string path);
  [[nodiscard]] static ElfError object(ObjectError error);
  [[nodiscard]] static ElfError json(JsonError error);
  [[nodiscard]] static ElfError tool(std::string message);
  [[nodiscard]] static ElfError link(std::string message);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  // The Tool or Link text, the reader's message, or the system's message.
  [[nodiscard]] std::string message() const;
  // Set only for Kind::Io.
  [[nodiscard]] const IoError* io_error() const noexcept { return std::get_if<IoError>(&payload_); }
  // One line: the variant's name and its payload, e.g.
  // Link("relocation outside section").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ElfError&, const ElfError&) = default;

 private:
  struct Tool {
    std::string text;
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  struct Link {
    std::string text;
    friend bool operator==(const Link&, const Link&) = default;
  };
  using Payload = std::variant<IoError, ObjectError, JsonError, Tool, Link>;

  explicit ElfError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

template <class T>
using Result = std::expected<T, ElfError>;

// Smallest multiple of the power-of-two `alignment` not below `value`.
[[nodiscard]] Result<std::uint64_t> align(std::uint64_t value, std::uint64_t alignment);
[[nodiscard]] Result<std::uint32_t> align_address(std::uint32_t address, std::uint64_t alignment);

// Bounded little-endian access to section bytes; nothing outside `image` is
// touched and a refused write stores nothing.
[[nodiscard]] Result<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset);
[[nodiscard]] Result<void> write(std::span<std::uint8_t> image, std::size_t offset,
                                 std::span<const std::uint8_t> bytes);

// Ostrel relocation types. Numbers 10 to 13 and above 17 are not assigned.
enum RelocationType : std::uint32_t {
  R_OSTREL_NONE = 0,
  R_OSTREL_8 = 1,           // 8-bit datum
  R_OSTREL_16 = 2,          // 16-bit datum
  R_OSTREL_IMM20 = 3,       // instruction bits 0-19
  R_OSTREL_32 = 4,          // 32-bit datum
  R_OSTREL_64 = 5,          // 64-bit datum
  R_OSTREL_IMAGE16_S2 = 6,  // 16-bit datum, image-relative, 4-byte units
  R_OSTREL_IMM18_S2 = 7,    // instruction bits 0-17, 4-byte units
  R_OSTREL_IMM19_S2 = 8,    // instruction bits 0-18, 4-byte units
  R_OSTREL_RUN = 9,         // split instruction field, image-relative, 4-byte units
  R_OSTREL_16_S3 = 14,      // 16-bit datum, 8-byte units
  R_OSTREL_16_S4 = 15,      // 16-bit datum, 16-byte units
  R_OSTREL_16_S5 = 16,      // 16-bit datum, 32-byte units
  R_OSTREL_IMM21 = 17,      // instruction bits 0-20
};

// Encodes the resolved `value` for relocation type `relocation` at `offset`.
// On any error the image is unchanged. A successful call allocates nothing.
[[nodiscard]] Result<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset,
                                            std::uint32_t relocation, std::uint64_t value,
                                            std::uint32_t image_base);

// One relocation of a section: the resolved `value` of relocation `type` at
// byte `offset`.
struct Relocation {
  std::size_t offset;
  std::uint32_t type;
  std::uint64_t value;
};

// The first relocation of a batch that was refused, and exactly the error
// apply_relocation gives for it.
struct RelocationError {
  std::size_t index;
  ElfError error;
  friend bool operator==(const RelocationError&, const RelocationError&) = default;
};

// Applies `relocations` in order, as that sequence of apply_relocation calls
// would, or none: every relocation is tested before the first byte is stored,
// so on a refusal the image is unchanged. A successful call allocates nothing.
[[nodiscard]] std::expected<void, RelocationError> apply_relocations(std::span<std::uint8_t> image,
                                                                     std::span<const Relocation> relocations,
                                                                     std::uint32_t image_base);

// SHA-256 (FIPS 180-4), computed by OpenSSL's libcrypto. The state is held
// by value: a copy goes on independently, and a moved-from digest is fresh.
class Sha256 {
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
class VisitedSet {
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
[[nodiscard]] std::vector<std::string> local_include_names(std::string_view text);

// Feeds `source` and every local file it includes, depth first in line order,
// into `digest`: each file's bytes and a 0x00 the first time the walk enters
// it, and before each include the included name and a 0x00. No path enters the
// digest. Every error is an Io error naming the path it concerns; after one,
// `digest` holds a partial stream and must not be finalized into a fingerprint.
// The root and every include must be regular files; a path holding a NUL is
// refused (EINVAL) before anything is fed. A file already in `visited` counts
// as fed, so a set reused from an earlier walk leaves those files out. Memory
// stays within a few blocks of the file, whatever its shape.
[[nodiscard]] Result<void> hash_local_source(Sha256& digest, const std::filesystem::path& source,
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
[[nodiscard]] Result<void> hash_local_source(Sha256& digest, const std::filesystem::path& source,
                                             VisitedSet& visited, const IncludeSearch& search);

}  // namespace dovra_elf
