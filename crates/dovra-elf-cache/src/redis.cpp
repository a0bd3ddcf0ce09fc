#include "redis.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "files.hpp"

namespace dovra_elf::cache_remote {

namespace {

using Clock = std::chrono::steady_clock;

// A status or error line longer than this is no Redis reply.
constexpr std::size_t kLongestLine = 4096;

ElfError url_error(std::string why) {
  return ElfError::tool("remote URL: " + std::move(why));
}

std::optional<int> number(std::string_view text, int max) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 0 || value > max)
    return std::nullopt;
  return value;
}

// %XX escapes, as a password with '@' or ':' must be written in a URL.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (error != std::errc{} || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

Result<void> apply_option(Endpoint& endpoint, std::string_view option) {
  const std::size_t equals = option.find('=');
  const std::string_view name = option.substr(0, equals);
  const std::string_view value = equals == std::string_view::npos ? "" : option.substr(equals + 1);
  if (name == "read-only" && equals == std::string_view::npos) {
    endpoint.read_only = true;
  } else if (name == "connect-timeout" || name == "timeout") {
    const auto ms = number(value, 3'600'000);
    if (!ms || *ms == 0) return std::unexpected(url_error(std::string(name) + " takes milliseconds from 1"));
    (name == "timeout" ? endpoint.timeout_ms : endpoint.connect_timeout_ms) = *ms;
  } else if (name == "password-file") {
    auto bytes = cache_files::read_file(std::string(value));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::string password(bytes->begin(), bytes->end());
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    endpoint.password = std::move(password);
  } else {
    return std::unexpected(url_error("unknown option '" + std::string(name) + "'"));
  }
  return {};
}

}  // namespace

std::string Endpoint::name() const {
  if (!socket.empty()) return "redis+unix://" + socket;
  return "redis://" + host + ":" + std::to_string(port) + (db == 0 ? "" : "/" + std::to_string(db));
}

Result<Endpoint> parse_url(std::string_view url) {
  Endpoint endpoint;
  // The name goes into messages and the statistics' lines.
  if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::unexpected(url_error("holds a control character"));
  const bool unix_socket = url.starts_with("redis+unix://");
  if (!unix_socket && !url.starts_with("redis://"))
    return std::unexpected(url_error("takes redis://HOST[:PORT][/DB] or redis+unix:///PATH"));
  url.remove_prefix(unix_socket ? 13 : 8);
  const std::size_t query = url.find('?');
  std::string_view options = query == std::string_view::npos ? "" : url.substr(query + 1);
  url = url.substr(0, query);
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = url.substr(0, at);
    const std::size_t colon = credentials.find(':');
    const auto user = percent_decoded(credentials.substr(0, colon));
    const auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                          : percent_decoded(credentials.substr(colon + 1));
    if (!user || !password) return std::unexpected(url_error("a malformed %-escape in the credentials"));
    // redis://secret@host names a password alone, as Redis's own clients read it.
    endpoint.password = colon == std::string_view::npos ? *user : *password;
    endpoint.user = colon == std::string_view::npos ? "" : *user;
    url.remove_prefix(at + 1);
  }
  if (unix_socket) {
    if (!url.starts_with('/'))
      return std::unexpected(url_error("redis+unix:// takes an absolute socket path"));
    if (url.size() >= sizeof(sockaddr_un{}.sun_path))
      return std::unexpected(url_error("the socket path is too long"));
    endpoint.socket = std::string(url);
  } else {
    const std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    if (slash != std::string_view::npos) {
      const auto db = number(url.substr(slash + 1), 1 << 20);
      if (!db) return std::unexpected(url_error("the database is a number"));
      endpoint.db = *db;
    }
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      const auto port = number(authority.substr(colon + 1), 65535);
      if (!port || *port == 0) return std::unexpected(url_error("the port is a number from 1 to 65535"));
      endpoint.port = *port;
      authority = authority.substr(0, colon);
    }
    if (authority.empty()) return std::unexpected(url_error("no host given"));
    endpoint.host = std::string(authority);
  }
  while (!options.empty()) {
    const std::size_t amp = options.find('&');
    if (auto applied = apply_option(endpoint, options.substr(0, amp)); !applied)
      return std::unexpected(applied.error());
    options = amp == std::string_view::npos ? "" : options.substr(amp + 1);
  }
  return endpoint;
}

// One exchange with the server: every step waits only until its deadline.
struct Exchange {
  const Endpoint& endpoint;
  std::string_view what;  // the command, for messages
  Clock::time_point deadline;
  std::vector<std::uint8_t> pending;  // read and not yet taken

