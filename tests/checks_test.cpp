// The self-check executable: its table and the process as users run it.
#include "checks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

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
    const std::string function(check.name.substr(check.name.find("::") + 2));
    std::string found = "nowhere";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with("void " + function + "()"))
        found = std::to_string(i + 1) + ":" + std::to_string(6) + "-" + std::to_string(6 + function.size());
    }
    EXPECT_EQ(std::to_string(check.start_line) + ":" + std::to_string(check.start_column) + "-" +
                  std::to_string(check.end_column),
              found)
        << check.name;
    EXPECT_EQ(check.end_line, check.start_line);
    ASSERT_GE(check.start_line, 1u);
    ASSERT_LE(check.start_line, lines.size());
    EXPECT_EQ(
        lines[check.start_line - 1].substr(check.start_column - 1, check.end_column - check.start_column),
        function);
  }
}

TEST(CheckTable, IsSortedByNameWithUniqueNames) {
  const auto checks = dovra_elf::tests::checks();
  for (std::size_t i = 1; i < checks.size(); ++i) EXPECT_LT(checks[i - 1].name, checks[i].name);
}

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

}  // namespace
