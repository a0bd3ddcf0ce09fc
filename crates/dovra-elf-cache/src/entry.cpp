#include "entry.hpp"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "frame.hpp"

namespace dovra_elf::cache_entry {

namespace {

constexpr std::string_view kMagic = "DOVRAKC\n";
// Bumped whenever the layout changes: an entry of another version is a miss.
constexpr std::uint64_t kVersion = 2;
// magic, version, key, payload size, compressed size
constexpr std::size_t kHeader = kHeaderSize;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha256::Digest checksum(std::span<const std::uint8_t> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finalize();
}

// The match table's size for a payload of `size` bytes, 0 for zstd's own.
// For an input of at most 16 KiB zstd takes a table of up to 128 KiB, larger
// than for one of 64 KiB, and a compile's process pays for each of its pages
// when it is cleared: about 0.5 ms for a 12 KB object. A slot for every
// fourth byte compressed those as well.
int hash_bits(std::size_t size) {
  constexpr std::size_t kSmall = 16 * 1024;
  constexpr int kFewest = 10;
  if (size > kSmall) return 0;
  return std::max(static_cast<int>(std::bit_width(size)) - 2, kFewest);
}

}  // namespace

std::vector<std::uint8_t> encode(const CacheKey& key, const CacheEntry& entry, int level) {
  std::vector<std::uint8_t> payload;
  frame::put_bytes(payload, entry.out);
  frame::put_bytes(payload, entry.err);
  frame::put_u64(payload, entry.outputs.size());
  for (const auto& [name, data] : entry.outputs) {
    frame::put_text(payload, name);
    frame::put_bytes(payload, data);
  }
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  frame::put_u64(out, kVersion);
  out.insert(out.end(), key.begin(), key.end());
  frame::put_u64(out, payload.size());
  const std::size_t at = out.size() + 8;
  out.resize(at + ZSTD_compressBound(payload.size()) + Sha256::kSize);
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!context) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level);
  if (const int bits = hash_bits(payload.size()); bits != 0)
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_hashLog, bits);
  const std::size_t stored =
      ZSTD_compress2(context.get(), out.data() + at, out.size() - at, payload.data(), payload.size());
  // Cannot fail: the buffer holds zstd's bound, and zstd clamps the level.
  if (ZSTD_isError(stored) != 0) std::abort();
  out.resize(at + stored);
  std::vector<std::uint8_t> size;
  frame::put_u64(size, stored);
  std::ranges::copy(size, out.begin() + static_cast<std::ptrdiff_t>(at - 8));
  const auto sum = checksum(out);
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

std::optional<CacheEntry> decode(const CacheKey& key, std::span<const std::uint8_t> bytes,
                                 std::uint64_t limit) {
  if (bytes.size() < kHeader + Sha256::kSize) return std::nullopt;  // truncated
  const auto body = bytes.first(bytes.size() - Sha256::kSize);
  frame::Reader header(body);
  if (const auto magic = header.take(kMagic.size()); !std::ranges::equal(*magic, bytes_of(kMagic)))
    return std::nullopt;                                                        // foreign
  if (header.u64() != kVersion) return std::nullopt;                            // another version
  if (!std::ranges::equal(*header.take(key.size()), key)) return std::nullopt;  // another key's
  const auto payload_size = header.u64(), stored_size = header.u64();
  if (stored_size != header.left()) return std::nullopt;  // truncated or padded
  const auto sum = checksum(body);
  if (std::memcmp(sum.data(), bytes.data() + body.size(), sum.size()) != 0) return std::nullopt;  // corrupt
  const auto stored = *header.take(*stored_size);
  // A payload is never taken larger than the store may hold: a small value
  // that declares gigabytes costs nothing.
  if (*payload_size > limit || ZSTD_getFrameContentSize(stored.data(), stored.size()) != *payload_size)
    return std::nullopt;
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(*payload_size));
  const std::size_t made = ZSTD_decompress(payload.data(), payload.size(), stored.data(), stored.size());
  if (ZSTD_isError(made) != 0 || made != payload.size()) return std::nullopt;

  // The checksum held, so what follows was written by encode(); still, every
  // length is checked before it is used.
  header = frame::Reader(payload);
  CacheEntry entry;
  const auto out = header.bytes(), err = header.bytes();
  const auto count = header.u64();
  if (!out || !err || !count || *count > header.left()) return std::nullopt;
  entry.out.assign(out->begin(), out->end());
  entry.err.assign(err->begin(), err->end());
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto name = header.bytes(), data = header.bytes();
    if (!name || !data) return std::nullopt;
    entry.outputs.emplace_back(std::string(name->begin(), name->end()),
                               std::vector<std::uint8_t>(data->begin(), data->end()));
  }
  if (!header.done()) return std::nullopt;
  return entry;
}

// HMAC-SHA256 (RFC 2104) over SHA256_*, by hand: libcrypto's HMAC() brings
// its whole provider machinery into the executable, whose relocation at
// start-up cost every cache hit about a millisecond.
Sha256::Digest sign(std::span<const std::uint8_t> secret, const CacheKey& key,
                    std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> padded{};
  if (secret.size() > kBlock) {
    Sha256 shortened;
    shortened.update(secret);
    const auto digest = shortened.finalize();
    std::memcpy(padded.data(), digest.data(), digest.size());
  } else if (!secret.empty()) {
    std::memcpy(padded.data(), secret.data(), secret.size());
  }
  std::array<std::uint8_t, kBlock> inner_pad, outer_pad;
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner_pad[i] = padded[i] ^ 0x36;
    outer_pad[i] = padded[i] ^ 0x5c;
  }
  // The key is fixed-size, so key || bytes frames itself.
  Sha256 inner;
  inner.update(inner_pad);
  inner.update(key);
  inner.update(bytes);
  Sha256 outer;
  outer.update(outer_pad);
  outer.update(inner.finalize());
  return outer.finalize();
}

std::optional<std::uint64_t> payload_size(std::span<const std::uint8_t> header) {
  frame::Reader reader(header);
  const auto magic = reader.take(kMagic.size());
  if (!magic || !std::ranges::equal(*magic, bytes_of(kMagic)) || reader.u64() != kVersion || !reader.take(32))
    return std::nullopt;
  return reader.u64();
}

}  // namespace dovra_elf::cache_entry
