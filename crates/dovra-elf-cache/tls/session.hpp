// A TLS session through OpenSSL's libssl over a connected socket, for the
// TLS helper (main.cpp), which the command runs for an https:// remote.
#pragma once

#include <memory>

#include "../src/redis.hpp"

struct ssl_st;

namespace dovra_elf::cache_remote {

class TlsSession {
 public:
  // Handshakes over the connected, non-blocking `socket` by the exchange's
  // deadline. The server's certificate must chain to the system's CA store,
  // or to the certificates in `ca_file` when it is not empty, and name
  // `host` (a DNS name or an IP address).
  [[nodiscard]] static Result<TlsSession> start(const Fd& socket, const std::string& host,
                                                const std::string& ca_file, Exchange& exchange);

  [[nodiscard]] Result<void> send(std::span<const std::uint8_t> bytes, Exchange& exchange);
  // At least one byte into `block`, by the exchange's deadline: how many;
  // 0 when the server ended the session.
  [[nodiscard]] Result<std::size_t> receive(std::span<std::uint8_t> block, Exchange& exchange);

 private:
  struct Free {
    void operator()(ssl_st* ssl) const noexcept;
  };
  TlsSession(std::unique_ptr<ssl_st, Free> ssl, int fd) : ssl_(std::move(ssl)), fd_(fd) {}
  // Waits for what OpenSSL asked for after `result`; a failure when it is
  // an error or the deadline passed.
  [[nodiscard]] Result<void> wait(int result, Exchange& exchange) const;

  std::unique_ptr<ssl_st, Free> ssl_;
  int fd_;
};

}  // namespace dovra_elf::cache_remote
