#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dovra_elf/cache.hpp>
#include <map>

#include "../observe/records.hpp"
#include "arguments.hpp"
#include "depend.hpp"
#include "depfile.hpp"
#include "explain.hpp"
#include "files.hpp"
#include "frame.hpp"
#include "key.hpp"
#include "manifest.hpp"
#include "run.hpp"
#include "store.hpp"

namespace dovra_elf {

namespace {

using cache_run::passing;
using cache_run::Ran;

// Every declared output; nullopt when one is missing (`missing` names it)
// or unreadable, or when the record and the outputs together pass
// `max_size`: each output's size is checked before it is read. The
// dependency file gains `more` prerequisites, in the entry and where the
// compiler wrote it.
std::optional<CacheEntry> collect(const KeyInputs& inputs, Ran& ran, std::uint64_t max_size,
                                  std::string& missing, std::span<const std::string> more) {
  if (!ran.recorded) return std::nullopt;
  std::uint64_t room = max_size - std::min<std::uint64_t>(max_size, ran.out.size() + ran.err.size());
  const cache_arguments::BaseDir base(inputs.base_dir);
  CacheEntry entry;
  for (const std::string& output : inputs.outputs) {
    auto bytes = read_regular_file(output, room);
    if (!bytes && bytes.error().io_error() != nullptr && bytes.error().io_error()->code() == ENOENT)
      missing = output;
    if (!bytes || bytes->size() > room) return std::nullopt;
    room -= bytes->size();
    if (inputs.dependency_file && output == inputs.dependency_file->path) {
      *bytes = cache_depfile::stored({reinterpret_cast<const char*>(bytes->data()), bytes->size()}, base, more);
      const auto text = more.empty() ? std::nullopt : cache_depfile::restored(*bytes, *inputs.dependency_file, base);
      if (text && !replace_file(output, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()),
                                {.flush = false}))
        return std::nullopt;
    }
    entry.outputs.emplace_back(output, std::move(*bytes));
  }
  entry.out = std::move(ran.out);
  entry.err = std::move(ran.err);
  return entry;
}

// Runs the compiler with its record bounded by the cache's limit; a failing
// compiler's standard error is kept for the caller.
Result<Ran> run_compiler(const Cache& cache, const KeyInputs& inputs, const std::string& executable,
                         const std::vector<std::string>& argv, Compiled& compiled,
                         std::span<const std::string> environment = {}) {
  auto ran = cache_run::run(executable, argv, cache.max_size(), environment, inputs.echo);
  if (!ran) return ran;
  compiled.status = ran->status;
  if (ran->status != 0) compiled.error_output.assign(ran->err.begin(), ran->err.end());
  return ran;
}

// Writes every output where this compile declared it, leaving one that
// already holds those bytes untouched (so that later build steps do not
// rerun); false when one cannot be written (those before it are then new,
// and correct).
bool restore(const KeyInputs& inputs, const CacheEntry& entry) {
  if (entry.outputs.size() != inputs.outputs.size()) return false;
  const cache_arguments::BaseDir base(inputs.base_dir);
  for (std::size_t i = 0; i < inputs.outputs.size(); ++i) {
    std::span<const std::uint8_t> bytes = entry.outputs[i].second;
    std::optional<std::string> depfile;
    if (inputs.dependency_file && inputs.outputs[i] == inputs.dependency_file->path) {
      depfile = cache_depfile::restored(bytes, *inputs.dependency_file, base);
      if (!depfile) return false;
      bytes = std::span(reinterpret_cast<const std::uint8_t*>(depfile->data()), depfile->size());
    }
    if (!replace_file(inputs.outputs[i], bytes, {.unless_identical = true, .flush = false})) return false;
  }
  if (!inputs.echo) return true;
  (void)write_all(passing(STDOUT_FILENO), "standard output", entry.out);
  (void)write_all(passing(STDERR_FILENO), "standard error", entry.err);
  return true;
}

using cache_manifest::FileSet;
using cache_manifest::Manifest;
using Uncached = Compiled::Uncached;

// The clock file times are taken from: a file written after this moment has
// a time not older than it, even one written within the same tick.
std::int64_t file_clock_now() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A key of its own for what is kept under a direct key: its manifest, and
// the entry each of the manifest's sets leads to.
CacheKey derived(std::string_view what, const CacheKey& key, std::span<const std::uint8_t> more = {}) {
  std::vector<std::uint8_t> record;
  frame::put_text(record, what);
  frame::put_bytes(record, key);
  frame::put_bytes(record, more);
  Sha256 digest;
  digest.update(record);
  return digest.finalize();
}

CacheKey manifest_key(const CacheKey& key) {
  return derived("dovra-elf manifest", key);
}

CacheKey set_entry_key(const CacheKey& key, const FileSet& set) {
  return derived("dovra-elf depend entry", key, cache_manifest::set_digest(set));
}

std::optional<Manifest> stored_manifest(Cache& cache, const CacheKey& key) {
  const auto stored = cache.get_uncounted(manifest_key(key));
  if (!stored || stored->outputs.size() != 1) return std::nullopt;
  return cache_manifest::decode(stored->outputs.front().second);  // a damaged one is a miss
}

// What changed since the last store of the same source and outputs, when a
// miss is to be explained and that store's inputs are remembered.
std::vector<InputChange> changed_inputs(Cache& cache, const KeyInputs& inputs) {
  if (!inputs.explain) return {};
  const auto before = cache_explain::recalled(cache.input_records(), inputs);
  if (!before) return {};
  const auto now = cache.key_listing(inputs);
  if (!now) return {};
  return cache_explain::changes(*before, *now);
}

// Why a lookup under `built` found nothing, when no file recorded in a
// manifest tells: the remote failed, or an input changed since the last store
// of the same source and outputs, or an entry (or, for a manifest's key, a
// manifest) exists for the same compile by one of the compiler's earlier
// versions, or none does.
Explanation why_missed(Cache& cache, const KeyInputs& inputs, const cache_key::BuiltKey& built,
                       const std::optional<ElfError>& remote_error, bool depend) {
  if (const auto rejected = cache.remote_rejection())
    return {Explanation::Kind::RemoteRejected, rejected->message()};
  if (remote_error) return {Explanation::Kind::RemoteError, remote_error->message()};
  if (auto changes = changed_inputs(cache, inputs); !changes.empty())
    return {Explanation::Kind::InputsChanged, {}, std::move(changes)};
  for (const auto& identity : cache_key::earlier_identities(built.key.executable, cache.compiler_memo())) {
    const auto other = cache_key::with_identity(built, identity);
    if (other && *other != built.key.digest && cache.holds(depend ? manifest_key(*other) : *other))
      return {Explanation::Kind::CompilerChanged, {}};
  }
  return {Explanation::Kind::NoEntry, {}};
}

// The working directory as a set records it: "." under the base directory,
// where the paths are relative to it too, else as the compiler takes it.
std::string recorded_directory(const std::filesystem::path& base_dir) {
  const std::string cwd = cache_arguments::working_directory().string();
  return cache_arguments::BaseDir(base_dir).relative(cwd).value_or(cwd);
}

// Whether an output other than the dependency file (whose paths the cache
// rewrites itself) holds the working directory, in either spelling, or an
// output's absolute name: the compiler wrote it there (debug information's
// compile directory, coverage data's path, a recorded command line), and the
// entry is for compiles in that directory alone.
bool writes_directory(const KeyInputs& inputs, const CacheEntry& entry) {
  std::error_code error;
  std::vector<std::string> spellings{cache_arguments::working_directory().string(),
                                     std::filesystem::current_path(error).string()};
  for (const std::string& output : inputs.outputs)
    spellings.push_back(std::filesystem::absolute(output, error).lexically_normal().string());
  for (const auto& [path, bytes] : entry.outputs) {
    if (inputs.dependency_file && path == inputs.dependency_file->path) continue;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (const std::string& spelling : spellings)
      if (!spelling.empty() && text.find(spelling) != std::string_view::npos) return true;
  }
  return false;
}

// The first file of `set` that no longer holds what was recorded.
std::string first_changed(const FileSet& set, std::int64_t start, cache_depend::Memo& memo) {
  for (const auto& recorded : set)
    if (!cache_depend::still_holds(FileSet{recorded}, start, memo)) return recorded.path;
  return {};
}

std::vector<std::string> files_of(const FileSet& set) {
  std::vector<std::string> files;
  for (const auto& r : set)
    if (r.kind == cache_manifest::Recorded::Kind::File) files.push_back(r.path);
  return files;
}

// Whether entries are found through a manifest of what compiles read: every
// compile but one whose compiler is declared one the observer cannot see.
bool depend_mode(const KeyInputs& inputs) {
  return !inputs.depfile_from.empty() || inputs.compiler_type != CompilerType::Other;
}

// Restores the entry under `key`, counting a hit; a missing entry, or one
// whose outputs cannot all be written, counts as a miss (the compiler then
// makes them).
struct Restored {
  bool hit = false, remote = false;
  std::optional<ElfError> remote_error;  // on a miss: the remote failed, now or earlier in this process
};

Restored restored_hit(Cache& cache, const CacheKey& key, const KeyInputs& inputs) {
  const auto found = cache.fetch(key);
  const bool hit = found && restore(inputs, found->entry);
  cache.count(!hit ? Cache::Event::Miss : found->remote ? Cache::Event::RemoteHit : Cache::Event::LocalHit);
  if (!hit) return {false, false, cache.remote_problem()};
  return {true, found->remote, std::nullopt};
}

// The first set of the manifest whose files all still hold what was recorded
// leads to the entry; counts a hit or a miss, and says why it missed.
bool hit_through_manifest(Cache& cache, const KeyInputs& inputs, const cache_key::BuiltKey& built,
                          Compiled& compiled, std::int64_t start) {
  const auto manifest = stored_manifest(cache, compiled.key.digest);
  cache_depend::Memo memo;
  memo.directory = recorded_directory(inputs.base_dir);
  for (const FileSet& set : manifest ? manifest->sets : std::vector<FileSet>{}) {
    if (!cache_depend::still_holds(set, start, memo)) continue;
    const Restored found = restored_hit(cache, set_entry_key(compiled.key.digest, set), inputs);
    if (!found.hit) {
      compiled.explanation = why_missed(cache, inputs, built, found.remote_error, true);
      return false;
    }
    compiled.hit = true;
    compiled.explanation.kind = found.remote ? Explanation::Kind::RemoteHit : Explanation::Kind::LocalHit;
    compiled.depends = files_of(set);
    return true;
  }
  cache.count(Cache::Event::Miss);
  if (manifest && !manifest->sets.empty())
    compiled.explanation = {Explanation::Kind::FileChanged,
                            first_changed(manifest->sets.front(), start, memo)};
  else
    compiled.explanation = why_missed(cache, inputs, built, cache.remote_problem(), true);
  return false;
}

// The set's files under the base directory, relative to the working
// directory: a checkout at another path then checks its own files.
void relative_to_base(FileSet& set, const std::filesystem::path& base_dir) {
  if (base_dir.empty()) return;
  const cache_arguments::BaseDir base(base_dir);
  for (auto& recorded : set)
    if (auto relative = base.relative(recorded.path)) recorded.path = std::move(*relative);
  std::ranges::sort(set, {}, &cache_manifest::Recorded::path);
}

// What stat says of every file the key read, taken once it was made.
std::map<std::string, cache_manifest::FileState> snapshot(const KeyInputs& inputs, const Key& key) {
  std::map<std::string, cache_manifest::FileState> states;
  const auto take = [&](const std::string& path) {
    struct stat st {};
    states[path] = stat(path.c_str(), &st) == 0 ? cache_manifest::state_of(st) : cache_manifest::FileState{};
  };
  for (const std::string& file : key.files) take(file);
  for (const auto& file : inputs.extra_files) take(file.string());
  if (!key.executable.empty()) take(key.executable);
  return states;
}

// Whether the key, made again now, is still the key the compile began with;
// if not, the file that changed (the source when no stat shows it). The
// key's listing goes to `listing`, for the record of what was stored.
std::optional<std::string> key_changed(Cache& cache, const KeyInputs& inputs, const Key& key,
                                       const std::map<std::string, cache_manifest::FileState>& before,
                                       std::string& listing) {
  const auto again = cache_key::build_key(inputs, cache.compiler_memo(), {}, &listing);
  if (again && again->key.digest == key.digest) return std::nullopt;
  for (const auto& [path, state] : before) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || cache_manifest::state_of(st) != state) return path;
  }
  return inputs.source.string();
}

