/*
 * Prints the finished records in the chosen format. report() hands them to pretty(), terse() or,
 * for JUnit, junit(); the first two end in the same list of failures and line of totals. Nothing
 * here changes a record, and the outcomes must be complete, as they are read without
 * synchronization.
 */
#include "report.hpp"

#include <cstdio>
#include <ostream>
#include <printable/printable.hpp>

#include "junit.hpp"

namespace check_runner {

std::string_view Record::reason() const {
  // The selection decides, not the check's flags: an ignored compile-fail check gives its ignore
  // reason, and the same check under --include-ignored, being NotRun, gives "compile-fail check".
  // Callers ask only about checks that did not run.
  if (selection != Selection::NotRun) return check->ignore_reason;
  return check->compile_fail ? "compile-fail check" : "build-only check";
}

namespace {

// Check names and failure messages as they may reach a terminal.
std::string printed(std::string_view text) {
  return printable::escaped(text, printable::Style::Lines);
}

struct Totals {
  std::size_t passed = 0, failed = 0, ignored = 0, not_selected = 0;
  explicit Totals(std::span<const Record> records) {
    for (const Record& r : records) {
      // The four totals add up to the number of records, as each selection is counted in one
      // place. NotRun goes in with the ignored ones.
      if (r.selection == Selection::NotSelected) ++not_selected;
      if (r.selection == Selection::Ignored || r.selection == Selection::NotRun) ++ignored;
      if (r.selection == Selection::Run) ++(r.outcome.passed ? passed : failed);
    }
  }
};

// `format` must be a printf format for one double: 1.5 gives "1.50s" by default.
std::string seconds(std::chrono::duration<double> elapsed, const char* format = "%.2fs") {
  char text[32];
  std::snprintf(text, sizeof text, format, elapsed.count());
  return text;
}

void failures_and_totals(std::ostream& out, std::span<const Record> records,
                         std::chrono::duration<double> elapsed) {
  const Totals totals(records);
  if (totals.failed != 0) {
    out << "\nfailures:\n";
    for (const Record& r : records) {
      // A record that did not run also has passed == false, from Outcome's default, so the
      // selection has to be tested too.
      if (r.selection != Selection::Run || r.outcome.passed) continue;
      out << "\n---- " << printed(r.check->name) << " ----\n"
          << printed(r.outcome.message) << "\n  at " << printed(r.outcome.location) << '\n';
    }
  }
  out << "\ncheck result: " << (totals.failed == 0 ? "ok" : "FAILED") << ". " << totals.passed << " passed; "
      << totals.failed << " failed; " << totals.ignored << " ignored; " << totals.not_selected
      << " not selected; finished in " << seconds(elapsed) << '\n';
}

void pretty(std::ostream& out, std::span<const Record> records, const Options& options,
            std::chrono::duration<double> elapsed) {
  for (const Record& r : records) {
    if (r.selection == Selection::NotSelected) continue;
    if (r.selection != Selection::Run) {
      // Quiet drops the ignored and passed lines but not the failures; the totals below still
      // count what was dropped.
      if (!options.quiet)
        out << "check " << printed(r.check->name) << " ... ignored" << (r.reason().empty() ? "" : ", ")
            << printed(r.reason()) << '\n';
      continue;
    }
    if (options.quiet && r.outcome.passed) continue;
    out << "check " << printed(r.check->name) << " ... " << (r.outcome.passed ? "ok" : "FAILED");
    if (options.report_time) out << " <" << seconds(r.outcome.elapsed, "%.3fs") << '>';
    out << '\n';
  }
  failures_and_totals(out, records, elapsed);
}

void terse(std::ostream& out, std::span<const Record> records, std::chrono::duration<double> elapsed) {
  for (const Record& r : records) {
    if (r.selection == Selection::NotSelected) continue;
    // The selection comes first, since `passed` means nothing for a check that did not run. Two
    // passes, a failure and an ignored check print "..Fi".
    out << (r.selection != Selection::Run ? 'i' : r.outcome.passed ? '.' : 'F');
  }
  out << '\n';
  failures_and_totals(out, records, elapsed);
}

}  // namespace

void report_start(std::ostream& out, std::size_t to_run, const Options& options) {
  // A JUnit document must start with its XML declaration, so a line printed before it would make
  // the output unreadable to a parser.
  if (options.format != Format::Pretty || options.quiet) return;
  out << "running " << to_run << " check" << (to_run == 1 ? "" : "s") << '\n' << std::flush;
}

void report(std::ostream& out, std::span<const Record> records, const Options& options,
            std::chrono::duration<double> elapsed, std::string_view suite) {
  switch (options.format) {
    case Format::Pretty: pretty(out, records, options, elapsed); break;
    case Format::Terse: terse(out, records, elapsed); break;
    case Format::Junit: junit(out, records, elapsed, suite); break;
  }
  out << std::flush;
}

}  // namespace check_runner
