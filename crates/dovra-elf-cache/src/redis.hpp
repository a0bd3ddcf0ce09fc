// The remote store on Redis: a small interface (get, put, remove) behind
// timeouts. Values are opaque bytes here; what they hold is checked above.
#pragma once

#include <dovra_elf/cache.hpp>
#include <optional>
#include <span>
#include <string_view>

struct redisContext;

namespace dovra_elf::cache_remote {

struct Endpoint {
  std::string host;  // empty for a Unix socket
  int port = 6379;
  std::string socket;
  int db = 0;
  std::string user, password;  // never shown in a message
  int connect_timeout_ms = 100, timeout_ms = 1000;
  bool read_only = false;
};

// The endpoint a redis:// or redis+unix:// URL names; a password file given
// in it is read here. An error never holds the password.
[[nodiscard]] Result<Endpoint> parse_url(std::string_view url);

class Redis {
 public:
  explicit Redis(Endpoint endpoint);
  Redis(Redis&&) noexcept;
  Redis& operator=(Redis&&) noexcept;
  ~Redis();

  [[nodiscard]] const Endpoint& endpoint() const noexcept { return endpoint_; }
  // nullopt when the key holds nothing.
  [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> get(const CacheKey& key);
  [[nodiscard]] Result<void> put(const CacheKey& key, std::span<const std::uint8_t> value);
  [[nodiscard]] Result<void> remove(const CacheKey& key);

 private:
  [[nodiscard]] Result<void> connect();
  Endpoint endpoint_;
  ::redisContext* context_ = nullptr;
};

}  // namespace dovra_elf::cache_remote
