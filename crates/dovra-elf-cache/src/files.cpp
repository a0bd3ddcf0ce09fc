/*
 * Reads, hashes and writes whole files through open descriptors, and finds files installed near
 * the running code. Both readers test the file's type on the descriptor they read from, not on the
 * path, so a path that changes in between cannot mislead them. A last fstat lets the caller notice
 * a file that changed meanwhile. Failed reads come back as errors naming the path, while the
 * writer reports nothing.
 */
#include "files.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace dovra_elf::cache_files {

namespace {

// A file right under the root gives an empty string, to which the caller's "/" still adds up to an
// absolute path.
std::string directory_of(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

}  // namespace

std::optional<std::string> find_own_file(std::string_view name,
                                         const std::function<bool(const std::string&)>& usable,
                                         std::string& looked) {
  std::vector<std::string> dirs;
  // The module or program that holds this code (the Python module, a shared
  // library), then the running program (the command, linked statically).
  if (Dl_info info{}; dladdr(reinterpret_cast<void*>(&find_own_file), &info) != 0 &&
                      info.dli_fname != nullptr && info.dli_fname[0] == '/')
    dirs.push_back(directory_of(info.dli_fname));
  char exe[PATH_MAX];
  // readlink writes no terminating null, so the string takes its length from the count returned.
  if (const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1); n > 0)
    dirs.push_back(directory_of(std::string(exe, static_cast<std::size_t>(n))));
  looked.clear();
  for (const std::string& dir : dirs) {
    for (const std::string& candidate :
         {dir + "/" + std::string(name), dir + "/../libexec/dovra-elf/" + std::string(name)}) {
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && usable(candidate)) return candidate;
      // Holds the rejected candidates in the order tried; one that is returned is not added.
      looked += looked.empty() ? candidate : ", " + candidate;
    }
  }
  return std::nullopt;
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, struct stat* after) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging before its type can be
  // checked.
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::unexpected(ElfError::io(errno, "open", path.string()));
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return std::unexpected(ElfError::io(errno, "stat", path.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ElfError::io(EINVAL, "open", path.string()));
  auto bytes = read_all(file, path.native(), st);
  if (bytes && after != nullptr && fstat(file.get(), after) != 0)
    return std::unexpected(ElfError::io(errno, "stat", path.string()));
  return bytes;
}

void remember_in(const std::filesystem::path& dir, std::string_view name,
                 std::span<const std::uint8_t> bytes) {
  std::error_code ignored;
  // An error needs no handling here: if the directory is missing, the open below fails and nothing
  // is written.
  std::filesystem::create_directories(dir, ignored);
  const Fd opened(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened) (void)replace_file(opened, name, bytes, {.flush = false});
}

// Streamed through one block: a compiler is megabytes, which a whole read
// would fault in page by page (a third of a remote hit's time).
Result<Hashed> hash_file(const std::filesystem::path& path) {
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::unexpected(ElfError::io(errno, "open", path.string()));
  Hashed hashed{};
  if (fstat(file.get(), &hashed.st) != 0) return std::unexpected(ElfError::io(errno, "stat", path.string()));
  if (!S_ISREG(hashed.st.st_mode)) return std::unexpected(ElfError::io(EINVAL, "open", path.string()));
  Sha256 digest;
  std::array<std::uint8_t, 64 * 1024> block;
  // Each call hashes the piece just read and offers the same block again, so memory use does not
  // grow with the file.
  auto read = read_fd(file, path.native(), hashed.st, [&](std::span<std::uint8_t> stored) {
    digest.update(stored);
    return std::span(block);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Replaces the first fstat, which served the type check and the read.
  if (fstat(file.get(), &hashed.st) != 0) return std::unexpected(ElfError::io(errno, "stat", path.string()));
  hashed.digest = digest.finalize();
  return hashed;
}

}  // namespace dovra_elf::cache_files
