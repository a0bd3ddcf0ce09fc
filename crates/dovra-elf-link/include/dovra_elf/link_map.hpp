// The link map in its three forms: JSON for programs (--map), text in hex
// columns for people (-Map, --print-map), and one self-contained HTML page
// that draws the image (--html-map). Each names the image as `output`, the
// name it is written under. The command and the Python module write the same
// bytes for the same link.
#pragma once

#include <cstdint>
#include <dovra_elf/link.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dovra_elf {

// A stretch of addresses that no input section covers: alignment padding, or
// the space before a fixed address. Zero-filled in the image.
struct Gap {
  std::uint64_t address;
  std::uint64_t size;
};

// Every gap from the image base to the end of its last section, in address order.
std::vector<Gap> map_gaps(const Image& image);

std::string map_json(const Image& image, std::string_view output);
std::string map_text(const Image& image, std::string_view output);
std::string map_html(const Image& image, std::string_view output);

// `text` as a JSON string, as the JSON map writes every name. A byte that is
// not part of well-formed UTF-8 is written as \udcXX, its value plus 0xDC00,
// as Python's surrogateescape reads it, so a file name that is not UTF-8
// loses nothing.
std::string json_string(std::string_view text);

}  // namespace dovra_elf
