// Files as every dovra_elf writer and reader touches them: one owner of a file
// descriptor, one read loop, one write loop, one way to open a directory and
// one way to replace a file in it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <dovra_elf/error.hpp>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra_elf {

// Owns one file descriptor and closes it.
class DOVRA_ELF_API Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// How far a regular file may be read past the size it claims (it may grow
// while read); a file that runs further, such as /proc/self/pagemap, which
// claims 0 bytes and holds hundreds of gigabytes, is refused.
inline constexpr std::uint64_t kReadPastSizeLimit = 1024 * 1024;

// Gives the read loop the buffer its next read fills: called with the bytes
// the last read stored (empty before the first read), it returns a buffer
// that is not empty.
using NextBuffer = std::function<std::span<std::uint8_t>(std::span<std::uint8_t> stored)>;

// The one read loop: reads `fd` to its end, retrying on EINTR. `st` is what
// fstat says of `fd`; a regular file that reads past st.st_size by more than
// kReadPastSizeLimit is refused (EFBIG, with the reason). Errors are Io,
// operation "read", naming `path`.
[[nodiscard]] DOVRA_ELF_API Result<void> read_fd(const Fd& fd, std::string_view path, const struct stat& st,
                                                 const NextBuffer& next);

// Every byte of `fd` (a regular file, a pipe, a terminal), read by read_fd.
[[nodiscard]] DOVRA_ELF_API Result<std::vector<std::uint8_t>> read_all(const Fd& fd, std::string_view path);
// The same, for a caller that has just asked fstat: `st` is what it said.
[[nodiscard]] DOVRA_ELF_API Result<std::vector<std::uint8_t>> read_all(const Fd& fd, std::string_view path,
                                                                       const struct stat& st);

// Every byte of the regular file `path`, read by read_all. Anything else (a
// device, a FIFO, a directory) is refused before a byte is read (EINVAL),
// without waiting for a FIFO's writer, and so is a file whose size passes
// `limit` (EFBIG). Errors are Io naming `path`.
[[nodiscard]] DOVRA_ELF_API Result<std::vector<std::uint8_t>> read_regular_file(
    std::string_view path, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

// The one write loop: all of `bytes`, at `offset` when given, else at the
// file's position (a pipe, a terminal). Errors are Io, operation "write".
[[nodiscard]] DOVRA_ELF_API Result<void> write_all(const Fd& fd, std::string_view path,
                                                   std::span<const std::uint8_t> bytes,
                                                   std::optional<std::uint64_t> offset = std::nullopt);

// The directory `path` names, opened once (O_DIRECTORY, and each component
// with O_NOFOLLOW), so that later steps relative to it cannot be redirected
// by a directory swapped for a link. A symbolic link on the way is followed
// only when it belongs to the running user or to root; one that belongs to
// another user, who could point it anywhere, is refused (EPERM).
[[nodiscard]] DOVRA_ELF_API Result<Fd> open_directory(std::string_view path);

// Where a path leads: the directory holding what it finally names, and that
// name. Every symbolic link on the way, a last one included, is followed
// under open_directory's rule; a link of /proc (the kernel's own, such as
// /proc/self/fd/1, which /dev/stdout names) is followed by the kernel.
struct Location {
  Fd directory;  // open as open_directory opens it
  std::string name;
  Fd file;                    // what `name` holds, open with O_PATH; none when nothing is there
  struct stat st {};          // what fstat says of `file`
  bool through_link = false;  // a symbolic link led here
};
[[nodiscard]] DOVRA_ELF_API Result<Location> locate(std::string_view path);

struct ReplaceOptions {
  // The file being replaced, open: the new one gets its mode, owner, group and
  // every extended attribute, or the replacement is refused. Without it the
  // new file belongs to the running user, with the mode the umask leaves.
  const Fd* keep = nullptr;
  // Leave the target untouched (its inode and mtime) when it is a regular
  // file of the running user already holding exactly these bytes.
  bool unless_identical = false;
  // Flush the new file and the directory, so that the replacement lasts
  // through a crash. Off for what a crash may lose: a cache's entries (a
  // checksum finds one torn) and the outputs it restores (no flush either
  // when the compiler writes them).
  bool flush = true;
};

// Replaces the file `name` in `directory` in one step, never through a link:
// a new file (O_TMPFILE where the file system has it, else a new name
// `.NAME.dovra-XXXXXX` made with O_EXCL, cut to fit NAME_MAX) is written,
// flushed, renamed over `name`, and the directory flushed. On any failure the
// target is untouched and no temporary is left. Errors are Io and name `name`.
[[nodiscard]] DOVRA_ELF_API Result<void> replace_file(const Fd& directory, std::string_view name,
                                                      std::span<const std::uint8_t> bytes,
                                                      const ReplaceOptions& options = {});
// The same for a path: its directory opened by open_directory. Errors name `path`.
[[nodiscard]] DOVRA_ELF_API Result<void> replace_file(std::string_view path,
                                                      std::span<const std::uint8_t> bytes,
                                                      const ReplaceOptions& options = {});

// Removes every temporary a replace_file in this process has named and not
// yet renamed. Async-signal-safe: for a handler of SIGINT or SIGTERM that
// then ends the process.
DOVRA_ELF_API void remove_temporaries() noexcept;

}  // namespace dovra_elf
