/*
 * Runs the client's side of a TLS connection on a socket the caller owns. TlsSession::start
 * prepares a verifying context, sets the name the certificate must carry and handshakes; send and
 * receive then move data. All three retry an OpenSSL call until it succeeds, with wait() between
 * tries to poll the socket or turn the result into an error. The Exchange passed to each call
 * supplies the deadline and words the failures.
 */
#include "session.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstring>

namespace dovra_elf::cache_remote {

namespace {

struct FreeContext {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};

// The reason of the first error OpenSSL queued, and the queue emptied.
std::string reason() {
  // The code is copied before the queue is cleared. System errors are handled apart because they
  // carry an errno value, which strerror can name.
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code != 0 && ERR_SYSTEM_ERROR(code)) return std::strerror(ERR_GET_REASON(code));
  const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return text != nullptr ? text : "failed";
}

// A context trusting `ca_file` (empty: the system's CA store).
Result<std::unique_ptr<SSL_CTX, FreeContext>> context(const std::string& ca_file, const Exchange& exchange) {
  std::unique_ptr<SSL_CTX, FreeContext> context(SSL_CTX_new(TLS_client_method()));
  if (!context) return std::unexpected(exchange.failure(reason()));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // A client's default is to go on after a failed verification; with SSL_VERIFY_PEER the handshake
  // fails instead.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // The system's store honours SSL_CERT_FILE and SSL_CERT_DIR, as OpenSSL's tools do.
  const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(context.get())
                                     : SSL_CTX_load_verify_file(context.get(), ca_file.c_str());
  if (loaded != 1)
    return std::unexpected(exchange.failure(
        "cannot read " +
        (ca_file.empty() ? "the system's CA certificates" : "the CA file '" + ca_file + "'") + ": " +
        reason()));
  return context;
}

// The server's certificate must name `host`: an IP address as one, else as
// a DNS name, also sent for the server to choose its certificate by (SNI).
bool expect_name(SSL* ssl, const std::string& host) {
  // Only tests whether `host` parses as an address; 16 bytes hold an IPv6 one. SNI does not allow
  // IP addresses, so that branch sends none.
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1)
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace

void TlsSession::Free::operator()(ssl_st* ssl) const noexcept {
  SSL_free(ssl);
}

Result<TlsSession> TlsSession::start(const Fd& socket, const std::string& host, const std::string& ca_file,
                                     Exchange& exchange) {
  // An error left in the queue by earlier calls would mislead SSL_get_error() and be reported by
  // reason() as this session's.
  ERR_clear_error();
  exchange.what = "TLS handshake";
  auto made = context(ca_file, exchange);
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<ssl_st, Free> ssl(SSL_new(made->get()));  // holds a reference to the context
  // The name is set before SSL_connect() because it is checked during the handshake. SSL_set_fd()
  // does not take ownership of the descriptor, so the socket must stay open as long as the
  // session.
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1 || !expect_name(ssl.get(), host))
    return std::unexpected(exchange.failure(reason()));
  TlsSession session(std::move(ssl), socket.get());
  for (;;) {
    const int result = SSL_connect(session.ssl_.get());
    if (result == 1) return session;
    if (auto waited = session.wait(result, exchange); !waited) return std::unexpected(waited.error());
  }
}

Result<void> TlsSession::send(std::span<const std::uint8_t> bytes, Exchange& exchange) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    // After a wait `bytes` is unchanged, so the retry passes the same buffer and length, as
    // OpenSSL requires.
    const int result = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
    if (result == 1) {
      bytes = bytes.subspan(written);
      continue;
    }
    if (auto waited = wait(result, exchange); !waited) return waited;
  }
  return {};
}

Result<std::size_t> TlsSession::receive(std::span<std::uint8_t> block, Exchange& exchange) {
  for (;;) {
    std::size_t read = 0;
    const int result = SSL_read_ex(ssl_.get(), block.data(), block.size(), &read);
    if (result == 1) return read;
    // The peer's closing alert is a normal end, tested here because wait() would report it as a
    // failure. A connection cut without that alert goes to wait(), so a truncated reply is not
    // taken for a whole one.
    if (SSL_get_error(ssl_.get(), result) == SSL_ERROR_ZERO_RETURN) return 0;
    if (auto waited = wait(result, exchange); !waited) return std::unexpected(waited.error());
  }
}

Result<void> TlsSession::wait(int result, Exchange& exchange) const {
  const int error = SSL_get_error(ssl_.get(), result);
  // The direction comes from OpenSSL, not from the caller's operation: a handshake needs both in
  // turn.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    if (!exchange.wait(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, exchange.deadline))
      return std::unexpected(exchange.failure("timed out"));
    return {};
  }
  if (error == SSL_ERROR_SYSCALL && errno != 0 && ERR_peek_error() == 0)
    return std::unexpected(exchange.system_failure(errno));
  // Comes before the general reason, since the verification result says what was wrong with the
  // certificate. The queue is emptied here because reason() is not called on this path.
  if (const long verified = SSL_get_verify_result(ssl_.get()); verified != X509_V_OK) {
    ERR_clear_error();
    return std::unexpected(
        exchange.failure(std::string("certificate not trusted: ") + X509_verify_cert_error_string(verified)));
  }
  // With nothing queued, as when the peer drops the connection and errno is 0, the message is just
  // "failed".
  return std::unexpected(exchange.failure(reason()));
}

}  // namespace dovra_elf::cache_remote
