// Text as it may reach a terminal: the one place that decides which bytes a
// terminal would act on or not show, and how they are written instead. The
// command and the check runner both print through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace printable {

// Length of the well-formed UTF-8 character `text` starts with, or 0 (also
// for an empty `text`).
std::size_t utf8_length(std::string_view text);

// How an escaped byte is written.
enum class Style : std::uint8_t {
  // For a name inside a message: every escaped byte, the single quote and the
  // backslash too, as \xHH.
  Quoted,
  // For a name on a line in the layout of sha256sum: the backslash, line feed
  // and carriage return as sha256sum writes them (\\, \n, \r), every other
  // escaped byte as \xHH.
  Checksum,
  // For report text of several lines: line feeds and backslashes kept as
  // they are, every other escaped byte as \xHH.
  Lines,
};

// `text` with every byte that a terminal would act on or not show written as
// an escape: control characters (C0, DEL and the C1 controls U+0080-U+009F),
// bytes that are not UTF-8, and the invisible format and direction characters
// U+061C, U+200B-U+200F, U+202A-U+202E, U+2066-U+2069 and U+FEFF (each of
// their bytes as \xHH), along with what `style` adds.
std::string escaped(std::string_view text, Style style);

// `text` escaped in the Quoted style, inside single quotes.
std::string shown(std::string_view text);

}  // namespace printable
