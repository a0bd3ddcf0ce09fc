/*
 * Turns parsed command-line options into the settings a dovra_elf cache is opened with, and opens
 * it. cache_options carries over only what was given, leaving an absent option unset; open_cache
 * calls it and makes a failed open a bad-usage Failure. Both word their errors through
 * cache_problem, which callers also use for problems met later.
 */
#include "cache_options.hpp"

#include <printable/printable.hpp>

#include "failure.hpp"
#include "file.hpp"

namespace dovra_elf_cli {

dovra_elf::CacheOptions cache_options(const Arguments& arguments, std::string_view command) {
  const auto usage = [&](std::string why) {
    return Failure{kBadUsage, std::string(command), std::move(why)};
  };
  dovra_elf::CacheOptions options;
  if (const auto dir = arguments.value("cache-dir")) options.directory = std::string(*dir);
  if (const auto size = arguments.value("max-size")) {
    const auto parsed = dovra_elf::parse_size(*size);
    if (!parsed) throw usage("--max-size: " + cache_problem(parsed.error()));
    options.max_size = *parsed;
  }
  // The optional is engaged only when the option is present, so no --remote at all differs from a
  // given list. Two --remote options become two elements.
  if (arguments.has("remote")) {
    options.remote.emplace();
    for (const auto url : arguments.values("remote")) options.remote->emplace_back(url);
  }
  if (const auto secret = arguments.value("remote-secret-file")) options.secret_file = std::string(*secret);
  return options;
}

dovra_elf::Cache open_cache(const Arguments& arguments, std::string_view command) {
  auto cache = dovra_elf::Cache::open(cache_options(arguments, command));
  if (!cache) throw Failure{kBadUsage, std::string(command), cache_problem(cache.error())};
  return std::move(*cache);
}

std::string cache_problem(const dovra_elf::ElfError& error) {
  const dovra_elf::IoError* io = error.io_error();
  // A server's reply or a config file's line may hold anything.
  return io == nullptr ? printable::escaped(error.message(), printable::Style::Lines)
                       : io_message(error, io->path());
}

}  // namespace dovra_elf_cli
