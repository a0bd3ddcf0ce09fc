/*
 * Fetches, stores and deletes values on a remote server over HTTP/1.1, one connection per request.
 * A URL is parsed once into an endpoint; each operation then makes a fresh HttpReader, and
 * `exchange` sends the request and feeds the reader until it answers something other than More.
 * The reader is a state machine over `phase_`: body phases take raw bytes, the others gather whole
 * lines in `line_`. A reader serves a single reply, and its status and body mean something only
 * once the exchange has succeeded.
 */
#include "http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "files.hpp"
#include "https.hpp"

namespace dovra_elf::cache_remote {

namespace {

// A head line, and a whole head, longer than these is no reply of a store.
constexpr std::size_t kLongestLine = 8192, kLongestHead = 65536;

ElfError url_error(std::string why) {
  return ElfError::tool("remote URL: " + std::move(why));
}

ElfError malformed(std::string_view why) {
  return ElfError::tool("not an HTTP reply: " + std::string(why));
}

// Header names compare without regard to case. The casts are needed because a plain char may be
// negative, for which tolower is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// " 42 " has its first kept character at 1 and its last at 2, so two characters remain; text of
// blanks alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// Three bytes make four digits; missing bytes count as zero and their digits become '='. "Ma" is
// 4D 61 00, which gives "TWE=".
std::string base64(std::string_view text) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const auto byte = [&](std::size_t at) -> std::uint32_t {
      return at < text.size() ? static_cast<std::uint8_t>(text[at]) : 0U;
    };
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < text.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// Some bytes of the reply into `block`, by the exchange's deadline: how
// many; 0 when the server closed the connection.
Result<std::size_t> receive_plain(const Fd& socket, std::span<std::uint8_t> block, const Exchange& exchange) {
  for (;;) {
    const ssize_t n = ::recv(socket.get(), block.data(), block.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Nothing to read yet is no failure: the loop waits until the socket is readable and tries
    // again. The deadline is a fixed moment, so a reply that trickles in cannot extend it.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(exchange.system_failure(errno));
    if (!exchange.wait(socket.get(), POLLIN, exchange.deadline))
      return std::unexpected(exchange.failure("timed out"));
  }
}

}  // namespace

std::string HttpEndpoint::name() const {
  const bool v6 = server.host.find(':') != std::string::npos;
  return (tls ? "https://" : "http://") + (v6 ? "[" + server.host + "]" : server.host) + ":" +
         std::to_string(server.port) + prefix;
}

Result<HttpEndpoint> parse_http_url(std::string_view url) {
  const bool tls = url.starts_with("https://");
  if (!tls && !url.starts_with("http://"))
    return std::unexpected(url_error("takes http[s]://HOST[:PORT]/PREFIX/"));
  url.remove_prefix(tls ? 8 : 7);
  const std::size_t slash = url.find('/');
  const std::size_t query = url.find('?');
  // npos is the largest value, so without a query any slash passes; with one, a slash found only
  // after the '?' does not count as a path.
  if (slash == std::string_view::npos || slash > query)
    return std::unexpected(url_error("an HTTP remote takes a path: http[s]://HOST[:PORT]/PREFIX/"));
  // The rest goes through the Redis reader for the host, port, credentials and
  // attributes: one spelling of each.
  const std::string_view path = url.substr(slash, query == std::string_view::npos ? query : query - slash);
  // The path goes into the request line as written, without escaping, where a space would end the
  // target early.
  if (path.find_first_of(" %\"<>\\^`{|}#") != std::string_view::npos)
    return std::unexpected(url_error("the path holds a character it must not: " + std::string(path)));
  std::string authority(url.substr(0, slash));
  std::string options;
  std::string token_file, ca_file;
  if (query != std::string_view::npos) {
    std::string_view rest = url.substr(query + 1);
    // Attributes of this client are kept here, and those left over are joined again for the Redis
    // reader to judge: "read-only&ca-file=F&timeout=5" on an https URL passes on
    // "?read-only&timeout=5".
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view option = rest.substr(0, amp);
      if (option.starts_with("bearer-token-file="))
        token_file = option.substr(18);
      else if (option.starts_with("ca-file=") && tls && option.size() > 8)
        ca_file = option.substr(8);
      else if (option.starts_with("ca-file="))
        return std::unexpected(url_error(tls ? "'ca-file=' names no file"
                                             : "'ca-file' is an attribute of an https:// remote only"));
      else if (option == "cluster" || option.starts_with("password-file="))
        return std::unexpected(url_error("'" + std::string(option) + "' is not an attribute of an HTTP remote"));
      else
        options += (options.empty() ? "?" : "&") + std::string(option);
      rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    }
  }
  auto server = parse_url("redis://" + authority + options);
  if (!server) {
    std::string message = server.error().message();
    // The Redis reader's own list of attributes is cut off and replaced by the one that holds for
    // HTTP.
    if (const std::size_t at = message.find("the attributes: "); at != std::string::npos)
      message = message.substr(0, at) +
                "the attributes: read-only, connect-timeout=MS, timeout=MS, backoff=MS, "
                "bearer-token-file=FILE, ca-file=FILE (https)";
    return std::unexpected(ElfError::tool(message));
  }
  HttpEndpoint endpoint{std::move(*server), std::string(path), {}, tls, std::move(ca_file)};
  // Without a port of its own, HTTP's or HTTPS's.
  const std::string_view host_port = std::string_view(authority).substr(authority.rfind('@') + 1);
  // Colons inside an IPv6 address are no port, so the search starts at the closing bracket: [::1]
  // gets the default port, [::1]:8443 keeps its own. Without an '@' above, npos + 1 wraps to 0 and
  // the whole authority is searched.
  const std::size_t bracket = host_port.rfind(']');
  if (host_port.find(':', bracket == std::string_view::npos ? 0 : bracket) == std::string_view::npos)
    endpoint.server.port = tls ? 443 : 80;
  // Keys are appended directly to the prefix, so it must end in a slash.
  if (!endpoint.prefix.ends_with('/')) endpoint.prefix += '/';
  if (!endpoint.server.password.empty() || !endpoint.server.user.empty())
    endpoint.authorization = "Basic " + base64(endpoint.server.user + ":" + endpoint.server.password);
  // Comes after the Basic credentials, so a token file wins when both are given.
  if (!token_file.empty()) {
    auto bytes = cache_files::read_file(token_file);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::string token(bytes->begin(), bytes->end());
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // A line break inside the token would end the Authorization line and start another header.
    if (token.empty() || token.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(url_error("the bearer token file holds no token on one line"));
    endpoint.authorization = "Bearer " + token;
  }
  // The credentials are already encoded in `authorization`, so the Endpoint that is later handed
  // to open_socket carries none.
  endpoint.server.password.clear();
  endpoint.server.user.clear();
  return endpoint;
}

// A piece may end anywhere: an unfinished line waits in `line_` and an unfinished body in
// `remaining_` for the next call. Bytes after the end of the reply are ignored.
Result<HttpReader::Step> HttpReader::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (phase_ == Phase::Done) return Step::Done;  // what follows a whole reply is not read
    if (phase_ == Phase::Length || phase_ == Phase::ChunkData || phase_ == Phase::UntilClose) {
      const std::size_t take = phase_ == Phase::UntilClose
                                   ? bytes.size()
                                   : static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
      // Only a body that runs to the close is tested here, since its size is not known beforehand.
      // The other two kinds were held against the limit before their phase began.
      if (phase_ == Phase::UntilClose && body_.size() + take > limit_) {
        announced_ = body_.size() + take;
        return Step::TooLarge;
      }
      body_.insert(body_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (phase_ == Phase::UntilClose) continue;
      remaining_ -= take;
      // A body with a Content-Length ends here, while a chunk must still be followed by its line
      // end.
      if (remaining_ == 0) phase_ = phase_ == Phase::Length ? Phase::Done : Phase::ChunkEnd;
      continue;
    }
    const auto newline = std::ranges::find(bytes, std::uint8_t{'\n'});
    const auto taken = static_cast<std::size_t>(newline - bytes.begin());
    line_.append(reinterpret_cast<const char*>(bytes.data()), taken);
    // Tested before the search result is used, so a line whose end never comes is refused as well.
    if (line_.size() > kLongestLine) return std::unexpected(malformed("a line too long"));
    if (newline == bytes.end()) return Step::More;
    bytes = bytes.subspan(taken + 1);
    std::string line = std::move(line_);
    // A moved-from string has no specified content, so it is emptied before the next line is
    // gathered.
    line_.clear();
    // A line ended by a bare newline is accepted too.
    if (line.ends_with('\r')) line.pop_back();
    auto step = take_line(line);
    if (!step || *step != Step::More) return step;
  }
  // The last byte of a body may also be the last of this piece, which leaves the loop with the
  // reply complete.
  return phase_ == Phase::Done ? Step::Done : Step::More;
}

Result<HttpReader::Step> HttpReader::closed() {
  if (phase_ == Phase::UntilClose || phase_ == Phase::Done) return Step::Done;
  if (phase_ == Phase::Length) return std::unexpected(malformed("a body shorter than its Content-Length"));
  return std::unexpected(malformed("the server closed the connection mid-reply"));
}

// Gets a line without its line end and moves `phase_` on. The body phases never come here, as
// `feed` handles them itself.
Result<HttpReader::Step> HttpReader::take_line(std::string_view line) {
  switch (phase_) {
    case Phase::Head:
      // The 2 stands for the line end already removed. The count is not reset after a 1xx reply,
      // so all heads and the trailers of one exchange share a single allowance.
      head_bytes_ += line.size() + 2;
      if (head_bytes_ > kLongestHead) return std::unexpected(malformed("a head too long"));
      // An empty line ends the head, but only after a status line; `status_` is 0 until one has
      // been read.
      if (line.empty()) return status_ == 0 ? std::unexpected(malformed("no status line")) : head_done();
      if (auto taken = header(line); !taken) return std::unexpected(taken.error());
      return Step::More;
    case Phase::ChunkSize: {
      // Extensions after ';' are dropped: "1a;x=y" leaves "1a", read as hexadecimal 26. Trailing
      // characters that are no digits fail the test on `end`.
      const std::string_view digits = trimmed(line.substr(0, line.find(';')));
      std::uint64_t size = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
        return std::unexpected(malformed("a malformed chunk size"));
      // The subtraction cannot go below zero, since the body never grows past the limit. With a
      // limit of 100 and 60 bytes held, a chunk of 40 fits and one of 41 does not.
      if (size > limit_ - body_.size()) {
        announced_ = body_.size() + size;
        return Step::TooLarge;
      }
      remaining_ = size;
      // A chunk of size zero ends the body; trailer lines may follow it up to an empty line.
      phase_ = size == 0 ? Phase::Trailer : Phase::ChunkData;
      return Step::More;
    }
    case Phase::ChunkEnd:
      // Anything between the counted bytes and the line end means that the size was wrong.
      if (!line.empty()) return std::unexpected(malformed("a chunk longer than its size"));
      phase_ = Phase::ChunkSize;
      return Step::More;
    case Phase::Trailer:
      if (line.empty()) {
        phase_ = Phase::Done;
        return Step::Done;
      }
      // Trailer lines are counted but not otherwise looked at.
      head_bytes_ += line.size() + 2;
      if (head_bytes_ > kLongestHead) return std::unexpected(malformed("trailers too long"));
      return Step::More;
    default: return std::unexpected(malformed("a line where none belongs"));
  }
}

Result<void> HttpReader::header(std::string_view line) {
  if (status_ == 0) {
    // HTTP/1.x NNN REASON
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
        (line.size() > 12 && line[12] != ' '))
      return std::unexpected(malformed("no status line"));
    // In "HTTP/1.1 200 OK" the digits stand at 9 to 11. The lower bound also refuses "-12", which
    // from_chars would accept for an int.
    const auto [end, error] = std::from_chars(line.data() + 9, line.data() + 12, status_);
    if (error != std::errc{} || end != line.data() + 12 || status_ < 100) {
      // Zero means that no status line has been seen, so a number that was refused must not stay
      // behind.
      status_ = 0;
      return std::unexpected(malformed("no status line"));
    }
    return {};
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(malformed("a header without a name"));
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (iequals(name, "Content-Length")) {
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // A repeated Content-Length is accepted if it says the same; two different values leave the
    // body's end in doubt.
    if (value.empty() || error != std::errc{} || end != value.data() + value.size() || (length_ && *length_ != length))
      return std::unexpected(malformed("a malformed Content-Length"));
    length_ = length;
  } else if (iequals(name, "Transfer-Encoding")) {
    // A list such as "gzip, chunked" is refused too, as nothing here could undo the other coding.
    if (!iequals(value, "chunked")) return std::unexpected(malformed("a transfer coding other than chunked"));
    chunked_ = true;
  } else if (iequals(name, "Location")) {
    location_ = std::string(value.substr(0, 200));
  }
  return {};
}

Result<HttpReader::Step> HttpReader::head_done() {
  // 1xx replies (100 Continue) precede the real one.
  if (status_ < 200) {
    // Back to the state before a status line, so the length and coding of the interim reply do not
    // carry over to the final one. `phase_` is still Head.
    status_ = 0;
    length_.reset();
    chunked_ = false;
    return Step::More;
  }
  // The body of an error, or of a reply whose body is not wanted, is left unread; the connection
  // is not used again, so the leftover disturbs nothing.
  if (!want_body_ || status_ != 200) {
    phase_ = Phase::Done;
    return Step::Done;
  }
  // The two could disagree on where the body ends.
  if (chunked_ && length_) return std::unexpected(malformed("both chunks and a Content-Length"));
  if (chunked_) {
    phase_ = Phase::ChunkSize;
    return Step::More;
  }
  if (!length_) {
    phase_ = Phase::UntilClose;
    return Step::More;
  }
  // Set before the test, so that the caller can report the size of a value that was too large.
  announced_ = *length_;
  if (*length_ > limit_) return Step::TooLarge;
  // Reserved only once the length is known to be within the limit, so a server's claim alone
  // cannot demand more memory than that.
  body_.reserve(static_cast<std::size_t>(*length_));
  remaining_ = *length_;
  // An empty body must finish here: no further byte would come to move the phase on.
  phase_ = remaining_ == 0 ? Phase::Done : Phase::Length;
  return phase_ == Phase::Done ? Step::Done : Step::More;
}

// Success means only that the reader stopped, be it at Done or TooLarge; the caller still has to
// judge the status and the size.
Result<void> Http::exchange(std::string_view method, std::string_view key, std::span<const std::uint8_t> body,
                            HttpReader& reader) {
  const Endpoint& server = endpoint_.server;
  Exchange exchange{endpoint_.name(), method, Clock::now() + std::chrono::milliseconds(server.timeout_ms), {}};
  // Connecting has a limit of its own, but never beyond the whole exchange's: with 1000 ms to
  // connect and 5000 ms in all it ends at 1000, with the two swapped also at 1000.
  const auto until = std::min(exchange.deadline, Clock::now() + std::chrono::milliseconds(server.connect_timeout_ms));
  exchange.what = "connect";
  auto socket = open_socket(server, exchange, until);
  if (!socket) return std::unexpected(socket.error());
  std::optional<TlsRelay> tls;
  if (endpoint_.tls) {
    auto started = TlsRelay::start(std::move(*socket), server.host, endpoint_.ca_file, exchange);
    if (!started) return std::unexpected(started.error());
    tls.emplace(std::move(*started));
  }
  // With TLS the socket has been moved into the relay, so all that follows must go through
  // `channel`.
  const Fd& channel = tls ? tls->plain() : *socket;
  exchange.what = method;
  const bool v6 = server.host.find(':') != std::string::npos;
  // "Connection: close" makes the server end the connection after its reply, which is what ends a
  // body sent without a length.
  std::string head = std::string(method) + " " + endpoint_.prefix + std::string(key) + " HTTP/1.1\r\nHost: " +
                     (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port) +
                     "\r\nConnection: close\r\nUser-Agent: dovra-elf\r\n";
  if (!endpoint_.authorization.empty()) head += "Authorization: " + endpoint_.authorization + "\r\n";
  // Sent for an empty value too, so the server knows that no body follows.
  if (method == "PUT") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  if (auto sent = exchange.send(channel, bytes_of(head)); !sent) return sent;
  if (auto sent = exchange.send(channel, body); !sent) return sent;
  if (tls) tls->request_sent();
  std::uint8_t block[65536];
  for (;;) {
    const auto n = receive_plain(channel, block, exchange);
    if (!n) return std::unexpected(n.error());
    // Zero bytes mean that the server closed; whether the reply was whole by then depends on the
    // reader's phase.
    const auto step = *n > 0 ? reader.feed(std::span(block, *n)) : reader.closed();
    if (!step) return std::unexpected(exchange.failure(step.error().message()));
    if (*step != HttpReader::Step::More) return {};
  }
}

Result<Value> Http::get(std::string_view key, std::uint64_t limit) {
  HttpReader reader(limit, true);
  if (auto done = exchange("GET", key, {}, reader); !done) return std::unexpected(done.error());
  // A missing key is an ordinary answer, not an error.
  if (reader.status() == 404) return Value{};
  if (reader.status() == 200) {
    // The reader stops as soon as the size is known to be too large, so the body may be empty or
    // partial and the announced size tells more.
    if (reader.announced() > limit || reader.body().size() > limit)
      return Value{Value::State::TooLarge, {}, std::max<std::uint64_t>(reader.announced(), reader.body().size())};
    return Value{Value::State::Bytes, std::move(reader.body()), reader.body().size()};
  }
  if (reader.status() >= 300 && reader.status() < 400)
    return std::unexpected(ElfError::tool(endpoint_.name() + ": GET: redirected (" +
                                          std::to_string(reader.status()) + "), not followed"));
  return std::unexpected(ElfError::tool(endpoint_.name() + ": GET: HTTP " + std::to_string(reader.status())));
}

Result<void> Http::put(std::string_view key, std::span<const std::uint8_t> value) {
  // The reply's body is not wanted, so the reader is done at the end of the head and the limit of
  // 0 never comes into play.
  HttpReader reader(0, false);
  if (auto done = exchange("PUT", key, value, reader); !done) return done;
  if (reader.status() >= 200 && reader.status() < 300) return {};
  return std::unexpected(ElfError::tool(endpoint_.name() + ": PUT: HTTP " + std::to_string(reader.status())));
}

Result<void> Http::remove(std::string_view key) {
  HttpReader reader(0, false);
  if (auto done = exchange("DELETE", key, {}, reader); !done) return done;
  // A key that was not there counts as removed.
  if ((reader.status() >= 200 && reader.status() < 300) || reader.status() == 404) return {};
  return std::unexpected(ElfError::tool(endpoint_.name() + ": DELETE: HTTP " + std::to_string(reader.status())));
}

}  // namespace dovra_elf::cache_remote
