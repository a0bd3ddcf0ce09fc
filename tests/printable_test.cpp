// What reaches a terminal: every byte a terminal would act on or not show is
// escaped, in each style, and nothing else is.
#include <gtest/gtest.h>

#include <printable/printable.hpp>
#include <string>

namespace {

using printable::escaped;
using printable::Style;

struct Case {
  std::string text;
  std::string quoted, checksum, lines;  // escaped in each style
};

TEST(Printable, EscapesWhatATerminalWouldActOnOrNotShow) {
  const Case cases[] = {
      {"plain name.S", "plain name.S", "plain name.S", "plain name.S"},
      {std::string("nul\0", 4), "nul\\x00", "nul\\x00", "nul\\x00"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07", "\\x1b]0;title\\x07", "\\x1b]0;title\\x07"},
      {"\t\x1f\x7f", "\\x09\\x1f\\x7f", "\\x09\\x1f\\x7f", "\\x09\\x1f\\x7f"},
      {"a\nb\rc", "a\\x0ab\\x0dc", "a\\nb\\rc", "a\nb\\x0dc"},
      {"back\\slash 'quoted'", "back\\x5cslash \\x27quoted\\x27", "back\\\\slash 'quoted'",
       "back\\slash 'quoted'"},
      // C1 controls: U+0080 and U+009F escaped, U+00A0 (no-break space) kept.
      {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f\xc2\xa0",
       "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f\xc2\xa0"},
      // Not UTF-8: a stray continuation, a truncated sequence, an overlong form, a surrogate.
      {"\x80 \xe2\x80 \xc0\xaf \xed\xa0\x80", "\\x80 \\xe2\\x80 \\xc0\\xaf \\xed\\xa0\\x80",
       "\\x80 \\xe2\\x80 \\xc0\\xaf \\xed\\xa0\\x80", "\\x80 \\xe2\\x80 \\xc0\\xaf \\xed\\xa0\\x80"},
      // Kept: letters of other scripts, and U+FFFD.
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82 \xef\xbf\xbd",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82 \xef\xbf\xbd",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82 \xef\xbf\xbd",
       "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82 \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(escaped(c.text, Style::Quoted), c.quoted);
    EXPECT_EQ(escaped(c.text, Style::Checksum), c.checksum);
    EXPECT_EQ(escaped(c.text, Style::Lines), c.lines);
  }
  EXPECT_EQ(printable::shown("it's"), "'it\\x27s'");
}

// Each invisible range escaped at its first and last character, kept one
// character outside it.
TEST(Printable, InvisibleFormatCharactersAreEscapedToTheirEdges) {
  struct Edge {
    std::string character;
    bool hidden;
  };
  const Edge edges[] = {
      {"\xd8\x9b", false},     {"\xd8\x9c", true},      {"\xd8\x9d", false},      // U+061B..U+061D
      {"\xe2\x80\x8a", false}, {"\xe2\x80\x8b", true},  {"\xe2\x80\x8f", true},   // U+200A, U+200B, U+200F
      {"\xe2\x80\x90", false}, {"\xe2\x80\xa9", false}, {"\xe2\x80\xaa", true},   // U+2010, U+2029, U+202A
      {"\xe2\x80\xae", true},  {"\xe2\x80\xaf", false}, {"\xe2\x81\xa5", false},  // U+202E, U+202F, U+2065
      {"\xe2\x81\xa6", true},  {"\xe2\x81\xa9", true},  {"\xe2\x81\xaa", false},  // U+2066, U+2069, U+206A
      {"\xef\xbb\xbe", false}, {"\xef\xbb\xbf", true},  {"\xef\xbc\x80", false},  // U+FEFE, U+FEFF, U+FF00
  };
  for (const Edge& edge : edges) {
    std::string hex;
    for (const char c : edge.character) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += std::string("\\x") + kHex[static_cast<unsigned char>(c) >> 4] + kHex[c & 0xf];
    }
    SCOPED_TRACE(hex);
    for (const Style style : {Style::Quoted, Style::Checksum, Style::Lines})
      EXPECT_EQ(escaped("a" + edge.character + "b", style), "a" + (edge.hidden ? hex : edge.character) + "b");
  }
}

}  // namespace
