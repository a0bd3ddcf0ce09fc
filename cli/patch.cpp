#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dovra_elf/lib.hpp>
#include <iostream>
#include <limits>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "file.hpp"

namespace dovra_elf_cli {

namespace {

constexpr OptionSpec kOptions[] = {
    {"reloc", 0, "OFFSET:TYPE:VALUE", "a relocation (repeatable)"},
    {"relocs", 0, "FILE",
     "relocations from FILE ('-': standard input), one\nOFFSET:TYPE:VALUE a line; blank lines and lines\n"
     "starting with '#' are skipped (repeatable)"},
    {"base", 0, "ADDRESS", "the image's base address, for the image-relative\ntypes (default 0)"},
    {"in-place", 0, "",
     "store the changed bytes into the image itself, so\nthat its other hard links see them too (an image\n"
     "with several hard links is refused without it)"},
};

int patch_main(const Arguments& arguments);

}  // namespace

const CommandSpec kPatchCommand{
    "patch",
    "IMAGE (--reloc OFFSET:TYPE:VALUE | --relocs FILE)... [--base ADDRESS] [--in-place]",
    "apply Ostrel relocations to a raw section file, all or none",
    "Applies each relocation, in order, to the raw section bytes in IMAGE: the\n"
    "resolved VALUE of Ostrel relocation TYPE at byte OFFSET. All or none: IMAGE\n"
    "is replaced in one step when every relocation applies, and is left untouched\n"
    "when any is refused or no byte changes. The new file keeps the image's mode,\n"
    "owner, group and extended attributes; a link to the image stays a link.\n"
    "Patches of one image are applied one after the other, never lost.\n",
    kOptions,
    patch_main};

namespace {

// One OFFSET:TYPE:VALUE; `where` names it in a message ("--reloc '1:2'",
// "'relocs.txt' line 12").
dovra_elf::Relocation parse_relocation(std::string_view text, const std::string& where) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos)
    throw Failure{
        kBadUsage, "patch",
        where + (where.starts_with("--") ? " " : ": ") + "takes OFFSET:TYPE:VALUE, not " + shown(text)};
  const std::string what = "patch: " + where;
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
  return {
      number_argument(text.substr(0, first), what, kMax64),
      static_cast<std::uint32_t>(number_argument(text.substr(first + 1, second - first - 1), what, kMax32)),
      number_argument(text.substr(second + 1), what, kMax64)};
}

// The relocations in command-line order, and where each came from, kept
// small: a section can hold millions.
struct Relocations {
  std::vector<dovra_elf::Relocation> list;
  struct Origin {
    std::uint32_t source;  // index into `sources`
    std::uint32_t line;    // in a --relocs file; 0 for --reloc
  };
  std::vector<Origin> origins;
  std::vector<std::string> sources;  // "--reloc 'TEXT'" or a --relocs file's path

  // How relocation `i` is named in a message.
  std::string where(std::size_t i) const {
    const Origin& o = origins[i];
    return o.line == 0 ? "relocation " + std::to_string(i + 1) + " (" + sources[o.source] + ")"
                       : position(sources[o.source], o.line);
  }
};

void read_relocations(const std::string& path, Relocations& out) {
  for_each_input_line(path, "patch", [&](std::string_view line, std::size_t number) {
    if (number > std::numeric_limits<std::uint32_t>::max())
      throw Failure{kFailed, "patch", shown(path) + " has more than 4294967295 lines"};
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.starts_with('#')) return;
    try {
      out.list.push_back(parse_relocation(line, position(path, number)));
    } catch (Failure& malformed) {
      malformed.status = kFailed;  // bad data, not a bad command line
      throw;
    }
    out.origins.push_back(
        {static_cast<std::uint32_t>(out.sources.size()), static_cast<std::uint32_t>(number)});
  });
  out.sources.push_back(path);
}

[[noreturn]] void fail(std::string why) {
  throw Failure{kFailed, "patch", std::move(why)};
}

