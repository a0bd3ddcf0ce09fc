#include "file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <numeric>

namespace dovra_elf_cli {

std::string io_message(const dovra_elf::ElfError& error, std::string_view path) {
  const dovra_elf::IoError* io = error.io_error();
  if (io == nullptr) return error.message();
  return "cannot " + std::string(io->operation()) + " " + shown(path) + ": " + io->message();
}

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

extern "C" void on_interrupt(int signal) {
  dovra_elf::remove_temporaries();
  _exit(128 + signal);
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
  // Reads of a regular file never wait, O_NONBLOCK or not.
  if (wait != 0 && !S_ISREG(st.st_mode) &&
      fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
    fail(system_error("cannot read", path, errno));
  return {std::move(fd), st};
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

std::vector<std::uint8_t> read_whole_input(const std::string& path, std::string_view command) {
  const auto [fd, st] = open_input(path, command);
  return or_fail(dovra_elf::read_all(fd, path), command, path);
}

namespace {

extern "C" void on_input_shrunk(int) {
  static constexpr char kMessage[] = "dovra-elf: an input file shrank while it was read\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  _exit(1);
}

// `fd`'s `size` bytes mapped read-only, or nothing where the file system
// cannot map them. The linker reads through the mapping only headers,
// symbols and names, a page or two of each file, and the rest from `fd`:
// making every page present from the start would cost more than those
// faults.
std::span<std::uint8_t> map_whole(const Fd& fd, std::size_t size) {
  void* const at = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (at == MAP_FAILED) return {};
  return {static_cast<std::uint8_t*>(at), size};
}

// Inputs of this many bytes in all are mapped, fewer read into one block:
// setting up a mapping's pages one by one costs more than copying the bytes
// of a few tens of megabytes, and clearing new pages for hundreds of them
// costs more than mapping (measured: 32 MiB of objects, and 313 MiB).
constexpr std::size_t kMapFrom = std::size_t{64} << 20;

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// How many mapped files may keep their descriptors open: the soft limit on
// open files raised to the hard one, less some for the outputs and the
// library's own. A file past it is read through its mapping alone.
std::size_t descriptors_to_keep() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr rlim_t kSpare = 64;
  if (limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
  return limit.rlim_cur > kSpare ? static_cast<std::size_t>(limit.rlim_cur - kSpare) : 0;
}

// Reads a regular file into `slot`, sized by fstat; the bytes past it of a
// file that grew meanwhile go to `more`. Returns the bytes stored in `slot`.
std::size_t read_into(const Fd& fd, const std::string& path, const struct stat& st, std::string_view command,
                      std::span<std::uint8_t> slot, std::vector<std::uint8_t>& more) {
  std::size_t held = 0;
  std::vector<std::uint8_t> spare;
  const auto read = dovra_elf::read_fd(fd, path, st, [&](std::span<std::uint8_t> stored) {
    if (!spare.empty() && stored.data() == spare.data())
      more.insert(more.end(), stored.begin(), stored.end());
    else
      held += stored.size();
    if (held < slot.size()) return slot.subspan(held);
    spare.resize(64 * 1024);
    return std::span(spare);
  });
  if (!read) throw Failure{kFailed, std::string(command), io_message(read.error(), path)};
  return held;
}

}  // namespace

void InputFiles::Free::operator()(std::uint8_t* p) const {
  std::free(p);
}

InputFiles::~InputFiles() {
  for (const std::span<std::uint8_t> map : mapped_) munmap(map.data(), map.size());
  if (!mapped_.empty()) sigaction(SIGBUS, &before_, nullptr);
}

bool InputFiles::map(const Fd& fd, std::size_t size) {
  const std::span<std::uint8_t> map = map_whole(fd, size);
  if (map.empty()) return false;
  // A page past the end of a file that shrank is a SIGBUS when read.
  if (mapped_.empty()) {
    struct sigaction action {};
    action.sa_handler = on_input_shrunk;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &before_);
  }
  mapped_.push_back(map);
  files_.emplace_back(map);
  return true;
}

void InputFiles::read_into_block(const Fd& fd, const std::string& path, const struct stat& st,
                                 std::size_t size, std::string_view command) {
  const std::span slot(block_.get() + block_used_, size);
  block_used_ += size;
  std::vector<std::uint8_t> more;
  const std::size_t held = read_into(fd, path, st, command, slot, more);
  if (more.empty()) {
    files_.push_back(slot.first(held));
    return;
  }
  more.insert(more.begin(), slot.begin(), slot.end());
  apart_.push_back(std::move(more));
  files_.emplace_back(apart_.back());
}

InputFiles InputFiles::read(std::span<const std::string> paths, std::string_view command) {
  // The sizes first, for the choice and the block; a file that changes size
  // before it is read is read whole all the same (shorter, or the rest apart).
  std::vector<std::size_t> sizes;
  sizes.reserve(paths.size());
  for (const std::string& path : paths) {
    struct stat st {};
    const bool regular = path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    sizes.push_back(regular ? static_cast<std::size_t>(st.st_size) : 0);
  }
  const std::size_t total = std::accumulate(sizes.begin(), sizes.end(), std::size_t{0});
  const bool mapping = total >= kMapFrom;
  InputFiles files;
  files.apart_.reserve(paths.size());
  files.files_.reserve(paths.size());
  files.descriptors_.reserve(paths.size());
  std::size_t keep = 0;
  if (mapping) {
    files.mapped_.reserve(paths.size());
    keep = descriptors_to_keep();
  } else {
    // Never cleared before it is read into, and in huge pages where it may be.
    const std::size_t rounded = (total / kHugePage + 1) * kHugePage;
    files.block_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, rounded)));
    if (!files.block_) throw std::bad_alloc();
    madvise(files.block_.get(), rounded, MADV_HUGEPAGE);  // only a hint
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto [fd, st] = open_input(paths[i], command);
    const auto size = static_cast<std::size_t>(st.st_size);
    const bool regular = paths[i] != "-" && S_ISREG(st.st_mode);
    if (regular && mapping && size != 0 && files.map(fd, size)) {
      files.descriptors_.push_back(files.kept_.size() < keep ? fd.get() : -1);
      if (files.kept_.size() < keep) files.kept_.push_back(std::move(fd));
      continue;
    }
    files.descriptors_.push_back(-1);
    // The block holds what the first look said: a file grown since is read apart.
    if (regular && !mapping && size <= sizes[i]) {
      files.read_into_block(fd, paths[i], st, size, command);
      continue;
    }
    files.apart_.push_back(or_fail(dovra_elf::read_all(fd, paths[i]), command, paths[i]));
    files.files_.emplace_back(files.apart_.back());
  }
  return files;
}

void for_each_input_line(const std::string& path, std::string_view command,
                         const std::function<void(std::string_view, std::size_t)>& on_line, char delimiter) {
  const auto [fd, st] = open_input(path, command);
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::uint8_t> buffer(kMaxLineLength + kBlock);
  const auto* chars = reinterpret_cast<const char*>(buffer.data());
  std::size_t held = 0, number = 0;  // bytes of the line not yet ended, at the front
  const auto deliver = [&](std::string_view line) {
    if (line.size() > kMaxLineLength)
      throw Failure{
          kFailed, std::string(command),
          position(path, number + 1) + ": a line longer than " + std::to_string(kMaxLineLength) + " bytes"};
    on_line(line, ++number);
  };
  const auto read = dovra_elf::read_fd(fd, path, st, [&](std::span<std::uint8_t> stored) {
    const std::string_view text(chars, held + stored.size());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(delimiter, std::max(start, held))) != std::string_view::npos;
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
