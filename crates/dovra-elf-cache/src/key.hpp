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

[[nodiscard]] Result<Key> make_key(const KeyInputs& inputs, const std::filesystem::path& memo_dir,
                                   const std::function<void(const IncludeLookup&)>& on_lookup);

}  // namespace dovra_elf::cache_key
