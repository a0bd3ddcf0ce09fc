/*
 * Looks up and stores compile results by key, first in a local store and then on remote servers.
 * Cache::open() builds the State the other methods work on: it opens the store, resolves the
 * options, opens each server and reads the signing secret. A lookup tries the local store, then
 * the one server that owns the key, and copies a remote find into the local store; put() encodes
 * an entry once and offers it to both. Trouble met on the way becomes a miss or a skipped write,
 * is kept in State and is handed out by problems(). Counters live in the store, so without one
 * nothing is counted.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <dovra_elf/cache.hpp>

#include "config.hpp"
#include "entry.hpp"
#include "files.hpp"
#include "key.hpp"
#include "remote.hpp"
#include "store.hpp"

namespace dovra_elf {

using cache_store::Counter;

namespace {

// Signed and unsigned values live apart, and signed ones under a public
// digest of their secret: no writer can replace the values of a writer with
// another secret, or none, and one with the wrong secret poisons nothing.
constexpr std::string_view kUnsignedPrefix = "dovra-elf:", kSignedPrefix = "dovra-elf:signed:";

// One configured server and what this process has learned of it. A set `problem` stops further
// requests, while `loud` decides just whether problems() passes it on. `checked` and `recorded`
// keep the store's back-off record from being read, or erased, more than once.
struct Server {
  cache_remote::Opened remote;
  const std::string& name() const { return remote.name; }
  // After its first problem a server is left alone for the rest of the
  // process, so that it costs its timeout once; its share is then a miss.
  std::optional<ElfError> problem;
  bool checked = false;   // the store's back-off record was read
  bool recorded = false;  // the store holds a back-off record for it
  bool loud = false;      // this process began a back-off period: its problem is warned about
};

// Wall-clock time, not a steady clock: the end of a back-off period is written to the store and
// compared by other processes.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The milliseconds are cut off: 1500 gives 1970-01-01T00:00:01Z.
std::string utc_time(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Rendezvous hashing: the server whose digest of (its name, the key) is the
// highest takes the key, so adding a server moves only the keys it now wins.
std::size_t owner(const std::vector<Server>& servers, const CacheKey& key) {
  // `servers` must not be empty: the result would be 0 and index nothing, so both callers test for
  // that first. The order of the list matters only on a tie. If A scores 91…, B e4… and C 3c…, B
  // takes the key; a new server D takes it over only with a score above B's.
  std::size_t best = 0;
  Sha256::Digest best_score{};
  for (std::size_t i = 0; i < servers.size(); ++i) {
    Sha256 digest;
    // The size plus one takes in the name's terminating NUL. Hashing anything else here changes
    // the scores and sends keys to servers that do not hold them.
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(servers[i].name().data()),
                            servers[i].name().size() + 1));
    digest.update(key);
    const auto score = digest.finalize();
    if (i == 0 || score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

}  // namespace

// What open() sets up and the methods share. After open() exactly one of `store` and
// `store_refused` is set, which is why methods that find no store dereference `store_refused`
// unchecked. The helpers return no errors: they note the first of each kind and let the caller go
// on as after a miss.
struct Cache::State {
  // As resolved by open(): max_size, remote, secret_file and compression_level are dereferenced
  // elsewhere without a test, so they must hold values by then.
  CacheOptions options;
  std::filesystem::path dir;
  std::optional<cache_store::Store> store;
  std::optional<ElfError> store_refused;  // why the store is not used
  bool recache = false;  // $DOVRA_ELF_RECACHE: nothing is restored, everything stored
  std::vector<Server> servers;
  std::vector<std::uint8_t> secret;  // empty: values are not signed
  std::string signed_prefix;         // kSignedPrefix and the secret's public digest
  // The first problem of each kind, reported once per process.
  std::optional<ElfError> local_problem, rejected_problem;

  // Later errors are dropped, so a store that fails on each access still yields one warning.
  void local_failed(ElfError error) {
    if (!local_problem) local_problem = std::move(error);
  }
  void count(Counter counter, std::int64_t by = 1) {
    if (!store) return;
    if (auto added = store->add(counter, by); !added) local_failed(added.error());
  }
  // Counts the failure, and begins a back-off period unless another
  // compile of the store already has: only the one that begins it warns.
  void server_failed(Server& server, ElfError error) {
    if (!server.problem) server.problem = std::move(error);
    if (!store) {
      server.loud = true;
      return;
    }
    // Zero means no back-off periods: the failure is counted and warned about, and nothing is
    // recorded for other processes.
    const int backoff_ms = server.remote.backoff_ms;
    const auto counted = store->update([&](cache_store::Counters& c) {
      ++c.totals[Counter::RemoteErrors];
      ++c.server_errors[server.name()];
      if (backoff_ms == 0) {
        server.loud = true;
        return;
      }
      cache_store::Backoff& b = c.backoff[server.name()];
      const std::int64_t now = now_ms();
      // A period is already running, so this failure neither lengthens it nor warns. `failures`
      // therefore grows once per period, not once per failing compile.
      if (b.until_ms > now) return;
      // Each period is twice the one before it. With a backoff_ms of 1000 the first failure gives
      // a shift of 0 and 1 s, a failure after that period has ended gives 2 s, then 4 s. The cap
      // on `failures` holds the shift at kBackoffDoublings at most.
      b.failures = std::min<std::int64_t>(b.failures + 1, cache_remote::kBackoffDoublings + 1);
      b.until_ms = now + (std::int64_t{backoff_ms} << (b.failures - 1));
      server.loud = true;
    });
    // When the record could not be updated, nobody else is known to have warned, so this process
    // does.
    if (!counted) {
      server.loud = true;
      local_failed(counted.error());
    }
  }
  // When the store's back-off record for `server` ends, if it has one.
  std::optional<std::int64_t> backoff_until(const Server& server) {
    if (!store) return std::nullopt;
    const auto counters = store->read_counters();
    // Counters that cannot be read look like no record: the server is asked, and the trouble is
    // reported as the store's.
    if (!counters) {
      local_failed(counters.error());
      return std::nullopt;
    }
    const auto found = counters->backoff.find(server.name());
    if (found == counters->backoff.end()) return std::nullopt;
    return found->second.until_ms;
  }
  // Whether `server` may be asked: not after a failure in this process, nor
  // in a back-off period the store remembers (counted once, quietly).
  bool available(Server& server) {
    // The record is read on the first request to a server, so a server that owns none of the keys
    // asked for costs no read. The answer then stands for the whole process, even if the period
    // ends meanwhile.
    if (!server.checked) {
      server.checked = true;
      const auto until = backoff_until(server);
      if (until) {
        // Set for a period that has ended as well. The server is then tried again: an answer lets
        // server_answered() erase the record, and a failure finds the old `failures` still there
        // and doubles the wait.
        server.recorded = true;
        if (*until > now_ms()) {
          server.problem =
              ElfError::tool(server.name() + ": left alone until " + utc_time(*until) + " after a failure");
          const auto counted = store->update([&](cache_store::Counters& c) {
            ++c.totals[Counter::RemoteErrors];
            ++c.server_errors[server.name()];
          });
          if (!counted) local_failed(counted.error());
        }
      }
    }
    return !server.problem;
  }
  // A server that answered is no longer left alone.
  void server_answered(Server& server) {
    // Without a record there is nothing to erase, which spares the usual successful request an
    // update of the counters.
    if (!server.recorded || !store) return;
    server.recorded = false;
    const auto cleared = store->update([&](cache_store::Counters& c) { c.backoff.erase(server.name()); });
    if (!cleared) local_failed(cleared.error());
  }
  // Each rejection is counted, but only the first is kept for the warning. The server stays in
  // use, since it did answer.
  void rejected(const Server& server, std::string why) {
    if (!rejected_problem) rejected_problem = ElfError::tool(server.name() + ": a value rejected: " + why);
    count(Counter::RemoteRejected);
  }
  // Unsigned names are "dovra-elf:" and the key in hex; signed ones have "dovra-elf:signed:", 32
  // hex digits of the secret's public digest and a colon before the key. Changing either form
  // leaves the values already stored out of reach.
  std::string remote_name(const CacheKey& key) const {
    return (secret.empty() ? std::string(kUnsignedPrefix) : signed_prefix) + Sha256::hex(key);
  }

  std::optional<CacheEntry> get_local(const CacheKey& key);
  std::optional<CacheEntry> get_remote(const CacheKey& key);
  void put_local(const CacheKey& key, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> remote_value(const CacheKey& key, std::span<const std::uint8_t> bytes) const;
};

namespace {

// Entries are not flushed: one torn by a crash fails its checksum, a miss.
constexpr ReplaceOptions kUnflushed{.flush = false};

// The key a fan-out's name and an entry's name spell in hex.
std::optional<CacheKey> key_of(std::string_view fan_out, std::string_view name) {
  // The two parts are joined before the length is checked, so where the name was split does not
  // matter. Returns nullopt for a file whose name is not a key.
  const std::string hex = std::string(fan_out) + std::string(name);
  CacheKey key{};
  if (hex.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Two digits make one byte. The test of `end` is needed because from_chars stops quietly at a
    // character it cannot use: "4z" would otherwise pass as 4.
    const auto [end, error] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, key[i], 16);
    if (error != std::errc{} || end != hex.data() + 2 * i + 2) return std::nullopt;
  }
  return key;
}

ElfError corrupt(const std::filesystem::path& path) {
  return ElfError::io(IoError(EBADMSG, "read", path.string(), "not a whole entry of this version; removed"));
}

}  // namespace

std::optional<CacheEntry> Cache::State::get_local(const CacheKey& key) {
  if (!store) return std::nullopt;
  const std::filesystem::path path = store->entry_path(key);
  const std::string name = cache_store::Store::entry_name(key);
  auto fan_out = store->fan_out(key, false);
  if (!fan_out) {
    const IoError* io = fan_out.error().io_error();
    // A missing fan-out directory is a plain miss, since put_local() has it created on first use.
    // Any other error is worth a warning.
    if (io == nullptr || io->code() != ENOENT) local_failed(fan_out.error());
    return std::nullopt;
  }
  struct stat st {};
  const auto file = store->open_file(*fan_out, name, O_RDONLY, st);
  if (!file) {
    local_failed(file.error());
    return std::nullopt;
  }
  // No error and no file: the ordinary miss.
  if (!*file) return std::nullopt;
  const auto bytes = read_all(**file, path.native(), st);
  if (!bytes) {
    local_failed(bytes.error());
    return std::nullopt;
  }
  auto entry = cache_entry::decode(key, *bytes, options.max_size.value_or(kDefaultMaxSize));
  if (!entry) {
    // Removed only while it is still the file that was read: a writer may
    // have renamed a good entry over it meanwhile.
    struct stat now {};
    if (fstatat(fan_out->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev)
      unlinkat(fan_out->get(), name.c_str(), 0);
    local_failed(corrupt(path));
    count(Counter::Bytes, -static_cast<std::int64_t>(st.st_size));
    return std::nullopt;
  }
  // The modification time orders eviction: a hit makes the entry the newest.
  futimens((*file)->get(), nullptr);
  return entry;
}

std::vector<std::uint8_t> Cache::State::remote_value(const CacheKey& key,
                                                     std::span<const std::uint8_t> bytes) const {
  // The tag goes after the entry's bytes, where get_remote() cuts it off again. The local store
  // gets the bytes without it.
  std::vector<std::uint8_t> value(bytes.begin(), bytes.end());
  if (secret.empty()) return value;
  const auto tag = cache_entry::sign(secret, key, bytes);
  value.insert(value.end(), tag.begin(), tag.end());
  return value;
}

std::optional<CacheEntry> Cache::State::get_remote(const CacheKey& key) {
  if (servers.empty()) return std::nullopt;
  // Only the key's owner is asked. When it is unavailable the lookup is a miss and no other server
  // is tried, as put() would not have stored the value there.
  Server& server = servers[owner(servers, key)];
  if (!available(server)) return std::nullopt;
  // With a secret the limit leaves room for the tag behind a largest entry. A max_size so near the
  // top of the range that adding the tag would wrap round to a tiny limit is used as it is.
  const std::uint64_t max_size = options.max_size.value_or(kDefaultMaxSize);
  // No value larger than an entry the store takes is read at all.
  const std::uint64_t limit =
      max_size > UINT64_MAX - Sha256::kSize ? max_size : max_size + (secret.empty() ? 0 : Sha256::kSize);
  auto value = server.remote.remote->get(remote_name(key), limit);
  if (!value) {
    server_failed(server, value.error());
    return std::nullopt;
  }
  // Any reply ends the back-off, even one without a value or with one rejected below: the record
  // is about reaching the server, not about what it holds.
  server_answered(server);
  if (value->state == cache_remote::Value::State::Nil) return std::nullopt;
  if (value->state == cache_remote::Value::State::TooLarge) {
    rejected(server, std::to_string(value->announced) + " bytes, over the limit of " + std::to_string(limit));
    return std::nullopt;
  }
  std::span<const std::uint8_t> bytes = value->bytes;
  if (!secret.empty()) {
    // Without a valid tag a value is a miss: only a holder of the secret can
    // have written it.
    const auto content = bytes.first(bytes.size() - std::min(bytes.size(), Sha256::kSize));
    // The tag is the last Sha256::kSize bytes, 32: a value of 1032 bytes has 1000 of content. A
    // value of 10 bytes leaves empty content and is turned down by the length test, which must
    // come first because the comparison would read past its end. sign() has to get the same
    // secret, key and content as in remote_value().
    const auto tag = cache_entry::sign(secret, key, content);
    if (bytes.size() < Sha256::kSize ||
        CRYPTO_memcmp(tag.data(), bytes.data() + content.size(), tag.size()) != 0) {
      rejected(server, "its tag does not verify");
      return std::nullopt;
    }
    bytes = content;
  }
  // Decoded before it is stored, so a value that is not a whole entry does not reach the local
  // store.
  auto entry = cache_entry::decode(key, bytes, max_size);
  if (!entry) {
    rejected(server, "not a whole entry of this version");
    return std::nullopt;
  }
  // The next lookup finds it locally. If storing fails, the trouble is noted and the entry is
  // still returned.
  put_local(key, bytes);
  return entry;
}

void Cache::State::put_local(const CacheKey& key, std::span<const std::uint8_t> bytes) {
  const std::uint64_t max_size = options.max_size.value_or(kDefaultMaxSize);
  if (!store || bytes.size() > max_size) return;
  auto fan_out = store->fan_out(key, true);
  if (!fan_out) {
    local_failed(fan_out.error());
    return;
  }
  const std::string name = cache_store::Store::entry_name(key);
  struct stat old {};
  // The size of the entry about to be replaced has to be read before the replacement. Only the
  // difference is added to the total: 250 bytes over an old 300 add -50. An entry that was not
  // there counts as 0.
  const std::int64_t replaced =
      fstatat(fan_out->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 ? old.st_size : 0;
  if (auto written = replace_file(*fan_out, name, bytes, kUnflushed); !written) {
    local_failed(written.error());
    return;
  }
  const auto totals = store->add(Counter::Bytes, static_cast<std::int64_t>(bytes.size()) - replaced);
  if (!totals) {
    local_failed(totals.error());
    return;
  }
  // Eviction runs only when the running total passes the limit, so a usual put does not walk the
  // store. A total below zero becomes a huge number in the cast and starts a pass too.
  if (static_cast<std::uint64_t>(totals->totals[Counter::Bytes]) > max_size)
    if (auto evicted = store->evict(max_size); !evicted) local_failed(evicted.error());
}

std::filesystem::path default_cache_directory() {
  return cache_store::default_directory();
}

Result<Cache> Cache::open(CacheOptions options) {
  auto state = std::make_unique<State>();
  state->dir = options.directory.empty() ? cache_store::default_directory() : std::move(options.directory);
  // The member was moved from above; resolve() must see the directory actually chosen.
  options.directory = state->dir;
  // A store that cannot be opened does not fail open(): the reason is kept, and compiles go on
  // uncached. Bad configuration, a bad server URL or a bad secret file do fail it.
  if (auto store = cache_store::Store::open(state->dir))
    state->store = std::move(*store);
  else
    state->store_refused = std::move(store.error());
  auto config = cache_config::parse(state->store ? &*state->store : nullptr);
  if (!config) return std::unexpected(std::move(config.error()));
  auto resolved = cache_config::resolve(std::move(options), *config);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  state->options = std::move(*resolved);
  const char* recache = std::getenv("DOVRA_ELF_RECACHE");
  // Unset, empty and "0" mean off; anything else, such as "1" or "no", means on.
  state->recache = recache != nullptr && *recache != '\0' && std::string_view(recache) != "0";
  for (const std::string& url : *state->options.remote) {
    auto opened = cache_remote::open(url);
    if (!opened) return std::unexpected(std::move(opened.error()));
    state->servers.push_back({std::move(*opened), std::nullopt});
  }
  if (const auto& secret_file = *state->options.secret_file; !secret_file.empty()) {
    auto secret = cache_files::read_file(secret_file);
    if (!secret) return std::unexpected(std::move(secret.error()));
    // An empty secret means unsigned everywhere in State, so accepting an empty file would quietly
    // turn signing off.
    if (secret->empty())
      return std::unexpected(ElfError::tool("the secret file '" + secret_file.string() + "' is empty"));
    state->secret = std::move(*secret);
    // This digest is part of each signed name and so is visible on the server. Hashing the purpose
    // string and its NUL before the secret keeps it from being the secret's plain SHA-256. The
    // first 32 hex digits, 16 bytes, are enough to keep the names of different secrets apart.
    Sha256 digest;
    constexpr std::string_view kPurpose = "dovra-elf remote namespace";
    digest.update(std::span(reinterpret_cast<const std::uint8_t*>(kPurpose.data()), kPurpose.size() + 1));
    digest.update(state->secret);
    const auto public_digest = digest.finalize();
    state->signed_prefix = std::string(kSignedPrefix) + Sha256::hex(public_digest).substr(0, 32) + ":";
  }
  return Cache(std::move(state));
}

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// State to delete it. A moved-from Cache has no State and can only be assigned to or destroyed.
Cache::Cache(std::unique_ptr<State> state) : state_(std::move(state)) {}
Cache::Cache(Cache&&) noexcept = default;
Cache& Cache::operator=(Cache&&) noexcept = default;
Cache::~Cache() = default;

const std::filesystem::path& Cache::directory() const noexcept {
  return state_->dir;
}

const CacheOptions& Cache::options() const noexcept {
  return state_->options;
}

std::uint64_t Cache::max_size() const noexcept {
  return *state_->options.max_size;
}

Result<Key> Cache::key(const KeyInputs& inputs, const std::function<void(const IncludeLookup&)>& on_lookup) {
  return cache_key::make_key(inputs, compiler_memo(), on_lookup);
}

Result<std::string> Cache::key_listing(const KeyInputs& inputs) {
  std::string listing;
  auto built = cache_key::build_key(inputs, compiler_memo(), {}, &listing);
  if (!built) return std::unexpected(std::move(built.error()));
  return listing;
}

// The lookup behind get() and get_uncounted(); it counts neither hits nor misses. The flag in the
// result is true for an entry that came from a server.
std::optional<Cache::Fetched> Cache::fetch(const CacheKey& key) {
  // Without a store the compile runs uncached, the remote unasked: one
  // warning says why.
  if (state_->store_refused) {
    state_->local_failed(*state_->store_refused);
    return std::nullopt;
  }
  // Under recache this is a miss by design: the caller compiles and put() then replaces what was
  // stored.
  if (state_->recache) return std::nullopt;
  if (auto entry = state_->get_local(key)) return Fetched{std::move(*entry), false};
  if (auto entry = state_->get_remote(key)) return Fetched{std::move(*entry), true};
  return std::nullopt;
}

void Cache::count(Event event) {
  State& s = *state_;
  if (!s.store) return;
  const auto counted = s.store->update([&](cache_store::Counters& c) {
    switch (event) {
      // A remote hit falls through and is a hit too, so Hits includes RemoteHits: two local hits
      // and one remote give Hits 3 and RemoteHits 1.
      case Event::RemoteHit: ++c.totals[Counter::RemoteHits]; [[fallthrough]];
      case Event::LocalHit: ++c.totals[Counter::Hits]; break;
      case Event::Miss: ++c.totals[Counter::Misses]; break;
      case Event::Uncacheable: ++c.totals[Counter::Uncacheable]; break;
    }
  });
  if (!counted) s.local_failed(counted.error());
}

// For callers that count the outcome themselves through count(). Server failures and rejected
// values are still counted.
std::optional<CacheEntry> Cache::get_uncounted(const CacheKey& key) {
  auto found = fetch(key);
  if (!found) return std::nullopt;
  return std::move(found->entry);
}

std::optional<CacheEntry> Cache::get(const CacheKey& key) {
  auto found = fetch(key);
  count(!found ? Event::Miss : found->remote ? Event::RemoteHit : Event::LocalHit);
  if (!found) return std::nullopt;
  return std::move(found->entry);
}

std::filesystem::path Cache::compiler_memo() const {
  // A store that is not used holds no compiler's memo either.
  return state_->store ? cache_store::memo_directory(state_->dir) : std::filesystem::path();
}

std::filesystem::path Cache::input_records() const {
  return state_->store ? cache_store::inputs_directory(state_->dir) : std::filesystem::path();
}

// Two observer troubles share "no-observer", so the name does not tell them apart. The views point
// at literals and stay valid.
std::string_view uncached_reason_name(Compiled::Uncached uncached) {
  using Uncached = Compiled::Uncached;
  switch (uncached) {
    case Uncached::No: return "none";
    case Uncached::Changed: return "changed-while-compiling";
    case Uncached::IncludeNotFound: return "include-not-found";
    case Uncached::Vanished: return "file-vanished";
    case Uncached::Unreported: return "nothing-read";
    case Uncached::DependencyOnly: return "dependencies-only";
    case Uncached::OutputMissing: return "output-missing";
    case Uncached::ObserverMissing:
    case Uncached::ObserverVersion: return "no-observer";
    case Uncached::NotObserved: return "not-observed";
    case Uncached::IncompleteRecords: return "incomplete-records";
    case Uncached::Unhashable: return "unhashable-input";
    case Uncached::UndeclaredWrite: return "undeclared-write";
    default: return "other";
  }
}

std::optional<ElfError> Cache::remote_rejection() const {
  return state_->rejected_problem;
}

// Unlike problems(), this also returns the quiet problem of a server in a back-off period another
// compile began.
std::optional<ElfError> Cache::remote_problem() const {
  for (const auto& server : state_->servers)
    if (server.problem) return server.problem;
  return std::nullopt;
}

// Looks at the file's presence alone, so a damaged entry is held here and still a miss in get().
// The entry's times are left as they are, and a symbolic link does not count.
bool Cache::holds(const CacheKey& key) const {
  struct stat st {};
  return state_->store && lstat(state_->store->entry_path(key).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Cache::put(const CacheKey& key, const CacheEntry& entry) {
  State& s = *state_;
  if (s.store_refused) {
    s.local_failed(*s.store_refused);
    return;
  }
  const std::vector<std::uint8_t> bytes = cache_entry::encode(key, entry, *s.options.compression_level);
  s.put_local(key, bytes);
  if (s.servers.empty()) return;
  Server& server = s.servers[owner(s.servers, key)];
  // The order of the tests matters: available() may read the store and count an error, which a
  // read-only server should not cause here.
  if (server.remote.read_only || !s.available(server)) return;
  if (auto stored = server.remote.remote->put(s.remote_name(key), s.remote_value(key, bytes)); !stored)
    s.server_failed(server, stored.error());
  else
    s.server_answered(server);
}

void Cache::count_uncacheable_reason(std::string_view reason) {
  State& s = *state_;
  if (!s.store) return;
  const auto counted = s.store->update([&](cache_store::Counters& c) { ++c.uncacheable[std::string(reason)]; });
  if (!counted) s.local_failed(counted.error());
}

Result<void> Cache::evict_older_than(std::chrono::seconds age) {
  if (!state_->store) return std::unexpected(*state_->store_refused);
  // No total can pass this size limit, so only the age decides what goes.
  const auto usage = state_->store->evict(std::numeric_limits<std::uint64_t>::max(), age.count());
  if (!usage) return std::unexpected(usage.error());
  return {};
}

Result<Cache::Recompressed> Cache::recompress(int level) {
  const State& s = *state_;
  if (!s.store) return std::unexpected(*s.store_refused);
  if (level < cache_entry::kLowestLevel || level > cache_entry::kHighestLevel)
    return std::unexpected(ElfError::tool("recompress takes a zstd level from 1 to 19"));
  const std::uint64_t limit = *s.options.max_size;
  Recompressed done;
  const auto visited = s.store->for_each_entry([&](const Fd& dir, std::string_view fan_out,
                                                   const std::string& name, const struct stat& st) {
    const auto key = key_of(fan_out, name);
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO under an entry's name from
    // hanging the open.
    const Fd file(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!key || !file) return;
    const auto bytes = read_all(file, name);
    if (!bytes) return;
    const auto entry = cache_entry::decode(*key, *bytes, limit);
    if (!entry) return;  // a damaged entry is a miss already, and eviction's to remove
    const auto again = cache_entry::encode(*key, *entry, level);
    // An entry that cannot be rewritten keeps its old form and is left out of the result, so
    // `before` and `after` cover the same entries.
    if (!replace_file(dir, name, again, kUnflushed)) return;
    // Recompressing is no use: the entry keeps its place in eviction's order.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(dir.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    ++done.entries;
    done.before += bytes->size();
    done.after += again.size();
  });
  if (!visited) return std::unexpected(visited.error());
  // The loop changed file sizes without adding the differences to Counter::Bytes, as put_local()
  // does. This pass, whose limit removes nothing for its size, is the step here that can bring the
  // total up to date.
  if (auto counted = s.store->evict(std::numeric_limits<std::uint64_t>::max()); !counted)
    return std::unexpected(counted.error());
  return done;
}

Result<CacheStats> Cache::stats(bool compression) const {
  const State& s = *state_;
  if (!s.store) return std::unexpected(*s.store_refused);
  // Called for the usage it returns; the limit is too high for the pass to remove entries for
  // their size.
  const auto usage = s.store->evict(std::numeric_limits<std::uint64_t>::max());
  if (!usage) return std::unexpected(usage.error());
  const auto counters = s.store->update([](cache_store::Counters&) {});
  if (!counters) return std::unexpected(counters.error());
  const auto at = [&](Counter c) { return static_cast<std::uint64_t>(counters->totals[c]); };
  // Filled by position, so the values must follow the order in which CacheStats declares its
  // members.
  CacheStats stats{at(Counter::Hits),
                   at(Counter::Misses),
                   at(Counter::RemoteHits),
                   at(Counter::RemoteErrors),
                   at(Counter::RemoteRejected),
                   at(Counter::Uncacheable),
                   usage->entries,
                   usage->bytes,
                   *s.options.max_size,
                   0,
                   {},
                   {}};
  for (const auto& [reason, count] : counters->uncacheable)
    stats.uncacheable_reasons.emplace_back(reason, static_cast<std::uint64_t>(count));
  if (compression) {
    const auto visited = s.store->for_each_entry([&](const Fd& dir, std::string_view, const std::string& name,
                                                     const struct stat&) {
      const Fd file(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      std::uint8_t header[cache_entry::kHeaderSize];
      // Reading the header is enough for the payload size and avoids decompressing each entry. A
      // file shorter than a header is passed over, and one whose header gives no size adds 0.
      if (!file || pread(file.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return;
      stats.payload_bytes += cache_entry::payload_size(header).value_or(0);
    });
    if (!visited) return std::unexpected(visited.error());
  }
  auto errors = counters->server_errors;
  // Configured servers without errors appear with 0. Servers no longer configured keep the counts
  // they have.
  for (const Server& server : s.servers) errors.try_emplace(server.name(), 0);
  for (const auto& [name, count] : errors)
    stats.server_errors.emplace_back(name, static_cast<std::uint64_t>(count));
  return stats;
}

Result<void> Cache::trim() {
  if (!state_->store) return std::unexpected(*state_->store_refused);
  const auto usage = state_->store->evict(*state_->options.max_size);
  if (!usage) return std::unexpected(usage.error());
  return {};
}

Result<void> Cache::clear() {
  if (!state_->store) return std::unexpected(*state_->store_refused);
  return state_->store->remove_all();
}

Result<void> Cache::zero() {
  if (!state_->store) return std::unexpected(*state_->store_refused);
  const auto zeroed = state_->store->update([](cache_store::Counters& c) {
    // The total of bytes describes what the store holds, not what happened, so it outlives the
    // reset. Were it zeroed with 4 GiB stored and a limit of 5, put_local() would see no reason to
    // evict until 5 more had been written. Back-off records are cleared with the rest, so later
    // processes ask those servers again at once.
    const std::int64_t bytes = c.totals[Counter::Bytes];
    c = {};
    c.totals[Counter::Bytes] = bytes;
  });
  if (!zeroed) return std::unexpected(zeroed.error());
  return {};
}

std::vector<ElfError> Cache::problems() const {
  std::vector<ElfError> out;
  if (state_->local_problem) out.push_back(*state_->local_problem);
  // A server in a back-off period another compile began is left to the stats
  // and the log: one warning per period.
  for (const Server& server : state_->servers)
    if (server.problem && server.loud) out.push_back(*server.problem);
  if (state_->rejected_problem) out.push_back(*state_->rejected_problem);
  return out;
}

}  // namespace dovra_elf
