// Files as the command touches them: the library's file primitives
// (<dovra_elf/file.hpp>), with their errors turned into Failures.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <dovra_elf/file.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "failure.hpp"

namespace dovra_elf_cli {

using dovra_elf::Fd;

// "cannot <operation> '<path>': <why>" for an Io error, naming `path` (the
// name the user gave) in place of the one the library saw.
std::string io_message(const dovra_elf::ElfError& error, std::string_view path);

// The value of `result`, or a Failure of `command` naming `path`.
template <class T>
T or_fail(dovra_elf::Result<T> result, std::string_view command, std::string_view path) {
  if (!result) throw Failure{kFailed, std::string(command), io_message(result.error(), path)};
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The longest line a check listing or a relocation file may hold: far more
// than any path (4 KiB, or four times that escaped) or relocation needs.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

// SIGINT and SIGTERM (unless ignored) remove the temporary of a replacement
// under way and end the command with status 128 + the signal (130, 143).
void install_interrupt_handlers();

// Every byte of the file the user named ('-': standard input), which must be
// what for_each_input_line accepts. Throws a Failure of `command`.
std::vector<std::uint8_t> read_whole_input(const std::string& path, std::string_view command);

// Every byte of each file the user named, as read_whole_input reads one, for
// a command that needs them all at once (link). Regular files of 64 MiB or
// more in all are mapped, the system's own pages of them shared: read into
// memory of the process, hundreds of megabytes cost more than the link's own
// work, most of it the system clearing new pages before the bytes were
// copied into them. A mapped file's descriptor stays open, for what is read
// from it rather than through the mapping (mapped_from). Fewer are read into
// one block that is never cleared and asks for huge pages, where mapping
// their pages one by one would cost more. A file that cannot be mapped or says it is empty (standard input, a pipe,
// a file of /proc) is read apart. A mapped file that shrinks while it is held
// ends the command with a message and status 1; nothing is written, as the
// outputs are replaced only once the link is done.
class InputFiles {
 public:
  static InputFiles read(std::span<const std::string> paths, std::string_view command);
  InputFiles() = default;
  InputFiles(InputFiles&&) noexcept = default;
  InputFiles& operator=(InputFiles&&) = delete;
  ~InputFiles();

  // The bytes of the `index`th path.
  std::span<const std::uint8_t> operator[](std::size_t index) const { return files_[index]; }
  // The open file they were mapped from, or -1 when they were read: what is
  // read once and in bulk is cheaper read from it than through the mapping.
  int mapped_from(std::size_t index) const { return descriptors_[index]; }

 private:
  // Maps `fd`'s `size` bytes as the next file; false where they cannot be.
  bool map(const Fd& fd, std::size_t size);
  // Reads the next file into the block, `size` bytes by its fstat.
  void read_into_block(const Fd& fd, const std::string& path, const struct stat& st, std::size_t size,
                       std::string_view command);

  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], Free> block_;
  std::size_t block_used_ = 0;
  std::vector<std::span<std::uint8_t>> mapped_;
  std::vector<std::vector<std::uint8_t>> apart_;  // read: standard input, a pipe, a file not mapped
  struct sigaction before_ {};                    // SIGBUS's action before the first file was mapped
  std::vector<std::span<const std::uint8_t>> files_;
  std::vector<Fd> kept_;          // of the mapped files
  std::vector<int> descriptors_;  // by file: its kept descriptor, or -1
};

// Calls `on_line(line, number)` for each line of the file the user named
// ('-': standard input), split at line feeds (a final line feed starts no
// line) and numbered from 1, as the file is read: memory stays within one
// longest line and one read block. The file must be a regular file, a pipe
// (a late writer is waited for, as standard input's is) or a terminal;
// anything else is refused before a byte is read, and so is a line longer
// than kMaxLineLength. Throws a Failure of `command`.
// Lines end at `delimiter`: a line feed, or a NUL for lists made with -z.
void for_each_input_line(const std::string& path, std::string_view command,
                         const std::function<void(std::string_view, std::size_t)>& on_line,
                         char delimiter = '\n');

}  // namespace dovra_elf_cli
