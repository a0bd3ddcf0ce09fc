#include "printable/printable.hpp"

#include <array>

namespace printable {

namespace {

struct Range {
  char32_t first, last;
};

// Characters that are well-formed UTF-8 yet act on a terminal or show nothing.
constexpr std::array<Range, 6> kHidden{{
    {0x0080, 0x009F},  // C1 controls (CSI, OSC, ...)
    {0x061C, 0x061C},  // Arabic letter mark
    {0x200B, 0x200F},  // zero-width space, joiners, direction marks
    {0x202A, 0x202E},  // direction embeddings and overrides
    {0x2066, 0x2069},  // direction isolates
    {0xFEFF, 0xFEFF},  // zero-width no-break space (byte-order mark)
}};

char32_t code_point(std::string_view character) {
  const auto byte = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(character[k]));
  };
  static constexpr char32_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t point = byte(0) & kLeadMask[character.size()];
  for (std::size_t k = 1; k < character.size(); ++k) point = (point << 6) | (byte(k) & 0x3F);
  return point;
}

bool hidden(char32_t point) {
  for (const Range& range : kHidden)
    if (point >= range.first && point <= range.last) return true;
  return false;
}

// How many bytes at the start of `text` are written as they are: a whole
// character that shows, or 0 when the first byte is escaped.
std::size_t kept(std::string_view text, Style style) {
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte >= 0x80) {
    const std::size_t length = utf8_length(text);
    return length != 0 && !hidden(code_point(text.substr(0, length))) ? length : 0;
  }
  if (byte == '\\') return style == Style::Lines ? 1 : 0;
  if (byte == '\'') return style == Style::Quoted ? 0 : 1;
  if (byte == '\n' && style == Style::Lines) return 1;
  return byte < 0x20 || byte == 0x7F ? 0 : 1;
}

void escape(std::string& out, unsigned char byte, Style style) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (style == Style::Checksum) {
    if (byte == '\\') return void(out += "\\\\");
    if (byte == '\n') return void(out += "\\n");
    if (byte == '\r') return void(out += "\\r");
  }
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

}  // namespace

std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  if (text.empty()) return 0;
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (lead > 0xF4 || length == 0 || length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k)
    if ((byte(k) & 0xC0) != 0x80) return 0;
  const unsigned char second = byte(1);
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second >= 0x90))
    return 0;  // overlong, a surrogate, or past U+10FFFF
  return length;
}

std::string escaped(std::string_view text, Style style) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t keep = kept(text.substr(i), style);
    if (keep != 0) {
      out.append(text.substr(i, keep));
      i += keep;
    } else {
      escape(out, static_cast<unsigned char>(text[i]), style);
      ++i;
    }
  }
  return out;
}

std::string shown(std::string_view text) {
  return "'" + escaped(text, Style::Quoted) + "'";
}

}  // namespace printable
