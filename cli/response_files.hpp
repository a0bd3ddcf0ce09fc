// @FILE among the arguments: the file's words in its place, as GNU tools read
// response files, for every subcommand.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra_elf_cli {

// How deep one response file may name another.
inline constexpr int kMaxResponseDepth = 8;

// `args` (the subcommand's name first) with every @FILE replaced by its words,
// nested up to kMaxResponseDepth. Only dovra-elf's own arguments are
// expanded: nothing after "--", nor, for a command whose options end at its
// first operand (compile), that operand and what follows, which belong to
// the command it runs. A file that cannot be read is a Failure.
std::vector<std::string> expand_response_files(std::span<const std::string_view> args);

}  // namespace dovra_elf_cli
