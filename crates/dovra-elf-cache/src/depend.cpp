#include "depend.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "files.hpp"
#include "key.hpp"

namespace dovra_elf::cache_depend {

namespace {

using cache_manifest::Recorded;
using cache_manifest::state_of;

// An include line's name and how it is looked for.
struct Name {
  enum Kind : std::uint8_t { Quoted, Angled, Assembled, Binary } kind;
  std::string text;
};

// A text file is scanned for names; a binary one (a NUL early on) is data.
constexpr std::size_t kBinaryProbe = 8192;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool is_identifier(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.';
}

std::string_view skip_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// `#include "x"`, `#include <x>`, `#include_next` and `#import`.
void preprocessor_name(std::string_view line, std::vector<Name>& names) {
  line = skip_space(line);
  if (!consume(line, "#")) return;
  line = skip_space(line);
  if (!consume(line, "include_next") && !consume(line, "include") && !consume(line, "import")) return;
  line = skip_space(line);
  if (line.empty() || (line.front() != '"' && line.front() != '<')) return;
  const char close = line.front() == '"' ? '"' : '>';
  const std::size_t end = line.find(close, 1);
  if (end == std::string_view::npos || end == 1) return;
  names.push_back({close == '"' ? Name::Quoted : Name::Angled, std::string(line.substr(1, end - 1))});
}

// `.include "x"` and `.incbin "x"` anywhere in a line, in an assembly file or
// inside a C string (`\"x\"`).
void assembler_names(std::string_view line, std::vector<Name>& names) {
  for (const auto& [directive, kind] : {std::pair{std::string_view(".include"), Name::Assembled},
                                        std::pair{std::string_view(".incbin"), Name::Binary}}) {
    for (std::size_t at = line.find(directive); at != std::string_view::npos;
         at = line.find(directive, at + 1)) {
      if (at > 0 && is_identifier(line[at - 1])) continue;
      std::string_view rest = line.substr(at + directive.size());
      if (rest.empty() || !is_space(rest.front())) continue;
      rest = skip_space(rest);
      const bool escaped = consume(rest, "\\");
      if (!consume(rest, "\"")) continue;
      const std::size_t end = rest.find(escaped ? "\\\"" : "\"");
      if (end == std::string_view::npos || end == 0) continue;
      names.push_back({kind, std::string(rest.substr(0, end))});
    }
  }
}

std::vector<Name> names_in(std::string_view text) {
  std::vector<Name> names;
  if (text.substr(0, kBinaryProbe).find('\0') != std::string_view::npos) return names;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (line.find('#') != std::string_view::npos) preprocessor_name(line, names);
    if (line.find(".inc") != std::string_view::npos) assembler_names(line, names);
    start = end + 1;
  }
  return names;
}

std::string joined(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return (std::filesystem::path(dir) / name).string();
}

// The directories a name is looked for in, in the compiler's order.
std::vector<std::string> places(const Name& name, const std::string& includer, const Search& search) {
  std::vector<std::string> dirs;
  const auto append = [&](const std::vector<std::string>& more) {
    dirs.insert(dirs.end(), more.begin(), more.end());
  };
  switch (name.kind) {
    case Name::Quoted:
      dirs.push_back(std::filesystem::path(includer).parent_path().string());
      append(search.quote);
      [[fallthrough]];
    case Name::Angled:
      append(search.include);
      append(search.system);
      append(search.after);
      break;
    case Name::Assembled:
    case Name::Binary:
      dirs.emplace_back("");  // the working directory
      append(search.include);
      break;
  }
  return dirs;
}

std::int64_t newest_time(const struct stat& st) {
  const auto state = state_of(st);
  return std::max(state.mtime_ns, state.ctime_ns);
}

// `path` without its last component, as std::filesystem's parent_path():
// "" for a name alone, "/" for a name at the root.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  const auto end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// The directory that holds `path`: its parent, or "." for a name alone.
std::string directory_of(const std::string& path) {
  std::string parent = parent_of(path);
  return parent.empty() ? "." : parent;
}

// File systems known to stamp a directory whenever a name in it is made,
// removed or renamed. Elsewhere (a FUSE or network file system may not, or
// may answer from a cache) every place is looked up again.
bool stamps_directories(const std::string& dir) {
  struct statfs fs {};
  if (statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// The state of the directory that holds the empty place `path`, when it can
// vouch for the place: a name made there later changes it. None when the
// directory changed since `start_ns` (the compile may have looked before the
// change) or its file system does not stamp directories.
// What it knows of directories: each one's state, and whether each file
// system (a device number names one) stamps them.
struct Vouching {
  std::map<std::string, cache_manifest::FileState> directories;
  std::map<dev_t, bool> stamping;
};

cache_manifest::FileState vouching_state(const std::string& path, std::int64_t start_ns, Vouching& known) {
  // A link to nothing fills its place once its target is made, elsewhere:
  // its own directory is never stamped for that.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return {};
  const std::string dir = directory_of(path);
  if (const auto at = known.directories.find(dir); at != known.directories.end()) return at->second;
  bool vouches = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && newest_time(st) < start_ns;
  if (vouches) {
    const auto [at, fresh] = known.stamping.try_emplace(st.st_dev, false);
    if (fresh) at->second = stamps_directories(dir);
    vouches = at->second;
  }
  return known.directories[dir] = vouches ? state_of(st) : cache_manifest::FileState{};
}

// The order and extent of one recording.
class Recorder {
 public:
  Recorder(const Search& search, std::span<const std::string> outputs, std::int64_t start_ns)
      : search_(search), outputs_(outputs), start_ns_(start_ns) {}

  // Whether a file read that names a time macro makes the compile
  // uncacheable: with `epoch` (SOURCE_DATE_EPOCH set), __TIMESTAMP__ alone.
  void refuse_time_macros(bool epoch) {
    refuse_time_ = true;
    epoch_ = epoch;
  }

  // A file the compiler read; false ends the recording.
  bool read(const std::string& path, bool scan) {
    if (files_.contains(path) || std::ranges::find(outputs_, path) != outputs_.end()) return true;
    struct stat after {};
    auto bytes = cache_files::read_file(path, &after);
    if (!bytes) return fail(Compiled::Uncached::Vanished, path);
    if (newest_time(after) >= start_ns_) return fail(Compiled::Uncached::Changed, path);
    if (refuse_time_ &&
        names_time_macro({reinterpret_cast<const char*>(bytes->data()), bytes->size()}, epoch_))
      return fail(Compiled::Uncached::TimeMacro, path);
    Sha256 digest;
    digest.update(*bytes);
    files_.emplace(path, Recorded{path, Recorded::Kind::File, digest.finalize(), state_of(after)});
    if (scan)
      pending_.push_back({path, names_in({reinterpret_cast<const char*>(bytes->data()), bytes->size()})});
    return true;
  }

  // A program the compile ran, by content through the identity memo.
  bool program(const std::string& path, const std::filesystem::path& memo_dir) {
    if (files_.contains(path)) return true;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(Compiled::Uncached::Vanished, path);
    if (newest_time(st) >= start_ns_) return fail(Compiled::Uncached::Changed, path);
    const auto identity = cache_key::compiler_identity(path, memo_dir);
    if (!identity) return fail(Compiled::Uncached::Vanished, path);
    files_.emplace(path, Recorded{path, Recorded::Kind::File, *identity, state_of(st)});
    return true;
  }

  // A place the compile found empty. Kept as its highest missing directory,
  // when one is missing: every place under it stays empty while it does, and
  // a lookup checks it once. One filled since needs no check here: a lookup
  // finds it filled, and misses.
  void absent(const std::string& path) {
    std::string place = path;
    for (std::string parent = parent_of(place); !parent.empty() && parent != "/" && parent != place && missing(parent);
         parent = parent_of(place))
      place = parent;
    absent_.insert(std::move(place));
  }

  // A directory the compile listed, by its names as they are now. One that
  // changed since the compile began may have been listed before or after the
  // change, unless the compile changed it itself: its names now are then
  // what a later compile finds only when the same files are there.
  bool listing(const std::string& path, bool changed_by_compile) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(Compiled::Uncached::Vanished, path);
    if (!changed_by_compile && newest_time(st) >= start_ns_) return fail(Compiled::Uncached::Changed, path);
    const auto names = cache_manifest::listing_digest(path);
    if (!names) return fail(Compiled::Uncached::Vanished, path);
    listings_.emplace(path, Recorded{path, Recorded::Kind::Listing, *names, {}});
    return true;
  }

  // Follows or records the places of every name of every file read.
  bool settle() {
    while (!pending_.empty()) {
      auto [includer, names] = std::move(pending_.front());
      pending_.pop_front();
      for (const Name& name : names)
        if (!place(includer, name)) return false;
    }
    return true;
  }

  Recording finish() {
    Recording recording;
    for (auto& [path, r] : files_) recording.set.push_back(std::move(r));
    Vouching known;
    for (const std::string& path : absent_)
      if (!files_.contains(path))
        recording.set.push_back(Recorded{path, Recorded::Kind::Absent, {}, vouching_state(path, start_ns_, known)});
    for (auto& [path, r] : listings_) recording.set.push_back(std::move(r));
    std::ranges::sort(recording.set, {}, &Recorded::path);
    return recording;
  }

  Recording failure() { return std::move(failure_); }

  // The places a name of `includer` is looked for: each empty one before the
  // file read is recorded.
  bool place(const std::string& includer, const Name& name) {
    if (name.text.starts_with('/')) return true;
    bool found = false;
    for (const std::string& dir : places(name, includer, search_)) {
      const std::string path = joined(dir, name.text);
      if (files_.contains(path)) {
        found = true;
        continue;
      }
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) {
        if (!found) absent_.insert(path);
        continue;
      }
      // Made while the compiler ran, it may have been read or not.
      if (newest_time(st) >= start_ns_) return fail(Compiled::Uncached::Changed, path);
    }
    return true;
  }

 private:
  bool missing(const std::string& dir) {
    auto [at, inserted] = missing_.try_emplace(dir);
    if (inserted) {
      struct stat st {};
      at->second = stat(dir.c_str(), &st) != 0 && errno == ENOENT;
    }
    return at->second;
  }

  bool fail(Compiled::Uncached problem, std::string name) {
    failure_.problem = problem;
    failure_.name = std::move(name);
    return false;
  }

  const Search& search_;
  std::span<const std::string> outputs_;
  std::int64_t start_ns_;
  bool refuse_time_ = false, epoch_ = false;
  std::map<std::string, Recorded> files_, listings_;
  std::set<std::string> absent_;
  std::unordered_map<std::string, bool> missing_;  // by directory, whether it is missing
  std::deque<std::pair<std::string, std::vector<Name>>> pending_;
  Recording failure_;
};

}  // namespace

