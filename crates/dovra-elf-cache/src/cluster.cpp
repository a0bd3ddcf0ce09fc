#include "cluster.hpp"

#include <algorithm>
#include <charconv>

namespace dovra_elf::cache_remote {

namespace {

constexpr std::uint16_t kSlots = 16384;
// Enough for a MOVED and an ASK during a reshard, and a failover's refresh.
constexpr int kHops = 5;
// Deeper than CLUSTER SLOTS nests (map, range, node, metadata) is no slot map.
constexpr int kDeepest = 6;

// One element of a RESP2 reply.
struct Element {
  char type = 0;  // '+', '-', ':', '$', '*'; 0 for nil
  std::string text;
  long long integer = 0;
  std::vector<Element> items;
};

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;

  // The next line without its CR LF; nullopt when it is not whole yet.
  std::optional<std::string_view> line() {
    const auto* begin = bytes.data() + at;
    const auto* end = bytes.data() + bytes.size();
    for (const auto* p = begin; p + 1 < end; ++p)
      if (p[0] == '\r' && p[1] == '\n') {
        at += static_cast<std::size_t>(p - begin) + 2;
        return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(p - begin));
      }
    return std::nullopt;
  }

  // nullopt: more bytes are needed.
  Result<std::optional<Element>> element(int depth) {
    if (depth > kDeepest) return bad("nested too deeply");
    const auto head = line();
    if (!head) return std::optional<Element>();
    if (head->empty()) return bad("an empty line");
    Element out{head->front(), {}, 0, {}};
    const std::string_view rest = head->substr(1);
    switch (out.type) {
      case '+':
      case '-': out.text = rest; return std::optional(std::move(out));
      case ':':
      case '$':
      case '*': break;
      default: return bad("not a Redis reply");
    }
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), out.integer);
    if (rest.empty() || error != std::errc{} || end != rest.data() + rest.size()) return bad("a malformed number");
    if (out.type == ':') return std::optional(std::move(out));
    if (out.integer == -1) return std::optional(Element{});
    if (out.integer < 0) return bad("a negative length");
    const auto length = static_cast<std::size_t>(out.integer);
    if (out.type == '$') {
      if (length > bytes.size() - at || bytes.size() - at - length < 2) return std::optional<Element>();
      if (bytes[at + length] != '\r' || bytes[at + length + 1] != '\n') return bad("a value without its CR LF");
      out.text.assign(reinterpret_cast<const char*>(bytes.data() + at), length);
      at += length + 2;
      return std::optional(std::move(out));
    }
    // Every element takes at least three bytes: a count past what is left
    // is read element by element, never reserved.
    for (std::size_t i = 0; i < length; ++i) {
      auto item = element(depth + 1);
      if (!item || !*item) return item;
      out.items.push_back(std::move(**item));
    }
    return std::optional(std::move(out));
  }

  static Result<std::optional<Element>> bad(std::string_view why) {
    return std::unexpected(ElfError::tool("slot map: " + std::string(why)));
  }
};

// "HOST:PORT" of a node element: [HOST, PORT, ID, ...].
std::optional<std::string> address_of(const Element& node, std::string_view asked) {
  if (node.type != '*' || node.items.size() < 2) return std::nullopt;
  const Element& host = node.items[0];
  const Element& port = node.items[1];
  if ((host.type != '$' && host.type != '+') || port.type != ':' || port.integer < 1 || port.integer > 65535)
    return std::nullopt;
  // An unknown address is the node that answered.
  const std::string_view name = host.text.empty() || host.text == "?" ? asked : std::string_view(host.text);
  if (name.empty() || name.find_first_of(" \r\n") != std::string_view::npos) return std::nullopt;
  return std::string(name) + ":" + std::to_string(port.integer);
}

bool is_slot(const Element& e) {
  return e.type == ':' && e.integer >= 0 && e.integer < kSlots;
}

// The address a MOVED or ASK line names: "MOVED SLOT HOST:PORT".
std::string redirect_target(std::string_view error) {
  const std::size_t space = error.rfind(' ');
  return space == std::string_view::npos ? std::string() : std::string(error.substr(space + 1));
}

}  // namespace

Result<std::optional<SlotMap>> parse_slot_map(std::span<const std::uint8_t> bytes, std::string_view asked) {
  Reader reader{bytes};
  auto top = reader.element(0);
  if (!top) return std::unexpected(top.error());
  if (!*top) return std::optional<SlotMap>();
  const Element& map = **top;
  if (map.type == '-') return std::unexpected(ElfError::tool("slot map: " + map.text.substr(0, 120)));
  if (map.type != '*') return std::unexpected(ElfError::tool("slot map: not an array"));
  SlotMap out;
  for (const Element& range : map.items) {
    if (range.type != '*' || range.items.size() < 3 || !is_slot(range.items[0]) || !is_slot(range.items[1]) ||
        range.items[0].integer > range.items[1].integer)
      return std::unexpected(ElfError::tool("slot map: a malformed range"));
    std::vector<std::string> nodes;
    for (std::size_t i = 2; i < range.items.size(); ++i) {
      auto address = address_of(range.items[i], asked);
      if (!address) return std::unexpected(ElfError::tool("slot map: a malformed node"));
      nodes.push_back(std::move(*address));
    }
    out.ranges.push_back({static_cast<std::uint16_t>(range.items[0].integer),
                          static_cast<std::uint16_t>(range.items[1].integer), nodes.front()});
    for (auto& node : nodes)
      if (std::ranges::find(out.nodes, node) == out.nodes.end()) out.nodes.push_back(std::move(node));
  }
  return std::optional(std::move(out));
}