  ElfError failure(std::string_view why) const {
    return ElfError::tool(endpoint.name() + ": " + std::string(what) + ": " + std::string(why));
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
};

namespace {

std::vector<std::uint8_t> request(std::initializer_list<std::span<const std::uint8_t>> args) {
  std::string head = "*" + std::to_string(args.size()) + "\r\n";
  std::vector<std::uint8_t> out;
  for (const auto& arg : args) {
    head += "$" + std::to_string(arg.size()) + "\r\n";
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), arg.begin(), arg.end());
    head = "\r\n";
  }
  out.insert(out.end(), head.begin(), head.end());
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The reply to one command: a status, an integer, a value or nil. An error
// reply is a failure (Redis's error replies never repeat an argument, so no
// password shows).
Result<Value> reply(Exchange& exchange, const Fd& socket, std::uint64_t limit) {
  auto head = exchange.line(socket);
  if (!head) return std::unexpected(head.error());
  if (head->empty()) return std::unexpected(exchange.failure("not a Redis reply"));
  const char type = head->front();
  const std::string_view rest = std::string_view(*head).substr(1);
  if (type == '-') return std::unexpected(exchange.failure(rest.substr(0, 120)));
  if (type == '+' || type == ':') return Value{};
  if (type != '$') return std::unexpected(exchange.failure("not a Redis reply"));
  if (rest == "-1") return Value{};
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), length);
  if (error != std::errc{} || end != rest.data() + rest.size())
    return std::unexpected(exchange.failure("not a Redis reply"));
  if (length > limit) return Value{Value::State::TooLarge, {}, length};
  exchange.pending.reserve(static_cast<std::size_t>(length) + 2);
  if (auto filled = exchange.fill(socket, static_cast<std::size_t>(length) + 2); !filled)
    return std::unexpected(filled.error());
  Value value{Value::State::Bytes, std::move(exchange.pending), length};
  value.bytes.resize(static_cast<std::size_t>(length));  // one command at a time: nothing follows
  exchange.pending = {};
  return value;
}

Result<Fd> open_socket(const Endpoint& endpoint, Exchange& exchange, Clock::time_point until) {
  const auto connected = [&](Fd socket, const sockaddr* address, socklen_t size) -> Result<Fd> {
    if (!socket) return std::unexpected(exchange.system_failure(errno));
    if (::connect(socket.get(), address, size) == 0) return socket;
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(exchange.system_failure(errno));
    if (!exchange.wait(socket.get(), POLLOUT, until)) return std::unexpected(exchange.failure("timed out"));
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return std::unexpected(exchange.system_failure(error));
    return socket;
  };
  constexpr int kType = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (!endpoint.socket.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, endpoint.socket.data(), endpoint.socket.size());
    return connected(Fd(::socket(AF_UNIX, kType, 0)), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (const int error = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); error != 0)
    return std::unexpected(exchange.failure(gai_strerror(error)));
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  Result<Fd> last = std::unexpected(exchange.failure("no address"));
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    last = connected(Fd(::socket(a->ai_family, kType, a->ai_protocol)), a->ai_addr, a->ai_addrlen);
    if (last) break;
  }
  return last;
}

}  // namespace

Redis::Redis(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

Result<void> Redis::connect(Exchange& exchange) {
  if (socket_) return {};
  const std::string_view what = exchange.what;
  exchange.what = "connect";
  const auto until =
      std::min(exchange.deadline, Clock::now() + std::chrono::milliseconds(endpoint_.connect_timeout_ms));
  auto socket = open_socket(endpoint_, exchange, until);
  if (!socket) return std::unexpected(socket.error());
  const auto ask = [&](std::string_view command, std::vector<std::uint8_t> bytes) -> Result<void> {
    exchange.what = command;
    if (auto sent = exchange.send(*socket, bytes); !sent) return sent;
    if (auto answered = reply(exchange, *socket, 0); !answered) return std::unexpected(answered.error());
    return {};
  };
  if (!endpoint_.password.empty()) {
    auto auth = endpoint_.user.empty()
                    ? request({bytes_of("AUTH"), bytes_of(endpoint_.password)})
                    : request({bytes_of("AUTH"), bytes_of(endpoint_.user), bytes_of(endpoint_.password)});
    if (auto done = ask("AUTH", std::move(auth)); !done) return done;
  }
  if (endpoint_.db != 0)
    if (auto done = ask("SELECT", request({bytes_of("SELECT"), bytes_of(std::to_string(endpoint_.db))}));
        !done)
      return done;
  exchange.what = what;
  socket_ = std::move(*socket);
  return {};
}

Result<Value> Redis::get(std::string_view key, std::uint64_t limit) {
  Exchange exchange{endpoint_, "GET", Clock::now() + std::chrono::milliseconds(endpoint_.timeout_ms), {}};
  auto value = [&]() -> Result<Value> {
    if (auto connected = connect(exchange); !connected) return std::unexpected(connected.error());
    if (auto sent = exchange.send(socket_, request({bytes_of("GET"), bytes_of(key)})); !sent)
      return std::unexpected(sent.error());
    return reply(exchange, socket_, limit);
  }();
  // After a failure or a value left unread, the connection is out of step.
  if (!value || value->state == Value::State::TooLarge) socket_ = Fd();
  return value;
}

Result<void> Redis::put(std::string_view key, std::span<const std::uint8_t> value) {
  Exchange exchange{endpoint_, "SET", Clock::now() + std::chrono::milliseconds(endpoint_.timeout_ms), {}};
  auto done = [&]() -> Result<void> {
    if (auto connected = connect(exchange); !connected) return connected;
    if (auto sent = exchange.send(socket_, request({bytes_of("SET"), bytes_of(key), value})); !sent)
      return sent;
    if (auto answered = reply(exchange, socket_, 0); !answered) return std::unexpected(answered.error());
    return {};
  }();
  if (!done) socket_ = Fd();
  return done;
}

Result<void> Redis::remove(std::string_view key) {
  Exchange exchange{endpoint_, "DEL", Clock::now() + std::chrono::milliseconds(endpoint_.timeout_ms), {}};
  auto done = [&]() -> Result<void> {
    if (auto connected = connect(exchange); !connected) return connected;
    if (auto sent = exchange.send(socket_, request({bytes_of("DEL"), bytes_of(key)})); !sent) return sent;
    if (auto answered = reply(exchange, socket_, 0); !answered) return std::unexpected(answered.error());
    return {};
  }();
  if (!done) socket_ = Fd();
  return done;
}

}  // namespace dovra_elf::cache_remote
