#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "check_runner/check_runner.hpp"
#include "options.hpp"

namespace check_runner {
namespace {

std::vector<std::string_view>& process_args() {
  static std::vector<std::string_view> args;
  return args;
}

enum class Selection : std::uint8_t { Run, Ignored, NotRun, NotSelected };

struct Outcome {
  bool passed = false;
  std::string message;   // failures only
  std::string location;  // failures only: path:line:column
  std::chrono::duration<double> elapsed{};
};

bool matches(std::string_view name, std::string_view pattern, bool exact) {
  return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}

Selection select(const Descriptor& check, const Options& options) {
  const auto hit = [&](std::string_view pattern) { return matches(check.name, pattern, options.exact); };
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
    if (RunResult result = check.run(); !result) return Stop{std::move(result.error()), location_of(check)};
  } catch (const Failure& failure) {
    return Stop{failure.what(), location_of(failure.where())};
  } catch (const std::exception& error) {
    return Stop{std::string("check threw an exception: ") + error.what(), location_of(check)};
  } catch (...) {
    return Stop{"check threw something that is not an exception", location_of(check)};
  }
  return std::nullopt;
}

Outcome run_one(const Descriptor& check) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<Stop> stop = stop_of(check);
  Outcome outcome;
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
// its own slot, so the report does not depend on the order they finish in.
std::vector<Outcome> run_all(std::span<const Descriptor* const> checks, std::size_t threads) {
  std::vector<Outcome> outcomes(checks.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < checks.size(); i = next++) outcomes[i] = run_one(*checks[i]);
  };
  // The calling thread is one of the workers: one thread fewer to start.
  const std::size_t workers = std::min(threads, checks.size());
  std::vector<std::jthread> helpers;
  helpers.reserve(workers > 0 ? workers - 1 : 0);
  for (std::size_t i = 1; i < workers; ++i) helpers.emplace_back(work);
  work();
  helpers.clear();  // joins
  return outcomes;
}

std::size_t default_threads() {
  return std::max(1u, std::thread::hardware_concurrency());
}

const char* plural(std::size_t n) {
  return n == 1 ? "" : "s";
}

}  // namespace

void start(int argc, char** argv) {
  auto& args = process_args();
  args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

int run(std::span<const Descriptor> table, std::span<const std::string_view> args, std::ostream& out,
        std::ostream& err) {
  const auto parsed = parse_options(args);
  if (!parsed) {
    err << "error: " << parsed.error() << "\n\n" << kUsage;
    return kFailureStatus;
  }
  const Options& options = *parsed;
  if (options.help) {
    out << kUsage;
    return 0;
  }

  std::vector<Selection> selection;
  std::vector<const Descriptor*> to_run;
  for (const Descriptor& check : table) {
    selection.push_back(select(check, options));
    if (selection.back() == Selection::Run) to_run.push_back(&check);
  }
  if (options.list) {
    for (const Descriptor* check : to_run)
      out << check->name << ": " << (check->kind == Kind::Unit ? "unit" : "integration") << '\n';
    return 0;
  }

  const std::size_t threads = options.threads != 0 ? options.threads : default_threads();
  if (!options.quiet)
    out << "running " << to_run.size() << " check" << plural(to_run.size()) << '\n' << std::flush;
  const auto started = std::chrono::steady_clock::now();
  const std::vector<Outcome> outcomes = run_all(to_run, threads);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

  std::size_t passed = 0, failed = 0, ignored = 0, not_selected = 0, ran = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Descriptor& check = table[i];
    switch (selection[i]) {
      case Selection::NotSelected: ++not_selected; break;
      case Selection::Ignored:
      case Selection::NotRun: {
        ++ignored;
        const std::string_view reason = selection[i] == Selection::NotRun
                                            ? (check.compile_fail ? "compile-fail check" : "build-only check")
                                            : check.ignore_reason;
        if (!options.quiet)
          out << "check " << check.name << " ... ignored" << (reason.empty() ? "" : ", ") << reason << '\n';
        break;
      }
      case Selection::Run: {
        const Outcome& outcome = outcomes[ran++];
        ++(outcome.passed ? passed : failed);
        if (!options.quiet || !outcome.passed)
          out << "check " << check.name << " ... " << (outcome.passed ? "ok" : "FAILED") << '\n';
        break;
      }
    }
  }

  if (failed != 0) {
    out << "\nfailures:\n";
    for (std::size_t i = 0; i < to_run.size(); ++i) {
      if (outcomes[i].passed) continue;
      out << "\n---- " << to_run[i]->name << " ----\n"
          << outcomes[i].message << "\n  at " << outcomes[i].location << '\n';
    }
  }

  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2fs", elapsed.count());
  out << "\ncheck result: " << (failed == 0 ? "ok" : "FAILED") << ". " << passed << " passed; " << failed
      << " failed; " << ignored << " ignored; " << not_selected << " not selected; finished in " << seconds
      << '\n'
      << std::flush;
  return failed == 0 ? 0 : kFailureStatus;
}

void run_fixed(const Descriptor* table, std::size_t count) {
  const int status = run(std::span(table, count), process_args(), std::cout, std::cerr);
  if (status == 0) return;
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

}  // namespace check_runner
