#include "redis.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "files.hpp"

namespace dovra_elf::cache_remote {

namespace {

constexpr std::string_view kKeyPrefix = "dovra-elf:";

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

struct FreeReply {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, FreeReply>;

}  // namespace

Result<Endpoint> parse_url(std::string_view url) {
  Endpoint endpoint;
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

Redis::Redis(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
Redis::Redis(Redis&& other) noexcept
    : endpoint_(std::move(other.endpoint_)), context_(std::exchange(other.context_, nullptr)) {}
Redis& Redis::operator=(Redis&& other) noexcept {
  if (this != &other) {
    if (context_ != nullptr) redisFree(context_);
    endpoint_ = std::move(other.endpoint_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}
Redis::~Redis() {
  if (context_ != nullptr) redisFree(context_);
}

namespace {

timeval milliseconds(int ms) {
  return {ms / 1000, (ms % 1000) * 1000};
}

// The name a message shows: where, never who or with what password.
std::string shown(const Endpoint& e) {
  return e.socket.empty() ? "redis://" + e.host + ":" + std::to_string(e.port) : "redis+unix://" + e.socket;
}

ElfError failure(const Endpoint& endpoint, redisContext* context, std::string_view what) {
  const bool timed_out = context != nullptr && context->err == REDIS_ERR_IO &&
                         (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT);
  std::string why = context == nullptr ? "out of memory" : context->errstr;
  if (timed_out) why = "timed out";
  return ElfError::tool(shown(endpoint) + ": " + std::string(what) + ": " + why);
}

// Runs one command; a reply that is an error is a failure too (its text
// names the command, never an argument).
Result<Reply> command(const Endpoint& endpoint, redisContext* context, std::string_view what, int argc,
                      const char** argv, const std::size_t* lengths) {
  Reply reply(static_cast<redisReply*>(redisCommandArgv(context, argc, argv, lengths)));
  if (!reply) return std::unexpected(failure(endpoint, context, what));
  if (reply->type == REDIS_REPLY_ERROR) {
    const std::string text(reply->str, reply->len);
    // Redis's error replies never repeat an argument, so no password shows.
    return std::unexpected(
        ElfError::tool(shown(endpoint) + ": " + std::string(what) + ": " + text.substr(0, 120)));
  }
  return reply;
}

std::string key_name(const CacheKey& key) {
  return std::string(kKeyPrefix) + Sha256::hex(key);
}

}  // namespace

Result<void> Redis::connect() {
  if (context_ != nullptr) return {};
  const timeval connect_timeout = milliseconds(endpoint_.connect_timeout_ms);
  context_ = endpoint_.socket.empty()
                 ? redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, connect_timeout)
                 : redisConnectUnixWithTimeout(endpoint_.socket.c_str(), connect_timeout);
  const auto fail = [&](ElfError error) {
    if (context_ != nullptr) redisFree(std::exchange(context_, nullptr));
    return std::unexpected(std::move(error));
  };
  if (context_ == nullptr || context_->err != 0) return fail(failure(endpoint_, context_, "connect"));
  if (redisSetTimeout(context_, milliseconds(endpoint_.timeout_ms)) != REDIS_OK)
    return fail(failure(endpoint_, context_, "set the timeout"));
  if (!endpoint_.password.empty()) {
    const bool with_user = !endpoint_.user.empty();
    const char* argv[] = {"AUTH", with_user ? endpoint_.user.c_str() : endpoint_.password.c_str(),
                          endpoint_.password.c_str()};
    const std::size_t lengths[] = {4, with_user ? endpoint_.user.size() : endpoint_.password.size(),
                                   endpoint_.password.size()};
    if (auto reply = command(endpoint_, context_, "AUTH", with_user ? 3 : 2, argv, lengths); !reply)
      return fail(reply.error());
  }
  if (endpoint_.db != 0) {
    const std::string db = std::to_string(endpoint_.db);
    const char* argv[] = {"SELECT", db.c_str()};
    const std::size_t lengths[] = {6, db.size()};
    if (auto reply = command(endpoint_, context_, "SELECT", 2, argv, lengths); !reply)
      return fail(reply.error());
  }
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>> Redis::get(const CacheKey& key) {
  if (auto connected = connect(); !connected) return std::unexpected(connected.error());
  const std::string name = key_name(key);
  const char* argv[] = {"GET", name.c_str()};
  const std::size_t lengths[] = {3, name.size()};
  auto reply = command(endpoint_, context_, "GET", 2, argv, lengths);
  if (!reply) return std::unexpected(reply.error());
  if ((*reply)->type == REDIS_REPLY_NIL) return std::nullopt;
  if ((*reply)->type != REDIS_REPLY_STRING)
    return std::unexpected(ElfError::tool(shown(endpoint_) + ": GET: not a string"));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>((*reply)->str);
  return std::vector<std::uint8_t>(bytes, bytes + (*reply)->len);
}

Result<void> Redis::put(const CacheKey& key, std::span<const std::uint8_t> value) {
  if (auto connected = connect(); !connected) return std::unexpected(connected.error());
  const std::string name = key_name(key);
  const char* argv[] = {"SET", name.c_str(), reinterpret_cast<const char*>(value.data())};
  const std::size_t lengths[] = {3, name.size(), value.size()};
  if (auto reply = command(endpoint_, context_, "SET", 3, argv, lengths); !reply)
    return std::unexpected(reply.error());
  return {};
}

Result<void> Redis::remove(const CacheKey& key) {
  if (auto connected = connect(); !connected) return std::unexpected(connected.error());
  const std::string name = key_name(key);
  const char* argv[] = {"DEL", name.c_str()};
  const std::size_t lengths[] = {3, name.size()};
  if (auto reply = command(endpoint_, context_, "DEL", 2, argv, lengths); !reply)
    return std::unexpected(reply.error());
  return {};
}

}  // namespace dovra_elf::cache_remote
