/*
 * Writes and reads checksum lines whose names may need escaping. line_naming escapes a name and
 * marks the line with a leading backslash if that changed its length; parse_checksum_line takes
 * the mark off, checks the digest and separator, and has unescaped decode the name of a marked
 * line. The mark alone decides how a name is read, so writer and reader must agree on it.
 */
#include "checksum_lines.hpp"

#include <algorithm>
#include <printable/printable.hpp>

namespace dovra_elf_cli {

std::string line_naming(std::string_view prefix, std::string_view name) {
  std::string written = printable::escaped(name, printable::Style::Checksum);
  // Escaping only ever lengthens a name.
  return (written.size() == name.size() ? "" : "\\") + std::string(prefix) + written;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name of an escaped line, or nullopt for an escape line_naming never writes.
std::optional<std::string> unescaped(std::string_view written) {
  std::string name;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] != '\\') {
      name += written[i];
      continue;
    }
    if (++i == written.size()) return std::nullopt;
    switch (written[i]) {
      case '\\': name += '\\'; break;
      case 'n': name += '\n'; break;
      case 'r': name += '\r'; break;
      case 'x': {
        // i is at the 'x', so i + 2 must be in range before either digit is read. In \x1b the
        // digits are 1 and 11, giving 1 * 16 + 11 = 27.
        const int high = i + 2 < written.size() ? hex_digit(written[i + 1]) : -1;
        const int low = high < 0 ? -1 : hex_digit(written[i + 2]);
        if (low < 0) return std::nullopt;
        name += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return name;
}

}  // namespace

std::optional<ChecksumLine> parse_checksum_line(std::string_view line) {
  const bool escaped = line.starts_with('\\');
  if (escaped) line.remove_prefix(1);
  // 67 is 64 digits, two separator characters and at least one byte of name, so an empty name is
  // refused. The check also keeps the fixed offsets below in range.
  if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return std::nullopt;
  std::string hex(line.substr(0, 64));
  std::ranges::transform(hex, hex.begin(),
                         [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
  if (!std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  const std::string_view written = line.substr(66);
  // Without the mark, backslashes in the name are ordinary bytes and stay as they are.
  if (!escaped) return ChecksumLine{std::move(hex), std::string(written)};
  auto name = unescaped(written);
  if (!name) return std::nullopt;
  return ChecksumLine{std::move(hex), std::move(*name)};
}

}  // namespace dovra_elf_cli
