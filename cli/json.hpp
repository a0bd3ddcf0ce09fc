// JSON text for the command's machine-readable output.
#pragma once

#include <string>
#include <string_view>

namespace dovra_elf_cli {

// `text` as a JSON string. A byte that is not part of well-formed UTF-8 is
// written as \udcXX, its value plus 0xDC00, as Python's surrogateescape reads
// it, so a file name that is not UTF-8 loses nothing.
std::string json_string(std::string_view text);

}  // namespace dovra_elf_cli
