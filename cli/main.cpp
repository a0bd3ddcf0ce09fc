// dovra-elf: fingerprints of kernel sources, alignment and relocation
// patching from the shell, through the library's public API only.
#include <iostream>
#include <vector>

#include "commands.hpp"
#include "failure.hpp"
#include "file.hpp"

namespace dovra_elf_cli {

constexpr std::string_view kUsage =
    "Usage: dovra-elf COMMAND [ARGS...]\n"
    "\n"
    "Commands:\n"
    "  fingerprint [--list] [--depfile FILE --target NAME] SOURCE...\n"
    "                 SHA-256 of each source together with its local includes\n"
    "  align VALUE ALIGNMENT\n"
    "                 VALUE rounded up to a multiple of the power-of-two ALIGNMENT\n"
    "  patch IMAGE --reloc OFFSET:TYPE:VALUE [--reloc ...] [--base ADDRESS] [--in-place]\n"
    "                 apply Ostrel relocations to a raw section file, all or none\n"
    "  compile [OPTIONS] --source SRC --output OUT... -- COMPILER ARGS...\n"
    "                 run a compiler through the kernel build cache\n"
    "  cache stats|trim|clear\n"
    "                 the kernel build cache's counters and size; evict; empty it\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help (or a command's, after the command)\n"
    "  --version      print the version\n"
    "\n"
    "Numbers are decimal or 0x-hexadecimal. An option's value may follow it or be\n"
    "joined to it (--base=0x1000). Exit status: 0 on success, 1 when an operation\n"
    "failed, 2 for a usage error.\n";

int run(std::span<const std::string_view> args) {
  if (args.empty()) throw Failure{kBadUsage, "usage", "no command given; try 'dovra-elf --help'"};
  const std::string_view command = args[0];
  const auto rest = args.subspan(1);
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
  if (command == "compile") return compile_command(rest);
  if (command == "cache") return cache_command(rest);
  throw Failure{kBadUsage, "usage", "unknown command " + shown(command) + "; try 'dovra-elf --help'"};
}

}  // namespace dovra_elf_cli

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  dovra_elf_cli::install_interrupt_handlers();
  try {
    return dovra_elf_cli::run(args);
  } catch (const dovra_elf_cli::Failure& failure) {
    dovra_elf_cli::report(failure);
    return failure.status;
  }
}
