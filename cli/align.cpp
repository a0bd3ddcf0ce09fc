/*
 * Rounds one 64-bit number up to a multiple of another and prints the result. run_command hands
 * align_main the parsed operands, number_argument turns both into integers, and dovra_elf::align
 * does the arithmetic. Bad input and a result that cannot be given leave as a Failure, with
 * different status constants for the two.
 */
#include <bit>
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

int align_main(const Arguments& arguments) {
  const auto& operands = arguments.operands();
  if (operands.size() != 2)
    throw Failure{kBadUsage, "align",
                  "needs VALUE and ALIGNMENT\nTry 'dovra-elf align --help' for more information."};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t value = number_argument(operands[0], "align", kMax);
  const std::uint64_t alignment = number_argument(operands[1], "align", kMax);
  const auto aligned = dovra_elf::align(value, alignment);
  // One empty result covers two cases, told apart here by the alignment's bits.
  if (!aligned)
    throw Failure{kFailed, "align",
                  std::has_single_bit(alignment)
                      ? std::string(operands[0]) + " rounded up to a multiple of " +
                            std::string(operands[1]) + " does not fit in 64 bits"
                      : std::string(operands[1]) + " is not a power of two"};
  // VALUE's spelling alone picks the base: 0x11 with 16 prints 0x20, while 17 with 0x10 prints 32.
  const bool hex = operands[0].starts_with("0x") || operands[0].starts_with("0X");
  // The longest result is 20 decimal digits, so to_chars has room; it writes no NUL, hence the end
  // pointer below.
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), *aligned, hex ? 16 : 10);
  print((hex ? "0x" : "") + std::string(digits, written.ptr) + "\n");
  return 0;
}

}  // namespace

const CommandSpec kAlignCommand{
    "align",
    "VALUE ALIGNMENT",
    "VALUE rounded up to a multiple of the power-of-two ALIGNMENT",
    "Prints the smallest multiple of ALIGNMENT (a power of two) that is not below\n"
    "VALUE, in the base VALUE was given in. Both are 64-bit, decimal or 0x-hex.\n",
    {},
    align_main};

}  // namespace dovra_elf_cli
