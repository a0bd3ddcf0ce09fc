#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <dovra_elf/cache.hpp>

#include "entry.hpp"
#include "files.hpp"
#include "key.hpp"
#include "redis.hpp"
#include "store.hpp"

namespace dovra_elf {

using cache_store::Counter;

struct Cache::State {
  std::filesystem::path dir;
  std::uint64_t max_size = 0;
  std::optional<cache_remote::Redis> remote;
  std::vector<std::uint8_t> secret;  // empty: values are not signed
  // The first problem of each kind; after a remote problem the remote is left
  // alone for the rest of the process, so that it costs its timeouts once.
  std::optional<ElfError> local_problem, remote_problem;

  void local_failed(ElfError error) {
    if (!local_problem) local_problem = std::move(error);
  }
  void remote_failed(ElfError error) {
    if (!remote_problem) remote_problem = std::move(error);
    remote.reset();
    count(Counter::RemoteErrors);
  }
  void count(Counter counter, std::int64_t by = 1) {
    cache_store::Counters delta{};
    delta[counter] = by;
    if (auto added = cache_store::add(dir, delta); !added) local_failed(added.error());
  }

  std::optional<CacheEntry> get_local(const CacheKey& key);
  std::optional<CacheEntry> get_remote(const CacheKey& key);
  std::uint64_t put_local(const CacheKey& key, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> remote_value(const CacheKey& key, std::span<const std::uint8_t> bytes) const;
};

namespace {

// Entries are not flushed: one torn by a crash fails its checksum, a miss.
constexpr ReplaceOptions kUnflushed{.flush = false};

ElfError corrupt(const std::filesystem::path& path) {
  return ElfError::io(IoError(EBADMSG, "read", path.string(), "not a whole entry of this version; removed"));
}

}  // namespace

std::optional<CacheEntry> Cache::State::get_local(const CacheKey& key) {
  const std::filesystem::path path = cache_store::entry_path(dir, key);
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!file) {
    if (errno != ENOENT) local_failed(ElfError::io(errno, "open", path.string()));
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    local_failed(ElfError::io(errno == 0 ? EINVAL : errno, "stat", path.string()));
    return std::nullopt;
  }
  const auto bytes = read_all(file, path.native());
  if (!bytes) {
    local_failed(bytes.error());
    return std::nullopt;
  }
  auto entry = cache_entry::decode(key, *bytes);
  if (!entry) {
    // Removed only while it is still the file that was read: a writer may
    // have renamed a good entry over it meanwhile.
    struct stat now {};
    if (lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
      unlink(path.c_str());
    local_failed(corrupt(path));
    count(Counter::Bytes, -static_cast<std::int64_t>(st.st_size));
    return std::nullopt;
  }
  // The modification time orders eviction: a hit makes the entry the newest.
  futimens(file.get(), nullptr);
  return entry;
}

std::vector<std::uint8_t> Cache::State::remote_value(const CacheKey& key,
                                                     std::span<const std::uint8_t> bytes) const {
  std::vector<std::uint8_t> value(bytes.begin(), bytes.end());
  if (secret.empty()) return value;
  const auto tag = cache_entry::sign(secret, key, bytes);
  value.insert(value.end(), tag.begin(), tag.end());
  return value;
}

std::optional<CacheEntry> Cache::State::get_remote(const CacheKey& key) {
  if (!remote) return std::nullopt;
  auto value = remote->get(key);
  if (!value) {
    remote_failed(value.error());
    return std::nullopt;
  }
  if (!*value) return std::nullopt;
  std::span<const std::uint8_t> bytes = **value;
  if (!secret.empty()) {
    // Without a valid tag a value is a miss: only a holder of the secret can
    // have written it.
    if (bytes.size() < Sha256::kSize) return std::nullopt;
    const auto content = bytes.first(bytes.size() - Sha256::kSize);
    const auto tag = cache_entry::sign(secret, key, content);
    if (CRYPTO_memcmp(tag.data(), bytes.data() + content.size(), tag.size()) != 0) return std::nullopt;
    bytes = content;
  }
  auto entry = cache_entry::decode(key, bytes);
  if (!entry) return std::nullopt;
  put_local(key, bytes);
  return entry;
}

std::uint64_t Cache::State::put_local(const CacheKey& key, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > max_size) return 0;
  const std::filesystem::path path = cache_store::entry_path(dir, key);
  if (mkdir(path.parent_path().c_str(), 0777) != 0 && errno != EEXIST) {
    // The store itself may not exist yet.
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
      local_failed(ElfError::io(error.value(), "create", path.parent_path().string()));
      return 0;
    }
  }
  struct stat old {};
  const std::int64_t replaced = lstat(path.c_str(), &old) == 0 ? old.st_size : 0;
  if (auto written = replace_file(path.native(), bytes, kUnflushed); !written) {
    local_failed(written.error());
    return 0;
  }
  cache_store::Counters delta{};
  delta[Counter::Bytes] = static_cast<std::int64_t>(bytes.size()) - replaced;
  const auto totals = cache_store::add(dir, delta);
  if (!totals) {
    local_failed(totals.error());
    return 0;
  }
  if (static_cast<std::uint64_t>((*totals)[Counter::Bytes]) > max_size)
    if (auto evicted = cache_store::evict(dir, max_size); !evicted) local_failed(evicted.error());
  return bytes.size();
}

