#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <dovra_elf/lib.hpp>
#include <filesystem>
#include <iostream>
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
#include "walk.hpp"

namespace dovra_elf_cli {

namespace {

constexpr std::string_view kFingerprintUsage =
    "Usage: dovra-elf fingerprint [OPTIONS] SOURCE...\n"
    "       dovra-elf fingerprint --check [--quiet | --status] [-I DIR]... [FILE...]\n"
    "\n"
    "Prints '<sha256>  SOURCE' for each SOURCE: the SHA-256 of the source and of\n"
    "every local file it includes (#include \"name\"), directly or not. A source\n"
    "that cannot be read is reported and the others are still printed (status 1).\n"
    "\n"
    "  -I, --include-dir DIR  also look for quoted includes in DIR, after the\n"
    "                         including file's own directory (repeatable, in order)\n"
    "  --missing WHAT         includes found nowhere: skip (default), warn, or error\n"
    "                         (the source then fails)\n"
    "  --list                 after each fingerprint, the files that went into it,\n"
    "                         in the order they were read, indented by two spaces\n"
    "  --format FORMAT        text (default); json: one JSON document with each\n"
    "                         source's fingerprint, files read and includes found\n"
    "                         nowhere with where they were looked for; hash: the\n"
    "                         64 hex digits alone, a line for each source\n"
    "  --depfile FILE         write a Make/Ninja dependency file naming every file\n"
    "                         read and every directory where a missing include was\n"
    "                         looked for, each also as a target of its own; it is\n"
    "                         replaced in one step, and only when every source was read\n"
    "  --target NAME          the target of the dependency file (with --depfile;\n"
    "                         default: the --output file)\n"
    "  -o, --output FILE      write what would be printed to FILE instead, replacing\n"
    "                         it in one step, and only when every source was read;\n"
    "                         a FILE that already holds it is left untouched\n"
    "  -j, --jobs N           fingerprint N sources at once (default: one per core);\n"
    "                         the output is the same for every N\n"
    "  -c, --check            read '<sha256>  SOURCE' lines from each FILE (or\n"
    "                         standard input) and say OK or FAILED for each source\n"
    "  --quiet                with --check, print no OK lines\n"
    "  --status               with --check, print nothing: the status says it\n"
    "\n"
    "A dependency file names paths of letters, digits, bytes above 0x7f, space and\n"
    "+,-./_@!{}~#$ only (not a leading ~): Make or Ninja would misread any other,\n"
    "so such a name is refused and the old dependency file kept.\n";

constexpr OptionSpec kOptions[] = {kHelpOption,         {"list", 0, false},         {"depfile", 0, true},
                                   {"target", 0, true}, {"include-dir", 'I', true}, {"missing", 0, true},
                                   {"format", 0, true}, {"jobs", 'j', true},        {"check", 'c', false},
                                   {"quiet", 0, false}, {"status", 0, false},       {"output", 'o', true}};

enum class Missing { Skip, Warn, Error };

struct Options {
  std::vector<std::string> operands;
  std::vector<std::filesystem::path> include_dirs;
  Missing missing = Missing::Skip;
  enum class Format { Text, Json, Hash } format = Format::Text;
  bool list = false;
  bool check = false, quiet = false, status_only = false;
  std::optional<std::string> depfile, target, output;
  unsigned jobs = 1;
};

Options parse(const Arguments& arguments) {
  Options o;
  const auto usage = [](std::string why) { return Failure{kBadUsage, "fingerprint", std::move(why)}; };
  o.operands.assign(arguments.operands().begin(), arguments.operands().end());
  for (const std::string_view dir : arguments.values("include-dir")) o.include_dirs.emplace_back(dir);
  const std::string_view missing = arguments.value("missing").value_or("skip");
  if (missing != "skip" && missing != "warn" && missing != "error")
    throw usage("--missing takes skip, warn or error, not " + shown(missing));
  o.missing = missing == "warn" ? Missing::Warn : missing == "error" ? Missing::Error : Missing::Skip;
  const std::string_view format = arguments.value("format").value_or("text");
  if (format != "text" && format != "json" && format != "hash")
    throw usage("--format takes text, json or hash, not " + shown(format));
  o.format = format == "json"   ? Options::Format::Json
             : format == "hash" ? Options::Format::Hash
                                : Options::Format::Text;
  o.list = arguments.has("list");
  o.check = arguments.has("check");
  o.quiet = arguments.has("quiet");
  o.status_only = arguments.has("status");
  if (const auto depfile = arguments.value("depfile")) o.depfile = std::string(*depfile);
  if (const auto target = arguments.value("target")) o.target = std::string(*target);
  if (const auto output = arguments.value("output")) o.output = std::string(*output);
  if (o.depfile && !o.target && o.output) o.target = o.output;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  o.jobs = arguments.value("jobs")
               ? static_cast<unsigned>(number_argument(*arguments.value("jobs"), "fingerprint: --jobs", 4096))
               : cores;
  if (o.jobs == 0) throw usage("--jobs takes a number from 1");
  if (o.depfile.has_value() != o.target.has_value())
    throw usage("--depfile and --target go together (or --depfile and --output)");
  if (o.list && o.format == Options::Format::Hash) throw usage("--list goes with --format text or json only");
  if (o.check && (o.list || o.format != Options::Format::Text || o.depfile || o.output))
    throw usage("--check goes with none of --list, --format, --depfile and --output");
  if (!o.check && (o.quiet || o.status_only)) throw usage("--quiet and --status go with --check");
  if (!o.check && o.operands.empty()) throw usage("no SOURCE given");
  if (o.check && o.operands.empty()) o.operands.emplace_back("-");
  return o;
}

std::string walk_error(const dovra_elf::ElfError& error) {
  const dovra_elf::IoError* io = error.io_error();
  return io != nullptr ? shown(io->path()) + ": " + io->message() : error.message();
}

std::string missing_message(const MissingInclude& missing) {
  std::string why =
      shown(missing.includer) + ": include " + shown(missing.name) + " found nowhere; looked for ";
  for (std::size_t i = 0; i < missing.looked_for.size(); ++i)
    why += (i == 0 ? "" : ", ") + shown(missing.looked_for[i]);
  return why;
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : ", ") + json_string(items[i]);
  return out + "]";
}

std::string json_entry(const Walked& walked, const std::optional<std::string>& error) {
  std::string out = "{\"source\": " + json_string(walked.source);
  if (error) return out + ", \"error\": " + json_string(*error) + "}";
  out += ", \"fingerprint\": \"" + dovra_elf::Sha256::hex(walked.fingerprint) + "\"";
  out += ", \"files\": " + json_list(walked.files) + ", \"missing\": [";
  for (std::size_t i = 0; i < walked.missing.size(); ++i) {
    const MissingInclude& m = walked.missing[i];
    out += std::string(i == 0 ? "" : ", ") + "{\"includer\": " + json_string(m.includer) +
           ", \"name\": " + json_string(m.name) + ", \"looked_for\": " + json_list(m.looked_for) + "}";
  }
  return out + "]}";
}

void add_once(std::vector<std::string>& list, const std::vector<std::string>& items) {
  for (const std::string& item : items)
    if (std::ranges::find(list, item) == list.end()) list.push_back(item);
}

// The outputs, checked before any source is read: none is a source, and
// --output and --depfile are two files.
struct Outputs {
  std::optional<Output> output, depfile;
};

Outputs open_outputs(const Options& o) {
  Outputs outputs;
  if (o.output) outputs.output = Output::open(*o.output, "fingerprint");
  if (o.depfile) outputs.depfile = Output::open(*o.depfile, "fingerprint");
  if (outputs.output && outputs.depfile && outputs.output->same_file(*outputs.depfile))
    throw Failure{
        kBadUsage, "fingerprint",
        "--output " + shown(*o.output) + " and --depfile " + shown(*o.depfile) + " name the same file"};
  if (!outputs.output && !outputs.depfile) return outputs;
  for (const std::string& source : o.operands) {
    struct stat st {};
    if (stat(source.c_str(), &st) != 0) continue;  // reported when it is read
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

int fingerprint(const Options& o) {
  const Outputs outputs = open_outputs(o);
  int status = 0;
  std::string written;  // what goes to --output
  const auto emit = [&](const std::string& text) {
    if (o.output) {
      written += text;
    } else {
      std::cout << text;
    }
  };
  std::vector<std::string> inputs, watched;  // for the dependency file, each once, in first-seen order
  std::vector<std::string> json;
  walk_in_order(o.operands, o.include_dirs, o.jobs, [&](Walked& walked) {
    std::optional<std::string> error;
    if (walked.error) {
      error = walk_error(*walked.error);
      report({kFailed, "fingerprint", *error});
    }
    for (const MissingInclude& missing : error ? std::vector<MissingInclude>{} : walked.missing) {
      if (o.missing == Missing::Skip) break;
      const std::string why = missing_message(missing);
      report({kFailed, "fingerprint", (o.missing == Missing::Warn ? "warning: " : "") + why});
      if (o.missing == Missing::Error && !error) error = why;
    }
    if (error) status = kFailed;
    if (o.format == Options::Format::Json) {
      json.push_back(json_entry(walked, error));
    } else if (!error && o.format == Options::Format::Hash) {
      emit(dovra_elf::Sha256::hex(walked.fingerprint) + '\n');
    } else if (!error) {
      emit(line_naming(dovra_elf::Sha256::hex(walked.fingerprint) + "  ", walked.source) + '\n');
      if (o.list)
        for (const std::string& file : walked.files) emit(line_naming("  ", file) + '\n');
    }
    add_once(inputs, walked.files);
    add_once(watched, walked.watched);
  });
  if (o.format == Options::Format::Json) {
    std::string document = "{\"sources\": [";
    for (std::size_t i = 0; i < json.size(); ++i) document += (i == 0 ? "\n  " : ",\n  ") + json[i];
    emit(document + "\n]}\n");
  }
  std::cout.flush();
  if (status != 0) return status;
  if (o.depfile) {
    add_once(inputs, watched);
    write_output(*outputs.depfile, depfile_text(*o.target, inputs, "fingerprint"));
  }
  if (outputs.output) write_output(*outputs.output, written);
  return status;
}

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Reads the '<sha256>  SOURCE' lines of every listing, then says of each
// source whether its fingerprint still matches, in the manner of sha256sum -c.
int check(const Options& o) {
  int status = 0;
  std::vector<ChecksumLine> entries;
  std::size_t malformed = 0;
  for (const std::string& listing : o.operands) {
    std::string text;
    try {
      text = read_input(listing, "fingerprint");
    } catch (const Failure& failure) {
      report(failure);
      status = kFailed;
      continue;
    }
    std::size_t found = 0;
    for_each_line(text, [&](std::string_view line, std::size_t) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto entry = parse_checksum_line(line)) {
        entries.push_back(std::move(*entry));
        ++found;
      } else {
        ++malformed;
      }
    });
    if (found == 0) {
      report({kFailed, "fingerprint", shown(listing) + ": no properly formatted checksum lines found"});
      status = kFailed;
    }
  }
  std::vector<std::string> sources;
  for (const ChecksumLine& entry : entries) sources.push_back(entry.name);
  std::size_t index = 0, mismatched = 0, unreadable = 0;
  walk_in_order(sources, o.include_dirs, o.jobs, [&](Walked& walked) {
    const ChecksumLine& entry = entries[index++];
    std::string_view verdict = "OK";
    if (walked.error) {
      if (!o.status_only) report({kFailed, "fingerprint", walk_error(*walked.error)});
      verdict = "FAILED open or read";
      ++unreadable;
    } else if (dovra_elf::Sha256::hex(walked.fingerprint) != entry.hex) {
      verdict = "FAILED";
      ++mismatched;
    }
    if (o.status_only || (o.quiet && verdict == "OK")) return;
    std::cout << line_naming("", walked.source) << ": " << verdict << '\n';
  });
  std::cout.flush();
  if (mismatched != 0 || unreadable != 0) status = kFailed;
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

}  // namespace

int fingerprint_command(std::span<const std::string_view> args) {
  const auto parsed = arguments_or_help("fingerprint", kOptions, args, kFingerprintUsage);
  if (!parsed) return 0;
  const Arguments& arguments = *parsed;
  const Options options = parse(arguments);
  return options.check ? check(options) : fingerprint(options);
}

}  // namespace dovra_elf_cli
