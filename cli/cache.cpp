#include <algorithm>
#include <dovra_elf/cache.hpp>
#include <iostream>

#include "arguments.hpp"
#include "cache_options.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "json.hpp"

namespace dovra_elf_cli {

namespace {

constexpr std::string_view kCacheUsageHead =
    "Usage: dovra-elf cache stats [--format text|json] [OPTIONS]\n"
    "       dovra-elf cache trim [OPTIONS]\n"
    "       dovra-elf cache clear [OPTIONS]\n"
    "\n"
    "stats: hits, misses, remote hits and errors, entries and bytes of the local\n"
    "store; trim: evict least recently used entries down to --max-size; clear:\n"
    "remove every entry and zero the counters.\n"
    "\n"
    "  --format FORMAT        text (default) or json\n";

constexpr OptionSpec kOptions[] = {kHelpOption, kCacheDirOption, kMaxSizeOption, {"format", 0, true}};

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
                                                             {"entries", stats->entries},
                                                             {"bytes", stats->bytes}};
  if (json) {
    std::cout << "{\"format\": \"dovra-elf/cache-stats\", \"version\": 1, \"directory\": "
              << json_string(cache.directory().string());
    for (const auto& [name, value] : rows) std::cout << ", \"" << name << "\": " << value;
    std::cout << "}\n";
    return 0;
  }
  std::cout << "directory      " << cache.directory().string() << '\n';
  for (auto [name, value] : rows) {
    std::string label(name);
    std::ranges::replace(label, '_', ' ');
    std::cout << label << std::string(15 - label.size(), ' ') << value << '\n';
  }
  return 0;
}

}  // namespace

int cache_command(std::span<const std::string_view> args) {
  const std::string usage = std::string(kCacheUsageHead) +
                            std::string(kCacheOptionsUsage.substr(0, kCacheOptionsUsage.find("  --remote ")));
  const auto parsed = arguments_or_help("cache", kOptions, args, usage);
  if (!parsed) return 0;
  const auto& operands = parsed->operands();
  if (operands.size() != 1) throw Failure{kBadUsage, "cache", "give one of stats, trim and clear"};
  const std::string_view format = parsed->value("format").value_or("text");
  if (format != "text" && format != "json")
    throw Failure{kBadUsage, "cache", "--format takes text or json, not " + shown(format)};
  dovra_elf::Cache cache = open_cache(*parsed, "cache");
  if (operands[0] == "stats") return stats(cache, format == "json");
  if (parsed->has("format")) throw Failure{kBadUsage, "cache", "--format goes with stats"};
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

}  // namespace dovra_elf_cli
