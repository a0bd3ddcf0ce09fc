#include "files.hpp"

namespace dovra_elf::cache_files {

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
  return read_regular_file(path.native());
}

}  // namespace dovra_elf::cache_files
