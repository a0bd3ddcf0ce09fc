/*
 * Turns the record files that observed processes leave in a directory into one account of what a
 * compile read, looked up, wrote and ran, or the reason it cannot be cached. read_records loads
 * the files keyed by process id, and decode runs one Process over each, all filling a shared
 * Gathered whose first problem stops the work. Absence of evidence counts as failure: a process
 * that never exits in its records, or a spawned one without records, makes the result uncacheable.
 * The remaining functions choose the preload library and build the environment that switches it
 * on.
 */
#include "records.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <set>
#include <string_view>

#include "../src/files.hpp"
#include "protocol.h"

namespace dovra_elf::cache_observe {

namespace {

using Uncached = Compiled::Uncached;

// Paths once each, in the order first seen.
class PathList {
 public:
  void add(std::string path) {
    // The insert copies the path, so it is still intact for the move into paths_; a repeat fails
    // to insert and is dropped.
    if (seen_.insert(path).second) paths_.push_back(std::move(path));
  }
  // Call once, at the end: seen_ keeps its entries, so a path added again afterwards would be
  // silently lost.
  std::vector<std::string> take() { return std::move(paths_); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> paths_;
};

// Shared by the Process objects of one decode call, so the lists merge paths across processes,
// while reads and writes keep repeats together with the process and position of each.
struct Gathered {
  PathList read, absent, listed, programs, written, removed;
  std::vector<Observed::Event> reads, writes;
  std::set<long> spawned;
  Uncached problem = Uncached::No;
  std::string name;

  // The first problem wins. Later calls change nothing, so callers may report a consequence of an
  // earlier failure without hiding its cause.
  void fail(Uncached why, std::string what) {
    if (problem != Uncached::No) return;
    problem = why;
    name = std::move(what);
  }
};

// The devices a compile may open without making it uncacheable: they hold
// nothing a compile could depend on.
bool harmless_device(std::string_view path) {
  return path == "/dev/null";
}

// One process's records, in order.
class Process {
 public:
  Process(long pid, const std::string& cwd, Gathered& out) : pid_(pid), compile_cwd_(cwd), out_(out) {}

  // Walks the records front to back and stops at the first one take refuses, which has by then set
  // the problem. Empty input skips the loop and fails at the end, since no exit was seen.
  void decode(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (bytes.size() < 5) return damaged();
      // Little-endian whatever the host: bytes 2c 01 00 00 give 0x2c + (0x01 << 8) = 300.
      const std::uint32_t length = std::uint32_t(bytes[1]) | std::uint32_t(bytes[2]) << 8 |
                                   std::uint32_t(bytes[3]) << 16 | std::uint32_t(bytes[4]) << 24;
      // Subtracting 5 cannot wrap, because shorter input returned above. With 12 bytes left, a
      // length of 7 fits exactly and 8 is damaged.
      if (bytes.size() - 5 < length) return damaged();
      const std::string_view payload(reinterpret_cast<const char*>(bytes.data() + 5), length);
      if (!take(static_cast<char>(bytes[0]), payload)) return;
      bytes = bytes.subspan(5 + length);
    }
    if (exec_pending_)
      return out_.fail(Uncached::NotObserved, exec_path_);  // a static program, or the preload cleared
    if (!exited_) out_.fail(Uncached::IncompleteRecords, "process " + std::to_string(pid_) + " did not exit");
  }

 private:
  void damaged() {
    out_.fail(Uncached::IncompleteRecords, "process " + std::to_string(pid_) + "'s records are cut");
  }

  // The path as kept: relative ones as named only where the compile works.
  std::string resolved(std::string_view path) const {
    // With the compile in /work, "a.h" stays "a.h" while the process is there, but becomes
    // "/tmp/a.h" once its directory is /tmp. The join is textual: "..", "." and symbolic links are
    // left alone.
    if (path.starts_with('/') || cwd_ == compile_cwd_) return std::string(path);
    return cwd_ + "/" + std::string(path);
  }

