// The dovra-elf command, run as a process the way scripts and build tools do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dovra_elf/lib.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;

// Runs the built command in a child process for each case and compares its exit status, both
// output streams and the files it leaves behind. dovra_elf_command puts the program's path before
// the arguments and gives it /dev/null as standard input unless a test names a file. hex_of
// digests a byte stream that the test spells out, which gives the expected fingerprints. The cases
// keep to one scheme: status 0 for success, 1 for input that was understood but could not be
// processed, 2 for a command line that is wrong. Tests that need files make them in a TempDir of
// their own, so the tests can run in any order.
test_support::Finished dovra_elf_command(std::vector<std::string> args,
                                         const std::string& input = "/dev/null") {
  args.insert(args.begin(), DOVRA_ELF_EXE);
  return test_support::run_process(args, {}, input);
}

// This uses the library's own Sha256, so the tests below pin down which bytes are hashed and how
// the result is printed, not the digest algorithm itself.
std::string hex_of(std::string_view stream) {
  dovra_elf::Sha256 digest;
  digest.update(stream);
  return dovra_elf::Sha256::hex(digest.finalize());
}

TEST(Fingerprint, PrintsOneLinePerSourceInTheLayoutOfSha256sum) {
  TempDir temp;
  temp.write("source.S", "#include \"worker.inc\"\n");
  temp.write("worker.inc", "#include \"source.S\"\nfirst");
  temp.write("plain.S", "nop\n");
  const auto source = (temp / "source.S").string(), plain = (temp / "plain.S").string();
  const auto run = dovra_elf_command({"fingerprint", source, plain});
  ASSERT_EQ(run.status, 0) << run.err;
  // The stream is the source's bytes and a NUL, then for an include its name, a NUL, its bytes and
  // a NUL. The two files include each other: when source.S comes up again only its name is added,
  // which ends the cycle. The NULs are appended as characters because a string literal converted
  // from a pointer would stop at them.
  const std::string stream = std::string("#include \"worker.inc\"\n") + '\0' + "worker.inc" + '\0' +
                             "#include \"source.S\"\nfirst" + '\0' + "source.S" + '\0';
  // A source without includes is its bytes and one NUL. Two spaces stand between digest and name,
  // and the lines keep the order of the arguments.
  EXPECT_EQ(run.out, hex_of(stream) + "  " + source + "\n" + hex_of(std::string("nop\n") + '\0') + "  " +
                         plain + "\n");
}

