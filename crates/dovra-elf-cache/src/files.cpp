#include "files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace dovra_elf::cache_files {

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

Result<std::vector<std::uint8_t>> read_fd(int fd, const std::filesystem::path& path, std::size_t size_hint) {
  std::vector<std::uint8_t> bytes(size_hint + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ElfError::io(errno, "read", path.string()));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::unexpected(ElfError::io(errno, "open", path.string()));
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return std::unexpected(ElfError::io(errno, "stat", path.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ElfError::io(EINVAL, "open", path.string()));
  return read_fd(file.get(), path, static_cast<std::size_t>(st.st_size));
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// A name no other writer picks: 64 random bits.
std::string temporary_name(const std::filesystem::path& target) {
  std::uint64_t bits = 0;
  while (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "." + target.filename().string() + ".";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(bits >> shift) & 0xf];
  return name;
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path temporary = target.parent_path() / temporary_name(target);
  // O_EXCL: a link planted at the name fails the open instead of being followed.
  const Fd file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file) return std::unexpected(ElfError::io(errno, "create", temporary.string()));
  const auto fail = [&](const char* operation, const std::filesystem::path& path) {
    const int code = errno;
    unlink(temporary.c_str());
    return std::unexpected(ElfError::io(code, operation, path.string()));
  };
  if (!write_all(file.get(), bytes)) return fail("write", temporary);
  if (rename(temporary.c_str(), target.c_str()) != 0) return fail("rename", target);
  return {};
}

}  // namespace dovra_elf::cache_files
