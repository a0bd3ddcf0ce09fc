// The library's file primitives: the read loop's refusal of files that run on
// past their size, replacement relative to a directory, and which links a
// path may pass through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <dovra_elf/lib.hpp>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using dovra_elf::Fd;
using test_support::TempDir;

// Runs the file primitives against real files, with a fresh temporary directory per test, and
// against /proc and /dev entries whose reported size says little about what a read returns. Reads
// are checked by content or by the errno value in the Io error. Replacements are checked by inode
// number, which tells a new file under the old name from one left in place. bytes_of only views
// its text, so the text has to outlive the call that uses the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// lstat reports on the name itself, so for a symbolic link this is the link's own inode and not
// its target's.
ino_t inode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// EXPECT is used because a fatal ASSERT can't appear in a function that returns a value; after a
// failed open the read is still attempted.
dovra_elf::Result<std::vector<std::uint8_t>> read_path(const std::filesystem::path& path) {
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file) << path;
  return dovra_elf::read_all(file, path.native());
}

TEST(ReadLoop, ReadsWhatAFileHoldsAndRefusesOneThatRunsOnPastItsSize) {
  TempDir dir;
  const std::string large(200 * 1024 + 7, 'x');
  const auto whole = read_path(dir.write("large", large));
  ASSERT_TRUE(whole) << whole.error().debug();
  EXPECT_EQ(std::string(whole->begin(), whole->end()), large);
  const auto empty = read_path(dir.write("empty", ""));
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(empty->empty());
  // A pipe says nothing of its length: the buffer grows as it fills.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const Fd read_end(ends[0]);
  // The writer needs its own thread: 204,807 bytes are more than a Linux pipe holds by default, so
  // writing first and reading afterwards would block for good. The lambda owns the write end
  // because the reader meets end of file only once that end is closed; kept in the test body, it
  // would still be open during read_all.
  std::thread writer([&, write_end = Fd(ends[1])] {
    EXPECT_TRUE(dovra_elf::write_all(write_end, "pipe", bytes_of(large), std::nullopt));
  });
  const auto piped = dovra_elf::read_all(read_end, "pipe");
  writer.join();
  ASSERT_TRUE(piped) << piped.error().debug();
  EXPECT_EQ(std::string(piped->begin(), piped->end()), large);
  // Claims 0 bytes and holds a few hundred: within the allowance.
  const auto status = read_path("/proc/self/status");
  ASSERT_TRUE(status) << status.error().debug();
  EXPECT_FALSE(status->empty());
  // Claims 0 bytes and holds hundreds of gigabytes.
  const auto pagemap = read_path("/proc/self/pagemap");
  ASSERT_FALSE(pagemap);
  const dovra_elf::IoError* io = pagemap.error().io_error();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code(), EFBIG);
  EXPECT_EQ(io->operation(), "read");
  EXPECT_EQ(io->path(), "/proc/self/pagemap");
  EXPECT_NE(io->message().find("reads on past the 0 bytes it claims to hold"), std::string::npos);
}

TEST(ReadLoop, ARegularFileReaderRefusesDevicesFifosAndFilesPastItsLimitBeforeReading) {
  TempDir dir;
  const auto file = dir.write("object.o", "0123456789");
  const auto fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: an open that waited would hang here
  // The limit is inclusive: these 10 bytes pass with a limit of 10, and the last row below refuses
  // the same file with a limit of 9.
  const auto whole = dovra_elf::read_regular_file(file.native(), 10);
  ASSERT_TRUE(whole) << whole.error().debug();
  EXPECT_EQ(whole->size(), 10U);
  // The code tells the two refusals apart. /dev/zero never ends, so reading it up to the limit
  // would point to EFBIG; EINVAL shows that the file type decided.
  const struct {
    std::string path;
    std::uint64_t limit;
    int code;
  } refused[] = {{"/dev/zero", 1 << 20, EINVAL},
                 {fifo.native(), 1 << 20, EINVAL},
                 {dir.path().native(), 1 << 20, EINVAL},
                 {file.native(), 9, EFBIG}};
  for (const auto& [path, limit, code] : refused) {
    const auto read = dovra_elf::read_regular_file(path, limit);
    ASSERT_FALSE(read) << path;
    ASSERT_NE(read.error().io_error(), nullptr) << path;
    EXPECT_EQ(read.error().io_error()->code(), code) << path;
    EXPECT_EQ(read.error().io_error()->path(), path);
  }
}

