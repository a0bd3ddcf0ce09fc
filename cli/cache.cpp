/*
 * Runs the cache subcommand: it settles on one action, checks that the operands and options fit
 * it, and carries it out on the local store. cache_main gets the action from action_of; config,
 * show-config and stats of an absent store are answered before open_cache, and the rest work on
 * the opened Cache. Library errors pass through fail, which throws a Failure, so the code after a
 * check can use the result. Statistics leave through print_text or print_json.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dovra_elf/cache.hpp>

#include "arguments.hpp"
#include "cache_options.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "json.hpp"

namespace dovra_elf_cli {

namespace {

// Code below looks these options up by long name, so a rename here must be repeated there. The
// choices of format let the parser refuse other words before cache_main runs.
constexpr OptionSpec kOptions[] = {
    {"format", 0, "FORMAT", "with stats: text (default) or json", "text json"},
    {"show-stats", 's', "", "stats"},
    {"zero-stats", 'z', "", "zero"},
    {"cleanup", 'c', "", "trim"},
    {"clear", 'C', "", "clear"},
    {"show-config", 'p', "", "show-config: every setting's effective value\nand where it came from"},
    {"set-max-size", 'M', "SIZE", "config max_size SIZE"},
    {"verbose", 'v', "", "with stats: uncacheable compiles by reason and\nthe compression ratio"},
    {"evict-older-than", 0, "AGE", "with trim: evict every entry not used for AGE\n(seconds, or a number with s, m, h or d)"},
    kCacheDirOption,
    kMaxSizeOption,
    kRemoteOption,
    kSecretOption,
};

// Being noreturn, it lets callers dereference a result right after the check that calls it.
[[noreturn]] void fail(const dovra_elf::ElfError& error) {
  throw Failure{kFailed, "cache", cache_problem(error)};
}

// `part` of `whole` in percent, with two decimals.
std::string percent(std::uint64_t part, std::uint64_t whole) {
  // With nothing to divide by, as for the hit rate before any lookup, a dash stands in for a
  // number. Otherwise 1 of 3 gives "33.33 %".
  if (whole == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// The document is built in one string and printed once. The hits count includes the remote ones,
// so local_hits is the difference. Directory and server URLs go through json_string, as they may
// hold characters that need escaping.
void print_json(const std::filesystem::path& directory, const dovra_elf::CacheStats& stats) {
  // Version 1's fields first, in their order.
  const std::pair<std::string_view, std::uint64_t> counts[] = {{"hits", stats.hits},
                                                               {"misses", stats.misses},
                                                               {"remote_hits", stats.remote_hits},
                                                               {"remote_errors", stats.remote_errors},
                                                               {"entries", stats.entries},
                                                               {"bytes", stats.bytes},
                                                               {"local_hits", stats.hits - stats.remote_hits},
                                                               {"uncacheable", stats.uncacheable},
                                                               {"remote_rejected", stats.remote_rejected},
                                                               {"max_size", stats.max_size}};
  std::string text = "{\"format\": \"dovra-elf/cache-stats\", \"version\": 2, \"directory\": " +
                     json_string(directory.string());
  for (const auto& [name, value] : counts)
    text += ", \"" + std::string(name) + "\": " + std::to_string(value);
  text += ", \"servers\": [";
  for (std::size_t i = 0; i < stats.server_errors.size(); ++i)
    text += std::string(i == 0 ? "" : ", ") + "{\"url\": " + json_string(stats.server_errors[i].first) +
            ", \"errors\": " + std::to_string(stats.server_errors[i].second) + "}";
  print(text + "]}\n");
}

// `bytes` in B, KiB, MiB, GiB or TiB, with two decimals past B.
std::string human_size(std::uint64_t bytes) {
  constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The first division reaches KiB, and each further one moves up a unit: 1536 becomes 1.50 KiB.
  // The loop stops at TiB, the last unit, so larger sizes just show a bigger number there.
  for (value /= 1024; value >= 1024 && unit + 1 < std::size(kUnits); value /= 1024) ++unit;
  char text[32];
  // The unit is passed to %s by its data pointer, which works because the names in kUnits are
  // NUL-terminated literals.
  std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit].data());
  return text;
}

// AGE: seconds, or a number with s, m, h or d.
std::chrono::seconds age_argument(std::string_view text) {
  constexpr std::pair<char, std::int64_t> kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  std::int64_t factor = 1;
  for (const auto& [suffix, seconds] : kUnits)
    if (text.ends_with(suffix)) {
      factor = seconds;
      text.remove_suffix(1);
    }
  // The cap of 2^40 keeps the multiplication below in range: even in days, 2^40 times 86400 is
  // about 9.5e16, well inside a signed 64-bit count. "2h" gives 2 times 3600, or 7200 seconds.
  const std::uint64_t count = number_argument(text, "--evict-older-than", std::uint64_t{1} << 40);
  return std::chrono::seconds(static_cast<std::int64_t>(count) * factor);
}

void print_text(const dovra_elf::Cache& cache, const dovra_elf::CacheStats& stats, bool verbose) {
  const auto number = [](std::uint64_t n) { return std::to_string(n); };
  // Rows print in this order, and the indented labels split the hits above them. Uncacheable
  // compiles stay out of the hit rate, whose whole is hits plus misses. The directory is escaped
  // because a path may hold control characters.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"directory", printable::escaped(cache.directory().string(), printable::Style::Quoted)},
      {"hit rate", percent(stats.hits, stats.hits + stats.misses)},
      {"hits", number(stats.hits)},
      {"  local", number(stats.hits - stats.remote_hits)},
      {"  remote", number(stats.remote_hits)},
      {"misses", number(stats.misses)},
      {"uncacheable", number(stats.uncacheable)},
      {"remote errors", number(stats.remote_errors)},
      {"remote rejected", number(stats.remote_rejected)},
      {"entries", number(stats.entries)},
      {"size", human_size(stats.bytes)},
      {"limit", human_size(stats.max_size)},
      {"use", percent(stats.bytes, stats.max_size)},
  };
  if (verbose) {
    // The dash stays when the entries take no bytes, which avoids dividing by zero.
    char ratio[32] = "-";
    if (stats.bytes != 0)
      std::snprintf(ratio, sizeof ratio, "%.2f : 1", static_cast<double>(stats.payload_bytes) /
                                                       static_cast<double>(stats.bytes));
    rows.emplace_back("uncompressed", human_size(stats.payload_bytes));
    rows.emplace_back("compression", ratio);
    // Each reason gets a row of its own under the same label, with its count in front of the text.
    for (const auto& [reason, count] : stats.uncacheable_reasons)
      rows.emplace_back("uncacheable", number(count) + " " + printable::escaped(reason, printable::Style::Quoted));
  }
  for (const auto& [server, errors] : stats.server_errors)
    rows.emplace_back("errors",
                      number(errors) + " at " + printable::escaped(server, printable::Style::Quoted));
  std::string text;
  // Pads labels to a column of 17. The subtraction is unsigned, so a label longer than 17
  // characters would wrap to a huge count; the longest here, "remote rejected", has 15.
  for (const auto& [label, value] : rows) text += label + std::string(17 - label.size(), ' ') + value + '\n';
  print(text);
}

std::filesystem::path store_directory(const Arguments& arguments) {
  const auto dir = arguments.value("cache-dir");
  return dir ? std::filesystem::path(*dir) : dovra_elf::default_cache_directory();
}

// The command line's cache options go into the lookup, so the values returned take them into
// account.
std::vector<dovra_elf::ConfigValue> effective(const Arguments& arguments) {
  auto values = dovra_elf::effective_cache_config(cache_options(arguments, "cache"));
  if (!values) fail(values.error());
  return std::move(*values);
}

int config(const Arguments& arguments, std::span<const std::string_view> operands) {
  // The word config is itself the first operand, so two operands read a key and three set one.
  if (operands.size() < 2 || operands.size() > 3)
    throw Failure{kBadUsage, "cache", "config takes KEY, to read it, or KEY VALUE, to set it"};
  const std::filesystem::path dir = store_directory(arguments);
  if (operands.size() == 3) {
    if (auto set = dovra_elf::set_cache_config_value(dir, operands[1], operands[2]); !set) fail(set.error());
    return 0;
  }
  const auto keys = dovra_elf::cache_config_keys();
  // An unknown key must be refused here: the loop below would match nothing, print nothing and
  // still return 0.
  if (std::ranges::find(keys, operands[1]) == keys.end())
    fail(dovra_elf::ElfError::tool("unknown key '" + std::string(operands[1]) + "'"));
  for (const auto& value : effective(arguments)) {
    if (value.key != operands[1]) continue;
    if (value.value.empty()) return 1;  // nothing sets it, and it has no default
    print(printable::escaped(value.value, printable::Style::Lines) + "\n");
  }
  return 0;
}

// Prints one line per setting with its source in parentheses. The conditional space keeps two
// spaces before the parenthesis whether or not the value is empty.
int show_config(const Arguments& arguments) {
  std::string text;
  for (const auto& value : effective(arguments))
    text += std::string(value.key) + " = " + printable::escaped(value.value, printable::Style::Lines) +
            (value.value.empty() ? "" : " ") + " (" + printable::escaped(value.source, printable::Style::Lines) +
            ")\n";
  print(text);
  return 0;
}

// The action the operands name, or one of the short options other compiler
// caches take (-s, -z, -c, -C, -p, -M SIZE), as operands.
std::vector<std::string_view> action_of(const Arguments& arguments) {
  // The left names must match kOptions and the right ones kActions, as both are compared as text.
  constexpr std::pair<std::string_view, std::string_view> kShort[] = {
      {"show-stats", "stats"}, {"zero-stats", "zero"}, {"cleanup", "trim"},
      {"clear", "clear"},      {"show-config", "show-config"}};
  std::vector<std::vector<std::string_view>> given;
  for (const auto& [option, action] : kShort)
    if (arguments.has(option)) given.push_back({action});
  // -M 5G becomes the operands config, max_size and 5G, so it takes the same path as the
  // spelled-out action. Repeating -M still counts as one action, with the last size.
  if (const auto size = arguments.value("set-max-size")) given.push_back({"config", "max_size", *size});
  if (given.empty()) return arguments.operands();
  // Two different short actions, or one beside any operand, are refused rather than ranked, so -s
  // -z does neither.
  if (given.size() > 1 || !arguments.operands().empty())
    throw Failure{kBadUsage, "cache", "give one action: an operand, or one of -s, -z, -c, -C, -p and -M"};
  return given.front();
}

// The limit a store made now would have: --max-size, else $DOVRA_ELF_MAX_SIZE,
// else the user's or the system's config file, else the default.
std::uint64_t limit_without_store(const Arguments& arguments) {
  for (const auto& value : effective(arguments)) {
    if (value.key != "max_size") continue;
    const auto parsed = dovra_elf::parse_size(value.value);
    if (!parsed) throw Failure{kBadUsage, "cache", "--max-size: " + cache_problem(parsed.error())};
    return *parsed;
  }
  // Reached only when the effective settings hold no max_size entry at all.
  return dovra_elf::kDefaultMaxSize;
}

// stats of a store that is not there: said, and nothing created. JSON readers
// get the document an empty store gives.
int stats_without_store(const Arguments& arguments, const std::filesystem::path& dir,
                        std::string_view format) {
  if (format != "json") {
    print("no store at " + shown(dir.string()) + "\n");
    return 0;
  }
  dovra_elf::CacheStats empty;
  // Only the limit is filled in, so the document still reports the size a new store would be held
  // to.
  empty.max_size = limit_without_store(arguments);
  print_json(dir, empty);
  return 0;
}

// The checks run before the store is opened, so a command line they refuse changes nothing in it.
// Their order matters: operands[0] is read only once the list is known not to be empty.
int cache_main(const Arguments& arguments) {
  const std::vector<std::string_view> operands = action_of(arguments);
  if (operands.empty())
    throw Failure{kBadUsage, "cache", "give one of stats, zero, trim, clear and config, or -p"};
  const std::string_view format = arguments.value("format").value_or("text");
  if (format != "text" && format != "json")
    throw Failure{kBadUsage, "cache", "--format takes text or json, not " + shown(format)};
  if (arguments.has("format") && operands[0] != "stats")
    throw Failure{kBadUsage, "cache", "--format goes with stats"};
  constexpr std::string_view kActions[] = {"stats", "zero", "trim", "clear", "config", "recompress", "show-config"};
  if (std::ranges::find(kActions, operands[0]) == std::end(kActions)) {
    // The hint compares with the same list that decides what is valid, so an action added to
    // kActions is suggested too.
    const std::string_view nearest = nearest_name(operands[0], kActions);
    throw Failure{kBadUsage, "cache",
                  "unknown action " + shown(operands[0]) +
                      (nearest.empty() ? "" : "; did you mean " + shown(nearest) + "?") +
                      "\nGive stats, zero, trim, clear or config."};
  }
  // config leaves before the operand counts below, because it takes a key and perhaps a value and
  // checks the number itself.
  if (operands[0] == "config") return config(arguments, operands);
  // The count includes the action, so recompress needs exactly two operands and the other actions
  // left here exactly one.
  if (operands[0] == "recompress" && operands.size() != 2)
    throw Failure{kBadUsage, "cache", "recompress takes a zstd level, 1 to 19"};
  if (operands[0] != "recompress" && operands.size() != 1)
    throw Failure{kBadUsage, "cache", shown(operands[0]) + " takes no operand"};
  if (arguments.has("evict-older-than") && operands[0] != "trim")
    throw Failure{kBadUsage, "cache", "--evict-older-than goes with trim"};
  if (operands[0] == "show-config") return show_config(arguments);
  // Only ENOENT counts as no store; any other lstat error goes on to open_cache. lstat does not
  // follow a final symbolic link, so a dangling one counts as present. Testing before open_cache
  // keeps stats from reaching the open for a directory that does not exist.
  if (struct stat st {};
      operands[0] == "stats" && lstat(store_directory(arguments).c_str(), &st) != 0 && errno == ENOENT)
    return stats_without_store(arguments, store_directory(arguments), format);
  dovra_elf::Cache cache = open_cache(arguments, "cache");
  // Turns an action's result into status 0 or a thrown Failure, for the actions that print
  // nothing.
  const auto done = [](dovra_elf::Result<void> result) {
    if (!result) fail(result.error());
    return 0;
  };
  if (operands[0] == "stats") {
    const bool verbose = arguments.has("verbose");
    // The same verbose flag goes to the library and to print_text, so the extra rows are shown
    // only when the details were asked for. The JSON form takes no notice of it.
    const auto stats = cache.stats(verbose);
    if (!stats) fail(stats.error());
    format == "json" ? print_json(cache.directory(), *stats) : print_text(cache, *stats, verbose);
    return 0;
  }
  if (operands[0] == "zero") return done(cache.zero());
  // This test has to come before the plain trim below, which would otherwise take the command and
  // ignore the age.
  if (operands[0] == "trim" && arguments.has("evict-older-than"))
    return done(cache.evict_older_than(age_argument(*arguments.value("evict-older-than"))));
  if (operands[0] == "trim") return done(cache.trim());
  if (operands[0] == "recompress") {
    // The limit of 19 also makes the narrowing to int lossless.
    const auto recompressed = cache.recompress(static_cast<int>(number_argument(operands[1], "LEVEL", 19)));
    if (!recompressed) fail(recompressed.error());
    print("recompressed " + std::to_string(recompressed->entries) + " entries: " +
          human_size(recompressed->before) + " -> " + human_size(recompressed->after) + "\n");
    return 0;
  }
  // Whatever gets this far empties the cache. An action added to kActions therefore needs its own
  // branch above, or it would end up here.
  return done(cache.clear());  // the one action left
}

}  // namespace

// The actions are named here for the help, in kActions for validation and in cache_main's
// branches, so a change to one has to be carried to the others.
const CommandSpec kCacheCommand{
    "cache",
    "stats [--format text|json] [-v] [OPTIONS]\nzero [OPTIONS]\n"
    "trim [--evict-older-than AGE] [OPTIONS]\nclear [OPTIONS]\nrecompress LEVEL [OPTIONS]\n"
    "config KEY [VALUE] [--cache-dir DIR]\n"
    "-s | -z | -c | -C | -p | -M SIZE [OPTIONS]",
    "the kernel build cache's counters, size and settings; evict; empty it",
    "stats: the hit rate, hits (local and remote), misses, uncacheable compiles,\n"
    "remote errors (also by server) and rejected remote values, the local store's\n"
    "entries and size, and its limit and use; with -v, what the entries take\n"
    "uncompressed, the compression ratio, and uncacheable compiles by reason.\n"
    "zero: zero the counters, keeping the entries; trim: evict least recently used\n"
    "entries down to the limit, or with --evict-older-than AGE every entry not\n"
    "used for AGE; clear: remove every entry and zero the counters; recompress:\n"
    "compress every entry again at zstd's LEVEL, keeping its place in eviction's\n"
    "order.\n"
    "\n"
    "config: print the effective value of KEY (status 1 when nothing sets it and\n"
    "it has no default), or set it to VALUE in the store's config file\n"
    "dovra-elf.conf. The file holds KEY = VALUE lines; the keys: max_size, remote\n"
    "(URLs separated by spaces), remote_secret_file, base_dir, compression_level\n"
    "(zstd's, 1 to 19; default 1) and compiler_type (gcc or other). An option\n"
    "overrides the environment ($DOVRA_ELF_MAX_SIZE, $DOVRA_ELF_REMOTE,\n"
    "$DOVRA_ELF_REMOTE_SECRET_FILE, $DOVRA_ELF_BASE_DIR,\n"
    "$DOVRA_ELF_COMPRESSION_LEVEL, $DOVRA_ELF_COMPILER_TYPE), which overrides the\n"
    "store's file, which overrides the user's\n"
    "($XDG_CONFIG_HOME/dovra-elf/dovra-elf.conf, else\n"
    "~/.config/dovra-elf/dovra-elf.conf), which overrides the system's\n"
    "(/etc/dovra-elf.conf, or the file $DOVRA_ELF_SYSTEM_CONFIG names), which\n"
    "overrides the default. -p (--show-config): each setting's effective value\n"
    "and where it came from.\n"
    "\n"
    "As other compiler caches spell them: -s is stats, -z zero, -c trim, -C\n"
    "clear and -M SIZE config max_size SIZE.\n",
    kOptions,
    cache_main};

}  // namespace dovra_elf_cli
