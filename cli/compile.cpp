/*
 * Runs a compiler through the build cache and reports how that went. compile_main either replaces
 * the process with the compiler, when the cache is switched off or cannot be opened, or has
 * key_inputs gather what the compile reads and writes and passes that to dovra_elf::compile. The
 * result then drives the explanation, the log line, the uncacheable count, the warnings and the
 * dependency file, in that order. Bad usage is thrown as a Failure, while trouble with the log or
 * the key listing is only reported. The compiler's status is returned, or 127 when it could not be
 * run.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dovra_elf/cache.hpp>
#include <dovra_elf/walk.hpp>
#include <optional>

#include "arguments.hpp"
#include "cache_options.hpp"
#include "commands.hpp"
#include "depfile.hpp"
#include "failure.hpp"
#include "file.hpp"
#include "output.hpp"

namespace dovra_elf_cli {

using dovra_elf::nearest_existing_directory;

namespace {

// The names are the strings the functions below pass to has(), value() and values(), so a rename
// must reach both places. The repeatable ones are read with values(); explain names no value and
// is only tested with has(). The last four come from cache_options.hpp and are read by
// cache_options().
constexpr OptionSpec kOptions[] = {
    {"source", 0, "SRC", "the source the compile reads (required)"},
    {"output", 0, "OUT", "a file the compile writes (required, repeatable)"},
    {"include-dir", 'I', "DIR", "also look for quoted includes in DIR (repeatable)"},
    {"env", 0, "NAME", "key the value of the variable NAME (repeatable)"},
    {"extra-file", 0, "FILE", "key the bytes of FILE too (repeatable)"},
    {"key-extra", 0, "TEXT", "key TEXT too"},
    {"depfile", 0, "FILE", "write a Make/Ninja dependency file for the first\nOUT"},
    {"compiler-type", 0, "TYPE",
     "gcc (observed: the default) or other (keyed by\nthe walk alone, for a compiler the observer\ncannot see)",
     "gcc other"},
    {"depfile-from", 0, "FILE", "the Make-style dependency file COMPILER writes:\nwhat it lists is keyed"},
    {"base-dir", 0, "DIR",
     "key absolute paths under DIR relative to the\nworking directory (default: $DOVRA_ELF_BASE_DIR,\nelse "
     "the config's base_dir)"},
    {"explain", 0, "", "say on standard error why the compile hit or\nmissed"},
    {"print-key", 0, "FILE", "write every input of the key, one a line with\nits digest, to FILE"},
    kCacheDirOption,
    kMaxSizeOption,
    kRemoteOption,
    kSecretOption,
};

// Being noreturn, it lets callers go on without an else: explicit_inputs dereferences `source`
// right after its check.
[[noreturn]] void usage(std::string why) {
  throw Failure{kBadUsage, "compile", std::move(why)};
}

// The base directory: --base-dir, else $DOVRA_ELF_BASE_DIR, else the config
// file's base_dir (the cache resolves those two); none when empty.
std::filesystem::path base_directory(const Arguments& arguments, const dovra_elf::Cache& cache) {
  const std::string dir = arguments.value("base-dir") ? std::string(*arguments.value("base-dir"))
                                                      : cache.options().base_dir.value_or("").string();
  if (!dir.empty() && dir.front() != '/') usage("the base directory " + shown(dir) + " is not absolute");
  return dir;
}

// The explicit form: --source and --output say what the command reads and writes.
void explicit_inputs(const Arguments& arguments, dovra_elf::KeyInputs& inputs) {
  const auto source = arguments.value("source");
  if (!source) usage("--output needs --source");
  inputs.source = std::string(*source);
  for (const auto output : arguments.values("output")) inputs.outputs.emplace_back(output);
  if (inputs.outputs.empty()) usage("no --output given");
  // Without a base directory keyed_arguments stays as KeyInputs starts it. With one, the list is
  // built from the arguments after the compiler's name, and the outputs and the source are passed
  // along in `kept` as they were written.
  if (inputs.base_dir.empty()) return;
  std::vector<std::string> kept = inputs.outputs;
  kept.push_back(inputs.source.string());
  inputs.keyed_arguments =
      dovra_elf::keyed_arguments(std::span(inputs.command).subspan(1), kept, inputs.base_dir);
}

// The launcher form: the compiler's own arguments say what it reads and writes.
void launcher_inputs(dovra_elf::KeyInputs& inputs) {
  dovra_elf::CompilerCommand read =
      dovra_elf::read_compiler_command(std::span(inputs.command).subspan(1), inputs.base_dir);
  // The early return leaves source and outputs unset. compile_main allows for that: it names such
  // a compile by its compiler and writes no dependency file, since outputs.front() is undefined on
  // an empty vector.
  if (!read.uncacheable.empty()) {
    inputs.uncacheable = std::move(read.uncacheable);
    return;
  }
  inputs.source = read.source;
  inputs.outputs = read.outputs();
  inputs.keyed_arguments = std::move(read.keyed);
  inputs.dependency_file = std::move(read.dependency_file);
}

// The command and base_dir are set first because both forms read them: each takes subspan(1) of
// the command, which needs at least one element, and hands base_dir on. Either of --source and
// --output is enough to choose the explicit form, so giving just one is a usage failure, not a
// launcher compile.
dovra_elf::KeyInputs key_inputs(const Arguments& arguments, const dovra_elf::Cache& cache) {
  dovra_elf::KeyInputs inputs;
  inputs.command.assign(arguments.operands().begin(), arguments.operands().end());
  if (inputs.command.empty()) usage("no compiler given");
  inputs.base_dir = base_directory(arguments, cache);
  if (arguments.has("source") || arguments.has("output"))
    explicit_inputs(arguments, inputs);
  else
    launcher_inputs(inputs);
  for (const auto dir : arguments.values("include-dir")) inputs.include_dirs.emplace_back(dir);
  for (const auto name : arguments.values("env")) inputs.env_names.emplace_back(name);
  for (const auto file : arguments.values("extra-file")) inputs.extra_files.emplace_back(file);
  inputs.extra = std::string(arguments.value("key-extra").value_or(""));
  if (const auto type = arguments.value("compiler-type")) {
    if (*type != "gcc" && *type != "other") usage("--compiler-type takes gcc or other, not " + shown(*type));
    inputs.compiler_type = *type == "gcc" ? dovra_elf::CompilerType::Gcc : dovra_elf::CompilerType::Other;
  }
  inputs.depfile_from = std::string(arguments.value("depfile-from").value_or(""));
  const char* log = std::getenv("DOVRA_ELF_CACHE_LOG");
  // The log line needs the explanation as much as --explain does, so a non-empty
  // $DOVRA_ELF_CACHE_LOG asks for it even when nothing is to go to standard error.
  inputs.explain = arguments.has("explain") || (log != nullptr && *log != '\0');
  return inputs;
}

// Appends `line`, after the time and the process id, to the file
// $DOVRA_ELF_CACHE_LOG names, in one write, never
// through a link and never blocking on a FIFO; a log that cannot be written
// costs a warning.
void append_to_log(std::string line) {
  const char* path = std::getenv("DOVRA_ELF_CACHE_LOG");
  if (path == nullptr || *path == '\0') return;
  // Lines of many compiles interleave: each says when, and which process.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  // strftime returns the number of characters it wrote, so snprintf continues at that point with
  // the room left. Nanoseconds are cut to milliseconds: 45678901 / 1000000 = 45, padded to .045.
  // The Z holds because gmtime_r gave UTC.
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(stamp + length, sizeof stamp - length, ".%03ldZ %ld ", now.tv_nsec / 1'000'000,
                static_cast<long>(getpid()));
  line.insert(0, stamp);
  // O_APPEND puts each write at the end the file has at that moment, so concurrent compiles do not
  // overwrite each other's lines. O_NONBLOCK makes opening a FIFO without a reader fail at once,
  // and O_NOFOLLOW refuses a symbolic link as the last component.
  const dovra_elf::Fd log(
      open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  struct stat st {};
  // The chain keeps the first failure: open's errno, then fstat's, then EINVAL for something that
  // opened but is not a regular file, such as a FIFO with a reader. Nothing is written unless it
  // ends as 0.
  int error = !log ? errno : fstat(log.get(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error == 0) {
    const auto written = dovra_elf::write_all(
        log, path, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    if (!written) error = written.error().io_error() != nullptr ? written.error().io_error()->code() : EIO;
  }
  if (error != 0) report({0, "compile", "warning: " + system_error("cannot append to the log", path, error)});
}

// The walk names files by their canonical paths, the compiler as it opened
// them (often relative to the working directory): one spelling for both, so
// that each file is named once.
std::string canonical_spelling(const std::string& path) {
  std::error_code ignored;
  // Given an error code, weakly_canonical returns an empty path on failure instead of throwing;
  // the path is then used as written, so the file is still named. Trailing parts that do not exist
  // are no failure.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ignored);
  return canonical.empty() ? path : canonical.string();
}

void write_depfile(const Output& depfile, const std::string& target, const dovra_elf::Compiled& compiled,
                   const std::vector<std::string>& watched) {
  // key.files go in as they are, while the other two lists are respelled first, so a header that
  // both the walk and the compiler name is listed once. Directories belong here because creating a
  // file in one changes its modification time: a header that appears later where an include was
  // looked for makes the target out of date.
  dovra_elf::VisitedSet named;  // a set in first-seen order
  for (const std::string& file : compiled.key.files) named.insert(file);
  for (const std::string& file : compiled.depends) named.insert(canonical_spelling(file));
  for (const std::string& dir : watched) named.insert(canonical_spelling(dir));
  const std::vector<std::string> prerequisites(named.begin(), named.end());
  const std::string text = depfile_text(target, prerequisites, "compile");
  depfile.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Why a compile that succeeded was not stored, and how the note calls it:
// "not stored" when the next compile may be, else "not cacheable".
std::pair<std::string_view, std::string> uncached_reason(const dovra_elf::Compiled& compiled) {
  using Uncached = dovra_elf::Compiled::Uncached;
  // The NotObserved case tests the raw name for emptiness, since the quoted one need not be empty.
  // Uncached::No leaves the switch and gives an empty pair; both callers rule it out before they
  // ask. The first half of the pair views a string literal, so it outlives the call.
  const std::string name = shown(compiled.uncached_name);
  switch (compiled.uncached) {
    case Uncached::No: break;
    case Uncached::Changed: return {"not stored", name + " changed while the compiler ran"};
    case Uncached::IncludeNotFound:
      return {"not cacheable", "the include " + name + " is found nowhere the cache looks"};
    case Uncached::Vanished: return {"not stored", name + ", which the compiler read, is gone"};
    case Uncached::Unreported:
      return {"not cacheable", "the compiler wrote no dependency file (" + name + ")"};
    case Uncached::DependencyOnly:
      return {"not cacheable", "-M and -MM list dependencies instead of compiling"};
    case Uncached::OutputMissing: return {"not stored", "the compiler did not make " + name};
    case Uncached::NoTempDirectory:
      return {"not cacheable",
              "no directory for the observer's records could be made in " + name + " (TMPDIR)"};
    case Uncached::ObserverMissing: return {"not cacheable", "no observer library (looked for " + name + ")"};
    case Uncached::ObserverVersion:
      return {"not cacheable", "the observer library " + name + " is not this version's"};
    case Uncached::NotObserved:
      return {"not cacheable",
              (compiled.uncached_name.empty() ? std::string("the compiler") : name) +
                  " ran without the observer (a static program, or one that cleared LD_PRELOAD)"};
    case Uncached::IncompleteRecords:
      return {"not cacheable", "the observer's records cannot vouch for the compile: " + name};
    case Uncached::Unhashable:
      return {"not cacheable", "the compiler opened " + name + ", which is not a regular file"};
    case Uncached::UndeclaredWrite:
      return {"not cacheable", "the compiler wrote or removed " + name + ", which is not one of its outputs"};
    case Uncached::OutputNotWritten: return {"not cacheable", "the compiler did not write " + name};
    case Uncached::TimeMacro:
      // With SOURCE_DATE_EPOCH set, only __TIMESTAMP__ is refused: gcc takes it from the file's time.
      if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0')
        return {"not cacheable",
                name + " uses __TIMESTAMP__, the file's time whatever SOURCE_DATE_EPOCH says"};
      return {"not cacheable", name + " uses __DATE__, __TIME__ or __TIMESTAMP__ (set SOURCE_DATE_EPOCH)"};
  }
  return {};
}

// A file the key read (a canonical path) as the compile would name it:
// relative to the working directory when under it.
std::string from_here(const std::string& path) {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  const std::filesystem::path relative = std::filesystem::path(path).lexically_relative(cwd);
  if (error || relative.empty() || *relative.begin() == "..") return path;
  return relative.string();
}

// One input that changed since the last store, as --explain names it.
std::string change_phrase(const dovra_elf::InputChange& change) {
  using Kind = dovra_elf::InputChange::Kind;
  using How = dovra_elf::InputChange::How;
  // These three kinds are shortened by from_here and get the "read" wording. Quoting aside, an
  // added header under the working directory gives "header src/a.h now read", an added variable
  // "variable X added". Compiler, CompilerName, Output and KeyExtra have one wording whatever
  // `how` says.
  const bool file =
      change.kind == Kind::Source || change.kind == Kind::Header || change.kind == Kind::ExtraFile;
  const std::string name = shown(file ? from_here(change.name) : change.name);
  const std::string_view how = change.how == How::Changed ? "changed"
                               : change.how == How::Added ? (file ? "now read" : "added")
                                                          : (file ? "no longer read" : "removed");
  switch (change.kind) {
    case Kind::Source: return "source " + name + " " + std::string(how);
    case Kind::Header: return "header " + name + " " + std::string(how);
    case Kind::Compiler: return "compiler " + name + " changed";
    case Kind::CompilerName: return "compiler name " + name + " is now " + shown(change.now);
    case Kind::Argument:
      if (change.how == How::Changed) return "argument " + name + " is now " + shown(change.now);
      return "argument " + name + " " + std::string(how);
    case Kind::Output: return "outputs changed";
    case Kind::Variable: return "variable " + name + " " + std::string(how);
    case Kind::ExtraFile: return "extra file " + name + " " + std::string(how);
    case Kind::KeyExtra: return "key extra text changed";
  }
  return {};
}

// The changes since the last store, the first few of them.
std::string changes_phrase(const std::vector<dovra_elf::InputChange>& changes) {
  // Five changes give three phrases and then ", and 2 more"; exactly three give no tail, and an
  // empty list gives an empty phrase.
  constexpr std::size_t kNamed = 3;
  std::string phrase;
  for (std::size_t i = 0; i < std::min(changes.size(), kNamed); ++i)
    phrase += (i == 0 ? "" : ", ") + change_phrase(changes[i]);
  if (changes.size() > kNamed) phrase += ", and " + std::to_string(changes.size() - kNamed) + " more";
  return phrase;
}

// What --explain and the log say of one compile, after its name.
std::string explained(const dovra_elf::Compiled& compiled) {
  using Kind = dovra_elf::Explanation::Kind;
  const dovra_elf::Explanation& explanation = compiled.explanation;
  // `uncached` is looked at before the explanation, so a compile that ran but was not stored is
  // called uncacheable even for a reason such as Changed, which the note words as "not stored".
  if (compiled.uncached != dovra_elf::Compiled::Uncached::No)
    return "uncacheable: " + uncached_reason(compiled).second;
  switch (explanation.kind) {
    case Kind::LocalHit: return "hit";
    case Kind::RemoteHit: return "hit (remote)";
    case Kind::NoEntry: return "miss: no entry for the key";
    case Kind::FileChanged: return "miss: " + shown(explanation.detail) + " changed";
    case Kind::CompilerChanged: return "miss: the compiler changed";
    case Kind::RemoteError: return "miss: remote error: " + shown(explanation.detail);
    case Kind::RemoteRejected: return "miss: remote value rejected: " + shown(explanation.detail);
    case Kind::Uncacheable: return "uncacheable: " + explanation.detail;
    case Kind::Unkeyed: return "uncacheable: no key: " + shown(explanation.detail);
    case Kind::InputsChanged: return "miss: " + changes_phrase(explanation.changes);
  }
  return {};
}

// No output is an input, nor the dependency file an output: writing one would
// destroy the other. Checked before anything is read.
void check_outputs(const Arguments& arguments) {
  using Named = std::pair<std::string_view, std::string_view>;  // (option, path)
  std::vector<Named> outputs, inputs;
  for (const auto path : arguments.values("output")) outputs.emplace_back("--output", path);
  if (const auto path = arguments.value("source")) inputs.emplace_back("--source", *path);
  for (const auto path : arguments.values("extra-file")) inputs.emplace_back("--extra-file", path);
  const auto check = [](const Named& output, const Named& input) {
    if (same_path(std::string(output.second), std::string(input.second)))
      throw Failure{kBadUsage, "compile",
                    std::string(output.first) + " " + shown(output.second) + " and " +
                        std::string(input.first) + " " + shown(input.second) + " name the same file"};
  };
  // The dependency file is compared with the outputs first and joins them only afterwards; added
  // earlier, it would be compared with itself. Once among them, it is also checked against the
  // source and the extra files below. With --output a.o --depfile a.o the Failure names both
  // options and both paths.
  if (const auto path = arguments.value("depfile")) {
    for (const Named& output : outputs) check({"--depfile", *path}, output);
    outputs.emplace_back("--depfile", *path);
  }
  for (const Named& output : outputs)
    for (const Named& input : inputs) check(output, input);
}

// Runs the compiler in place of this process, as if the cache were not
// there: its status, output and error are the compile's own.
[[noreturn]] void run_in_place(const Arguments& arguments) {
  std::vector<std::string> words(arguments.operands().begin(), arguments.operands().end());
  if (words.empty()) usage("no compiler given");
  // argv holds pointers into the strings of `words`, so `words` must stay alive and unchanged
  // until execvp. The null pointer marks the end of the list.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Output still buffered here would vanish when execvp replaces the process, so it is flushed
  // first. execvp returns only on failure, so the throw needs no test; 127 is the status shells
  // give for a command not found.
  flush_output();
  execvp(argv.front(), argv.data());
  throw Failure{127, "compile", system_error("cannot run", words.front(), errno)};
}

// The key's inputs to `path`, for comparing two machines' keys; one that
// cannot be made or written costs a warning.
void write_key_listing(dovra_elf::Cache& cache, const dovra_elf::KeyInputs& inputs, const std::string& path) {
  // The listing is made from the same KeyInputs the compile is given. Both failures are only
  // reported, so they leave the exit status to the compile.
  const auto listing = cache.key_listing(inputs);
  if (!listing) {
    report({0, "compile", "warning: --print-key: " + cache_problem(listing.error())});
    return;
  }
  const auto written = dovra_elf::replace_file(
      path, std::span(reinterpret_cast<const std::uint8_t*>(listing->data()), listing->size()));
  if (!written) report({0, "compile", "warning: --print-key: " + cache_problem(written.error())});
}

// Whether a variable turns something on: set, and not empty or 0.
bool switched_on(const char* variable) {
  const char* value = std::getenv(variable);
  // Just the exact text "0" counts as off: "00" or "false" switches the variable on.
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

int compile_main(const Arguments& arguments) {
  // This comes before everything else: with the variable on, neither the output checks nor the
  // cache options are looked at, and run_in_place does not return.
  if (switched_on("DOVRA_ELF_DISABLE")) run_in_place(arguments);
  check_outputs(arguments);
  // A setting that cannot be used (the store's config file, a variable, an
  // option) costs the cache, never the build.
  std::optional<dovra_elf::Cache> opened;
  // Only a Failure from open_cache is caught here; one from check_outputs or key_inputs still ends
  // the command. `opened` is declared outside the try so that the cache outlives it, and since
  // run_in_place does not return, it holds a value whenever control gets past this block.
  try {
    opened.emplace(open_cache(arguments, "compile"));
  } catch (const Failure& failure) {
    report({0, "compile", "warning: not cached: " + failure.why});
    run_in_place(arguments);
  }
  dovra_elf::Cache& cache = *opened;
  const dovra_elf::KeyInputs inputs = key_inputs(arguments, cache);
  if (const auto path = arguments.value("print-key")) write_key_listing(cache, inputs, std::string(*path));
  std::optional<Output> depfile;
  if (const auto path = arguments.value("depfile")) depfile = Output::open(std::string(*path), "compile");
  std::vector<std::string> watched;
  // For each place a lookup tried, the callback keeps what nearest_existing_directory returns,
  // once and in first-seen order. The list is filled while compile runs, so it is complete only
  // after that call; write_depfile then adds it to the prerequisites.
  const auto compiled = dovra_elf::compile(cache, inputs, [&](const dovra_elf::IncludeLookup& lookup) {
    for (const auto& tried : lookup.tried) {
      std::string dir = nearest_existing_directory(tried);
      if (std::ranges::find(watched, dir) == watched.end()) watched.push_back(std::move(dir));
    }
  });
  if (compiled) {
    // One arm is an existing string and the other a temporary, so the conditional yields a
    // temporary, which the reference keeps alive. The source is empty when the launcher form found
    // the arguments uncacheable, and the compiler's name then takes its place.
    const std::string& name = inputs.source.empty() ? inputs.command.front() : inputs.source.string();
    const std::string line = "dovra-elf: compile: " + shown(name) + ": " + explained(*compiled) + "\n";
    if (arguments.has("explain")) {
      flush_output();
      say_on_stderr(line);
    }
    append_to_log(line);
  }
  // The branches exclude each other, so a compile adds at most one reason: a missing key first,
  // then the arguments, then what compile() found. The counting comes before cache.problems() is
  // read below, so a problem it leaves there is reported too.
  if (compiled && compiled->unkeyed)
    cache.count_uncacheable_reason("no-key");
  else if (compiled && !inputs.uncacheable.empty())
    cache.count_uncacheable_reason("arguments");
  else if (compiled && compiled->uncached != dovra_elf::Compiled::Uncached::No)
    cache.count_uncacheable_reason(dovra_elf::uncached_reason_name(compiled->uncached));
  // Each problem once, after the compiler's own messages.
  if (compiled && compiled->unkeyed)
    report({0, "compile", "warning: not cached: " + cache_problem(*compiled->unkeyed)});
  if (compiled && compiled->uncached != dovra_elf::Compiled::Uncached::No) {
    const auto [how, why] = uncached_reason(*compiled);
    report({0, "compile", "note: " + std::string(how) + ": " + why});
  }
  for (const dovra_elf::ElfError& problem : cache.problems())
    report({0, "compile", "warning: cache: " + cache_problem(problem)});
  if (!compiled) {
    report({0, "compile",
            "cannot run " + shown(inputs.command.front()) + ": " + cache_problem(compiled.error())});
    return 127;
  }
  // The uncacheable test keeps outputs.front() from being reached after launcher_inputs returned
  // early with no outputs. A compile that failed or had no key gets no dependency file text
  // either.
  if (depfile && compiled->status == 0 && !compiled->unkeyed && inputs.uncacheable.empty())
    write_depfile(*depfile, inputs.outputs.front(), *compiled, watched);
  return compiled->status;
}

}  // namespace

// A const object at namespace scope is private to its source file unless an extern declaration
// comes first. commands.hpp supplies that declaration, so without its include the pointer in
// kCommands would have nothing to link to.
const CommandSpec kCompileCommand{
    "compile",
    "[OPTIONS] COMPILER ARGS...\n"
    "[OPTIONS] --source SRC --output OUT [--output OUT]... [--] COMPILER ARGS...",
    "run a compiler through the kernel build cache",
    "Runs COMPILER ARGS (found through PATH, without a shell) unless the cache\n"
    "holds an entry for this compile: then every OUT is restored, the compiler's\n"
    "recorded output and error are printed again, and it does not run. An entry is\n"
    "stored when the compiler exits 0 and every OUT exists. The status is the\n"
    "compiler's; a cache that cannot be used costs a warning, never the build.\n"
    "Options end at COMPILER.\n"
    "\n"
    "As a compiler launcher (no --source), SRC and each OUT come from gcc's\n"
    "arguments: the one source (any input but a linker's), -o FILE or --output\n"
    "FILE or the source's stem + .o, the dependency file of -MD or -MMD, the .dwo\n"
    "of -gsplit-dwarf; @FILE response files are read. -MF -MT -MQ -MP stay out of\n"
    "the key (-MD and -MMD are keyed), and a hit writes the dependency file for\n"
    "this compile. What cannot be cached (no -c, several sources, -E, -S, '-' as\n"
    "the source, -M or -MM without -MD, ...) runs, counted as uncacheable.\n"
    "\n"
    "The key: SRC and its local includes (found also in each -I DIR), the\n"
    "compiler's bytes and its name as written, ARGS (SRC and each OUT as fixed\n"
    "tokens), each OUT not in ARGS by name and order, the variables compilers\n"
    "read, each --env variable, each --extra-file's bytes and the --key-extra\n"
    "text. The compiler runs with an observer preloaded into it and every program\n"
    "it starts: a hit needs each file they read and each program they ran to hold\n"
    "the content it had, and each place they found empty to be empty still. A\n"
    "compile the observer cannot vouch for (a static program, a file written that\n"
    "is not an OUT, a device read, a time macro without SOURCE_DATE_EPOCH) is not\n"
    "cached. With --compiler-type other the walk alone is the key, and an include\n"
    "found nowhere is not cached. Nothing is stored when a file it read changed\n"
    "while it ran.\n",
    kOptions,
    compile_main,
    true};

}  // namespace dovra_elf_cli
