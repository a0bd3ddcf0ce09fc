// What gcc-style arguments say beyond the public read_compiler_command: the
// dependency output asked for, the search directories, and paths under a base
// directory as the key, the manifests and the stored dependency files see
// them: relative to the working directory, so that checkouts at different
// places share entries.
#pragma once

#include <dovra_elf/cache.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "depend.hpp"

namespace dovra_elf::cache_arguments {

// The working directory as a compiler names it: $PWD when that names it
// (gcc takes it for the directory it writes into debug information), else
// the directory with every link resolved; empty when neither can be found.
[[nodiscard]] std::filesystem::path working_directory();

class BaseDir {
 public:
  // `dir` empty: nothing is rewritten.
  explicit BaseDir(const std::filesystem::path& dir);
  // `path` relative to the working directory when it is absolute and lies
  // under the base directory.
  [[nodiscard]] std::optional<std::string> relative(std::string_view path) const;
  // A path relative() made, absolute again under this working directory.
  [[nodiscard]] std::string absolute(std::string_view relative) const;

 private:
  std::filesystem::path dir_, cwd_;
};

// What gcc-style arguments ask of dependency output: a file (-MD or -MMD,
// -MF, -Wp,-MD,FILE), dependencies only (-M or -MM without -MD), or none.
[[nodiscard]] cache_depend::DependencyRequest dependency_request(std::span<const std::string> arguments,
                                                                 std::string_view source);

// Where gcc-style arguments make the compiler look for files.
[[nodiscard]] cache_depend::Search search_of(std::span<const std::string> arguments);

// One argument as the key sees it: an absolute path under the base
// directory, alone or as the value joined to an option of the table
// (-I/abs/include), made relative.
[[nodiscard]] std::string keyed_argument(const std::string& argument, const BaseDir& base);

}  // namespace dovra_elf::cache_arguments
