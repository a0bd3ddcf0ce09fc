// dovra-elf-tls HOST TIMEOUT_MS [CA_FILE]: the TLS end of one exchange with an
// https:// remote (see src/https.hpp). Standard input is the command's end of
// a socket pair, descriptor 3 the socket connected to the server. It
// handshakes by TIMEOUT_MS, says "ok" (or "error WHY" and exits 1) on
// standard input's socket, sends the server what it reads there until the
// command shuts its side down, then passes the server's reply back until the
// server ends the session.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "session.hpp"

namespace {

using dovra_elf::Fd;
using dovra_elf::cache_remote::Clock;
using dovra_elf::cache_remote::Exchange;
using dovra_elf::cache_remote::TlsSession;

bool tell(const Fd& plain, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(plain.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool tell(const Fd& plain, std::string_view line) {
  return tell(plain, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // the command gone: a failed write says so
  int timeout_ms = 0;
  if (argc < 3 || argc > 4 ||
      std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), timeout_ms).ec != std::errc{})
    return 2;
  const Fd plain(STDIN_FILENO), server(3);
  // Its messages go back to the command, which names the server and the step before them.
  Exchange exchange{"", "", Clock::now() + std::chrono::milliseconds(timeout_ms), {}};
  auto session = TlsSession::start(server, argv[1], argc == 4 ? argv[3] : "", exchange);
  if (!session) {
    std::string why = session.error().message();
    if (const std::string said = ": " + std::string(exchange.what) + ": "; why.starts_with(said))
      why.erase(0, said.size());
    (void)tell(plain, "error " + why + "\r\n");
    return 1;
  }
  if (!tell(plain, "ok\r\n")) return 1;
  std::uint8_t block[65536];
  for (;;) {
    const ssize_t n = read(plain.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    if (n == 0) break;  // the request is whole
    if (!session->send(std::span(block, static_cast<std::size_t>(n)), exchange)) return 1;
  }
  for (;;) {
    const auto n = session->receive(block, exchange);
    if (!n) return 1;  // the command's own deadline and reader judge what came
    if (*n == 0) return 0;
    if (!tell(plain, std::span(block, *n))) return 1;
  }
}
