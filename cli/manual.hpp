// What the descriptions of the subcommands read as: each command's --help, the
// program's, the manual page and the bash completion, so that none can drift
// from the options the parser accepts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "arguments.hpp"

namespace dovra_elf_cli {

std::string command_help(const CommandSpec& command);
std::string program_help(std::span<const CommandSpec* const> commands);
// roff for man(1), section 1.
std::string manual_page(std::span<const CommandSpec* const> commands, std::string_view version);
// A bash completion script: subcommands, then each one's options.
std::string bash_completion(std::span<const CommandSpec* const> commands);

}  // namespace dovra_elf_cli
