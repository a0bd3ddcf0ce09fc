// An entry's bytes, the same in the local store and in a remote value:
// magic, format version, key, the framed payload, and the SHA-256 of all
// that before it.
#pragma once

#include <dovra_elf/cache.hpp>
#include <optional>
#include <span>
#include <vector>

namespace dovra_elf::cache_entry {

[[nodiscard]] std::vector<std::uint8_t> encode(const CacheKey& key, const CacheEntry& entry);

// nullopt for anything but a whole, intact entry of this version for `key`.
[[nodiscard]] std::optional<CacheEntry> decode(const CacheKey& key, std::span<const std::uint8_t> bytes);

// HMAC-SHA256 of `key` and `bytes` under `secret`.
[[nodiscard]] Sha256::Digest sign(std::span<const std::uint8_t> secret, const CacheKey& key,
                                  std::span<const std::uint8_t> bytes);

}  // namespace dovra_elf::cache_entry
