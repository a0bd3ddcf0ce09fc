#include "depend.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include "files.hpp"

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

// The order and extent of one recording.
class Recorder {
 public:
  Recorder(const Search& search, std::span<const std::string> outputs, std::int64_t start_ns, bool follow)
      : search_(search), outputs_(outputs), start_ns_(start_ns), follow_(follow) {}

  // A file the compiler read; false ends the recording.
  bool read(const std::string& path, bool scan) {
    if (files_.contains(path) || std::ranges::find(outputs_, path) != outputs_.end()) return true;
    struct stat after {};
    auto bytes = cache_files::read_file(path, &after);
    if (!bytes) return fail(Compiled::Uncached::Vanished, path);
    if (newest_time(after) >= start_ns_) return fail(Compiled::Uncached::Changed, path);
    Sha256 digest;
    digest.update(*bytes);
    files_.emplace(path, Recorded{path, false, digest.finalize(), state_of(after)});
    if (scan)
      pending_.push_back({path, names_in({reinterpret_cast<const char*>(bytes->data()), bytes->size()})});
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
    for (const std::string& path : absent_)
      if (!files_.contains(path)) recording.set.push_back(Recorded{path, true, {}, {}});
    std::ranges::sort(recording.set, {}, &Recorded::path);
    return recording;
  }

  Recording failure() { return std::move(failure_); }

  // The places a name of `includer` is looked for: followed when asked, else
  // each empty one before the file read is recorded.
  bool place(const std::string& includer, const Name& name) {
    if (name.text.starts_with('/')) {
      if (follow_ && name.kind >= Name::Assembled) return read(name.text, name.kind == Name::Assembled);
      return true;
    }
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
      if (found || !follow_ || name.kind < Name::Assembled || !S_ISREG(st.st_mode)) continue;
      if (!read(path, name.kind == Name::Assembled)) return false;
      found = true;
    }
    if (follow_ && !found && name.kind >= Name::Assembled)
      return fail(Compiled::Uncached::IncludeNotFound, name.text);
    return true;
  }

 private:
  bool fail(Compiled::Uncached problem, std::string name) {
    failure_.problem = problem;
    failure_.name = std::move(name);
    return false;
  }

  const Search& search_;
  std::span<const std::string> outputs_;
  std::int64_t start_ns_;
  bool follow_;
  std::map<std::string, Recorded> files_;
  std::set<std::string> absent_;
  std::deque<std::pair<std::string, std::vector<Name>>> pending_;
  Recording failure_;
};

bool names_regular_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool gcc_style(std::string_view argv0) {
  // Names such as gcc, clang++, x86_64-linux-gnu-gcc-12 or arm-none-eabi-g++: an optional
  // target prefix ending in '-', the driver's name, an optional "-<version>".
  const std::string base = std::filesystem::path(argv0).filename().string();
  std::string_view stem = base;
  if (const auto dash = stem.rfind('-'); dash != std::string_view::npos) {
    const std::string_view version = stem.substr(dash + 1);
    const bool is_version = !version.empty() && std::isdigit(static_cast<unsigned char>(version[0])) &&
                            version.find_first_not_of("0123456789.") == std::string_view::npos;
    if (is_version) stem = stem.substr(0, dash);
  }
  if (const auto dash = stem.rfind('-'); dash != std::string_view::npos) stem = stem.substr(dash + 1);
  static constexpr std::string_view kDrivers[] = {"gcc", "g++", "cc", "c++", "clang", "clang++"};
  return std::ranges::find(kDrivers, stem) != std::end(kDrivers);
}

bool integrated_assembler(std::string_view argv0, const std::string& executable) {
  if (std::filesystem::path(argv0).filename().string().find("clang") != std::string::npos) return true;
  // cc and c++ are often links to one compiler or the other.
  char resolved[PATH_MAX];
  if (realpath(executable.c_str(), resolved) == nullptr) return false;
  return std::filesystem::path(resolved).filename().string().find("clang") != std::string::npos;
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
  Recorder recorder(search, outputs, start_ns, reported.follow_assembler);
  for (const std::string& path : reported.read)
    if (!recorder.read(path, true)) return recorder.failure();
  for (const std::string& path : reported.assembled)
    if (names_regular_file(path) && !recorder.read(path, true)) return recorder.failure();
  // A forced include is looked for in the working directory first.
  for (const std::string& forced : search.forced)
    if (!recorder.place("", {Name::Quoted, forced})) return recorder.failure();
  if (!recorder.settle()) return recorder.failure();
  return recorder.finish();
}

bool still_holds(const cache_manifest::FileSet& set, std::int64_t start_ns, Memo& memo) {
  for (const Recorded& r : set) {
    struct stat st {};
    const bool exists = stat(r.path.c_str(), &st) == 0;
    if (r.absent) {
      if (exists) return false;
      continue;
    }
    if (!exists || !S_ISREG(st.st_mode)) return false;
    if (state_of(st) == r.state && newest_time(st) < start_ns) continue;
    auto [at, inserted] = memo.try_emplace(r.path);
    if (inserted) {
      const auto hashed = cache_files::hash_file(r.path);
      if (hashed) at->second = hashed->digest;
    }
    if (at->second != r.digest) return false;
  }
  return true;
}

}  // namespace dovra_elf::cache_depend
