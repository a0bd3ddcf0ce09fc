// The cache's readers of what others wrote: entries from the store (the same
// bytes a remote value holds) and remote URLs. Whatever the bytes, a lookup
// ends, allocates no more than the store's limit for a payload, and returns
// either nothing or an entry no larger than that limit; an entry put is read
// back equal. A manifest (what the compiles under one key read) decodes to
// nothing or to one that encodes to the same bytes, and adding a set keeps it
// bounded. The observer's records of a few processes decode to a verdict and
// paths drawn from them, none empty. Each reader is one row of kTargets: a new
// reader is one more row.
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <dovra_elf/cache.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../observe/records.hpp"
#include "fuzz_input.hpp"
#include "manifest.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = 1 << 20;
constexpr dovra_elf::CacheKey kKey{0x5a, 0x17};

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "dovra-elf-cache-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { fs::remove_all(scratch()); });
    return fs::path(pattern);
  }();
  return dir;
}

dovra_elf::Cache& cache() {
  static dovra_elf::Cache opened = [] {
    dovra_elf::CacheOptions options;
    options.directory = scratch();
    options.max_size = kLimit;
    options.remote = std::vector<std::string>{};
    auto made = dovra_elf::Cache::open(options);
    if (!made) std::abort();
    return std::move(*made);
  }();
  return opened;
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

std::uint64_t entry_size(const dovra_elf::CacheEntry& entry) {
  std::uint64_t size = entry.out.size() + entry.err.size();
  for (const auto& [name, data] : entry.outputs) size += name.size() + data.size();
  return size;
}

// `bytes` as the stored entry of kKey; what a lookup then finds.
void look_up(std::string_view bytes) {
  const std::string hex = dovra_elf::Sha256::hex(kKey);
  fs::create_directories(scratch() / hex.substr(0, 2));
  std::ofstream(scratch() / hex.substr(0, 2) / hex.substr(2), std::ios::binary) << bytes;
  if (const auto found = cache().fetch(kKey); found && entry_size(found->entry) > kLimit) std::abort();
}

void raw_entry(fuzz::Input& in) {
  look_up(in.rest());
}

// An entry whose header and checksum hold, so that the fuzzer reaches the
// payload: a declared size it chooses, and zstd's frame of its bytes (or the
// bytes as they are).
void framed_entry(fuzz::Input& in) {
  const std::uint64_t declared = in.number<std::uint32_t>() % (2 * kLimit);
  const bool compress = in.byte() % 2 == 0;
  const std::string_view payload = in.rest();
  std::string stored(payload);
  if (compress) {
    stored.resize(ZSTD_compressBound(payload.size()));
    stored.resize(ZSTD_compress(stored.data(), stored.size(), payload.data(), payload.size(), 1));
  }
  std::string bytes = "DOVRAKC\n";
  put_u64(bytes, 2);
  bytes.append(reinterpret_cast<const char*>(kKey.data()), kKey.size());
  put_u64(bytes, declared);
  put_u64(bytes, stored.size());
  bytes += stored;
  dovra_elf::Sha256 sum;
  sum.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  const auto digest = sum.finalize();
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  look_up(bytes);
}

void round_trip(fuzz::Input& in) {
  dovra_elf::CacheEntry entry;
  const auto take = [&] {
    const std::string_view b = in.bytes(in.byte());
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  entry.out = take();
  entry.err = take();
  for (int n = in.byte() % 4; n > 0; --n) {
    const auto name = take();
    entry.outputs.emplace_back(std::string(name.begin(), name.end()), take());
  }
  cache().put(kKey, entry);
  const auto found = cache().fetch(kKey);
  if (!found || found->entry != entry) std::abort();
}

void remote_url(fuzz::Input& in) {
  dovra_elf::CacheOptions options;
  options.directory = scratch();
  options.remote = std::vector<std::string>{std::string(in.rest())};
  (void)dovra_elf::Cache::open(options);
}

void manifest(fuzz::Input& in) {
  namespace m = dovra_elf::cache_manifest;
  const std::string_view bytes = in.rest();
  const std::span stored(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  auto decoded = m::decode(stored);
  if (!decoded) return;
  if (decoded->sets.size() > m::kMaxSets || !std::ranges::equal(m::encode(*decoded), stored)) std::abort();
  for (const m::FileSet& set : decoded->sets)
    for (const m::Recorded& r : set)
      if (r.path.empty() || r.path.find('\0') != std::string::npos) std::abort();
  if (decoded->sets.empty()) return;
  m::FileSet again = decoded->sets.back();
  m::add(*decoded, again);
  if (decoded->sets.size() > m::kMaxSets || decoded->sets.front() != again) std::abort();
}

void records(fuzz::Input& in) {
  namespace o = dovra_elf::cache_observe;
  o::Records files;
  const int processes = 1 + in.byte() % 3;
  for (int pid = 1; pid <= processes; ++pid) {
    const std::string_view bytes = pid == processes ? in.rest() : in.bytes(in.number<std::uint16_t>());
    files.emplace(pid, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  const o::Observed seen = o::decode(files, 1, "/work");
  std::size_t total = 0;
  for (const auto& [pid, bytes] : files) total += bytes.size();
  for (const auto* paths : {&seen.read, &seen.absent, &seen.listed, &seen.written, &seen.removed})
    for (const std::string& path : *paths)
      if (path.empty() || path.size() > 2 * total + 1) std::abort();  // a name, joined at most to a directory
  if (seen.reads.size() < seen.read.size() || seen.writes.size() < seen.written.size()) std::abort();
}

constexpr void (*kTargets[])(fuzz::Input&) = {raw_entry, framed_entry, round_trip, remote_url, manifest, records};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  kTargets[in.byte() % std::size(kTargets)](in);
  return 0;
}
