// dovra-elf: fingerprints of kernel sources, alignment and relocation
// patching from the shell, through the library's public API only.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <vector>

#include "cli.hpp"

namespace dovra_elf_cli {

constexpr std::string_view kUsage =
    "Usage: dovra-elf COMMAND [ARGS...]\n"
    "\n"
    "Commands:\n"
    "  fingerprint [--list] [--depfile FILE --target NAME] SOURCE...\n"
    "                 SHA-256 of each source together with its local includes\n"
    "  align VALUE ALIGNMENT\n"
    "                 VALUE rounded up to a multiple of the power-of-two ALIGNMENT\n"
    "  patch IMAGE --reloc OFFSET:TYPE:VALUE [--reloc ...] [--base ADDRESS]\n"
    "                 apply Ostrel relocations to a raw section file, all or none\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help (or a command's, after the command)\n"
    "  --version      print the version\n"
    "\n"
    "Numbers are decimal or 0x-hexadecimal. Exit status: 0 on success, 1 when an\n"
    "operation failed, 2 for a usage error.\n";

std::optional<std::uint64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t number_argument(std::string_view text, const std::string& what, std::uint64_t max) {
  const auto value = parse_number(text);
  if (!value) throw Failure(kBadUsage, what, shown(text) + " is not a decimal or 0x-hexadecimal number");
  if (*value > max) throw Failure(kBadUsage, what, shown(text) + " is larger than " + std::to_string(max));
  return *value;
}

std::string shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\' || c == '\'') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace dovra_elf_cli

int main(int argc, char** argv) {
  using namespace dovra_elf_cli;
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    if (args.empty()) throw Failure(kBadUsage, "usage", "no command given; try 'dovra-elf --help'");
    const std::string_view command = args[0];
    const auto rest = std::span(args).subspan(1);
    if (command == "-h" || command == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (command == "--version") {
      std::cout << "dovra-elf " DOVRA_ELF_VERSION "\n";
      return 0;
    }
    if (command == "fingerprint") return fingerprint_command(rest);
    if (command == "align") return align_command(rest);
    if (command == "patch") return patch_command(rest);
    throw Failure(kBadUsage, "usage", "unknown command " + shown(command) + "; try 'dovra-elf --help'");
  } catch (const Failure& failure) {
    std::cout.flush();
    std::cerr << "dovra-elf: " << failure.what << ": " << failure.std::runtime_error::what() << '\n';
    return failure.status;
  }
}
