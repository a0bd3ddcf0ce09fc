#include <unistd.h>

#include <cerrno>
#include <dovra_elf/cache.hpp>

#include "arguments.hpp"
#include "depfile.hpp"
#include "files.hpp"
#include "key.hpp"
#include "run.hpp"
#include "store.hpp"

namespace dovra_elf {

namespace {

using cache_run::passing;
using cache_run::Ran;

// Every declared output; `missing` names the first that cannot be read.
std::optional<CacheEntry> collect(const KeyInputs& inputs, const cache_arguments::BaseDir& base, Ran& ran,
                                  std::optional<std::string>& missing) {
  CacheEntry entry;
  for (const std::string& output : inputs.outputs) {
    auto bytes = cache_files::read_file(output);
    if (!bytes) {
      missing = output;
      return std::nullopt;
    }
    if (inputs.dependency_file && output == inputs.dependency_file->path)
      *bytes = cache_depfile::stored({reinterpret_cast<const char*>(bytes->data()), bytes->size()}, base);
    entry.outputs.emplace_back(output, std::move(*bytes));
  }
  entry.out = std::move(ran.out);
  entry.err = std::move(ran.err);
  return entry;
}

// Writes every output where this compile declared it, leaving one that
// already holds those bytes untouched (so that later build steps do not
// rerun); false when one cannot be written (those before it are then new,
// and correct).
bool restore(const KeyInputs& inputs, const cache_arguments::BaseDir& base, const CacheEntry& entry) {
  if (entry.outputs.size() != inputs.outputs.size()) return false;
  for (std::size_t i = 0; i < inputs.outputs.size(); ++i) {
    std::span<const std::uint8_t> bytes = entry.outputs[i].second;
    std::optional<std::string> depfile;
    if (inputs.dependency_file && inputs.outputs[i] == inputs.dependency_file->path) {
      depfile = cache_depfile::restored(bytes, *inputs.dependency_file, base);
      if (!depfile) return false;
      bytes = std::span(reinterpret_cast<const std::uint8_t*>(depfile->data()), depfile->size());
    }
    if (!replace_file(inputs.outputs[i], bytes, {.unless_identical = true, .flush = false})) return false;
  }
  (void)write_all(passing(STDOUT_FILENO), "standard output", entry.out);
  (void)write_all(passing(STDERR_FILENO), "standard error", entry.err);
  return true;
}

// Why a lookup of `built` found nothing.
Explanation why_missed(const Cache& cache, const cache_key::BuiltKey& built, const CacheLookup& found) {
  if (found.remote_error) return {Explanation::Kind::RemoteError, found.remote_error->message()};
  const auto memo_dir = cache_store::memo_directory(cache.directory());
  for (const auto& identity : cache_key::earlier_identities(built.key.executable, memo_dir))
    if (const auto other = cache_key::with_identity(built, identity); other && *other != built.key.digest &&
                                                                       cache.holds(*other))
      return {Explanation::Kind::CompilerChanged, {}};
  return {Explanation::Kind::NoEntry, {}};
}

Result<Ran> run_command(const Compiled& compiled, const KeyInputs& inputs) {
  std::string executable = compiled.key.executable;
  if (executable.empty()) {
    auto resolved = cache_key::resolve_executable(inputs.command.front());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    executable = std::move(*resolved);
  }
  return cache_run::run(executable, inputs.command);
}

}  // namespace

Result<Compiled> compile(Cache& cache, const KeyInputs& inputs,
                         const std::function<void(const IncludeLookup&)>& on_lookup) {
  if (inputs.command.empty()) return std::unexpected(ElfError::io(ENOENT, "run", ""));
  Compiled compiled;
  if (!inputs.uncacheable.empty()) {
    compiled.explanation = {Explanation::Kind::Uncacheable, inputs.uncacheable};
    cache.count_uncacheable();
    auto ran = run_command(compiled, inputs);
    if (!ran) return std::unexpected(std::move(ran.error()));
    compiled.status = ran->status;
    return compiled;
  }
  const cache_arguments::BaseDir base(inputs.base_dir);
  auto built = cache_key::build_key(inputs, cache_store::memo_directory(cache.directory()), on_lookup);
  if (!built) {
    compiled.unkeyed = built.error();
    compiled.explanation = {Explanation::Kind::Unkeyed, built.error().message()};
  } else {
    compiled.key = built->key;
    const CacheLookup found = cache.lookup(compiled.key.digest);
    if (found.entry && restore(inputs, base, *found.entry)) {
      compiled.hit = true;
      compiled.explanation.kind = found.remote ? Explanation::Kind::RemoteHit : Explanation::Kind::LocalHit;
      return compiled;
    }
    compiled.explanation = why_missed(cache, *built, found);
  }
  // Without a key (a source or an extra file that cannot be read) the
  // compiler still runs, and says what it makes of it.
  auto ran = run_command(compiled, inputs);
  if (!ran) return std::unexpected(std::move(ran.error()));
  compiled.status = ran->status;
  if (!built || ran->status != 0) return compiled;
  std::optional<std::string> missing;
  if (const auto entry = collect(inputs, base, *ran, missing)) {
    cache.put(compiled.key.digest, *entry);
  } else {
    compiled.explanation = {Explanation::Kind::OutputMissing, *missing};
    cache.count_uncacheable();
  }
  return compiled;
}

}  // namespace dovra_elf