Result<Cache> Cache::open(CacheOptions options) {
  auto state = std::make_unique<State>();
  state->dir = options.directory.empty() ? cache_store::default_directory() : std::move(options.directory);
  state->max_size = options.max_size;
  if (!options.remote.empty()) {
    auto endpoint = cache_remote::parse_url(options.remote);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    state->remote.emplace(std::move(*endpoint));
  }
  if (!options.secret_file.empty()) {
    auto secret = cache_files::read_file(options.secret_file);
    if (!secret) return std::unexpected(std::move(secret.error()));
    if (secret->empty())
      return std::unexpected(
          ElfError::tool("the secret file '" + options.secret_file.string() + "' is empty"));
    state->secret = std::move(*secret);
  }
  return Cache(std::move(state));
}

Cache::Cache(std::unique_ptr<State> state) : state_(std::move(state)) {}
Cache::Cache(Cache&&) noexcept = default;
Cache& Cache::operator=(Cache&&) noexcept = default;
Cache::~Cache() = default;

const std::filesystem::path& Cache::directory() const noexcept {
  return state_->dir;
}

std::uint64_t Cache::max_size() const noexcept {
  return state_->max_size;
}

Result<Key> Cache::key(const KeyInputs& inputs, const std::function<void(const IncludeLookup&)>& on_lookup) {
  return cache_key::make_key(inputs, cache_store::memo_directory(state_->dir), on_lookup);
}

std::optional<CacheEntry> Cache::get_uncounted(const CacheKey& key) {
  State& s = *state_;
  if (auto entry = s.get_local(key)) return entry;
  return s.get_remote(key);
}

void Cache::count(Event event) {
  state_->count(event == Event::Miss ? Counter::Misses : Counter::Uncacheable);
}

std::optional<CacheEntry> Cache::get(const CacheKey& key) {
  return lookup(key).entry;
}

CacheLookup Cache::lookup(const CacheKey& key) {
  State& s = *state_;
  if (auto entry = s.get_local(key)) {
    s.count(Counter::Hits);
    return {std::move(entry), false, std::nullopt};
  }
  if (auto entry = s.get_remote(key)) {
    cache_store::Counters delta{};
    delta[Counter::Hits] = delta[Counter::RemoteHits] = 1;
    if (auto added = cache_store::add(s.dir, delta); !added) s.local_failed(added.error());
    return {std::move(entry), true, std::nullopt};
  }
  s.count(Counter::Misses);
  return {std::nullopt, false, s.remote_problem};
}

std::optional<ElfError> Cache::remote_problem() const {
  return state_->remote_problem;
}

bool Cache::holds(const CacheKey& key) const {
  struct stat st {};
  return lstat(cache_store::entry_path(state_->dir, key).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Cache::put(const CacheKey& key, const CacheEntry& entry) {
  State& s = *state_;
  const std::vector<std::uint8_t> bytes = cache_entry::encode(key, entry);
  s.put_local(key, bytes);
  if (!s.remote || s.remote->endpoint().read_only) return;
  if (auto stored = s.remote->put(key, s.remote_value(key, bytes)); !stored) s.remote_failed(stored.error());
}

Result<CacheStats> Cache::stats() const {
  const auto usage = cache_store::evict(state_->dir, std::numeric_limits<std::uint64_t>::max());
  if (!usage) return std::unexpected(usage.error());
  const auto counters = cache_store::add(state_->dir, {});
  if (!counters) return std::unexpected(counters.error());
  const auto at = [&](Counter c) { return static_cast<std::uint64_t>((*counters)[c]); };
  return CacheStats{.hits = at(Counter::Hits),
                    .misses = at(Counter::Misses),
                    .remote_hits = at(Counter::RemoteHits),
                    .remote_errors = at(Counter::RemoteErrors),
                    .uncacheable = at(Counter::Uncacheable),
                    .entries = usage->entries,
                    .bytes = usage->bytes};
}

Result<void> Cache::trim() {
  const auto usage = cache_store::evict(state_->dir, state_->max_size);
  if (!usage) return std::unexpected(usage.error());
  return {};
}

Result<void> Cache::clear() {
  return cache_store::remove_all(state_->dir);
}

Result<void> Cache::zero() {
  const auto zeroed = cache_store::update(state_->dir, [](cache_store::Counters& counters) {
    for (const Counter counter : {Counter::Hits, Counter::Misses, Counter::RemoteHits, Counter::RemoteErrors})
      counters[counter] = 0;
  });
  if (!zeroed) return std::unexpected(zeroed.error());
  return {};
}

std::vector<ElfError> Cache::problems() const {
  std::vector<ElfError> out;
  if (state_->local_problem) out.push_back(*state_->local_problem);
  if (state_->remote_problem) out.push_back(*state_->remote_problem);
  return out;
}

}  // namespace dovra_elf
