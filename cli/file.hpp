// Files as the command touches them: the library's file primitives
// (<dovra_elf/file.hpp>), with their errors turned into Failures.
#pragma once

#include <cstdint>
#include <dovra_elf/file.hpp>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "failure.hpp"

namespace dovra_elf_cli {

using dovra_elf::Fd;

// "cannot <operation> '<path>': <why>" for an Io error, naming `path` (the
// name the user gave) in place of the one the library saw.
std::string io_message(const dovra_elf::ElfError& error, std::string_view path);

// The value of `result`, or a Failure of `command` naming `path`.
template <class T>
T or_fail(dovra_elf::Result<T> result, std::string_view command, std::string_view path) {
  if (!result) throw Failure{kFailed, std::string(command), io_message(result.error(), path)};
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// SIGINT and SIGTERM (unless ignored) remove the temporary of a replacement
// under way and end the command with status 128 + the signal (130, 143).
void install_interrupt_handlers();

// The whole of a file the user named ('-': standard input), read as standard
// input is: a pipe's late writer is waited for. Throws a Failure of `command`.
std::string read_input(const std::string& path, std::string_view command);

// Calls `on_line(line, number)` for each line of `text`, split at line feeds
// (a final line feed starts no line), numbered from 1.
void for_each_line(std::string_view text, const std::function<void(std::string_view, std::size_t)>& on_line);

}  // namespace dovra_elf_cli
