// Shared pieces of the dovra-elf command: how a subcommand fails, and the
// parsing of numbers on its command line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dovra_elf_cli {

inline constexpr int kFailed = 1;    // the operation failed
inline constexpr int kBadUsage = 2;  // the command line was wrong

// Ends a subcommand: main() prints "dovra-elf: <what>: <why>" and exits with `status`.
struct Failure : std::runtime_error {
  Failure(int exit_status, std::string what_failed, const std::string& why)
      : std::runtime_error(why), status(exit_status), what(std::move(what_failed)) {}
  int status;
  std::string what;
};

// A whole number in decimal or 0x-hexadecimal that fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text);

// parse_number, or a usage failure naming `what` and the text.
std::uint64_t number_argument(std::string_view text, const std::string& what, std::uint64_t max);

// `text` quoted for an error message, with control bytes escaped.
std::string shown(std::string_view text);

int fingerprint_command(std::span<const std::string_view> args);
int align_command(std::span<const std::string_view> args);
int patch_command(std::span<const std::string_view> args);

}  // namespace dovra_elf_cli
