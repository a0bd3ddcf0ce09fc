// A compiler as a program uses it: a command template, what else the cache's
// key must hold, and an optional cache in front of it.
#pragma once

#include <dovra_elf/cache.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dovra_elf {

struct Toolchain {
  // The compiler (found through PATH, run without a shell) and its arguments.
  // In each argument "<SOURCE>" stands for the source and "<OUTPUT>" for the
  // first output, e.g. {"gcc", "-c", "<SOURCE>", "-o", "<OUTPUT>"}.
  std::vector<std::string> command;
  std::vector<std::filesystem::path> include_dirs;  // where the key looks for quoted includes
  std::vector<std::string> env_names;               // variables whose values the key holds
  std::vector<std::filesystem::path> extra_files;   // files whose bytes the key holds
  std::string key_extra;                            // a free string the key holds
  // Without a cache the compiler always runs. A cache is used by one thread
  // at a time: share it between threads only under a lock.
  std::shared_ptr<Cache> cache;

  // Compiles `source` into `outputs` (at least one), as dovra_elf::compile
  // does when there is a cache. A compiler that exits non-zero is a Tool
  // error: ToolError's status is its exit status and its output what it
  // printed on standard error. What the compiler prints is handed back, never
  // printed. Io when the compiler cannot be started.
  [[nodiscard]] Result<Compiled> compile(const std::filesystem::path& source,
                                         const std::vector<std::string>& outputs,
                                         const std::function<void(const IncludeLookup&)>& on_lookup = {}) const;
};

}  // namespace dovra_elf
