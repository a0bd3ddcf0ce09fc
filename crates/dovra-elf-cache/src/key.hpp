// The key's record and the compiler's identity.
#pragma once

#include <dovra_elf/cache.hpp>

namespace dovra_elf::cache_key {

// The compiler `name` as execvp would find it: a name with a slash as it is,
// else the first executable regular file of that name in $PATH.
[[nodiscard]] Result<std::string> resolve_executable(const std::string& name);

// The SHA-256 of `executable`'s bytes, remembered in `memo_dir` (when not
// empty) per device, inode, size, modification and change time.
[[nodiscard]] Result<Sha256::Digest> compiler_identity(const std::string& executable,
                                                       const std::filesystem::path& memo_dir);

// A key with the record it is the digest of.
struct BuiltKey {
  static constexpr std::size_t kNoCompiler = static_cast<std::size_t>(-1);
  Key key;
  std::vector<std::uint8_t> record;
  std::size_t identity_at = kNoCompiler;  // where the compiler's identity is framed
};

// `listing`, when given, gets a line for every input of the key with its
// digest (see Cache::key_listing).
[[nodiscard]] Result<BuiltKey> build_key(const KeyInputs& inputs, const std::filesystem::path& memo_dir,
                                         const std::function<void(const IncludeLookup&)>& on_lookup,
                                         std::string* listing = nullptr);

// The key the same compile would have with a compiler of `identity`.
[[nodiscard]] std::optional<CacheKey> with_identity(const BuiltKey& built, const Sha256::Digest& identity);

// The identities the compiler at `executable` had before, the latest first
// (its present one among them).
[[nodiscard]] std::vector<Sha256::Digest> earlier_identities(const std::string& executable,
                                                             const std::filesystem::path& memo_dir);

[[nodiscard]] Result<Key> make_key(const KeyInputs& inputs, const std::filesystem::path& memo_dir,
                                   const std::function<void(const IncludeLookup&)>& on_lookup);

}  // namespace dovra_elf::cache_key
