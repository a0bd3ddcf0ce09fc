#include <charconv>
#include <dovra_elf/lib.hpp>
#include <iterator>
#include <limits>
#include <string>

#include "arguments.hpp"
#include "commands.hpp"
#include "failure.hpp"

namespace dovra_elf_cli {

namespace {

constexpr std::string_view kAlignUsage =
    "Usage: dovra-elf align VALUE ALIGNMENT\n"
    "\n"
    "Prints the smallest multiple of ALIGNMENT (a power of two) that is not below\n"
    "VALUE, in the base VALUE was given in. Both are 64-bit, decimal or 0x-hex.\n";

constexpr OptionSpec kOptions[] = {kHelpOption};

}  // namespace

int align_command(std::span<const std::string_view> args) {
  const auto parsed = arguments_or_help("align", kOptions, args, kAlignUsage);
  if (!parsed) return 0;
  const Arguments& arguments = *parsed;
  const auto& operands = arguments.operands();
  if (operands.size() != 2)
    throw Failure{kBadUsage, "align", "needs VALUE and ALIGNMENT; try 'dovra-elf align --help'"};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t value = number_argument(operands[0], "align", kMax);
  const std::uint64_t alignment = number_argument(operands[1], "align", kMax);
  const auto aligned = dovra_elf::align(value, alignment);
  if (!aligned) throw Failure{kFailed, "align", aligned.error().message()};
  const bool hex = operands[0].starts_with("0x") || operands[0].starts_with("0X");
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), *aligned, hex ? 16 : 10);
  print((hex ? "0x" : "") + std::string(digits, written.ptr) + "\n");
  return 0;
}

}  // namespace dovra_elf_cli
