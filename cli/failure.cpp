#include "failure.hpp"

#include <cstring>
#include <iostream>

namespace dovra_elf_cli {

std::size_t utf8_length(std::string_view s) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (s.empty()) return 0;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (lead > 0xF4 || length == 0 || length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((byte(k) & 0xC0) != 0x80) return 0;
  const unsigned char second = byte(1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90))
    return 0;  // overlong, a surrogate, or past U+10FFFF
  return length;
}

std::string shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C1 controls (U+0080-U+009F, C2 80..C2 9F) act on a terminal too.
    const bool c1 = byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    const std::size_t keep = byte >= 0x80 ? (c1 ? 0 : utf8_length(text.substr(i)))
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
