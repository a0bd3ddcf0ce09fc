#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

namespace dovra_elf::cache_files {

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, struct stat* after) {
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::unexpected(ElfError::io(errno, "open", path.string()));
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return std::unexpected(ElfError::io(errno, "stat", path.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ElfError::io(EINVAL, "open", path.string()));
  auto bytes = read_all(file, path.native(), st);
  if (bytes && after != nullptr && fstat(file.get(), after) != 0)
    return std::unexpected(ElfError::io(errno, "stat", path.string()));
  return bytes;
}

// Streamed through one block: a compiler is megabytes, which a whole read
// would fault in page by page (a third of a remote hit's time).
Result<Hashed> hash_file(const std::filesystem::path& path) {
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::unexpected(ElfError::io(errno, "open", path.string()));
  Hashed hashed{};
  if (fstat(file.get(), &hashed.st) != 0) return std::unexpected(ElfError::io(errno, "stat", path.string()));
  if (!S_ISREG(hashed.st.st_mode)) return std::unexpected(ElfError::io(EINVAL, "open", path.string()));
  Sha256 digest;
  std::array<std::uint8_t, 64 * 1024> block;
  auto read = read_fd(file, path.native(), hashed.st, [&](std::span<std::uint8_t> stored) {
    digest.update(stored);
    return std::span(block);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (fstat(file.get(), &hashed.st) != 0) return std::unexpected(ElfError::io(errno, "stat", path.string()));
  hashed.digest = digest.finalize();
  return hashed;
}

}  // namespace dovra_elf::cache_files
