#include "store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string>

#include "files.hpp"

namespace dovra_elf::cache_store {

namespace {

constexpr std::string_view kCounterNames[kCounters] = {"hits",          "misses",      "remote_hits",
                                                       "remote_errors", "uncacheable", "bytes"};
// A temporary older than this was left by a process that died while writing.
constexpr std::time_t kStaleTemporary = 3600;

bool is_fan_out(const std::string& name) {
  return name.size() == 2 &&
         std::ranges::all_of(name, [](char c) { return std::isxdigit(c) && !std::isupper(c); });
}

Counters parse(std::string_view text) {
  Counters counters{};
  for (std::size_t i = 0; i < kCounters; ++i) {
    const std::string prefix = std::string(kCounterNames[i]) + " ";
    const std::size_t at = text.find(prefix);
    if (at != 0 && (at == std::string_view::npos || text[at - 1] != '\n')) continue;
    const char* begin = text.data() + at + prefix.size();
    std::from_chars(begin, text.data() + text.size(), counters[i]);
  }
  return counters;
}

Result<void> lock(const Fd& file, const std::filesystem::path& path, int how) {
  while (flock(file.get(), how) != 0)
    if (errno != EINTR) return std::unexpected(ElfError::io(errno, "lock", path.string()));
  return {};
}

struct Found {
  std::filesystem::path path;
  struct timespec used;
  std::uint64_t size;
};

}  // namespace

std::filesystem::path default_directory() {
  if (const char* dir = std::getenv("DOVRA_ELF_CACHE_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/')
    return std::filesystem::path(xdg) / "dovra-elf";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".cache" / "dovra-elf";
}

std::filesystem::path entry_path(const std::filesystem::path& dir, const CacheKey& key) {
  const std::string hex = Sha256::hex(key);
  return dir / hex.substr(0, 2) / hex.substr(2);
}

std::filesystem::path memo_directory(const std::filesystem::path& dir) {
  return dir / "compilers";
}

Result<Counters> update(const std::filesystem::path& dir, const std::function<void(Counters&)>& change) {
  const std::filesystem::path path = dir / "stats";
  Fd file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file && errno == ENOENT) {
    // The store's first use makes it.
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    file = Fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  }
  if (!file) return std::unexpected(ElfError::io(errno, "open", path.string()));
  if (auto locked = lock(file, path, LOCK_EX); !locked) return std::unexpected(locked.error());
  const auto text = read_all(file, path.native());
  if (!text) return std::unexpected(text.error());
  Counters counters = parse({reinterpret_cast<const char*>(text->data()), text->size()});
  change(counters);
  std::string out;
  for (std::size_t i = 0; i < kCounters; ++i) {
    counters[i] = std::max<std::int64_t>(0, counters[i]);
    out += std::string(kCounterNames[i]) + " " + std::to_string(counters[i]) + "\n";
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  if (auto written = write_all(file, path.native(), bytes, 0); !written)
    return std::unexpected(written.error());
  if (ftruncate(file.get(), static_cast<off_t>(out.size())) != 0)
    return std::unexpected(ElfError::io(errno, "truncate", path.string()));
  return counters;
}

Result<Counters> add(const std::filesystem::path& dir, const Counters& delta) {
  return update(dir, [&](Counters& counters) {
    for (std::size_t i = 0; i < kCounters; ++i) counters[i] += delta[i];
  });
}

Result<Usage> evict(const std::filesystem::path& dir, std::uint64_t limit) {
  // One eviction at a time; a second process finds the work being done.
  const std::filesystem::path lock_path = dir / "evict.lock";
  const Fd lock_file(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!lock_file && errno == ENOENT) return Usage{};  // no store yet
  if (!lock_file) return std::unexpected(ElfError::io(errno, "open", lock_path.string()));
  if (auto locked = lock(lock_file, lock_path, LOCK_EX); !locked) return std::unexpected(locked.error());

  std::vector<Found> found;
  Usage usage;
  const std::time_t now = std::time(nullptr);
  std::error_code error;
  for (const auto& fan_out : std::filesystem::directory_iterator(dir, error)) {
    if (!is_fan_out(fan_out.path().filename().string())) continue;
    std::error_code inner;
    for (const auto& file : std::filesystem::directory_iterator(fan_out.path(), inner)) {
      struct stat st {};
      if (lstat(file.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (file.path().filename().string().starts_with('.')) {
        if (now - st.st_mtime > kStaleTemporary) unlink(file.path().c_str());
        continue;
      }
      found.push_back({file.path(), st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
      usage.bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  if (error) return std::unexpected(ElfError::io(error.value(), "list", dir.string()));
  usage.entries = found.size();
  if (usage.bytes > limit) {
    std::ranges::sort(found, [](const Found& a, const Found& b) {
      return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });
    // Down to nine tenths, so that the next few stores do not evict again.
    const std::uint64_t target = limit - limit / 10;
    for (const Found& entry : found) {
      if (usage.bytes <= target) break;
      if (unlink(entry.path.c_str()) != 0 && errno != ENOENT) continue;
      usage.bytes -= entry.size;
      --usage.entries;
    }
  }
  // The running total drifts (entries removed as corrupt, stores that raced);
  // here it is exact again.
  const auto counted = update(dir, [&](Counters& c) { c[Bytes] = static_cast<std::int64_t>(usage.bytes); });
  if (!counted) return std::unexpected(counted.error());
  return usage;
}

Result<void> remove_all(const std::filesystem::path& dir) {
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = item.path().filename().string();
    if (!is_fan_out(name) && name != "compilers" && name != "stats") continue;
    std::error_code removed;
    std::filesystem::remove_all(item.path(), removed);
    if (removed) return std::unexpected(ElfError::io(removed.value(), "remove", item.path().string()));
  }
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected(ElfError::io(error.value(), "list", dir.string()));
  return {};
}

}  // namespace dovra_elf::cache_store
