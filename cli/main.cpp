// dovra-elf: fingerprints of kernel sources, alignment and relocation
// patching from the shell, through the library's public API only.
#include <iostream>
#include <vector>

#include "commands.hpp"
#include "failure.hpp"
#include "manual.hpp"

namespace dovra_elf_cli {

constexpr std::string_view kVersion =
    "dovra-elf " DOVRA_ELF_VERSION
    "\n"
    "Copyright (C) 2026 the dovra-elf authors.\n"
    "License Apache-2.0: Apache License, Version 2.0 <https://www.apache.org/licenses/LICENSE-2.0>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

int run(std::span<const std::string_view> args) {
  if (args.empty())
    throw Failure{kBadUsage, "usage", "no command given\nTry 'dovra-elf --help' for more information."};
  const std::string_view name = args[0];
  if (name == "-h" || name == "--help") {
    std::cout << program_help(kCommands);
    return 0;
  }
  if (name == "--version") {
    std::cout << kVersion;
    return 0;
  }
  for (const CommandSpec* command : kCommands)
    if (command->name == name) return run_command(*command, args.subspan(1));
  throw Failure{kBadUsage, "usage",
                "unknown command " + shown(name) + "\nTry 'dovra-elf --help' for more information."};
}

}  // namespace dovra_elf_cli

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return dovra_elf_cli::run(args);
  } catch (const dovra_elf_cli::Failure& failure) {
    dovra_elf_cli::report(failure);
    return failure.status;
  }
}
