// Lines in the layout of sha256sum: "<64 hex digits>  NAME", a name holding
// '\\', a line feed or a carriage return escaped and the line then starting
// with a backslash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovra_elf_cli {

// "<prefix><name>", escaped as sha256sum escapes it.
std::string line_naming(std::string_view prefix, std::string_view name);

struct ChecksumLine {
  std::string hex;  // 64 lower-case hexadecimal digits
  std::string name;
};

// A line of that layout read back (a final carriage return is not part of
// it), or nullopt when it is not one.
std::optional<ChecksumLine> parse_checksum_line(std::string_view line);

}  // namespace dovra_elf_cli
