/*
 * Runs a table of checks from command line to exit status. start() keeps the process arguments for
 * run_fixed(), which passes them to run(); that parses them and calls run_and_report() to select
 * checks, run them on worker threads and print the report. The vector of records is shared: it is
 * filled before the workers start, a worker writes only the outcome of the index it took, and it
 * is read again after they are joined. The crash handler and the JUnit file are set up before the
 * first check runs.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "check_runner/check_runner.hpp"
#include "crash.hpp"
#include "junit.hpp"
#include "options.hpp"
#include "report.hpp"

namespace check_runner {
namespace {

std::vector<std::string_view>& process_args() {
  static std::vector<std::string_view> args;
  return args;
}

// The report's name for the run: the program's file name.
std::string_view& program_name() {
  static std::string_view name = "checks";
  return name;
}

bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

Selection select(const Descriptor& check, const Options& options) {
  const auto hit = [&](std::string_view pattern) { return matches(check.name, pattern, options.exact); };
  // The order decides what is reported. Filters and skips come first, so an ignored check that no
  // filter names counts as not selected, not as ignored. NotRun is tested last: an ignored
  // build-only check is Ignored by default and becomes NotRun only with --ignored or
  // --include-ignored.
  if (!options.filters.empty() && std::ranges::none_of(options.filters, hit)) return Selection::NotSelected;
  if (std::ranges::any_of(options.skips, hit)) return Selection::NotSelected;
  if (options.ignored_only && !check.ignore) return Selection::NotSelected;
  if (check.ignore && !options.ignored_only && !options.include_ignored) return Selection::Ignored;
  if (check.compile_fail || check.build_only) return Selection::NotRun;
  return Selection::Run;
}

std::string location_of(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

std::string location_of(const Descriptor& check) {
  return std::string(check.source_file) + ":" + std::to_string(check.start_line) + ":" +
         std::to_string(check.start_column);
}

struct Stop {
  std::string message;
  std::string location;
};

// Runs one check's function; every way it can stop becomes a Stop.
std::optional<Stop> stop_of(const Descriptor& check) {
  try {
    // An error that is returned and an exception that is thrown end up alike. Only a Failure knows
    // the position of the assertion; the other cases fall back to the check's own place in the
    // table.
    if (RunResult result = check.run(); !result) return Stop{std::move(result.error()), location_of(check)};
  } catch (const Failure& failure) {
    return Stop{failure.message(), location_of(failure.where())};
  } catch (const std::exception& error) {
    return Stop{std::string("check threw an exception: ") + error.what(), location_of(check)};
  } catch (...) {
    // Nothing may escape: an exception leaving a worker thread's function would call
    // std::terminate and take the other checks down with it.
    return Stop{"check threw something that is not an exception", location_of(check)};
  }
  return std::nullopt;
}

Outcome run_one(const Descriptor& check) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<Stop> stop = stop_of(check);
  Outcome outcome;
  // The verdict is turned round for such a check: a Stop of any kind passes and its message is
  // dropped, while a normal return needs a Stop made up here so that the failure has a text and a
  // location.
  if (check.expected == Expect::Stop) {
    outcome.passed = stop.has_value();
    if (!stop)
      stop = Stop{"check returned normally but was expected to stop with a failure", location_of(check)};
  } else {
    outcome.passed = !stop.has_value();
  }
  if (!outcome.passed) {
    outcome.message = std::move(stop->message);
    outcome.location = std::move(stop->location);
  }
  outcome.elapsed = std::chrono::steady_clock::now() - started;
  return outcome;
}

// Workers take the next check from a shared counter; each outcome lands in
// its own record, so the report does not depend on the order they finish in.
// `ended(index)` is told of each record that holds its outcome.
void run_all(std::span<Record> records, std::span<const std::size_t> to_run, std::size_t threads,
             const std::function<void(std::size_t)>& ended) {
  std::atomic<std::size_t> next{0};
  const auto work = [&](std::size_t worker) {
    // An alternate stack belongs to one thread, so each worker makes its own, the calling thread
    // included.
    const SignalStack signal_stack;
    // next++ is atomic, so no two workers get the same index. With 3 checks and 2 workers, the
    // indices 0, 1 and 2 go to whoever is free, and the values 3 and 4 end the two loops.
    for (std::size_t i = next++; i < to_run.size(); i = next++) {
      Record& record = records[to_run[i]];
      set_running(worker, record.check);
      record.outcome = run_one(*record.check);
      // Before the slot is cleared: the other way round, there would be a moment when the check is
      // neither running nor ended, and a crash then would report it as not run.
      ended(to_run[i]);
      set_running(worker, nullptr);
    }
  };
  // The calling thread is one of the workers: one thread fewer to start.
  const std::size_t workers = std::min(threads, to_run.size());
  std::vector<std::jthread> helpers;
  helpers.reserve(workers > 0 ? workers - 1 : 0);
  for (std::size_t i = 1; i < workers; ++i) helpers.emplace_back(work, i);
  work(0);
  helpers.clear();  // joins
}

std::size_t default_threads() {
  // hardware_concurrency() may return 0 when the number is not known.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void start(int argc, char** argv) {
  auto& args = process_args();
  // The views point into argv, which lasts as long as the process. With argc 0 there is no program
  // name to skip, and the range is empty.
  args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (argc > 0) {
    const std::string_view path = argv[0];
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole path is kept.
    // "build/checks_a" gives "checks_a".
    program_name() = path.substr(path.rfind('/') + 1);
  }
}

namespace {

// Selects, runs and reports; what it writes to `out` is checked by run().
int run_and_report(std::span<const Descriptor> table, const Options& options, std::ostream& out,
                   std::ostream& err, const std::function<void()>& after_write) {
  std::vector<Record> records;
  std::vector<std::size_t> to_run;  // indices into records
  for (const Descriptor& check : table) {
    records.push_back(Record{&check, select(check, options), {}});
    // Indices stay valid while the vector grows, where pointers would not. JunitFile and run_all()
    // take spans of the records, so none may be added after this loop.
    if (records.back().selection == Selection::Run) to_run.push_back(records.size() - 1);
  }
  if (options.list) {
    for (const std::size_t i : to_run)
      out << records[i].check->name << ": " << (records[i].check->kind == Kind::Unit ? "unit" : "integration")
          << '\n';
    return 0;
  }
  std::unique_ptr<JunitFile> junit_file;
  // Made before the checks run, so that a file that cannot be created is reported at once and not
  // after a long run.
  if (!options.junit_file.empty()) {
    auto created = JunitFile::create(std::string(options.junit_file), records, program_name());
    if (!created) {
      err << "error: " << created.error() << '\n';
      return kFailureStatus;
    }
    junit_file = std::move(*created);
  }

  const std::size_t threads = options.threads != 0 ? options.threads : default_threads();
  report_start(out, to_run.size(), options);
  // Looks at the stream while errno still belongs to the line just printed, before the checks can
  // change it.
  after_write();
  const auto started = std::chrono::steady_clock::now();
  {
    // The block ends the handlers' lifetime once the workers have joined: a crash in the reporting
    // below is no longer reported as one of a check.
    const CrashReport crash_report;
    run_all(records, to_run, threads, [&](std::size_t index) {
      if (junit_file) junit_file->ended(index);
    });
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  const bool all_passed =
      std::ranges::all_of(to_run, [&](std::size_t i) { return records[i].outcome.passed; });
  report(out, records, options, elapsed, program_name());
  if (junit_file) {
    // A JUnit file that could not be written fails the run even when the checks passed.
    if (const auto finished = junit_file->finish(elapsed); !finished) {
      err << "error: " << finished.error() << '\n';
      return kFailureStatus;
    }
  }
  return all_passed ? 0 : kFailureStatus;
}

}  // namespace

int run(std::span<const Descriptor> table, std::span<const std::string_view> args, std::ostream& out,
        std::ostream& err) {
  const auto parsed = parse_options(args);
  if (!parsed) {
    err << "error: " << parsed.error() << "\n\n" << kUsage;
    return kFailureStatus;
  }
  // The first write to `out` that failed, while errno still says why: a
  // report that did not reach its reader is a failed run.
  int write_error = 0;
  const auto after_write = [&] {
    // A stream can fail without setting errno, hence EIO; 0 has to keep meaning "no error". A
    // later failure does not replace the first.
    if (!out && write_error == 0) write_error = errno != 0 ? errno : EIO;
    errno = 0;
  };
  errno = 0;
  int status = 0;
  if (parsed->help) {
    out << kUsage;
  } else {
    status = run_and_report(table, *parsed, out, err, after_write);
  }
  out.flush();
  after_write();
  // A failed write overrides the status, so a run whose checks passed still returns kFailureStatus
  // when its output was lost.
  if (write_error == 0) return status;
  err << "error: cannot write the report to standard output: " << std::strerror(write_error) << '\n';
  return kFailureStatus;
}

void run_fixed(const Descriptor* table, std::size_t count) {
  const int status = run(std::span(table, count), process_args(), std::cout, std::cerr);
  // Success returns to the caller, so further code or another table can follow; a failure ends the
  // process here.
  if (status == 0) return;
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

}  // namespace check_runner