TEST(Fingerprint, ListsTheFilesThatWentIntoEachFingerprint) {
  TempDir temp;
  temp.write("a.S", "#include \"b.inc\"\n");
  temp.write("b.inc", "b");
  const auto run = dovra_elf_command({"fingerprint", "--list", (temp / "a.S").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The listed paths are canonical, so the expected ones must be too; they would differ where the
  // temporary directory is reached through a link.
  const auto dir = std::filesystem::canonical(temp.path()).string();
  EXPECT_TRUE(run.out.ends_with("\n  " + dir + "/a.S\n  " + dir + "/b.inc\n")) << run.out;
}

TEST(Options, AreReadAsGnuToolsReadThem) {
  TempDir temp;
  temp.write("a.S", "#include \"b.inc\"\n");
  temp.write("b.inc", "b");
  const auto source = (temp / "a.S").string();
  // The output of the fully spelled command is the reference that the shorter spellings below must
  // match byte for byte.
  const auto full =
      dovra_elf_command({"fingerprint", "--list", "--include-dir", temp.path().string(), source});
  ASSERT_EQ(full.status, 0) << full.err;
  // Unambiguous prefixes, joined values, options after
  // operands, and "--" before an operand that looks like an option.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"fingerprint", "--li", "--inc=" + temp.path().string(), source},
           {"fingerprint", source, "-I" + temp.path().string(), "--list"},
           {"fingerprint", "--list", "-j1", "-I", temp.path().string(), "--", source}}) {
    const auto run = dovra_elf_command(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // The -j1 of the last spelling must not show in the output either.
    EXPECT_EQ(run.out, full.out) << args[1];
  }
}

TEST(Fingerprint, EscapesNamesAsSha256sumDoes) {
  TempDir temp;
  // The name holds a single backslash. Its line is expected to start with a backslash, which marks
  // it as escaped, and to show the one in the name doubled.
  temp.write("back\\slash.S", "x");
  const auto run = dovra_elf_command({"fingerprint", (temp / "back\\slash.S").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("\\" + hex_of(std::string("x") + '\0') + "  ")) << run.out;
  EXPECT_NE(run.out.find("back\\\\slash.S"), std::string::npos) << run.out;
}

TEST(Fingerprint, WritesADependencyFileMakeAndNinjaRead) {
  TempDir temp;
  // The space, the # and the $ in this path each mean something in a makefile, so a plain copy of
  // the name would be misread.
  temp.write("dir with space/k#1$.S", "#include \"h.inc\"\n");
  temp.write("dir with space/h.inc", "h");
  const auto depfile = (temp / "k.d").string();
  const auto run = dovra_elf_command({"fingerprint", "--depfile", depfile, "--target", "out/k.fp",
                                      (temp / "dir with space/k#1$.S").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto dir = std::filesystem::canonical(temp.path()).string();
  // A space and a # take a backslash, while a $ is doubled.
  const std::string k = dir + "/dir\\ with\\ space/k\\#1$$.S", h = dir + "/dir\\ with\\ space/h.inc";
  // After the rule, each file gets an empty rule of its own. Without these, make would stop with
  // an error once a listed file had been deleted or renamed.
  EXPECT_EQ(read_file(depfile), "out/k.fp: \\\n  " + k + " \\\n  " + h + "\n\n" + k + ":\n\n" + h + ":\n");
}

TEST(Fingerprint, ReportsWhatFailedAndWhy) {
  TempDir temp;
  const auto missing = (temp / "missing.S").string();
  const auto run = dovra_elf_command({"fingerprint", missing});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dovra-elf: fingerprint: '" + missing + "': No such file or directory\n");
  // Linux lets a directory be opened for reading and fails only the read, so this covers a
  // different failure from the missing file above.
  temp.mkdir("dir.S");
  const auto directory = dovra_elf_command({"fingerprint", (temp / "dir.S").string()});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "dovra-elf: fingerprint: '" + (temp / "dir.S").string() + "': Is a directory\n");
}

TEST(Fingerprint, GoesOnAfterASourceFailsAndKeepsTheOldDepfile) {
  TempDir temp;
  temp.write("a.S", "a");
  temp.write("c.S", "c");
  const auto depfile = temp.write("k.d", "old\n");
  // b.S is never written. It stands between two good sources, so the digest of c.S shows that the
  // run went on after the failure.
  const auto a = (temp / "a.S").string(), b = (temp / "b.S").string(), c = (temp / "c.S").string();
  const auto run =
      dovra_elf_command({"fingerprint", "--depfile", depfile.string(), "--target", "k", a, b, c});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, hex_of(std::string("a") + '\0') + "  " + a + "\n" + hex_of(std::string("c") + '\0') +
                         "  " + c + "\n");
  EXPECT_EQ(run.err, "dovra-elf: fingerprint: '" + b + "': No such file or directory\n");
  // A new list would lack b.S and whatever it includes, so the previous dependency file has to
  // stay as it was.
  EXPECT_EQ(read_file(depfile), "old\n");
}

TEST(Fingerprint, NamesReachTheTerminalEscaped) {
  TempDir temp;
  // Escape sequences that would set a terminal's title and clear its screen, then a carriage
  // return and 0xff, a byte that never occurs in UTF-8.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\r\xff.S";
  temp.write(hostile, "x");
  // Only the first of the two names exists, so a single run puts the same bytes through both the
  // output and the error message.
  const auto run =
      dovra_elf_command({"fingerprint", (temp / hostile).string(), (temp / ("gone" + hostile)).string()});
  EXPECT_EQ(run.status, 1);
  // In its output a name is escaped as sha256sum escapes it, and every other
  // control character and byte that is not UTF-8 as \xHH; in a message, each of
  // them is shown as \xHH.
  EXPECT_EQ(run.out, "\\" + hex_of(std::string("x") + '\0') + "  " + (temp / "").string() +
                         "\\x1b]0;owned\\x07\\x1b[2J\\r\\xff.S\n");
  // The carriage return tells the two styles apart: \r in the output above, \x0d in this message.
  EXPECT_EQ(run.err, "dovra-elf: fingerprint: '" + (temp / "").string() +
                         "gone\\x1b]0;owned\\x07\\x1b[2J\\x0d\\xff.S': No such file or directory\n");
}

// A file is never held whole, whatever the shape of its lines. The files are
// written and hashed here in pieces: the child's peak memory counts this
// process's too until it starts the command.
TEST(Fingerprint, MemoryStaysBoundedForFilesWithoutLineFeeds) {
  TempDir temp;
  const auto sparse = temp.write("no-line-feed.S", "");
  // Growing the file this way fills it with zeros, 256 MiB in a single line; on most file systems
  // it takes up hardly any disk space.
  std::filesystem::resize_file(sparse, std::uintmax_t{256} << 20);
  const auto spaced = temp.write("spaces.S", "");
  const std::string piece(1u << 20, ' ');
  {
    // The inner block closes the stream, so that everything is written out before the command
    // reads the file.
    std::ofstream out(spaced, std::ios::binary);
    for (int i = 0; i < 100; ++i) out << piece;
    // The directive follows 100 MiB of spaces on the same line and must still be found, since
    // blanks may stand before a #include.
    out << "#include \"x\"\n";
  }
  temp.write("x", "x");
  const auto run = dovra_elf_command({"fingerprint", sparse.string(), spaced.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The limit is 64 MiB and the shorter of the two long lines is 100 MiB, so holding either one
  // whole would exceed it.
  EXPECT_LT(run.max_rss_kib, 64 * 1024) << "the walk held a line whole";

  dovra_elf::Sha256 zeros, spaces;
  const std::string zero_piece(1u << 20, '\0');
  for (int i = 0; i < 256; ++i) zeros.update(zero_piece);
  // The length is given because a view made from the pointer alone would end at the NUL and add
  // nothing.
  zeros.update(std::string_view("\0", 1));
  for (int i = 0; i < 100; ++i) spaces.update(piece);
  // Completes the second stream: the end of the long line and a NUL, then the name x and its
  // content x, each with a NUL after it.
  spaces.update(std::string("#include \"x\"\n") + '\0' + "x" + '\0' + "x" + '\0');
  EXPECT_EQ(run.out, dovra_elf::Sha256::hex(zeros.finalize()) + "  " + sparse.string() + "\n" +
                         dovra_elf::Sha256::hex(spaces.finalize()) + "  " + spaced.string() + "\n");
}

// The base follows VALUE and not ALIGNMENT: 17 with 0x10 prints 32 in decimal, and 0x4c0dc with 16
// prints 0x4c0e0.
TEST(Align, PrintsTheAlignedValueInTheBaseItWasGiven) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Arguments that cannot be read as numbers end with status 2, while numbers that cannot be
  // aligned end with 1. "-1" is taken as an option. The twenty nines with an x are both too large
  // and malformed, and the malformed text is what gets reported.
  const Case cases[] = {
      {{"align", "0x4c0dc", "16"}, 0, "0x4c0e0\n", ""},
      {{"align", "17", "0x10"}, 0, "32\n", ""},
      {{"align", "18446744073709551615", "1"}, 0, "18446744073709551615\n", ""},
      {{"align", "0xfffffffffffffff1", "16"},
       1,
       "",
       "dovra-elf: align: 0xfffffffffffffff1 rounded up to a multiple of 16 does not fit in 64 bits\n"},
      {{"align", "8", "12"}, 1, "", "dovra-elf: align: 12 is not a power of two\n"},
      {{"align", "-1", "16"},
       2,
       "",
       "dovra-elf: align: invalid option -- '1'\nTry 'dovra-elf align --help' for more information.\n"},
      {{"align", "18446744073709551616", "16"},
       2,
       "",
       "dovra-elf: align: '18446744073709551616' is too large (at most 18446744073709551615)\n"},
      {{"align", "16", "0x10000000000000000"},
       2,
       "",
       "dovra-elf: align: '0x10000000000000000' is too large (at most 18446744073709551615)\n"},
      {{"align", "99999999999999999999x", "16"},
       2,
       "",
       "dovra-elf: align: '99999999999999999999x' is not a decimal or 0x-hexadecimal number\n"},
      {{"align", "1"},
       2,
       "",
       "dovra-elf: align: needs VALUE and ALIGNMENT\nTry 'dovra-elf align --help' for more information.\n"},
  };
  for (const Case& c : cases) {
    const auto run = dovra_elf_command(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[1];
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(Patch, AppliesEveryRelocationAndKeepsTheFileMode) {
  TempDir temp;
  // The length is passed because the data starts with NUL bytes, which would otherwise end the
  // string at once.
  const auto image = temp.write("section.bin", std::string("\x00\x00\xF0\xFF\x00\xF0\xF0\xFF\xAA\xAA", 10));
  // An unusual mode, so that a file newly made with default permissions would be noticed.
  chmod(image.c_str(), 0640);
  const auto run = dovra_elf_command({"patch", image.string(), "--reloc", "0:3:0xABCDE",
                                      "--reloc=4:9:0x50000", "--reloc", "8:2:0x1234", "--base", "0x4c000"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Words are little-endian. The first goes from 0xFFF00000 to 0xFFFABCDE: its low 20 bits take
  // the value and the upper 12 are kept. The last relocation writes 0x1234 as the bytes 34 12.
  EXPECT_EQ(read_file(image), std::string("\xDE\xBC\xFA\xFF\x00\xF0\xF1\xFF\x34\x12", 10));
  struct stat st {};
  stat(image.c_str(), &st);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(Patch, ARefusedRelocationLeavesTheFileByteIdentical) {
  TempDir temp;
  const std::string original("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  const auto image = temp.write("section.bin", original);
  const auto link = temp.symlink("section.bin", "link.bin");
  struct Case {
    std::vector<std::string> relocs;
    std::string why;
  };
  // Two cases put valid relocations before the refused one, so writing them one by one would
  // already have changed the file. In the first, 0x100000 is reported as 0x40000, a quarter of it.
  // In the second, offset 6 leaves only two of the section's eight bytes.
  const Case cases[] = {
      {{"0:7:0x100000"}, "relocation 1 (0:7:0x100000): unrepresentable relocation type 7 value 0x40000"},
      {{"0:4:1", "4:2:2", "6:5:0"}, "relocation 3 (6:5:0): relocation outside section"},
      {{"0:4:1", "0:12:0"}, "relocation 2 (0:12:0): unknown Ostrel relocation 12"},
  };
  for (const Case& c : cases) {
    // The link leads to the same image, so both names must give the same refusal, with the name as
    // it was typed in the message.
    for (const auto& target : {image, link}) {
      std::vector<std::string> args{"patch", target.string()};
      for (const auto& r : c.relocs) args.insert(args.end(), {"--reloc", r});
      const auto run = dovra_elf_command(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "dovra-elf: patch: " + c.why + "; '" + target.string() + "' left unchanged\n");
      EXPECT_EQ(read_file(image), original);
    }
  }
  // Replacing the file under the link's name would have turned the link into a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 2)
      << "a temporary file was left";
}

TEST(Patch, ReadsRelocationsFromAFileOrStandardInput) {
  TempDir temp;
  const auto image = temp.write("section.bin", std::string(12, '\0'));
  // Covers what a relocation file may hold besides entries: a comment, an empty line, blanks or a
  // tab around an entry, and a carriage return at the end of a line.
  const auto relocs =
      temp.write("relocs.txt", "# offset:type:value\n\n  0:4:0x01020304\r\n\t4:3:0xABCDE  \n");
  const auto more = temp.write("more.txt", "8:2:0x1234\n");
  const auto run =
      dovra_elf_command({"patch", image.string(), "--relocs", relocs.string(), "--reloc=10:1:0x7f"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Entries from the file and from the command line are both applied: four bytes at offset 0,
  // 0xABCDE in the word at 4, and the single byte 7F at 10.
  EXPECT_EQ(read_file(image), std::string("\x04\x03\x02\x01\xDE\xBC\x0A\x00\x00\x00\x7F\x00", 12));
  // "-" stands for standard input, which is more.txt here. The image still holds the earlier
  // patches, so only the two bytes at offset 8 are looked at.
  const auto piped = dovra_elf_command({"patch", image.string(), "--relocs=-"}, more.string());
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(read_file(image).substr(8, 2), "\x34\x12");

  const auto bad = temp.write("bad.txt", "0:4:1\n\n0:4\n");
  const auto malformed = dovra_elf_command({"patch", image.string(), "--relocs", bad.string()});
  EXPECT_EQ(malformed.status, 1) << "a malformed file is bad data, not a bad command line";
  EXPECT_EQ(malformed.err, "dovra-elf: patch: " + bad.string() + ":3: takes OFFSET:TYPE:VALUE, not '0:4'\n");
  // Read afresh because the runs above have already changed the image.
  const std::string before = read_file(image);
  // The valid first entry must not reach the image, and the comment line counts towards the
  // reported line number 3.
  const auto refusing = temp.write("refusing.txt", "0:4:1\n# the next one is refused\n0:7:0x100000\n");
  const auto refused = dovra_elf_command({"patch", image.string(), "--relocs", refusing.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "dovra-elf: patch: " + refusing.string() +
                             ":3: unrepresentable relocation type 7 value 0x40000; '" + image.string() +
                             "' left unchanged\n");
  EXPECT_EQ(read_file(image), before);
}

// Types by name in any case, on the command line and in files, as by number;
// a name of no type is refused naming it; --list-types gives every name.
TEST(Patch, TakesRelocationTypesByNameOrNumber) {
  TempDir temp;
  const auto image = temp.write("section.bin", std::string("\x00\x00\xF0\xFF\x00\xF0\xF0\xFF\xAA\xAA", 10));
  // These are the same relocations as in the first patch test, with names in place of the types 3,
  // 9 and 2, so the same ten bytes must come out.
  const auto relocs = temp.write("relocs.txt", "4:r_ostrel_run:0x50000\n8:R_Ostrel_16:0x1234\n");
  const auto run = dovra_elf_command({"patch", image.string(), "--reloc", "0:R_OSTREL_IMM20:0xABCDE",
                                      "--relocs", relocs.string(), "--base", "0x4c000"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(image), std::string("\xDE\xBC\xFA\xFF\x00\xF0\xF1\xFF\x34\x12", 10));

  const std::string named_nothing =
      "'R_OSTREL_IMM22' names no relocation type; 'dovra-elf patch --list-types' lists them";
  const auto refused = dovra_elf_command({"patch", image.string(), "--reloc", "0:R_OSTREL_IMM22:1"});
  // The same wrong name gives status 2 on the command line but 1 in a file, where it counts as bad
  // data.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "dovra-elf: patch: --reloc: " + named_nothing + "\n");
  const auto bad = temp.write("bad.txt", "0:4:1\n0:R_OSTREL_IMM22:1\n");
  const auto in_file = dovra_elf_command({"patch", image.string(), "--relocs", bad.string()});
  EXPECT_EQ(in_file.status, 1);
  EXPECT_EQ(in_file.err, "dovra-elf: patch: " + bad.string() + ":2: " + named_nothing + "\n");
  EXPECT_EQ(read_file(image), std::string("\xDE\xBC\xFA\xFF\x00\xF0\xF1\xFF\x34\x12", 10));

  const auto listed = dovra_elf_command({"patch", "--list-types"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The expected list is built from the library's own table, with numbers below 10 padded to two
  // columns.
  std::string expected;
  for (const auto& [type, name] : dovra_elf::relocation_type_names())
    expected += (type < 10 ? " " : "") + std::to_string(type) + "  " + std::string(name) + "\n";
  EXPECT_EQ(listed.out, expected);
  // One line is spelled out in full, since the comparison above takes its names from the library
  // and would not notice a wrong one there.
  EXPECT_NE(listed.out.find("17  R_OSTREL_IMM21\n"), std::string::npos);
  // Listing the types takes no image, so naming one is a usage error.
  EXPECT_EQ(dovra_elf_command({"patch", "--list-types", "x.bin"}).status, 2);
}

TEST(Patch, PatchesTheFileALinkNamesAndKeepsTheLink) {
  TempDir temp;
  const auto image = temp.write("section.bin", std::string(4, '\0'));
  const auto link = temp.symlink("section.bin", "link.bin");
  // The link's target is a relative name, which is resolved from the directory the link is in and
  // not from where the command runs.
  ASSERT_EQ(dovra_elf_command({"patch", link.string(), "--reloc", "0:4:0x01020304"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(image), "\x04\x03\x02\x01");
}

TEST(Command, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  // The test creates none of the files named here, so each answer has to come from the command
  // line itself. 4294967295 is the largest 32-bit value, and 0x100000000 is one more. "--re" fits
  // both --reloc and --relocs and is refused, though --reloc, itself the start of --relocs, is
  // accepted as an exact name.
  const Case cases[] = {
      {{}, 2, "dovra-elf: usage: no command given"},
      {{"frobnicate"}, 2, "dovra-elf: usage: unknown command 'frobnicate'"},
      {{"patch", "x.bin"}, 2, "dovra-elf: patch: no --reloc or --relocs given"},
      {{"patch", "x.bin", "--reloc", "1:2"}, 2, "--reloc takes OFFSET:TYPE:VALUE, not '1:2'"},
      {{"patch", "x.bin", "--reloc", "1:0x100000000:3"}, 2, "is too large (at most 4294967295)"},
      {{"patch", "x.bin", "--base", "0x100000000", "--reloc", "0:0:0"},
       2,
       "is too large (at most 4294967295)"},
      {{"fingerprint"}, 2, "dovra-elf: fingerprint: no SOURCE given"},
      {{"fingerprint", "--depfile", "x.d", "a.S"}, 2, "--depfile and --target go together"},
      // As GNU tools answer them, with the way to the help.
      {{"fingerprint", "--bogus", "a.S"},
       2,
       "dovra-elf: fingerprint: unrecognized option '--bogus'\nTry 'dovra-elf fingerprint --help' for more "
       "information.\n"},
      {{"fingerprint", "--bogus=1", "a.S"}, 2, "unrecognized option '--bogus'"},
      {{"fingerprint", "-x", "a.S"}, 2, "invalid option -- 'x'\nTry 'dovra-elf fingerprint --help'"},
      {{"fingerprint", "-Lx", "a.S"}, 2, "invalid option -- 'L'"},
      {{"fingerprint", "--list=yes", "a.S"}, 2, "option '--list' doesn't allow an argument"},
      {{"fingerprint", "a.S", "--target"}, 2, "option '--target' requires an argument"},
      {{"fingerprint", "a.S", "-j"}, 2, "option requires an argument -- 'j'"},
      {{"patch", "x.bin", "--re=1"}, 2, "option '--re' is ambiguous; possibilities: '--reloc' '--relocs'"},
      {{"fingerprint", "--\x1b]0;t\x07", "a.S"}, 2, "unrecognized option '--\\x1b]0;t\\x07'"},
      {{"patch", "x.bin", "--base=0x100000000", "--reloc=0:0:0"}, 2, "is too large (at most 4294967295)"},
      {{"patch", "x.bin", "y.bin", "--reloc=0:0:0"}, 2, "one IMAGE only; 'y.bin' is a second"},
      {{"align", "--frob", "1", "2"}, 2, "dovra-elf: align: unrecognized option '--frob'"},
      {{"align", "5", "24"}, 1, "dovra-elf: align: 24 is not a power of two\n"},
      // A slip of the fingers gets the nearest name.
      {{"compil"}, 2, "unknown command 'compil'\ndid you mean 'compile'?\nTry 'dovra-elf --help'"},
      {{"fingreprint", "a.S"}, 2, "unknown command 'fingreprint'\ndid you mean 'fingerprint'?"},
      {{"fingerprint", "--lsit", "a.S"}, 2, "unrecognized option '--lsit'\ndid you mean '--list'?\nTry"},
      {{"patch", "x.bin", "--relcs=f"}, 2, "unrecognized option '--relcs'\ndid you mean '--relocs'?"},
      {{"link", "--gc-sectoins", "a.o"}, 2, "did you mean '--gc-sections'?"},
      {{"cache", "stat"}, 2, "unknown action 'stat'; did you mean 'stats'?"},
  };
  for (const Case& c : cases) {
    const auto run = dovra_elf_command(c.args);
    // The first case has no arguments, so there is no args[0] to print for it.
    EXPECT_EQ(run.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
  }
  // Only a close name is suggested.
  for (const auto& far : std::vector<std::vector<std::string>>{
           {"frobnicate"}, {"x"}, {"fingerprint", "--bogus", "a.S"}, {"align", "--frob", "1", "2"}}) {
    // These are still refused with status 2, but without a suggestion.
    const auto run = dovra_elf_command(far);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.find("did you mean"), std::string::npos) << run.err;
  }
  for (const auto& help : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"fingerprint", "--help"}, {"align", "-h"}, {"patch", "--help"}}) {
    const auto run = dovra_elf_command(help);
    EXPECT_EQ(run.status, 0);
    // Help that was asked for goes to standard output with status 0, unlike the usage errors
    // above, which are looked for on standard error.
    EXPECT_TRUE(run.out.starts_with("Usage: dovra-elf")) << run.out;
  }
  const auto version = dovra_elf_command({"--version"});
  EXPECT_EQ(version.status, 0);
  // As GNU tools give it: the name and version alone on the first line, then the licence.
  EXPECT_TRUE(version.out.starts_with("dovra-elf " DOVRA_ELF_VERSION "\n")) << version.out;
  // The newline in front makes sure that the licence starts a line of its own.
  EXPECT_NE(version.out.find("\nLicense Apache-2.0: "), std::string::npos) << version.out;
}

}  // namespace
