// The include-aware source fingerprint, on small trees of real files. Each
// expected fingerprint is the SHA-256 of a byte stream assembled here, piece
// by piece, from the files and names the walk must feed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <dovra_elf/lib.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using dovra_elf::ElfError;
using dovra_elf::Sha256;
using dovra_elf::VisitedSet;
using test_support::TempDir;

struct Entry {
  enum Kind { File, Link, Dir } kind;
  std::string name;
  std::string contents;  // a file's bytes, or a link's target
};
Entry file(std::string name, std::string contents) {
  return {Entry::File, std::move(name), std::move(contents)};
}
Entry link(std::string target, std::string name) {
  return {Entry::Link, std::move(name), std::move(target)};
}
Entry dir(std::string name) {
  return {Entry::Dir, std::move(name), ""};
}

// One piece of the fed stream: a file's bytes, or an include name; each is
// followed by a 0x00.
struct Piece {
  enum Kind { Contents, Name } kind;
  std::string text;
};
Piece contents(std::string file_name) {
  return {Piece::Contents, std::move(file_name)};
}
Piece name(std::string include_name) {
  return {Piece::Name, std::move(include_name)};
}

struct WalkCase {
  const char* what;
  std::vector<Entry> tree;
  std::string root;
  std::vector<Piece> stream;
  std::vector<std::string> visited;  // relative to the tree's directory
};

void build(const TempDir& temp, const std::vector<Entry>& tree) {
  for (const Entry& e : tree) {
    if (e.kind == Entry::File) temp.write(e.name, e.contents);
    if (e.kind == Entry::Link) temp.symlink(e.contents, e.name);
    if (e.kind == Entry::Dir) temp.mkdir(e.name);
  }
}

std::string stream_of(const std::vector<Entry>& tree, const std::vector<Piece>& pieces) {
  std::string stream;
  for (const Piece& piece : pieces) {
    if (piece.kind == Piece::Name) {
      stream += piece.text;
    } else {
      const auto it = std::ranges::find(tree, piece.text, &Entry::name);
      if (it == tree.end()) throw std::logic_error("no file " + piece.text + " in the tree");
      stream += it->contents;
    }
    stream += '\0';
  }
  return stream;
}

Sha256::Digest digest_of(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finalize();
}

// A walk that must succeed: its fingerprint and how many files it entered.
struct Walked {
  Sha256::Digest fingerprint;
  std::size_t files;
};

Walked walk(const std::filesystem::path& root) {
  Sha256 digest;
  VisitedSet visited;
  const auto result = dovra_elf::hash_local_source(digest, root, visited);
  EXPECT_TRUE(result) << (result ? "" : result.error().debug());
  return {digest.finalize(), visited.size()};
}

const std::string kSource = "#include \"worker.inc\"\n";
const std::string kWorker = "#include \"source.S\"\nfirst";

