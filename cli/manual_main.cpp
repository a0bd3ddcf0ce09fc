// Writes the manual page (`man`), the bash completion (`bash`) or the table of
// every command's options (`options`: command, long name, short name, value
// name and choices, tab-separated, a line an option) of dovra-elf, from the
// same descriptions the command parses its options with.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "manual.hpp"

namespace {

std::string option_table() {
  std::string table;
  for (const dovra_elf_cli::CommandSpec* command : dovra_elf_cli::kCommands)
    for (const dovra_elf_cli::OptionSpec& option : dovra_elf_cli::options_of(*command))
      table += std::string(command->name) + "\t" + std::string(option.name) + "\t" +
               (option.short_name != 0 ? std::string(1, option.short_name) : "") + "\t" +
               std::string(option.value) + "\t" + std::string(option.choices) + "\n";
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dovra_elf_cli;
  const std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "man") {
    std::cout << manual_page(kCommands, DOVRA_ELF_VERSION);
  } else if (what == "bash") {
    std::cout << bash_completion(kCommands);
  } else if (what == "options") {
    std::cout << option_table();
  } else {
    std::cerr << "usage: dovra-elf-manual man|bash|options\n";
    return 2;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
