/*
 * Computes a SHA-256 for each source together with the quoted includes it reaches, or with --check
 * compares such fingerprints against listings. The entry point turns the arguments into an
 * Options, refusing combinations that do not belong together, then runs one of two modes. Both
 * hand their sources to walk_in_order() and do the work in its callback, which counts on one call
 * per source in the order given. Fingerprinting opens its output files before the first walk and
 * writes them after the last, and only if no source failed. Checking reads the listings first,
 * then walks the sources they name.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dovra_elf/lib.hpp>
#include <dovra_elf/walk.hpp>
#include <filesystem>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include "arguments.hpp"
#include "checksum_lines.hpp"
#include "commands.hpp"
#include "depfile.hpp"
#include "failure.hpp"
#include "file.hpp"
#include "json.hpp"
#include "output.hpp"

namespace dovra_elf_cli {

using dovra_elf::MissingInclude;
using dovra_elf::walk_in_order;
using dovra_elf::Walked;

namespace {

// parse() looks these up by the same long names, so a renamed option must change in both places.
// The last string, where there is one, lists the choices the argument parser accepts. parse() maps
// whatever it does not recognise to the default, so a choice added here alone would silently act
// as "skip" or "text".
constexpr OptionSpec kOptions[] = {
    {"include-dir", 'I', "DIR",
     "also look for quoted includes in DIR, after the\n"
     "including file's own directory (repeatable, in\n"
     "order)"},
    {"missing", 0, "WHAT",
     "includes found nowhere: skip (default), warn, or\n"
     "error (the source then fails)",
     "skip warn error"},
    {"list", 0, "",
     "after each fingerprint, the files that went into\n"
     "it, in the order read, indented by two spaces"},
    {"format", 0, "FORMAT",
     "text (default); json: one JSON document with each\n"
     "source's fingerprint, files read and includes\n"
     "found nowhere with where they were looked for;\n"
     "hash: the 64 hex digits alone, a line a source",
     "text json hash"},
    {"depfile", 0, "FILE",
     "write a Make/Ninja dependency file naming every\n"
     "file read and every directory where a missing\n"
     "include was looked for, each also a target of its\n"
     "own; replaced in one step, only when every source\n"
     "was read, and left untouched when unchanged"},
    {"target", 0, "NAME",
     "the target of the dependency file (default: the\n"
     "--output file)"},
    {"output", 'o', "FILE",
     "write what would be printed to FILE instead,\n"
     "replaced in one step, only when every source was\n"
     "read, and left untouched when unchanged"},
    {"jobs", 'j', "N",
     "fingerprint N sources at once (default: one per\n"
     "core); the output is the same for every N"},
    {"check", 'c', "",
     "read '<sha256>  SOURCE' lines from each FILE (or\n"
     "standard input) and say OK or FAILED for each"},
    {"quiet", 0, "", "with --check, print no OK lines"},
    {"status", 0, "", "with --check, print nothing: the status says it"},
    {"strict", 0, "", "with --check, fail for an improperly formatted\nline"},
    {"warn", 0, "", "with --check, name each improperly formatted line"},
    {"ignore-missing", 0, "",
     "with --check, say nothing of a source that does\n"
     "not exist (but fail when none was checked)"},
    {"zero", 'z', "",
     "end each output line with NUL, not a line feed,\n"
     "and write names unescaped; --check reads lines\n"
     "ended by NUL"},
};

// Declared ahead because kFingerprintCommand refers to it, while its definition needs Options,
// parse() and both modes, which come later.
int fingerprint_main(const Arguments& arguments);

}  // namespace

// The two synopsis lines are the two modes. They share one option table, so the parser accepts any
// mix and parse() has to refuse options of the wrong mode.
const CommandSpec kFingerprintCommand{
    "fingerprint",
    "[OPTIONS] SOURCE...\n--check [--quiet | --status] [-I DIR]... [FILE...]",
    "SHA-256 of each source together with its local includes",
    "Prints '<sha256>  SOURCE' for each SOURCE: the SHA-256 of the source and of\n"
    "every local file it includes (#include \"name\"), directly or not. A source\n"
    "that cannot be read is reported and the others are still printed (status 1).\n"
    "A dependency file names paths of letters, digits, bytes above 0x7f, space and\n"
    "+,-./_@!{}~#$ only (not a leading ~): Make or Ninja would misread any other,\n"
    "so such a name is refused and the old dependency file kept.\n",
    kOptions,
    fingerprint_main};

namespace {

// Skip says nothing, Warn reports the include and keeps the fingerprint, Error reports it and
// fails the source.
enum class Missing { Skip, Warn, Error };

// What parse() guarantees and the two modes rely on: `operands` is not empty, `jobs` is at least
// 1, `depfile` and `target` are both set or both unset, and `check` comes without `list`,
// `depfile` or `output` and with the Text format.
struct Options {
  std::vector<std::string> operands;
  std::vector<std::filesystem::path> include_dirs;
  Missing missing = Missing::Skip;
  enum class Format { Text, Json, Hash } format = Format::Text;
  bool list = false;
  bool check = false, quiet = false, status_only = false, strict = false, warn = false,
       ignore_missing = false;
  bool zero = false;
  // Ends the lines that are written, and is also the delimiter check() splits its listings at, so
  // a list made with --zero needs --zero to be read back.
  char end() const { return zero ? '\0' : '\n'; }
  std::optional<std::string> depfile, target, output;
  unsigned jobs = 1;
};

Options parse(const Arguments& arguments) {
  Options o;
  const auto usage = [](std::string why) { return Failure{kBadUsage, "fingerprint", std::move(why)}; };
  o.operands.assign(arguments.operands().begin(), arguments.operands().end());
  for (const std::string_view dir : arguments.values("include-dir")) o.include_dirs.emplace_back(dir);
  // The parser took only the options' choices.
  const std::string_view missing = arguments.value("missing").value_or("skip");
  o.missing = missing == "warn" ? Missing::Warn : missing == "error" ? Missing::Error : Missing::Skip;
  const std::string_view format = arguments.value("format").value_or("text");
  o.format = format == "json"   ? Options::Format::Json
             : format == "hash" ? Options::Format::Hash
                                : Options::Format::Text;
  o.list = arguments.has("list");
  o.check = arguments.has("check");
  o.quiet = arguments.has("quiet");
  o.status_only = arguments.has("status");
  o.strict = arguments.has("strict");
  o.warn = arguments.has("warn");
  o.ignore_missing = arguments.has("ignore-missing");
  o.zero = arguments.has("zero");
  if (const auto depfile = arguments.value("depfile")) o.depfile = std::string(*depfile);
  if (const auto target = arguments.value("target")) o.target = std::string(*target);
  if (const auto output = arguments.value("output")) o.output = std::string(*output);
  // Has to run before the pairing test below: --depfile d --output o becomes target o and passes,
  // while --depfile d alone is refused. An explicit --target wins over the --output name.
  if (o.depfile && !o.target && o.output) o.target = o.output;
  // hardware_concurrency() may return 0 when the count is unknown, which would otherwise end in
  // the --jobs error for a user who never gave --jobs.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  o.jobs = arguments.value("jobs")
               ? static_cast<unsigned>(number_argument(*arguments.value("jobs"), "fingerprint: --jobs", 4096))
               : cores;
  if (o.jobs == 0) throw usage("--jobs takes a number from 1");
  // fingerprint() dereferences `target` whenever `depfile` is set, and this test is what makes
  // that valid.
  if (o.depfile.has_value() != o.target.has_value())
    throw usage("--depfile and --target go together (or --depfile and --output)");
  // The hash format promises one line per source, which indented file names would break.
  if (o.list && o.format == Options::Format::Hash) throw usage("--list goes with --format text or json only");
  if (o.check && (o.list || o.format != Options::Format::Text || o.depfile || o.output))
    throw usage("--check goes with none of --list, --format, --depfile and --output");
  if (!o.check && (o.quiet || o.status_only || o.strict || o.warn || o.ignore_missing))
    throw usage("--quiet, --status, --strict, --warn and --ignore-missing go with --check");
  if (o.zero && o.format == Options::Format::Json) throw usage("--zero goes with --format text or hash");
  if (!o.check && o.operands.empty()) throw usage("no SOURCE given");
  // Only --check gets here without operands; it then reads one listing from standard input.
  if (o.check && o.operands.empty()) o.operands.emplace_back("-");
  return o;
}

// Names the path the error carries, not the source being walked: the two can differ, and absent()
// depends on that difference too.
std::string walk_error(const dovra_elf::ElfError& error) {
  const dovra_elf::IoError* io = error.io_error();
  return io != nullptr ? shown(io->path()) + ": " + io->message() : error.message();
}

// For example: 'a.c': include 'b.h' found nowhere; looked for 'src/b.h', 'inc/b.h'. The places
// stand in the order the walk recorded them.
std::string missing_message(const MissingInclude& missing) {
  std::string why =
      shown(missing.includer) + ": include " + shown(missing.name) + " found nowhere; looked for ";
  for (std::size_t i = 0; i < missing.looked_for.size(); ++i)
    why += (i == 0 ? "" : ", ") + shown(missing.looked_for[i]);
  return why;
}

// Every path a walk reports, absolute: `files` are canonical already, and the
// rest are made absolute the same way, so a document never mixes the two.
std::string json_path(const std::string& path) {
  if (path == "-") return json_string(path);  // standard input, no path
  std::error_code ignored;
  // The overload with an error code returns an empty path instead of throwing, for example when
  // the current directory cannot be found; the name is then written as it was given.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  return json_string(absolute.empty() ? path : absolute.string());
}

std::string json_paths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i == 0 ? "" : ", ") + json_path(paths[i]);
  return out + "]";
}

// The error's fields: the message, and for a failed system call its errno as a
// number and a name.
std::string json_error_fields(const std::string& message, const std::optional<dovra_elf::ElfError>& cause) {
  std::string out = ", \"error\": " + json_string(message);
  const dovra_elf::IoError* io = cause ? cause->io_error() : nullptr;
  // A source failed by --missing error has no cause at all, and other errors may carry no system
  // call; both get the message alone.
  if (io == nullptr || io->code() == 0) return out;
  // strerrorname_np() returns null for a number it does not know, which becomes an empty name. A
  // missing file gives "errno": 2 and "errno_name": "ENOENT" on Linux.
  const char* name = strerrorname_np(io->code());
  return out + ", \"errno\": " + std::to_string(io->code()) +
         ", \"errno_name\": " + json_string(name != nullptr ? name : "");
}

// An entry holds either the error fields or the fingerprint with its files and missing includes,
// never both, so a reader can tell them apart by the "error" key. "source" stays as the user
// spelled it, unlike the other paths, so that it can be matched to the command line.
std::string json_entry(const Walked& walked, const std::optional<std::string>& error) {
  std::string out = "{\"source\": " + json_string(walked.source);
  if (error) return out + json_error_fields(*error, walked.error) + "}";
  out += ", \"fingerprint\": \"" + dovra_elf::Sha256::hex(walked.fingerprint) + "\"";
  out += ", \"files\": " + json_paths(walked.files) + ", \"missing\": [";
  for (std::size_t i = 0; i < walked.missing.size(); ++i) {
    const MissingInclude& m = walked.missing[i];
    out += std::string(i == 0 ? "" : ", ") + "{\"includer\": " + json_path(m.includer) +
           ", \"name\": " + json_string(m.name) + ", \"looked_for\": " + json_paths(m.looked_for) + "}";
  }
  return out + "]}";
}

// The outputs, checked before any source is read: none is a source, and
// --output and --depfile are two files.
struct Outputs {
  std::optional<Output> output, depfile;
};

// Throws a usage Failure on any clash. With neither output asked for it returns before the loop,
// so the sources are not looked at here.
Outputs open_outputs(const Options& o) {
  Outputs outputs;
  if (o.output) outputs.output = Output::open(*o.output, "fingerprint");
  if (o.depfile) outputs.depfile = Output::open(*o.depfile, "fingerprint");
  // Compared as files rather than as strings, since two spellings can name one file.
  if (outputs.output && outputs.depfile && outputs.output->same_file(*outputs.depfile))
    throw Failure{
        kBadUsage, "fingerprint",
        "--output " + shown(*o.output) + " and --depfile " + shown(*o.depfile) + " name the same file"};
  if (!outputs.output && !outputs.depfile) return outputs;
  for (const std::string& source : o.operands) {
    struct stat st {};
    if (stat(source.c_str(), &st) != 0) continue;  // reported when it is read
    // Pointers, so that the loop looks at both outputs in place; one that was not asked for is an
    // empty optional and is skipped.
    for (const std::optional<Output>* out : {&outputs.output, &outputs.depfile})
      if (*out && (*out)->is(st))
        throw Failure{kBadUsage, "fingerprint",
                      "the output " + shown((*out)->path()) + " is the source " + shown(source)};
  }
  return outputs;
}

void write_output(const Output& output, std::string_view text) {
  output.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// "<prefix><name><suffix>" and the line's end: the name escaped as sha256sum
// escapes it, or with --zero as it is, each line then ended by a NUL.
std::string output_line(const Options& o, std::string_view prefix, std::string_view name,
                        std::string_view verdict = {}) {
  std::string line = o.zero ? std::string(prefix) + std::string(name) : line_naming(prefix, name);
  // Fingerprint and file lines pass no verdict and end after the name; --check lines come out as
  // "a.c: OK" or "a.c: FAILED".
  if (!verdict.empty()) line += ": " + std::string(verdict);
  return line + o.end();
}

int fingerprint(const Options& o) {
  const Outputs outputs = open_outputs(o);
  int status = 0;
  std::string written;  // what goes to --output
  // With --output the text is held in memory until every source has succeeded. Otherwise it is
  // printed as the walks are delivered, so lines already out stay out when a later source fails.
  const auto emit = [&](const std::string& text) {
    if (o.output) {
      written += text;
    } else {
      print(text);
    }
  };
  // For the dependency file, each once, in first-seen order: sets, as a
  // list searched per file would make many sources quadratic.
  dovra_elf::VisitedSet inputs, watched;
  std::vector<std::string> json;
  // The callback changes `status`, `written`, `json` and both sets without a lock, so it must be
  // called one walk at a time, whatever --jobs says.
  walk_in_order(o.operands, o.include_dirs, o.jobs, [&](Walked& walked) {
    std::optional<std::string> error;
    if (walked.error) {
      error = walk_error(*walked.error);
      report({kFailed, "fingerprint", *error});
    }
    // The list is chosen once, before the loop, so an `error` set inside it does not cut it short:
    // with --missing error each missing include is reported, and the first becomes the source's
    // error. A source that could not be walked reports only that failure.
    for (const MissingInclude& missing : error ? std::vector<MissingInclude>{} : walked.missing) {
      if (o.missing == Missing::Skip) break;
      const std::string why = missing_message(missing);
      report({kFailed, "fingerprint", (o.missing == Missing::Warn ? "warning: " : "") + why});
      if (o.missing == Missing::Error && !error) error = why;
    }
    // Failure sticks but does not stop the walk: the remaining sources are still fingerprinted and
    // reported.
    if (error) status = kFailed;
    if (o.format == Options::Format::Json) {
      // Failed sources get an entry too, so the document has one for each source. The text and
      // hash formats leave them out.
      json.push_back(json_entry(walked, error));
    } else if (!error && o.format == Options::Format::Hash) {
      emit(dovra_elf::Sha256::hex(walked.fingerprint) + o.end());
    } else if (!error) {
      // Two spaces between digest and name, the form --check reads.
      emit(output_line(o, dovra_elf::Sha256::hex(walked.fingerprint) + "  ", walked.source));
      if (o.list)
        for (const std::string& file : walked.files) emit(output_line(o, "  ", file));
    }
    if (!o.depfile) return;
    // Moves the names out of `walked`, so this has to come after the JSON entry and the --list
    // lines, which still read them.
    for (std::string& file : walked.files) inputs.insert(std::move(file));
    for (const std::string& directory : walked.watched) watched.insert(directory);
  });
  if (o.format == Options::Format::Json) {
    std::string document = "{\"format\": \"dovra-elf/fingerprint\", \"version\": 1, \"sources\": [";
    for (std::size_t i = 0; i < json.size(); ++i) document += (i == 0 ? "\n  " : ",\n  ") + json[i];
    emit(document + "\n]}\n");
  }
  // Stands before the files are written, so a failed write to standard output leaves both of them
  // as they were.
  if (flush_output() != 0) return kFailed;  // main() says why
  if (status != 0) return status;
  if (o.depfile) {
    // Directories go in after all the files, so they come last among the prerequisites; a path
    // already present is not repeated.
    for (const std::string& directory : watched) inputs.insert(directory);
    const std::vector<std::string> prerequisites(inputs.begin(), inputs.end());
    // depfile_text() throws for a name it cannot spell. As the text is built before either file is
    // written, such a name leaves the --output file untouched as well.
    write_output(*outputs.depfile, depfile_text(*o.target, prerequisites, "fingerprint"));
  }
  if (outputs.output) write_output(*outputs.output, written);
  return status;
}

// counted(1, "line is", "lines are") gives "1 line is"; 0 or 3 gives "0 lines are" or "3 lines
// are".
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Reads the '<sha256>  SOURCE' lines of every listing, then says of each
// source whether its fingerprint still matches, in the manner of sha256sum -c.
// Whether the walk failed because its source does not exist.
bool absent(const Walked& walked) {
  const dovra_elf::IoError* io = walked.error ? walked.error->io_error() : nullptr;
  // The path test matters: ENOENT for some other path is a real failure of a source that does
  // exist, and --ignore-missing must not hide it.
  return io != nullptr && io->code() == ENOENT && io->path() == walked.source;
}

int check(const Options& o) {
  int status = 0;
  std::vector<ChecksumLine> entries;
  std::size_t malformed = 0;
  for (const std::string& listing : o.operands) {
    // A listing that cannot be read to its end adds no entry.
    std::vector<ChecksumLine> found;
    // Kept per listing, like `found`, so one that breaks off midway does not add to the final
    // count either.
    std::size_t malformed_here = 0;
    try {
      for_each_input_line(
          listing, "fingerprint",
          [&](std::string_view line, std::size_t number) {
            // Lets a listing with CR LF line ends parse; otherwise the CR would stay as part of
            // the name.
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (auto entry = parse_checksum_line(line)) {
              found.push_back(std::move(*entry));
              return;
            }
            ++malformed_here;
            // report() prints only the command and the text, so the 0 has no effect. A malformed
            // line fails the run only under --strict, or when its listing has no good line at all.
            if (o.warn)
              report({0, "fingerprint", position(listing, number) + ": improperly formatted checksum line"});
          },
          o.end());
    } catch (const Failure& failure) {
      // The next listings are still read and checked; only the exit status remembers this one.
      report(failure);
      status = kFailed;
      continue;
    }
    malformed += malformed_here;
    if (found.empty()) {
      report({kFailed, "fingerprint", shown(listing) + ": no properly formatted checksum lines found"});
      status = kFailed;
    }
    entries.insert(entries.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
  }
  // Same order and length as `entries`, repeated names included, because the callback pairs the
  // two by position.
  std::vector<std::string> sources;
  for (const ChecksumLine& entry : entries) sources.push_back(entry.name);
  std::size_t index = 0, mismatched = 0, unreadable = 0, checked = 0;
  walk_in_order(sources, o.include_dirs, o.jobs, [&](Walked& walked) {
    // Must advance before any return below. Skipping it for an ignored source would compare each
    // later source with its predecessor's digest.
    const ChecksumLine& entry = entries[index++];
    if (o.ignore_missing && absent(walked)) return;
    // Counts the sources that were not ignored, unreadable ones included, for the test after the
    // walk that something was checked.
    ++checked;
    std::string_view verdict = "OK";
    if (walked.error) {
      if (!o.status_only) report({kFailed, "fingerprint", walk_error(*walked.error)});
      verdict = "FAILED open or read";
      ++unreadable;
    } else if (dovra_elf::Sha256::hex(walked.fingerprint) != entry.hex) {
      verdict = "FAILED";
      ++mismatched;
    }
    // Only the printing is skipped; the counters above are already updated, and the exit status
    // comes from them.
    if (o.status_only || (o.quiet && verdict == "OK")) return;
    print(output_line(o, "", walked.source, verdict));
  });
  flush_output();
  if (mismatched != 0 || unreadable != 0 || (o.strict && malformed != 0)) status = kFailed;
  // If `entries` is empty, each listing has already failed with its own message, so this one is
  // kept for listings whose sources were all ignored as missing.
  if (o.ignore_missing && checked == 0 && !entries.empty()) {
    if (!o.status_only) report({0, "fingerprint", "no file was checked: every listed source is missing"});
    status = kFailed;
  }
  // The summaries below are messages only, as `status` is final by now.
  if (o.status_only) return status;
  if (malformed != 0)
    report({0, "fingerprint",
            "WARNING: " + counted(malformed, "line is", "lines are") + " improperly formatted"});
  if (unreadable != 0)
    report({0, "fingerprint",
            "WARNING: " + counted(unreadable, "listed file", "listed files") + " could not be read"});
  if (mismatched != 0)
    report({0, "fingerprint",
            "WARNING: " + counted(mismatched, "computed checksum", "computed checksums") + " did NOT match"});
  return status;
}

int fingerprint_main(const Arguments& arguments) {
  const Options options = parse(arguments);
  return options.check ? check(options) : fingerprint(options);
}

}  // namespace

}  // namespace dovra_elf_cli
