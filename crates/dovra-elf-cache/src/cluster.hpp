// The remote store on a Redis Cluster: keys go to the master of their hash
// slot, as the cluster's own clients send them. MOVED refreshes the slot map
// and ASK is followed once, each only to a node the cluster itself names; a
// node that fails refreshes the map, so that a replica promoted in its place
// takes over.
#pragma once

#include <map>
#include <memory>

#include "redis.hpp"

namespace dovra_elf::cache_remote {

class Cluster final : public Remote {
 public:
  explicit Cluster(Endpoint seed);

  [[nodiscard]] Result<Value> get(std::string_view key, std::uint64_t limit) override;
  [[nodiscard]] Result<void> put(std::string_view key, std::span<const std::uint8_t> value) override;
  [[nodiscard]] Result<void> remove(std::string_view key) override;

 private:
  [[nodiscard]] Result<Reply> run(std::string_view what, Arguments arguments, std::string_view key,
                                  std::uint64_t limit);
  [[nodiscard]] Result<void> refresh(Clock::time_point deadline);
  [[nodiscard]] ElfError failure(std::string_view what, std::string_view why) const;
  Redis& node(const std::string& address);

  Endpoint seed_;
  std::vector<std::string> seeds_;  // "HOST:PORT" (a socket's path for a Unix one), the endpoint's first
  SlotMap map_;                     // empty until read, and after a node failed
  std::vector<std::string> known_;  // every node a map named, to read the next map from
  std::vector<std::string> down_;   // the nodes that failed in this process
  std::map<std::string, std::unique_ptr<Redis>, std::less<>> nodes_;
};

}  // namespace dovra_elf::cache_remote
