/*
 * Turns a manifest into bytes and back, and computes the digests by which file sets and directory
 * listings are compared. encode writes a magic, a version and counted sets of records; decode
 * reads the same fields in the same order and gives nullopt at the first one that does not fit, so
 * a caller gets a whole manifest or none. add keeps the sets newest first, telling repeats by
 * set_digest, which leaves the stat data out.
 */
#include "manifest.hpp"

#include <dirent.h>

#include <algorithm>
#include <string_view>

#include "frame.hpp"

namespace dovra_elf::cache_manifest {

namespace {

constexpr std::string_view kMagic = "DOVRAKM\n";
// Bumped whenever the layout or meaning changes: another version is a miss.
constexpr std::uint64_t kVersion = 3;
// Far above kMaxSets and any compile's file count, so a damaged count is
// refused before it allocates.
constexpr std::uint64_t kMaxRecords = 1 << 20;

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The order written here is the format: take_record must read it back field by field, and a change
// to either needs a new kVersion. The digest has a fixed size and so carries no length.
void put_record(std::vector<std::uint8_t>& out, const Recorded& r) {
  frame::put_text(out, r.path);
  out.push_back(static_cast<std::uint8_t>(r.kind));
  out.insert(out.end(), r.digest.begin(), r.digest.end());
  for (const std::uint64_t v : {r.state.dev, r.state.ino, r.state.size, std::uint64_t(r.state.mtime_ns),
                                std::uint64_t(r.state.ctime_ns)})
    frame::put_u64(out, v);
}

std::optional<Recorded> take_record(frame::Reader& in) {
  Recorded r;
  const auto path = in.bytes();
  const auto kind = in.take(1);
  const auto digest = in.take(Sha256::kSize);
  if (!path || !kind || !digest || (*kind)[0] > static_cast<std::uint8_t>(Recorded::Kind::Directory))
    return std::nullopt;
  // A compiler names no file by an empty path or one holding a NUL (which
  // would name another file once handed to the system).
  if (path->empty() || std::ranges::find(*path, std::uint8_t{0}) != path->end()) return std::nullopt;
  r.path.assign(path->begin(), path->end());
  // In range, since a kind above Directory, the last enumerator, was refused above. A new kind
  // appended to the enum needs that bound moved.
  r.kind = static_cast<Recorded::Kind>((*kind)[0]);
  std::ranges::copy(*digest, r.digest.begin());
  std::uint64_t v[5];
  for (auto& value : v) {
    const auto read = in.u64();
    if (!read) return std::nullopt;
    value = *read;
  }
  r.state = {v[0], v[1], v[2], std::int64_t(v[3]), std::int64_t(v[4])};
  return r;
}

}  // namespace

FileState state_of(const struct stat& st) {
  return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
          nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::vector<std::uint8_t> encode(const Manifest& manifest) {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  frame::put_u64(out, kVersion);
  frame::put_u64(out, manifest.sets.size());
  for (const FileSet& set : manifest.sets) {
    frame::put_u64(out, set.size());
    for (const Recorded& r : set) put_record(out, r);
  }
  return out;
}

std::optional<Manifest> decode(std::span<const std::uint8_t> bytes) {
  frame::Reader in(bytes);
  const auto magic = in.take(kMagic.size());
  if (!magic ||
      !std::ranges::equal(*magic, kMagic, [](std::uint8_t a, char b) { return a == std::uint8_t(b); }))
    return std::nullopt;
  // A failed read compares unequal to the version too, so this also catches a record cut short
  // after its magic.
  if (in.u64() != kVersion) return std::nullopt;
  const auto sets = in.u64();
  // encode writes as many sets as it is given, so a manifest that outgrew kMaxSets would be
  // refused here; add keeps it within the limit.
  if (!sets || *sets > kMaxSets) return std::nullopt;
  Manifest manifest;
  for (std::uint64_t i = 0; i < *sets; ++i) {
    const auto count = in.u64();
    if (!count || *count > kMaxRecords) return std::nullopt;
    FileSet set;
    for (std::uint64_t j = 0; j < *count; ++j) {
      auto r = take_record(in);
      if (!r) return std::nullopt;
      set.push_back(std::move(*r));
    }
    manifest.sets.push_back(std::move(set));
  }
  // Bytes left over after the last set mean the counts do not describe this record.
  if (!in.done()) return std::nullopt;
  return manifest;
}

std::optional<Sha256::Digest> listing_digest(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  // readdir promises no order, and the same names must give the same digest.
  std::ranges::sort(names);
  std::vector<std::uint8_t> record;
  frame::put_u64(record, names.size());
  for (const std::string& name : names) frame::put_text(record, name);
  Sha256 digest;
  digest.update(record);
  return digest.finalize();
}

Sha256::Digest set_digest(const FileSet& set) {
  std::vector<std::uint8_t> record;
  frame::put_u64(record, set.size());
  for (const Recorded& r : set) {
    frame::put_text(record, r.path);
    record.push_back(static_cast<std::uint8_t>(r.kind));
    record.insert(record.end(), r.digest.begin(), r.digest.end());
  }
  Sha256 digest;
  digest.update(record);
  return digest.finalize();
}

void add(Manifest& manifest, FileSet set) {
  const Sha256::Digest digest = set_digest(set);
  // Erased first, so that a set seen again moves to the front once, with its new stat data in
  // place of the old.
  std::erase_if(manifest.sets, [&](const FileSet& old) { return set_digest(old) == digest; });
  manifest.sets.insert(manifest.sets.begin(), std::move(set));
  // The oldest sets are at the back: a seventeenth pushes out the last.
  if (manifest.sets.size() > kMaxSets) manifest.sets.resize(kMaxSets);
}

}  // namespace dovra_elf::cache_manifest
