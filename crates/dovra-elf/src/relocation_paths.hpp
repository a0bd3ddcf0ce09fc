// The instruction sets a batch of relocations runs on, chosen at run time:
// apply_relocations takes the widest this machine has. Tests, fuzz targets
// and benchmarks, which link the static library, hold each path against the
// portable one; nothing here is exported, and the library's users see only
// apply_relocations.
#pragma once

#include <cstdint>
#include <dovra_elf/relocation.hpp>
#include <expected>
#include <span>
#include <string_view>

namespace dovra_elf {

enum class RelocationPath : std::uint8_t { Portable, Avx2, Avx512 };

// "portable", "avx2" or "avx512".
[[nodiscard]] std::string_view relocation_path_name(RelocationPath path) noexcept;

// The paths this machine runs, the portable one first and the widest last.
[[nodiscard]] std::span<const RelocationPath> relocation_paths() noexcept;

// apply_relocations on `path`, one of relocation_paths().
[[nodiscard]] std::expected<void, RelocationError> apply_relocations_on(
    RelocationPath path, std::span<std::uint8_t> image, std::span<const Relocation> relocations,
    std::uint32_t image_base);

}  // namespace dovra_elf
