/*
 * Keeps a cache directory on disk: entries in subdirectories named by two hex digits, and counters
 * in the text file stats. Store::open settles which user and group are trusted, and what is opened
 * or removed later is tested against that. Counter changes go through update, which parses,
 * changes and rewrites stats under an exclusive lock. evict and for_each_entry walk the entries
 * under a second lock, on evict.lock. evict takes the stats lock while it still holds its own, so
 * code inside an update must not start an eviction, or both would wait forever.
 */
#include "store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace dovra_elf::cache_store {

namespace {

// A name's position is its index in Counters::totals, so the order has to follow the Counter
// values. The names are also the file format: parse skips a name it doesn't know, and the next
// update then writes the file without that line.
constexpr std::string_view kCounterNames[kCounters] = {
    "hits", "misses", "remote_hits", "remote_errors", "remote_rejected", "uncacheable", "bytes"};
// Ends in a space, unlike the two names below; parse cuts off the last character before it
// compares.
constexpr std::string_view kServerErrors = "server_errors ";
constexpr std::string_view kServerBackoff = "server_backoff";
constexpr std::string_view kUncacheableReason = "uncacheable_reason";
// A temporary older than this was left by a process that died while writing.
constexpr std::time_t kStaleTemporary = 3600;

// Two characters, each a digit or a lower-case a to f: "0b" passes, "0B" and "0bc" do not.
bool is_fan_out(std::string_view name) {
  return name.size() == 2 &&
         std::ranges::all_of(name, [](char c) { return std::isxdigit(c) && !std::isupper(c); });
}

// "NAME VALUE" lines, "server_errors VALUE SERVER" and "server_backoff UNTIL
// FAILURES SERVER"; anything else is skipped.
Counters parse(std::string_view text) {
  // If a name, or a server or reason, occurs on two lines, the later line wins.
  Counters counters;
  while (!text.empty()) {
    // A last line without a newline gives npos, which becomes the text's size; the same clamp two
    // lines down keeps remove_prefix within the text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, space);
    line.remove_prefix(space + 1);
    std::int64_t value = 0;
    // `rest` points just past the number, where the forms with a server or reason expect one
    // space. A number that is missing or out of range drops the line.
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc{}) continue;
    if (name == kServerBackoff) {
      std::int64_t failures = 0;
      const char* last = line.data() + line.size();
      // For "server_backoff 5000 3 host a", value is 5000, failures is 3 and the server is "host
      // a": everything after the second space, further spaces included.
      if (rest >= last || *rest != ' ') continue;
      const auto [after, bad] = std::from_chars(rest + 1, last, failures);
      if (bad == std::errc{} && after < last && *after == ' ')
        counters.backoff[std::string(after + 1, last)] = {value, failures};
      continue;
    }
    if (name == kUncacheableReason) {
      if (rest < line.data() + line.size() && *rest == ' ')
        counters.uncacheable[std::string(rest + 1, line.data() + line.size())] = value;
      continue;
    }
    if (name == kServerErrors.substr(0, kServerErrors.size() - 1)) {
      if (rest < line.data() + line.size() && *rest == ' ')
        counters.server_errors[std::string(rest + 1, line.data() + line.size())] = value;
      continue;
    }
    const auto* known = std::ranges::find(kCounterNames, name);
    if (known != std::end(kCounterNames))
      counters.totals[static_cast<std::size_t>(known - kCounterNames)] = value;
  }
  return counters;
}

// Negative totals are raised to 0 in the caller's counters too, so that update returns just what
// it wrote.
std::string format(Counters& counters) {
  std::string out;
  for (std::size_t i = 0; i < kCounters; ++i) {
    counters.totals[i] = std::max<std::int64_t>(0, counters.totals[i]);
    out += std::string(kCounterNames[i]) + " " + std::to_string(counters.totals[i]) + "\n";
  }
  for (const auto& [server, errors] : counters.server_errors)
    out += std::string(kServerErrors) + std::to_string(errors) + " " + server + "\n";
  for (const auto& [reason, count] : counters.uncacheable)
    out += std::string(kUncacheableReason) + " " + std::to_string(count) + " " + reason + "\n";
  for (const auto& [server, backoff] : counters.backoff)
    out += std::string(kServerBackoff) + " " + std::to_string(backoff.until_ms) + " " +
           std::to_string(backoff.failures) + " " + server + "\n";
  return out;
}

