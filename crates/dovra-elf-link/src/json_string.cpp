/*
 * Builds a JSON string literal from a name in one pass over its bytes: well-formed UTF-8 is copied
 * whole, while quotes, backslashes, control bytes and stray bytes are escaped.
 */
#include <dovra_elf/link_map.hpp>
#include <printable/printable.hpp>

namespace dovra_elf {

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = byte < 0x80 ? 1 : printable::utf8_length(text.substr(i));
    if (length == 0) {
      out += "\\udc";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
      ++i;
      continue;
    }
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out + "\"";
}

}  // namespace dovra_elf