// Nothing is stored, and the compile is counted as one that could not be.
Result<void> uncacheable(Cache& cache, Compiled& compiled, Uncached why, std::string name) {
  compiled.uncached = why;
  compiled.uncached_name = std::move(name);
  cache.count(Cache::Event::Uncacheable);
  return {};
}

// A directory of this compile's own for the observer's records, removed
// with what is in it. It is watched: a process of the compile that removes
// or renames a record there (a clean-up of the temporary directory, or one
// that ran without the observer and so is not seen) would hide what was read.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    parent_ = tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp";
    std::string path = parent_ + "/dovra-elf-observe-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) return;
    path_ = std::move(path);
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && inotify_add_watch(watch_, path_.c_str(),
                                         IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                             IN_ONLYDIR) < 0) {
      close(watch_);
      watch_ = -1;
    }
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory() {
    if (watch_ >= 0) close(watch_);
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // Its path; empty when it could not be made.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  // Where it is made.
  [[nodiscard]] const std::string& parent() const noexcept { return parent_; }
  // Whether it is watched (a user's inotify instances may all be in use).
  [[nodiscard]] bool watched() const noexcept { return watch_ >= 0; }
  // Whether its records may have lost something: one was removed, renamed
  // or replaced, or the watch itself overflowed or failed.
  [[nodiscard]] bool disturbed() const noexcept {
    alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
    return read(watch_, event, sizeof event) != -1 || errno != EAGAIN;
  }

 private:
  std::string parent_, path_;
  int watch_ = -1;
};

