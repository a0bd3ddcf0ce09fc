// The kernel build cache: a key over everything that goes into a compile, a
// local store of entries, a Redis store shared by a team, and a compile step
// that runs the compiler only when no store holds the entry.
//
// A cache can only ever cost a miss: get() and put() never fail. What went
// wrong on the way (an unwritable store, a corrupt entry, a remote that is
// down) is kept, the first of each kind, in problems().
#pragma once

#include <array>
#include <cstdint>
#include <dovra_elf/error.hpp>
#include <dovra_elf/fingerprint.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace dovra_elf {

using CacheKey = std::array<std::uint8_t, 32>;

// How a compile through the cache learns what the compiler read.
enum class CompilerType : std::uint8_t {
  Guess,  // gcc-style when the command's first word names one (gcc, g++, cc, c++, clang, clang++)
  Gcc,    // it writes dependency files when asked (-MD -MF), as gcc and clang do
  Other,  // it does not: the include walk, or `depfile_from`
};

// What a key is made of. Every field is framed (length-prefixed) in a
// versioned record whose SHA-256 is the key.
struct KeyInputs {
  std::filesystem::path source;  // walked with its local includes
  std::vector<std::filesystem::path> include_dirs;
  // The compiler (found through PATH as execvp finds it) and its arguments;
  // empty for a key without a compiler, such as a JIT's recipe in `extra`.
  std::vector<std::string> command;
  // Declared outputs: an argument equal to one of them, or to `source`, is
  // keyed as a fixed token, so two checkouts share entries.
  std::vector<std::string> outputs;
  std::vector<std::string> env_names;              // values of these variables (or their absence)
  std::vector<std::filesystem::path> extra_files;  // contents the include walk cannot see
  std::string extra;                               // a free string
  CompilerType compiler_type = CompilerType::Guess;
  // A Make-style dependency file the compiler writes: what it lists is what a
  // compile of a compiler that is not gcc-style read.
  std::filesystem::path depfile_from;
};

struct Key {
  CacheKey digest{};
  std::string executable;  // the compiler as resolved, empty without one
  VisitedSet files;        // canonical paths the walk read
};

// One entry: the declared outputs by name and what the compiler printed.
struct CacheEntry {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> outputs;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> err;
  friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

struct CacheOptions {
  // The store: when empty, $DOVRA_ELF_CACHE_DIR, else $XDG_CACHE_HOME/dovra-elf,
  // else ~/.cache/dovra-elf.
  std::filesystem::path directory;
  std::uint64_t max_size = std::uint64_t{5} << 30;
  // redis://[[USER]:PASSWORD@]HOST[:PORT][/DB][?OPTIONS] or
  // redis+unix://[[USER]:PASSWORD@]/PATH[?OPTIONS]; OPTIONS joined by '&':
  // connect-timeout=MS (100), timeout=MS (1000), read-only,
  // password-file=FILE. Empty: no remote.
  std::string remote;
  // With a secret, every remote value is signed and only signed values are used.
  std::filesystem::path secret_file;
};

struct CacheStats {
  std::uint64_t hits = 0, misses = 0, remote_hits = 0, remote_errors = 0;
  std::uint64_t uncacheable = 0;  // compiles that ran and could not be stored (see Compiled::Uncached)
  std::uint64_t entries = 0, bytes = 0;
};

class Cache {
 public:
  // Fails only on a malformed remote URL or an unreadable secret or password
  // file; the store and the remote are first touched when used.
  [[nodiscard]] static Result<Cache> open(CacheOptions options);
  Cache(Cache&&) noexcept;
  Cache& operator=(Cache&&) noexcept;
  ~Cache();

  [[nodiscard]] const std::filesystem::path& directory() const noexcept;
  // The most bytes the store holds; an entry larger than this is not stored.
  [[nodiscard]] std::uint64_t max_size() const noexcept;

  // `on_lookup` hears of every include line that did not resolve next to its
  // includer, as in hash_local_source.
  [[nodiscard]] Result<Key> key(const KeyInputs& inputs,
                                const std::function<void(const IncludeLookup&)>& on_lookup = {});

  // The local store first, then the remote (a remote hit fills the local
  // store). A missing, truncated, corrupt, foreign or future-version entry
  // is a miss, and is removed. Counts a hit or a miss.
  [[nodiscard]] std::optional<CacheEntry> get(const CacheKey& key);
  // Stores into the local store and the remote (unless read-only), then
  // evicts the least recently used entries beyond the size limit.
  void put(const CacheKey& key, const CacheEntry& entry);
  // As get(), but counting nothing: for what is kept beside entries, such as
  // the manifests of compiles.
  [[nodiscard]] std::optional<CacheEntry> get_uncounted(const CacheKey& key);

  // Counts what get() cannot see: a miss found before any entry was looked
  // up, or a compile that could not be cached.
  enum class Event : std::uint8_t { Miss, Uncacheable };
  void count(Event event);

  [[nodiscard]] Result<CacheStats> stats() const;
  // Evicts least recently used entries until the store is within its limit.
  [[nodiscard]] Result<void> trim();
  // Removes every entry and zeroes the counters.
  [[nodiscard]] Result<void> clear();
  // Zeroes the hit, miss and error counters; the entries stay.
  [[nodiscard]] Result<void> zero();

  // The first local and the first remote problem met, in that order.
  [[nodiscard]] std::vector<ElfError> problems() const;

 private:
  struct State;
  explicit Cache(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What a compile through the cache did.
struct Compiled {
  int status = 0;  // the compiler's exit status (128 + signal when killed)
  bool hit = false;
  Key key;  // its walk's files, for a dependency file
  // Why no key could be made (a source or extra file that cannot be read):
  // the compiler then ran uncached.
  std::optional<ElfError> unkeyed;
  // What a failing compiler printed on standard error, as recorded (empty
  // when the record passed the cache's max_size).
  std::string error_output;
  // The files the compiler read, by its own report (depend mode): what the
  // matching manifest set names on a hit, what was recorded on a miss.
  std::vector<std::string> depends;
  // Why a compile that exited 0 was not stored; `uncached_name` names the
  // file or the include name it concerns.
  enum class Uncached : std::uint8_t {
    No,
    Changed,          // a file of the key or of what it read changed while it ran
    IncludeNotFound,  // an include line resolved nowhere the cache can look
    Vanished,         // a file it read was gone when it exited
    Unreported,       // the compiler reported reading nothing
    DependencyOnly,   // -M or -MM: it lists dependencies instead of compiling
  } uncached = Uncached::No;
  std::string uncached_name;
};

// Restores every output and replays the recorded output and error on a hit;
// on a miss runs `inputs.command` without a shell, passing its standard output
// and error through while recording them, and stores the entry when it exits 0,
// every output exists and nothing it read changed while it ran. A gcc-style
// compiler is asked for its dependency output; the entry is then found through
// a manifest under the key, whose sets of (file, content digest) must all still
// hold. A record that passes the cache's max_size is dropped (the output still
// passes through) and nothing is stored. Fails only when the compiler cannot be
// started or waited for; it never returns with the compiler still running.
[[nodiscard]] Result<Compiled> compile(Cache& cache, const KeyInputs& inputs,
                                       const std::function<void(const IncludeLookup&)>& on_lookup = {});

}  // namespace dovra_elf
