// Reading a whole named file, through the library's one read loop.
#pragma once

#include <cstdint>
#include <dovra_elf/file.hpp>
#include <filesystem>
#include <vector>

namespace dovra_elf::cache_files {

// Every byte of the regular file `path`; anything else is refused (EINVAL).
[[nodiscard]] Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

}  // namespace dovra_elf::cache_files
