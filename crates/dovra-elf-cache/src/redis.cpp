/*
 * Talks to a Redis server over one kept connection. parse_url turns a URL into an Endpoint,
 * open_socket connects to it, and the commands of Redis each build an Exchange with a deadline,
 * connect if no socket is held, send a request and read its reply. The connection is reused while
 * replies stay in step with requests: after a failure or a value left unread, socket_ is reset and
 * the next command connects anew, with its authentication and database selection.
 */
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

ElfError url_error(std::string why) {
  return ElfError::tool("remote URL: " + std::move(why));
}

// The whole text must be a decimal number from 0 to max: from_chars stops at the first other
// character, so "80x" fails the end check, and a number too large for an int fails with an error.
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
    // Both digits must be there: "%4" at the end of the text is refused, while "%40" passes and
    // gives '@'.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // An escape with one good digit, such as "%4g", parses but stops early, which the end check
    // catches.
    if (error != std::errc{} || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    // Skips the two digits; the loop's own step skips the '%'.
    i += 2;
  }
  return out;
}

// HOST[:PORT], or [IPV6][:PORT]: the host as the resolver takes it, and the
// port (Redis's when none is given).
Result<std::pair<std::string, int>> host_and_port(std::string_view authority) {
  // An IPv6 address is written in brackets, which the resolver never sees.
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(url_error("an unclosed '[' in the host"));
    host = authority.substr(1, close - 1);
    // What is left is the part after the bracket, empty or ":PORT", so the colons inside the
    // address are not taken for the port's.
    authority.remove_prefix(close + 1);
    if (!authority.empty() && !authority.starts_with(':'))
      return std::unexpected(url_error("only a port may follow the bracketed host"));
  }
  int port = 6379;
  const std::size_t colon = authority.rfind(':');
  // An unbracketed host still begins where the authority does and is cut at the colon. For
  // "[::1]:7000" the authority has moved on to ":7000", so the host stays "::1".
  if (colon != std::string_view::npos && host.data() == authority.data()) host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const auto given = number(authority.substr(colon + 1), 65535);
    // A colon with nothing after it is refused too, as number takes no empty text.
    if (!given || *given == 0) return std::unexpected(url_error("the port is a number from 1 to 65535"));
    port = *given;
  }
  if (host.empty()) return std::unexpected(url_error("no host given"));
  return std::pair(std::string(host), port);
}

// Applies one NAME or NAME=VALUE from the URL's query. The flags match only without '=', so
// "read-only=1" ends up as an unknown attribute, and a timeout without a value fails as an empty
// number.
Result<void> apply_option(Endpoint& endpoint, std::string_view option) {
  const std::size_t equals = option.find('=');
  const std::string_view name = option.substr(0, equals);
  const std::string_view value = equals == std::string_view::npos ? "" : option.substr(equals + 1);
  if (name == "read-only" && equals == std::string_view::npos) {
    endpoint.read_only = true;
  } else if (name == "cluster" && equals == std::string_view::npos) {
    endpoint.cluster = true;
  } else if (name == "backoff") {
    // Zero is accepted here, unlike for the timeouts below; the upper bound is one day.
    const auto ms = number(value, 86'400'000);
    if (!ms) return std::unexpected(url_error("backoff takes milliseconds"));
    endpoint.backoff_ms = *ms;
  } else if (name == "connect-timeout" || name == "timeout") {
    const auto ms = number(value, 3'600'000);
    if (!ms || *ms == 0) return std::unexpected(url_error(std::string(name) + " takes milliseconds from 1"));
    (name == "timeout" ? endpoint.timeout_ms : endpoint.connect_timeout_ms) = *ms;
  } else if (name == "password-file") {
    // The file is read while the URL is parsed, so an unreadable one fails parse_url; a later
    // change to the file does not reach this Endpoint.
    auto bytes = cache_files::read_file(std::string(value));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::string password(bytes->begin(), bytes->end());
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    // Options are applied after the credentials, so this replaces a password given in the URL and
    // leaves the user as it was.
    endpoint.password = std::move(password);
  } else {
    return std::unexpected(url_error("unknown attribute '" + std::string(name) +
                                     "'; the attributes: read-only, cluster, connect-timeout=MS, timeout=MS, "
                                     "backoff=MS, password-file=FILE"));
  }
  return {};
}

}  // namespace

