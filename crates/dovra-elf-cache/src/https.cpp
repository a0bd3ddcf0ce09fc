/*
 * Puts a TLS helper process between a connected socket and this program. `start` gives the helper
 * the server's socket and one end of a socket pair, then waits for its first line; after "ok" the
 * caller exchanges plain HTTP over the other end. The relay owns that end and the process, so it
 * must live until the reply has been read.
 */
#include "https.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.hpp"

extern char** environ;

namespace dovra_elf::cache_remote {

namespace {

// A copy of `fd` above the descriptors the helper is given (0 to 3), so that
// placing one never overwrites another.
Fd above_three(const Fd& fd) {
  // A failed copy yields an invalid Fd, which `start` tests for.
  return Fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 10));
}

bool executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<TlsRelay> TlsRelay::start(Fd server, const std::string& host, const std::string& ca_file,
                                 Exchange& exchange) {
  exchange.what = "TLS handshake";
  std::string looked;
  const auto helper = cache_files::find_own_file(kTlsHelper, executable, looked);
  if (!helper) return std::unexpected(exchange.failure("no TLS helper (looked for " + looked + ")"));
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(exchange.system_failure(errno));
  Fd plain(pair[0]);
  const Fd theirs = above_three(Fd(pair[1])), socket = above_three(server);
  if (!theirs || !socket || fcntl(plain.get(), F_SETFL, O_NONBLOCK) != 0)
    return std::unexpected(exchange.system_failure(errno));
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(exchange.deadline - Clock::now()).count();
  // Rounded up and at least 1, so a deadline that is nearly or already over is never passed on as
  // zero or less.
  std::string timeout = std::to_string(std::max<long long>(left, 1));
  std::vector<char*> argv{const_cast<char*>(helper->c_str()), const_cast<char*>(host.c_str()),
                          timeout.data()};
  if (!ca_file.empty()) argv.push_back(const_cast<char*>(ca_file.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the new descriptor, so 0 and 3 survive into the helper while the
  // copies they came from are closed.
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, socket.get(), 3);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, helper->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return std::unexpected(exchange.system_failure(spawned));
  // From here on the relay owns the process, so each error return below also ends the helper.
  TlsRelay relay(std::move(plain), pid);
  auto said = exchange.line(relay.plain_);
  if (!said) return std::unexpected(said.error());
  if (*said != "ok")
    return std::unexpected(exchange.failure(said->starts_with("error ") ? said->substr(6) : *said));
  return relay;
}

void TlsRelay::request_sent() const noexcept {
  // Closes only the sending direction; the reply can still be read.
  shutdown(plain_.get(), SHUT_WR);
}

TlsRelay::~TlsRelay() {
  // A moved-from relay holds -1, and kill with -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  // The reply is read, or the exchange failed: the helper has nothing left to do.
  kill(pid_, SIGKILL);
  // Reaps the child so that no zombie stays behind; a signal that interrupts the wait only repeats
  // it.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace dovra_elf::cache_remote
