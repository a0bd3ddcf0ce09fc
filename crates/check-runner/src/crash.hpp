// A check that crashes the process (SIGSEGV, SIGABRT, ...) cannot be caught
// like a failure; the runner can still say which checks were running and
// which signal it was before the process ends with status 101.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string_view>

#include "check_runner/check_runner.hpp"

namespace check_runner {

// Installs the fatal-signal handlers for its lifetime and restores the
// previous ones after.
class CrashReport {
 public:
  CrashReport();
  ~CrashReport();
  CrashReport(const CrashReport&) = delete;
  CrashReport& operator=(const CrashReport&) = delete;
};

// Records the check a worker runs (nullptr when it runs none).
void set_running(std::size_t worker, const Descriptor* check);

// Whether a worker runs `check` now. Async-signal-safe.
bool is_running(const Descriptor* check) noexcept;

// The runner's one write loop: all of `text` to `fd`, retrying on EINTR; false
// with errno set when a write fails. Async-signal-safe.
bool write_fully(int fd, std::string_view text) noexcept;

// An alternate signal stack for the calling thread, so that a check that
// overflows its stack is still reported.
class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_;
  bool installed_ = false;
  stack_t previous_{};
};

}  // namespace check_runner