// The prerequisites of the dependency file `path`, nullopt when there is none.
std::optional<std::vector<std::string>> prerequisites(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const auto bytes = cache_files::read_file(path);
  if (!bytes) return std::nullopt;
  return cache_depend::depfile_prerequisites({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
}

// Stores the entry of a compile that exited 0 with what it read recorded,
// unless a file of its key changed meanwhile or an output is missing, and
// adds its set to the key's manifest.
Result<void> store_recorded(Cache& cache, const KeyInputs& inputs, Compiled& compiled, cache_run::Ran& ran,
                            cache_depend::Recording recording,
                            const std::map<std::string, cache_manifest::FileState>& before,
                            std::span<const std::string> more_dependencies = {}) {
  if (recording.problem != Uncached::No)
    return uncacheable(cache, compiled, recording.problem, std::move(recording.name));
  std::string listing;
  if (auto changed = key_changed(cache, inputs, compiled.key, before, listing))
    return uncacheable(cache, compiled, Uncached::Changed, std::move(*changed));
  std::string missing;
  const auto entry = collect(inputs, ran, cache.max_size(), missing, more_dependencies);
  if (!entry && !missing.empty())
    return uncacheable(cache, compiled, Uncached::OutputMissing, std::move(missing));
  if (!entry) return {};
  relative_to_base(recording.set, inputs.base_dir);
  if (writes_directory(inputs, *entry)) {
    std::string directory = recorded_directory(inputs.base_dir);
    if (directory.empty())
      return uncacheable(cache, compiled, Uncached::IncompleteRecords,
                         "the working directory cannot be found");
    recording.set.push_back({std::move(directory), cache_manifest::Recorded::Kind::Directory, {}, {}});
    std::ranges::sort(recording.set, {}, &cache_manifest::Recorded::path);
  }
  compiled.depends = files_of(recording.set);
  cache.put(set_entry_key(compiled.key.digest, recording.set), *entry);
  Manifest manifest = stored_manifest(cache, compiled.key.digest).value_or(Manifest{});
  cache_manifest::add(manifest, std::move(recording.set));
  cache.put(manifest_key(compiled.key.digest),
            CacheEntry{{{"manifest", cache_manifest::encode(manifest)}}, {}, {}});
  cache_explain::remember(cache.input_records(), inputs, listing);
  return {};
}

// Runs the compile as given, for the counters: one that exits 0 is counted
// as uncacheable for `why`.
Result<void> run_uncached(Cache& cache, const KeyInputs& inputs, Compiled& compiled,
                          const std::string& executable, Uncached why, std::string name) {
  auto ran = run_compiler(cache, inputs, executable, inputs.command, compiled);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->status != 0 || compiled.unkeyed) return {};
  return uncacheable(cache, compiled, why, std::move(name));
}

bool dependencies_only(const KeyInputs& inputs) {
  const std::span arguments(inputs.command.begin() + 1, inputs.command.end());
  return inputs.keyed_arguments &&
         cache_arguments::dependency_request(arguments, inputs.source.string()).kind ==
             cache_depend::DependencyRequest::Only;
}

// A descriptor the compiler inherits open for reading on a regular file
// (standard input redirected from one), as "descriptor N ('path')": what is
// read through it was opened before the observer, and is never seen. Standard
// output and error are the run's own pipes.
std::optional<std::string> inherited_file() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "no list of descriptors (/proc/self/fd)";
  std::optional<std::string> found;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd == STDOUT_FILENO || fd == STDERR_FILENO) continue;
    const int descriptor = static_cast<int>(fd), flags = fcntl(descriptor, F_GETFD);
    struct stat st {};
    if (flags < 0 || (flags & FD_CLOEXEC) != 0 || (fcntl(descriptor, F_GETFL) & O_ACCMODE) == O_WRONLY ||
        fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    found = "descriptor " + std::to_string(fd) + " ('" +
            (n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "") +
            "'), inherited open on a file, is read unseen";
    break;
  }
  closedir(dir);
  return found;
}

