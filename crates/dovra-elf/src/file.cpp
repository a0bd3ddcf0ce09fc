#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dovra_elf/file.hpp>
#include <string>

namespace dovra_elf {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

namespace {

[[gnu::cold]] std::unexpected<ElfError> failure(const char* operation, std::string_view path,
                                                int code = errno, std::string reason = {}) {
  return std::unexpected(ElfError::io(IoError(code, operation, std::string(path), std::move(reason))));
}

}  // namespace

Result<void> read_fd(const Fd& fd, std::string_view path, const struct stat& st, const NextBuffer& next) {
  const bool regular = S_ISREG(st.st_mode);
  const std::uint64_t limit = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) + kReadPastSizeLimit;
  std::uint64_t total = 0;
  std::span<std::uint8_t> buffer = next({});
  for (;;) {
    const ssize_t n = read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("read", path);
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
    if (regular && total > limit)
      return failure("read", path, EFBIG,
                     "reads on past the " + std::to_string(st.st_size) +
                         " bytes it claims to hold (a file of /proc or /sys, or one that keeps growing)");
    buffer = next(buffer.first(static_cast<std::size_t>(n)));
  }
}

Result<std::vector<std::uint8_t>> read_all(const Fd& fd, std::string_view path) {
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return failure("inspect", path);
  return read_all(fd, path, st);
}

Result<std::vector<std::uint8_t>> read_all(const Fd& fd, std::string_view path, const struct stat& st) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::uint8_t> bytes;
  // A regular file usually ends where it says: room for its bytes and one
  // more lets the read that finds its end stop there, without touching (and
  // faulting in) a block of slack; most reads here are of small files. One
  // that claims nothing (an empty file, or one of /proc, where some files
  // refuse reads shorter than a word) starts with a page.
  constexpr std::size_t kPage = 4096;
  const off_t claimed = S_ISREG(st.st_mode) ? st.st_size : 0;
  bytes.resize(claimed > 0 ? static_cast<std::size_t>(claimed) + 1 : kPage);
  std::size_t held = 0;
  Result<void> read = read_fd(fd, path, st, [&](std::span<std::uint8_t> stored) {
    held += stored.size();
    if (held == bytes.size()) bytes.resize(bytes.size() + std::max(kBlock, bytes.size() / 2));
    return std::span(bytes).subspan(held);
  });
  if (!read) return std::unexpected(std::move(read).error());
  bytes.resize(held);
  return bytes;
}