const std::vector<WalkCase> kWalks = {
    {"empty source", {file("a.S", "")}, "a.S", {contents("a.S")}, {"a.S"}},
    {"no includes", {file("a.S", "mov r1, r2\n")}, "a.S", {contents("a.S")}, {"a.S"}},
    {"cycle of two files",
     {file("source.S", kSource), file("worker.inc", kWorker)},
     "source.S",
     {contents("source.S"), name("worker.inc"), contents("worker.inc"), name("source.S")},
     {"source.S", "worker.inc"}},
    {"white space around each part, text after the closing quote",
     {file("a.S",
           "#  include   \"w.inc\"\n \t#include\"w.inc\" // again\n\xC2\xA0#\xE3\x80\x80include"
           "\xE2\x80\x89\"w.inc\"\xE2\x80\xA8\n\v\f#\xC2\x85include\xE1\x9A\x80\"w.inc\"\r\n"),
      file("w.inc", "w")},
     "a.S",
     {contents("a.S"), name("w.inc"), contents("w.inc"), name("w.inc"), name("w.inc"), name("w.inc")},
     {"a.S", "w.inc"}},
    {"spaces inside the quotes belong to the name",
     {file("a.S", "#include \" sp.inc\"\n#include \"sp.inc\"\n"), file(" sp.inc", "leading space")},
     "a.S",
     {contents("a.S"), name(" sp.inc"), contents(" sp.inc")},
     {"a.S", " sp.inc"}},
    {"lines that are not local includes",
     {file("a.S",
           "#include \"\"\n#include \"w.inc\n#INCLUDE \"w.inc\"\n#includes \"w.inc\"\n"
           "#include_next \"w.inc\"\n#include <w.inc>\n// #include \"w.inc\"\ninclude \"w.inc\"\n"
           "\xEF\xBB\xBF#include \"w.inc\"\n#\xE2\x80\x8Binclude \"w.inc\"\n# define X \"w.inc\"\n"),
      file("w.inc", "w")},
     "a.S",
     {contents("a.S")},
     {"a.S"}},
    {"carriage returns before line feeds are dropped",
     {file("a.S", "#include \"w.inc\"\r\n#include \"v.inc\"\r\n"), file("w.inc", "w"), file("v.inc", "v")},
     "a.S",
     {contents("a.S"), name("w.inc"), contents("w.inc"), name("v.inc"), contents("v.inc")},
     {"a.S", "w.inc", "v.inc"}},
    {"a carriage return alone is white space",
     {file("a.S", "#include \"w.inc\"\r#include \"v.inc\"\r"), file("w.inc", "w"), file("v.inc", "v")},
     "a.S",
     {contents("a.S"), name("w.inc"), contents("w.inc")},
     {"a.S", "w.inc"}},
    {"ill-formed UTF-8 reads as U+FFFD and never matches the file on disk",
     {file("a.S", "\xFF\xFE junk\n#include \"bad\xC3.inc\"\n#include \"ok\xC3\xA9.inc\"\n"),
      file("bad\xC3.inc", "not reached"), file("ok\xC3\xA9.inc", "reached")},
     "a.S",
     {contents("a.S"), name("ok\xC3\xA9.inc"), contents("ok\xC3\xA9.inc")},
     {"a.S", "ok\xC3\xA9.inc"}},
    {"a name with a NUL names no file",
     {file("a.S", std::string("#include \"w.inc\0x\"\n", 19)), file("w.inc", "w")},
     "a.S",
     {contents("a.S")},
     {"a.S"}},
    {"directories, missing files and dangling links are skipped",
     {file("a.S",
           "#include \"sub\"\n#include \"missing.inc\"\n#include \"dangling.inc\"\n#include \"w.inc\"\n"),
      dir("sub"), link("nowhere", "dangling.inc"), file("w.inc", "w")},
     "a.S",
     {contents("a.S"), name("w.inc"), contents("w.inc")},
     {"a.S", "w.inc"}},
    {"a link to a visited file feeds its name but not its bytes again",
     {file("a.S", "#include \"w.inc\"\n#include \"alias.inc\"\n#include \"w.inc\"\n"), file("w.inc", "w"),
      link("w.inc", "alias.inc")},
     "a.S",
     {contents("a.S"), name("w.inc"), contents("w.inc"), name("alias.inc"), name("w.inc")},
     {"a.S", "w.inc"}},
    {"depth first, in line order",
     {file("a.S", "#include \"b.inc\"\n#include \"c.inc\"\n"), file("b.inc", "#include \"d.inc\"\nb"),
      file("c.inc", "c"), file("d.inc", "#include \"c.inc\"\nd")},
     "a.S",
     {contents("a.S"), name("b.inc"), contents("b.inc"), name("d.inc"), contents("d.inc"), name("c.inc"),
      contents("c.inc"), name("c.inc")},
     {"a.S", "b.inc", "d.inc", "c.inc"}},
    {"includes resolve next to the including file",
     {file("a.S", "#include \"sub/b.inc\"\n"), file("sub/b.inc", "#include \"c.inc\"\n#include \"../a.S\"\n"),
      file("sub/c.inc", "sub c"), file("c.inc", "top c")},
     "a.S",
     {contents("a.S"), name("sub/b.inc"), contents("sub/b.inc"), name("c.inc"), contents("sub/c.inc"),
      name("../a.S")},
     {"a.S", "sub/b.inc", "sub/c.inc"}},
    {"a source reached through a link resolves includes next to the link",
     {dir("real"), file("real/k.S", "#include \"h.inc\"\n"), file("real/h.inc", "beside the target"),
      dir("view"), link("../real/k.S", "view/k.S"), file("view/h.inc", "beside the link")},
     "view/k.S",
     {contents("real/k.S"), name("h.inc"), contents("view/h.inc")},
     {"real/k.S", "view/h.inc"}},
    {"a block comment does not hide an include",
     {file("a.S", "/*\n#include \"w.inc\"\n*/\n#if 0\n#include \"v.inc\"\n#endif\n"), file("w.inc", "w"),
      file("v.inc", "v")},
     "a.S",
     {contents("a.S"), name("w.inc"), contents("w.inc"), name("v.inc"), contents("v.inc")},
     {"a.S", "w.inc", "v.inc"}},
    {"a self-include", {file("a.S", "#include \"a.S\"\nx")}, "a.S", {contents("a.S"), name("a.S")}, {"a.S"}},
};

