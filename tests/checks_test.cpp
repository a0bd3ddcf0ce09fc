// The self-check executable: its table and the process as users run it.
#include "checks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "check_runner/check_runner.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

// Holds the self-check table against the source text it describes, runs the built executable with
// good and bad command lines, and runs one check inside this process. lines_of supplies the source
// lines for the table test, and a file that cannot be opened yields no lines, which that test then
// reports. checks_exe starts the executable, whose summary is compared with the table linked into
// this test. The IncludeCheck fixture points TMPDIR, which the whole process shares, at a fresh
// directory and puts the old value back after each test.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

TEST(CheckTable, RecordsWhereEachCheckNameStands) {
  const auto checks = dovra_elf::tests::checks();
  ASSERT_FALSE(checks.empty());
  const std::vector<std::string> lines = lines_of(DOVRA_ELF_SOURCE_ROOT "/crates/dovra-elf/src/lib.cpp");
  for (const check_runner::Descriptor& check : checks) {
    ASSERT_EQ(check.source_file, "crates/dovra-elf/src/lib.cpp");
    // The part after the first "::" is the function's name in the source: "tests::abc" gives
    // "abc".
    const std::string function(check.name.substr(check.name.find("::") + 2));
    // Stays "nowhere" when no line defines the function, so the comparison below fails with a
    // readable value.
    std::string found = "nowhere";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Lines and columns count from 1 and the end column is one past the name. "void " takes five
      // columns, so "void abc()" gives 6-9.
      if (lines[i].starts_with("void " + function + "()"))
        found = std::to_string(i + 1) + ":" + std::to_string(6) + "-" + std::to_string(6 + function.size());
    }
    EXPECT_EQ(std::to_string(check.start_line) + ":" + std::to_string(check.start_column) + "-" +
                  std::to_string(check.end_column),
              found)
        << check.name;
    EXPECT_EQ(check.end_line, check.start_line);
    // These two are assertions because the line number is used as an index next; a 0 would wrap
    // around and a number past the end would read outside the vector.
    ASSERT_GE(check.start_line, 1u);
    ASSERT_LE(check.start_line, lines.size());
    EXPECT_EQ(
        lines[check.start_line - 1].substr(check.start_column - 1, check.end_column - check.start_column),
        function);
  }
}

TEST(CheckTable, IsSortedByNameWithUniqueNames) {
  const auto checks = dovra_elf::tests::checks();
  // A strict less-than between neighbours proves both the order and that no name occurs twice.
  for (std::size_t i = 1; i < checks.size(); ++i) EXPECT_LT(checks[i - 1].name, checks[i].name);
}

// The list is taken by value so that the program's path can go in front of it without changing the
// caller's.
test_support::Finished checks_exe(std::vector<std::string> args) {
  args.insert(args.begin(), DOVRA_ELF_CHECKS_EXE);
  return test_support::run_process(args);
}

TEST(ChecksExecutable, RunsEveryCheckAndPasses) {
  const auto run = checks_exe({});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const auto& check : dovra_elf::tests::checks())
    EXPECT_NE(run.out.find("check " + std::string(check.name) + " ... ok\n"), std::string::npos)
        << check.name;
  EXPECT_NE(run.out.find(std::to_string(dovra_elf::tests::checks().size()) +
                         " passed; 0 failed; 0 ignored; 0 not selected"),
            std::string::npos)
      << run.out;
}

TEST(ChecksExecutable, AFullNameRunsThatCheckAlone) {
  const auto checks = dovra_elf::tests::checks();
  for (const auto& check : checks) {
    // With --exact one check runs and the others are counted as not selected, so a table of five
    // would report "1 passed" and "4 not selected".
    const auto run = checks_exe({"--exact", std::string(check.name)});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("check " + std::string(check.name) + " ... ok\n"), std::string::npos);
    EXPECT_NE(
        run.out.find("1 passed; 0 failed; 0 ignored; " + std::to_string(checks.size() - 1) + " not selected"),
        std::string::npos)
        << run.out;
  }
}

TEST(ChecksExecutable, RefusesAnUnknownOption) {
  const auto run = checks_exe({"--bogus"});
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("unknown option '--bogus'"), std::string::npos);
}

// The include check works in a scratch directory under TMPDIR; run it in this
// process against what another user could plant, and a TMPDIR that is missing.
class IncludeCheck : public testing::Test {
 protected:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. No value
  // in the optional means that TMPDIR was not set at all.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    saved_tmpdir_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", temp_.path().c_str(), 1);
  }
  // An unset variable is unset again rather than set to an empty value, since later tests and the
  // processes they start inherit this environment.
  void TearDown() override {
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // The failure message of the check, or "" when it passed.
  static std::string run_check() {
    for (const auto& check : dovra_elf::tests::checks()) {
      if (check.name != "tests::local_include_changes_invalidate_kernel_sources") continue;
      try {
        check.run();
        return "";
      } catch (const check_runner::Failure& failure) {
        // Only a check's own Failure becomes a message; another exception type leaves this
        // function and fails the test.
        return failure.message();
      }
    }
    // A renamed check ends here, so the tests below fail instead of passing without having run
    // anything.
    return "no such check";
  }

  // The name a scratch directory once had: the process id, which another
  // process (another PID namespace) can have too.
  std::filesystem::path predictable() const {
    return temp_ / ("dovra-elf-includes-" + std::to_string(getpid()));
  }

  // TMPDIR points here during a test, so an entry that the test did not make itself was left by
  // the check.
  test_support::TempDir temp_;
  // Where the planted links lead; it must stay empty, or the check wrote through one of them.
  test_support::TempDir elsewhere_;
  std::optional<std::string> saved_tmpdir_;
};

struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  std::string_view err;  // a part of stderr, when status is 101
};

// 18446744073709551616 is 2^64, one more than 64 bits hold. Arguments that are not options may be
// odd bytes or very long and still end with status 0; 100000 bytes stays under the limit Linux
// sets for one argument.
TEST(ChecksExecutable, HostileCommandLinesGetAClearMessageAndTheirStatus) {
  const CommandLineCase cases[] = {
      {{"--bogus"}, 101, "unknown option '--bogus'"},
      {{"--test-threads", "0"}, 101, "--test-threads needs a whole number from 1 up, not '0'"},
      {{"--test-threads", "-1"}, 101, "not '-1'"},
      {{"--test-threads", "many"}, 101, "not 'many'"},
      {{"--test-threads", "18446744073709551616"}, 101, "not '18446744073709551616'"},
      {{"--test-threads"}, 101, "--test-threads needs a value"},
      {{"--skip"}, 101, "--skip needs a value"},
      {{"-"}, 0, ""},
      {{"no such check"}, 0, ""},
      {{std::string("\xff\xfe\x01\x1b[31m")}, 0, ""},
      {{std::string(100000, 'x')}, 0, ""},
      {{"--\x1b]0;title\x07"}, 101, "unknown option '--\\x1b]0;title\\x07'"},
      {{"--test-threads", "1000"}, 0, ""},
  };
  for (const CommandLineCase& c : cases) {
    // Cut to 40 characters so that the 100000-byte argument does not flood a failure report.
    SCOPED_TRACE(c.args[0].substr(0, 40));
    const auto run = checks_exe(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.status == 101) {
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("Usage:"), std::string::npos);
    }
  }
}

TEST(ChecksExecutable, AFilterThatSelectsNothingReportsEveryCheckNotSelected) {
  const auto run = checks_exe({"selects-nothing"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("0 passed; 0 failed; 0 ignored; " +
                         std::to_string(dovra_elf::tests::checks().size()) + " not selected"),
            std::string::npos)
      << run.out;
}

TEST_F(IncludeCheck, PassesAndLeavesNothingBehind) {
  EXPECT_EQ(run_check(), "");
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

TEST_F(IncludeCheck, UsesTmpdirAsItIsAndNeverCreatesIt) {
  // Two levels are missing, so creating even the upper one would show up in temp_ below.
  const auto missing = temp_ / "missing" / "deeper";
  setenv("TMPDIR", missing.c_str(), 1);
  const std::string failure = run_check();
  EXPECT_NE(
      failure.find("create a scratch directory in \"" + missing.string() + "\": No such file or directory"),
      std::string::npos)
      << failure;
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
}

// Whatever waits at the name a scratch directory used to have (a link to
// another directory, a directory anyone can write to, FIFOs or links inside a
// directory of this user's) is neither used nor touched.
TEST_F(IncludeCheck, IgnoresWhatIsPlantedAtAPredictableName) {
  const auto victim = elsewhere_ / "victim";
  const std::function<void()> plants[] = {
      [&] { std::filesystem::create_directory_symlink(elsewhere_.path(), predictable()); },
      [&] {
        // An ASSERT in a lambda returns from the lambda only, and needs it to return void.
        ASSERT_EQ(mkdir(predictable().c_str(), 0777), 0);
        // The umask takes bits away from the mode given to mkdir, so the directory is opened to
        // everyone here.
        chmod(predictable().c_str(), 0777);
      },
      [&] {
        ASSERT_EQ(mkdir(predictable().c_str(), 0700), 0);
        // Opening a FIFO waits for the other end, so a check that used this one would hang rather
        // than pass.
        ASSERT_EQ(mkfifo((predictable() / "worker.inc").c_str(), 0600), 0);
        // The link dangles, since victim is not created: writing through it would make a file in
        // elsewhere_.
        std::filesystem::create_symlink(victim, predictable() / "source.S");
      },
  };
  for (std::size_t i = 0; i < std::size(plants); ++i) {
    SCOPED_TRACE(i);
    plants[i]();
    // symlink_status does not follow links, so a planted link is compared as a link and not as the
    // directory it names.
    const auto planted = std::filesystem::symlink_status(predictable()).type();
    EXPECT_EQ(run_check(), "");
    EXPECT_EQ(std::filesystem::symlink_status(predictable()).type(), planted);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.path()), {}), 1) << "something left";
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere_.path()));
    // For a link this removes the link alone. The name has to be free again before the next plant
    // can be made.
    std::filesystem::remove_all(predictable());
  }
}

}  // namespace
