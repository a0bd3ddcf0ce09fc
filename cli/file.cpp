#include "file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dovra_elf_cli {

std::string io_message(const dovra_elf::ElfError& error, std::string_view path) {
  const dovra_elf::IoError* io = error.io_error();
  if (io == nullptr) return error.message();
  return "cannot " + std::string(io->operation()) + " " + shown(path) + ": " + io->message();
}

namespace {

extern "C" void on_interrupt(int signal) {
  dovra_elf::remove_temporaries();
  _exit(128 + signal);
}

}  // namespace

void install_interrupt_handlers() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction before {};
    // A command started with the signal ignored (nohup, a background job) keeps it so.
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
      sigaction(signal, &action, nullptr);
  }
}

std::string read_input(const std::string& path, std::string_view command) {
  const Fd file(path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw Failure{kFailed, std::string(command), system_error("cannot open", path, errno)};
  const std::vector<std::uint8_t> bytes = or_fail(dovra_elf::read_all(file, path), command, path);
  return {bytes.begin(), bytes.end()};
}

void for_each_line(std::string_view text, const std::function<void(std::string_view, std::size_t)>& on_line) {
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    on_line(text.substr(start, end - start), ++number);
    start = end + 1;
  }
}

}  // namespace dovra_elf_cli
