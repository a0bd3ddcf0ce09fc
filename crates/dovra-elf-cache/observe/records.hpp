// What the observer library (observe.c) recorded of a compile, read back:
// each process's records decoded, checked to be whole, and gathered into
// the files the compile read, the places it found empty, the programs it ran
// and the files it wrote or removed.
#pragma once

#include <cstdint>
#include <dovra_elf/cache.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dovra_elf::cache_observe {

// Every process's records, by process id.
using Records = std::map<long, std::vector<std::uint8_t>>;

// What the processes of a compile did. A relative path is kept as named when
// the process that named it worked in `cwd` (the compile's own working
// directory); otherwise it is joined to the directory it was named in.
struct Observed {
  std::vector<std::string> read, absent, listed, programs, written, removed;  // each in first-seen order, once
  // Each file read or written, in the order of its process's records: which
  // process, and where in them.
  struct Event {
    long pid;
    std::size_t at;
    std::string path;
  };
  std::vector<Event> reads, writes;
  // When not No, the records cannot vouch for the compile; `name` says what.
  Compiled::Uncached problem = Compiled::Uncached::No;
  std::string name;
};

// `root` is the compiler's own process id: its records must be there.
[[nodiscard]] Observed decode(const Records& records, long root, const std::string& cwd);

// At most this many bytes of records are read for one compile.
inline constexpr std::uint64_t kRecordsLimit = std::uint64_t{64} << 20;

// The records written to `directory`; nullopt when they cannot be read or
// pass kRecordsLimit.
[[nodiscard]] std::optional<Records> read_records(const std::string& directory);

// The observer library for this build: $DOVRA_ELF_OBSERVER when set, else
// the file beside the program or library holding this code, or in
// ../libexec/dovra-elf from it. `looked` receives the places tried.
[[nodiscard]] std::optional<std::string> observer_library(std::string& looked);

// The variables that switch the observer on for a compile writing its
// records to `directory`, as NAME=VALUE: LD_PRELOAD (the library first,
// whatever was preloaded already after it) and the records' directory.
[[nodiscard]] std::vector<std::string> observer_environment(const std::string& library,
                                                            const std::string& directory);

}  // namespace dovra_elf::cache_observe
