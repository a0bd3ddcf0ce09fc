// The link map in its three forms: JSON for programs (--map), text in hex
// columns for people (-Map, --print-map), and one self-contained HTML page
// that draws the image (--html-map). Each names the image as `output`.
#pragma once

#include <cstdint>
#include <dovra_elf/link.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace dovra_elf_cli {

// A stretch of addresses that no input section covers: alignment padding, or
// the space before a fixed address. Zero-filled in the image.
struct Gap {
  std::uint64_t address;
  std::uint64_t size;
};

// Every gap from the image base to the end of its last section, in address order.
std::vector<Gap> map_gaps(const dovra_elf::Image& image);

std::string map_json(const dovra_elf::Image& image, std::string_view output);
std::string map_text(const dovra_elf::Image& image, std::string_view output);
std::string map_html(const dovra_elf::Image& image, std::string_view output);

}  // namespace dovra_elf_cli