TEST(HashLocalSource, FeedsEachFileOnceAndEveryIncludeName) {
  for (const WalkCase& c : kWalks) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    build(temp, c.tree);
    Sha256 digest;
    VisitedSet visited;
    const auto result = dovra_elf::hash_local_source(digest, temp / c.root, visited);
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(digest.finalize(), digest_of(stream_of(c.tree, c.stream)));
    std::vector<std::string> expected;
    const auto canonical_temp = std::filesystem::canonical(temp.path());
    for (const std::string& v : c.visited) expected.push_back((canonical_temp / v).string());
    EXPECT_EQ(std::vector<std::string>(visited.begin(), visited.end()), expected);
  }
}

TEST(HashLocalSource, TheTwoFileCycleFeedsSixtyNineBytes) {
  const WalkCase& cycle = kWalks[2];
  EXPECT_EQ(stream_of(cycle.tree, cycle.stream).size(), 69u);
}

TEST(HashLocalSource, RelativeAndAbsoluteRootsGiveOneFingerprint) {
  TempDir temp;
  temp.write("source.S", kSource);
  temp.write("worker.inc", kWorker);
  Sha256 absolute, relative;
  VisitedSet first, second;
  ASSERT_TRUE(dovra_elf::hash_local_source(absolute, temp / "source.S", first));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  const auto result = dovra_elf::hash_local_source(relative, "source.S", second);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(result);
  EXPECT_EQ(absolute.finalize(), relative.finalize());
  EXPECT_EQ(first.entries(), second.entries());
}

TEST(HashLocalSource, ASecondWalkWithTheSameSetFeedsNothing) {
  TempDir temp;
  temp.write("source.S", kSource);
  temp.write("worker.inc", kWorker);
  Sha256 digest;
  VisitedSet visited;
  ASSERT_TRUE(dovra_elf::hash_local_source(digest, temp / "source.S", visited));
  digest = Sha256();
  ASSERT_TRUE(dovra_elf::hash_local_source(digest, temp / "source.S", visited));
  EXPECT_EQ(digest.finalize(), digest_of(""));
  EXPECT_EQ(visited.size(), 2u);
}

TEST(HashLocalSource, AMissingRootFeedsAndInsertsNothing) {
  TempDir temp;
  for (const std::string root : {"missing.S", "dangling.S", "loop.S", "file/below.S"}) {
    SCOPED_TRACE(root);
    temp.symlink("nowhere", "dangling.S");
    temp.symlink("loop.S", "loop.S");
    temp.write("file", "");
    Sha256 digest;
    VisitedSet visited;
    const auto result = dovra_elf::hash_local_source(digest, temp / root, visited);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(result.error().io_error()->path(), (temp / root).string());
    EXPECT_TRUE(visited.empty());
    EXPECT_EQ(digest.finalize(), digest_of(""));
    std::filesystem::remove(temp / "dangling.S");
    std::filesystem::remove(temp / "loop.S");
    std::filesystem::remove(temp / "file");
  }
}

TEST(HashLocalSource, ARootThatIsADirectoryIsEnteredThenRefused) {
  TempDir temp;
  temp.mkdir("kernel.S");
  Sha256 digest;
  VisitedSet visited;
  const auto result = dovra_elf::hash_local_source(digest, temp / "kernel.S", visited);
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().io_error(), nullptr);
  EXPECT_EQ(result.error().io_error()->code(), EISDIR);
  EXPECT_EQ(result.error().io_error()->path(), (temp / "kernel.S").string());
  EXPECT_EQ(visited.size(), 1u);
  EXPECT_EQ(digest.finalize(), digest_of(""));
}

