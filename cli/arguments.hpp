// The one command-line parser of every subcommand: it returns what was given
// and never prints or exits; a wrong command line throws a usage Failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra_elf_cli {

struct OptionSpec {
  std::string_view name;  // long name without "--"
  char short_name;        // 0 when there is none
  bool takes_value;
};

// Every subcommand accepts --help and -h.
inline constexpr OptionSpec kHelpOption{"help", 'h', false};

class Arguments {
 public:
  bool has(std::string_view name) const;
  // The value given last for `name`.
  std::optional<std::string_view> value(std::string_view name) const;
  // Every value given for `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  const std::vector<std::string_view>& operands() const { return operands_; }
  // Every option given, in command-line order, as (long name, value).
  const std::vector<std::pair<std::string_view, std::string_view>>& given() const { return given_; }

 private:
  friend Arguments parse_arguments(std::string_view, std::span<const OptionSpec>,
                                   std::span<const std::string_view>);
  std::vector<std::pair<std::string_view, std::string_view>> given_;  // long name, value
  std::vector<std::string_view> operands_;
};

// Accepts "--name VALUE", "--name=VALUE", "-x VALUE" and "-xVALUE"; "--" ends
// the options, and "-" or a negative number is an operand.
Arguments parse_arguments(std::string_view command, std::span<const OptionSpec> options,
                          std::span<const std::string_view> args);

// A subcommand's arguments, or nullopt once `usage` is printed for --help.
std::optional<Arguments> arguments_or_help(std::string_view command, std::span<const OptionSpec> options,
                                           std::span<const std::string_view> args, std::string_view usage);

enum class NumberError : std::uint8_t { NotANumber, TooLarge };

// A whole number in decimal or 0x-hexadecimal that fits 64 bits.
std::expected<std::uint64_t, NumberError> parse_number(std::string_view text);

// parse_number no larger than `max`, or a usage Failure naming `what` and the
// text, and saying whether it is no number or too large.
std::uint64_t number_argument(std::string_view text, std::string_view what, std::uint64_t max);

}  // namespace dovra_elf_cli
