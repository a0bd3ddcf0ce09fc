// dovra-elf: fingerprints of kernel sources, alignment, relocation patching,
// image linking and cached compiles from the shell, through the public APIs only.
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "commands.hpp"
#include "failure.hpp"
#include "file.hpp"
#include "manual.hpp"
#include "response_files.hpp"

namespace dovra_elf_cli {

constexpr std::string_view kVersion =
    "dovra-elf " DOVRA_ELF_VERSION
    "\n"
    "Copyright (C) 2026 the dovra-elf authors.\n"
    "License Apache-2.0: Apache License, Version 2.0 <https://www.apache.org/licenses/LICENSE-2.0>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

namespace {

int run(std::span<const std::string_view> args) {
  if (args.empty())
    throw Failure{kBadUsage, "usage", "no command given\nTry 'dovra-elf --help' for more information."};
  const std::string_view name = args[0];
  if (name == "-h" || name == "--help") {
    print(program_help(kCommands));
    return 0;
  }
  if (name == "--version") {
    print(kVersion);
    return 0;
  }
  for (const CommandSpec* command : kCommands)
    if (command->name == name) return run_command(*command, args.subspan(1), kVersion);
  std::vector<std::string_view> names;
  for (const CommandSpec* command : kCommands) names.push_back(command->name);
  const std::string_view nearest = nearest_name(name, names);
  throw Failure{kBadUsage, "usage",
                "unknown command " + shown(name) +
                    (nearest.empty() ? "" : "\ndid you mean " + shown(nearest) + "?") +
                    "\nTry 'dovra-elf --help' for more information."};
}

// The name a failure of the whole run is reported under.
std::string_view command_name(std::span<const std::string_view> args) {
  if (args.empty()) return "usage";
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "--version") return args[0];
  for (const CommandSpec* command : kCommands)
    if (command->name == args[0]) return command->name;
  return "usage";
}

}  // namespace

// The status of the run, with every way it can end reported: a Failure, any
// other exception (out of memory among them) and a standard output that could
// not be written.
int run_reported(std::span<const std::string_view> args) {
  std::string command(command_name(args));
  int status = kFailed;
  try {
    const std::vector<std::string> expanded = expand_response_files(args);
    const std::vector<std::string_view> words(expanded.begin(), expanded.end());
    command = command_name(words);
    status = run(words);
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
