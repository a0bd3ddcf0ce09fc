#include "checksum_lines.hpp"

#include <algorithm>

namespace dovra_elf_cli {

std::string line_naming(std::string_view prefix, std::string_view name) {
  if (name.find_first_of("\\\n\r") == std::string_view::npos) return std::string(prefix) + std::string(name);
  std::string line = "\\" + std::string(prefix);
  for (const char c : name) {
    switch (c) {
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      default: line += c;
    }
  }
  return line;
}

std::optional<ChecksumLine> parse_checksum_line(std::string_view line) {
  const bool escaped = line.starts_with('\\');
  if (escaped) line.remove_prefix(1);
  if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return std::nullopt;
  std::string hex(line.substr(0, 64));
  std::ranges::transform(hex, hex.begin(),
                         [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
  if (!std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  const std::string_view written = line.substr(66);
  if (!escaped) return ChecksumLine{std::move(hex), std::string(written)};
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
      default: return std::nullopt;
    }
  }
  return ChecksumLine{std::move(hex), std::move(name)};
}

}  // namespace dovra_elf_cli
