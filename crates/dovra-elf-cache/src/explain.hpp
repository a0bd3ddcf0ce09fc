// What a compile's key was made of when it was last stored, kept per source
// and outputs, so that a miss can name the input that changed since.
#pragma once

#include <dovra_elf/cache.hpp>

namespace dovra_elf::cache_explain {

// A record larger than this (a walk of thousands of headers) is not kept:
// the miss then says only that no entry was found.
inline constexpr std::size_t kMaxRecord = 256 * 1024;

// Remembers `listing` (Cache::key_listing's form) in `dir` as the inputs of
// the last store of `inputs`' source and outputs. One that cannot be written
// only costs the next miss its detail.
void remember(const std::filesystem::path& dir, const KeyInputs& inputs, std::string_view listing);

// The listing remembered for `inputs`' source and outputs, if any.
[[nodiscard]] std::optional<std::string> recalled(const std::filesystem::path& dir, const KeyInputs& inputs);

// What differs between two listings of the same source and outputs, in the
// listing's order; the key's own digest and the walk's, which only sum up
// the files, are not compared.
[[nodiscard]] std::vector<InputChange> changes(std::string_view before, std::string_view now);

}  // namespace dovra_elf::cache_explain
