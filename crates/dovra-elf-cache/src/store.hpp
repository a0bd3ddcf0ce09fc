// The local store's layout: one file per entry under a two-hex-digit
// fan-out, the compilers' identities, and the counters.
#pragma once

#include <dovra_elf/cache.hpp>
#include <functional>

namespace dovra_elf::cache_store {

[[nodiscard]] std::filesystem::path default_directory();
[[nodiscard]] std::filesystem::path entry_path(const std::filesystem::path& dir, const CacheKey& key);
[[nodiscard]] std::filesystem::path memo_directory(const std::filesystem::path& dir);

enum Counter : std::size_t { Hits, Misses, RemoteHits, RemoteErrors, Uncacheable, Bytes, kCounters };
using Counters = std::array<std::int64_t, kCounters>;

// Changes the counters under a lock; the totals after.
[[nodiscard]] Result<Counters> update(const std::filesystem::path& dir,
                                      const std::function<void(Counters&)>& change);
[[nodiscard]] Result<Counters> add(const std::filesystem::path& dir, const Counters& delta);

struct Usage {
  std::uint64_t entries = 0, bytes = 0;
};
// Removes the least recently used entries until at most `limit` bytes remain
// (nothing when `limit` is unlimited), and stale temporaries; what is left.
[[nodiscard]] Result<Usage> evict(const std::filesystem::path& dir, std::uint64_t limit);
// Removes every entry, the compilers' identities and the counters.
[[nodiscard]] Result<void> remove_all(const std::filesystem::path& dir);

}  // namespace dovra_elf::cache_store
