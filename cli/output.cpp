#include "output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace dovra_elf_cli {

namespace {

// A user other than the running one and root: what they own they could
// change or point elsewhere at any time.
bool foreign(const struct stat& st) {
  return st.st_uid != geteuid() && st.st_uid != 0;
}

std::string another_user(const struct stat& st) {
  return "another user (uid " + std::to_string(st.st_uid) + ")";
}

// Standard output or standard error when `st` is the file it is open on.
std::optional<int> standard_stream(const struct stat& st) {
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat open_as {};
    if (fstat(stream, &open_as) == 0 && open_as.st_dev == st.st_dev && open_as.st_ino == st.st_ino)
      return stream;
  }
  return std::nullopt;
}

}  // namespace

Output Output::open(const std::string& path, std::string_view command) {
  Output out;
  out.path_ = path;
  out.command_ = command;
  const auto fail = [&](std::string why) { throw Failure{kFailed, std::string(command), std::move(why)}; };
  dovra_elf::Location at = or_fail(dovra_elf::locate(path), command, path);
  out.directory_ = std::move(at.directory);
  out.name_ = std::move(at.name);
  struct stat st {};
  if (fstat(out.directory_.get(), &st) != 0)
    fail(system_error("cannot inspect the directory of", path, errno));
  out.directory_identity_ = {st.st_dev, st.st_ino};
  if (!at.file) return out;
  st = at.st;
  out.existing_ = Identity{st.st_dev, st.st_ino};
  if (S_ISREG(st.st_mode)) {
    // /dev/stdout to a file the shell opened: written where the shell put it.
    if (const std::optional<int> stream = standard_stream(st); stream && at.through_link) {
      out.through_ = Fd(fcntl(*stream, F_DUPFD_CLOEXEC, 0));
      if (!out.through_) fail(system_error("cannot open for writing", path, errno));
      return out;
    }
    if (st.st_uid != geteuid())
      fail(shown(path) + " belongs to " + another_user(st) + ", so it is not replaced");
    return out;
  }
  if (S_ISDIR(st.st_mode)) fail(shown(path) + " is a directory");
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
    fail(shown(path) + " is not a regular file, a character device or a pipe");
  if (foreign(st) && !at.through_link)
    fail(shown(path) + " belongs to " + another_user(st) + ", so it is not written to");
  out.write_through(at.file);
  return out;
}

// A character device or a pipe, open for writing: the very inode inspected,
// reopened. A FIFO that no process reads is refused (ENXIO), not waited for.
void Output::write_through(const Fd& inode) {
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", inode.get());
  through_ = Fd(::open(self, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!through_ && errno == ENXIO)
    throw Failure{kFailed, command_, shown(path_) + " is a FIFO that no process reads"};
  if (!through_) throw Failure{kFailed, command_, system_error("cannot open for writing", path_, errno)};
  fcntl(through_.get(), F_SETFL, fcntl(through_.get(), F_GETFL) & ~O_NONBLOCK);
}

bool same_path(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool a_exists = stat(a.c_str(), &sa) == 0, b_exists = stat(b.c_str(), &sb) == 0;
  if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // A path that reaches no file cannot reach one that exists: writing it
  // makes a new file or fails. Only two that reach none are compared by name.
  if (a_exists || b_exists) return false;
  const auto resolved = [](const std::string& path) {
    std::error_code ignored;
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path, ignored), ignored);
  };
  return resolved(a) == resolved(b);
}

bool Output::same_file(const Output& other) const {
  return (directory_identity_ == other.directory_identity_ && name_ == other.name_) ||
         (existing_ && existing_ == other.existing_);
}

bool Output::is(const struct stat& st) const {
  return existing_ == Identity{st.st_dev, st.st_ino};
}

void Output::write(std::span<const std::uint8_t> bytes) const {
  if (through_) {
    or_fail(dovra_elf::write_all(through_, path_, bytes), command_, path_);
    return;
  }
  or_fail(dovra_elf::replace_file(directory_, name_, bytes, {.unless_identical = true}), command_, path_);
}

}  // namespace dovra_elf_cli