// The user and password are left out, since this name goes into messages.
std::string Endpoint::name() const {
  if (!socket.empty()) return "redis+unix://" + socket;
  const auto bracketed = [](std::string_view address) {
    // "HOST:PORT", the host in brackets when it is an IPv6 address.
    const std::size_t colon = address.rfind(':');
    // The port is always last, so the last colon ends the host: "::1:6379" splits into "::1" and
    // ":6379" and is written "[::1]:6379".
    const std::string_view name = address.substr(0, colon);
    return (name.find(':') != std::string_view::npos ? "[" + std::string(name) + "]" : std::string(name)) +
           std::string(address.substr(colon));
  };
  std::string out = "redis://" + bracketed(host + ":" + std::to_string(port));
  for (const std::string& seed : seeds) out += "," + bracketed(seed);
  return out + (db == 0 ? "" : "/" + std::to_string(db));
}

Result<Endpoint> parse_url(std::string_view url) {
  Endpoint endpoint;
  // The name goes into messages and the statistics' lines.
  if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::unexpected(url_error("holds a control character"));
  const bool unix_socket = url.starts_with("redis+unix://");
  if (!unix_socket && !url.starts_with("redis://"))
    return std::unexpected(url_error("takes redis://HOST[:PORT][/DB] or redis+unix:///PATH"));
  // Another tool's syntax for attributes would otherwise end up in a path.
  if (const std::size_t bar = url.find('|'); bar != std::string_view::npos)
    return std::unexpected(url_error("'" + std::string(url.substr(bar)) +
                                     "' is not this tool's syntax: attributes follow '?', joined by '&'"));
  // The lengths of the two schemes up to and including "//"; a socket path keeps its leading
  // slash.
  url.remove_prefix(unix_socket ? 13 : 8);
  // The options are split off before the '@' is looked for, so that an '@' in a password file's
  // path does not end the credentials. A '?' in a password must therefore be written %3F.
  const std::size_t query = url.find('?');
  std::string_view options = query == std::string_view::npos ? "" : url.substr(query + 1);
  url = url.substr(0, query);
  // The last '@' ends the credentials and the first ':' splits them, so a password may hold either
  // unescaped. Decoding comes after the split, so an escaped ':' in the user name does not split
  // it.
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
    // The last byte of sun_path is kept for the terminating NUL. open_socket copies the path
    // without checking its length and relies on this.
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
    // HOST[:PORT],HOST[:PORT]...: a cluster's seeds, the first the endpoint's own.
    for (bool first = true; first || !authority.empty(); first = false) {
      const std::size_t comma = authority.find(',');
      auto server = host_and_port(authority.substr(0, comma));
      if (!server) return std::unexpected(server.error());
      if (first) {
        endpoint.host = std::move(server->first);
        endpoint.port = server->second;
      } else {
        // Kept without brackets, even for an IPv6 host; name() puts them back.
        endpoint.seeds.push_back(std::move(server->first) + ":" + std::to_string(server->second));
      }
      authority = comma == std::string_view::npos ? "" : authority.substr(comma + 1);
      // A trailing comma leaves nothing to parse, and the loop would end as if the list were
      // complete.
      if (comma != std::string_view::npos && authority.empty())
        return std::unexpected(url_error("no host given"));
    }
  }
  // An empty piece between two '&' is refused as an unknown attribute, while a single '&' at the
  // end is ignored.
  while (!options.empty()) {
    const std::size_t amp = options.find('&');
    if (auto applied = apply_option(endpoint, options.substr(0, amp)); !applied)
      return std::unexpected(applied.error());
    options = amp == std::string_view::npos ? "" : options.substr(amp + 1);
  }
  // Checked last, because the hosts are parsed before the options that may hold "cluster".
  if (!endpoint.seeds.empty() && !endpoint.cluster)
    return std::unexpected(url_error("several hosts (',') are the seeds of a Redis Cluster: add ?cluster"));
  return endpoint;
}

