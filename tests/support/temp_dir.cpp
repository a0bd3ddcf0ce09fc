/*
 * Each object owns one uniquely named directory, resolves the names it is given against it, and
 * deletes the whole tree on destruction. Returned paths therefore outlive their files if kept
 * longer than the object.
 */
#include "temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dovra-elf-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable string, which then holds
  // the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing a filesystem error from the
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view contents) const {
  const std::filesystem::path file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::filesystem::path TempDir::mkdir(std::string_view name) const {
  std::filesystem::create_directories(path_ / name);
  return path_ / name;
}

std::filesystem::path TempDir::symlink(std::string_view target, std::string_view name) const {
  // The target is stored as given: a relative one resolves from the link's own directory and need
  // not exist.
  std::filesystem::create_symlink(target, path_ / name);
  return path_ / name;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  // A missing or empty file yields an empty string.
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace test_support
