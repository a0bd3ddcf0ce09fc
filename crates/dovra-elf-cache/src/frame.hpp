// Length-prefixed little-endian records: what the key hashes and what an
// entry holds. A writer appends; a reader checks every length against what
// is left before it takes a byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace dovra_elf::frame {

// Shifting puts the lowest byte first on any machine: 258 becomes 02 01 and six zeros.
inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length in front keeps neighbouring fields apart: "ab", "c" and "a", "bc" give different
// bytes.
inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  put_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  // With fewer than 8 bytes left, nothing is consumed.
  std::optional<std::uint64_t> u64() {
    if (rest_.size() < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{rest_[static_cast<std::size_t>(i)]} << (8 * i);
    rest_ = rest_.subspan(8);
    return v;
  }

  // The size is compared as 64 bits before it is narrowed. The span returned points into the
  // caller's buffer, which must outlive it.
  std::optional<std::span<const std::uint8_t>> take(std::uint64_t size) {
    if (size > rest_.size()) return std::nullopt;
    const auto taken = rest_.first(static_cast<std::size_t>(size));
    rest_ = rest_.subspan(static_cast<std::size_t>(size));
    return taken;
  }

  // If the length can be read but its bytes are not all there, the 8 bytes of length stay
  // consumed, so the call cannot be repeated from the same place.
  std::optional<std::span<const std::uint8_t>> bytes() {
    const auto size = u64();
    return size ? take(*size) : std::nullopt;
  }

  [[nodiscard]] bool done() const { return rest_.empty(); }
  [[nodiscard]] std::size_t left() const { return rest_.size(); }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace dovra_elf::frame
