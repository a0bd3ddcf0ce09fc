// What a compile read, as the observer saw it or as a compiler's dependency
// file says, made into a set of (path, content digest) a later compile can
// check, and the checks themselves.
#pragma once

#include <cstdint>
#include <dovra_elf/cache.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../observe/records.hpp"
#include "manifest.hpp"

namespace dovra_elf::cache_depend {

// What the arguments ask of dependency output (cache_arguments reads it).
struct DependencyRequest {
  // File: the compiler writes one at `path`; Only: -M or -MM, dependencies
  // instead of a compile.
  enum Kind : std::uint8_t { None, File, Only };
  Kind kind = None;
  std::string path;
};

// The prerequisites of a Make-style dependency file, every rule's, unescaped
// as gcc escapes them (`\ `, `\#`, `$$`, a backslash before a line feed).
[[nodiscard]] std::vector<std::string> depfile_prerequisites(std::string_view text);

// Where the compiler and its assembler look for files (cache_arguments reads it).
struct Search {
  std::vector<std::string> quote, include, system, after;  // -iquote, -I, -isystem, -idirafter
  std::vector<std::string> forced;                         // -include and -imacros files
};

// What a compile reported reading.
struct Reported {
  std::vector<std::string> read;  // every one must still be a file
};

struct Recording {
  cache_manifest::FileSet set;
  Compiled::Uncached problem = Compiled::Uncached::No;
  std::string name;  // the file or include name the problem concerns
};

// Hashes every file reported, and records the places where a file of an
// include's name would shadow the one read. A file whose modification or change time is
// not older than `start_ns` changed during the compile.
[[nodiscard]] Recording record(const Reported& reported, const Search& search,
                               std::span<const std::string> outputs, std::int64_t start_ns);

// Hashes what an observed compile read and ran, and records the places it
// found empty, once its writes are checked: each file written or removed is
// a declared output or one it made and removed itself, and each declared
// output was written. Paths relative to the working directory are as named;
// a file under `own` (the records' directory) is none of the compile's.
// Programs are hashed through the identity memo in `memo_dir`. A file read
// that names a time macro (see names_time_macro) makes the compile
// uncacheable.
// Whether `text` names a time macro whose value changes from one compile to
// the next: __DATE__ or __TIME__ unless `epoch` (SOURCE_DATE_EPOCH is set),
// and __TIMESTAMP__ always.
[[nodiscard]] bool names_time_macro(std::string_view text, bool epoch);

[[nodiscard]] Recording record_observed(const cache_observe::Observed& observed,
                                        std::span<const std::string> outputs, std::int64_t start_ns,
                                        const std::filesystem::path& memo_dir, const std::string& own);

// What the dependency file `depfile`, written by the observed compile, does
// not name but the compile read after it was written, or in another process
// than the one that wrote it: the assembler's .include and .incbin files, a
// specs file. Not the compile's own files, nor programs, nor what /dev, /proc
// and /sys hold. Names as the compile named them; none when nothing wrote it.
[[nodiscard]] std::vector<std::string> read_beside(const cache_observe::Observed& observed, const std::string& depfile,
                                                   std::span<const std::string> listed,
                                                   std::span<const std::string> outputs, const std::string& own);

// What one lookup already learned: digests by path (nullopt: not a file),
// and directories' states by the path that named them (nullopt: none there).
struct Memo {
  std::unordered_map<std::string, std::optional<Sha256::Digest>> digests;
  std::unordered_map<std::string, std::optional<cache_manifest::FileState>> dirs;
  std::string directory;  // this compile's working directory, as a Directory record holds it
};

// Whether every file of `set` still holds its recorded content and every
// recorded place is still empty. A file whose stat matches the record and
// whose times are older than `start_ns` is not read again; a place whose
// directory still has the state recorded with it is not looked up again.
[[nodiscard]] bool still_holds(const cache_manifest::FileSet& set, std::int64_t start_ns, Memo& memo);

}  // namespace dovra_elf::cache_depend
