// Dependency files for Make and Ninja.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovra_elf_cli {

// `path` spelled so that GNU Make and Ninja both read it back as exactly that
// one path, or nullopt with `why` set when no such spelling exists.
std::optional<std::string> depfile_word(std::string_view path, std::string& why);

// "TARGET: PREREQUISITE..." as a dependency file's text, each prerequisite
// then also a target without prerequisites (as gcc -MP writes). Throws a Failure of
// `command` naming the first path that cannot be written.
std::string depfile_text(std::string_view target, std::span<const std::string> prerequisites,
                         std::string_view command);

}  // namespace dovra_elf_cli