// An argument naming a time macro whose value changes from one compile to
// the next (`-DSTAMP=__TIME__`).
std::optional<std::string> time_macro_argument(const KeyInputs& inputs) {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  for (std::size_t i = 1; i < inputs.command.size(); ++i)
    if (cache_depend::names_time_macro(inputs.command[i], epoch != nullptr && *epoch != '\0'))
      return inputs.command[i];
  return std::nullopt;
}

// Runs a compile with the observer preloaded into it and every process it
// starts and, when it exits 0 and the records vouch for all it did, stores
// its entry with what it read, ran and found missing.
Result<void> compile_observed(Cache& cache, const KeyInputs& inputs, Compiled& compiled,
                              const std::string& executable, std::int64_t start) {
  if (dependencies_only(inputs))
    return run_uncached(cache, inputs, compiled, executable, Uncached::DependencyOnly, "");
  if (auto argument = time_macro_argument(inputs))
    return run_uncached(cache, inputs, compiled, executable, Uncached::TimeMacro, std::move(*argument));
  if (auto descriptor = inherited_file())
    return run_uncached(cache, inputs, compiled, executable, Uncached::IncompleteRecords,
                        std::move(*descriptor));
  std::string looked;
  const auto library = cache_observe::observer_library(looked);
  if (!library) return run_uncached(cache, inputs, compiled, executable, Uncached::ObserverMissing, looked);
  const PrivateDirectory records;
  if (records.path().empty())
    return run_uncached(cache, inputs, compiled, executable, Uncached::NoTempDirectory, records.parent());
  if (!records.watched())
    return run_uncached(cache, inputs, compiled, executable, Uncached::IncompleteRecords,
                        "their directory cannot be watched (every inotify instance in use)");
  const auto before = snapshot(inputs, compiled.key);
  auto ran = run_compiler(cache, inputs, executable, inputs.command, compiled,
                          cache_observe::observer_environment(*library, records.path()));
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->status != 0 || compiled.unkeyed) return {};
  const auto read = cache_observe::read_records(records.path());
  if (!read) return uncacheable(cache, compiled, Uncached::IncompleteRecords, "the records cannot be read");
  if (records.disturbed())
    return uncacheable(cache, compiled, Uncached::IncompleteRecords, "a record was removed or replaced");
  std::error_code error;
  const std::string cwd = std::filesystem::current_path(error).string();
  const auto observed = cache_observe::decode(*read, ran->pid, cwd);
  if (observed.problem == Uncached::ObserverVersion)
    return uncacheable(cache, compiled, observed.problem, *library);
  if (observed.problem != Uncached::No) return uncacheable(cache, compiled, observed.problem, observed.name);
  // What gcc's dependency file leaves out (the assembler's includes) goes in.
  std::vector<std::string> beside;
  if (auto listed = inputs.dependency_file ? prerequisites(inputs.dependency_file->path) : std::nullopt) {
    listed->push_back(executable);  // a script, read by its interpreter: the compiler, keyed as such
    beside = cache_depend::read_beside(observed, inputs.dependency_file->path, *listed, inputs.outputs, records.path());
  }
  return store_recorded(
      cache, inputs, compiled, *ran,
      cache_depend::record_observed(observed, inputs.outputs, start, cache.compiler_memo(), records.path()), before,
      beside);
}

