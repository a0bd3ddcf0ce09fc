/*
 * Turns the argument list into Options in one pass from left to right, stopping at the first
 * argument it cannot accept and returning the reason as text. Flags set a field, options with a
 * value take it from the next argument or, for some, after "=", and the rest become filters. The
 * string_views in Options point into the caller's arguments, which must outlive it.
 */
#include "options.hpp"

#include <charconv>
#include <printable/printable.hpp>

namespace check_runner {

const std::string_view kUsage =
    "Usage: CHECKS [OPTIONS] [FILTER...]\n"
    "\n"
    "Runs the checks whose names contain any FILTER (all checks without one).\n"
    "\n"
    "Options:\n"
    "  --exact               FILTER and --skip match whole names only\n"
    "  --skip FILTER         leave out checks whose names contain FILTER (repeatable)\n"
    "  --list                print the selected checks and exit\n"
    "  --test-threads N      run N checks at once (N >= 1; 1 runs them in table order;\n"
    "                        default: one per core)\n"
    "  --ignored             run only the ignored checks\n"
    "  --include-ignored     run the ignored checks too\n"
    "  -q, --quiet           report only failures and the totals\n"
    "  --format FORMAT       pretty (the default), terse (one character a check)\n"
    "                        or junit (a JUnit XML document on standard output)\n"
    "  --junit FILE          also write a JUnit XML document to FILE, replaced in\n"
    "                        one step; a check that crashes the run is in it as failed\n"
    "  --report-time         show how long each check took\n"
    "  -h, --help            print this help and exit\n"
    "\n"
    "Exit status: 0 when every selected check passed, 101 when a check failed or\n"
    "the command line was invalid.\n";

namespace {

using printable::shown;

std::expected<std::size_t, std::string> parse_threads(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars() takes digits only and stops at the first other character, so the end must be
  // checked too: "12x" parses as 12 but stops early, "-1" and an empty text fail at once, and a
  // number too large for size_t sets ec. 0 is refused because Options uses it for "one per core".
  if (ec != std::errc{} || end != text.data() + text.size() || n == 0)
    return std::unexpected("--test-threads needs a whole number from 1 up, not " + shown(text));
  return n;
}

}  // namespace

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (i + 1 == args.size()) return std::unexpected(std::string(arg) + " needs a value");
      // Moves the loop's own index, so the value is not read again as an argument: for "--skip
      // net" at index 0, i becomes 1 here and the loop goes on at 2. The next argument is taken
      // whatever it looks like, even with a leading dash.
      return args[++i];
    };
    if (arg == "--exact") {
      options.exact = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--ignored") {
      options.ignored_only = true;
    } else if (arg == "--include-ignored") {
      options.include_ignored = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--report-time") {
      options.report_time = true;
    } else if (arg == "--format" || arg.starts_with("--format=")) {
      std::string_view name;
      if (arg == "--format") {
        // Both spellings end in `name`, so the check of the format below is written once.
        auto text = value();
        if (!text) return std::unexpected(text.error());
        name = *text;
      } else {
        name = arg.substr(arg.find('=') + 1);
      }
      if (name == "pretty") {
        options.format = Format::Pretty;
      } else if (name == "terse") {
        options.format = Format::Terse;
      } else if (name == "junit") {
        options.format = Format::Junit;
      } else {
        return std::unexpected("--format takes pretty, terse or junit, not " + shown(name));
      }
    } else if (arg == "--junit" || arg.starts_with("--junit=")) {
      if (arg == "--junit") {
        auto file = value();
        if (!file) return std::unexpected(file.error());
        options.junit_file = *file;
      } else {
        // The cut is at the first "=", so a file name may hold more of them: "--junit=a=b.xml"
        // names "a=b.xml".
        options.junit_file = arg.substr(arg.find('=') + 1);
      }
      // The runner reads an empty junit_file as "no file wanted", so an empty name let through
      // here would drop the report without a word.
      if (options.junit_file.empty()) return std::unexpected("--junit needs a file name");
    } else if (arg == "--skip") {
      auto skip = value();
      if (!skip) return std::unexpected(skip.error());
      options.skips.push_back(*skip);
    } else if (arg == "--test-threads") {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      auto n = parse_threads(*text);
      if (!n) return std::unexpected(n.error());
      // When the option is repeated, the last value counts; --skip and filters add up instead.
      options.threads = *n;
    } else if (arg.starts_with("--test-threads=")) {
      auto n = parse_threads(arg.substr(arg.find('=') + 1));
      if (!n) return std::unexpected(n.error());
      options.threads = *n;
    } else if (arg.starts_with('-') && arg != "-") {
      // Comes after the known options, so a mistyped one is an error and not a filter that matches
      // nothing. A lone "-" passes on as a filter.
      return std::unexpected("unknown option " + shown(arg));
    } else {
      options.filters.push_back(arg);
    }
  }
  return options;
}

}  // namespace check_runner
