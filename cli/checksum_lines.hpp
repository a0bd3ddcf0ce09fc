// Lines in the layout of sha256sum: "<64 hex digits>  NAME". A name holding a
// byte a terminal would act on or not show is escaped, and the line then
// starts with a backslash: '\\', a line feed and a carriage return as
// sha256sum writes them (\\, \n, \r), every other such byte as \xHH.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovra_elf_cli {

// "<prefix><name>", escaped as above.
std::string line_naming(std::string_view prefix, std::string_view name);

struct ChecksumLine {
  std::string hex;  // 64 lower-case hexadecimal digits
  std::string name;
};

// A line of that layout read back (a final carriage return is not part of
// it), or nullopt when it is not one.
std::optional<ChecksumLine> parse_checksum_line(std::string_view line);

}  // namespace dovra_elf_cli
