// Running the compiler: its output passed through to this process's standard
// output and error as it comes, and recorded.
#pragma once

#include <cstdint>
#include <dovra_elf/file.hpp>
#include <span>
#include <string>
#include <vector>

namespace dovra_elf::cache_run {

struct Ran {
  int status = 0;  // the exit status, 128 + signal when killed
  long pid = 0;    // the process it ran as
  std::vector<std::uint8_t> out, err;
  // False when out and err together passed the record limit: both are then
  // empty, and the compile cannot be stored.
  bool recorded = true;
};

// Runs `argv` as `executable`, without a shell, with this process's standard
// input and environment (each NAME=VALUE of `environment` set over it); what it prints goes to this process's
// standard output and error as it comes, and is recorded up to `record_limit` bytes. Returns only once the
// compiler has ended: on a failure of its own, run kills it and waits for it.
[[nodiscard]] Result<Ran> run(const std::string& executable, const std::vector<std::string>& argv,
                              std::uint64_t record_limit, std::span<const std::string> environment = {},
                              bool echo = true);

// A descriptor of this process's own standard output or error, to write
// through the one write loop (closed or not, the stream stays open).
[[nodiscard]] Fd passing(int stream);

}  // namespace dovra_elf::cache_run