namespace {

// Encodes a command as an array of length-prefixed strings, so an argument may hold any bytes. GET
// of "ab" becomes "*2\r\n$3\r\nGET\r\n$2\r\nab\r\n".
std::vector<std::uint8_t> request(Arguments args) {
  std::string head = "*" + std::to_string(args.size()) + "\r\n";
  std::vector<std::uint8_t> out;
  for (const auto& arg : args) {
    head += "$" + std::to_string(arg.size()) + "\r\n";
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), arg.begin(), arg.end());
    // Ends the argument just written: it goes out in front of the next length, or alone after the
    // last argument.
    head = "\r\n";
  }
  out.insert(out.end(), head.begin(), head.end());
  return out;
}

// The reply to one command: a status, an integer, a value, nil or an error
// line (Redis's error replies never repeat an argument, so no password shows).
Result<Reply> any_reply(Exchange& exchange, const Fd& socket, std::uint64_t limit) {
  auto head = exchange.line(socket);
  if (!head) return std::unexpected(head.error());
  if (head->empty()) return std::unexpected(exchange.failure("not a Redis reply"));
  const char type = head->front();
  const std::string_view rest = std::string_view(*head).substr(1);
  // An error line is a complete reply, so it is returned as one and the connection remains in
  // step; the text is cut to 120 characters.
  if (type == '-') return Reply{{}, std::string(rest.substr(0, 120))};
  // The status text or number is dropped: callers learn that the command was accepted, not what it
  // answered.
  if (type == '+' || type == ':') return Reply{};
  if (type != '$') return std::unexpected(exchange.failure("not a Redis reply"));
  // Nil, as for a key that does not exist, is a success without a value.
  if (rest == "-1") return Reply{};
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), length);
  if (error != std::errc{} || end != rest.data() + rest.size())
    return std::unexpected(exchange.failure("not a Redis reply"));
  // The value is not read and its bytes are still to come on the connection, so the caller must
  // drop the socket before another command.
  if (length > limit) return Reply{Value{Value::State::TooLarge, {}, length}, {}};
  // The two extra bytes are the line end after the value. Left on the socket, they would be read
  // as the start of the next reply.
  exchange.pending.reserve(static_cast<std::size_t>(length) + 2);
  if (auto filled = exchange.fill(socket, static_cast<std::size_t>(length) + 2); !filled)
    return std::unexpected(filled.error());
  Value value{Value::State::Bytes, std::move(exchange.pending), length};
  value.bytes.resize(static_cast<std::size_t>(length));  // one command at a time: nothing follows
  // A moved-from vector has no promised content, and the next reply must start with an empty
  // buffer.
  exchange.pending = {};
  return Reply{std::move(value), {}};
}

// A reply whose error line is a failure.
Result<Value> reply(Exchange& exchange, const Fd& socket, std::uint64_t limit) {
  auto answered = any_reply(exchange, socket, limit);
  if (!answered) return std::unexpected(answered.error());
  // The callers of this function treat the failure like a broken connection and reconnect; call
  // uses any_reply instead, so that its caller sees the error line.
  if (!answered->error.empty()) return std::unexpected(exchange.failure(answered->error));
  return std::move(answered->value);
}

}  // namespace

