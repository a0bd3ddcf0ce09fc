// A file the command writes for its user (-o, --depfile): checked before any
// input is read, then written once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "file.hpp"

namespace dovra_elf_cli {

// Whether two paths name one file: the same inode when both exist, else,
// when neither does, the same path once the links of its existing part are
// resolved.
bool same_path(const std::string& a, const std::string& b);

class Output {
 public:
  // Finds where `path` leads (see dovra_elf::locate: links are followed only
  // when they are the user's or root's) and decides how the output will be
  // written: a regular file of the running user, or nothing, is replaced in
  // one step by a new file of the running user; a character device or a pipe
  // is written to, and so is the file standard output or standard error is
  // open on when a link (/dev/stdout) leads to it; a link stays a link.
  // Refused with a Failure of `command`: another user's file, FIFO or link
  // (root's devices and links excepted), a FIFO no process reads, a
  // directory, a socket, a block device.
  static Output open(const std::string& path, std::string_view command);

  // Whether the two name one file, or `st` (a source's stat) is that file.
  bool same_file(const Output& other) const;
  bool is(const struct stat& st) const;
  const std::string& path() const { return path_; }

  // Writes `bytes`: a replaced file is left untouched (inode and mtime) when
  // it holds them already.
  void write(std::span<const std::uint8_t> bytes) const;

 private:
  void write_through(const Fd& inode);

  struct Identity {
    dev_t dev;
    ino_t ino;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  std::string path_, command_;
  Fd directory_;
  std::string name_;
  Identity directory_identity_{};
  std::optional<Identity> existing_;  // what the path names now
  Fd through_;                        // a device or a pipe, written to
};

}  // namespace dovra_elf_cli
