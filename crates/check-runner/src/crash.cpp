/*
 * Turns a fatal signal into a last message on standard error and a finished JUnit file. Workers
 * publish their current check in `running`; the handler reads those slots, names the checks, lets
 * JunitFile write its document and ends the process. A CrashReport must be alive for the handler
 * to be installed, and a thread needs its own SignalStack to report a stack overflow.
 */
#include "crash.hpp"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "junit.hpp"

namespace check_runner {
namespace {

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kSlots = 64;  // workers beyond this share slots

std::array<std::atomic<const Descriptor*>, kSlots> running{};
// One copy for the process, so CrashReports must not overlap: a second would save the first one's
// handler here.
std::array<struct sigaction, kFatalSignals.size()> previous{};

// Only async-signal-safe calls from here on.
void say(std::string_view text) {
  write_fully(STDERR_FILENO, text);
}

extern "C" void on_fatal_signal(int signal) {
  say("\nfatal: signal ");
  const char* name = sigabbrev_np(signal);
  say("SIG");
  say(name != nullptr ? name : "?");
  say(" while running:");
  bool any = false;
  for (const auto& slot : running) {
    const Descriptor* check = slot.load(std::memory_order_relaxed);
    if (check == nullptr) continue;
    say("\n  ");
    say(check->name);
    any = true;
  }
  say(any ? "\n" : " no check (the runner itself)\n");
  JunitFile::finish_at_crash(signal);
  // exit() would run atexit handlers and static destructors, which may lock or allocate inside a
  // signal handler.
  _exit(kFailureStatus);
}

}  // namespace

CrashReport::CrashReport() {
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = static_cast<int>(SA_ONSTACK | SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) sigaction(kFatalSignals[i], &action, &previous[i]);
}

CrashReport::~CrashReport() {
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) sigaction(kFatalSignals[i], &previous[i], nullptr);
}

void set_running(std::size_t worker, const Descriptor* check) {
  // Worker 70 uses slot 6.
  running[worker % kSlots].store(check, std::memory_order_relaxed);
}

bool is_running(const Descriptor* check) noexcept {
  // Idle slots hold nullptr, so a null `check` would match them.
  for (const auto& slot : running)
    if (slot.load(std::memory_order_relaxed) == check) return true;
  return false;
}

bool write_fully(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part: 4 of 10 bytes leave 6 for the next turn.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

SignalStack::SignalStack() : memory_(std::malloc(64 * 1024)) {
  if (memory_ == nullptr) return;
  stack_t stack{};
  stack.ss_sp = memory_;
  stack.ss_size = 64 * 1024;
  installed_ = sigaltstack(&stack, &previous_) == 0;
}

SignalStack::~SignalStack() {
  // Before the free, so that the thread is not left with a freed signal stack.
  if (installed_) sigaltstack(&previous_, nullptr);
  std::free(memory_);
}

}  // namespace check_runner
