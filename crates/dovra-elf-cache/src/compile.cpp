#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <dovra_elf/cache.hpp>

#include "key.hpp"
#include "run.hpp"

namespace dovra_elf {

namespace {

using cache_run::passing;
using cache_run::Ran;

// Every declared output, or nullopt when one is missing or unreadable, or
// when the record and the outputs together pass `max_size`: each output's
// size is checked before it is read.
std::optional<CacheEntry> collect(const KeyInputs& inputs, Ran& ran, std::uint64_t max_size) {
  if (!ran.recorded) return std::nullopt;
  std::uint64_t room = max_size - std::min<std::uint64_t>(max_size, ran.out.size() + ran.err.size());
  CacheEntry entry;
  for (const std::string& output : inputs.outputs) {
    auto bytes = read_regular_file(output, room);
    if (!bytes || bytes->size() > room) return std::nullopt;
    room -= bytes->size();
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
  auto ran = cache_run::run(executable, inputs.command, cache.max_size());
  if (!ran) return std::unexpected(std::move(ran.error()));
  compiled.status = ran->status;
  if (ran->status != 0) compiled.error_output.assign(ran->err.begin(), ran->err.end());
  if (key && ran->status == 0)
    if (const auto entry = collect(inputs, *ran, cache.max_size())) cache.put(compiled.key.digest, *entry);
  return compiled;
}

}  // namespace dovra_elf
