// The one description of every subcommand and the one command-line parser:
// glibc's getopt_long reads the options each description lists, and the same
// description gives the --help text, the manual page and the shell completion.
// The parser never prints or exits; a wrong command line throws a usage Failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra_elf_cli {

struct OptionSpec {
  std::string_view name;   // long name without "--"
  char short_name;         // 0 when there is none
  std::string_view value;  // the value's name in help ("FILE"); empty when it takes none
  std::string_view help;   // what it does, in lines of up to 48 characters
  // The words the value may be, separated by spaces: the parser refuses any
  // other, and the shell completion offers them; without them it completes
  // what the value's name says (a FILE, a DIR; see bash_completion).
  std::string_view choices = {};
  // Also read after a single dash ("-Map FILE"), as other linkers spell it.
  bool single_dash = false;
};

class Arguments;

struct CommandSpec {
  std::string_view name;
  // What follows "dovra-elf NAME", a usage a line; a line that starts with a
  // lowercase word names an action, a first operand the completion offers.
  std::string_view synopsis;
  std::string_view summary;             // one line, for the command list
  std::string_view description;         // paragraphs, lines of up to 78 characters
  std::span<const OptionSpec> options;  // -h/--help is every command's too
  int (*run)(const Arguments&);
  // Options end at the first operand, as a command line to run follows.
  bool options_end_at_operand = false;
};

class Arguments {
 public:
  bool has(std::string_view name) const;
  // The value given last for `name`.
  std::optional<std::string_view> value(std::string_view name) const;
  // Every value given for `name`, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  const std::vector<std::string_view>& operands() const { return operands_; }
  // How many options were given before operand `i`, for options whose place
  // among the operands counts (link's --start-group).
  std::size_t options_before(std::size_t i) const { return options_before_[i]; }
  // Every option given, in command-line order, as (long name, value).
  const std::vector<std::pair<std::string_view, std::string_view>>& given() const { return given_; }

 private:
  friend Arguments parse_arguments(const CommandSpec&, std::span<const std::string_view>);
  std::vector<std::pair<std::string_view, std::string_view>> given_;  // long name, value
  std::vector<std::string_view> operands_;
  std::vector<std::size_t> options_before_;  // per operand
};

// As every GNU tool reads them: "--name VALUE", "--name=VALUE", an unambiguous
// prefix of a long name, "-x VALUE", "-xVALUE", grouped short options, and "--"
// to end the options; "-" is an operand. An option marked single_dash is also
// read as "-name VALUE" and "-name=VALUE", spelled whole. Options and operands may mix, unless
// the command's options end at its first operand.
Arguments parse_arguments(const CommandSpec& command, std::span<const std::string_view> args);

// The command's options, -h/--help and --version, in the order its help lists them.
std::vector<OptionSpec> options_of(const CommandSpec& command);

// The command's status: its --help or `version` printed, or what it returns on
// its arguments.
int run_command(const CommandSpec& command, std::span<const std::string_view> args, std::string_view version);

// The candidate nearest to `typed`, for a "did you mean" hint: only when it is
// close enough to be a slip of the fingers (a letter or two wrong, missing,
// extra or swapped), else empty.
std::string_view nearest_name(std::string_view typed, std::span<const std::string_view> candidates);

enum class NumberError : std::uint8_t { NotANumber, TooLarge };

// A whole number in decimal or 0x-hexadecimal that fits 64 bits.
std::expected<std::uint64_t, NumberError> parse_number(std::string_view text);

// parse_number no larger than `max`, or a usage Failure naming `what` and the
// text, and saying whether it is no number or too large.
std::uint64_t number_argument(std::string_view text, std::string_view what, std::uint64_t max);

}  // namespace dovra_elf_cli