// Runs a compile whose compiler lists what it read in the dependency file
// `inputs.depfile_from` and stores its entry with those files, for a
// compiler the observer cannot see.
Result<void> compile_depfile(Cache& cache, const KeyInputs& inputs, Compiled& compiled,
                             const std::string& executable, std::int64_t start) {
  const auto before = snapshot(inputs, compiled.key);
  auto ran = run_compiler(cache, inputs, executable, inputs.command, compiled);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->status != 0 || compiled.unkeyed) return {};
  cache_depend::Reported reported;
  if (const auto listed = prerequisites(inputs.depfile_from.string())) reported.read = *listed;
  if (reported.read.empty())
    return uncacheable(cache, compiled, Uncached::Unreported, inputs.depfile_from.string());
  const std::span arguments(inputs.command.begin() + 1, inputs.command.end());
  return store_recorded(
      cache, inputs, compiled, *ran,
      cache_depend::record(reported, cache_arguments::search_of(arguments), inputs.outputs, start), before);
}

// Runs a compile keyed by the include walk alone and stores its entry when it
// exits 0, every include line resolved and nothing of the key changed.
Result<void> compile_walked(Cache& cache, const KeyInputs& inputs, Compiled& compiled,
                            const std::string& executable, const std::string& unresolved) {
  const auto before = snapshot(inputs, compiled.key);
  auto ran = run_compiler(cache, inputs, executable, inputs.command, compiled);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->status != 0 || compiled.unkeyed) return {};
  if (!unresolved.empty()) return uncacheable(cache, compiled, Uncached::IncludeNotFound, unresolved);
  std::string listing;
  if (auto changed = key_changed(cache, inputs, compiled.key, before, listing))
    return uncacheable(cache, compiled, Uncached::Changed, std::move(*changed));
  std::string missing;
  const auto entry = collect(inputs, *ran, cache.max_size(), missing, {});
  if (!entry && !missing.empty())
    return uncacheable(cache, compiled, Uncached::OutputMissing, std::move(missing));
  if (!entry) return {};
  cache.put(compiled.key.digest, *entry);
  cache_explain::remember(cache.input_records(), inputs, listing);
  return {};
}

}  // namespace

