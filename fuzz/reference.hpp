// Deliberately plain versions of the include-line rules, written from their
// description one step at a time, to hold the library's fast scanner against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Code points of `bytes`, one U+FFFD per maximal ill-formed subpart.
inline std::u32string decode_utf8(std::string_view bytes) {
  // Every pass of the loop moves i on by at least one byte, so decoding ends for any input, and
  // empty input gives an empty string.
  std::u32string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t need = 0;
    char32_t cp = 0;
    // Limits for the second byte alone; later ones are always 0x80 to 0xBF. E0 and F0 raise the
    // low limit to shut out overlong forms, ED lowers the high one to shut out surrogates, and F4
    // lowers it to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b <= 0x7F) {
      out += static_cast<char32_t>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= bytes.size()) break;
      const auto c = static_cast<unsigned char>(bytes[i + j]);
      const unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
      cp = cp << 6 | (c & 0x3F);
    }
    // j reaches need + 1 only when each continuation byte passed. Otherwise it counts the lead and
    // the good bytes after it, and the byte that failed is read again as a lead: E2 82 41 gives
    // one U+FFFD, then 'A'.
    if (j == need + 1) {
      out += cp;
      i += need + 1;
    } else {
      out += U'\uFFFD';
      i += j;
    }
  }
  return out;
}

// Ill-formed input bytes do not come back from here: each U+FFFD that replaced them is written as
// EF BF BD, so a name is compared in its repaired form.
inline std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (const char32_t cp : text) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// U+FEFF is not in the set, so a line that opens with a byte order mark is no include line.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

inline std::u32string_view trim_start(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  return s;
}

inline std::u32string_view trim_end(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

inline std::vector<std::string> include_names(std::string_view bytes) {
  const std::u32string text = decode_utf8(bytes);
  std::vector<std::u32string_view> lines;
  std::u32string_view rest = text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find(U'\n');
    std::u32string_view line = rest.substr(0, lf);
    // A carriage return goes with the line only before a line feed; on a last line without one it
    // stays, and the trim in step 1 removes it.
    if (lf != std::u32string_view::npos && !line.empty() && line.back() == U'\r') line.remove_suffix(1);
    lines.push_back(line);
    rest = lf == std::u32string_view::npos ? std::u32string_view() : rest.substr(lf + 1);
  }
  std::vector<std::string> names;
  for (std::u32string_view line : lines) {
    line = trim_end(trim_start(line));                   // 1
    if (line.empty() || line.front() != U'#') continue;  // 2
    line = trim_start(line.substr(1));                   // 3
    if (!line.starts_with(U"include")) continue;
    // 7 is the length of "include". No space is needed after it, so #include"x" counts, while in
    // #include_next "x" the underscore stands where the quote must be.
    line = trim_start(line.substr(7));  // 4
    if (line.empty() || line.front() != U'"') continue;
    line = line.substr(1);  // 5
    const std::size_t close = line.find(U'"');
    if (close == std::u32string_view::npos) continue;
    // Two quotes side by side give an empty name, which is reported like any other; what follows
    // the closing quote is ignored.
    const std::u32string_view name = line.substr(0, close);
    if (name.find(U'\0') != std::u32string_view::npos) continue;  // names no file
    names.push_back(encode_utf8(name));
  }
  return names;
}

}  // namespace fuzz
