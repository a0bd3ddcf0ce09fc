/*
 * Settles words strictly left to right through a queue: the front word either moves to the output
 * or, when it names a response file, gives way to that file's words at the front. The order
 * matters because whether a word may be expanded is judged from the output built so far.
 */
#include "response_files.hpp"

#include <algorithm>
#include <dovra_elf/cache.hpp>
#include <deque>
#include <utility>

#include "arguments.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "file.hpp"

namespace dovra_elf_cli {

namespace {

const CommandSpec* command_named(std::string_view name) {
  const auto found = std::ranges::find(kCommands, name, &CommandSpec::name);
  return found == kCommands.end() ? nullptr : *found;
}

// Whether `word`, next after `out` (the command's name first), is one of
// dovra-elf's own arguments rather than one of the command it runs.
bool own_argument(const std::vector<std::string>& out, std::string_view word) {
  const CommandSpec* command = out.empty() ? nullptr : command_named(out.front());
  // Until a known command's name stands first, words are expanded, so a response file can supply
  // the name itself.
  if (command == nullptr) return true;
  if (!command->options_end_at_operand) return std::ranges::find(out, "--") == out.end();
  // The parser decides where the options end: at the first operand, which
  // may be `word` itself.
  std::vector<std::string_view> args(out.begin() + 1, out.end());
  args.push_back(word);
  const Arguments parsed = parse_arguments(*command, args);
  // Compares addresses, not text: an earlier operand spelled like `word` has other storage and
  // still ends the options.
  return parsed.operands().empty() || parsed.operands().front().data() == word.data();
}

}  // namespace

std::vector<std::string> expand_response_files(std::span<const std::string_view> args) {
  struct Word {
    std::string text;
    int depth;
  };
  std::deque<Word> pending;
  for (const std::string_view arg : args) pending.push_back({std::string(arg), 0});
  std::vector<std::string> out;
  while (!pending.empty()) {
    Word word = std::move(pending.front());
    pending.pop_front();
    // A lone "@" names no file and is kept as a word.
    if (word.text.size() < 2 || word.text.front() != '@' || !own_argument(out, word.text)) {
      out.push_back(std::move(word.text));
      continue;
    }
    const std::string command = out.empty() ? "usage" : out.front();
    const std::string path = word.text.substr(1);
    // Command-line words have depth 0, so eight nested files are read and a ninth is refused,
    // which also stops a file that names itself.
    if (word.depth >= kMaxResponseDepth)
      throw Failure{kBadUsage, command,
                    "response file " + shown(path) + " nested more than " +
                        std::to_string(kMaxResponseDepth) + " deep"};
    const std::vector<std::uint8_t> bytes = read_whole_input(path, command);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find('\0') != std::string_view::npos)
      throw Failure{kBadUsage, command, "response file " + shown(path) + " holds a NUL byte"};
    std::vector<std::string> words = dovra_elf::response_file_words(text);
    // Pushed last word first: for "a b", b then a, leaving a at the front.
    for (auto it = words.rbegin(); it != words.rend(); ++it)
      pending.push_front({std::move(*it), word.depth + 1});
  }
  return out;
}

}  // namespace dovra_elf_cli
