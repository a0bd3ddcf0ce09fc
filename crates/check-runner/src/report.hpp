// The report: one record per check of the table, in table order, whatever
// order the workers finished in.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "check_runner/check_runner.hpp"
#include "options.hpp"

namespace check_runner {

enum class Selection : std::uint8_t { Run, Ignored, NotRun, NotSelected };

struct Outcome {
  bool passed = false;
  std::string message;   // failures only
  std::string location;  // failures only: path:line:column
  std::chrono::duration<double> elapsed{};
};

struct Record {
  const Descriptor* check;
  Selection selection;
  Outcome outcome;                  // when selection is Run
  std::string_view reason() const;  // why a check that did not run was left out
};

// Printed before the checks run, so a hang shows how far the run got.
void report_start(std::ostream& out, std::size_t to_run, const Options& options);

void report(std::ostream& out, std::span<const Record> records, const Options& options,
            std::chrono::duration<double> elapsed, std::string_view suite);

}  // namespace check_runner
