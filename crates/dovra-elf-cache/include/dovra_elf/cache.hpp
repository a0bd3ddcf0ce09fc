// The kernel build cache: a key over everything that goes into a compile, a
// local store of entries, a Redis store shared by a team, and a compile step
// that runs the compiler only when no store holds the entry.
//
// A cache can only ever cost a miss: get() and put() never fail. What went
// wrong on the way (an unwritable store, a corrupt entry, a remote that is
// down) is kept, the first of each kind, in problems().
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <dovra_elf/error.hpp>
#include <dovra_elf/fingerprint.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra_elf {

using CacheKey = std::array<std::uint8_t, 32>;

// How a compile through the cache learns what the compiler read.
enum class CompilerType : std::uint8_t {
  Guess,  // as Gcc: every compiler is observed unless declared Other
  Gcc,    // observed: the preloaded observer records what every process of the compile did
  Other,  // one the observer cannot see (a static program): the include walk, or `depfile_from`
};

// A Make dependency file a compile writes: kept in an entry as the files it
// names, and restored naming this compile's targets.
struct DependencyFile {
  std::string path;
  std::vector<std::string> targets;  // as the file spells them
  bool phony = false;                // a rule of its own for each header (-MP)
  friend bool operator==(const DependencyFile&, const DependencyFile&) = default;
};

// The words of a response file (@FILE), as gcc and the GNU tools split them:
// white space between words; inside single or double quotes white space is
// kept; a backslash takes the next character as it is, inside quotes too.
[[nodiscard]] std::vector<std::string> response_file_words(std::string_view text);

// What a gcc-style command line asks of its compiler, as a launcher reads it.
struct CompilerCommand {
  std::string source;  // the one source (a known suffix, or any input after -x LANG)
  std::string object;  // -o FILE, or the source's stem + ".o"
  std::optional<DependencyFile> dependency_file;  // -MD or -MMD, -MF, -MT, -MQ, -MP
  std::optional<std::string> dwo;                 // -gsplit-dwarf's split debug information
  // The arguments after the compiler as the key sees them: response files
  // expanded, dependency-file options left out (they never change the
  // object), absolute paths under the base directory made relative to the
  // working directory.
  std::vector<std::string> keyed;
  std::string uncacheable;  // why no entry can be made for it; empty when one can

  // The object, the dependency file and the .dwo, those asked for.
  [[nodiscard]] std::vector<std::string> outputs() const;
};

// Reads `arguments` (those after the compiler's name) through one table of
// gcc's options. `base_dir`, when not empty, is an absolute directory under
// which paths are keyed relative to the working directory. An unreadable
// response file makes the compile uncacheable; the compiler then says why.
[[nodiscard]] CompilerCommand read_compiler_command(std::span<const std::string> arguments,
                                                    const std::filesystem::path& base_dir = {});

// `arguments` as the key sees them when the command is not read as gcc's:
// each absolute path under `base_dir`, alone or joined to an option of gcc's
// (-I/abs/include), made relative to the working directory; those equal to
// one of `kept` (the source and the outputs, which the key names itself) as they are.
[[nodiscard]] std::vector<std::string> keyed_arguments(std::span<const std::string> arguments,
                                                       std::span<const std::string> kept,
                                                       const std::filesystem::path& base_dir);

