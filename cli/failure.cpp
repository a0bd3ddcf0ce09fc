#include "failure.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

namespace dovra_elf_cli {

namespace {

int output_error = 0;

// Called right after each write, while errno still tells why it failed.
void note_output_state() {
  if (!std::cout && output_error == 0) output_error = errno != 0 ? errno : EIO;
}

}  // namespace

void print(std::string_view text) {
  errno = 0;
  std::cout << text;
  note_output_state();
}

int flush_output() {
  errno = 0;
  std::cout.flush();
  note_output_state();
  return output_error;
}

void report(const Failure& failure) {
  flush_output();
  std::cerr << "dovra-elf: " << failure.command << ": " << failure.why << '\n';
}

std::string position(std::string_view path, std::size_t line) {
  return printable::escaped(path, printable::Style::Quoted) + ":" + std::to_string(line);
}

std::string system_error(std::string_view action, std::string_view path, int code) {
  return std::string(action) + " " + shown(path) + ": " + std::strerror(code);
}

}  // namespace dovra_elf_cli
