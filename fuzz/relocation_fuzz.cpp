// apply_relocation and apply_relocations against the plain model of the
// relocation types, exact bytes and messages, the batch on every instruction
// set's path against the portable one; align, align_address, read_u32 and
// write against their definitions; on images of 0 to 16 bytes and places
// biased to the edges.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <dovra_elf/lib.hpp>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "relocation_model.hpp"
#include "relocation_paths.hpp"

namespace {

using fuzz::require;

__extension__ using Wide = unsigned __int128;

constexpr std::size_t kMaxOffset = std::numeric_limits<std::size_t>::max();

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

// The batch on every path this machine runs: the portable path's bytes, and
// its index and error on a refusal.
void check_paths(const std::vector<std::uint8_t>& initial, std::span<const dovra_elf::Relocation> batch,
                 std::uint32_t base) {
  std::vector<std::uint8_t> portable = initial;
  const auto expected =
      dovra_elf::apply_relocations_on(dovra_elf::RelocationPath::Portable, portable, batch, base);
  for (const dovra_elf::RelocationPath path : dovra_elf::relocation_paths()) {
    std::vector<std::uint8_t> image = initial;
    const auto result = dovra_elf::apply_relocations_on(path, image, batch, base);
    require(result.has_value() == expected.has_value() && image == portable);
    if (!result) require(result.error() == expected.error());
  }
}

void check_relocation(fuzz::Input& in) {
  std::vector<std::uint8_t> image(in.byte() % 17);
  for (auto& b : image) b = in.byte();
  const std::size_t offset = offset_for(in, image.size());
  const std::uint8_t pick = in.byte();
  const std::uint32_t type = pick < 200 ? pick % 21u : in.number<std::uint32_t>();
  const std::uint64_t value = in.byte() % 2 ? in.number<std::uint64_t>() : in.number<std::uint32_t>();
  const std::uint32_t base = in.byte() % 2 ? in.number<std::uint32_t>() : 0;

  const model::Modelled expected = model::apply(image, offset, type, value, base);
  const std::vector<std::uint8_t> before = image;
  // The batch's own quick test must accept and refuse exactly as the single call does.
  std::vector<std::uint8_t> batched = image;
  const dovra_elf::Relocation one[] = {{offset, type, value}};
  const auto batch = dovra_elf::apply_relocations(batched, one, base);
  check_paths(image, one, base);
  const auto result = dovra_elf::apply_relocation(image, offset, type, value, base);
  require(result.has_value() == expected.image.has_value());
  require(batch.has_value() == result.has_value() && batched == image);
  if (result) return require(image == *expected.image);
  require(image == before);
  require(result.error().kind() == dovra_elf::ElfError::Kind::Link);
  require(result.error().message() == expected.error);
  require(batch.error().index == 0 && batch.error().error == result.error());
}

// A batch of up to 20 relocations (past a group of eight and what is left
// over) against the model applying them in order: the same bytes, or the
// first refusal's index and message with the image unchanged; and on every
// path as on the portable one. It starts at any of the eight places within a
// cache line, as the SIMD paths take the relocations before the first on a
// line's start apart from the rest.
void check_batch(fuzz::Input& in) {
  std::vector<std::uint8_t> image(in.byte() % 17);
  for (auto& b : image) b = in.byte();
  const std::uint32_t base = in.byte() % 2 ? in.number<std::uint32_t>() : 0;
  std::vector<dovra_elf::Relocation> storage(7 + 20);
  const std::size_t start = in.byte() % 8;
  const std::span<dovra_elf::Relocation> batch(storage.data() + start, 1 + in.byte() % 20);
  for (auto& r : batch) {
    r.offset = offset_for(in, image.size());
    const std::uint8_t pick = in.byte();
    r.type = pick < 200 ? pick % 21u : in.number<std::uint32_t>();
    r.value = in.byte() % 2 ? in.number<std::uint64_t>() : in.number<std::uint32_t>();
  }

  std::vector<std::uint8_t> expected = image;
  std::size_t refused = batch.size();
  std::string error;
  for (std::size_t i = 0; i < batch.size() && refused == batch.size(); ++i) {
    const model::Modelled step = model::apply(expected, batch[i].offset, batch[i].type, batch[i].value, base);
    if (step.image) {
      expected = *step.image;
    } else {
      refused = i;
      error = step.error;
    }
  }
  const std::vector<std::uint8_t> before = image;
  check_paths(image, batch, base);
  const auto result = dovra_elf::apply_relocations(image, batch, base);
  require(result.has_value() == (refused == batch.size()));
  if (result) return require(image == expected);
  require(image == before);
  require(result.error().index == refused && result.error().error.message() == error);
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
  switch (in.byte() % 4) {
    case 0: check_relocation(in); break;
    case 1: check_alignment(in); break;
    case 2: check_batch(in); break;
    default: check_access(in); break;
  }
  return 0;
}
