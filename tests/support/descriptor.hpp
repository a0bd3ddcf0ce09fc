// Check descriptors for the runner's own tests.
#pragma once

#include <string_view>

#include "check_runner/check_runner.hpp"

namespace test_support {

// A unit check named `name` that calls `run`, recorded at `file`, line 10.
inline check_runner::Descriptor descriptor(std::string_view name, check_runner::RunResult (*run)(),
                                           std::string_view file) {
  check_runner::Descriptor d;
  d.name = name;
  d.source_file = file;
  d.start_line = d.end_line = 10;
  d.start_column = 6;
  d.end_column = 12;
  d.run = run;
  return d;
}

}  // namespace test_support