Result<Fd> open_socket(const Endpoint& endpoint, Exchange& exchange, Clock::time_point until) {
  const auto connected = [&](Fd socket, const sockaddr* address, socklen_t size) -> Result<Fd> {
    if (!socket) return std::unexpected(exchange.system_failure(errno));
    if (::connect(socket.get(), address, size) == 0) return socket;
    // A non-blocking connect usually reports EINPROGRESS. An interrupted one goes on in the
    // background as well, so both wait for the outcome instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(exchange.system_failure(errno));
    if (!exchange.wait(socket.get(), POLLOUT, until)) return std::unexpected(exchange.failure("timed out"));
    int error = 0;
    socklen_t length = sizeof error;
    // A writable socket says that the attempt has ended, not that it succeeded; the result is in
    // SO_ERROR.
    if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return std::unexpected(exchange.system_failure(error));
    return socket;
  };
  constexpr int kType = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  if (!endpoint.socket.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so the path ends in a NUL as long as it is shorter than sun_path,
    // which parse_url checks. An Endpoint filled in any other way must keep to that limit.
    std::memcpy(address.sun_path, endpoint.socket.data(), endpoint.socket.size());
    return connected(Fd(::socket(AF_UNIX, kType, 0)), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address);
  }
  addrinfo hints{};
  // The family stays unspecified, so IPv4 and IPv6 addresses both come back; the type keeps an
  // address from being listed once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (const int error = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); error != 0)
    return std::unexpected(exchange.failure(gai_strerror(error)));
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  Result<Fd> last = std::unexpected(exchange.failure("no address"));
  // Addresses are tried in the resolver's order until one connects, and the last failure is the
  // one reported. They share one deadline: a first address that times out leaves no waiting time
  // for the others.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    last = connected(Fd(::socket(a->ai_family, kType, a->ai_protocol)), a->ai_addr, a->ai_addrlen);
    if (last) break;
  }
  return last;
}

// A view, not a copy: the text must outlive its use. A temporary will do as an argument of
// request, which copies the bytes before the full expression ends.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Redis::Redis(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

// Does nothing while a socket is held. A new one is stored in socket_ only after AUTH and SELECT
// have succeeded, so a later command cannot find a connection that is logged out or on the wrong
// database.
Result<void> Redis::connect(Exchange& exchange) {
  if (socket_) return {};
  // Each step puts its own name into the exchange, so that a failure names the step; the command's
  // name is restored once the connection stands.
  const std::string_view what = exchange.what;
  exchange.what = "connect";
  // The earlier of the two limits: with 500 ms left for the command and a connect timeout of 1000
  // ms, opening the socket gets 500 ms.
  const auto until =
      std::min(exchange.deadline, Clock::now() + std::chrono::milliseconds(endpoint_.connect_timeout_ms));
  auto socket = open_socket(endpoint_, exchange, until);
  if (!socket) return std::unexpected(socket.error());
  const auto ask = [&](std::string_view command, std::vector<std::uint8_t> bytes) -> Result<void> {
    exchange.what = command;
    if (auto sent = exchange.send(*socket, bytes); !sent) return sent;
    // No value is expected, hence the limit of 0; an error line, such as a wrong password's,
    // becomes a failure.
    if (auto answered = reply(exchange, *socket, 0); !answered) return std::unexpected(answered.error());
    return {};
  };
  if (!endpoint_.password.empty()) {
    auto auth = endpoint_.user.empty()
                    ? request({bytes_of("AUTH"), bytes_of(endpoint_.password)})
                    : request({bytes_of("AUTH"), bytes_of(endpoint_.user), bytes_of(endpoint_.password)});
    if (auto done = ask("AUTH", std::move(auth)); !done) return done;
  }
  // After AUTH, since a server that requires a password refuses other commands before it. Database
  // 0 is where a new connection starts.
  if (endpoint_.db != 0)
    if (auto done = ask("SELECT", request({bytes_of("SELECT"), bytes_of(std::to_string(endpoint_.db))}));
        !done)
      return done;
  exchange.what = what;
  socket_ = std::move(*socket);
  return {};
}

