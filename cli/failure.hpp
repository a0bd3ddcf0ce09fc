// How a subcommand fails, the one way it shows a name in a message, and the
// one way it writes standard output, whose failure is never lost.
#pragma once

#include <printable/printable.hpp>
#include <string>
#include <string_view>

namespace dovra_elf_cli {

inline constexpr int kFailed = 1;    // the operation failed
inline constexpr int kBadUsage = 2;  // the command line was wrong

// Ends a subcommand: main() prints "dovra-elf: <command>: <why>" and exits with `status`.
struct Failure {
  int status;
  std::string command;
  std::string why;
};

// Prints "dovra-elf: <command>: <why>" on standard error, after whatever
// standard output holds so far.
void report(const Failure& failure);

// `text` on standard error as it stands, in one write.
void say_on_stderr(std::string_view text);

// `text` in single quotes, safe to print on a terminal: control characters,
// bytes that are not UTF-8, invisible characters, the quote and the backslash
// are written as \xHH.
using printable::shown;
using printable::utf8_length;

// Writes `text` to standard output. A write that fails is remembered for
// flush_output(); what follows it is dropped.
void print(std::string_view text);

// Flushes standard output; the errno of the first write that failed, or 0.
int flush_output();

// "FILE:LINE", as compilers name a place in a file (FILE escaped as shown() escapes it, without the quotes).
std::string position(std::string_view path, std::size_t line);

// "<action> '<path>': <the system's description of `code`>".
std::string system_error(std::string_view action, std::string_view path, int code);

}  // namespace dovra_elf_cli