// What a key is made of. Every field is framed (length-prefixed) in a
// versioned record whose SHA-256 is the key.
struct KeyInputs {
  std::filesystem::path source;  // walked with its local includes
  std::vector<std::filesystem::path> include_dirs;
  // The compiler (found through PATH as execvp finds it) and its arguments;
  // empty for a key without a compiler, such as a JIT's recipe in `extra`.
  std::vector<std::string> command;
  // Declared outputs. An argument equal to one of them, or to `source`, is
  // keyed by its name as the compiler is given it, since the compiler may
  // write that name into the object (its file symbol, __FILE__, debug
  // information, a recorded command line, coverage data's path); under
  // `base_dir` relative to the working directory, so that checkouts share.
  std::vector<std::string> outputs;
  // Whether outputs are keyed by name: off for outputs that are private
  // temporaries (Toolchain), whose names mean nothing once read back.
  bool outputs_by_name = true;
  std::vector<std::string> env_names;              // values of these variables (or their absence)
  std::vector<std::filesystem::path> extra_files;  // contents the include walk cannot see
  std::string extra;                               // a free string
  CompilerType compiler_type = CompilerType::Guess;
  // A Make-style dependency file the compiler writes: what it lists is what a
  // compile of a compiler the observer cannot see read.
  std::filesystem::path depfile_from;
  // The arguments as the key sees them, when not command's own after the
  // compiler's name (CompilerCommand::keyed).
  std::optional<std::vector<std::string>> keyed_arguments;
  // One of `outputs`, kept as the files it names: those under `base_dir` are
  // stored relative to the working directory and restored under this one.
  std::optional<DependencyFile> dependency_file;
  std::filesystem::path base_dir;
  // Why the compile cannot be cached: when not empty, it only runs, and is
  // counted as uncacheable.
  std::string uncacheable;
  // Whether what the compiler prints (or a hit replays) reaches this
  // process's standard output and error; a caller that hands a failure's
  // messages back itself (Toolchain) turns it off.
  bool echo = true;
  // Whether a miss says what changed since the last store of the same source
  // and outputs (Explanation::changes): it walks the key's inputs once more,
  // on a miss only.
  bool explain = false;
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

// Each setting left unset is taken from the environment, else from the
// config files (the store's `dovra-elf.conf`, the user's, the system's: see
// effective_cache_config), else its default. Cache::open
// fills them all in, but for base_dir and compiler_type, which stay unset
// when nothing sets them.
struct CacheOptions {
  // The store: when empty, $DOVRA_ELF_CACHE_DIR, else $XDG_CACHE_HOME/dovra-elf,
  // else ~/.cache/dovra-elf.
  std::filesystem::path directory;
  // $DOVRA_ELF_MAX_SIZE, config max_size; default 5 GiB.
  std::optional<std::uint64_t> max_size;
  // The shared store's servers ($DOVRA_ELF_REMOTE, config remote: URLs
  // separated by spaces): entries are spread over them by rendezvous hashing
  // of the key. Each is redis://[[USER]:PASSWORD@]HOST[:PORT][/DB][?OPTIONS],
  // redis+unix://[[USER]:PASSWORD@]/PATH[?OPTIONS],
  // redis://HOST[:PORT][,HOST[:PORT]]...?cluster (a Redis Cluster, through the
  // first of those seeds that answers) or http[s]://[USER:PASSWORD@]HOST[:PORT]/PREFIX/[?OPTIONS];
  // OPTIONS joined by '&': connect-timeout=MS (100), timeout=MS (1000, for a
  // whole exchange), backoff=MS (30000: how long a failed server is left
  // alone, doubling with each failure in a row), read-only,
  // password-file=FILE, bearer-token-file=FILE (HTTP), ca-file=FILE (https:
  // the certificates trusted instead of the system's). Empty: no remote.
  std::optional<std::vector<std::string>> remote;
  // ($DOVRA_ELF_REMOTE_SECRET_FILE, config remote_secret_file.) With a
  // secret, every remote value is signed and only signed values are used;
  // signed and unsigned values never share a key.
  std::optional<std::filesystem::path> secret_file;
  // zstd's level for entries, 1 to 19 ($DOVRA_ELF_COMPRESSION_LEVEL, config
  // compression_level; default kDefaultCompressionLevel).
  std::optional<int> compression_level;
  // For the compile step: ($DOVRA_ELF_BASE_DIR, config base_dir) an absolute
  // directory, and ($DOVRA_ELF_COMPILER_TYPE, config compiler_type) gcc or other.
  std::optional<std::filesystem::path> base_dir;
  std::optional<std::string> compiler_type;
};

// $DOVRA_ELF_CACHE_DIR, else $XDG_CACHE_HOME/dovra-elf, else ~/.cache/dovra-elf.
[[nodiscard]] std::filesystem::path default_cache_directory();

inline constexpr std::uint64_t kDefaultMaxSize = std::uint64_t{5} << 30;
inline constexpr int kDefaultCompressionLevel = 1;

// A size: a number, with K, M, G or T (powers of 1024, as KiB, MiB, GiB and
// TiB), or KB, MB, GB or TB (powers of 1000). Errors are Tool.
[[nodiscard]] Result<std::uint64_t> parse_size(std::string_view text);

// The config file's settings: `KEY = VALUE` lines, blank lines and `#`
// comments. The keys are max_size, remote, remote_secret_file, base_dir,
// compression_level and compiler_type; an unknown key or a malformed value
// is an error (Tool) naming the file and the line.
[[nodiscard]] Result<CacheOptions> read_cache_config(const std::filesystem::path& directory);
// A setting's effective value and where it came from: "option",
// "environment", "store file PATH", "user file PATH", "system file PATH" or
// "default". A file's or variable's value is shown as written, but for
// remote URLs, shown as their names (no credentials).
struct ConfigValue {
  std::string_view key;
  std::string value;
  std::string source;
};
// Each setting, in the order below, as Cache::open would resolve it from
// `given`, the environment, the config files and the defaults. The files,
// each yielding to the one before: the store's dovra-elf.conf, the user's
// ($XDG_CONFIG_HOME/dovra-elf/dovra-elf.conf, else
// ~/.config/dovra-elf/dovra-elf.conf) and the system's (/etc/dovra-elf.conf,
// or the file $DOVRA_ELF_SYSTEM_CONFIG names). A user's or the system's file
// is used only when it is the running user's or root's and no one else may
// write it. A store that does not exist is not made.
[[nodiscard]] Result<std::vector<ConfigValue>> effective_cache_config(const CacheOptions& given);
// Every key the config file takes, in the order above.
[[nodiscard]] std::vector<std::string_view> cache_config_keys();
// Sets `key` to `value` in that file (checked first), replacing the file.
[[nodiscard]] Result<void> set_cache_config_value(const std::filesystem::path& directory,
                                                  std::string_view key, std::string_view value);


struct CacheStats {
  std::uint64_t hits = 0, misses = 0, remote_hits = 0, remote_errors = 0, remote_rejected = 0,
                uncacheable = 0;
  std::uint64_t entries = 0, bytes = 0, max_size = 0;
  // With compression figures asked for: what the entries' payloads take
  // uncompressed (bytes counts them as stored, headers and checksums too).
  std::uint64_t payload_bytes = 0;
  // Uncacheable compiles by reason, as compile counts them.
  std::vector<std::pair<std::string, std::uint64_t>> uncacheable_reasons;
  // Failed operations by server (its URL without credentials), for every
  // configured server and every one that ever failed.
  std::vector<std::pair<std::string, std::uint64_t>> server_errors;
};

class Cache {
 public:
  // Fails only on a malformed setting (a remote URL, a config file) or an
  // unreadable secret or password file. A store that cannot be used, or that
  // others could have written, is not an error here: lookups and stores then
  // do nothing (neither locally nor remotely) and the reason is a problem, so
  // that compiles run uncached. The remote is first touched when used.
  [[nodiscard]] static Result<Cache> open(CacheOptions options);
  Cache(Cache&&) noexcept;
  Cache& operator=(Cache&&) noexcept;
  ~Cache();

