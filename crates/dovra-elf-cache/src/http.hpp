// The remote store on an HTTP server (nginx with WebDAV, an HTTP cache, an
// object-store gateway): each value at a URL under a prefix, read with GET,
// written with PUT. A client of its own over the Redis client's sockets, so
// that the same deadlines hold and a reply is never buffered past its
// caller's limit; https:// speaks TLS through a helper (https.hpp).
// Redirects are never followed.
#pragma once

#include "redis.hpp"

namespace dovra_elf::cache_remote {

struct HttpEndpoint {
  Endpoint server;     // host, port, timeouts, read-only, back-off
  std::string prefix;  // the path values go under, from '/' to a last '/'
  std::string authorization;  // an Authorization header's value; never shown
  bool tls = false;           // https://
  std::string ca_file;        // ca-file=FILE: the certificates trusted instead of the system's
  [[nodiscard]] std::string name() const;
};

// http[s]://[USER:PASSWORD@]HOST[:PORT]/PREFIX/[?ATTRIBUTES]; a token file
// given in it is read here. An error never holds a secret.
[[nodiscard]] Result<HttpEndpoint> parse_http_url(std::string_view url);

// Reads one HTTP/1.1 reply fed to it in pieces of any size: its status, and
// for a 200 reply that asks for it, its body, by Content-Length, chunks or
// the connection's close. A body longer than `limit` is TooLarge as soon as
// that is known, before it is buffered.
class HttpReader {
 public:
  enum class Step : std::uint8_t { More, Done, TooLarge };
  HttpReader(std::uint64_t limit, bool want_body) : limit_(limit), want_body_(want_body) {}

  [[nodiscard]] Result<Step> feed(std::span<const std::uint8_t> bytes);
  // The server closed the connection: Done only for a body that runs to it.
  [[nodiscard]] Result<Step> closed();

  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const std::string& location() const noexcept { return location_; }
  [[nodiscard]] std::uint64_t announced() const noexcept { return announced_; }
  [[nodiscard]] std::vector<std::uint8_t>& body() noexcept { return body_; }

 private:
  enum class Phase : std::uint8_t { Head, Length, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailer, Done };
  [[nodiscard]] Result<Step> take_line(std::string_view line);
  [[nodiscard]] Result<void> header(std::string_view line);
  [[nodiscard]] Result<Step> head_done();

  std::uint64_t limit_;
  bool want_body_;
  Phase phase_ = Phase::Head;
  std::string line_;
  std::size_t head_bytes_ = 0;
  int status_ = 0;
  std::optional<std::uint64_t> length_;
  bool chunked_ = false;
  std::string location_;
  std::uint64_t remaining_ = 0, announced_ = 0;
  std::vector<std::uint8_t> body_;
};

class Http final : public Remote {
 public:
  explicit Http(HttpEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

  [[nodiscard]] Result<Value> get(std::string_view key, std::uint64_t limit) override;
  [[nodiscard]] Result<void> put(std::string_view key, std::span<const std::uint8_t> value) override;
  [[nodiscard]] Result<void> remove(std::string_view key) override;

 private:
  // One request on a connection of its own; the reader has the reply.
  [[nodiscard]] Result<void> exchange(std::string_view method, std::string_view key,
                                      std::span<const std::uint8_t> body, HttpReader& reader);
  HttpEndpoint endpoint_;
};

}  // namespace dovra_elf::cache_remote
