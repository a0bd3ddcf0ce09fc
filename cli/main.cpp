// dovra-elf: fingerprints of kernel sources, alignment and relocation
// patching from the shell, through the library's public API only.
#include <cstring>
#include <exception>
#include <new>
#include <string>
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
    "\n"
    "Options:\n"
    "  -h, --help     print this help (or a command's, after the command)\n"
    "  --version      print the version\n"
    "\n"
    "Numbers are decimal or 0x-hexadecimal. An option's value may follow it or be\n"
    "joined to it (--base=0x1000). Exit status: 0 on success, 1 when an operation\n"
    "failed, 2 for a usage error.\n";

namespace {

int run(std::span<const std::string_view> args) {
  if (args.empty()) throw Failure{kBadUsage, "usage", "no command given; try 'dovra-elf --help'"};
  const std::string_view command = args[0];
  const auto rest = args.subspan(1);
  if (command == "-h" || command == "--help") {
    print(kUsage);
    return 0;
  }
  if (command == "--version") {
    print("dovra-elf " DOVRA_ELF_VERSION "\n");
    return 0;
  }
  if (command == "fingerprint") return fingerprint_command(rest);
  if (command == "align") return align_command(rest);
  if (command == "patch") return patch_command(rest);
  throw Failure{kBadUsage, "usage", "unknown command " + shown(command) + "; try 'dovra-elf --help'"};
}

// The name a failure of the whole run is reported under.
std::string_view command_name(std::span<const std::string_view> args) {
  constexpr std::string_view kNames[] = {"fingerprint", "align", "patch", "--help", "-h", "--version"};
  for (const std::string_view name : kNames)
    if (!args.empty() && args[0] == name) return name;
  return "usage";
}

}  // namespace

// The status of the run, with every way it can end reported: a Failure, any
// other exception (out of memory among them) and a standard output that could
// not be written.
int run_reported(std::span<const std::string_view> args) {
  const std::string command(command_name(args));
  int status = kFailed;
  try {
    status = run(args);
  } catch (const Failure& failure) {
    report(failure);
    status = failure.status;
  } catch (const std::bad_alloc&) {
    report({kFailed, command, "out of memory"});
  } catch (const std::exception& error) {
    report({kFailed, command, shown(error.what())});
  }
  if (const int code = flush_output(); code != 0) {
    report({kFailed, command, std::string("cannot write standard output: ") + std::strerror(code)});
    if (status == 0) status = kFailed;
  }
  return status;
}

}  // namespace dovra_elf_cli

int main(int argc, char** argv) try {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  dovra_elf_cli::install_interrupt_handlers();
  return dovra_elf_cli::run_reported(args);
} catch (...) {
  // Not even the arguments fit in memory: no message can be built either.
  return dovra_elf_cli::kFailed;
}
