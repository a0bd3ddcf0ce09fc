// The runner's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace check_runner {

enum class Format : std::uint8_t { Pretty, Terse, Junit };

struct Options {
  std::vector<std::string_view> filters;  // a check is selected when its name contains one
  std::vector<std::string_view> skips;    // ... and contains none of these
  bool exact = false;                     // filters and skips match whole names
  bool list = false;
  bool ignored_only = false;
  bool include_ignored = false;
  bool quiet = false;
  bool help = false;
  bool report_time = false;
  Format format = Format::Pretty;
  std::string_view junit_file;  // --junit FILE: a JUnit document in FILE as well
  std::size_t threads = 0;      // 0: one per core
};

extern const std::string_view kUsage;

// The reason is one line naming the offending argument.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

}  // namespace check_runner
