#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <unordered_set>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "depfile.hpp"
#include "failure.hpp"
#include "file.hpp"
#include "lib.hpp"

namespace dovra_elf_cli {

namespace {

constexpr std::string_view kFingerprintUsage =
    "Usage: dovra-elf fingerprint [--list] [--depfile FILE --target NAME] SOURCE...\n"
    "\n"
    "Prints '<sha256>  SOURCE' for each SOURCE: the SHA-256 of the source and of\n"
    "every local file it includes (#include \"name\"), directly or not. A source\n"
    "that cannot be read is reported and the others are still printed (status 1).\n"
    "\n"
    "  --list           after each fingerprint, the files that went into it, in\n"
    "                   the order they were read, indented by two spaces\n"
    "  --depfile FILE   write a Make/Ninja dependency file naming every file that\n"
    "                   went into any fingerprint, as prerequisites of NAME; it is\n"
    "                   replaced in one step, and only when every source was read\n"
    "  --target NAME    the target of the dependency file (with --depfile)\n"
    "\n"
    "A dependency file names paths of letters, digits, bytes above 0x7f, space and\n"
    "+,-./_@!{}~#$ only (not a leading ~): Make or Ninja would misread any other,\n"
    "so such a name is refused and the old dependency file kept.\n";

constexpr OptionSpec kOptions[] = {
    kHelpOption, {"list", 0, false}, {"depfile", 0, true}, {"target", 0, true}};

// sha256sum's escaping: a line naming a file with '\\', '\n' or '\r' starts
// with a backslash, and those characters are written as escapes.
std::string line_naming(std::string_view prefix, std::string_view name) {
  if (name.find_first_of("\\\n\r") == std::string_view::npos) return std::string(prefix) + std::string(name);
  std::string line = "\\" + std::string(prefix);
  for (const char c : name)
    line += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
  return line;
}

std::string walk_error(const dovra_elf::ElfError& error) {
  const dovra_elf::IoError* io = error.io_error();
  return io != nullptr ? shown(io->path()) + ": " + io->message() : error.message();
}

// The dependency file is replaced, never written through: a link at its name
// is replaced by the file, and anything but a regular file is refused.
void write_depfile(const std::string& path, const std::string& text) {
  const Fd current(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!current && errno != ENOENT && errno != ELOOP)
    throw Failure{kFailed, "fingerprint", system_error("cannot open", path, errno)};
  struct stat st {};
  if (current && (fstat(current.get(), &st) != 0 || !S_ISREG(st.st_mode)))
    throw Failure{kFailed, "fingerprint", shown(path) + " is not a regular file"};
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  replace_file(path, bytes, current ? &current : nullptr, "fingerprint");
}

}  // namespace

int fingerprint_command(std::span<const std::string_view> args) {
  const Arguments arguments = parse_arguments("fingerprint", kOptions, args);
  if (arguments.has("help")) {
    std::cout << kFingerprintUsage;
    return 0;
  }
  const auto depfile = arguments.value("depfile");
  const auto target = arguments.value("target");
  if (arguments.operands().empty()) throw Failure{kBadUsage, "fingerprint", "no SOURCE given"};
  if (depfile.has_value() != target.has_value())
    throw Failure{kBadUsage, "fingerprint", "--depfile and --target go together"};

  int status = 0;
  std::vector<std::string> inputs;  // every file read, once, in first-read order
  std::unordered_set<std::string> seen;
  for (const std::string_view source : arguments.operands()) {
    dovra_elf::Sha256 digest;
    dovra_elf::VisitedSet visited;
    if (auto walked = dovra_elf::hash_local_source(digest, std::filesystem::path(source), visited); !walked) {
      status = kFailed;
      report({status, "fingerprint", walk_error(walked.error())});
      continue;
    }
    std::cout << line_naming(dovra_elf::Sha256::hex(digest.finalize()) + "  ", source) << '\n';
    for (const std::string& file : visited) {
      if (arguments.has("list")) std::cout << line_naming("  ", file) << '\n';
      if (seen.insert(file).second) inputs.push_back(file);
    }
  }
  std::cout.flush();
  if (depfile && status == 0)
    write_depfile(std::string(*depfile), depfile_text(*target, inputs, "fingerprint"));
  return status;
}

}  // namespace dovra_elf_cli
