// The fingerprint walk over a few small files whose include lines the fuzzer
// chooses (cycles, self-includes, links and directories likely): it must end,
// and feed exactly the stream of a plain recursive walk of the same rules.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "fuzz_input.hpp"
#include <dovra_elf/lib.hpp>
#include "reference.hpp"

namespace {

namespace fs = std::filesystem;

// The files written afresh for each input. The walk starts at a.S, and the two under sub/ make
// names resolve against a different directory.
constexpr std::array<const char*, 5> kFiles{"a.S", "b.inc", "c.inc", "sub/d.inc", "sub/e.inc"};
// Some names resolve only from one place: d.inc and ../a.S from a file in sub/. Others name a
// directory or nothing, and link.inc and sub/../c.inc are second spellings of files already in the
// list.
constexpr std::array<const char*, 11> kNames{"a.S",         "b.inc",  "c.inc",       "sub/d.inc",
                                             "d.inc",       "../a.S", "link.inc",    "dir",
                                             "missing.inc", "",       "sub/../c.inc"};
// The two multi-byte entries are U+00A0 and U+3000 in UTF-8, which the include rules count as
// white space.
constexpr std::array<const char*, 6> kSpace{"", " ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\r"};

const fs::path& scratch() {
  static const fs::path dir = [] {
    // mkdtemp writes the chosen name over the XXXXXX in place, so the pattern must be a string of
    // its own.
    std::string pattern = (fs::temp_directory_path() / "dovra-elf-walk-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { fs::remove_all(scratch()); });
    return fs::path(pattern);
  }();
  return dir;
}

std::string line_for(fuzz::Input& in) {
  const std::uint8_t pick = in.byte();
  // One pick in four gives up to 11 raw bytes, which may hold line ends or broken UTF-8. The rest
  // give a well-formed include line, the same byte choosing its name.
  if (pick % 4 == 3) return std::string(in.bytes(in.byte() % 12));
  const auto space = [&] { return std::string(kSpace[in.byte() % kSpace.size()]); };
  return space() + "#" + space() + "include" + space() + "\"" + kNames[pick % kNames.size()] + "\"" + space();
}

std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Depth first: a file's bytes enter the stream, then for each include its name followed by that
// file's own walk. visited also cuts cycles, so the recursion is at most as deep as there are
// distinct files.
void reference_walk(const fs::path& path, std::vector<std::string>& visited, std::string& stream) {
  // The canonical path is the identity, so b.inc reached through link.inc counts as the same file.
  const std::string canonical = fs::canonical(path).string();
  if (std::find(visited.begin(), visited.end(), canonical) != visited.end()) return;
  visited.push_back(canonical);
  const std::string bytes = read_all(path);
  stream += bytes + '\0';
  for (const std::string& name : fuzz::include_names(bytes)) {
    // Names resolve beside the path as it was reached, not beside its canonical form.
    const fs::path include = path.parent_path() / name;
    std::error_code error;
    if (!fs::is_regular_file(include, error)) continue;
    // The name goes in even when the file was read before. An a.S that only includes itself gives
    // its bytes, a NUL, "a.S" and a NUL, and the nested call adds nothing.
    stream += name + '\0';
    reference_walk(include, visited, stream);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const fs::path& root = scratch();
  // The directory outlives each run, so it is emptied first: the result then depends on this input
  // alone, and create_symlink below would throw if link.inc were still there.
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  fs::create_directories(root / "sub");
  fs::create_directories(root / "dir");
  fs::create_symlink("b.inc", root / "link.inc");
  for (const char* file : kFiles) {
    std::string text;
    for (int lines = in.byte() % 6; lines > 0; --lines)
      text += line_for(in) + (in.byte() % 5 ? "\n" : "\r\n");
    std::ofstream(root / file, std::ios::binary) << text;
  }

  std::vector<std::string> expected_visited;
  std::string stream;
  reference_walk(root / "a.S", expected_visited, stream);
  dovra_elf::Sha256 expected;
  expected.update(stream);

  dovra_elf::Sha256 digest;
  dovra_elf::VisitedSet visited;
  fuzz::require(dovra_elf::hash_local_source(digest, root / "a.S", visited).has_value());
  fuzz::require(digest.finalize() == expected.finalize());
  // The comparison is of sequences, so the files must match in the order they were read as well as
  // by name.
  fuzz::require(std::vector<std::string>(visited.begin(), visited.end()) == expected_visited);
  return 0;
}
