#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dovra_elf/lib.hpp>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "file.hpp"

namespace dovra_elf_cli {

namespace {

constexpr OptionSpec kOptions[] = {
    {"reloc", 0, "OFFSET:TYPE:VALUE",
     "a relocation (repeatable); TYPE is a number or a\n"
     "name, in any case (R_OSTREL_IMM20 or 3)"},
    {"relocs", 0, "FILE",
     "relocations from FILE ('-': standard input), one\n"
     "OFFSET:TYPE:VALUE a line; blank lines and lines\n"
     "starting with '#' are skipped (repeatable)"},
    {"base", 0, "ADDRESS", "the image's base address, for the image-relative\ntypes (default 0)"},
    {"in-place", 0, "",
     "store the changed bytes into the image itself, so\n"
     "that its other hard links see them too (an image\n"
     "with several hard links is refused without it);\n"
     "not atomic: a crash can leave some stored"},
    {"lock-timeout", 0, "SECONDS",
     "give up (status 1) when another process has held\n"
     "the image's lock this long (default: wait)"},
    {"list-types", 0, "", "list every relocation type's number and name"},
};

int patch_main(const Arguments& arguments);

}  // namespace

const CommandSpec kPatchCommand{
    "patch",
    "IMAGE (--reloc OFFSET:TYPE:VALUE | --relocs FILE)... [OPTIONS]\n--list-types",
    "apply Ostrel relocations to a raw section file, all or none",
    "Applies each relocation, in order, to the raw section bytes in IMAGE: the\n"
    "resolved VALUE of Ostrel relocation TYPE at byte OFFSET. All or none: IMAGE\n"
    "is replaced in one step when every relocation applies, and is left untouched\n"
    "when any is refused or no byte changes. The new file keeps the image's mode,\n"
    "owner, group and extended attributes; a link to the image stays a link.\n"
    "Patches of one image take an exclusive flock on it and run one after the\n"
    "other. One that finds the image replaced while it waited (by the patch\n"
    "before it) patches the new file, when that is a regular file of the same\n"
    "owner in the same directory, reached through no link; anything else there\n"
    "is refused.\n",
    kOptions,
    patch_main};

namespace {

// A type by number (any, assigned or not: the library judges it) or by an
// assigned type's name.
std::uint32_t relocation_type(std::string_view text, const std::string& what) {
  if (const auto named = dovra_elf::relocation_type_named(text)) return *named;
  if (!text.empty() && (text[0] < '0' || text[0] > '9'))
    throw Failure{
        kBadUsage, what,
        shown(text.substr(0, 80)) + " names no relocation type; 'dovra-elf patch --list-types' lists them"};
  return static_cast<std::uint32_t>(number_argument(text, what, std::numeric_limits<std::uint32_t>::max()));
}

int list_types() {
  std::string text;
  for (const auto& [type, name] : dovra_elf::relocation_type_names())
    text += (type < 10 ? " " : "") + std::to_string(type) + "  " + std::string(name) + "\n";
  print(text);
  return 0;
}

// One OFFSET:TYPE:VALUE; `where` names it in a message ("--reloc '1:2'",
// "'relocs.txt' line 12").
dovra_elf::Relocation parse_relocation(std::string_view text, const std::string& where) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos)
    throw Failure{kBadUsage, "patch",
                  where + (where.starts_with("--") ? " " : ": ") + "takes OFFSET:TYPE:VALUE, not " +
                      shown(text.substr(0, 80)) + (text.size() > 80 ? "..." : "")};
  const std::string what = "patch: " + where;
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  return {number_argument(text.substr(0, first), what, kMax64),
          relocation_type(text.substr(first + 1, second - first - 1), what),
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

// Another process replaced the image between locating it and locking it,
// with what this patch will not take for it.
[[noreturn]] void refuse_replaced(const std::string& given) {
  fail(shown(given) + " was replaced while this patch waited for it; nothing was patched, run it again");
}

// The image `given` leads to (links followed only when they are the user's
// or root's), open for writing relative to its directory.
struct Image {
  dovra_elf::Location place;
  Fd file;
};

// How often the image may be found replaced, by a patch that ran first, say,
// before the patch gives up.
constexpr int kReplacedAttempts = 8;

// What the image's name holds now, never through a link, when it is a
// regular file of the image's owner, open for writing; the name is not
// followed again, since whoever can change the directory could have put
// anything there. Another patch may rename its result over the name between
// the look and the open: then both are taken again.
Fd open_current(dovra_elf::Location& place, const std::string& given) {
  for (int attempt = 1; attempt <= kReplacedAttempts; ++attempt) {
    struct stat now {};
    if (fstatat(place.directory.get(), place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(now.st_mode) || now.st_uid != place.st.st_uid)
      refuse_replaced(given);
    // Whatever is not a regular file was refused before it is opened:
    // opening a FIFO or a device can block or act on the device.
    Fd file(openat(place.directory.get(), place.name.c_str(),
                   O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file && errno != ENOENT && errno != ELOOP)
      fail(system_error("cannot open for writing", given, errno));
    struct stat opened {};
    if (file && fstat(file.get(), &opened) != 0) fail(system_error("cannot inspect", given, errno));
    if (file && opened.st_dev == now.st_dev && opened.st_ino == now.st_ino) {
      place.st = opened;
      return file;
    }
  }
  refuse_replaced(given);
}

Image open_image(const std::string& given) {
  dovra_elf::Location place = or_fail(dovra_elf::locate(given), "patch", given);
  if (!place.file) fail(system_error("cannot open", given, ENOENT));
  if (!S_ISREG(place.st.st_mode)) fail(shown(given) + " is not a regular file");
  Fd file = open_current(place, given);
  return {std::move(place), std::move(file)};
}

// Waits for the exclusive flock on `file`, so that patches of one image run
// one after the other: after a second of waiting (in all) says so once, and
// gives up after `timeout`.
class LockWait {
 public:
  LockWait(const std::string& given, std::optional<std::chrono::seconds> timeout)
      : given_(given), timeout_(timeout) {}

  void lock(const Fd& file) {
    while (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) fail(system_error("cannot lock", given_, errno));
      const Clock::duration waited = Clock::now() - start_;
      if (timeout_ && waited >= *timeout_)
        fail("gave up waiting for the lock on " + shown(given_) + " after " +
             std::to_string(timeout_->count()) +
             " seconds: another process holds it (any process that can read the file can)");
      if (!told_ && waited >= std::chrono::seconds(1)) {
        report({0, "patch", "waiting for the lock on " + shown(given_)});
        told_ = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  const std::string& given_;
  std::optional<std::chrono::seconds> timeout_;
  Clock::time_point start_ = Clock::now();
  bool told_ = false;
};

// Locks the image. When its name holds another file once the lock is taken
// (the patch that held the lock replaced the image), that file is opened
// instead, relative to the directory already held, and locked in turn.
void lock_image(Image& image, const std::string& given, std::optional<std::chrono::seconds> timeout) {
  LockWait wait(given, timeout);
  for (int attempt = 1;; ++attempt) {
    wait.lock(image.file);
    struct stat now {};
    if (fstatat(image.place.directory.get(), image.place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == image.place.st.st_dev && now.st_ino == image.place.st.st_ino)
      return;
    if (attempt == kReplacedAttempts) refuse_replaced(given);
    image.file = open_current(image.place, given);
  }
}

// Changed runs closer than this are stored in one write, the unchanged bytes
// between them with them.
constexpr std::size_t kCoalesceGap = 4096;

// The offsets of the bytes the relocations changed, in order: each relocation
// stores at most 8 bytes (a 64-bit datum) from its offset, so the bytes there
// are kept before and compared after, which costs far less than a second copy
// of the image.
class Changes {
 public:
  static constexpr std::size_t kWidest = 8;

  Changes(std::span<const std::uint8_t> image, std::span<const dovra_elf::Relocation> relocations)
      : relocations_(relocations), before_(relocations.size() * kWidest) {
    for (std::size_t i = 0; i < relocations.size(); ++i) {
      const auto [from, count] = window(image.size(), relocations[i].offset);
      std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from), count, before_.begin() + i * kWidest);
    }
  }

  std::vector<std::size_t> offsets(std::span<const std::uint8_t> image) const {
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < relocations_.size(); ++i) {
      const auto [from, count] = window(image.size(), relocations_[i].offset);
      for (std::size_t k = 0; k < count; ++k)
        if (image[from + k] != before_[i * kWidest + k]) changed.push_back(from + k);
    }
    std::ranges::sort(changed);
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return changed;
  }

 private:
  static std::pair<std::size_t, std::size_t> window(std::size_t size, std::size_t offset) {
    const std::size_t from = std::min(offset, size);
    return {from, std::min(kWidest, size - from)};
  }

  std::span<const dovra_elf::Relocation> relocations_;
  std::vector<std::uint8_t> before_;
};

// Stores the changed bytes where they stand in the file, changes closer than
// kCoalesceGap in one write, then flushes.
void store_changes(const Fd& image, const std::string& given, std::span<const std::uint8_t> after,
                   std::span<const std::size_t> changed) {
  for (std::size_t i = 0; i < changed.size();) {
    std::size_t last = i;
    while (last + 1 < changed.size() && changed[last + 1] - changed[last] <= kCoalesceGap) ++last;
    or_fail(dovra_elf::write_all(image, given, after.subspan(changed[i], changed[last] + 1 - changed[i]),
                                 changed[i]),
            "patch", given);
    i = last + 1;
  }
  if (fsync(image.get()) != 0) fail(system_error("cannot flush", given, errno));
}

int patch_main(const Arguments& arguments) {
  if (arguments.has("list-types")) {
    if (arguments.given().size() > 1 || !arguments.operands().empty())
      throw Failure{kBadUsage, "patch", "--list-types goes alone"};
    return list_types();
  }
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

  std::optional<std::chrono::seconds> timeout;
  if (const auto seconds = arguments.value("lock-timeout"))
    timeout = std::chrono::seconds(number_argument(*seconds, "patch: --lock-timeout", 1u << 30));

  // The link to the image is followed and stays a link.
  const std::string given(operands[0]);
  Image image = open_image(given);
  lock_image(image, given, timeout);
  struct stat st {};
  if (fstat(image.file.get(), &st) != 0) fail(system_error("cannot inspect", given, errno));
  if (st.st_nlink > 1 && !arguments.has("in-place"))
    fail(shown(given) + " has " + std::to_string(st.st_nlink) +
         " hard links, which a new file would split; use --in-place to patch it where it is");
  // One copy of the image in memory: what changed is told by the bytes the
  // relocations may store, kept before they are applied.
  std::vector<std::uint8_t> bytes = or_fail(dovra_elf::read_all(image.file, given), "patch", given);
  const Changes changes(bytes, relocations.list);
  if (const auto applied = dovra_elf::apply_relocations(bytes, relocations.list, base); !applied)
    fail(relocations.where(applied.error().index) + ": " + applied.error().error.message() + "; " +
         shown(given) + " left unchanged");
  const std::vector<std::size_t> changed = changes.offsets(bytes);
  if (changed.empty()) return 0;
  if (arguments.has("in-place")) {
    store_changes(image.file, given, bytes, changed);
  } else {
    or_fail(dovra_elf::replace_file(image.place.directory, image.place.name, bytes, {.keep = &image.file}),
            "patch", given);
  }
  return 0;
}

}  // namespace

}  // namespace dovra_elf_cli