std::uint16_t key_slot(std::string_view key) {
  if (const std::size_t open = key.find('{'); open != std::string_view::npos) {
    const std::size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  std::uint16_t crc = 0;
  for (const char c : key) {
    crc ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc % kSlots;
}

Cluster::Cluster(Endpoint seed) : seed_(std::move(seed)) {
  // The first seed is asked through the endpoint itself (it may be a Unix socket).
  seeds_.push_back(seed_.socket.empty() ? seed_.host + ":" + std::to_string(seed_.port) : seed_.socket);
  seeds_.insert(seeds_.end(), seed_.seeds.begin(), seed_.seeds.end());
}

ElfError Cluster::failure(std::string_view what, std::string_view why) const {
  return ElfError::tool(seed_.name() + "?cluster: " + std::string(what) + ": " + std::string(why));
}

Redis& Cluster::node(const std::string& address) {
  const auto found = nodes_.find(address);
  if (found != nodes_.end()) return *found->second;
  Endpoint endpoint = seed_;
  const std::size_t colon = address.rfind(':');
  endpoint.socket.clear();
  endpoint.host = address.substr(0, colon);
  std::from_chars(address.data() + colon + 1, address.data() + address.size(), endpoint.port);
  return *nodes_.emplace(address, std::make_unique<Redis>(std::move(endpoint))).first->second;
}

Result<void> Cluster::refresh(Clock::time_point deadline) {
  // The seeds first, the nodes the user named, in their order; once a node
  // failed, the nodes a map named first, as a seed may still name the node
  // that failed. A node that failed in this process is not asked again, but
  // for a seed, asked last.
  const auto down = [&](const std::string& address) { return std::ranges::find(down_, address) != down_.end(); };
  const auto seed = [&](const std::string& address) {
    return std::ranges::find(seeds_, address) != seeds_.end();
  };
  std::vector<std::string> order = down_.empty() ? seeds_ : known_;
  const std::vector<std::string>& then = down_.empty() ? known_ : seeds_;
  order.insert(order.end(), then.begin(), then.end());
  std::erase_if(order, [&](const std::string& address) { return down(address) && !seed(address); });
  std::ranges::stable_partition(order, [&](const std::string& address) { return !down(address); });
  Result<SlotMap> map = std::unexpected(failure("CLUSTER SLOTS", "no node to ask"));
  std::vector<std::string_view> asked;
  for (const std::string& address : order) {
    if (map || Clock::now() >= deadline) break;
    if (std::ranges::find(asked, address) != asked.end()) continue;
    asked.push_back(address);
    map = address == seeds_.front() ? Redis(seed_).slot_map(deadline) : node(address).slot_map(deadline);
    if (!map && !down(address)) down_.push_back(address);
  }
  if (!map) return std::unexpected(map.error());
  map_ = std::move(*map);
  for (const std::string& address : map_.nodes)
    if (std::ranges::find(known_, address) == known_.end()) known_.push_back(address);
  return {};
}

Result<Reply> Cluster::run(std::string_view what, Arguments arguments, std::string_view key,
                           std::uint64_t limit) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(seed_.timeout_ms);
  const std::uint16_t slot = key_slot(key);
  std::string asked;  // the node an ASK sent this command to
  std::optional<ElfError> last;
  for (int hop = 0; hop < kHops && Clock::now() < deadline; ++hop) {
    if (map_.ranges.empty())
      if (auto read = refresh(deadline); !read) return std::unexpected(read.error());
    std::string address = asked;
    if (address.empty())
      for (const SlotRange& range : map_.ranges)
        if (range.first <= slot && slot <= range.last) address = range.master;
    if (address.empty()) return std::unexpected(failure(what, "no node serves slot " + std::to_string(slot)));
    auto answered = node(address).call(what, arguments, limit, deadline, !asked.empty());
    asked.clear();
    if (!answered) {
      // A node down or failing over: the next map may name its replica.
      last = std::move(answered.error());
      down_.push_back(address);
      map_ = {};
      continue;
    }
    const std::string_view error = answered->error;
    if (error.empty()) return answered;
    const bool moved = error.starts_with("MOVED "), ask = error.starts_with("ASK ");
    if (!moved && !ask) return std::unexpected(failure(what, error));
    const std::string target = redirect_target(error);
    if (moved)
      if (auto read = refresh(deadline); !read) return std::unexpected(read.error());
    // A node the cluster does not name is no place to send a key, or to read one from.
    if (std::ranges::find(map_.nodes, target) == map_.nodes.end())
      return std::unexpected(failure(what, "redirected to " + target + ", outside the cluster"));
    if (ask) asked = target;
  }
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(failure(what, "timed out"));
}

Result<Value> Cluster::get(std::string_view key, std::uint64_t limit) {
  auto answered = run("GET", {bytes_of("GET"), bytes_of(key)}, key, limit);
  if (!answered) return std::unexpected(answered.error());
  return std::move(answered->value);
}

Result<void> Cluster::put(std::string_view key, std::span<const std::uint8_t> value) {
  auto answered = run("SET", {bytes_of("SET"), bytes_of(key), value}, key, 0);
  if (!answered) return std::unexpected(answered.error());
  return {};
}

Result<void> Cluster::remove(std::string_view key) {
  auto answered = run("DEL", {bytes_of("DEL"), bytes_of(key)}, key, 0);
  if (!answered) return std::unexpected(answered.error());
  return {};
}

}  // namespace dovra_elf::cache_remote
