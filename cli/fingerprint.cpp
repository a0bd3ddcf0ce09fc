
#include <filesystem>
#include <fstream>
#include <iostream>
#include <unordered_set>
#include <vector>

#include "cli.hpp"
#include "lib.hpp"

namespace dovra_elf_cli {

namespace {

constexpr std::string_view kFingerprintUsage =
    "Usage: dovra-elf fingerprint [--list] [--depfile FILE --target NAME] SOURCE...\n"
    "\n"
    "Prints '<sha256>  SOURCE' for each SOURCE: the SHA-256 of the source and of\n"
    "every local file it includes (#include \"name\"), directly or not.\n"
    "\n"
    "  --list           after each fingerprint, the files that went into it, in\n"
    "                   the order they were read, indented by two spaces\n"
    "  --depfile FILE   write a Make/Ninja dependency file naming every file that\n"
    "                   went into any fingerprint, as prerequisites of NAME\n"
    "  --target NAME    the target of the dependency file (with --depfile)\n";

struct Options {
  bool list = false;
  std::string depfile;
  std::string target;
  std::vector<std::string_view> sources;
};

Options parse(std::span<const std::string_view> args) {
  Options options;
  bool only_sources = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto value = [&]() -> std::string {
      if (i + 1 == args.size()) throw Failure(kBadUsage, "fingerprint", std::string(arg) + " needs a value");
      return std::string(args[++i]);
    };
    if (only_sources || arg == "-" || !arg.starts_with('-')) {
      options.sources.push_back(arg);
    } else if (arg == "--") {
      only_sources = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kFingerprintUsage;
      std::exit(0);
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--depfile") {
      options.depfile = value();
    } else if (arg == "--target") {
      options.target = value();
    } else {
      throw Failure(kBadUsage, "fingerprint", "unknown option " + shown(arg));
    }
  }
  if (options.sources.empty()) throw Failure(kBadUsage, "fingerprint", "no SOURCE given");
  if (options.depfile.empty() != options.target.empty())
    throw Failure(kBadUsage, "fingerprint", "--depfile and --target go together");
  return options;
}

// Whether a name must be escaped as sha256sum does: a line that names such a
// file starts with a backslash, and the name has '\\' and '\n' escaped.
bool needs_escape(std::string_view name) {
  return name.find_first_of("\\\n") != std::string_view::npos;
}

std::string escaped(std::string_view name) {
  std::string out;
  for (const char c : name) out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
  return out;
}

// "<prefix><name>", the line starting with a backslash when the name is escaped.
std::string line_naming(std::string_view prefix, std::string_view name) {
  std::string line;
  if (needs_escape(name)) line += '\\';
  line += prefix;
  line += needs_escape(name) ? escaped(name) : std::string(name);
  return line;
}

// A path as Make and Ninja read it in a dependency file: '$' doubled, and a
// space or '#' (with the backslashes before it doubled) after a backslash.
std::string depfile_word(std::string_view path) {
  if (path.find_first_of("\n\r") != std::string_view::npos)
    throw Failure(kFailed, "fingerprint",
                  "cannot name " + shown(path) + " in a dependency file (line break)");
  std::string out;
  std::size_t backslashes = 0;
  for (const char c : path) {
    if (c == ' ' || c == '#' || c == '\t') {
      out.append(backslashes, '\\');  // so they stay literal before the escape
      out += '\\';
    }
    if (c == '$') out += '$';
    out += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return out;
}

// Writes the file whole, replacing it in one step, so a build tool never
// reads half a dependency file.
void write_depfile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw Failure(kFailed, "fingerprint", "cannot write " + shown(temporary));
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) throw Failure(kFailed, "fingerprint", "cannot write " + shown(path) + ": " + error.message());
}

}  // namespace

int fingerprint_command(std::span<const std::string_view> args) {
  const Options options = parse(args);
  std::vector<std::string> inputs;  // every file read, once, in first-read order
  std::unordered_set<std::string> seen;
  for (const std::string_view source : options.sources) {
    dovra_elf::Sha256 digest;
    dovra_elf::VisitedSet visited;
    if (auto walked = dovra_elf::hash_local_source(digest, std::filesystem::path(source), visited); !walked) {
      const dovra_elf::IoError* io = walked.error().io_error();
      throw Failure(
          kFailed, "fingerprint",
          io != nullptr ? std::string(io->path()) + ": " + io->message() : walked.error().message());
    }
    std::cout << line_naming(dovra_elf::Sha256::hex(digest.finalize()) + "  ", source) << '\n';
    for (const std::string& file : visited) {
      if (options.list) std::cout << line_naming("  ", file) << '\n';
      if (seen.insert(file).second) inputs.push_back(file);
    }
  }
  std::cout.flush();
  if (!options.depfile.empty()) {
    std::string text = depfile_word(options.target) + ":";
    for (const std::string& file : inputs) text += " \\\n  " + depfile_word(file);
    write_depfile(options.depfile, text + "\n");
  }
  return 0;
}

}  // namespace dovra_elf_cli
