#include "depfile.hpp"

#include <array>

#include "failure.hpp"

namespace dovra_elf_cli {

namespace {

// How each byte is written: as itself, escaped, or not at all. Make and Ninja
// agree on letters, digits, these punctuation marks and bytes above 0x7f; a
// space and '#' take a backslash and '$' is doubled in both. Everything else
// is read differently by one of them: Make globs '*' '?' '[', reads '=' as a
// variable, '%' as a pattern, '(' as an archive member, ':' and ';' as rule
// syntax and drops a backslash; Ninja ends the name at any other byte.
enum class Spelling : std::uint8_t { Refused, Plain, Backslash, Doubled };

constexpr std::array<Spelling, 256> kSpelling = [] {
  std::array<Spelling, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool plain = alnum || c >= 0x80 ||
                       std::string_view("+,-./_@!{}~").find(static_cast<char>(c)) != std::string_view::npos;
    table[static_cast<std::size_t>(c)] = plain ? Spelling::Plain : Spelling::Refused;
  }
  table[' '] = table['#'] = Spelling::Backslash;
  table['$'] = Spelling::Doubled;
  return table;
}();

std::string describe(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (c > 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  return std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xf];
}

}  // namespace

std::optional<std::string> depfile_word(std::string_view path, std::string& why) {
  if (path.empty()) {
    why = "an empty name";
    return std::nullopt;
  }
  if (path.front() == '~') {  // Make expands a leading '~' to a home directory
    why = "a leading '~'";
    return std::nullopt;
  }
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    switch (kSpelling[byte]) {
      case Spelling::Refused: why = describe(byte); return std::nullopt;
      case Spelling::Backslash: out += '\\'; break;
      case Spelling::Doubled: out += c; break;
      case Spelling::Plain: break;
    }
    out += c;
  }
  return out;
}

std::string depfile_text(std::string_view target, std::span<const std::string> prerequisites,
                         std::string_view command) {
  const auto word = [&](std::string_view path) {
    std::string why;
    if (auto spelled = depfile_word(path, why)) return *std::move(spelled);
    throw Failure{kFailed, std::string(command),
                  "cannot name " + shown(path) + " in a dependency file: Make or Ninja would misread " + why};
  };
  std::string text = word(target) + ":";
  std::string phony;  // a rule of its own for each, so that a deleted one never stops Make
  for (const std::string& path : prerequisites) {
    const std::string spelled = word(path);
    text += " \\\n  " + spelled;
    phony += "\n" + spelled + ":\n";
  }
  return text + "\n" + phony;
}

}  // namespace dovra_elf_cli
