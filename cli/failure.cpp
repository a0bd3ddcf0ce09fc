#include "failure.hpp"

#include <cstring>
#include <iostream>

namespace dovra_elf_cli {

namespace {

// Length of the well-formed UTF-8 character at `s[i]` that a terminal shows as
// text, or 0 for a byte to escape (ill-formed, or a C1 control U+0080-U+009F).
std::size_t printable_utf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (lead > 0xF4 || length == 0 || i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  const unsigned char second = byte(i + 1);
  if (lead == 0xC2 && second < 0xA0) return 0;   // C1 controls
  if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
  if (lead == 0xED && second >= 0xA0) return 0;  // surrogates
  if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90)) return 0;
  return length;
}

}  // namespace

std::string shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t keep = byte >= 0x80 ? printable_utf8(text, i)
                             : byte < 0x20 || byte == 0x7f || byte == '\\' || byte == '\'' ? 0
                                                                                           : 1;
    if (keep == 0) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      ++i;
    } else {
      out.append(text.substr(i, keep));
      i += keep;
    }
  }
  return out + "'";
}

void report(const Failure& failure) {
  std::cout.flush();
  std::cerr << "dovra-elf: " << failure.command << ": " << failure.why << '\n';
}

std::string system_error(std::string_view action, std::string_view path, int code) {
  return std::string(action) + " " + shown(path) + ": " + std::strerror(code);
}

}  // namespace dovra_elf_cli