  // Whether a path can be placed: a relative one needs a working directory.
  bool placed(char kind, std::string_view payload) {
    // The closing zero ends the string that the string_view below measures; it is not itself a
    // kind, so find never matches it.
    static constexpr char kNamingPaths[] = {DOVRA_ELF_OBSERVE_READ,    DOVRA_ELF_OBSERVE_ABSENT,
                                            DOVRA_ELF_OBSERVE_WRITE,   DOVRA_ELF_OBSERVE_REMOVE,
                                            DOVRA_ELF_OBSERVE_EXEC,    DOVRA_ELF_OBSERVE_SPECIAL,
                                            DOVRA_ELF_OBSERVE_LISTING, '\0'};
    if (!cwd_.empty() || payload.starts_with('/') ||
        std::string_view(kNamingPaths).find(kind) == std::string_view::npos)
      return true;
    out_.fail(Uncached::IncompleteRecords,
              "process " + std::to_string(pid_) + " named a path before its working directory");
    return false;
  }

  // Applies one record to the state and returns false to stop decoding, always after a problem has
  // been set.
  bool take(char kind, std::string_view payload) {
    // Once an exec is announced, the next record must tell its outcome: a new image starting or
    // the failure. Anything else means the new program did not report itself.
    if (exec_pending_ && kind != DOVRA_ELF_OBSERVE_START && kind != DOVRA_ELF_OBSERVE_EXEC_FAILED) {
      out_.fail(Uncached::NotObserved, exec_path_);
      return false;
    }
    if (!placed(kind, payload)) return false;
    // Saved before begun_ is set, since the start case must know whether this record opens the
    // file.
    const bool first = !begun_;
    begun_ = true;
    switch (kind) {
      case DOVRA_ELF_OBSERVE_START:
        // An image begins a file, follows an exec, or a process that exited
        // (its id used again). After anything else, the image before it
        // was replaced unseen (execveat, a direct system call) and its
        // unwritten records are lost.
        if (!first && !exec_pending_ && !exited_) {
          out_.fail(Uncached::IncompleteRecords,
                    "process " + std::to_string(pid_) + " replaced its program unseen");
          return false;
        }
        if (payload != DOVRA_ELF_OBSERVE_VERSION) {
          out_.fail(Uncached::ObserverVersion, std::string(payload));
          return false;
        }
        // The program counts only now that its image has begun; an exec that failed adds nothing.
        // The working directory carries over, as it does through an exec.
        if (exec_pending_) out_.programs.add(exec_path_);
        exec_pending_ = false;
        exited_ = false;
        return true;
      // Needs an exit of its own, even if an earlier process with the same id already ended in
      // this file.
      case DOVRA_ELF_OBSERVE_FORKED: exited_ = false; return true;
      case DOVRA_ELF_OBSERVE_PROGRAM: out_.programs.add(std::string(payload)); return true;
      case DOVRA_ELF_OBSERVE_CWD: cwd_ = payload; return true;
      case DOVRA_ELF_OBSERVE_READ:
        // Reads and writes share one counter, so a read, a write and a read get 1, 2 and 3, and
        // their order can be recovered from the two separate vectors. Positions restart for each
        // process and do not compare between processes.
        out_.reads.push_back({pid_, ++at_, resolved(payload)});
        out_.read.add(resolved(payload));
        return true;
      case DOVRA_ELF_OBSERVE_ABSENT: out_.absent.add(resolved(payload)); return true;
      case DOVRA_ELF_OBSERVE_WRITE:
        out_.writes.push_back({pid_, ++at_, resolved(payload)});
        out_.written.add(resolved(payload));
        return true;
      case DOVRA_ELF_OBSERVE_REMOVE: out_.removed.add(resolved(payload)); return true;
      case DOVRA_ELF_OBSERVE_EXEC:
        exec_pending_ = true;
        exec_path_ = resolved(payload);
        return true;
      case DOVRA_ELF_OBSERVE_EXEC_FAILED: exec_pending_ = false; return true;
      case DOVRA_ELF_OBSERVE_SPAWNED: {
        long child = 0;
        const auto [end, error] = std::from_chars(payload.data(), payload.data() + payload.size(), child);
        // The whole payload must be a positive number: "12x", "0", "-4" and an empty payload are
        // all refused.
        if (error != std::errc() || end != payload.data() + payload.size() || child <= 0) {
          damaged();
          return false;
        }
        out_.spawned.insert(child);
        return true;
      }
      case DOVRA_ELF_OBSERVE_SPECIAL:
        if (harmless_device(payload)) return true;
        out_.fail(Uncached::Unhashable, resolved(payload));
        return false;
      case DOVRA_ELF_OBSERVE_LISTING: out_.listed.add(resolved(payload)); return true;
      case DOVRA_ELF_OBSERVE_UNSEEN:
        out_.fail(Uncached::IncompleteRecords, std::string(payload));
        return false;
      case DOVRA_ELF_OBSERVE_OVERFLOW:
        out_.fail(Uncached::IncompleteRecords, "process " + std::to_string(pid_) + " wrote too many records");
        return false;
      case DOVRA_ELF_OBSERVE_EXIT: exited_ = true; return true;
      default: damaged(); return false;
    }
  }

