// Writes the manual page (`man`) or the bash completion (`bash`) of dovra-elf,
// from the same descriptions the command parses its options with.
#include <cstdio>
#include <iostream>
#include <string_view>

#include "commands.hpp"
#include "manual.hpp"

int main(int argc, char** argv) {
  using namespace dovra_elf_cli;
  const std::string_view what = argc == 2 ? argv[1] : "";
  if (what != "man" && what != "bash") {
    std::cerr << "usage: dovra-elf-manual man|bash\n";
    return 2;
  }
  std::cout << (what == "man" ? manual_page(kCommands, DOVRA_ELF_VERSION) : bash_completion(kCommands));
  std::cout.flush();
  return std::cout ? 0 : 1;
}
