#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <dovra_elf/cache.hpp>
#include <dovra_elf/walk.hpp>

#include "arguments.hpp"
#include "cache_options.hpp"
#include "commands.hpp"
#include "depfile.hpp"
#include "failure.hpp"
#include "file.hpp"
#include "output.hpp"

namespace dovra_elf_cli {

using dovra_elf::nearest_existing_directory;

namespace {

constexpr OptionSpec kOptions[] = {
    {"source", 0, "SRC", "the source the compile reads (required)"},
    {"output", 0, "OUT", "a file the compile writes (required, repeatable)"},
    {"include-dir", 'I', "DIR", "also look for quoted includes in DIR (repeatable)"},
    {"env", 0, "NAME", "key the value of the variable NAME (repeatable)"},
    {"extra-file", 0, "FILE", "key the bytes of FILE too (repeatable)"},
    {"key-extra", 0, "TEXT", "key TEXT too"},
    {"depfile", 0, "FILE", "write a Make/Ninja dependency file for the first\nOUT"},
    {"compiler-type", 0, "TYPE",
     "gcc (it writes dependency files, as gcc and\nclang do) or other; guessed from COMPILER's\nname"},
    {"depfile-from", 0, "FILE", "the Make-style dependency file COMPILER writes:\nwhat it lists is keyed"},
    kCacheDirOption,
    kMaxSizeOption,
    kRemoteOption,
    kSecretOption,
};

dovra_elf::KeyInputs key_inputs(const Arguments& arguments) {
  const auto usage = [](std::string why) { return Failure{kBadUsage, "compile", std::move(why)}; };
  dovra_elf::KeyInputs inputs;
  const auto source = arguments.value("source");
  if (!source) throw usage("no --source given");
  inputs.source = std::string(*source);
  for (const auto output : arguments.values("output")) inputs.outputs.emplace_back(output);
  if (inputs.outputs.empty()) throw usage("no --output given");
  inputs.command.assign(arguments.operands().begin(), arguments.operands().end());
  if (inputs.command.empty()) throw usage("no compiler given after '--'");
  for (const auto dir : arguments.values("include-dir")) inputs.include_dirs.emplace_back(dir);
  for (const auto name : arguments.values("env")) inputs.env_names.emplace_back(name);
  for (const auto file : arguments.values("extra-file")) inputs.extra_files.emplace_back(file);
  inputs.extra = std::string(arguments.value("key-extra").value_or(""));
  if (const auto type = arguments.value("compiler-type")) {
    if (*type != "gcc" && *type != "other")
      throw usage("--compiler-type takes gcc or other, not " + shown(*type));
    inputs.compiler_type = *type == "gcc" ? dovra_elf::CompilerType::Gcc : dovra_elf::CompilerType::Other;
  }
  inputs.depfile_from = std::string(arguments.value("depfile-from").value_or(""));
  return inputs;
}

void write_depfile(const Output& depfile, const std::string& target, const dovra_elf::Compiled& compiled,
                   const std::vector<std::string>& watched) {
  std::vector<std::string> prerequisites(compiled.key.files.begin(), compiled.key.files.end());
  for (const std::string& file : compiled.depends)
    if (std::ranges::find(prerequisites, file) == prerequisites.end()) prerequisites.push_back(file);
  for (const std::string& dir : watched)
    if (std::ranges::find(prerequisites, dir) == prerequisites.end()) prerequisites.push_back(dir);
  const std::string text = depfile_text(target, prerequisites, "compile");
  depfile.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// No output is an input, nor the dependency file an output: writing one would
// destroy the other. Checked before anything is read.
void check_outputs(const Arguments& arguments) {
  using Named = std::pair<std::string_view, std::string_view>;  // (option, path)
  std::vector<Named> outputs, inputs;
  for (const auto path : arguments.values("output")) outputs.emplace_back("--output", path);
  if (const auto path = arguments.value("source")) inputs.emplace_back("--source", *path);
  for (const auto path : arguments.values("extra-file")) inputs.emplace_back("--extra-file", path);
  const auto check = [](const Named& output, const Named& input) {
    if (same_path(std::string(output.second), std::string(input.second)))
      throw Failure{kBadUsage, "compile",
                    std::string(output.first) + " " + shown(output.second) + " and " +
                        std::string(input.first) + " " + shown(input.second) + " name the same file"};
  };
  if (const auto path = arguments.value("depfile")) {
    for (const Named& output : outputs) check({"--depfile", *path}, output);
    outputs.emplace_back("--depfile", *path);
  }
  for (const Named& output : outputs)
    for (const Named& input : inputs) check(output, input);
}

// Why a compile that succeeded was not stored, in one line.
std::string uncached_note(const dovra_elf::Compiled& compiled) {
  using Uncached = dovra_elf::Compiled::Uncached;
  const std::string name = shown(compiled.uncached_name);
  switch (compiled.uncached) {
    case Uncached::No: break;
    case Uncached::Changed: return "note: not stored: " + name + " changed while the compiler ran";
    case Uncached::IncludeNotFound:
      return "note: not cacheable: the include " + name + " is found nowhere the cache looks";
    case Uncached::Vanished: return "note: not stored: " + name + ", which the compiler read, is gone";
    case Uncached::Unreported:
      return "note: not cacheable: the compiler wrote no dependency file (" + name + ")";
    case Uncached::DependencyOnly:
      return "note: not cacheable: -M and -MM list dependencies instead of compiling";
  }
  return {};
}

int compile_main(const Arguments& arguments) {
  check_outputs(arguments);
  const dovra_elf::KeyInputs inputs = key_inputs(arguments);
  dovra_elf::Cache cache = open_cache(arguments, "compile");
  std::optional<Output> depfile;
  if (const auto path = arguments.value("depfile")) depfile = Output::open(std::string(*path), "compile");
  std::vector<std::string> watched;
  const auto compiled = dovra_elf::compile(cache, inputs, [&](const dovra_elf::IncludeLookup& lookup) {
    for (const auto& tried : lookup.tried) {
      std::string dir = nearest_existing_directory(tried);
      if (std::ranges::find(watched, dir) == watched.end()) watched.push_back(std::move(dir));
    }
  });
  // Each problem once, after the compiler's own messages.
  if (compiled && compiled->unkeyed)
    report({0, "compile", "warning: not cached: " + cache_problem(*compiled->unkeyed)});
  if (compiled && compiled->uncached != dovra_elf::Compiled::Uncached::No)
    report({0, "compile", uncached_note(*compiled)});
  for (const dovra_elf::ElfError& problem : cache.problems())
    report({0, "compile", "warning: cache: " + cache_problem(problem)});
  if (!compiled) {
    report({0, "compile",
            "cannot run " + shown(inputs.command.front()) + ": " + cache_problem(compiled.error())});
    return 127;
  }
  if (depfile && compiled->status == 0 && !compiled->unkeyed)
    write_depfile(*depfile, inputs.outputs.front(), *compiled, watched);
  return compiled->status;
}

}  // namespace

const CommandSpec kCompileCommand{
    "compile",
    "[OPTIONS] --source SRC --output OUT [--output OUT]... [--] COMPILER ARGS...",
    "run a compiler through the kernel build cache",
    "Runs COMPILER ARGS (found through PATH, without a shell) unless the cache\n"
    "holds an entry for this compile: then every OUT is restored, the compiler's\n"
    "recorded output and error are printed again, and it does not run. An entry is\n"
    "stored when the compiler exits 0 and every OUT exists. The status is the\n"
    "compiler's; a cache that cannot be used costs a warning, never the build.\n"
    "Options end at COMPILER.\n"
    "\n"
    "The key: SRC and its local includes (found also in each -I DIR), the\n"
    "compiler's bytes and its name as written, ARGS (SRC and each OUT as fixed\n"
    "tokens), each OUT not in ARGS by name and order, each --env variable, each\n"
    "--extra-file's bytes and the --key-extra text. A gcc-style COMPILER (gcc,\n"
    "g++, cc, c++, clang, clang++, also cross and versioned names) also reports\n"
    "every file it read, assembler includes too; a hit needs each to hold the\n"
    "content it had. With any other, an include found nowhere is not cached.\n"
    "Nothing is stored when a file it read changed while it ran.\n",
    kOptions,
    compile_main,
    true};

}  // namespace dovra_elf_cli