TEST(ReadLoop, AWalkRefusesAnIncludeThatRunsOnPastItsSize) {
  TempDir dir;
  // The source itself is small and readable, so EFBIG can only come from the included file: the
  // walk passes the read error on instead of skipping the include.
  const auto source = dir.write("k.S", "#include \"/proc/self/pagemap\"\n");
  dovra_elf::Sha256 digest;
  dovra_elf::VisitedSet visited;
  const auto walked = dovra_elf::hash_local_source(digest, source, visited);
  ASSERT_FALSE(walked);
  ASSERT_NE(walked.error().io_error(), nullptr);
  EXPECT_EQ(walked.error().io_error()->code(), EFBIG);
}

TEST(Replace, ReplacesInOneStepLeavingNothingElse) {
  TempDir dir;
  const auto directory = dovra_elf::open_directory(dir.path().native());
  ASSERT_TRUE(directory) << directory.error().debug();
  const std::string longest(255, 'n');  // NAME_MAX: the temporary's name must still fit
  for (const std::string& name : {std::string("k.fp"), longest}) {
    dir.write(name, "old\n");
    const ino_t before = inode(dir / name);
    const auto replaced = dovra_elf::replace_file(*directory, name, bytes_of("new\n"));
    ASSERT_TRUE(replaced) << replaced.error().debug();
    EXPECT_EQ(test_support::read_file(dir / name), "new\n");
    // The old file keeps its inode while a replacement is made beside it, so the two numbers
    // differ; rewriting in place would leave the number the same.
    EXPECT_NE(inode(dir / name), before);
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    left.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before comparing. A leftover
  // temporary file would show up as a third entry.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"k.fp", longest}));
  // A name has to be a single entry inside the open directory: these are empty, stand for a
  // directory, or lead into another one.
  for (const std::string_view bad : {"", ".", "..", "a/b"}) {
    const auto refused = dovra_elf::replace_file(*directory, bad, bytes_of("x"));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().io_error()->code(), EINVAL) << bad;
  }
}

TEST(Replace, LeavesIdenticalContentUntouchedWhenAsked) {
  TempDir dir;
  const auto path = dir.write("k.fp", "same\n");
  const ino_t before = inode(path);
  const dovra_elf::ReplaceOptions unless_identical{.unless_identical = true};
  ASSERT_TRUE(dovra_elf::replace_file(path.native(), bytes_of("same\n"), unless_identical));
  EXPECT_EQ(inode(path), before);
  ASSERT_TRUE(dovra_elf::replace_file(path.native(), bytes_of("same\n")));
  EXPECT_NE(inode(path), before) << "without the option every replacement is a new file";
  // The unconditional replacement gave the path a new inode, so the baseline is taken again;
  // compared with the first number, the next check would pass even if nothing were replaced.
  const ino_t again = inode(path);
  ASSERT_TRUE(dovra_elf::replace_file(path.native(), bytes_of("same!\n"), unless_identical));
  EXPECT_NE(inode(path), again);
  EXPECT_EQ(test_support::read_file(path), "same!\n");
}

TEST(Links, OnlyTheUsersAndRootsAreFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  TempDir dir;
  dir.mkdir("real");
  dir.write("real/k.fp", "x");
  const auto own = dir.symlink("real", "own");
  const auto theirs = dir.symlink("real", "theirs");
  // lchown changes the link itself; chown would follow it and give away the directory `real`,
  // leaving the link with its old owner.
  ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(dovra_elf::open_directory(own.native()));
  const auto through_own = dovra_elf::locate((own / "k.fp").native());
  ASSERT_TRUE(through_own) << through_own.error().debug();
  EXPECT_EQ(through_own->name, "k.fp");
  EXPECT_TRUE(through_own->file);
  EXPECT_FALSE(through_own->through_link) << "a link on the way to the directory is not the name's";
  const auto last = dovra_elf::locate(dir.symlink("real/k.fp", "last").native());
  ASSERT_TRUE(last) << last.error().debug();
  EXPECT_TRUE(last->through_link);
  // The status describes the file the link leads to, although through_link records that the last
  // name was a link.
  EXPECT_EQ(last->st.st_ino, inode(dir / "real" / "k.fp"));
  // The foreign link is tried both as the last name and as a directory on the way; both are
  // refused with the same message.
  for (const auto& path : {theirs, theirs / "k.fp"}) {
    const auto refused = dovra_elf::locate(path.native());
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().io_error()->code(), EPERM);
    EXPECT_EQ(refused.error().io_error()->message(),
              "passes through the link 'theirs', which belongs to another user");
  }
  EXPECT_FALSE(dovra_elf::open_directory(theirs.native()));
}

}  // namespace