// Waits until the lock is granted, starting again after a signal. The lock belongs to this opening
// of the file and ends when its descriptor closes, so a second open of the same file waits even
// within one process.
Result<void> lock(const Fd& file, const std::filesystem::path& path, int how) {
  while (flock(file.get(), how) != 0)
    if (errno != EINTR) return std::unexpected(ElfError::io(errno, "lock", path.string()));
  return {};
}

ElfError refused(const std::filesystem::path& path, std::string why) {
  return ElfError::io(IoError(EPERM, "use", path.string(), std::move(why)));
}

// Only for an `st` that trusted() refused: with write access for others ruled out, the owner is
// the reason left.
std::string why_untrusted(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return "others may write it; not used";
  return "owned by another user (uid " + std::to_string(st.st_uid) + "); not used";
}

bool in_group(gid_t group) {
  // Tested on its own because getgroups need not list the effective group.
  if (getegid() == group) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // This is -1 if the list grew since it was counted; the process then counts as outside the
  // group.
  const int got = getgroups(count, groups.data());
  return got > 0 && std::ranges::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// The directory `name` in `parent`, never through a link; nullopt when there
// is none.
Result<std::optional<Fd>> open_subdirectory(const Store& store, const Fd& parent, const std::string& name,
                                            const std::filesystem::path& shown) {
  Fd dir(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir && errno == ENOENT) return std::nullopt;
  if (!dir) return std::unexpected(ElfError::io(errno, "open", shown.string()));
  struct stat st {};
  // The check is made on the open descriptor, so what was checked is what the caller uses, even if
  // the name is replaced meanwhile.
  if (fstat(dir.get(), &st) != 0) return std::unexpected(ElfError::io(errno, "stat", shown.string()));
  if (!store.trusted(st)) return std::unexpected(refused(shown, why_untrusted(st)));
  return std::optional<Fd>(std::move(dir));
}

// Each name in the directory `dir` (open), "." and ".." left out.
Result<std::vector<std::string>> names_in(const Fd& dir, const std::filesystem::path& shown) {
  // closedir will close the descriptor it is given, so the stream gets one of its own. Opening "."
  // anew, rather than duplicating `dir`, also gives it its own read position, so each listing
  // starts from the beginning.
  const int copy = openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = copy < 0 ? nullptr : fdopendir(copy);
  if (stream == nullptr) {
    // Saved before close, which may change errno.
    const int code = errno;
    if (copy >= 0) close(copy);
    return std::unexpected(ElfError::io(code, "list", shown.string()));
  }
  struct Close {
    void operator()(DIR* d) const { closedir(d); }
  };
  const std::unique_ptr<DIR, Close> owned(stream);
  // All names are gathered before the caller acts on them, so nothing is removed while readdir is
  // still running.
  std::vector<std::string> names;
  while (const dirent* item = readdir(stream)) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Removes `name` in `parent` when the store trusts it: a regular file, or a
// directory (never followed through a link) with what it holds. Anything
// else, and a directory left holding it, stays.
Result<void> remove_tree(const Store& store, const Fd& parent, const std::string& name,
                         const std::filesystem::path& shown) {
  struct stat st {};
  if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !store.trusted(st)) return {};
  if (S_ISREG(st.st_mode)) {
    if (unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(ElfError::io(errno, "remove", shown.string()));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  auto dir = open_subdirectory(store, parent, name, shown);
  // A directory that is gone or can't be opened is left as it is and counts as success; only a
  // failed listing or removal is an error.
  if (!dir || !*dir) return {};
  const auto names = names_in(**dir, shown);
  if (!names) return std::unexpected(names.error());
  for (const std::string& inner : *names)
    if (auto removed = remove_tree(store, **dir, inner, shown / inner); !removed) return removed;
  if (unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY)
    return std::unexpected(ElfError::io(errno, "remove", shown.string()));
  return {};
}

// `fan_out` is an index into evict's list of open directories, not a pointer, because that list
// still grows while entries are found. `used` is the file's modification time.
struct Found {
  std::size_t fan_out;
  std::string name;
  struct timespec used;
  std::uint64_t size;
};

}  // namespace

// DOVRA_ELF_CACHE_DIR is taken as given, even when relative, while XDG_CACHE_HOME counts only as
// an absolute path. With no HOME either, the result is /.cache/dovra-elf.
std::filesystem::path default_directory() {
  if (const char* dir = std::getenv("DOVRA_ELF_CACHE_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/')
    return std::filesystem::path(xdg) / "dovra-elf";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".cache" / "dovra-elf";
}

// This name and "inputs" below are spelled out again in remove_all and must change there too.
// Neither is two hex digits, so evict and for_each_entry pass over both.
std::filesystem::path memo_directory(const std::filesystem::path& dir) {
  return dir / "compilers";
}

std::filesystem::path inputs_directory(const std::filesystem::path& dir) {
  return dir / "inputs";
}

Result<Store> Store::open(const std::filesystem::path& dir) {
  Store store;
  store.path_ = dir;
  store.user_ = geteuid();
  auto opened = open_directory(dir.native());
  if (!opened && opened.error().io_error() != nullptr && opened.error().io_error()->code() == ENOENT) {
    // The store's first use makes it.
    std::error_code error;
    // The error code is not looked at: if creation failed, the second open fails and reports it.
    std::filesystem::create_directories(dir, error);
    opened = open_directory(dir.native());
  }
  if (!opened) return std::unexpected(opened.error());
  store.fd_ = std::move(*opened);
  struct stat st {};
  if (fstat(store.fd_.get(), &st) != 0) return std::unexpected(ElfError::io(errno, "stat", dir.string()));
  // Must come before the call to trusted, which reads group_. A directory of mode 0775 owned by
  // someone else is accepted when this process is in its group; with mode 0755 group_ stays empty
  // and the same directory is refused.
  if ((st.st_mode & S_IWGRP) != 0 && (st.st_mode & S_IWOTH) == 0 && in_group(st.st_gid))
    store.group_ = st.st_gid;
  if (!store.trusted(st)) return std::unexpected(refused(dir, "the store is " + why_untrusted(st)));
  return store;
}

bool Store::trusted(const struct stat& st) const {
  // Comes first, so that write access for others rules out even the user's own or root's files.
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return st.st_uid == user_ || st.st_uid == 0 || (group_ && st.st_gid == *group_);
}

Result<std::optional<Fd>> Store::open_file(const Fd& directory, const std::string& name, int flags,
                                           struct stat& st) const {
  const std::filesystem::path shown = path_ / name;
  // O_NOFOLLOW makes a link an error, and O_NONBLOCK keeps the open from hanging on a FIFO before
  // the regular-file test below can refuse it. The mode matters only when `flags` holds O_CREAT.
  Fd file(
      openat(directory.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file && errno == ENOENT) return std::nullopt;
  if (!file) return std::unexpected(ElfError::io(errno, "open", shown.string()));
  if (fstat(file.get(), &st) != 0) return std::unexpected(ElfError::io(errno, "stat", shown.string()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        ElfError::io(IoError(EINVAL, "open", shown.string(), "not a regular file; not used")));
  if (!trusted(st)) return std::unexpected(refused(shown, why_untrusted(st)));
  return std::optional<Fd>(std::move(file));
}

std::string Store::entry_name(const CacheKey& key) {
  return Sha256::hex(key).substr(2);
}

// A key whose hex starts "ab12" lies in directory "ab", in a file named by the remaining digits,
// "12" first.
std::filesystem::path Store::entry_path(const CacheKey& key) const {
  const std::string hex = Sha256::hex(key);
  return path_ / hex.substr(0, 2) / hex.substr(2);
}

Result<Fd> Store::fan_out(const CacheKey& key, bool create) const {
  const std::string name = Sha256::hex(key).substr(0, 2);
  const std::filesystem::path shown = path_ / name;
  // A failed mkdirat needs no handling: an existing directory is simply opened below, and any
  // other cause shows up as that open's error. The mode is changed only on a directory this call
  // made.
  if (create && mkdirat(fd_.get(), name.c_str(), 0777) == 0 && group_) {
    // Members of the store's group write here too.
    const Fd made(openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The umask may have taken away the group's write bit. The set-group-ID bit makes new files
    // inherit the directory's group, which trusted() accepts.
    if (made) fchmod(made.get(), 02775);
  }
  auto dir = open_subdirectory(*this, fd_, name, shown);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return std::unexpected(ElfError::io(ENOENT, "open", shown.string()));
  return std::move(**dir);
}

// `change` runs with stats locked exclusively, so it must not call update, add or read_counters on
// this store: their own open of the file would wait for this one.
Result<Counters> Store::update(const std::function<void(Counters&)>& change) const {
  struct stat st {};
  auto opened = open_file(fd_, "stats", O_RDWR | O_CREAT, st);
  if (!opened) return std::unexpected(opened.error());
  const Fd& file = **opened;
  const std::filesystem::path shown = path_ / "stats";
  // An empty file is taken as newly made, and the umask may have kept the group from writing it.
  if (group_ && st.st_size == 0) fchmod(file.get(), 0664);
  if (auto locked = lock(file, shown, LOCK_EX); !locked) return std::unexpected(locked.error());
  const auto text = read_all(file, shown.native());
  if (!text) return std::unexpected(text.error());
  Counters counters = parse({reinterpret_cast<const char*>(text->data()), text->size()});
  change(counters);
  const std::string out = format(counters);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  if (auto written = write_all(file, shown.native(), bytes, 0); !written)
    return std::unexpected(written.error());
  // The file is rewritten in place, so that waiting processes hold the same file. When 100 bytes
  // become 90, the old last 10 are still there and are cut off here.
  if (ftruncate(file.get(), static_cast<off_t>(out.size())) != 0)
    return std::unexpected(ElfError::io(errno, "truncate", shown.string()));
  return counters;
}

Result<Counters> Store::read_counters() const {
  struct stat st {};
  auto opened = open_file(fd_, "stats", O_RDONLY, st);
  if (!opened) return std::unexpected(opened.error());
  // No stats file yet means all counters are zero; reading does not create one.
  if (!*opened) return Counters{};
  const std::filesystem::path shown = path_ / "stats";
  // Readers share the lock with each other but wait for an update, which would otherwise show them
  // a half-rewritten file.
  if (auto locked = lock(**opened, shown, LOCK_SH); !locked) return std::unexpected(locked.error());
  const auto text = read_all(**opened, shown.native());
  if (!text) return std::unexpected(text.error());
  return parse({reinterpret_cast<const char*>(text->data()), text->size()});
}

// `by` may be negative: adding -500 to a total of 200 gives -300, which format stores as 0.
Result<Counters> Store::add(Counter counter, std::int64_t by) const {
  return update([&](Counters& counters) { counters.totals[counter] += by; });
}

// evict.lock is held for the whole walk, so `visit` must not call evict or for_each_entry. The
// directory it is handed closes once its files are done, so it must not be kept.
Result<void> Store::for_each_entry(const Visit& visit) const {
  struct stat lock_st {};
  const auto lock_file = open_file(fd_, "evict.lock", O_RDWR | O_CREAT, lock_st);
  if (!lock_file) return std::unexpected(lock_file.error());
  if (auto locked = lock(**lock_file, path_ / "evict.lock", LOCK_EX); !locked)
    return std::unexpected(locked.error());
  const auto names = names_in(fd_, path_);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (!is_fan_out(name)) continue;
    auto dir = open_subdirectory(*this, fd_, name, path_ / name);
    // A subdirectory that can't be opened or listed is skipped, so that one bad directory does not
    // end the walk.
    if (!dir || !*dir) continue;
    const auto files = names_in(**dir, path_ / name);
    if (!files) continue;
    for (const std::string& file : *files) {
      struct stat st {};
      if (file.starts_with('.') || fstatat((*dir)->get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || !trusted(st))
        continue;
      visit(**dir, name, file, st);
    }
  }
  return {};
}

// With `older_than`, age alone decides and `limit` is ignored; otherwise entries go oldest first
// once their sum exceeds `limit`. The result is what remains.
Result<Usage> Store::evict(std::uint64_t limit, std::optional<std::time_t> older_than) const {
  // One eviction at a time; a second process finds the work being done.
  struct stat lock_st {};
  const auto lock_file = open_file(fd_, "evict.lock", O_RDWR | O_CREAT, lock_st);
  if (!lock_file) return std::unexpected(lock_file.error());
  if (auto locked = lock(**lock_file, path_ / "evict.lock", LOCK_EX); !locked)
    return std::unexpected(locked.error());

  const auto names = names_in(fd_, path_);
  if (!names) return std::unexpected(names.error());
  // Kept open until the end, at most 256 of them, so that remove works in the very directories
  // that were checked.
  std::vector<Fd> fan_outs;
  std::vector<Found> found;
  Usage usage;
  const std::time_t now = std::time(nullptr);
  for (const std::string& name : *names) {
    // Anything but a directory the store trusts is left alone, and a link
    // is never followed.
    if (!is_fan_out(name)) continue;
    auto dir = open_subdirectory(*this, fd_, name, path_ / name);
    if (!dir || !*dir) continue;
    const auto files = names_in(**dir, path_ / name);
    if (!files) continue;
    for (const std::string& file : *files) {
      struct stat st {};
      if (fstatat((*dir)->get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          !trusted(st))
        continue;
      // Dot names are temporaries, neither counted nor evicted. A recent one may still be in the
      // middle of being written.
      if (file.starts_with('.')) {
        if (now - st.st_mtime > kStaleTemporary) unlinkat((*dir)->get(), file.c_str(), 0);
        continue;
      }
      // The index this directory will have once it is appended after the loop.
      found.push_back({fan_outs.size(), file, st.st_mtim, static_cast<std::uint64_t>(st.st_size)});
      usage.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    fan_outs.push_back(std::move(**dir));
  }
  usage.entries = found.size();
  // An entry another process removed first counts as removed.
  const auto remove = [&](const Found& entry) {
    // On any other failure the entry stays counted, as its bytes are still on disk, and the caller
    // goes on to the next.
    if (unlinkat(fan_outs[entry.fan_out].get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) return;
    usage.bytes -= entry.size;
    --usage.entries;
  };
  if (older_than) {
    for (const Found& entry : found)
      if (now - entry.used.tv_sec > *older_than) remove(entry);
    return usage_counted(usage);
  }
  if (usage.bytes > limit) {
    // Nanoseconds order the entries last changed within the same second.
    std::ranges::sort(found, [](const Found& a, const Found& b) {
      return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });
    // Down to nine tenths, so that the next few stores do not evict again.
    const std::uint64_t target = limit - limit / 10;
    // With a limit of 1000 the target is 900. From 1200 bytes, removing the oldest entries of 200
    // and 150 leaves 1000, then 850, and the loop stops.
    for (const Found& entry : found) {
      if (usage.bytes <= target) break;
      remove(entry);
    }
  }
  return usage_counted(usage);
}

// An error from here comes after the removals and does not undo them.
Result<Usage> Store::usage_counted(Usage usage) const {
  // The running total drifts (entries removed as corrupt, stores that raced);
  // here it is exact again.
  const auto counted = update([&](Counters& c) { c.totals[Bytes] = static_cast<std::int64_t>(usage.bytes); });
  if (!counted) return std::unexpected(counted.error());
  return usage;
}

Result<void> Store::remove_all() const {
  const auto names = names_in(fd_, path_);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    // Only names the store uses are removed. evict.lock stays: were it deleted while held, another
    // process could create a new one and lock that at the same time.
    if (!is_fan_out(name) && name != "compilers" && name != "inputs" && name != "stats") continue;
    if (auto removed = remove_tree(*this, fd_, name, path_ / name); !removed) return removed;
  }
  return {};
}

}  // namespace dovra_elf::cache_store
