// The local store's layout: one file per entry under a two-hex-digit
// fan-out, the compilers' identities, the counters and the config file.
// Every level is opened relative to the one above it, never through a link,
// and only what the running user, root, or the store's group wrote is used.
#pragma once

#include <dovra_elf/cache.hpp>
#include <dovra_elf/file.hpp>
#include <functional>
#include <map>

namespace dovra_elf::cache_store {

[[nodiscard]] std::filesystem::path default_directory();
[[nodiscard]] std::filesystem::path memo_directory(const std::filesystem::path& dir);
// Where the inputs of each compile's last store are remembered, for --explain.
[[nodiscard]] std::filesystem::path inputs_directory(const std::filesystem::path& dir);

inline constexpr std::string_view kConfigName = "dovra-elf.conf";

enum Counter : std::size_t {
  Hits,
  Misses,
  RemoteHits,
  RemoteErrors,
  RemoteRejected,
  Uncacheable,
  Bytes,
  kCounters
};
// A remote left alone after a failure: until when (ms since the epoch), and
// how many failures in a row began a period.
struct Backoff {
  std::int64_t until_ms = 0, failures = 0;
};
struct Counters {
  std::array<std::int64_t, kCounters> totals{};
  std::map<std::string, std::int64_t> server_errors;  // by the server's name
  std::map<std::string, Backoff> backoff;             // by the server's name
  std::map<std::string, std::int64_t> uncacheable;    // by the reason's name
};

struct Usage {
  std::uint64_t entries = 0, bytes = 0;
};

// A store directory, open. Opening refuses (EPERM, with the reason) a store
// that another user owns or that others may write: anyone who can write it
// can plant entries. A store whose group may write it is shared with that
// group: what a member wrote there is used, when the running user is one too.
class Store {
 public:
  // Creates the directory when it does not exist.
  [[nodiscard]] static Result<Store> open(const std::filesystem::path& dir);

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const Fd& fd() const noexcept { return fd_; }
  // Whether what `st` describes was written by a user the store trusts and
  // cannot be written by others.
  [[nodiscard]] bool trusted(const struct stat& st) const;

  // Opens `name` in `directory` (O_NOFOLLOW, O_NONBLOCK: a FIFO never blocks)
  // and requires a regular file the store trusts. nullopt when there is
  // none; EINVAL or EPERM, with the reason, for anything else there.
  [[nodiscard]] Result<std::optional<Fd>> open_file(const Fd& directory, const std::string& name, int flags,
                                                    struct stat& st) const;
  // The fan-out directory of `key`, created when missing; the entry's name in it.
  [[nodiscard]] Result<Fd> fan_out(const CacheKey& key, bool create) const;
  [[nodiscard]] static std::string entry_name(const CacheKey& key);
  [[nodiscard]] std::filesystem::path entry_path(const CacheKey& key) const;

  // Changes the counters under a lock; the totals after.
  [[nodiscard]] Result<Counters> update(const std::function<void(Counters&)>& change) const;
  [[nodiscard]] Result<Counters> add(Counter counter, std::int64_t by) const;
  // The counters as they are, read under a shared lock, nothing written.
  [[nodiscard]] Result<Counters> read_counters() const;
  // Removes the least recently used entries until at most `limit` bytes
  // remain (nothing when `limit` is unlimited), and stale temporaries; what
  // is left.
  [[nodiscard]] Result<Usage> evict(std::uint64_t limit, std::optional<std::time_t> older_than = {}) const;
  // Calls `visit` with each entry's fan-out directory, that directory's name,
  // the entry's name and status, under the eviction lock, entries the store
  // does not trust left out.
  using Visit = std::function<void(const Fd&, std::string_view, const std::string&, const struct stat&)>;
  [[nodiscard]] Result<void> for_each_entry(const Visit& visit) const;
  // Removes every entry, the compilers' identities, the remembered inputs and the counters.
  [[nodiscard]] Result<void> remove_all() const;

 private:
  [[nodiscard]] Result<Usage> usage_counted(Usage usage) const;
  std::filesystem::path path_;
  Fd fd_;
  uid_t user_ = 0;
  std::optional<gid_t> group_;  // set when the store is shared with a group
};

}  // namespace dovra_elf::cache_store
