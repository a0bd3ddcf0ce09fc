// The check runner on tables of its own: selection, outcomes, report, status.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "check_runner/assert.hpp"
#include "check_runner/check_runner.hpp"
#include "support/descriptor.hpp"

namespace {

using check_runner::Descriptor;
using check_runner::RunResult;

// Runs the check runner on small tables of hand-made checks and compares what it prints and the
// status it returns with exact text. A table built with check() goes through run(), which captures
// both output streams in a Report, and has() then looks for fragments of them. Checks leave traces
// in globals such as the call counter, the arrival count and the order list, so a test that reads
// one resets it before its run. The process-level entry is tried in child processes, because it
// may end the process, and the assertion functions are called directly, with their thrown failure
// caught and turned into text.
struct Report {
  int status;
  std::string out;
  std::string err;
};

Report run(std::span<const Descriptor> table, std::vector<std::string_view> args) {
  std::ostringstream out, err;
  const int status = check_runner::run(table, args, out, err);
  return {status, out.str(), err.str()};
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Atomic because checks of one run may execute on several threads. Only passes() and
// fails_equality() count themselves, so a table of other checks leaves it unchanged.
std::atomic<int> calls{0};
RunResult passes() {
  ++calls;
  return {};
}
RunResult fails_equality() {
  ++calls;
  // 0x0004C0E0 is 311520, so the values differ by 4. The failed expectation throws, so the return
  // below is not reached, and the report shows both operands in decimal.
  check_runner::assert_eq(std::uint32_t{311516}, std::uint32_t{0x0004C0E0});
  return {};
}
RunResult returns_failure() {
  return std::unexpected("the check said no");
}
// An int does not derive from std::exception, so the runner can stop this one only with a
// catch-all handler.
RunResult throws_int() {
  throw 42;
}
RunResult throws_std() {
  throw std::out_of_range("index 9");
}
// A check that guards the code it tests against std::exception, as checks of
// throwing code do; its own failed expectation must still reach the runner.
RunResult catches_std_exceptions() {
  try {
    check_runner::assert_eq(std::uint32_t{1}, std::uint32_t{2});
  } catch (const std::exception&) {
    // Reached only if the failure type derived from std::exception. The check would then count as
    // passed, and the test that expects status 101 for it would fail.
    return {};
  }
  return {};
}
RunResult must_not_run() {
  // ADD_FAILURE marks the surrounding test as failed without throwing, so the mistake shows even
  // if the runner goes on to report this check as passed.
  ADD_FAILURE() << "a check that is not selected ran";
  return {};
}

Descriptor check(std::string_view name, RunResult (*run_function)() = passes) {
  return test_support::descriptor(name, run_function, "tests/runner_test.cpp");
}

// The names overlap on purpose: "alpha" is also part of "beta::alphabet", and "one" occurs under
// both prefixes. Matching by prefix or by whole path segment would therefore give other totals
// than matching by substring.
const Descriptor kTable[] = {check("alpha::one"), check("alpha::two"), check("beta::one"),
                             check("beta::alphabet")};

// One command line, the names whose ok line must appear, and the totals. Names of kTable missing
// from `ran` must have no ok line.
struct SelectionCase {
  std::vector<std::string_view> args;
  std::vector<std::string_view> ran;
  std::string_view totals;
};

TEST(Runner, SelectsByFilterExactAndSkip) {
  // Several filters select a check if one of them matches, and a skip wins over a filter: "beta"
  // picks two checks and "--skip bet" removes both, leaving 4 not selected. With --exact the skips
  // compare whole names too, so skipping "alpha::one" and "beta::one" leaves the other two.
  const SelectionCase cases[] = {
      {{},
       {"alpha::one", "alpha::two", "beta::one", "beta::alphabet"},
       "4 passed; 0 failed; 0 ignored; 0 not selected"},
      {{"alpha"},
       {"alpha::one", "alpha::two", "beta::alphabet"},
       "3 passed; 0 failed; 0 ignored; 1 not selected"},
      {{"one", "two"},
       {"alpha::one", "alpha::two", "beta::one"},
       "3 passed; 0 failed; 0 ignored; 1 not selected"},
      {{"--exact", "alpha"}, {}, "0 passed; 0 failed; 0 ignored; 4 not selected"},
      {{"--exact", "beta::one"}, {"beta::one"}, "1 passed; 0 failed; 0 ignored; 3 not selected"},
      {{"--skip", "alpha"}, {"beta::one"}, "1 passed; 0 failed; 0 ignored; 3 not selected"},
      {{"beta", "--skip", "bet"}, {}, "0 passed; 0 failed; 0 ignored; 4 not selected"},
      {{"--exact", "--skip", "alpha::one", "--skip", "beta::one"},
       {"alpha::two", "beta::alphabet"},
       "2 passed; 0 failed; 0 ignored; 2 not selected"},
      {{"nothing"}, {}, "0 passed; 0 failed; 0 ignored; 4 not selected"},
  };
  for (const SelectionCase& c : cases) {
    const Report report = run(kTable, c.args);
    // Selecting nothing is still success: an unmatched filter gives status 0, not 101.
    EXPECT_EQ(report.status, 0);
    for (const Descriptor& d : kTable) {
      // Comparing presence with `ran` tests both directions, so a selected check that is missing
      // and an unselected one that ran each fail here.
      const bool ran = std::ranges::find(c.ran, d.name) != c.ran.end();
      EXPECT_EQ(has(report.out, "check " + std::string(d.name) + " ... ok\n"), ran) << d.name << "\n"
                                                                                    << report.out;
    }
    EXPECT_TRUE(has(report.out, c.totals)) << report.out;
  }
}

TEST(Runner, ListPrintsTheSelectedChecksAndRunsNone) {
  calls = 0;
  const Report report = run(kTable, {"--list", "beta"});
  EXPECT_EQ(report.status, 0);
  // Equality rather than a search, so a totals line or any other extra output in list mode would
  // fail.
  EXPECT_EQ(report.out, "beta::one: unit\nbeta::alphabet: unit\n");
  EXPECT_EQ(calls, 0);
}

TEST(Runner, AFailingCheckDoesNotStopTheOthers) {
  calls = 0;
  const Descriptor table[] = {check("a", passes), check("b", fails_equality), check("c", passes)};
  // With three threads the checks may finish in any order, yet the three result lines must still
  // stand next to each other in table order.
  for (const char* threads : {"1", "3"}) {
    const Report report = run(table, {"--test-threads", threads});
    EXPECT_EQ(report.status, 101);
    EXPECT_TRUE(has(report.out, "check a ... ok\ncheck b ... FAILED\ncheck c ... ok\n")) << report.out;
    // The expected text stops after the file name's colon, so moving the assertion within this
    // file does not break the test.
    EXPECT_TRUE(has(report.out,
                    "---- b ----\nassertion `left == right` failed\n  left: 311516\n right: 311520\n  at "
                    "tests/runner_test.cpp:"))
        << report.out;
    EXPECT_TRUE(has(report.out, "check result: FAILED. 2 passed; 1 failed; 0 ignored; 0 not selected"));
  }
  // Three counting checks in each of two runs. The failing check counts itself before it throws,
  // so a runner that stopped at it would leave the total short.
  EXPECT_EQ(calls, 6);
}

TEST(Runner, EveryWayOfStoppingFailsOnlyThatCheck) {
  // The passing check stands last, so its ok line shows that the runner went on after a returned
  // error, a thrown int and a thrown exception.
  const Descriptor table[] = {check("text", returns_failure), check("int", throws_int),
                              check("std", throws_std), check("fine", passes)};
  const Report report = run(table, {});
  EXPECT_EQ(report.status, 101);
  // A returned text carries no position of its own. The one expected here is therefore not where
  // returns_failure() stands, unlike that of a failed assertion.
  EXPECT_TRUE(has(report.out, "---- text ----\nthe check said no\n  at tests/runner_test.cpp:10:6\n"));
  EXPECT_TRUE(has(report.out, "---- int ----\ncheck threw something that is not an exception\n"));
  EXPECT_TRUE(has(report.out, "---- std ----\ncheck threw an exception: index 9\n"));
  EXPECT_TRUE(has(report.out, "check fine ... ok\n"));
  EXPECT_TRUE(has(report.out, "1 passed; 3 failed"));
}

TEST(Runner, ACheckCatchingStdExceptionCannotSwallowItsFailure) {
  const Descriptor table[] = {check("guarded", catches_std_exceptions)};
  const Report report = run(table, {});
  EXPECT_EQ(report.status, 101);
  EXPECT_TRUE(has(report.out, "---- guarded ----\nassertion `left == right` failed\n  left: 1\n right: 2\n"))
      << report.out;
}

TEST(Runner, HonoursIgnoreExpectedStopAndBuildOnly) {
  // The body fails on purpose: when --ignored runs this check, FAILED proves that it was executed
  // and not merely listed.
  Descriptor ignored = check("ignored", fails_equality);
  ignored.ignore = true;
  ignored.ignore_reason = "needs hardware";
  Descriptor stops = check("stops", fails_equality);
  // Expecting a stop inverts the outcome: the failing body now counts as passed, while the normal
  // return of the next check counts as failed.
  stops.expected = check_runner::Expect::Stop;
  Descriptor returns = check("returns", passes);
  returns.expected = check_runner::Expect::Stop;
  Descriptor build_only = check("build_only", must_not_run);
  build_only.build_only = true;
  Descriptor compile_fail = check("compile_fail", must_not_run);
  compile_fail.compile_fail = true;
  const Descriptor table[] = {ignored, stops, returns, build_only, compile_fail};

  const Report plain = run(table, {});
  EXPECT_EQ(plain.status, 101);
  EXPECT_TRUE(has(plain.out, "check ignored ... ignored, needs hardware\n"));
  EXPECT_TRUE(has(plain.out, "check stops ... ok\n"));
  EXPECT_TRUE(has(plain.out, "---- returns ----\ncheck returned normally but was expected to stop"));
  EXPECT_TRUE(has(plain.out, "check build_only ... ignored, build-only check\n"));
  EXPECT_TRUE(has(plain.out, "check compile_fail ... ignored, compile-fail check\n"));
  // "stops" passed and "returns" failed; the ignored, build-only and compile-fail checks make up
  // the 3 ignored.
  EXPECT_TRUE(has(plain.out, "1 passed; 1 failed; 3 ignored; 0 not selected"));

  const Report only_ignored = run(table, {"--ignored"});
  EXPECT_TRUE(has(only_ignored.out, "check ignored ... FAILED\n"));
  // Only the check with `ignore` set is selected. The build-only and compile-fail checks are not,
  // although a plain run reports them as ignored, so 4 remain.
  EXPECT_TRUE(has(only_ignored.out, "0 passed; 1 failed; 0 ignored; 4 not selected")) << only_ignored.out;

  const Report included = run(table, {"--include-ignored", "--exact", "ignored", "stops"});
  // The ignored check runs and fails and "stops" passes; --exact leaves the other three out.
  EXPECT_TRUE(has(included.out, "1 passed; 1 failed; 0 ignored; 3 not selected")) << included.out;
}

TEST(Runner, InvalidCommandLinesRunNothing) {
  // Covers unknown options, missing values, and thread counts that are zero, negative, not a
  // number or too large for 64 bits. {"alpha", "-x"} shows that a valid filter before the bad
  // option does not let any check run.
  const std::vector<std::vector<std::string_view>> lines = {{"--bogus"},
                                                            {"--test-threads", "0"},
                                                            {"--test-threads", "-1"},
                                                            {"--test-threads", "two"},
                                                            {"--test-threads", "99999999999999999999999"},
                                                            {"--test-threads"},
                                                            {"--skip"},
                                                            {"alpha", "-x"},
                                                            {"--test-threads=0"}};
  for (const auto& line : lines) {
    calls = 0;
    const Report report = run(kTable, line);
    EXPECT_EQ(report.status, 101) << line[0];
    EXPECT_EQ(report.out, "");
    EXPECT_TRUE(report.err.starts_with("error: ")) << report.err;
    EXPECT_TRUE(has(report.err, "Usage:"));
    EXPECT_EQ(calls, 0);
  }
  EXPECT_TRUE(has(run(kTable, {"--bogus"}).err, "error: unknown option '--bogus'\n"));
  // The escape byte must come out as the four characters \x1b, so that echoing a bad argument
  // cannot send control sequences to the terminal.
  EXPECT_TRUE(has(run(kTable, {std::string_view("--\x1b[2J")}).err, "unknown option '--\\x1b[2J'"));
}

TEST(Runner, HelpListsEveryOption) {
  const Report report = run(kTable, {"--help"});
  EXPECT_EQ(report.status, 0);
  // 101 is not an option but the failure status, which the help text must mention as well.
  for (const char* option : {"--exact", "--skip", "--list", "--test-threads", "--ignored",
                             "--include-ignored", "--quiet", "--help", "101"})
    EXPECT_TRUE(has(report.out, option)) << option;
}

TEST(Runner, QuietReportsOnlyFailuresAndTotals) {
  const Descriptor table[] = {check("a", passes), check("b", fails_equality)};
  const Report report = run(table, {"-q"});
  // The totals line starts with "check result", which does not contain "check a", so this search
  // sees only the passing check's line.
  EXPECT_FALSE(has(report.out, "check a"));
  EXPECT_TRUE(has(report.out, "check b ... FAILED\n"));
  EXPECT_TRUE(has(report.out, "1 passed; 1 failed"));
}

// Two checks that each wait for the other pass only when run at the same time.
std::mutex meeting_mutex;
std::condition_variable meeting;
// Guarded by meeting_mutex while checks run. The test resets it first, since a leftover 2 would
// let both checks pass without meeting.
int arrived = 0;
RunResult meet() {
  std::unique_lock lock(meeting_mutex);
  ++arrived;
  meeting.notify_all();
  // The wait releases the mutex so that the other check can enter, and the predicate lets the
  // second arrival pass at once. If the checks ran one after the other, the first would time out
  // with arrived at 1 and fail instead of hanging, and the second would see 2 and pass, giving
  // status 101.
  if (!meeting.wait_for(lock, std::chrono::seconds(10), [] { return arrived >= 2; }))
    return std::unexpected("the other check never ran alongside");
  return {};
}

TEST(Runner, RunsChecksOnSeveralThreadsAtOnce) {
  arrived = 0;
  const Descriptor table[] = {check("left", meet), check("right", meet)};
  const Report report = run(table, {"--test-threads", "2"});
  EXPECT_EQ(report.status, 0) << report.out;
}

// Has no lock, so the recording checks may only run on a single thread.
std::vector<std::string> order;
RunResult record_first() {
  // The comma operator records the name first and then yields an empty, successful result.
  return order.emplace_back("first"), RunResult{};
}
RunResult record_second() {
  return order.emplace_back("second"), RunResult{};
}
RunResult record_third() {
  return order.emplace_back("third"), RunResult{};
}

TEST(Runner, OneThreadRunsInTableOrder) {
  order.clear();
  // The names descend while the table order is first, second, third, so a runner that sorted by
  // name would record them reversed.
  const Descriptor table[] = {check("z", record_first), check("y", record_second), check("x", record_third)};
  EXPECT_EQ(run(table, {"--test-threads", "1"}).status, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

const Descriptor kFailingTable[] = {check("b", fails_equality)};

// Runs run_fixed() as the process entry would, with `args` after the program name.
void run_fixed_with(std::vector<std::string> args, std::span<const Descriptor> table) {
  // Slot 0 of argv is the program name. This must precede the loop below, because inserting moves
  // the strings and would leave collected pointers dangling.
  args.insert(args.begin(), "checks");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // Must come before run_fixed(), which takes only the table and so depends on start() for the
  // command line.
  check_runner::start(static_cast<int>(argv.size()), argv.data());
  check_runner::run_fixed(table.data(), table.size());
  // Reached only when run_fixed() returns, and gives the child process the status 0 that the
  // success case expects.
  std::exit(0);
}

TEST(RunFixed, ReturnsOnSuccessAndEndsTheProcessWith101Otherwise) {
  // EXPECT_EXIT runs its statement in a child process, so ending that process leaves this test
  // program running.
  EXPECT_EXIT(run_fixed_with({}, kTable), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run_fixed_with({}, kFailingTable), testing::ExitedWithCode(101), "");
  EXPECT_EXIT(run_fixed_with({"--bogus"}, kTable), testing::ExitedWithCode(101), "unknown option '--bogus'");
}

// An error type whose debug() text must appear unchanged, inner quotes included, in the message of
// a failed unwrap().
struct Textual {
  std::string debug() const { return "Link(\"relocation outside section\")"; }
};

// Gives the message of the failure that `body` throws, or a marker if it returns normally.
// Exceptions of other types pass through and fail the calling test.
template <class F>
std::string message_of(F body) {
  try {
    body();
  } catch (const check_runner::Failure& failure) {
    return failure.message();
  }
  return "<no failure>";
}

TEST(Assertions, MessagesAreExact) {
  using namespace check_runner;
  EXPECT_EQ(message_of([] { assert_eq(std::uint32_t{311516}, std::uint32_t{0x0004C0E0}); }),
            "assertion `left == right` failed\n  left: 311516\n right: 311520");
  EXPECT_EQ(message_of([] { assert_eq(std::int32_t{-5}, std::int32_t{7}); }),
            "assertion `left == right` failed\n  left: -5\n right: 7");
  EXPECT_EQ(message_of([] { assert_ne(std::uint32_t{4}, std::uint32_t{4}); }),
            "assertion `left != right` failed\n  left: 4\n right: 4");
  EXPECT_EQ(
      message_of([] {
        // Byte elements must print as numbers, 255 and 165, and not as characters.
        assert_eq(std::array<std::uint8_t, 4>{0, 1, 2, 255}, std::array<std::uint8_t, 4>{165, 165, 165, 165});
      }),
      "assertion `left == right` failed\n  left: [0, 1, 2, 255]\n right: [165, 165, 165, 165]");
  EXPECT_EQ(
      message_of([] { assert_that(false, "apply_relocation(&mut bytes, 0, relocation, 3, 0).is_err()"); }),
      "assertion failed: apply_relocation(&mut bytes, 0, relocation, 3, 0).is_err()");
  EXPECT_EQ(message_of([] { unwrap(std::expected<int, Textual>(std::unexpect)); }),
            "called `Result::unwrap()` on an `Err` value: Link(\"relocation outside section\")");
  EXPECT_EQ(message_of([] { assert_that(true, "x"); }), "<no failure>");
  EXPECT_EQ(unwrap(std::expected<int, Textual>(7)), 7);
}

TEST(Assertions, RecordWhereTheExpectationStands) {
  // The assertion must stay exactly two lines below this one, or the offset has to change with it.
  const std::uint_least32_t line = std::source_location::current().line() + 2;
  try {
    check_runner::assert_that(false, "x");
    // Reached only if the false condition did not throw; without it the test would then pass with
    // nothing compared.
    FAIL();
  } catch (const check_runner::Failure& failure) {
    EXPECT_EQ(failure.where().line(), line);
    // The recorded name is the path the compiler was given, so this holds only when the file is
    // compiled under that relative path.
    EXPECT_STREQ(failure.where().file_name(), "tests/runner_test.cpp");
  }
}

}  // namespace
