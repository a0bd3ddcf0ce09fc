/*
 * Runs one compiler command for a source and its outputs, through the cache when the toolchain has
 * one and directly otherwise. Toolchain::compile fills a KeyInputs that both routes take and puts
 * the real paths into the command. Either route gives back a Compiled holding the exit status, and
 * a nonzero status becomes an error only at the end of Toolchain::compile.
 */
#include <cerrno>
#include <dovra_elf/toolchain.hpp>

#include "key.hpp"
#include "run.hpp"

namespace dovra_elf {

namespace {

// Without a cache only a failure's standard error is kept, for its error.
constexpr std::uint64_t kUncachedRecordLimit = 16 * 1024 * 1024;

// The search resumes after the inserted value, so a value that contains the placeholder is not
// expanded again and the loop ends: "-o<OUTPUT>" with "a.o" becomes "-oa.o", and the search goes
// on from index 5.
std::string replaced(std::string text, std::string_view placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

Result<Compiled> run_uncached(const KeyInputs& inputs) {
  auto executable = cache_key::resolve_executable(inputs.command.front());
  if (!executable) return std::unexpected(std::move(executable.error()));
  auto ran = cache_run::run(*executable, inputs.command, kUncachedRecordLimit, {}, inputs.echo);
  if (!ran) return std::unexpected(std::move(ran.error()));
  Compiled compiled;
  compiled.status = ran->status;
  // A nonzero exit is still a value here, not an error; the caller turns it into one.
  if (ran->status != 0) compiled.error_output.assign(ran->err.begin(), ran->err.end());
  return compiled;
}

}  // namespace

Result<Compiled> Toolchain::compile(const std::filesystem::path& source,
                                    const std::vector<std::string>& outputs,
                                    const std::function<void(const IncludeLookup&)>& on_lookup) const {
  if (command.empty()) return std::unexpected(ElfError::tool("a toolchain needs a compiler command"));
  // The command below takes outputs.front() for <OUTPUT>, so the list must not be empty.
  if (outputs.empty()) return std::unexpected(ElfError::tool("a compile needs an output"));
  KeyInputs inputs;
  inputs.source = source;
  inputs.include_dirs = include_dirs;
  inputs.outputs = outputs;
  inputs.outputs_by_name = false;  // private temporaries
  inputs.env_names = env_names;
  inputs.extra_files = extra_files;
  inputs.extra = key_extra;
  inputs.echo = false;  // a failure's messages are in its ToolError
  for (const std::string& arg : command)
    inputs.command.push_back(
        replaced(replaced(arg, "<SOURCE>", source.string()), "<OUTPUT>", outputs.front()));
  // Without a cache `on_lookup` is never called.
  auto compiled = cache ? dovra_elf::compile(*cache, inputs, on_lookup) : run_uncached(inputs);
  if (!compiled || compiled->status == 0) return compiled;
  return std::unexpected(ElfError::tool(
      ToolError(inputs.command.front() + " exited with status " + std::to_string(compiled->status),
                compiled->status, std::move(compiled->error_output))));
}

}  // namespace dovra_elf
