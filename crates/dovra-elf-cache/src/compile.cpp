#include <unistd.h>

#include <cerrno>
#include <dovra_elf/cache.hpp>

#include "files.hpp"
#include "key.hpp"
#include "run.hpp"

namespace dovra_elf {

namespace {

using cache_run::passing;
using cache_run::Ran;

// Every declared output, or nullopt when one is missing or unreadable.
std::optional<CacheEntry> collect(const KeyInputs& inputs, Ran& ran) {
  CacheEntry entry;
  for (const std::string& output : inputs.outputs) {
    auto bytes = cache_files::read_file(output);
    if (!bytes) return std::nullopt;
    entry.outputs.emplace_back(output, std::move(*bytes));
  }
  entry.out = std::move(ran.out);
  entry.err = std::move(ran.err);
  return entry;
}

// Writes every output where this compile declared it; false when one cannot
// be written (those before it are then new, and correct).
bool restore(const KeyInputs& inputs, const CacheEntry& entry) {
  if (entry.outputs.size() != inputs.outputs.size()) return false;
  for (std::size_t i = 0; i < inputs.outputs.size(); ++i)
    if (!replace_file(inputs.outputs[i], entry.outputs[i].second, {.flush = false})) return false;
  (void)write_all(passing(STDOUT_FILENO), "standard output", entry.out);
  (void)write_all(passing(STDERR_FILENO), "standard error", entry.err);
  return true;
}

}  // namespace

Result<Compiled> compile(Cache& cache, const KeyInputs& inputs,
                         const std::function<void(const IncludeLookup&)>& on_lookup) {
  if (inputs.command.empty()) return std::unexpected(ElfError::io(ENOENT, "run", ""));
  Compiled compiled;
  auto key = cache.key(inputs, on_lookup);
  if (!key) compiled.unkeyed = key.error();
  if (key) {
    compiled.key = std::move(*key);
    if (const auto entry = cache.get(compiled.key.digest); entry && restore(inputs, *entry)) {
      compiled.hit = true;
      return compiled;
    }
  }
  // Without a key (a source or an extra file that cannot be read) the
  // compiler still runs, and says what it makes of it.
  std::string executable = compiled.key.executable;
  if (executable.empty()) {
    auto resolved = cache_key::resolve_executable(inputs.command.front());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    executable = std::move(*resolved);
  }
  auto ran = cache_run::run(executable, inputs.command);
  if (!ran) return std::unexpected(std::move(ran.error()));
  compiled.status = ran->status;
  if (key && ran->status == 0)
    if (const auto entry = collect(inputs, *ran)) cache.put(compiled.key.digest, *entry);
  return compiled;
}

}  // namespace dovra_elf