  long pid_;
  const std::string& compile_cwd_;
  Gathered& out_;
  // Empty until the first Cwd record, which is how placed knows that a relative path has no base
  // yet.
  std::string cwd_;
  bool exec_pending_ = false, exited_ = false, begun_ = false;
  std::size_t at_ = 0;  // the count of reads and writes so far
  // Meaningful only while exec_pending_ is set.
  std::string exec_path_;
};

// stat follows symbolic links, so a link to a regular file counts; a path that cannot be examined
// does not.
bool is_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The loader splits LD_PRELOAD at spaces and colons.
bool preloadable(const std::string& library) {
  return library.find_first_of(" :") == std::string::npos;
}

}  // namespace

// On a problem the lists hold only what was gathered before it, so check problem before relying on
// them.
Observed decode(const Records& records, long root, const std::string& cwd) {
  Gathered gathered;
  if (!records.contains(root)) gathered.fail(Uncached::NotObserved, "");
  for (const auto& [pid, bytes] : records) {
    if (gathered.problem != Uncached::No) break;
    Process(pid, cwd, gathered).decode(bytes);
  }
  // Checked after all files are decoded, because a child's id may sort before or after that of the
  // process that spawned it. After an earlier problem this loop has no effect.
  for (const long child : gathered.spawned)
    if (!records.contains(child)) gathered.fail(Uncached::NotObserved, "process " + std::to_string(child));
  Observed observed;
  observed.problem = gathered.problem;
  observed.name = std::move(gathered.name);
  observed.read = gathered.read.take();
  observed.absent = gathered.absent.take();
  observed.listed = gathered.listed.take();
  observed.programs = gathered.programs.take();
  observed.written = gathered.written.take();
  observed.removed = gathered.removed.take();
  observed.reads = std::move(gathered.reads);
  observed.writes = std::move(gathered.writes);
  return observed;
}

// All or nothing: a name that is not wholly a number, an unreadable file or too many bytes in
// total gives nullopt rather than a partial set, which could pass for a complete one.
std::optional<Records> read_records(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return std::nullopt;
  Records records;
  std::uint64_t total = 0;
  bool whole = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    const auto bytes = cache_files::read_file(directory + "/" + std::string(name));
    // The order matters: the total is added to only once bytes is known to hold a value. The limit
    // covers all the files together.
    if (error != std::errc() || end != name.data() + name.size() || !bytes ||
        (total += bytes->size()) > kRecordsLimit) {
      whole = false;
      break;
    }
    records.emplace(pid, std::move(*bytes));
  }
  closedir(dir);
  if (!whole) return std::nullopt;
  return records;
}

// A non-empty variable is final: if it names something unusable, the result is nullopt with no
// fallback to the installed library, and looked tells which path was tried. An empty variable
// counts as unset.
std::optional<std::string> observer_library(std::string& looked) {
  if (const char* named = std::getenv("DOVRA_ELF_OBSERVER"); named != nullptr && *named != '\0') {
    looked = named;
    if (is_file(named) && preloadable(named)) return std::string(named);
    return std::nullopt;
  }
  return cache_files::find_own_file(DOVRA_ELF_OBSERVE_LIBRARY, preloadable, looked);
}

// The library goes first and an existing preload list is kept behind it: "/a.so" with "/b.so"
// already set gives "LD_PRELOAD=/a.so:/b.so". The path must satisfy preloadable, or the loader
// would split it.
std::vector<std::string> observer_environment(const std::string& library, const std::string& directory) {
  const char* preloaded = std::getenv("LD_PRELOAD");
  std::string preload = "LD_PRELOAD=" + library;
  if (preloaded != nullptr && *preloaded != '\0') preload += std::string(":") + preloaded;
  return {std::move(preload), std::string(DOVRA_ELF_OBSERVE_DIR_VARIABLE) + "=" + directory};
}

}  // namespace dovra_elf::cache_observe
