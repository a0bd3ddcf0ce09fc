#include "failure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dovra_elf_cli {

namespace {

int output_error = 0;

// Called right after each write, while errno still tells why it failed.
// stdio rather than iostreams: a process that never touches a stream skips
// building their locale at start, a measurable share of a cache hit.
void note_output_state() {
  if (std::ferror(stdout) && output_error == 0) output_error = errno != 0 ? errno : EIO;
}

}  // namespace

void print(std::string_view text) {
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stdout);
  note_output_state();
}

int flush_output() {
  errno = 0;
  std::fflush(stdout);
  note_output_state();
  return output_error;
}

void say_on_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);  // unbuffered: one write, whole
}

void report(const Failure& failure) {
  flush_output();
  say_on_stderr("dovra-elf: " + failure.command + ": " + failure.why + "\n");
}

std::string position(std::string_view path, std::size_t line) {
  return printable::escaped(path, printable::Style::Quoted) + ":" + std::to_string(line);
}

std::string system_error(std::string_view action, std::string_view path, int code) {
  return std::string(action) + " " + shown(path) + ": " + std::strerror(code);
}

}  // namespace dovra_elf_cli
