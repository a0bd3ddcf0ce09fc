#include "arguments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "depend.hpp"
#include "files.hpp"

namespace dovra_elf {

namespace {

// What an option of gcc's is to a launcher.
enum class Role : std::uint8_t {
  Plain,          // keyed as written; a value it takes is never the source
  PrefixMap,      // -fdebug-prefix-map=OLD=NEW: OLD is a path
  QuoteDir,       // -iquote: where quoted includes are looked for
  IncludeDir,     // -I
  SystemDir,      // -isystem
  AfterDir,       // -idirafter
  Forced,         // -include, -imacros: a file read before the source
  Preprocessor,   // -Wp,OPTIONS: -Wp,-MD,FILE asks for a dependency file
  CompileOnly,    // -c
  Output,         // -o
  Language,       // -x: every input after it is a source
  DepfileAsked,   // -MD, -MMD
  DepfileName,    // -MF
  DepfileTarget,  // -MT, as written
  DepfileQuoted,  // -MQ, quoted for Make
  DepfilePhony,   // -MP
  DepsOnly,       // -M, -MM: dependencies instead of an object
  SplitDwarf,     // -gsplit-dwarf: a .dwo beside the object
  TooHard,        // output the launcher cannot find or replay
};

// How an option takes its value.
enum class Value : std::uint8_t {
  None,              // exactly the name
  JoinedOrSeparate,  // -Idir or -I dir
  Separate,          // -include file
  Prefix,            // the name begins the argument: -save-temps=obj
};

struct CompilerOption {
  std::string_view name;
  Role role;
  Value value;
  std::string_view why = {};  // for TooHard: why it cannot be cached
};

constexpr CompilerOption kCompilerOptions[] = {
    {"-c", Role::CompileOnly, Value::None},
    {"-o", Role::Output, Value::JoinedOrSeparate},
    {"--output", Role::Output, Value::Separate},
    {"--output=", Role::Output, Value::Prefix},
    {"-x", Role::Language, Value::JoinedOrSeparate},
    {"-MD", Role::DepfileAsked, Value::None},
    {"-MMD", Role::DepfileAsked, Value::None},
    {"-MF", Role::DepfileName, Value::JoinedOrSeparate},
    {"-MT", Role::DepfileTarget, Value::JoinedOrSeparate},
    {"-MQ", Role::DepfileQuoted, Value::JoinedOrSeparate},
    {"-MP", Role::DepfilePhony, Value::None},
    {"-M", Role::DepsOnly, Value::None},
    {"-MM", Role::DepsOnly, Value::None},
    {"-gsplit-dwarf", Role::SplitDwarf, Value::None},
    {"-E", Role::TooHard, Value::None, "-E (preprocessing only)"},
    {"-S", Role::TooHard, Value::None, "-S (assembly output)"},
    {"-save-temps", Role::TooHard, Value::Prefix, "-save-temps (files beside the outputs)"},
    {"--coverage", Role::TooHard, Value::None, "--coverage (a .gcno beside the object)"},
    {"-ftest-coverage", Role::TooHard, Value::None, "-ftest-coverage (a .gcno beside the object)"},
    {"-fdebug-prefix-map=", Role::PrefixMap, Value::Prefix},
    {"-ffile-prefix-map=", Role::PrefixMap, Value::Prefix},
    {"-fmacro-prefix-map=", Role::PrefixMap, Value::Prefix},
    {"-Wp,", Role::Preprocessor, Value::Prefix},
    {"-I", Role::IncludeDir, Value::JoinedOrSeparate},
    {"--include-directory=", Role::IncludeDir, Value::Prefix},
    {"--include-directory", Role::IncludeDir, Value::Separate},
    {"-D", Role::Plain, Value::JoinedOrSeparate},
    {"-U", Role::Plain, Value::JoinedOrSeparate},
    {"-L", Role::Plain, Value::JoinedOrSeparate},
    {"-l", Role::Plain, Value::JoinedOrSeparate},
    {"-A", Role::Plain, Value::JoinedOrSeparate},
    {"-B", Role::Plain, Value::JoinedOrSeparate},
    {"-T", Role::Plain, Value::JoinedOrSeparate},
    {"-u", Role::Plain, Value::JoinedOrSeparate},
    {"-include", Role::Forced, Value::JoinedOrSeparate},
    {"-imacros", Role::Forced, Value::JoinedOrSeparate},
    {"-isystem", Role::SystemDir, Value::JoinedOrSeparate},
    {"-idirafter", Role::AfterDir, Value::JoinedOrSeparate},
    {"-iquote", Role::QuoteDir, Value::JoinedOrSeparate},
    {"-iprefix", Role::Plain, Value::JoinedOrSeparate},
    {"-iwithprefix", Role::Plain, Value::JoinedOrSeparate},
    {"-iwithprefixbefore", Role::Plain, Value::JoinedOrSeparate},
    {"-isysroot", Role::Plain, Value::JoinedOrSeparate},
    {"-imultilib", Role::Plain, Value::JoinedOrSeparate},
    {"--sysroot", Role::Plain, Value::Separate},
    {"--param", Role::Plain, Value::Separate},
    {"-Xassembler", Role::Plain, Value::Separate},
    {"-Xpreprocessor", Role::Plain, Value::Separate},
    {"-Xlinker", Role::Plain, Value::Separate},
    {"-aux-info", Role::Plain, Value::Separate},
    {"-z", Role::Plain, Value::Separate},
    // Options whose separate value would otherwise be read as a source.
    {"-dumpbase", Role::Plain, Value::Separate},
    {"-dumpbase-ext", Role::Plain, Value::Separate},
    {"-dumpdir", Role::Plain, Value::Separate},
    {"-Xclang", Role::Plain, Value::Separate},
    {"-mllvm", Role::Plain, Value::Separate},
    {"-target", Role::Plain, Value::Separate},
    {"-imultiarch", Role::Plain, Value::Separate},
    {"-iwithsysroot", Role::Plain, Value::JoinedOrSeparate},
    {"-ivfsoverlay", Role::Plain, Value::JoinedOrSeparate},
};

// What a compile (-c) does not read: gcc leaves linker inputs unused.
constexpr std::string_view kLinkerSuffixes[] = {".o", ".a", ".so", ".lo", ".obj"};
// Response files naming response files: deeper than this is a loop.
constexpr int kResponseDepth = 16;

// The table's row for `argument` and the value joined to it, if any: an
// exact name first, else the longest name that begins it and may be joined.
struct Match {
  const CompilerOption* option = nullptr;
  std::optional<std::string_view> joined;
};

Match match(std::string_view argument) {
  Match best;
  for (const CompilerOption& option : kCompilerOptions) {
    if (argument == option.name) return {&option, std::nullopt};
    const bool joins = option.value == Value::JoinedOrSeparate || option.value == Value::Prefix;
    if (!joins || !argument.starts_with(option.name)) continue;
    if (best.option == nullptr || option.name.size() > best.option->name.size())
      best = {&option, argument.substr(option.name.size())};
  }
  return best;
}

// Options whose joined value is keyed relative to the base directory.
bool takes_path(Role role) {
  switch (role) {
    case Role::Plain:
    case Role::QuoteDir:
    case Role::IncludeDir:
    case Role::SystemDir:
    case Role::AfterDir:
    case Role::Forced: return true;
    default: return false;
  }
}

bool takes_next(const Match& m) {
  return m.option != nullptr && !m.joined &&
         (m.option->value == Value::JoinedOrSeparate || m.option->value == Value::Separate);
}


// `arguments` with every @FILE replaced by its words; false when one cannot
// be read (gcc then takes it as a name, and fails on it).
bool expand(std::span<const std::string> arguments, std::vector<std::string>& out, int depth) {
  for (const std::string& argument : arguments) {
    if (!argument.starts_with('@') || argument.size() == 1) {
      out.push_back(argument);
      continue;
    }
    if (depth == kResponseDepth) return false;
    const auto bytes = cache_files::read_file(argument.substr(1));
    if (!bytes) return false;
    const auto words =
        response_file_words({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
    if (!expand(words, out, depth + 1)) return false;
  }
  return true;
}

// `path` with its last suffix (if any) replaced by `suffix`, as gcc names the
// files it writes beside an object.
std::string with_suffix(const std::string& path, std::string_view suffix) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const bool has_suffix = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (has_suffix ? path.substr(0, dot) : path) + std::string(suffix);
}

// A target as -MQ writes it: '$' doubled, and a space or a tab (and the
// backslashes before it) escaped.
std::string quoted_target(std::string_view target) {
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ' ' || c == '\t') {
      for (std::size_t j = i; j > 0 && target[j - 1] == '\\'; --j) out += '\\';
      out += '\\';
    } else if (c == '$') {
      out += '$';
    } else if (c == '#') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

bool is_linker_input(std::string_view name) {
  const auto ends = [&](std::string_view suffix) { return name.size() > suffix.size() && name.ends_with(suffix); };
  return name.find(".so.") != std::string_view::npos || std::ranges::any_of(kLinkerSuffixes, ends);
}

// What reading the arguments found, before the outputs are derived.
struct Reading {
  std::vector<std::string> sources;
  std::optional<std::string> object;
  bool compile_only = false, deps_only = false, depfile = false, split_dwarf = false;
  bool user_headers_only = false;  // -MMD: the dependency file leaves system headers out
  std::optional<std::string> depfile_name;
  std::vector<std::string> targets;
  bool phony = false;
  std::string too_hard;
  cache_depend::Search search;
};

}  // namespace

std::vector<std::string> response_file_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
      in_word = true;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

namespace cache_arguments {

std::filesystem::path working_directory() {
  // $PWD, when it names the working directory, is how the build wrote its
  // paths; getcwd has every link resolved.
  const char* pwd = std::getenv("PWD");
  struct stat here {}, there {};
  if (pwd != nullptr && pwd[0] == '/' && stat(".", &here) == 0 && stat(pwd, &there) == 0 &&
      here.st_dev == there.st_dev && here.st_ino == there.st_ino)
    return std::filesystem::path(pwd).lexically_normal();
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::filesystem::path() : cwd;
}

BaseDir::BaseDir(const std::filesystem::path& dir) {
  if (dir.empty() || !dir.is_absolute()) return;
  dir_ = dir.lexically_normal();
  cwd_ = working_directory();
  if (cwd_.empty()) dir_.clear();
}

std::optional<std::string> BaseDir::relative(std::string_view path) const {
  if (dir_.empty() || !path.starts_with('/')) return std::nullopt;
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  const auto [end, unused] = std::ranges::mismatch(dir_, normal);
  if (end != dir_.end() && !(std::next(end) == dir_.end() && end->empty())) return std::nullopt;
  std::string out = normal.lexically_relative(cwd_).string();
  return out.empty() ? "." : out;
}

std::string BaseDir::absolute(std::string_view relative) const {
  return (cwd_ / relative).lexically_normal().string();
}

std::string keyed_argument(const std::string& argument, const BaseDir& base) {
  if (auto relative = base.relative(argument)) return *relative;
  // -Wa,A,B and -Wp,A,B hand their pieces on: each is keyed as an argument of its own.
  for (const std::string_view pass : {"-Wa,", "-Wp,"}) {
    if (!argument.starts_with(pass)) continue;
    std::string out(pass);
    std::string_view rest = std::string_view(argument).substr(pass.size());
    for (bool first = true;; first = false) {
      const std::size_t comma = rest.find(',');
      out += (first ? "" : ",") + keyed_argument(std::string(rest.substr(0, comma)), base);
      if (comma == std::string_view::npos) return out;
      rest.remove_prefix(comma + 1);
    }
  }
  const Match m = match(argument);
  if (m.option == nullptr || !m.joined) return argument;
  if (takes_path(m.option->role)) {
    const auto relative = base.relative(*m.joined);
    return relative ? std::string(m.option->name) + *relative : argument;
  }
  if (m.option->role != Role::PrefixMap) return argument;
  const std::size_t equals = m.joined->find('=');
  const auto relative = base.relative(m.joined->substr(0, equals));
  if (!relative || equals == std::string_view::npos) return argument;
  return std::string(m.option->name) + *relative + std::string(m.joined->substr(equals));
}

}  // namespace cache_arguments

std::vector<std::string> keyed_arguments(std::span<const std::string> arguments, std::span<const std::string> kept,
                                         const std::filesystem::path& base_dir) {
  const cache_arguments::BaseDir base(base_dir);
  std::vector<std::string> out;
  for (const std::string& argument : arguments)
    out.push_back(std::ranges::find(kept, argument) != kept.end() ? argument
                                                                   : cache_arguments::keyed_argument(argument, base));
  return out;
}

std::vector<std::string> CompilerCommand::outputs() const {
  std::vector<std::string> out{object};
  if (dependency_file) out.push_back(dependency_file->path);
  if (dwo) out.push_back(*dwo);
  return out;
}

namespace {

// The file -Wp,-MD,FILE (or -MMD) names, when that is all the option says.
std::optional<std::string> preprocessor_depfile(std::string_view value) {
  for (const std::string_view flag : {"-MD,", "-MMD,"})
    if (value.starts_with(flag) && value.find(',', flag.size()) == std::string_view::npos)
      return std::string(value.substr(flag.size()));
  return std::nullopt;
}

// One option's effect on what is read; its value, when it takes one.
void apply(const CompilerOption& option, const std::string& value, Reading& r) {
  switch (option.role) {
    case Role::Plain:
    case Role::PrefixMap: break;
    case Role::QuoteDir: r.search.quote.push_back(value); break;
    case Role::IncludeDir: r.search.include.push_back(value); break;
    case Role::SystemDir: r.search.system.push_back(value); break;
    case Role::AfterDir: r.search.after.push_back(value); break;
    case Role::Forced: r.search.forced.push_back(value); break;
    case Role::Preprocessor:
      if (const auto file = preprocessor_depfile(value)) {
        r.depfile = true;
        r.depfile_name = *file;
        r.user_headers_only = value.starts_with("-MMD,");
      }
      break;
    case Role::CompileOnly: r.compile_only = true; break;
    case Role::Output: r.object = value; break;
    case Role::Language: break;
    case Role::DepfileAsked:
      r.depfile = true;
      r.user_headers_only = option.name == "-MMD";
      break;
    case Role::DepfileName: r.depfile_name = value; break;
    case Role::DepfileTarget: r.targets.push_back(value); break;
    case Role::DepfileQuoted: r.targets.push_back(quoted_target(value)); break;
    case Role::DepfilePhony: r.phony = true; break;
    case Role::DepsOnly: r.deps_only = true; break;
    case Role::SplitDwarf: r.split_dwarf = true; break;
    case Role::TooHard:
      if (r.too_hard.empty()) r.too_hard = option.why;
      break;
  }
}

bool kept_out_of_key(Role role, std::string_view value) {
  switch (role) {
    case Role::Preprocessor: return preprocessor_depfile(value).has_value();
    case Role::DepfileAsked:
    case Role::DepfileName:
    case Role::DepfileTarget:
    case Role::DepfileQuoted:
    case Role::DepfilePhony: return true;
    default: return false;
  }
}

// Why the read command cannot be cached, or empty.
std::string uncacheable(const Reading& r) {
  if (!r.too_hard.empty()) return r.too_hard;
  if (r.deps_only && !r.depfile) return "-M or -MM without -MD (dependencies only)";
  if (!r.compile_only) return "no -c (a link)";
  if (r.sources.size() > 1) return "several sources";
  if (r.sources.empty()) return "no source file";
  if (r.sources.front() == "-") return "the source is standard input";
  return {};
}

// Reads expanded arguments through the table; `keyed` says which enter the key.
Reading read(std::span<const std::string> expanded, std::vector<bool>& keyed) {
  Reading r;
  bool after_language = false;
  keyed.assign(expanded.size(), true);
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    const std::string& argument = expanded[i];
    const Match m = match(argument);
    if (m.option == nullptr) {
      const bool input = argument == "-" || !argument.starts_with('-');
      // Every input but a linker's is a source, whatever its suffix: two are
      // two sources, however the table would name them.
      if (input && (after_language || !is_linker_input(argument))) r.sources.push_back(argument);
      continue;
    }
    std::string value(m.joined.value_or(""));
    const bool separate = takes_next(m);
    if (separate && i + 1 < expanded.size()) value = expanded[i + 1];
    if (m.option->role == Role::Language) after_language = value != "none";
    apply(*m.option, value, r);
    if (kept_out_of_key(m.option->role, value)) {
      keyed[i] = false;
      if (separate && i + 1 < expanded.size()) keyed[i + 1] = false;
    }
    if (separate) ++i;
  }
  return r;
}

}  // namespace

namespace cache_arguments {

namespace {

Reading read_all(std::span<const std::string> arguments) {
  std::vector<std::string> expanded;
  (void)expand(arguments, expanded, 0);  // one that cannot be read: what came before it
  std::vector<bool> keyed;
  return read(expanded, keyed);
}

}  // namespace

cache_depend::DependencyRequest dependency_request(std::span<const std::string> arguments,
                                                   std::string_view source) {
  using Request = cache_depend::DependencyRequest;
  const Reading r = read_all(arguments);
  if (r.deps_only && !r.depfile) return {Request::Only, {}};
  if (!r.depfile) return {};
  if (r.depfile_name) return {Request::File, *r.depfile_name};
  const std::string object = r.object.value_or(std::filesystem::path(source).stem().string() + ".o");
  return {Request::File, with_suffix(object, ".d")};
}

cache_depend::Search search_of(std::span<const std::string> arguments) {
  return read_all(arguments).search;
}

}  // namespace cache_arguments

CompilerCommand read_compiler_command(std::span<const std::string> arguments,
                                      const std::filesystem::path& base_dir) {
  CompilerCommand command;
  std::vector<std::string> expanded;
  if (!expand(arguments, expanded, 0)) {
    command.uncacheable = "a response file that cannot be read";
    return command;
  }
  std::vector<bool> keyed;
  const Reading r = read(expanded, keyed);
  command.uncacheable = uncacheable(r);
  if (!command.uncacheable.empty()) return command;

  command.source = r.sources.front();
  const std::string stem = std::filesystem::path(command.source).stem().string();
  command.object = r.object.value_or(stem + ".o");
  if (r.depfile) {
    std::vector<std::string> targets = r.targets;
    if (targets.empty()) targets.push_back(quoted_target(command.object));
    command.dependency_file =
        DependencyFile{r.depfile_name.value_or(with_suffix(command.object, ".d")), std::move(targets), r.phony};
  }
  if (r.split_dwarf) command.dwo = with_suffix(command.object, ".dwo");

  std::vector<std::string> kept_arguments;
  for (std::size_t i = 0; i < expanded.size(); ++i)
    if (keyed[i]) kept_arguments.push_back(std::move(expanded[i]));
  std::vector<std::string> kept = command.outputs();
  kept.push_back(command.source);
  command.keyed = keyed_arguments(kept_arguments, kept, base_dir);
  // The dependency options stay out of the key, but not what the file holds:
  // -MMD's leaves system headers out, and must never be restored for -MD.
  if (r.depfile) command.keyed.emplace_back(r.user_headers_only ? "-MMD" : "-MD");
  return command;
}

}  // namespace dovra_elf
