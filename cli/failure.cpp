#include "failure.hpp"

#include <cstring>
#include <iostream>

namespace dovra_elf_cli {

void report(const Failure& failure) {
  std::cout.flush();
  std::cerr << "dovra-elf: " << failure.command << ": " << failure.why << '\n';
}

std::string system_error(std::string_view action, std::string_view path, int code) {
  return std::string(action) + " " + shown(path) + ": " + std::strerror(code);
}

}  // namespace dovra_elf_cli
