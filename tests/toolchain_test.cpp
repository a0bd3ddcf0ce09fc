// Toolchain: a compiler command template run through the cache or without
// one, with real gcc; a failing compiler is a Tool error carrying its status
// and what it printed.
#include <gtest/gtest.h>

#include <dovra_elf/toolchain.hpp>
#include <memory>
#include <optional>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

using dovra_elf::Toolchain;
using test_support::TempDir;

// Each Fixture owns a fresh temporary directory, so the store inside it starts empty and no test
// sees another's entries.
struct Fixture {
  TempDir dir;
  std::shared_ptr<dovra_elf::Cache> cache;

  explicit Fixture(bool cached) {
    // The include sits in a separate directory, so this source assembles only when the -I path
    // reaches gcc.
    dir.write("kernel.S", "#include \"tile.inc\"\n.text\n.globl gemm\ngemm:\n  ret\n");
    dir.write("include/tile.inc", "  nop\n");
    dir.write("bad.S", "not_an_instruction r1\n");
    // Without a cache the pointer stays null, and gcc() hands that null on to the Toolchain.
    if (!cached) return;
    dovra_elf::CacheOptions options;
    options.directory = dir / "store";
    auto opened = dovra_elf::Cache::open(std::move(options));
    EXPECT_TRUE(opened) << opened.error().debug();
    cache = std::make_shared<dovra_elf::Cache>(std::move(*opened));
  }

  // Builds a new Toolchain per call; successive calls share only the cache pointer, so a hit on a
  // later call must come through the cache.
  Toolchain gcc() const {
    Toolchain toolchain;
    toolchain.command = {"gcc", "-c", "<SOURCE>", "-I", (dir / "include").string(), "-o", "<OUTPUT>"};
    toolchain.include_dirs = {dir / "include"};
    toolchain.cache = cache;
    return toolchain;
  }
};

TEST(Toolchain, CompilesWhatGccCompilesAndHitsThroughItsCache) {
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "with a cache" : "without a cache");
    Fixture f(cached);
    // Reference object made outside Toolchain from the same source and flags, for the comparison
    // below.
    const auto bare = test_support::run_process(
        {"/usr/bin/gcc", "-c", (f.dir / "kernel.S").string(), "-I", (f.dir / "include").string(), "-o",
         (f.dir / "bare.o").string()});
    ASSERT_EQ(bare.status, 0) << bare.err;
    // With a cache the rounds expect false then true: the first fills the store, the second hits.
    // Without one both expect false.
    for (const bool expect_hit : {false, cached}) {
      const std::string output = (f.dir / "kernel.o").string();
      // Otherwise the object left by the first round could satisfy the comparison even if a hit
      // wrote nothing.
      std::filesystem::remove(output);
      const auto compiled = f.gcc().compile(f.dir / "kernel.S", {output});
      ASSERT_TRUE(compiled) << compiled.error().debug();
      EXPECT_EQ(compiled->status, 0);
      EXPECT_EQ(compiled->hit, expect_hit);
      EXPECT_EQ(test_support::read_file(output), test_support::read_file(f.dir / "bare.o"));
    }
  }
}

TEST(Toolchain, AFailingCompilerIsAToolErrorWithItsStatusAndMessage) {
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "with a cache" : "without a cache");
    Fixture f(cached);
    const auto compiled = f.gcc().compile(f.dir / "bad.S", {(f.dir / "bad.o").string()});
    ASSERT_FALSE(compiled);
    ASSERT_EQ(compiled.error().kind(), dovra_elf::ElfError::Kind::Tool);
    const dovra_elf::ToolError* tool = compiled.error().tool_error();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->status, 1);
    EXPECT_EQ(tool->message, "gcc exited with status 1");
    EXPECT_NE(tool->output.find("not_an_instruction"), std::string::npos) << tool->output;
    if (cached) {
      // A failed compile must leave nothing in the store, or the failure could be replayed later.
      EXPECT_EQ(f.cache->stats()->entries, 0U);
    }
  }
}

TEST(Toolchain, ACompilerThatCannotStartIsAnIoError) {
  Fixture f(false);
  Toolchain missing;
  // The source does exist, so the missing program is what produces Io here, as opposed to Tool for
  // a compiler that ran and failed.
  missing.command = {"no-such-compiler", "<SOURCE>"};
  const auto compiled = missing.compile(f.dir / "kernel.S", {(f.dir / "k.o").string()});
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().kind(), dovra_elf::ElfError::Kind::Io);
}

}  // namespace
