// The subcommands of dovra-elf; each returns the exit status or throws a Failure.
#pragma once

#include <span>
#include <string_view>

namespace dovra_elf_cli {

int fingerprint_command(std::span<const std::string_view> args);
int align_command(std::span<const std::string_view> args);
int patch_command(std::span<const std::string_view> args);
int compile_command(std::span<const std::string_view> args);
int cache_command(std::span<const std::string_view> args);

}  // namespace dovra_elf_cli
