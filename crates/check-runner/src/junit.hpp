// The JUnit report, for CI test reporters: a document on standard output
// (--format junit), or a file (--junit FILE) that a crashing check cannot
// leave missing or half written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report.hpp"

namespace check_runner {

// The document for a run whose checks all ended.
void junit(std::ostream& out, std::span<const Record> records, std::chrono::duration<double> elapsed,
           std::string_view suite);

// --junit FILE. A new file beside FILE is made before any check runs and
// renamed over FILE when the document is written: at the end of the run, or
// by the fatal-signal handler when a check crashes the process, with every
// check that was running then reported as failed by the signal and the ones
// not yet started as skipped.
class JunitFile {
 public:
  // Registers itself with the fatal-signal handler; `records` must outlive it.
  // The reason when the new file cannot be made, or when FILE is there and is
  // not a regular file.
  static std::expected<std::unique_ptr<JunitFile>, std::string> create(const std::string& path,
                                                                       std::span<const Record> records,
                                                                       std::string_view suite);
  ~JunitFile();  // unregisters; removes the new file unless it was put in place
  JunitFile(const JunitFile&) = delete;
  JunitFile& operator=(const JunitFile&) = delete;

  // Record `index` holds its outcome now; called by the worker that ran it.
  void ended(std::size_t index);

  // Writes the document of the whole run and puts it in place of FILE. The
  // reason when it cannot.
  std::expected<void, std::string> finish(std::chrono::duration<double> elapsed);

  // From the fatal-signal handler: the document as far as the run got, put in
  // place of FILE. Async-signal-safe: it only writes what was prepared.
  static void finish_at_crash(int signal) noexcept;

 private:
  JunitFile(const std::string& path, std::span<const Record> records, std::string_view suite);
  enum class State : std::uint8_t { Ended, Running, NotStarted };
  void write_at_crash(int signal) noexcept;

  std::string path_, temporary_;
  int fd_ = -1;
  std::span<const Record> records_;
  std::string suite_, suite_xml_;
  std::vector<std::string> elements_;  // each record's <testcase> once known
  std::vector<std::string> openings_;  // each record's <testcase ...> opening, for a crash
  std::unique_ptr<std::atomic<bool>[]> ended_;
  std::vector<State> at_crash_;  // made before any check runs: the handler cannot allocate
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool put_in_place_ = false;
};

}  // namespace check_runner
