#include "run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string_view>

extern char** environ;

namespace dovra_elf::cache_run {

Fd passing(int stream) {
  return Fd(fcntl(stream, F_DUPFD_CLOEXEC, 3));
}

namespace {

int exit_status(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The running compiler. Whatever ends run() before the compiler was waited
// for (a failure of run's own, out of memory among them) kills and reaps it:
// a compile never leaves its compiler running.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int ignored = 0;
    while (waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }

  // Its exit status, once it has ended.
  Result<int> wait(const std::string& executable) {
    int wait_status = 0;
    while (waitpid(pid_, &wait_status, 0) < 0)
      if (errno != EINTR) return std::unexpected(ElfError::io(errno, "wait for", executable));
    pid_ = 0;
    return exit_status(wait_status);
  }

 private:
  pid_t pid_;
};

// Adds `chunk` to the record while the record stays within `limit`; past
// it, drops the record for good, as no entry can hold it.
void record(Ran& ran, std::size_t stream, std::span<const std::uint8_t> chunk, std::uint64_t limit) {
  if (!ran.recorded) return;
  std::vector<std::uint8_t>& to = stream == 0 ? ran.out : ran.err;
  if (ran.out.size() + ran.err.size() + chunk.size() > limit) {
    ran.recorded = false;
    ran.out = {};
    ran.err = {};
    return;
  }
  to.insert(to.end(), chunk.begin(), chunk.end());
}

// This process's environment with each NAME=VALUE of `set` in place of the
// variable of that name.
std::vector<char*> environment_with(std::span<const std::string> set) {
  std::vector<char*> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const bool replaced = std::ranges::any_of(set, [&](const std::string& s) {
      const std::size_t equals = s.find('=');
      return variable.size() > equals &&
             variable.substr(0, equals + 1) == std::string_view(s).substr(0, equals + 1);
    });
    if (!replaced) out.push_back(*entry);
  }
  for (const std::string& s : set) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Ran> run(const std::string& executable, const std::vector<std::string>& argv,
                std::uint64_t record_limit, std::span<const std::string> environment, bool echo) {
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
  std::vector<char*> env;
  if (!environment.empty()) env = environment_with(environment);
  const int spawned = posix_spawn(&pid, executable.c_str(), &actions, &attributes, args.data(),
                                  env.empty() ? environ : env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(ElfError::io(spawned, "run", executable));
  Child child(pid);
  // Only the compiler holds the write ends now: its exit ends the reads.
  out_write = Fd();
  err_write = Fd();

  Ran ran;
  ran.pid = pid;
  std::array<pollfd, 2> fds{{{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}}};
  const std::array<Fd, 2> passes{passing(STDOUT_FILENO), passing(STDERR_FILENO)};
  for (int open_pipes = 2; open_pipes > 0;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ElfError::io(errno, "poll", executable));
    }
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
      // A closed standard output must not stop the compile or lose its record.
      if (echo) (void)write_all(passes[i], "standard output", chunk);
      record(ran, i, chunk, record_limit);
    }
  }
  const auto status = child.wait(executable);
  if (!status) return std::unexpected(status.error());
  ran.status = *status;
  return ran;
}

}  // namespace dovra_elf::cache_run
