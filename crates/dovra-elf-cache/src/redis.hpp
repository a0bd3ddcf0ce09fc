// The remote store on Redis: a client of its own, so that every exchange
// keeps to one deadline and no reply is read past the size its caller will
// take. Values are opaque bytes here; what they hold is checked above.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <dovra_elf/cache.hpp>
#include <dovra_elf/file.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote.hpp"

namespace dovra_elf::cache_remote {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  std::string host;  // empty for a Unix socket
  int port = 6379;
  std::string socket;
  int db = 0;
  std::string user, password;  // never shown in a message
  // connect-timeout bounds the connection alone; timeout bounds a whole
  // exchange, the connection, AUTH and SELECT included.
  int connect_timeout_ms = 100, timeout_ms = 1000;
  bool read_only = false;
  bool cluster = false;  // ?cluster: the host is one node of a Redis Cluster
  // A cluster's other seeds, "HOST:PORT" each, asked for the slot map in
  // turn after the host, so that one node down does not cut the cluster off.
  std::vector<std::string> seeds;
  int backoff_ms = kDefaultBackoffMs;

  // Where, never who or with what password: the name messages and the
  // statistics show, and the name shards are spread by.
  [[nodiscard]] std::string name() const;
};

// The endpoint a redis:// or redis+unix:// URL names; a password file given
// in it is read here. An error never holds the password.
[[nodiscard]] Result<Endpoint> parse_url(std::string_view url);

// One exchange with the server: every step waits only until its deadline.
struct Exchange {
  std::string name;  // the server's, for messages
  std::string_view what;  // the command, for messages
  Clock::time_point deadline;
  std::vector<std::uint8_t> pending;  // read and not yet taken

  ElfError failure(std::string_view why) const {
    return ElfError::tool(name + ": " + std::string(what) + ": " + std::string(why));
  }
  ElfError system_failure(int code) const { return failure(std::strerror(code)); }

  // Waits for `events` on `fd`; false when the deadline passed.
  bool wait(int fd, short events, Clock::time_point until) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // the read or write that follows says why
    }
  }

  Result<void> send(const Fd& socket, std::span<const std::uint8_t> bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_failure(errno));
      if (!wait(socket.get(), POLLOUT, deadline)) return std::unexpected(failure("timed out"));
    }
    return {};
  }

  // At least one more byte into `pending`.
  Result<void> receive(const Fd& socket) {
    std::uint8_t block[65536];
    for (;;) {
      const ssize_t n = ::recv(socket.get(), block, sizeof block, 0);
      if (n > 0) {
        pending.insert(pending.end(), block, block + n);
        return {};
      }
      if (n == 0) return std::unexpected(failure("the server closed the connection"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_failure(errno));
      if (!wait(socket.get(), POLLIN, deadline)) return std::unexpected(failure("timed out"));
    }
  }

  // A line without its CR LF.
  Result<std::string> line(const Fd& socket) {
    for (std::size_t searched = 0;;) {
      const auto end = std::search(pending.begin() + static_cast<std::ptrdiff_t>(searched), pending.end(),
                                   kCrLf.begin(), kCrLf.end());
      if (end != pending.end()) {
        std::string text(pending.begin(), end);
        pending.erase(pending.begin(), end + 2);
        return text;
      }
      if (pending.size() > kLongestLine) return std::unexpected(failure("not a Redis reply"));
      searched = pending.empty() ? 0 : pending.size() - 1;
      if (auto more = receive(socket); !more) return std::unexpected(more.error());
    }
  }

  Result<void> fill(const Fd& socket, std::size_t size) {
    while (pending.size() < size)
      if (auto more = receive(socket); !more) return std::unexpected(more.error());
    return {};
  }

  static constexpr std::string_view kCrLf = "\r\n";
  // A status or error line longer than this is no Redis reply.
  static constexpr std::size_t kLongestLine = 4096;
};

// A connected socket to the endpoint's host (or Unix socket), by `until`.
[[nodiscard]] Result<Fd> open_socket(const Endpoint& endpoint, Exchange& exchange, Clock::time_point until);

// A reply as a cluster's client needs it: a value, or the server's error line
// (MOVED, ASK, CLUSTERDOWN...) as data rather than a failure.
struct Reply {
  Value value;
  std::string error;  // not empty for an error reply
};

using Arguments = std::initializer_list<std::span<const std::uint8_t>>;

class Redis final : public Remote {
 public:
  explicit Redis(Endpoint endpoint);

  [[nodiscard]] const Endpoint& endpoint() const noexcept { return endpoint_; }
  // A value longer than `limit` is not read: TooLarge, and the connection is
  // dropped with the rest of the reply.
  [[nodiscard]] Result<Value> get(std::string_view key, std::uint64_t limit) override;
  [[nodiscard]] Result<void> put(std::string_view key, std::span<const std::uint8_t> value) override;
  [[nodiscard]] Result<void> remove(std::string_view key) override;

  // One command, by `deadline`; ASKING before it when `asking`.
  [[nodiscard]] Result<Reply> call(std::string_view what, Arguments arguments, std::uint64_t limit,
                                   Clock::time_point deadline, bool asking = false);
  // CLUSTER SLOTS, read through parse_slot_map.
  [[nodiscard]] Result<SlotMap> slot_map(Clock::time_point deadline);

 private:
  [[nodiscard]] Result<void> connect(Exchange& exchange);
  Endpoint endpoint_;
  Fd socket_;
};

std::span<const std::uint8_t> bytes_of(std::string_view text);

}  // namespace dovra_elf::cache_remote