Result<std::vector<std::uint8_t>> read_regular_file(std::string_view path, std::uint64_t limit) {
  const std::string name(path);
  const Fd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return failure("open", path);
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return failure("inspect", path);
  if (!S_ISREG(st.st_mode)) return failure("open", path, EINVAL, "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return failure("read", path, EFBIG, "larger than " + std::to_string(limit) + " bytes");
  return read_all(file, path, st);
}

Result<void> write_all(const Fd& fd, std::string_view path, std::span<const std::uint8_t> bytes,
                       std::optional<std::uint64_t> offset) {
  while (!bytes.empty()) {
    const ssize_t n = offset ? pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(*offset))
                             : write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("write", path);
    if (n == 0) return failure("write", path, EIO);  // would never end
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    if (offset) *offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

// Splits `path` into its components, last first, onto `pending`.
void push_components(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// `path` split at its last slash: the directory ("." or "/" when there is
// none before it) and the last name.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Follows links as open_directory promises, counting them against the
// kernel's limit; `path` is named in errors.
class LinkWalk {
 public:
  explicit LinkWalk(std::string_view path) : path_(path) {}

  // The directory `directory` names, from `from` when it is relative, open
  // with O_PATH.
  Result<Fd> to_directory(const Fd& from, std::string_view directory) {
    Fd current(directory.starts_with('/') ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                          : openat(from.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return failure("open", path_);
    std::vector<std::string> pending;
    push_components(directory, pending);
    while (!pending.empty()) {
      const std::string name = std::move(pending.back());
      pending.pop_back();
      if (name == ".") continue;
      Fd step(openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (!step || fstat(step.get(), &st) != 0) return failure("open", path_);
      if (S_ISDIR(st.st_mode)) {
        current = std::move(step);
        continue;
      }
      if (!S_ISLNK(st.st_mode)) return failure("open", path_, ENOTDIR);
      Result<std::string> target = follow(step, st, name);
      if (!target) return std::unexpected(std::move(target).error());
      if (target->starts_with('/')) current = Fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      push_components(*target, pending);
    }
    return current;
  }

  // The target of the link `link` (open with O_PATH | O_NOFOLLOW, `st`) when
  // it may be followed: exactly the link that was inspected, whatever has
  // happened to its name since.
  Result<std::string> follow(const Fd& link, const struct stat& st, std::string_view name) {
    if (++links_ > kMaxLinks) return failure("open", path_, ELOOP);
    if (st.st_uid != geteuid() && st.st_uid != 0)
      return failure("open", path_, EPERM,
                     "passes through the link '" + std::string(name) + "', which belongs to another user");
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlinkat(link.get(), "", target.data(), target.size());
    if (n < 0) return failure("open", path_);
    target.resize(static_cast<std::size_t>(n));
    return target;
  }

 private:
  std::string_view path_;
  int links_ = 0;
};

// A directory open with O_PATH, reopened so that it can be flushed, not only searched.
Result<Fd> flushable(const Fd& directory, std::string_view path) {
  Fd opened(openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return failure("open", path);
  return opened;
}

Result<void> refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return failure("open", path, EINVAL, "a path holding a NUL byte");
  return {};
}

bool on_procfs(const Fd& directory) {
  struct statfs fs {};
  return fstatfs(directory.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

Result<Fd> open_directory(std::string_view path) {
  if (Result<void> valid = refuse_nul(path); !valid) return std::unexpected(std::move(valid).error());
  LinkWalk walk(path);
  Result<Fd> directory = walk.to_directory(Fd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)), path);
  if (!directory) return directory;
  return flushable(*directory, path);
}

Result<Location> locate(std::string_view path) {
  if (Result<void> valid = refuse_nul(path); !valid) return std::unexpected(std::move(valid).error());
  LinkWalk walk(path);
  const auto [directory_path, last] = split_last(path);
  std::string name(last);
  Result<Fd> directory = walk.to_directory(Fd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)), directory_path);
  bool through_link = false;
  for (;;) {
    if (!directory) return std::unexpected(std::move(directory).error());
    if (name.empty() || name == "." || name == "..") return failure("open", path, EISDIR);
    Fd file(openat(directory->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file && errno != ENOENT) return failure("open", path);
    if (file && fstat(file.get(), &st) != 0) return failure("open", path);
    if (file && S_ISLNK(st.st_mode)) {
      through_link = true;
      Result<std::string> target = walk.follow(file, st, name);
      if (!target) return std::unexpected(std::move(target).error());
      if (!on_procfs(*directory)) {
        const auto [next_directory, next_name] = split_last(*target);
        name = next_name;
        directory = walk.to_directory(*directory, next_directory);
        continue;
      }
      // The kernel's own links (/proc/self/fd/1 names a pipe as
      // "pipe:[1234]"): only the kernel can follow them.
      file = Fd(openat(directory->get(), name.c_str(), O_PATH | O_CLOEXEC));
      if (!file || fstat(file.get(), &st) != 0) return failure("open", path);
    }
    Result<Fd> opened = flushable(*directory, path);
    if (!opened) return std::unexpected(std::move(opened).error());
    return Location{std::move(*opened), std::move(name), std::move(file), st, through_link};
  }
}

namespace {

// The names of the temporaries a replace_file has made and not yet renamed,
// for remove_temporaries(). A few slots are enough: each is held only from
// naming a new file to renaming it; a replacement that finds none free runs
// without the cleanup.
struct Named {
  std::atomic<int> state{0};  // kFree, kClaimed (being filled), kNamed
  int directory = -1;
  char name[NAME_MAX + 1] = {};
};
constexpr int kFree = 0, kClaimed = 1, kNamed = 2;
std::array<Named, 32> named_temporaries;

// A temporary's name for `target`: `.TARGET.dovra-XXXXXX`, the target's
// name cut so that the whole fits NAME_MAX.
std::string temporary_name(std::string_view target) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::string_view kTag = ".dovra-";
  constexpr std::size_t kRandom = 6;
  std::array<unsigned char, kRandom> random{};
  if (getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    // No entropy to be had: any distinct value will do, O_EXCL decides.
    static std::atomic<unsigned> counter{0};
    const unsigned seed = counter++ ^ static_cast<unsigned>(getpid()) * 2654435761u;
    for (std::size_t i = 0; i < kRandom; ++i) random[i] = static_cast<unsigned char>(seed >> (i * 5));
  }
  std::string name = ".";
  name.append(target.substr(0, NAME_MAX - 1 - kTag.size() - kRandom));
  name.append(kTag);
  for (const unsigned char byte : random) name += kChars[byte % (sizeof kChars - 1)];
  return name;
}

// A temporary name in `directory` for a file that is to replace `target`,
// listed for remove_temporaries() while it exists, removed on destruction
// unless renamed.
class Temporary {
 public:
  Temporary(const Fd& directory, std::string_view target) : directory_(directory), target_(target) {
    for (Named& slot : named_temporaries) {
      int expected = kFree;
      if (slot.state.compare_exchange_strong(expected, kClaimed)) {
        slot_ = &slot;
        break;
      }
    }
    next_name();
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (named_) unlinkat(directory_.get(), name_.c_str(), 0);
    if (slot_ != nullptr) slot_->state.store(kFree);
  }

  // A new file at a fresh name, never through a link planted there.
  Fd create() {
    for (int attempt = 0; attempt < kAttempts; ++attempt, next_name()) {
      arm();
      Fd file(openat(directory_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0666));
      if (file) return file;
      disarm();
      if (errno != EEXIST) break;
    }
    return Fd();
  }

  // Gives the unnamed `file` (O_TMPFILE) a fresh name.
  bool link(const Fd& file) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.get());
    for (int attempt = 0; attempt < kAttempts; ++attempt, next_name()) {
      arm();
      if (linkat(AT_FDCWD, self, directory_.get(), name_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
      disarm();
      if (errno != EEXIST) break;
    }
    return false;
  }

  bool rename_over(const std::string& target) {
    if (renameat(directory_.get(), name_.c_str(), directory_.get(), target.c_str()) != 0) return false;
    named_ = false;
    if (slot_ != nullptr) slot_->state.store(kFree);
    slot_ = nullptr;
    return true;
  }

 private:
  static constexpr int kAttempts = 100;

  void next_name() {
    name_ = temporary_name(target_);
    if (slot_ == nullptr) return;
    slot_->directory = directory_.get();
    std::memcpy(slot_->name, name_.c_str(), name_.size() + 1);
  }

  // Listed before the call that makes the name: a signal that comes as it
  // returns finds it listed. Removing a name not yet made does nothing.
  void arm() {
    named_ = true;
    if (slot_ != nullptr) slot_->state.store(kNamed);
  }
  void disarm() {
    const int code = errno;
    named_ = false;
    if (slot_ != nullptr) slot_->state.store(kClaimed);
    errno = code;
  }

  const Fd& directory_;
  std::string_view target_;
  std::string name_;
  Named* slot_ = nullptr;
  bool named_ = false;
};

// Copies every extended attribute this process can read (ACLs among them).
// False with errno set when one cannot be read or set.
bool copy_attributes(int from, int to) {
  std::vector<char> names(1024), value(1024);
  ssize_t length;
  while ((length = flistxattr(from, names.data(), names.size())) < 0) {
    if (errno != ERANGE) return errno == ENOTSUP;  // nothing to keep where there are none
    names.resize(names.size() * 4);
  }
  for (const char* name = names.data(); name < names.data() + length; name += std::strlen(name) + 1) {
    ssize_t size;
    while ((size = fgetxattr(from, name, value.data(), value.size())) < 0) {
      if (errno != ERANGE) return false;
      value.resize(value.size() * 4);
    }
    if (fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0) return false;
  }
  return true;
}

// Whether `name` in `directory` is a regular file of the running user
// holding exactly `bytes`.
bool holds(const Fd& directory, std::string_view name, std::span<const std::uint8_t> bytes) {
  const Fd file(openat(directory.get(), std::string(name).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return false;
  std::array<std::uint8_t, 64 * 1024> block;
  std::size_t compared = 0;
  bool same = true;
  const Result<void> read = read_fd(file, name, st, [&](std::span<std::uint8_t> stored) {
    same = same && stored.size() <= bytes.size() - compared &&
           std::equal(stored.begin(), stored.end(), bytes.begin() + static_cast<std::ptrdiff_t>(compared));
    compared += stored.size();
    // Past a difference the rest is read into the same block unseen; rare.
    return std::span(block);
  });
  return read && same && compared == bytes.size();
}

// A new file in `directory` with no name yet (O_TMPFILE), so that nothing
// is left if the process dies while writing it; none where the file system
// cannot make one, or where /proc (which names it later) is missing.
Fd unnamed_file(const Fd& directory) {
  static const bool named_later = access("/proc/self/fd", X_OK) == 0;
  if (!named_later) return Fd();
  return Fd(openat(directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
}

// Gives the new file the mode, owner, group and extended attributes of
// `keep`. After fchown, fchmod: fchown clears the set-user-ID and
// set-group-ID bits.
Result<void> keep_attributes(const Fd& file, const Fd& keep, std::string_view name) {
  struct stat kept {};
  if (fstat(keep.get(), &kept) != 0) return failure("inspect", name);
  if (fchown(file.get(), kept.st_uid, kept.st_gid) != 0) return failure("keep the owner and group of", name);
  if (!copy_attributes(keep.get(), file.get())) return failure("keep the extended attributes of", name);
  if (fchmod(file.get(), kept.st_mode & 07777) != 0) return failure("keep the mode of", name);
  return {};
}

}  // namespace

void remove_temporaries() noexcept {
  for (Named& slot : named_temporaries)
    if (slot.state.load() == kNamed) unlinkat(slot.directory, slot.name, 0);
}

Result<void> replace_file(const Fd& directory, std::string_view name, std::span<const std::uint8_t> bytes,
                          const ReplaceOptions& options) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return failure("replace", name, EINVAL, "not a name within a directory");
  if (options.unless_identical && holds(directory, name, bytes)) return {};
  const std::string target(name);
  Temporary temporary(directory, target);
  Fd file = unnamed_file(directory);
  const bool unnamed = static_cast<bool>(file);
  if (!unnamed) file = temporary.create();
  if (!file) return failure("create a file in the directory of", name);
  if (Result<void> written = write_all(file, name, bytes, 0); !written) return written;
  if (options.keep != nullptr)
    if (Result<void> kept = keep_attributes(file, *options.keep, name); !kept) return kept;
  if (options.flush && fsync(file.get()) != 0) return failure("flush", name);
  if (unnamed && !temporary.link(file)) return failure("create a file in the directory of", name);
  if (!temporary.rename_over(target)) return failure("replace", name);
  // The rename itself lasts through a crash only once the directory is flushed.
  if (options.flush && fsync(directory.get()) != 0) return failure("flush the directory of", name);
  return {};
}

namespace {

// `error`, naming `path` instead of the name within its directory.
ElfError naming(const ElfError& error, std::string_view path) {
  const IoError* io = error.io_error();
  if (io == nullptr) return error;
  return ElfError::io(IoError(io->code(), std::string(io->operation()), std::string(path), io->message()));
}

}  // namespace

Result<void> replace_file(std::string_view path, std::span<const std::uint8_t> bytes,
                          const ReplaceOptions& options) {
  const auto [directory_path, name] = split_last(path);
  Result<Fd> directory = open_directory(directory_path);
  if (!directory) return std::unexpected(std::move(directory).error());
  Result<void> replaced = replace_file(*directory, name, bytes, options);
  if (!replaced) return std::unexpected(naming(replaced.error(), path));
  return {};
}

}  // namespace dovra_elf
