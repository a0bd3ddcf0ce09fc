#include "remote.hpp"

#include "cluster.hpp"
#include "http.hpp"

namespace dovra_elf::cache_remote {

Result<Opened> open(std::string_view url) {
  if (url.starts_with("http://") || url.starts_with("https://")) {
    auto endpoint = parse_http_url(url);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    // The name and settings are copied out first, since the next line moves the endpoint into the
    // client.
    Opened opened{nullptr, endpoint->name(), endpoint->server.read_only, endpoint->server.backoff_ms};
    opened.remote = std::make_unique<Http>(std::move(*endpoint));
    return opened;
  }
  auto endpoint = parse_url(url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  Opened opened{nullptr, endpoint->name(), endpoint->read_only, endpoint->backoff_ms};
  if (endpoint->cluster) {
    if (endpoint->db != 0) return std::unexpected(ElfError::tool("remote URL: a Redis Cluster has no database but 0"));
    opened.name += "?cluster";
    opened.remote = std::make_unique<Cluster>(std::move(*endpoint));
  } else {
    opened.remote = std::make_unique<Redis>(std::move(*endpoint));
  }
  return opened;
}

}  // namespace dovra_elf::cache_remote