// gcc takes __TIMESTAMP__ from the file's time of change whatever
// SOURCE_DATE_EPOCH says, and a file's time is no part of what is recorded.
bool names_time_macro(std::string_view text, bool epoch) {
  for (std::size_t at = text.find("__"); at != std::string_view::npos; at = text.find("__", at + 2)) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("__TIMESTAMP__") ||
        (!epoch && (rest.starts_with("__DATE__") || rest.starts_with("__TIME__"))))
      return true;
  }
  return false;
}

std::vector<std::string> depfile_prerequisites(std::string_view text) {
  std::vector<std::string> out;
  std::string token;
  bool prerequisites = false;
  const auto flush = [&] {
    if (prerequisites && !token.empty()) out.push_back(token);
    token.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\\' && (next == '\n' || (next == '\r' && i + 2 < text.size() && text[i + 2] == '\n'))) {
      flush();
      i += next == '\n' ? 1 : 2;
    } else if (c == '\\' && (next == ' ' || next == '\t' || next == '#')) {
      token += next;
      ++i;
    } else if (c == '$' && next == '$') {
      token += '$';
      ++i;
    } else if (c == '\n') {
      flush();
      prerequisites = false;
    } else if (is_space(c)) {
      flush();
    } else if (c == ':' && !prerequisites && (next == '\0' || next == '\n' || is_space(next))) {
      token.clear();
      prerequisites = true;
    } else {
      token += c;
    }
  }
  flush();
  return out;
}

