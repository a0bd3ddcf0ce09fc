// JSON text for the command's machine-readable output. Its strings are
// written as the link map writes them, by the link library's one function.
#pragma once

#include <dovra_elf/link_map.hpp>

namespace dovra_elf_cli {

using dovra_elf::json_string;

}  // namespace dovra_elf_cli