// Anything but a regular file is refused before a byte is read: /dev/zero never
// ends, a FIFO blocks or reads as empty. The root is entered first, as a
// directory root is.
TEST(HashLocalSource, ARootThatIsNotARegularFileIsRefusedBeforeReading) {
  TempDir temp;
  ASSERT_EQ(mkfifo((temp / "k.fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((temp / "written.fifo").c_str(), 0600), 0);
  // A writer that has opened the FIFO but not written yet.
  const int writer = open((temp / "written.fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct Case {
    std::filesystem::path root;
    std::string reason;
  };
  const Case cases[] = {{"/dev/zero", "not a regular file (a character device)"},
                        {temp / "k.fifo", "not a regular file (a FIFO)"},
                        {temp / "written.fifo", "not a regular file (a FIFO)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Sha256 digest;
    VisitedSet visited;
    const auto result = dovra_elf::hash_local_source(digest, c.root, visited);
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().io_error(), nullptr);
    EXPECT_EQ(result.error().io_error()->code(), EINVAL);
    EXPECT_EQ(result.error().io_error()->message(), c.reason);
    EXPECT_EQ(result.error().io_error()->path(), c.root.string());
    EXPECT_EQ(visited.entries(), std::deque<std::string>{std::filesystem::canonical(c.root).string()});
    EXPECT_EQ(digest.finalize(), digest_of(""));
  }
  close(writer);
}

TEST(HashLocalSource, APathHoldingANulIsRefusedWithNothingFed) {
  TempDir temp;
  temp.write("a.S", "a");
  Sha256 digest;
  VisitedSet visited;
  const auto result =
      dovra_elf::hash_local_source(digest, (temp / "a.S").string() + std::string("\0/../b.S", 7), visited);
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().io_error(), nullptr);
  EXPECT_EQ(result.error().io_error()->code(), EINVAL);
  EXPECT_TRUE(visited.empty());
  EXPECT_EQ(digest.finalize(), digest_of(""));
}

TEST(HashLocalSource, ReadsFilesWhoseSizeIsNotKnownInAdvance) {
  const Walked walked = walk("/proc/self/mountinfo");
  const std::string bytes = test_support::read_file("/proc/self/mountinfo");
  ASSERT_FALSE(bytes.empty());
  // The file cannot change between the two reads: no mount happens meanwhile.
  EXPECT_EQ(walked.fingerprint, digest_of(bytes + '\0'));
}

// Permission bits do not stop root, so the unreadable case runs in a child
// that gives up its privileges first.
TEST(HashLocalSource, AnUnreadableIncludeStopsTheWalkWithItsError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
  TempDir temp;
  std::filesystem::permissions(temp.path(), std::filesystem::perms(0755));
  temp.write("a.S", "#include \"b.inc\"\n#include \"after.inc\"\n");
  temp.write("b.inc", "#include \"secret.inc\"\n#include \"after.inc\"\n");
  temp.write("secret.inc", "secret");
  temp.write("after.inc", "never reached");
  chmod((temp / "secret.inc").c_str(), 0);
  chmod((temp / "a.S").c_str(), 0644);
  chmod((temp / "b.inc").c_str(), 0644);
  const std::string expected_stream = "#include \"b.inc\"\n#include \"after.inc\"\n" + std::string(1, '\0') +
                                      "b.inc" + '\0' + "#include \"secret.inc\"\n#include \"after.inc\"\n" +
                                      '\0' + "secret.inc" + '\0';
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    Sha256 digest;
    VisitedSet visited;
    const auto result = dovra_elf::hash_local_source(digest, temp / "a.S", visited);
    if (result) _exit(11);
    const dovra_elf::IoError* io = result.error().io_error();
    if (io == nullptr || io->code() != EACCES || io->path() != (temp / "secret.inc").string()) _exit(12);
    if (result.error() != ElfError::io(EACCES, "open", (temp / "secret.inc").string())) _exit(13);
    if (visited.size() != 3) _exit(14);  // a.S, b.inc and the unreadable file, which was entered
    if (digest.finalize() != digest_of(expected_stream)) _exit(15);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: cannot drop privileges, 11: walk succeeded, 12: wrong error, "
         "13: error changed on its way up, 14: wrong visited set, 15: wrong stream";
}

// A chain as long as this overflows the stack of a walk that recurses per level.
TEST(HashLocalSource, AHundredThousandNestedIncludes) {
  constexpr int kDepth = 100'000;
  TempDir temp;
  std::string stream;
  for (int i = 0; i < kDepth; ++i) {
    const std::string body = i + 1 < kDepth ? "#include \"" + std::to_string(i + 1) + "\"\n" : "end";
    temp.write(std::to_string(i), body);
    if (i > 0) stream += std::to_string(i) + '\0';
    stream += body + '\0';
  }
  const Walked walked = walk(temp / "0");
  EXPECT_EQ(walked.files, static_cast<std::size_t>(kDepth));
  EXPECT_EQ(walked.fingerprint, digest_of(stream));
}

TEST(HashLocalSource, AHundredThousandIncludeLinesInOneFile) {
  TempDir temp;
  std::string source, stream;
  for (int i = 0; i < 100'000; ++i) source += "#include \"" + std::to_string(i % 100) + ".inc\"\n";
  temp.write("wide.S", source);
  stream = source + '\0';
  for (int i = 0; i < 100'000; ++i) {
    const std::string include = std::to_string(i % 100) + ".inc";
    if (i < 100) temp.write(include, "body " + include);
    stream += include + '\0';
    if (i < 100) stream += "body " + include + '\0';
  }
  const Walked walked = walk(temp / "wide.S");
  EXPECT_EQ(walked.files, 101u);
  EXPECT_EQ(walked.fingerprint, digest_of(stream));
}

// Includes that must be skipped without being opened: opening a FIFO would
// block the walk, and the others cannot be read as files at all.
TEST(HashLocalSource, SkipsIncludesThatAreNotRegularFiles) {
  TempDir temp;
  ASSERT_EQ(mkfifo((temp / "fifo.inc").c_str(), 0600), 0);
  temp.symlink("loop.inc", "loop.inc");
  temp.symlink("fifo.inc", "to-fifo.inc");
  temp.mkdir("dir.inc");
  const std::string long_component(300, 'n');
  const std::string long_path = std::string(5000, 'p');
  const std::string source =
      "#include \"fifo.inc\"\n#include \"loop.inc\"\n#include \"to-fifo.inc\"\n#include \"dir.inc\"\n"
      "#include \"" +
      long_component + "\"\n#include \"" + long_path + "\"\n#include \"/dev/null\"\n";
  temp.write("a.S", source);
  const Walked walked = walk(temp / "a.S");
  EXPECT_EQ(walked.fingerprint, digest_of(source + '\0'));
  EXPECT_EQ(walked.files, 1u);
}

TEST(HashLocalSource, FollowsAFileThatGrowsOrShrinksBetweenWalks) {
  TempDir temp;
  temp.write("a.S", "#include \"b.inc\"\n");
  std::string previous;
  for (const std::string& body :
       std::vector<std::string>{"b", std::string(1 << 20, 'g'), "", "#include \"a.S\"\nshort"}) {
    temp.write("b.inc", body);
    const auto fingerprint = walk(temp / "a.S").fingerprint;
    std::string stream = "#include \"b.inc\"\n" + std::string(1, '\0') + "b.inc" + '\0' + body + '\0';
    if (body.starts_with("#include")) stream += std::string("a.S") + '\0';
    EXPECT_EQ(fingerprint, digest_of(stream)) << body.size();
  }
}

// Large files are read in blocks; lines, multi-byte white space and
// ill-formed bytes that straddle two blocks must read as in the whole text.
TEST(HashLocalSource, ReadsLargeFilesInBlocksWithoutLosingALine) {
  TempDir temp;
  temp.write("x.inc", "x");
  temp.write("y z.inc", "y z");
  // Short lines, most of them includes, so that every block ends inside one;
  // one line longer than the first block.
  const std::vector<std::string> lines = {
      "#include \"x.inc\"\n", "\xE3\x80\x80#\xC2\xA0include \"y z.inc\"\r\n",
      "    add r1, r2, r3 # not an include\n", "\xF0\x9F\x98\n", "#include \"missing.inc\"\n"};
  std::string source = std::string(70000, 'w') + "\n";
  for (unsigned i = 0; source.size() < (5u << 20); i = i * 7 + 3) source += lines[i % lines.size()];
  temp.write("big.S", source);

  const std::map<std::string, std::string> contents = {{"x.inc", "x"}, {"y z.inc", "y z"}};
  const std::vector<std::string> names = dovra_elf::local_include_names(source);
  ASSERT_GT(names.size(), 100u);
  std::string stream = source + '\0';
  std::set<std::string> entered;
  for (const std::string& name : names) {
    if (!contents.contains(name)) continue;
    stream += name + '\0';
    if (entered.insert(name).second) stream += contents.at(name) + '\0';
  }
  const Walked walked = walk(temp / "big.S");
  EXPECT_EQ(walked.files, 3u);
  EXPECT_EQ(walked.fingerprint, digest_of(stream));
}

// Lines far longer than a block: one of white space before an include, one
// that only repeats '#' after a non-white-space character, and one whose
// include name is longer than any path. Each is read in bounded memory and
// gives exactly what the whole text gives. Reads of 16 KiB end at 64 KiB and
// at 80 KiB, where the large blocks begin, and a line carried over is reduced
// once it is longer than 16 KiB: some rows put those boundaries inside the
// keyword or inside a name.
TEST(HashLocalSource, LinesLongerThanManyBlocksReadAsInTheWholeText) {
  constexpr std::size_t kFirstBlock = 64 * 1024, kLargeFrom = 80 * 1024;
  TempDir temp;
  // Longer than NAME_MAX, shorter than PATH_MAX: it names a file only
  // through nested directories.
  std::string deep;
  for (int i = 0; i < 12; ++i) deep += "directory-of-the-nested-include-" + std::to_string(i) + "/";
  deep += "x";
  ASSERT_GT(deep.size(), static_cast<std::size_t>(NAME_MAX));
  const std::map<std::string, std::string> files = {{"x", "x"}, {deep, "deep"}};
  for (const auto& [path, body] : files) temp.write(path, body);
  const std::string_view kInclude = "#include \"";
  std::string hostile;
  for (std::size_t i = 0; hostile.size() < (3u << 20); ++i) hostile += "\xC3\xA9#include ";
  // Each text, and how many files its walk enters (the text's own included).
  struct Row {
    std::string text;
    std::size_t files;
  };
  const std::vector<Row> rows = {
      {std::string(9u << 20, ' ') + "#include \"x\"\n", 2},
      {std::string(5u << 20, '\t') + "#" + std::string(5u << 20, ' ') + "include" + std::string(70000, '\v') +
           "\"x\" and then " + std::string(1u << 20, 'y') + "\n#include \"x\"",
       2},
      {std::string(3u << 20, '\xE2') + "\n#include \"x\"\n", 2},
      {hostile + "\n#include \"x\"\n" + hostile, 2},
      {"#include \"" + std::string(1u << 20, 'n') + "\"\n#include \"x\"\n", 2},
      {"#include \"" + std::string(1u << 20, 'n') + "\n#include \"x\"", 2},
      {std::string(2u << 20, ' ') + "\xE2\x80" + std::string(1u << 20, ' ') +
           "#include \"x\"\n#include \"x\"",
       2},
      {std::string(100000, '\xE3') + "\x80\x80#include \"x\"\n", 1},
      // No '#' and no final line feed: no include, however long the line,
      // and wherever the carry is reduced (past the name, in the first block
      // or at the end of the file).
      {std::string(70000, ' ') + "include \"x\"", 1},
      {"  include \"x\"" + std::string(17 * 1024, 'y'), 1},
      {"  include \"x\"" + std::string(kFirstBlock + 1000, 'y'), 1},
      // The first block ends inside the keyword, inside a white space
      // character, and 300 bytes into a name longer than NAME_MAX.
      {std::string(kFirstBlock - 5, ' ') + "#incl" + "ude \"x\"\n", 2},
      {std::string(kFirstBlock - 7, ' ') + "#\xE2\x80" + "\x89include \"x\"\n", 2},
      {std::string(kFirstBlock - kInclude.size() - 300, ' ') + std::string(kInclude) + deep + "\"\n", 2},
      {std::string(kFirstBlock - kInclude.size() - 300, ' ') + std::string(kInclude) + deep + "\"", 2},
      {std::string(kLargeFrom - 5, ' ') + "#incl" + "ude \"x\"\n", 2},
      {std::string(kLargeFrom - kInclude.size() - 300, ' ') + std::string(kInclude) + deep + "\"\n", 2},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& text = rows[i].text;
    temp.write("long.S", text);
    std::string stream = text + '\0';
    std::set<std::string> entered;
    for (const std::string& name : dovra_elf::local_include_names(text)) {
      const auto file = files.find(name);
      if (file == files.end()) continue;
      stream += name + '\0';
      if (entered.insert(name).second) stream += file->second + '\0';
    }
    EXPECT_EQ(entered.size() + 1, rows[i].files) << "the whole text";
    const Walked walked = walk(temp / "long.S");
    EXPECT_EQ(walked.fingerprint, digest_of(stream));
    EXPECT_EQ(walked.files, rows[i].files);
  }
}

// Quoted includes looked up next to the includer first, then in each search
// directory in order; the bytes fed are the same as for an include found next
// to its includer, and every include line that missed there is reported.
TEST(HashLocalSource, SearchDirectoriesWidenOnlyTheLookup) {
  TempDir temp;
  temp.write("src/k.S", "#include \"near.inc\"\n#include \"far.inc\"\n#include \"sub/none.inc\"\n");
  temp.write("src/near.inc", "near");
  temp.write("one/near.inc", "shadowed by the includer's own");
  temp.write("two/far.inc", "#include \"near.inc\"\nfar");  // its own near.inc: none; one/ has it
  temp.write("one/far.inc.d/x", "a directory named like the include");
  std::filesystem::create_directory(temp / "one/far.inc");

  struct Seen {
    std::string includer, name;
    std::vector<std::string> tried;
    bool found;
  };
  std::vector<Seen> seen;
  dovra_elf::IncludeSearch search{
      {temp / "one", temp / "two"}, [&](const dovra_elf::IncludeLookup& lookup) {
        std::vector<std::string> tried;
        for (const auto& p : lookup.tried) tried.push_back(p.string());
        seen.push_back({lookup.includer.string(), std::string(lookup.name), tried, lookup.found});
      }};
  Sha256 digest;
  VisitedSet visited;
  ASSERT_TRUE(dovra_elf::hash_local_source(digest, temp / "src/k.S", visited, search));
  const std::string k = "#include \"near.inc\"\n#include \"far.inc\"\n#include \"sub/none.inc\"\n";
  const std::string far = "#include \"near.inc\"\nfar";
  EXPECT_EQ(digest.finalize(),
            digest_of(k + '\0' + "near.inc" + '\0' + "near" + '\0' + "far.inc" + '\0' + far + '\0' +
                      "near.inc" + '\0' + "shadowed by the includer's own" + '\0'));
  const auto at = [&](const char* relative) { return (temp / relative).string(); };
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].includer, at("src/k.S"));
  EXPECT_EQ(seen[0].name, "far.inc");
  EXPECT_EQ(seen[0].tried, (std::vector<std::string>{at("src/far.inc"), at("one/far.inc")}));
  EXPECT_TRUE(seen[0].found);
  EXPECT_EQ(seen[1].includer, at("two/far.inc"));
  EXPECT_EQ(seen[1].tried, (std::vector<std::string>{at("two/near.inc")}));
  EXPECT_TRUE(seen[1].found);
  EXPECT_EQ(seen[2].name, "sub/none.inc");
  EXPECT_EQ(seen[2].tried, (std::vector<std::string>{at("src/sub/none.inc"), at("one/sub/none.inc"),
                                                     at("two/sub/none.inc")}));
  EXPECT_FALSE(seen[2].found);

  // Without directories the fingerprint is the one of the plain walk.
  Sha256 plain, observed;
  VisitedSet plain_visited, observed_visited;
  ASSERT_TRUE(dovra_elf::hash_local_source(plain, temp / "src/k.S", plain_visited));
  std::size_t lookups = 0;
  ASSERT_TRUE(dovra_elf::hash_local_source(observed, temp / "src/k.S", observed_visited,
                                           {{}, [&](const dovra_elf::IncludeLookup&) { ++lookups; }}));
  const auto plain_fingerprint = plain.finalize();
  EXPECT_EQ(plain_fingerprint, observed.finalize());
  EXPECT_EQ(plain_fingerprint, digest_of(k + '\0' + "near.inc" + '\0' + "near" + '\0'));
  EXPECT_EQ(lookups, 2u);
}

// The index holds views into the entries, so a copy that kept the original's
// views would read freed memory once the original is gone (ASan reports it).
// Names longer than the short-string buffer live on the heap, where it shows.
TEST(VisitedSet, CopiesOutliveTheirOriginal) {
  const auto path = [](int i) {
    return "/a/directory/deep/enough/to/leave/the/small-string/buffer/" + std::to_string(i);
  };
  const auto filled = [&](int count) {
    auto set = std::make_unique<VisitedSet>();
    for (int i = 0; i < count; ++i) set->insert(path(i));
    return set;
  };
  const auto expect_holds = [&](VisitedSet& set, int count) {
    ASSERT_EQ(set.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(set.contains(path(i))) << i;
      EXPECT_FALSE(set.insert(path(i))) << i;
    }
    EXPECT_FALSE(set.contains(path(count)));
    EXPECT_TRUE(set.insert(path(count)));
    EXPECT_TRUE(set.contains(path(count)));
    EXPECT_EQ(set.entries().back(), path(count));
  };
  auto original = filled(100);
  VisitedSet constructed(*original);
  VisitedSet assigned = *filled(3);  // a set with entries of its own first
  assigned = *original;
  VisitedSet self_assigned = *original;
  const VisitedSet& same = self_assigned;
  self_assigned = same;
  original.reset();
  for (VisitedSet* copy : {&constructed, &assigned, &self_assigned}) {
    SCOPED_TRACE(copy == &constructed ? "constructed"
                 : copy == &assigned  ? "assigned"
                                      : "assigned to itself");
    expect_holds(*copy, 100);
  }
  VisitedSet moved(std::move(constructed));
  EXPECT_TRUE(constructed.empty());  // NOLINT(bugprone-use-after-move): a moved-from set is empty
  expect_holds(moved, 101);
}

// Every White_Space character other than the line feed, in UTF-8.
const std::vector<std::string> kWhiteSpace = {
    "\t",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
// Characters often taken for white space that are not White_Space: the
// information separators, U+180E, the zero-width space and joiner, the word
// joiner, the byte-order mark and the soft hyphen.
const std::vector<std::string> kNotWhiteSpace = {"\x1C",         "\x1F",         "\xE1\xA0\x8E",
                                                 "\xE2\x80\x8B", "\xE2\x80\x8D", "\xE2\x81\xA0",
                                                 "\xEF\xBB\xBF", "\xC2\xAD",     std::string(1, '\0')};

// The line `#include "a b "` with `space` put in at `place` (0: before '#', 1:
// after it, 2: before the quote, 3: after the closing quote).
std::string include_line_with(const std::string& space, int place) {
  const std::string parts[] = {"#", "include", "\"a b \"", ""};
  std::string line;
  for (int i = 0; i < 4; ++i) line += (i == place ? space + space : "") + parts[i];
  return line + "\n";
}

TEST(LocalIncludeNames, EveryWhiteSpaceCharacterInEveryPlace) {
  for (const std::string& space : kWhiteSpace) {
    for (int place = 0; place < 4; ++place) {
      SCOPED_TRACE(testing::Message() << "character " << testing::PrintToString(space) << " at " << place);
      // The name keeps its inner and trailing spaces.
      EXPECT_EQ(dovra_elf::local_include_names(include_line_with(space, place)),
                std::vector<std::string>{"a b "});
    }
  }
  for (const std::string& other : kNotWhiteSpace) {
    for (int place = 0; place < 3; ++place) {
      SCOPED_TRACE(testing::Message() << "character " << testing::PrintToString(other) << " at " << place);
      EXPECT_TRUE(dovra_elf::local_include_names(include_line_with(other, place)).empty());
    }
  }
}

TEST(LocalIncludeNames, FindsTheNamesOfAText) {
  EXPECT_EQ(
      dovra_elf::local_include_names("#include \"a\"\n  # include \"b c\" x\n#include <d>\n#include \"\""),
      (std::vector<std::string>{"a", "b c", ""}));
  EXPECT_EQ(dovra_elf::local_include_names("#include \"\xE0\x80\xAF\"\n#include \"\xF4\x90\x80\x80\xC3\""),
            (std::vector<std::string>{"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
                                      "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}));
  EXPECT_EQ(dovra_elf::local_include_names("#include \"\xE2\x82\"\n#include \"\xF0\x9F\x98\""),
            (std::vector<std::string>{"\xEF\xBF\xBD", "\xEF\xBF\xBD"}));
  EXPECT_TRUE(dovra_elf::local_include_names("").empty());
  // Bytes that only begin a white space character are not white space.
  EXPECT_TRUE(dovra_elf::local_include_names("\xE2\x80\x41#include \"a\"\n").empty());
  EXPECT_TRUE(dovra_elf::local_include_names("\x0b\x0c\xE2\x80#\xE3\x80").empty());
  EXPECT_EQ(dovra_elf::local_include_names("\xE2\x80\x8A#include \"a\"\n"), std::vector<std::string>{"a"});
}

}  // namespace