Recording record(const Reported& reported, const Search& search, std::span<const std::string> outputs,
                 std::int64_t start_ns) {
  Recorder recorder(search, outputs, start_ns);
  for (const std::string& path : reported.read)
    if (!recorder.read(path, true)) return recorder.failure();
  // A forced include is looked for in the working directory first.
  for (const std::string& forced : search.forced)
    if (!recorder.place("", {Name::Quoted, forced})) return recorder.failure();
  if (!recorder.settle()) return recorder.failure();
  return recorder.finish();
}

namespace {

// A path as the file system sees it from the working directory `cwd`, to
// compare names of one file spelled two ways.
// `path` made absolute in `cwd`, without "." and ".." components, repeated
// slashes or a trailing one (as the names are, never through a link).
std::string normal(const std::string& path, const std::filesystem::path& cwd) {
  std::string n;
  n.reserve(cwd.native().size() + path.size() + 1);
  const auto append = [&n](std::string_view text) {
    while (!text.empty()) {
      const auto slash = text.find('/');
      const std::string_view part = text.substr(0, slash);
      text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        n.resize(n.rfind('/') == std::string::npos ? 0 : n.rfind('/'));
        continue;
      }
      n += '/';
      n += part;
    }
  };
  if (!path.starts_with('/')) append(cwd.native());
  append(path);
  return n.empty() ? "/" : n;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

Recording record_observed(const cache_observe::Observed& observed, std::span<const std::string> outputs,
                          std::int64_t start_ns, const std::filesystem::path& memo_dir,
                          const std::string& own) {
  using Uncached = Compiled::Uncached;
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return {{}, Uncached::IncompleteRecords, "the working directory cannot be named"};
  const std::string own_prefix = normal(own, cwd) + "/";
  std::set<std::string> declared, made;  // normal forms
  for (const std::string& output : outputs) declared.insert(normal(output, cwd));
  for (const std::string& path : observed.written) {
    const std::string n = normal(path, cwd);
    made.insert(n);
    // Its own temporary files are gone when it exits; anything else it made must be declared.
    if (!declared.contains(n) && !n.starts_with(own_prefix) && exists(path))
      return {{}, Uncached::UndeclaredWrite, path};
  }
  for (const std::string& path : observed.removed) {
    const std::string n = normal(path, cwd);
    if (!declared.contains(n) && !made.contains(n)) return {{}, Uncached::UndeclaredWrite, path};
  }
  for (const std::string& output : outputs)
    if (!made.contains(normal(output, cwd))) return {{}, Uncached::OutputNotWritten, output};
  // What it made and read back (a temporary, an output) is none of its inputs.
  const auto its_own = [&](const std::string& path) {
    const std::string n = normal(path, cwd);
    return made.contains(n) || declared.contains(n) || n.starts_with(own_prefix) ||
           std::ranges::find(observed.removed, path) != observed.removed.end();
  };
  static const Search kNoSearch;
  Recorder recorder(kNoSearch, outputs, start_ns);
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  recorder.refuse_time_macros(epoch != nullptr && *epoch != '\0');
  for (const std::string& path : observed.programs)
    if (!its_own(path) && !recorder.program(path, memo_dir)) return recorder.failure();
  for (const std::string& path : observed.read)
    if (!its_own(path) && !recorder.read(path, false)) return recorder.failure();
  for (const std::string& path : observed.absent)
    if (!its_own(path)) recorder.absent(path);
  std::set<std::string> changed_dirs;  // where it made or removed a file
  for (const auto* paths : {&observed.written, &observed.removed})
    for (const std::string& path : *paths)
      changed_dirs.insert(parent_of(normal(path, cwd)));
  for (const std::string& path : observed.listed)
    if (!its_own(path) && !recorder.listing(path, changed_dirs.contains(normal(path, cwd))))
      return recorder.failure();
  return recorder.finish();
}

std::vector<std::string> read_beside(const cache_observe::Observed& observed, const std::string& depfile,
                                     std::span<const std::string> listed, std::span<const std::string> outputs,
                                     const std::string& own) {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return {};
  const std::string written_at = normal(depfile, cwd);
  std::map<long, std::size_t> writers;  // each process that wrote it: where it first did
  for (const auto& event : observed.writes)
    if (normal(event.path, cwd) == written_at) writers.try_emplace(event.pid, event.at);
  if (writers.empty()) return {};
  std::set<std::string> skipped;  // normal forms
  for (const auto* paths : {&observed.written, &observed.removed, &observed.programs})
    for (const std::string& path : *paths) skipped.insert(normal(path, cwd));
  for (const auto names : {listed, outputs})
    for (const std::string& name : names) skipped.insert(normal(name, cwd));
  const std::string own_prefix = normal(own, cwd) + "/";
  std::vector<std::string> beside;
  for (const auto& event : observed.reads) {
    const auto writer = writers.find(event.pid);
    if (writer != writers.end() && event.at < writer->second) continue;
    const std::string n = normal(event.path, cwd);
    if (n.starts_with(own_prefix) || n.starts_with("/dev/") || n.starts_with("/proc/") || n.starts_with("/sys/"))
      continue;
    if (skipped.insert(n).second) beside.push_back(event.path);
  }
  return beside;
}

namespace {

// Whether the directory of the empty place `r` is as it was when the place
// was recorded, so that no name has been made in it since.
bool directory_vouches(const Recorded& r, Memo& memo) {
  if (r.state == cache_manifest::FileState{}) return false;
  auto [at, inserted] = memo.dirs.try_emplace(directory_of(r.path));
  if (inserted) {
    struct stat st {};
    if (stat(at->first.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) at->second = state_of(st);
  }
  return at->second == r.state;
}

}  // namespace

bool still_holds(const cache_manifest::FileSet& set, std::int64_t start_ns, Memo& memo) {
  for (const Recorded& r : set) {
    if (r.kind == Recorded::Kind::Directory) {
      if (r.path != memo.directory) return false;
      continue;
    }
    if (r.kind == Recorded::Kind::Absent && directory_vouches(r, memo)) continue;
    struct stat st {};
    const bool exists = stat(r.path.c_str(), &st) == 0;
    if (r.kind == Recorded::Kind::Absent) {
      if (exists) return false;
      continue;
    }
    if (r.kind == Recorded::Kind::Listing) {
      if (!exists || !S_ISDIR(st.st_mode) || cache_manifest::listing_digest(r.path) != r.digest) return false;
      continue;
    }
    if (!exists || !S_ISREG(st.st_mode)) return false;
    if (state_of(st) == r.state && newest_time(st) < start_ns) continue;
    auto [at, inserted] = memo.digests.try_emplace(r.path);
    if (inserted) {
      const auto hashed = cache_files::hash_file(r.path);
      if (hashed) at->second = hashed->digest;
    }
    if (at->second != r.digest) return false;
  }
  return true;
}

}  // namespace dovra_elf::cache_depend