Result<Value> Redis::get(std::string_view key, std::uint64_t limit) {
  // The deadline is set before connecting, so one timeout covers the connection, the request and
  // the reply together.
  Exchange exchange{endpoint_.name(), "GET", Clock::now() + std::chrono::milliseconds(endpoint_.timeout_ms), {}};
  // The steps run inside a lambda so that each early return still passes the check below that
  // drops the connection.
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
  Exchange exchange{endpoint_.name(), "SET", Clock::now() + std::chrono::milliseconds(endpoint_.timeout_ms), {}};
  auto done = [&]() -> Result<void> {
    if (auto connected = connect(exchange); !connected) return connected;
    if (auto sent = exchange.send(socket_, request({bytes_of("SET"), bytes_of(key), value})); !sent)
      return sent;
    if (auto answered = reply(exchange, socket_, 0); !answered) return std::unexpected(answered.error());
    return {};
  }();
  // An error line counts as a failure here too, so a refused SET also costs the connection.
  if (!done) socket_ = Fd();
  return done;
}

// DEL answers with the number of keys removed, which is not looked at: removing a key that does
// not exist succeeds.
Result<void> Redis::remove(std::string_view key) {
  Exchange exchange{endpoint_.name(), "DEL", Clock::now() + std::chrono::milliseconds(endpoint_.timeout_ms), {}};
  auto done = [&]() -> Result<void> {
    if (auto connected = connect(exchange); !connected) return connected;
    if (auto sent = exchange.send(socket_, request({bytes_of("DEL"), bytes_of(key)})); !sent) return sent;
    if (auto answered = reply(exchange, socket_, 0); !answered) return std::unexpected(answered.error());
    return {};
  }();
  if (!done) socket_ = Fd();
  return done;
}

// The deadline comes from the caller, so that several calls can share one. An error line is
// returned in the Reply rather than as a failure.
Result<Reply> Redis::call(std::string_view what, Arguments arguments, std::uint64_t limit,
                          Clock::time_point deadline, bool asking) {
  Exchange exchange{endpoint_.name(), what, deadline, {}};
  auto answered = [&]() -> Result<Reply> {
    if (auto connected = connect(exchange); !connected) return std::unexpected(connected.error());
    // ASKING holds for just the next command on the same connection, so nothing may come between
    // the two. Its reply is read first, or it would be taken for the command's.
    if (asking) {
      exchange.what = "ASKING";
      if (auto sent = exchange.send(socket_, request({bytes_of("ASKING")})); !sent)
        return std::unexpected(sent.error());
      if (auto done = reply(exchange, socket_, 0); !done) return std::unexpected(done.error());
      exchange.what = what;
    }
    if (auto sent = exchange.send(socket_, request(arguments)); !sent) return std::unexpected(sent.error());
    return any_reply(exchange, socket_, limit);
  }();
  // A Reply with an error line was read to its end, so the connection is kept.
  if (!answered || answered->value.state == Value::State::TooLarge) socket_ = Fd();
  return answered;
}

Result<SlotMap> Redis::slot_map(Clock::time_point deadline) {
  // Far more than a cluster of a thousand nodes describes.
  constexpr std::size_t kLongestMap = 1 << 20;
  Exchange exchange{endpoint_.name(), "CLUSTER SLOTS", deadline, {}};
  auto map = [&]() -> Result<SlotMap> {
    if (auto connected = connect(exchange); !connected) return std::unexpected(connected.error());
    if (auto sent = exchange.send(socket_, request({bytes_of("CLUSTER"), bytes_of("SLOTS")})); !sent)
      return std::unexpected(sent.error());
    // The answer is a nested array, which any_reply does not read. What has arrived so far is
    // parsed from the start after each receive, until the map is complete, malformed or too long.
    for (;;) {
      auto parsed = parse_slot_map(exchange.pending, endpoint_.host);
      if (!parsed) return std::unexpected(exchange.failure(parsed.error().message()));
      if (*parsed) return std::move(**parsed);
      // Checked before more is read, so the buffer can pass the limit by what one receive adds.
      if (exchange.pending.size() > kLongestMap) return std::unexpected(exchange.failure("too long a slot map"));
      if (auto more = exchange.receive(socket_); !more) return std::unexpected(more.error());
    }
  }();
  socket_ = Fd();  // what followed the map, if anything, is out of step
  return map;
}

}  // namespace dovra_elf::cache_remote
