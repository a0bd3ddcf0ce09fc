// A remote store behind one small interface (get, put, remove), whatever
// speaks to it: one Redis server, a Redis Cluster, or an HTTP server. Each
// keeps to its deadlines and never reads a value past its caller's limit.
#pragma once

#include <cstdint>
#include <dovra_elf/error.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra_elf::cache_remote {

// How long a remote that failed is left alone first; it doubles with each
// failure in a row, kBackoffDoublings times at most (30 s to 8 min).
inline constexpr int kDefaultBackoffMs = 30'000;
inline constexpr int kBackoffDoublings = 4;

// What a GET found.
struct Value {
  enum class State : std::uint8_t { Nil, Bytes, TooLarge };
  State state = State::Nil;
  std::vector<std::uint8_t> bytes;
  std::uint64_t announced = 0;  // the length the server announced
};

class Remote {
 public:
  virtual ~Remote() = default;
  [[nodiscard]] virtual Result<Value> get(std::string_view key, std::uint64_t limit) = 0;
  [[nodiscard]] virtual Result<void> put(std::string_view key, std::span<const std::uint8_t> value) = 0;
  [[nodiscard]] virtual Result<void> remove(std::string_view key) = 0;
};

// A remote as a URL names it: what speaks to it, and the settings the store
// keeps for it.
struct Opened {
  std::unique_ptr<Remote> remote;
  std::string name;  // where, never who or with what secret
  bool read_only = false;
  int backoff_ms = kDefaultBackoffMs;
};

// redis://, redis+unix:// (with ?cluster, a Redis Cluster) or http://. Files
// the URL names (a password, a token) are read here; nothing is connected.
[[nodiscard]] Result<Opened> open(std::string_view url);

// A Redis Cluster's map of hash slots: each range and the address
// ("HOST:PORT") of its master, and every node the cluster named.
struct SlotRange {
  std::uint16_t first = 0, last = 0;
  std::string master;
};
struct SlotMap {
  std::vector<SlotRange> ranges;
  std::vector<std::string> nodes;  // masters and replicas
};

// The slot map in a CLUSTER SLOTS reply at the start of `bytes`; nullopt when
// the reply is not whole yet. `asked` stands in for a node's empty address
// (the node that answered).
[[nodiscard]] Result<std::optional<SlotMap>> parse_slot_map(std::span<const std::uint8_t> bytes,
                                                            std::string_view asked);

// The cluster's hash slot of `key`: CRC16 (XMODEM) of the key, or of its
// first non-empty {tag}, modulo 16384.
[[nodiscard]] std::uint16_t key_slot(std::string_view key);

}  // namespace dovra_elf::cache_remote
