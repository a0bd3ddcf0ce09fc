// The remote store on Redis: a small interface (get, put, remove) over a
// client of its own, so that every exchange keeps to one deadline and no
// reply is read past the size its caller will take. Values are opaque bytes
// here; what they hold is checked above.
#pragma once

#include <cstdint>
#include <dovra_elf/cache.hpp>
#include <dovra_elf/file.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra_elf::cache_remote {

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

  // Where, never who or with what password: the name messages and the
  // statistics show, and the name shards are spread by.
  [[nodiscard]] std::string name() const;
};

// The endpoint a redis:// or redis+unix:// URL names; a password file given
// in it is read here. An error never holds the password.
[[nodiscard]] Result<Endpoint> parse_url(std::string_view url);

// What a GET found.
struct Value {
  enum class State : std::uint8_t { Nil, Bytes, TooLarge };
  State state = State::Nil;
  std::vector<std::uint8_t> bytes;
  std::uint64_t announced = 0;  // the length the server announced
};

struct Exchange;

class Redis {
 public:
  explicit Redis(Endpoint endpoint);

  [[nodiscard]] const Endpoint& endpoint() const noexcept { return endpoint_; }
  // A value longer than `limit` is not read: TooLarge, and the connection is
  // dropped with the rest of the reply.
  [[nodiscard]] Result<Value> get(std::string_view key, std::uint64_t limit);
  [[nodiscard]] Result<void> put(std::string_view key, std::span<const std::uint8_t> value);
  [[nodiscard]] Result<void> remove(std::string_view key);

 private:
  [[nodiscard]] Result<void> connect(Exchange& exchange);
  Endpoint endpoint_;
  Fd socket_;
};

}  // namespace dovra_elf::cache_remote
