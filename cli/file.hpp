// Files as the command touches them: one owner of a file descriptor, one read
// loop, one write loop, and one way to replace a file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra_elf_cli {

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// Every byte from `fd` to its end. Throws a Failure of `command` naming `path`.
std::vector<std::uint8_t> read_all(const Fd& fd, const std::string& path, std::string_view command);

// The whole of a file the user named ('-': standard input), read as standard
// input is: a pipe's late writer is waited for. Throws a Failure of `command`.
std::string read_input(const std::string& path, std::string_view command);

// Calls `on_line(line, number)` for each line of `text`, split at line feeds
// (a final line feed starts no line), numbered from 1.
void for_each_line(std::string_view text, const std::function<void(std::string_view, std::size_t)>& on_line);

// Writes all of `bytes` at `offset`; false with errno set on failure.
bool write_all_at(const Fd& fd, std::span<const std::uint8_t> bytes, off_t offset);

// Replaces `target` in one step: a new file created beside it (never through
// a link), written, flushed, given the mode, owner, group and every extended
// attribute of `keep` (the file being replaced, open), renamed over `target`,
// and the directory flushed. Without `keep` the new file gets the mode a new
// file gets under the umask. On any failure `target` is untouched, nothing is
// left behind, and a Failure of `command` says what failed and why.
void replace_file(const std::string& target, std::span<const std::uint8_t> bytes, const Fd* keep,
                  std::string_view command);

}  // namespace dovra_elf_cli
