// The remote store's readers of what a server sends: an HTTP reply and a
// Redis Cluster's slot map. An HTTP reply fed in pieces reads as it does
// whole, and never holds a body past its limit; a slot map is nothing yet, an
// error, or ranges within the 16384 slots whose masters are among its nodes.
// The first byte picks the reader (even: HTTP); for HTTP the next two say
// where the reply is cut.
#include <algorithm>
#include <cstdlib>

#include "cluster.hpp"
#include "http.hpp"

namespace {

namespace remote = dovra_elf::cache_remote;

constexpr std::uint64_t kLimit = 4096;

struct Read {
  bool failed = false;
  remote::HttpReader::Step step = remote::HttpReader::Step::More;
  int status = 0;
  std::vector<std::uint8_t> body;
  friend bool operator==(const Read&, const Read&) = default;
};

Read read_reply(std::span<const std::uint8_t> bytes, std::size_t cut) {
  remote::HttpReader reader(kLimit, true);
  Read out;
  Read failed;
  failed.failed = true;
  for (const auto piece : {bytes.first(cut), bytes.subspan(cut)}) {
    const auto step = reader.feed(piece);
    if (!step) return failed;
    out.step = *step;
    if (*step != remote::HttpReader::Step::More) break;
  }
  if (out.step == remote::HttpReader::Step::More) {
    const auto step = reader.closed();
    if (!step) return failed;
    out.step = *step;
  }
  if (reader.body().size() > kLimit) std::abort();
  out.status = reader.status();
  out.body = std::move(reader.body());
  return out;
}

void slot_map(std::span<const std::uint8_t> bytes) {
  const auto map = remote::parse_slot_map(bytes, "127.0.0.1");
  if (!map || !*map) return;
  for (const auto& range : (*map)->ranges)
    if (range.first > range.last || range.last >= 16384 ||
        std::ranges::find((*map)->nodes, range.master) == (*map)->nodes.end())
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  if (data[0] % 2 == 1) {
    slot_map(std::span(data + 1, size - 1));
    return 0;
  }
  const std::span<const std::uint8_t> reply(data + 3, size - 3);
  const std::size_t cut = (std::size_t{data[1]} << 8 | data[2]) % (reply.size() + 1);
  if (read_reply(reply, cut) != read_reply(reply, reply.size())) std::abort();
  return 0;
}
