// A check table with every kind of outcome, for tests that look at the
// runner's reports from outside the process.
#include <csignal>
#include <cstdint>
#include <string>

#include "check_runner/assert.hpp"
#include "check_runner/check_runner.hpp"
#include "descriptor.hpp"

namespace {

using check_runner::Descriptor;
using check_runner::RunResult;

RunResult passes() {
  return {};
}
RunResult fails() {
  // 0x0004C0E0 is 311520, four more than 311516, so the comparison fails.
  check_runner::assert_eq(std::uint32_t{311516}, std::uint32_t{0x0004C0E0});
  return {};
}
RunResult fails_with_markup() {
  // The characters need escaping in XML, and \x01 is not allowed in XML 1.0 even when escaped.
  check_runner::assert_that(false, "a < b && \"c\" > 'd' \x01");
  return {};
}
RunResult fails_with_bytes() {
  // In order: a lead byte without its continuation, a surrogate, a code point above U+10FFFF, then
  // U+FFFE, U+FFFF and escape, which XML 1.0 excludes. The last three are valid UTF-8: an accented
  // letter, a control character and a right-to-left override.
  check_runner::assert_that(false,
                            "not UTF-8 \xC3\x28 \xED\xA0\x80 \xF4\x90\x80\x80, not XML "
                            "\xEF\xBF\xBE\xEF\xBF\xBF\x1B, kept \xC3\xA9, hidden \xC2\x9B\xE2\x80\xAE");
  return {};
}
RunResult crashes() {
  std::raise(SIGSEGV);
  return {};
}
RunResult aborts() {
  std::abort();
}

Descriptor check(std::string_view name, RunResult (*run)(), bool ignore = false) {
  Descriptor d = test_support::descriptor(name, run, "tests/support/runner_demo.cpp");
  d.ignore = ignore;
  d.ignore_reason = ignore ? "crashes on purpose" : "";
  return d;
}

// The entries that die by a signal are marked ignored, and two of them share one function under
// different names.
const Descriptor kTable[] = {
    check("demo::aborts", aborts, true),
    check("demo::crashes", crashes, true),
    check("demo::fails", fails),
    check("demo::fails_with_bytes", fails_with_bytes),
    check("demo::fails_with_markup", fails_with_markup),
    check("demo::passes", passes),
    check("demo::segfaults", crashes, true),  // last in the table, after checks that ended
};

}  // namespace

int main(int argc, char** argv) {
  check_runner::start(argc, argv);
  // If this returns, main ends without a return statement and the exit status is 0.
  check_runner::run_fixed(kTable, std::size(kTable));
}
