#include <algorithm>
#include <dovra_elf/cache.hpp>

#include "arguments.hpp"
#include "cache_options.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "json.hpp"

namespace dovra_elf_cli {

namespace {

constexpr OptionSpec kOptions[] = {
    {"format", 0, "FORMAT", "with stats: text (default) or json"},
    kCacheDirOption,
    kMaxSizeOption,
};

[[noreturn]] void fail(const dovra_elf::ElfError& error) {
  throw Failure{kFailed, "cache", cache_problem(error)};
}

int stats(const dovra_elf::Cache& cache, bool json) {
  const auto stats = cache.stats();
  if (!stats) fail(stats.error());
  const std::pair<std::string_view, std::uint64_t> rows[] = {{"hits", stats->hits},
                                                             {"misses", stats->misses},
                                                             {"remote_hits", stats->remote_hits},
                                                             {"remote_errors", stats->remote_errors},
                                                             {"uncacheable", stats->uncacheable},
                                                             {"entries", stats->entries},
                                                             {"bytes", stats->bytes}};
  if (json) {
    std::string text = "{\"format\": \"dovra-elf/cache-stats\", \"version\": 1, \"directory\": " +
                       json_string(cache.directory().string());
    for (const auto& [name, value] : rows)
      text += ", \"" + std::string(name) + "\": " + std::to_string(value);
    print(text + "}\n");
    return 0;
  }
  std::string text =
      "directory      " + printable::escaped(cache.directory().string(), printable::Style::Quoted) + '\n';
  for (auto [name, value] : rows) {
    std::string label(name);
    std::ranges::replace(label, '_', ' ');
    text += label + std::string(15 - label.size(), ' ') + std::to_string(value) + '\n';
  }
  print(text);
  return 0;
}

int cache_main(const Arguments& arguments) {
  const auto& operands = arguments.operands();
  if (operands.size() != 1) throw Failure{kBadUsage, "cache", "give one of stats, trim and clear"};
  const std::string_view format = arguments.value("format").value_or("text");
  if (format != "text" && format != "json")
    throw Failure{kBadUsage, "cache", "--format takes text or json, not " + shown(format)};
  dovra_elf::Cache cache = open_cache(arguments, "cache");
  if (operands[0] == "stats") return stats(cache, format == "json");
  if (arguments.has("format")) throw Failure{kBadUsage, "cache", "--format goes with stats"};
  if (operands[0] == "trim") {
    if (auto trimmed = cache.trim(); !trimmed) fail(trimmed.error());
    return 0;
  }
  if (operands[0] == "clear") {
    if (auto cleared = cache.clear(); !cleared) fail(cleared.error());
    return 0;
  }
  throw Failure{kBadUsage, "cache", "unknown action " + shown(operands[0]) + "; give stats, trim or clear"};
}

}  // namespace

const CommandSpec kCacheCommand{
    "cache",
    "stats [--format text|json] [OPTIONS]\ntrim [OPTIONS]\nclear [OPTIONS]",
    "the kernel build cache's counters and size; evict; empty it",
    "stats: hits, misses, remote hits and errors, entries and bytes of the local\n"
    "store; trim: evict least recently used entries down to --max-size; clear:\n"
    "remove every entry and zero the counters.\n",
    kOptions,
    cache_main};

}  // namespace dovra_elf_cli
