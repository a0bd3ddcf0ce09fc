#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <dovra_elf/cache.hpp>

#include "arguments.hpp"
#include "depfile.hpp"
#include "files.hpp"
#include "key.hpp"
#include "store.hpp"

extern char** environ;

namespace dovra_elf {

namespace {

struct Ran {
  int status = 0;
  std::vector<std::uint8_t> out, err;
};

// A descriptor of this process's own standard output or error, to write
// through the one write loop (closed or not, the stream stays open).
Fd passing(int stream) {
  return Fd(fcntl(stream, F_DUPFD_CLOEXEC, 3));
}

int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Runs `argv` as `executable`, without a shell, with this process's standard
// input and environment; what it prints goes to this process's standard
// output and error as it comes, and is recorded.
Result<Ran> run(const std::string& executable, const std::vector<std::string>& argv) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(ElfError::io(errno, "pipe", executable));
  const Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(ElfError::io(errno, "pipe", executable));
  const Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // The compiler gets the default signal actions and an empty mask, whatever
  // this process (or a Python thread) set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, executable.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(ElfError::io(spawned, "run", executable));
  // Only the compiler holds the write ends now: its exit ends the reads.
  out_write = Fd();
  err_write = Fd();

  Ran ran;
  std::array<pollfd, 2> fds{{{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}}};
  const std::array<std::vector<std::uint8_t>*, 2> records{&ran.out, &ran.err};
  const std::array<Fd, 2> passes{passing(STDOUT_FILENO), passing(STDERR_FILENO)};
  for (int open_pipes = 2; open_pipes > 0;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::uint8_t block[65536];
      const ssize_t n = read(fds[i].fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_pipes;
        continue;
      }
      const std::span chunk(block, static_cast<std::size_t>(n));
      records[i]->insert(records[i]->end(), chunk.begin(), chunk.end());
      // A closed standard output must not stop the compile or lose its record.
      (void)write_all(passes[i], "standard output", chunk);
    }
  }
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0)
    if (errno != EINTR) return std::unexpected(ElfError::io(errno, "wait for", executable));
  ran.status = exit_status(wait_status);
  return ran;
}

// Every declared output; `missing` names the first that cannot be read.
std::optional<CacheEntry> collect(const KeyInputs& inputs, const cache_arguments::BaseDir& base, Ran& ran,
                                  std::optional<std::string>& missing) {
  CacheEntry entry;
  for (const std::string& output : inputs.outputs) {
    auto bytes = cache_files::read_file(output);
    if (!bytes) {
      missing = output;
      return std::nullopt;
    }
    if (inputs.dependency_file && output == inputs.dependency_file->path)
      *bytes = cache_depfile::stored({reinterpret_cast<const char*>(bytes->data()), bytes->size()}, base);
    entry.outputs.emplace_back(output, std::move(*bytes));
  }
  entry.out = std::move(ran.out);
  entry.err = std::move(ran.err);
  return entry;
}

// Writes every output where this compile declared it, leaving one that
// already holds those bytes untouched (so that later build steps do not
// rerun); false when one cannot be written (those before it are then new,
// and correct).
bool restore(const KeyInputs& inputs, const cache_arguments::BaseDir& base, const CacheEntry& entry) {
  if (entry.outputs.size() != inputs.outputs.size()) return false;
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
  (void)write_all(passing(STDOUT_FILENO), "standard output", entry.out);
  (void)write_all(passing(STDERR_FILENO), "standard error", entry.err);
  return true;
}

// Why a lookup of `built` found nothing.
Explanation why_missed(const Cache& cache, const cache_key::BuiltKey& built, const CacheLookup& found) {
  if (found.remote_error) return {Explanation::Kind::RemoteError, found.remote_error->message()};
  const auto memo_dir = cache_store::memo_directory(cache.directory());
  for (const auto& identity : cache_key::earlier_identities(built.key.executable, memo_dir))
    if (const auto other = cache_key::with_identity(built, identity); other && *other != built.key.digest &&
                                                                       cache.holds(*other))
      return {Explanation::Kind::CompilerChanged, {}};
  return {Explanation::Kind::NoEntry, {}};
}

Result<Ran> run_command(const Compiled& compiled, const KeyInputs& inputs) {
  std::string executable = compiled.key.executable;
  if (executable.empty()) {
    auto resolved = cache_key::resolve_executable(inputs.command.front());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    executable = std::move(*resolved);
  }
  return run(executable, inputs.command);
}

}  // namespace

Result<Compiled> compile(Cache& cache, const KeyInputs& inputs,
                         const std::function<void(const IncludeLookup&)>& on_lookup) {
  if (inputs.command.empty()) return std::unexpected(ElfError::io(ENOENT, "run", ""));
  Compiled compiled;
  if (!inputs.uncacheable.empty()) {
    compiled.explanation = {Explanation::Kind::Uncacheable, inputs.uncacheable};
    cache.count_uncacheable();
    auto ran = run_command(compiled, inputs);
    if (!ran) return std::unexpected(std::move(ran.error()));
    compiled.status = ran->status;
    return compiled;
  }
  const cache_arguments::BaseDir base(inputs.base_dir);
  auto built = cache_key::build_key(inputs, cache_store::memo_directory(cache.directory()), on_lookup);
  if (!built) {
    compiled.unkeyed = built.error();
    compiled.explanation = {Explanation::Kind::Unkeyed, built.error().message()};
  } else {
    compiled.key = built->key;
    const CacheLookup found = cache.lookup(compiled.key.digest);
    if (found.entry && restore(inputs, base, *found.entry)) {
      compiled.hit = true;
      compiled.explanation.kind = found.remote ? Explanation::Kind::RemoteHit : Explanation::Kind::LocalHit;
      return compiled;
    }
    compiled.explanation = why_missed(cache, *built, found);
  }
  // Without a key (a source or an extra file that cannot be read) the
  // compiler still runs, and says what it makes of it.
  auto ran = run_command(compiled, inputs);
  if (!ran) return std::unexpected(std::move(ran.error()));
  compiled.status = ran->status;
  if (!built || ran->status != 0) return compiled;
  std::optional<std::string> missing;
  if (const auto entry = collect(inputs, base, *ran, missing)) {
    cache.put(compiled.key.digest, *entry);
  } else {
    compiled.explanation = {Explanation::Kind::OutputMissing, *missing};
    cache.count_uncacheable();
  }
  return compiled;
}

}  // namespace dovra_elf
