// A small unit-check runner: a fixed table of check descriptors in, a report
// and an exit status out. It knows nothing of what the checks test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace check_runner {

enum class Kind : std::uint8_t { Unit, Integration };

// Whether a check is expected to return normally or to stop with a failure.
enum class Expect : std::uint8_t { Return, Stop };

// What a run function gives back: success, or a failure text.
using RunResult = std::expected<void, std::string>;

struct Descriptor {
  std::string_view name;
  bool ignore = false;
  std::string_view ignore_reason;
  Expect expected = Expect::Return;
  // Where the check's name stands: workspace-relative file, line and columns
  // (first column of the name, column just past it).
  std::string_view source_file;
  std::uint32_t start_line = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
  bool compile_fail = false;  // a program that must fail to build: never run here
  bool build_only = false;    // built but not run
  Kind kind = Kind::Unit;
  RunResult (*run)() = nullptr;
};

// How a check stops: thrown by the assertion helpers, caught by the runner on
// the check's own thread. Deliberately not a std::exception, so a check that
// catches std::exception around the code it tests cannot swallow its own
// failed expectation.
class Failure {
 public:
  Failure(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Status of a run in which a check failed or the command line was invalid.
inline constexpr int kFailureStatus = 101;

// Records the process's arguments for run_fixed(); the process entry calls it
// before anything else.
void start(int argc, char** argv);

// Reads the arguments recorded by start(), selects, runs and reports. Returns
// when every selected check passed; otherwise ends the process with status 101.
void run_fixed(const Descriptor* table, std::size_t count);

// The same with explicit arguments (without the program name) and streams;
// returns the exit status instead of ending the process.
int run(std::span<const Descriptor> table, std::span<const std::string_view> args, std::ostream& out,
        std::ostream& err);

}  // namespace check_runner
