// An entry's bytes, the same in the local store and in a remote value:
// magic, format version, key, the payload's size, then the payload
// compressed with zstd, and the SHA-256 of all that before it. The checksum
// (and a remote value's signature) covers the bytes as stored.
#pragma once

#include <dovra_elf/cache.hpp>
#include <optional>
#include <span>
#include <vector>

namespace dovra_elf::cache_entry {

inline constexpr int kLowestLevel = 1, kHighestLevel = 19;

[[nodiscard]] std::vector<std::uint8_t> encode(const CacheKey& key, const CacheEntry& entry,
                                               int level = kDefaultCompressionLevel);

// nullopt for anything but a whole, intact entry of this version for `key`,
// and for one whose payload would decompress to more than `limit` bytes:
// nothing is allocated beyond `limit`.
[[nodiscard]] std::optional<CacheEntry> decode(const CacheKey& key, std::span<const std::uint8_t> bytes,
                                               std::uint64_t limit);

// The size the payload of the entry starting with `header` decompresses to,
// as its header says; nullopt when it is no entry of this version.
[[nodiscard]] std::optional<std::uint64_t> payload_size(std::span<const std::uint8_t> header);
inline constexpr std::size_t kHeaderSize = 8 + 8 + 32 + 8 + 8;

// HMAC-SHA256 of `key` and `bytes` under `secret`.
[[nodiscard]] Sha256::Digest sign(std::span<const std::uint8_t> secret, const CacheKey& key,
                                  std::span<const std::uint8_t> bytes);

}  // namespace dovra_elf::cache_entry