  [[nodiscard]] const std::filesystem::path& directory() const noexcept;
  // The settings as resolved (option, environment, config file, default).
  [[nodiscard]] const CacheOptions& options() const noexcept;
  // The most bytes the store holds; an entry larger than this is not stored.
  [[nodiscard]] std::uint64_t max_size() const noexcept;

  // `on_lookup` hears of every include line that did not resolve next to its
  // includer, as in hash_local_source.
  [[nodiscard]] Result<Key> key(const KeyInputs& inputs,
                                const std::function<void(const IncludeLookup&)>& on_lookup = {});
  // Every input of the key, one a line with its digest: the source walk and
  // each file it read, the compiler, each argument as keyed, the outputs,
  // each variable (a digest of its value, or unset), the extra files and
  // text, and the key. Two machines' listings compare with diff.
  [[nodiscard]] Result<std::string> key_listing(const KeyInputs& inputs);

  // The local store first, then the remote (a remote hit fills the local
  // store); nothing when $DOVRA_ELF_RECACHE is set (and not 0). A missing, truncated, corrupt, foreign or future-version entry
  // is a miss, and is removed; a remote value that does not verify is
  // counted as rejected. Counts nothing else.
  struct Fetched {
    CacheEntry entry;
    bool remote = false;
  };
  [[nodiscard]] std::optional<Fetched> fetch(const CacheKey& key);
  // fetch()'s entry alone: for what is kept beside entries, such as manifests.
  [[nodiscard]] std::optional<CacheEntry> get_uncounted(const CacheKey& key);
  // fetch(), counted as a hit or a miss.
  [[nodiscard]] std::optional<CacheEntry> get(const CacheKey& key);
  // What a compile through the cache came to, for the counters.
  enum class Event : std::uint8_t { LocalHit, RemoteHit, Miss, Uncacheable };
  void count(Event event);
  // Stores into the local store and the remote (unless read-only), then
  // evicts the least recently used entries beyond the size limit.
  void put(const CacheKey& key, const CacheEntry& entry);
  // `compression`: reads every entry's header for payload_bytes.
  [[nodiscard]] Result<CacheStats> stats(bool compression = false) const;
  // Counts an uncacheable compile's reason (a short name) for stats.
  void count_uncacheable_reason(std::string_view reason);
  // Evicts least recently used entries until the store is within its limit.
  [[nodiscard]] Result<void> trim();
  // Evicts every entry not used for longer than `age`.
  [[nodiscard]] Result<void> evict_older_than(std::chrono::seconds age);
  // Compresses every entry again at zstd's `level` (1 to 19), keeping when
  // it was last used; the entries rewritten and the bytes before and after.
  struct Recompressed {
    std::uint64_t entries = 0, before = 0, after = 0;
  };
  [[nodiscard]] Result<Recompressed> recompress(int level);
  // Removes every entry and zeroes the counters.
  [[nodiscard]] Result<void> clear();
  // Zeroes the counters and keeps the entries.
  [[nodiscard]] Result<void> zero();

