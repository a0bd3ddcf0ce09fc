/*
 * Writes trees of synthetic source files for the benchmarks to read and returns the path to start
 * from, a file or a directory. The text comes from a seeded generator, so the same arguments yield
 * the same bytes on each run. Large or numerous files are written only when their size on disk
 * differs from the size wanted, which lets later runs skip the writing; a few small files, such as
 * the lists, are rewritten each time. hostile_line alone returns text and touches no disk.
 */
#include "trees.hpp"

#include <fstream>
#include <string>

namespace bench {
namespace {

// Assembly-like text: instructions, comments, directives, some indentation.
std::string filler(std::size_t size, unsigned seed) {
  static const char* const kLines[] = {
      "    add     r1, r2, r3          // accumulate\n",
      "    ld.w    r4, [r5 + 0x40]\n",
      "loop_%:\n",
      "    mul.f32 v0, v1, v2\n",
      "#define TILE 64\n",
      "    br.nz   r7, loop_%          # back edge\n",
      "\n",
      "    st.w    [r6 + 0x80], r4     /* spill */\n",
  };
  std::string text;
  text.reserve(size + 64);
  for (;;) {
    // Unsigned overflow wraps by definition, so a seed gives the same lines everywhere. The choice
    // uses bits from 16 up because the low bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    const std::string_view line = kLines[(seed >> 16) % 8];
    // Stops while at least one byte is free for the final line feed. With 100 wanted and 70 used,
    // a line of 30 is refused, and 29 spaces and the line feed fill the rest. The size must be at
    // least 1, or the subtraction below wraps.
    if (text.size() + line.size() >= size) break;
    text += line;
  }
  // Whole lines only, padded to the size: no comment is cut open.
  text.append(size - text.size() - 1, ' ');
  return text + '\n';
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string include_line(const std::string& name) {
  return "#include \"" + name + "\"\n";
}

bool exists_with_size(const std::filesystem::path& path, std::size_t size) {
  std::error_code error;
  // A missing file sets error instead of throwing, and counts as a mismatch. Content isn't
  // compared: after a change to the text that keeps the sizes, old trees stay until deleted.
  return std::filesystem::file_size(path, error) == size && !error;
}

}  // namespace

std::filesystem::path large_tree(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kLargeFiles; ++i) {
    const auto path = dir / ("part" + std::to_string(i) + ".S");
    std::string text = i + 1 < kLargeFiles ? include_line("part" + std::to_string(i + 1) + ".S") : "";
    // The include line counts towards the size, so each part is exactly kLargeFileSize bytes.
    text += filler(kLargeFileSize - text.size(), static_cast<unsigned>(i));
    if (!exists_with_size(path, text.size())) write(path, text);
  }
  return dir / "part0.S";
}

std::filesystem::path small_tree(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // A binary tree in heap order: k0 includes k1 and k2, k1 includes k3 and k4. Each file but k0 is
  // included exactly once.
  for (int i = 0; i < kSmallFiles; ++i) {
    const auto path = dir / ("k" + std::to_string(i) + ".inc");
    std::string text;
    for (const int child : {2 * i + 1, 2 * i + 2})
      if (child < kSmallFiles) text += include_line("k" + std::to_string(child) + ".inc");
    text += filler(4096 - text.size(), static_cast<unsigned>(i));
    if (!exists_with_size(path, text.size())) write(path, text);
  }
  return dir / "k0.inc";
}

std::filesystem::path chain(const std::filesystem::path& dir, int depth) {
  std::filesystem::create_directories(dir);
  // Depth 3 gives c0 including c1, c1 including c2, and c2 holding only the end line.
  for (int i = 0; i < depth; ++i) {
    const std::string text =
        i + 1 < depth ? "#include \"c" + std::to_string(i + 1) + ".inc\"\nlevel\n" : "end\n";
    const auto path = dir / ("c" + std::to_string(i) + ".inc");
    if (!exists_with_size(path, text.size())) write(path, text);
  }
  return dir / "c0.inc";
}

std::filesystem::path separate_large_files(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kLargeFiles; ++i) {
    const auto path = dir / ("p" + std::to_string(i) + ".S");
    if (!exists_with_size(path, kLargeFileSize))
      write(path, filler(kLargeFileSize, static_cast<unsigned>(100 + i)));
  }
  return dir;
}

std::filesystem::path many_sources(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    std::string source;
    for (int k = 0; k < 10; ++k) {
      const std::string include = "s" + std::to_string(i) + "_" + std::to_string(k) + ".inc";
      source += include_line(include);
      const std::string text = filler(1024, static_cast<unsigned>(i * 10 + k));
      if (!exists_with_size(dir / include, text.size())) write(dir / include, text);
    }
    source += filler(2048, static_cast<unsigned>(i));
    const auto path = dir / ("s" + std::to_string(i) + ".S");
    if (!exists_with_size(path, source.size())) write(path, source);
  }
  return dir;
}

std::filesystem::path wide_source(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir / "i");
  std::string source, list = "wide.S\n";
  for (int i = 0; i < count; ++i) {
    const std::string include = "i/" + std::to_string(i);
    source += include_line(include);
    list += include + '\n';
    const std::string text = filler(1024, static_cast<unsigned>(i));
    if (!exists_with_size(dir / include, text.size())) write(dir / include, text);
  }
  if (!exists_with_size(dir / "wide.S", source.size())) write(dir / "wide.S", source);
  // This list names wide.S and its includes, relative to dir, while wide.txt names the source
  // alone. Includes left by an earlier run with a larger count stay on disk but are not listed.
  write(dir / "files.txt", list);
  write(dir / "wide.txt", "wide.S\n");
  return dir;
}

std::filesystem::path one_file_sources(const std::filesystem::path& dir, int count) {
  std::filesystem::create_directories(dir);
  std::string list;
  for (int i = 0; i < count; ++i) {
    const std::string name = "s" + std::to_string(i) + ".S";
    list += name + '\n';
    const std::string text = filler(1024, static_cast<unsigned>(i));
    if (!exists_with_size(dir / name, text.size())) write(dir / name, text);
  }
  write(dir / "sources.txt", list);
  return dir;
}

std::string hostile_line(std::size_t size) {
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) text += "\xC3\xA9#include ";
  // Each unit is 11 bytes, so the loop can overshoot by up to 10, which the reserve allows for;
  // the cut to the exact size may fall inside a unit. No line feed is added, so the text stays one
  // line.
  text.resize(size);
  return text;
}

std::filesystem::path long_lines(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto sparse = dir / "no-line-feed.S";
  if (!exists_with_size(sparse, std::size_t{256} << 20)) {
    write(sparse, "");
    // The grown part reads back as zero bytes and, where the file system supports holes, takes
    // almost no disk.
    std::filesystem::resize_file(sparse, std::size_t{256} << 20);
  }
  const std::string include = include_line("spaces.inc");
  const auto spaces = dir / "spaces.S";
  // The size is checked first so that the 100 MiB string is built only when needed. The spaces and
  // the include share one line.
  if (!exists_with_size(spaces, (std::size_t{100} << 20) + include.size()))
    write(spaces, std::string(std::size_t{100} << 20, ' ') + include);
  write(dir / "spaces.inc", "included\n");
  return dir;
}

}  // namespace bench
