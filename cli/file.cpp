#include "file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Whether lines may be read from `fd`: a regular file, a pipe or a terminal
// ends or waits for its writer, where a device (/dev/zero, /dev/urandom) may
// give bytes without end or act on being read. Standard input may also be a
// socket, which some launchers give in place of a pipe.
bool readable(const Fd& fd, const struct stat& st, bool standard_input) {
  return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd.get()) == 1) ||
         (standard_input && S_ISSOCK(st.st_mode));
}

// The file, open for reading, and what fstat says of it.
std::pair<Fd, struct stat> open_input(const std::string& path, std::string_view command) {
  const auto fail = [&](std::string why) { throw Failure{kFailed, std::string(command), std::move(why)}; };
  const bool standard_input = path == "-";
  struct stat st {};
  // What the name is decides how it is opened: a FIFO's writer is waited for,
  // and anything else is opened without waiting and checked before it is read.
  if (!standard_input && stat(path.c_str(), &st) != 0) fail(system_error("cannot open", path, errno));
  const int wait = standard_input || S_ISFIFO(st.st_mode) ? 0 : O_NONBLOCK;
  Fd fd(standard_input ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | wait));
  if (!fd) fail(system_error("cannot open", path, errno));
  if (fstat(fd.get(), &st) != 0) fail(system_error("cannot inspect", path, errno));
  if (!readable(fd, st, standard_input))
    fail(shown(path) + " is not a regular file, a pipe or a terminal (" + std::string(kind_of(st.st_mode)) +
         ")");
  if (wait != 0 && fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
    fail(system_error("cannot read", path, errno));
  return {std::move(fd), st};
}

}  // namespace

void for_each_input_line(const std::string& path, std::string_view command,
                         const std::function<void(std::string_view, std::size_t)>& on_line) {
  const auto [fd, st] = open_input(path, command);
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::uint8_t> buffer(kMaxLineLength + kBlock);
  const auto* chars = reinterpret_cast<const char*>(buffer.data());
  std::size_t held = 0, number = 0;  // bytes of the line not yet ended, at the front
  const auto deliver = [&](std::string_view line) {
    if (line.size() > kMaxLineLength)
      throw Failure{kFailed, std::string(command),
                    shown(path) + " line " + std::to_string(number + 1) + " is longer than " +
                        std::to_string(kMaxLineLength) + " bytes"};
    on_line(line, ++number);
  };
  const auto read = dovra_elf::read_fd(fd, path, st, [&](std::span<std::uint8_t> stored) {
    const std::string_view text(chars, held + stored.size());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', std::max(start, held))) != std::string_view::npos;
         start = end + 1)
      deliver(text.substr(start, end - start));
    held = text.size() - start;
    if (held > kMaxLineLength) deliver(text.substr(start));
    std::copy(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), buffer.begin());
    return std::span(buffer).subspan(held);
  });
  if (!read) throw Failure{kFailed, std::string(command), io_message(read.error(), path)};
  if (held != 0) deliver(std::string_view(chars, held));
}

}  // namespace dovra_elf_cli
