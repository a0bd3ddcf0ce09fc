// apply_relocation, align, align_address, read_u32 and write against their
// definitions, on images of 0 to 16 bytes and places biased to the edges.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "lib.hpp"

namespace {

using fuzz::require;

__extension__ using Wide = unsigned __int128;

constexpr std::size_t kMaxOffset = std::numeric_limits<std::size_t>::max();

// What each assigned type stores: `count` bytes at the place; for
// instruction words only the `mask` bits change.
struct Stored {
  std::size_t count;
  std::uint32_t mask;  // 0: a datum of `count` bytes
  unsigned shift;
  bool relative;
};

bool assigned(std::uint32_t type) {
  return type <= 9 || (type >= 14 && type <= 17);
}

Stored stored(std::uint32_t type) {
  switch (type) {
    case 1: return {1, 0, 0, false};
    case 2: return {2, 0, 0, false};
    case 3: return {4, 0xfffff, 0, false};
    case 4: return {4, 0, 0, false};
    case 5: return {8, 0, 0, false};
    case 6: return {2, 0, 2, true};
    case 7: return {4, 0x3ffff, 2, false};
    case 8: return {4, 0x7ffff, 2, false};
    case 9: return {4, 0xf0fff, 2, true};
    case 14: return {2, 0, 3, false};
    case 15: return {2, 0, 4, false};
    case 16: return {2, 0, 5, false};
    case 17: return {4, 0x1fffff, 0, false};
    default: return {0, 0, 0, false};
  }
}

std::size_t offset_for(fuzz::Input& in, std::size_t length) {
  switch (in.byte() % 4) {
    case 0: return length + (in.byte() % 10) - 8;  // length - 8 .. length + 1, wrapping below 0
    case 1: return kMaxOffset - in.byte() % 4;
    case 2: return in.byte() % 20;
    default: return in.number<std::uint64_t>();
  }
}

std::uint64_t little_endian(const std::vector<std::uint8_t>& image, std::size_t offset, std::size_t count) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < count; ++i) v |= std::uint64_t{image[offset + i]} << (8 * i);
  return v;
}

bool is_lower_hex_without_leading_zeros(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  for (const char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return digits.size() <= 16;
}

void check_relocation(fuzz::Input& in) {
  std::vector<std::uint8_t> image(in.byte() % 17);
  for (auto& b : image) b = in.byte();
  const std::size_t offset = offset_for(in, image.size());
  const std::uint8_t pick = in.byte();
  const std::uint32_t type = pick < 200 ? pick % 21u : in.number<std::uint32_t>();
  const std::uint64_t value = in.byte() % 2 ? in.number<std::uint64_t>() : in.number<std::uint32_t>();
  const std::uint32_t base = in.byte() % 2 ? in.number<std::uint32_t>() : 0;

  const std::vector<std::uint8_t> before = image;
  const auto result = dovra_elf::apply_relocation(image, offset, type, value, base);
  if (!result) {
    require(image == before);
    require(result.error().kind() == dovra_elf::ElfError::Kind::Link);
    const std::string message = result.error().message();
    const std::string unknown = "unknown Ostrel relocation " + std::to_string(type);
    const std::string value_prefix = "unrepresentable relocation type " + std::to_string(type) + " value 0x";
    if (message == unknown) return require(!assigned(type));
    require(assigned(type));
    if (message == "relocation outside section") return;
    require(message.starts_with(value_prefix));
    require(is_lower_hex_without_leading_zeros(std::string_view(message).substr(value_prefix.size())));
    return;
  }

  require(assigned(type));
  if (type == 0) return require(image == before);
  const Stored s = stored(type);
  require(offset <= image.size() && image.size() - offset >= s.count);
  for (std::size_t i = 0; i < image.size(); ++i)
    if (i < offset || i - offset >= s.count) require(image[i] == before[i]);
  const std::uint64_t quantity = ((s.relative ? value - base : value) >> s.shift);
  const std::uint64_t now = little_endian(image, offset, s.count);
  if (s.mask == 0) return require(now == quantity);
  const auto old = static_cast<std::uint32_t>(little_endian(before, offset, 4));
  const auto word = static_cast<std::uint32_t>(now);
  require((word & ~s.mask) == (old & ~s.mask));
  const std::uint64_t field = type == 9 ? (word & 0xfff) | (word >> 16 & 0xf) << 12 : word & s.mask;
  require(field == quantity);
}

void check_alignment(fuzz::Input& in) {
  const std::uint64_t value = in.number<std::uint64_t>();
  const std::uint64_t alignment =
      in.byte() % 2 ? std::uint64_t{1} << (in.byte() % 64) : in.number<std::uint64_t>();
  const bool power = alignment != 0 && (alignment & (alignment - 1)) == 0;
  const auto aligned = dovra_elf::align(value, alignment);
  if (!power) {
    require(!aligned && aligned.error().message() == "non-power-of-two section alignment");
  } else {
    const Wide expected = (Wide{value} + alignment - 1) / alignment * alignment;
    if (expected > std::numeric_limits<std::uint64_t>::max()) {
      require(!aligned && aligned.error().message() == "alignment overflow");
    } else {
      require(aligned && *aligned == expected);
    }
  }
  const auto address = static_cast<std::uint32_t>(value);
  const auto aligned_address = dovra_elf::align_address(address, alignment);
  if (!power)
    return require(!aligned_address &&
                   aligned_address.error().message() == "non-power-of-two section alignment");
  const Wide expected = (Wide{address} + alignment - 1) / alignment * alignment;
  if (expected > 0xffffffff)
    return require(!aligned_address && aligned_address.error().message() == "aligned address overflow");
  require(aligned_address && *aligned_address == expected);
}

void check_access(fuzz::Input& in) {
  std::vector<std::uint8_t> image(in.byte() % 17);
  for (auto& b : image) b = in.byte();
  const std::size_t offset = offset_for(in, image.size());
  const bool fits4 = offset <= image.size() && image.size() - offset >= 4;
  const auto word = dovra_elf::read_u32(image, offset);
  require(word.has_value() == fits4);
  if (word) require(*word == little_endian(image, offset, 4));

  const std::string_view bytes = in.bytes(in.byte() % 10);
  const std::vector<std::uint8_t> before = image;
  const auto written = dovra_elf::write(
      image, offset, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const bool fits = offset <= image.size() && image.size() - offset >= bytes.size();
  require(written.has_value() == fits);
  if (!written) return require(image == before && written.error().message() == "relocation outside section");
  for (std::size_t i = 0; i < image.size(); ++i) {
    const bool inside = i >= offset && i - offset < bytes.size();
    require(image[i] == (inside ? static_cast<std::uint8_t>(bytes[i - offset]) : before[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 3) {
    case 0: check_relocation(in); break;
    case 1: check_alignment(in); break;
    default: check_access(in); break;
  }
  return 0;
}
