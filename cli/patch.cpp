#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <vector>

#include "cli.hpp"
#include "lib.hpp"

namespace dovra_elf_cli {

namespace {

constexpr std::string_view kPatchUsage =
    "Usage: dovra-elf patch IMAGE --reloc OFFSET:TYPE:VALUE [--reloc ...] [--base ADDRESS]\n"
    "\n"
    "Applies each relocation, in order, to the raw section bytes in IMAGE: the\n"
    "resolved VALUE of Ostrel relocation TYPE at byte OFFSET. All or none: IMAGE\n"
    "is replaced in one step when every relocation applies, and is left untouched\n"
    "when any is refused.\n"
    "\n"
    "  --reloc OFFSET:TYPE:VALUE   a relocation (repeatable)\n"
    "  --base ADDRESS              the image's base address, for the image-relative\n"
    "                              types 6 and 9 (default 0)\n";

struct Relocation {
  std::string_view text;
  std::uint64_t offset;
  std::uint32_t type;
  std::uint64_t value;
};

struct Options {
  std::string image;
  std::vector<Relocation> relocations;
  std::uint32_t base = 0;
};

Relocation parse_relocation(std::string_view text) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos)
    throw Failure(kBadUsage, "patch", "--reloc takes OFFSET:TYPE:VALUE, not " + shown(text));
  const std::string what = "patch: --reloc " + shown(text);
  return {text, number_argument(text.substr(0, first), what, std::numeric_limits<std::uint64_t>::max()),
          static_cast<std::uint32_t>(number_argument(text.substr(first + 1, second - first - 1), what,
                                                     std::numeric_limits<std::uint32_t>::max())),
          number_argument(text.substr(second + 1), what, std::numeric_limits<std::uint64_t>::max())};
}

Options parse(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 == args.size()) throw Failure(kBadUsage, "patch", std::string(arg) + " needs a value");
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::cout << kPatchUsage;
      std::exit(0);
    } else if (arg == "--reloc") {
      options.relocations.push_back(parse_relocation(value()));
    } else if (arg.starts_with("--reloc=")) {
      options.relocations.push_back(parse_relocation(arg.substr(8)));
    } else if (arg == "--base") {
      options.base = static_cast<std::uint32_t>(
          number_argument(value(), "patch: --base", std::numeric_limits<std::uint32_t>::max()));
    } else if (arg.starts_with('-') && arg != "-") {
      throw Failure(kBadUsage, "patch", "unknown option " + shown(arg));
    } else if (options.image.empty()) {
      options.image = arg;
    } else {
      throw Failure(kBadUsage, "patch", "one IMAGE only; " + shown(arg) + " is a second");
    }
  }
  if (options.image.empty()) throw Failure(kBadUsage, "patch", "no IMAGE given");
  if (options.relocations.empty()) throw Failure(kBadUsage, "patch", "no --reloc given");
  return options;
}

[[noreturn]] void system_failure(const std::string& what_failed, const std::string& path, int code = errno) {
  throw Failure(kFailed, "patch", what_failed + " " + shown(path) + ": " + std::strerror(code));
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

std::vector<std::uint8_t> read_image(const std::string& path, struct stat& st) {
  const Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) system_failure("cannot open", path);
  if (fstat(file.fd, &st) != 0) system_failure("cannot inspect", path);
  if (!S_ISREG(st.st_mode)) throw Failure(kFailed, "patch", shown(path) + " is not a regular file");
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[65536];
  for (;;) {
    const ssize_t n = read(file.fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) system_failure("cannot read", path);
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), block, block + n);
  }
}

// Replaces `path` in one step: a new file beside it, flushed to disk, then
// renamed over it. A reader sees the old bytes or the new, never a mix.
void replace_image(const std::string& path, const std::vector<std::uint8_t>& bytes, mode_t mode) {
  const std::filesystem::path target(path);
  std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const Descriptor file{mkostemp(temporary.data(), O_CLOEXEC)};
  if (file.fd < 0) system_failure("cannot create a file beside", path);
  const auto fail = [&](const char* what_failed) {
    const int code = errno;
    unlink(temporary.c_str());
    system_failure(what_failed, temporary, code);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  if (fchmod(file.fd, mode & 07777) != 0) fail("cannot set the mode of");
  if (fsync(file.fd) != 0) fail("cannot flush");
  if (rename(temporary.c_str(), path.c_str()) != 0) fail("cannot rename");
}

}  // namespace

int patch_command(std::span<const std::string_view> args) {
  const Options options = parse(args);
  // Patch the file a symbolic link names, and leave the link in place.
  std::error_code error;
  const std::string image = std::filesystem::canonical(options.image, error).string();
  if (error) throw Failure(kFailed, "patch", "cannot open " + shown(options.image) + ": " + error.message());
  struct stat st {};
  std::vector<std::uint8_t> bytes = read_image(image, st);
  for (std::size_t i = 0; i < options.relocations.size(); ++i) {
    const Relocation& r = options.relocations[i];
    const auto applied = dovra_elf::apply_relocation(bytes, r.offset, r.type, r.value, options.base);
    if (!applied)
      throw Failure(kFailed, "patch",
                    "relocation " + std::to_string(i + 1) + " (" + std::string(r.text) +
                        "): " + applied.error().message() + "; " + shown(options.image) + " left unchanged");
  }
  replace_image(image, bytes, st.st_mode);
  return 0;
}

}  // namespace dovra_elf_cli
