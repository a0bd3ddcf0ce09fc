#include "report.hpp"

#include <cstdio>
#include <ostream>
#include <printable/printable.hpp>

namespace check_runner {

std::string_view Record::reason() const {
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
      if (r.selection == Selection::NotSelected) ++not_selected;
      if (r.selection == Selection::Ignored || r.selection == Selection::NotRun) ++ignored;
      if (r.selection == Selection::Run) ++(r.outcome.passed ? passed : failed);
    }
  }
};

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
    out << (r.selection != Selection::Run ? 'i' : r.outcome.passed ? '.' : 'F');
  }
  out << '\n';
  failures_and_totals(out, records, elapsed);
}

// Text for XML character data and attribute values, always well-formed XML
// 1.0: bytes that are not UTF-8 and characters XML cannot hold at all (most
// control characters, U+FFFE and U+FFFF) become U+FFFD.
std::string xml(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = printable::utf8_length(text.substr(i));
    const std::string_view character = text.substr(i, std::max<std::size_t>(length, 1));
    i += character.size();
    if (length == 0 || character == "\xEF\xBF\xBE" || character == "\xEF\xBF\xBF") {
      out += kReplacement;
      continue;
    }
    switch (character[0]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      case '\r': out += "&#13;"; break;
      default: out += static_cast<unsigned char>(character[0]) < 0x20 ? kReplacement : character;
    }
  }
  return out;
}

void junit(std::ostream& out, std::span<const Record> records, std::chrono::duration<double> elapsed,
           std::string_view suite) {
  const Totals totals(records);
  const std::size_t count = totals.passed + totals.failed + totals.ignored;
  const std::string counts = " tests=\"" + std::to_string(count) + "\" failures=\"" +
                             std::to_string(totals.failed) + "\" errors=\"0\" skipped=\"" +
                             std::to_string(totals.ignored) + "\" time=\"" + seconds(elapsed, "%.6f") + "\"";
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites name=\"" << xml(suite) << '"' << counts << ">\n"
      << "  <testsuite name=\"" << xml(suite) << '"' << counts << ">\n";
  for (const Record& r : records) {
    if (r.selection == Selection::NotSelected) continue;
    const std::string_view name = r.check->name;
    const std::size_t split = name.rfind("::");
    const std::string_view classname = split == std::string_view::npos ? suite : name.substr(0, split);
    out << "    <testcase classname=\"" << xml(classname) << "\" name=\"" << xml(name) << "\" file=\""
        << xml(r.check->source_file) << "\" line=\"" << r.check->start_line << "\" time=\""
        << seconds(r.outcome.elapsed, "%.6f") << '"';
    if (r.selection != Selection::Run) {
      out << ">\n      <skipped message=\"" << xml(r.reason()) << "\"/>\n    </testcase>\n";
    } else if (r.outcome.passed) {
      out << "/>\n";
    } else {
      const std::string_view first_line =
          std::string_view(r.outcome.message).substr(0, r.outcome.message.find('\n'));
      out << ">\n      <failure message=\"" << xml(first_line) << "\" type=\"failure\">"
          << xml(r.outcome.message) << "&#10;at " << xml(r.outcome.location)
          << "</failure>\n    </testcase>\n";
    }
  }
  out << "  </testsuite>\n</testsuites>\n";
}

}  // namespace

void report_start(std::ostream& out, std::size_t to_run, const Options& options) {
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
