#include "file.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "failure.hpp"

namespace dovra_elf_cli {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

std::vector<std::uint8_t> read_all(const Fd& fd, const std::string& path, std::string_view command) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure{kFailed, std::string(command), system_error("cannot read", path, errno)};
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), block, block + n);
  }
}

std::string read_input(const std::string& path, std::string_view command) {
  const Fd file(path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw Failure{kFailed, std::string(command), system_error("cannot open", path, errno)};
  const std::vector<std::uint8_t> bytes = read_all(file, path, command);
  return {bytes.begin(), bytes.end()};
}

void for_each_line(std::string_view text, const std::function<void(std::string_view, std::size_t)>& on_line) {
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    on_line(text.substr(start, end - start), ++number);
    start = end + 1;
  }
}

bool write_all_at(const Fd& fd, std::span<const std::uint8_t> bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = pwrite(fd.get(), bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

namespace {

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Copies every extended attribute this process can read (ACLs among them).
// False with errno set when one cannot be read or set.
bool copy_attributes(int from, int to) {
  std::vector<char> names(1024), value(1024);
  ssize_t length;
  while ((length = flistxattr(from, names.data(), names.size())) < 0) {
    if (errno != ERANGE) return errno == ENOTSUP;  // nothing to keep where there are none
    names.resize(names.size() * 4);
  }
  for (const char* name = names.data(); name < names.data() + length; name += std::strlen(name) + 1) {
    ssize_t size;
    while ((size = fgetxattr(from, name, value.data(), value.size())) < 0) {
      if (errno != ERANGE) return false;
      value.resize(value.size() * 4);
    }
    if (fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0) return false;
  }
  return true;
}

}  // namespace

void replace_file(const std::string& target, std::span<const std::uint8_t> bytes, const Fd* keep,
                  std::string_view command) {
  const std::string directory = directory_of(target);
  const std::size_t slash = target.rfind('/');
  std::string temporary =
      directory + "/." + target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  // mkostemp opens with O_CREAT | O_EXCL: a link planted at the name fails it.
  const Fd file(mkostemp(temporary.data(), O_CLOEXEC));
  if (!file)
    throw Failure{kFailed, std::string(command), system_error("cannot create a file in", directory, errno)};
  const auto fail = [&](std::string_view action, std::string_view path) {
    const int code = errno;
    unlink(temporary.c_str());
    throw Failure{kFailed, std::string(command), system_error(action, path, code)};
  };
  if (!write_all_at(file, bytes, 0)) fail("cannot write", temporary);
  struct stat kept {};
  if (keep != nullptr) {
    if (fstat(keep->get(), &kept) != 0) fail("cannot inspect", target);
    if (fchown(file.get(), kept.st_uid, kept.st_gid) != 0) fail("cannot keep the owner and group of", target);
    if (!copy_attributes(keep->get(), file.get())) fail("cannot keep the extended attributes of", target);
  }
  // After fchown, which clears the set-user-ID and set-group-ID bits.
  if (fchmod(file.get(), keep != nullptr ? kept.st_mode & 07777 : new_file_mode()) != 0)
    fail("cannot keep the mode of", target);
  if (fsync(file.get()) != 0) fail("cannot flush", temporary);
  if (rename(temporary.c_str(), target.c_str()) != 0) fail("cannot replace", target);
  // The rename itself lasts through a crash only once the directory is flushed.
  const Fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || fsync(dir.get()) != 0)
    throw Failure{kFailed, std::string(command),
                  system_error("cannot flush the directory", directory, errno)};
}

}  // namespace dovra_elf_cli
