// TLS for an https:// remote. The command never links libssl: its tables,
// relocated at every start of a static program, would slow every compile,
// hits included. Each exchange with an https:// remote runs the TLS helper
// (tls/main.cpp, installed in libexec/dovra-elf) over the connected socket
// and speaks plain HTTP to it through a socket pair.
#pragma once

#include <sys/types.h>

#include "redis.hpp"

namespace dovra_elf::cache_remote {

inline constexpr std::string_view kTlsHelper = "dovra-elf-tls";

class TlsRelay {
 public:
  // Runs the helper over `server`, connected, for `host` (whose name the
  // server's certificate must bear), trusting `ca_file` (empty: the
  // system's CA store); returns once it says the handshake is done, by the
  // exchange's deadline.
  [[nodiscard]] static Result<TlsRelay> start(Fd server, const std::string& host, const std::string& ca_file,
                                              Exchange& exchange);
  TlsRelay(TlsRelay&& other) noexcept
      : plain_(std::move(other.plain_)), pid_(std::exchange(other.pid_, -1)) {}
  TlsRelay& operator=(TlsRelay&&) = delete;
  ~TlsRelay();

  // The exchange's end: plain HTTP, non-blocking.
  [[nodiscard]] const Fd& plain() const noexcept { return plain_; }
  // Tells the helper that the request is whole.
  void request_sent() const noexcept;

 private:
  TlsRelay(Fd plain, pid_t pid) : plain_(std::move(plain)), pid_(pid) {}
  Fd plain_;
  pid_t pid_ = -1;
};

}  // namespace dovra_elf::cache_remote