// The image, open for writing and locked, so that concurrent patches of one
// image run one after the other. A patch that replaced the file while this
// one waited leaves the lock on the old file: then the new one is opened.
Fd open_locked_image(const std::string& path, struct stat& st) {
  for (;;) {
    // Refuse what is not a regular file before opening it: opening a FIFO or
    // a device can block or act on the device.
    if (stat(path.c_str(), &st) != 0) fail(system_error("cannot open", path, errno));
    if (!S_ISREG(st.st_mode)) fail(shown(path) + " is not a regular file");
    Fd image(open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!image) fail(system_error("cannot open for writing", path, errno));
    if (fstat(image.get(), &st) != 0) fail(system_error("cannot inspect", path, errno));
    if (!S_ISREG(st.st_mode)) fail(shown(path) + " is not a regular file");
    while (flock(image.get(), LOCK_EX) != 0)
      if (errno != EINTR) fail(system_error("cannot lock", path, errno));
    struct stat now {};
    if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      st = now;
      return image;
    }
  }
}

// Stores each run of changed bytes where it stands in the file.
void store_changes(const Fd& image, const std::string& path, std::span<const std::uint8_t> before,
                   std::span<const std::uint8_t> after) {
  for (std::size_t i = 0; i < after.size();) {
    if (before[i] == after[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < after.size() && before[end] != after[end]) ++end;
    or_fail(dovra_elf::write_all(image, path, after.subspan(i, end - i), i), "patch", path);
    i = end;
  }
  if (fsync(image.get()) != 0) fail(system_error("cannot flush", path, errno));
}

int patch_main(const Arguments& arguments) {
  const auto& operands = arguments.operands();
  if (operands.empty()) throw Failure{kBadUsage, "patch", "no IMAGE given"};
  if (operands.size() > 1)
    throw Failure{kBadUsage, "patch", "one IMAGE only; " + shown(operands[1]) + " is a second"};
  Relocations relocations;
  for (const auto& [option, value] : arguments.given()) {
    if (option == "relocs") read_relocations(std::string(value), relocations);
    if (option != "reloc") continue;
    relocations.list.push_back(parse_relocation(value, "--reloc"));
    relocations.origins.push_back({static_cast<std::uint32_t>(relocations.sources.size()), 0});
    relocations.sources.emplace_back(value);
  }
  if (relocations.list.empty()) throw Failure{kBadUsage, "patch", "no --reloc or --relocs given"};
  const auto base = static_cast<std::uint32_t>(number_argument(
      arguments.value("base").value_or("0"), "patch: --base", std::numeric_limits<std::uint32_t>::max()));

  const std::string given(operands[0]);
  // Patch the file a symbolic link names, and leave the link in place.
  char resolved[PATH_MAX];
  if (realpath(given.c_str(), resolved) == nullptr) fail(system_error("cannot open", given, errno));
  const std::string path = resolved;
  struct stat st {};
  const Fd image = open_locked_image(path, st);
  if (st.st_nlink > 1 && !arguments.has("in-place"))
    fail(shown(given) + " has " + std::to_string(st.st_nlink) +
         " hard links, which a new file would split; use --in-place to patch it where it is");
  const std::vector<std::uint8_t> before = or_fail(dovra_elf::read_all(image, path), "patch", path);
  std::vector<std::uint8_t> after = before;
  if (const auto applied = dovra_elf::apply_relocations(after, relocations.list, base); !applied)
    fail(relocations.where(applied.error().index) + ": " + applied.error().error.message() + "; " +
         shown(given) + " left unchanged");
  if (after == before) return 0;
  if (arguments.has("in-place")) {
    store_changes(image, path, before, after);
  } else {
    or_fail(dovra_elf::replace_file(path, after, {.keep = &image}), "patch", path);
  }
  return 0;
}

}  // namespace

}  // namespace dovra_elf_cli