  // The first remote value rejected in this process, if any.
  [[nodiscard]] std::optional<ElfError> remote_rejection() const;
  // The first remote server's failure in this process, if any.
  [[nodiscard]] std::optional<ElfError> remote_problem() const;
  // Where the compilers' identities are remembered; empty when the store is not used.
  [[nodiscard]] std::filesystem::path compiler_memo() const;
  // Where the inputs of each compile's last store are remembered, by source
  // and outputs; empty when the store is not used.
  [[nodiscard]] std::filesystem::path input_records() const;
  // Whether the local store holds an entry for `key`, without touching it.
  [[nodiscard]] bool holds(const CacheKey& key) const;

  // The first local and the first remote problem met, in that order.

  // The first local problem, the first problem of each remote server, and
  // the first remote value rejected, in that order.
  [[nodiscard]] std::vector<ElfError> problems() const;

 private:
  struct State;
  explicit Cache(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// An input of a key that differs from what the last store of the same
// source and outputs was keyed with.
struct InputChange {
  enum class Kind : std::uint8_t {
    Source,
    Header,  // a file the source's walk read
    Compiler,
    CompilerName,
    Argument,
    Output,
    Variable,
    ExtraFile,
    KeyExtra,
  };
  enum class How : std::uint8_t { Changed, Added, Removed };
  Kind kind = Kind::Argument;
  How how = How::Changed;
  std::string name;  // a file's path, the compiler's, an argument, a variable's name
  std::string now;   // an argument that took `name`'s place
  friend bool operator==(const InputChange&, const InputChange&) = default;
};

// Why a compile through the cache hit or missed.
struct Explanation {
  enum class Kind : std::uint8_t {
    LocalHit,
    RemoteHit,
    NoEntry,          // nothing stored under the key
    FileChanged,      // `detail` names a file read by the stored compile, now different
    CompilerChanged,  // an entry exists for the same compile by another compiler
    RemoteError,      // nothing local, and the remote failed (`detail`)
    RemoteRejected,   // nothing local, and the remote's value did not verify (`detail`)
    Uncacheable,      // `detail` says why
    Unkeyed,          // no key could be made (see Compiled::unkeyed)
    InputsChanged,    // `changes` since the last store of the same source and outputs
  };
  Kind kind = Kind::NoEntry;
  std::string detail;
  std::vector<InputChange> changes{};  // in the order of the key's listing
};

// What a compile through the cache did.
struct Compiled {
  int status = 0;  // the compiler's exit status (128 + signal when killed)
  bool hit = false;
  Explanation explanation;
  Key key;  // its walk's files, for a dependency file
  // Why no key could be made (a source or extra file that cannot be read):
  // the compiler then ran uncached.
  std::optional<ElfError> unkeyed;
  // What a failing compiler printed on standard error, as recorded (empty
  // when the record passed the cache's max_size).
  std::string error_output;
  // The files the compiler read, as observed (or listed by `depfile_from`):
  // what the matching manifest set names on a hit, what was recorded on a miss.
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
    OutputMissing,    // a declared output was not made
    NoTempDirectory,  // no directory for its records could be made (uncached_name: where)
    // What the observer saw, or could not see (see observe/observe.c):
    ObserverMissing,    // no observer library (uncached_name: where it was looked for)
    ObserverVersion,    // the observer library is another version's (uncached_name: the library)
    NotObserved,        // a program ran without the observer: a static one, or the preload cleared
                        // (uncached_name: the program; empty for the compiler itself)
    IncompleteRecords,  // the records stop early, overflowed or say something was unseen (what)
    Unhashable,         // it opened a device, a FIFO or a socket (the path)
    UndeclaredWrite,    // it wrote or removed a file that is not a declared output (the path)
    OutputNotWritten,   // a declared output it did not write (the path)
    TimeMacro,          // a file it read uses __DATE__, __TIME__ or __TIMESTAMP__ without SOURCE_DATE_EPOCH
  } uncached = Uncached::No;
  std::string uncached_name;
};

// A short name for why a compile was not stored, for the counters.
[[nodiscard]] std::string_view uncached_reason_name(Compiled::Uncached uncached);

// Restores every output and replays the recorded output and error on a hit;
// on a miss runs `inputs.command` without a shell, passing its standard output
// and error through while recording them, and stores the entry when it exits 0,
// every output exists and nothing it read changed while it ran. Unless it is
// of CompilerType::Other, it runs with the observer library preloaded (see
// observe/observe.c); the entry is then found through a manifest under the
// key, whose sets of what the compile read, ran, listed and found missing must
// all still hold. A record that passes the cache's max_size is dropped (the output still
// passes through) and nothing is stored. Fails only when the compiler cannot be
// started or waited for; it never returns with the compiler still running.
[[nodiscard]] Result<Compiled> compile(Cache& cache, const KeyInputs& inputs,
                                       const std::function<void(const IncludeLookup&)>& on_lookup = {});

}  // namespace dovra_elf