Result<Compiled> compile(Cache& cache, const KeyInputs& inputs,
                         const std::function<void(const IncludeLookup&)>& on_lookup) {
  if (inputs.command.empty()) return std::unexpected(ElfError::io(ENOENT, "run", ""));
  Compiled compiled;
  if (!inputs.uncacheable.empty()) {
    compiled.explanation = {Explanation::Kind::Uncacheable, inputs.uncacheable};
    cache.count(Cache::Event::Uncacheable);
    auto executable = cache_key::resolve_executable(inputs.command.front());
    if (!executable) return std::unexpected(std::move(executable.error()));
    auto ran = run_compiler(cache, inputs, *executable, inputs.command, compiled);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return compiled;
  }
  const std::int64_t start = file_clock_now();
  const bool depend = depend_mode(inputs);
  std::string unresolved;  // the first include line found nowhere
  auto built = cache_key::build_key(inputs, cache.compiler_memo(), [&](const IncludeLookup& lookup) {
    if (!lookup.found && unresolved.empty()) unresolved = lookup.name;
    if (on_lookup) on_lookup(lookup);
  });
  if (!built) {
    compiled.unkeyed = built.error();
    compiled.explanation = {Explanation::Kind::Unkeyed, built.error().message()};
    cache.count(Cache::Event::Uncacheable);
  } else {
    compiled.key = built->key;
    if (depend && hit_through_manifest(cache, inputs, *built, compiled, start)) return compiled;
    if (!depend && unresolved.empty()) {
      const Restored found = restored_hit(cache, compiled.key.digest, inputs);
      if (found.hit) {
        compiled.hit = true;
        compiled.explanation.kind = found.remote ? Explanation::Kind::RemoteHit : Explanation::Kind::LocalHit;
        return compiled;
      }
      compiled.explanation = why_missed(cache, inputs, *built, found.remote_error, false);
    }
  }
  // Without a key (a source or an extra file that cannot be read) the
  // compiler still runs, and says what it makes of it.
  std::string executable = compiled.key.executable;
  if (executable.empty()) {
    auto resolved = cache_key::resolve_executable(inputs.command.front());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    executable = std::move(*resolved);
  }
  const auto ran = !inputs.depfile_from.empty() ? compile_depfile(cache, inputs, compiled, executable, start)
                   : depend                     ? compile_observed(cache, inputs, compiled, executable, start)
                            : compile_walked(cache, inputs, compiled, executable, unresolved);
  if (!ran) return std::unexpected(ran.error());
  return compiled;
}

}  // namespace dovra_elf
