// Files as the cache touches them: one owner of a descriptor, one read loop,
// one write loop and one way to replace a file.
#pragma once

#include <cstdint>
#include <dovra_elf/error.hpp>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

namespace dovra_elf::cache_files {

class Fd {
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

// Every byte from `fd` to its end, `size_hint` bytes reserved.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_fd(int fd, const std::filesystem::path& path,
                                                        std::size_t size_hint = 0);
[[nodiscard]] Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

// All of `bytes` to `fd`; false with errno set on failure.
[[nodiscard]] bool write_all(int fd, std::span<const std::uint8_t> bytes);

// Replaces `target` in one step: a new file created beside it (O_EXCL, mode
// 0666 less the umask), written, then renamed over it. On failure `target`
// is untouched and nothing is left behind.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& target,
                                        std::span<const std::uint8_t> bytes);

}  // namespace dovra_elf::cache_files
