#include "cache_options.hpp"

#include <cstdlib>
#include <limits>

#include "failure.hpp"
#include "file.hpp"

namespace dovra_elf_cli {

namespace {

std::uint64_t size_argument(std::string_view text, std::string_view command) {
  constexpr std::string_view kSuffixes = "KMGT";
  unsigned shift = 0;
  if (!text.empty() && kSuffixes.find(text.back()) != std::string_view::npos) {
    shift = 10 * static_cast<unsigned>(kSuffixes.find(text.back()) + 1);
    text.remove_suffix(1);
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max() >> shift;
  return number_argument(text, std::string(command) + ": --max-size", max) << shift;
}

std::string from_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

dovra_elf::Cache open_cache(const Arguments& arguments, std::string_view command) {
  dovra_elf::CacheOptions options;
  if (const auto dir = arguments.value("cache-dir")) options.directory = std::string(*dir);
  if (const auto size = arguments.value("max-size")) options.max_size = size_argument(*size, command);
  options.remote = arguments.value("remote") ? std::string(*arguments.value("remote"))
                                             : from_environment("DOVRA_ELF_REMOTE");
  options.secret_file = arguments.value("remote-secret-file")
                            ? std::string(*arguments.value("remote-secret-file"))
                            : from_environment("DOVRA_ELF_REMOTE_SECRET_FILE");
  auto cache = dovra_elf::Cache::open(std::move(options));
  if (!cache) throw Failure{kBadUsage, std::string(command), cache_problem(cache.error())};
  return std::move(*cache);
}

std::string cache_problem(const dovra_elf::ElfError& error) {
  const dovra_elf::IoError* io = error.io_error();
  return io == nullptr ? error.message() : io_message(error, io->path());
}

}  // namespace dovra_elf_cli
