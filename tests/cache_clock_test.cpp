// The file clock's edge: a file system stamps files from a coarse clock, so a
// header written in the very tick a compile (or a lookup) starts may have been
// written after the compiler looked, yet carries the start's own time. Such a
// header is never trusted: a compile that read it, or could have found it
// through -I and <...>, is not stored, and a lookup hashes it again however
// well its stat matches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "depend.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace depend = dovra_elf::cache_depend;
using dovra_elf::Compiled;
using test_support::TempDir;

// The newer of a file's modification and change times, which a compile's
// start is compared with.
std::int64_t stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return std::max(ns(st.st_mtim), ns(st.st_ctim));
}

// Waits until a file written now is stamped later than `path`, so that what
// was written before is a tick older than what comes next.
void pass_tick(const TempDir& dir, const std::filesystem::path& path) {
  const std::int64_t before = stamp_of(path);
  while (stamp_of(dir.write(".probe", "")) <= before) {
  }
}

// k.c includes <tile.h>, searched in a/ then b/; the compiler read b/tile.h.
struct Tree {
  TempDir dir;
  depend::Search search;
  depend::Reported reported;

  Tree() {
    dir.write("k.c", "#include <tile.h>\n");
    dir.mkdir("a");
    dir.write("b/tile.h", "#define TILE 16\n");
    search.include = {(dir / "a").string(), (dir / "b").string()};
    reported.read = {(dir / "k.c").string(), (dir / "b/tile.h").string()};
    pass_tick(dir, dir / "b/tile.h");
  }
};

TEST(FileClock, AHeaderStampedInTheTickTheCompileStartedIsNotStored) {
  // (what is written in the start's tick, whether it is the header read or one
  // that a place before it now holds)
  for (const std::string header : {"b/tile.h", "a/tile.h"}) {
    SCOPED_TRACE(header);
    Tree tree;
    const auto written = tree.dir.write(header, "#define TILE 99\n");
    const std::int64_t start = stamp_of(written);

    const auto same_tick = depend::record(tree.reported, tree.search, {}, start);
    EXPECT_EQ(same_tick.problem, Compiled::Uncached::Changed);
    EXPECT_EQ(same_tick.name, written.string());

    // Stamped before the start, it is what the compiler found.
    const auto tick_before = depend::record(tree.reported, tree.search, {}, start + 1);
    EXPECT_EQ(tick_before.problem, Compiled::Uncached::No) << tick_before.name;
  }
}

TEST(FileClock, AHeaderStampedInTheTickALookupStartedIsHashedAgain) {
  Tree tree;
  const auto recorded = depend::record(tree.reported, tree.search, {}, stamp_of(tree.dir / "b/tile.h") + 1);
  ASSERT_EQ(recorded.problem, Compiled::Uncached::No) << recorded.name;
  // Rewritten in place with the same size, and the set made to hold the stat it
  // now has: only its content tells the change.
  const auto header = tree.dir.write("b/tile.h", "#define TILE 99\n");
  struct stat st {};
  ASSERT_EQ(stat(header.c_str(), &st), 0);
  auto set = recorded.set;
  const auto held = std::ranges::find(set, header.string(), &dovra_elf::cache_manifest::Recorded::path);
  ASSERT_NE(held, set.end());
  held->state = dovra_elf::cache_manifest::state_of(st);

  depend::Memo same_tick;
  EXPECT_FALSE(depend::still_holds(set, stamp_of(header), same_tick));
  // A tick later, a stat that matches is trusted: that is what the rule is for.
  depend::Memo later;
  EXPECT_TRUE(depend::still_holds(set, stamp_of(header) + 1, later));
}

}  // namespace
