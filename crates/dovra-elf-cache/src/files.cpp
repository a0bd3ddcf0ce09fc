#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace dovra_elf::cache_files {

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::unexpected(ElfError::io(errno, "open", path.string()));
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return std::unexpected(ElfError::io(errno, "stat", path.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ElfError::io(EINVAL, "open", path.string()));
  return read_all(file, path.native());
}

}  // namespace dovra_elf::cache_files
