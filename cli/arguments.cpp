/*
 * Turns a command's option table and raw arguments into an Arguments object, then runs the command
 * on it. run_command calls parse_arguments, which builds getopt_long's tables from options_of,
 * scans copies of the arguments and maps each result back to the caller's text. Mistakes become
 * Failure exceptions worded by refusal and refused_choice, with nearest_name supplying the hint.
 * The scan goes through getopt's global variables, so two parses must not run at once.
 */
#include "arguments.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_map>

#include "failure.hpp"
#include "manual.hpp"

namespace dovra_elf_cli {

// The command's own options keep their positions and the common two follow. Positions matter,
// because value_of derives the code of an option without a short name from its index in this list.
std::vector<OptionSpec> options_of(const CommandSpec& command) {
  static constexpr OptionSpec kHelp{"help", 'h', "", "print this help"};
  static constexpr OptionSpec kVersionOption{"version", 0, "", "print the version"};
  std::vector<OptionSpec> options(command.options.begin(), command.options.end());
  options.push_back(kHelp);
  options.push_back(kVersionOption);
  return options;
}

namespace {

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the distance between the first i characters of a and the first j of b. Row and
  // column 0 are pure deletions and insertions, and the answer ends up in the last cell.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] =
          std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two swapped neighbours cost one edit instead of two replacements: for "lsit" and "list" at
      // i = j = 3, d[1][1] + 1 gives 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::string_view nearest_name(std::string_view typed, std::span<const std::string_view> candidates) {
  // A third of the name may be wrong, at most two edits: "--lsit" finds
  // "--list", "frobnicate" finds nothing.
  std::string_view best;
  std::size_t best_distance = 0;
  for (const std::string_view candidate : candidates) {
    const std::size_t distance = edit_distance(typed, candidate);
    // The longer name sets the limit: up to 2 characters allow no edit, 3 to 5 allow one, 6 or
    // more allow two. An exact match is skipped as no correction, and on a tie the earlier
    // candidate stays.
    const std::size_t allowed = std::min<std::size_t>(2, std::max(typed.size(), candidate.size()) / 3);
    if (distance == 0 || distance > allowed || (!best.empty() && distance >= best_distance)) continue;
    best = candidate;
    best_distance = distance;
  }
  return best;
}

namespace {

// The value getopt_long returns for option `i`: its short name, or a number
// past every character for an option with a long name only.
int value_of(const OptionSpec& option, std::size_t i) {
  // The cast keeps a character above 127 from turning negative. Codes from 256 up cannot collide
  // with any character, so the option at index 0 without a short name gets 256.
  return option.short_name != 0 ? static_cast<unsigned char>(option.short_name) : 256 + static_cast<int>(i);
}

// What getopt_long found wrong with `element`, in the words GNU tools use.
std::string refusal(int result, std::string_view element, int optopt_value,
                    std::span<const OptionSpec> options) {
  const bool is_long = element.starts_with("--");
  const std::string spelled = is_long ? std::string(element.substr(0, element.find('='))) : std::string{};
  const std::string letter(1, static_cast<char>(optopt_value));
  if (result == ':')
    return is_long ? "option " + shown(spelled) + " requires an argument"
                   : "option requires an argument -- " + shown(letter);
  if (!is_long) return "invalid option -- " + shown(letter);
  // For a long option, glibc leaves the option's code in optopt when it was given a value it does
  // not take, and 0 when the name is unknown or ambiguous. That is why this test precedes the
  // prefix count.
  if (optopt_value != 0) return "option " + shown(spelled) + " doesn't allow an argument";
  std::string possibilities;
  std::size_t matches = 0;
  for (const OptionSpec& option : options) {
    if (!option.name.starts_with(std::string_view(spelled).substr(2))) continue;
    ++matches;
    possibilities += " " + shown("--" + std::string(option.name));
  }
  if (matches > 1) return "option " + shown(spelled) + " is ambiguous; possibilities:" + possibilities;
  std::vector<std::string_view> names;
  for (const OptionSpec& option : options) names.push_back(option.name);
  const std::string_view nearest = nearest_name(std::string_view(spelled).substr(2), names);
  return "unrecognized option " + shown(spelled) +
         (nearest.empty() ? "" : "\ndid you mean " + shown("--" + std::string(nearest)) + "?");
}

// "--format takes text, json or hash, not 'x'" when `value` is none of the
// option's choices; empty otherwise.
std::string refused_choice(const OptionSpec& option, std::string_view value) {
  std::vector<std::string_view> choices;
  for (std::string_view rest = option.choices; !rest.empty();) {
    // With no space left, find returns npos and min turns it into the end of the text, so the last
    // word is taken whole and the loop ends.
    const std::size_t space = std::min(rest.find(' '), rest.size());
    choices.push_back(rest.substr(0, space));
    rest.remove_prefix(std::min(space + 1, rest.size()));
  }
  // An option that lists no choices accepts any value.
  if (choices.empty() || std::ranges::find(choices, value) != choices.end()) return {};
  std::string listed;
  for (std::size_t i = 0; i < choices.size(); ++i)
    listed += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + std::string(choices[i]);
  return "--" + std::string(option.name) + " takes " + listed + ", not " + shown(value);
}

}  // namespace

bool Arguments::has(std::string_view name) const {
  return std::ranges::any_of(given_, [&](const auto& option) { return option.first == name; });
}

std::optional<std::string_view> Arguments::value(std::string_view name) const {
  // Searching from the back makes the last occurrence win. An option given without a value yields
  // an empty view, whereas nullopt means it was not given.
  const auto found =
      std::ranges::find(given_.rbegin(), given_.rend(), name, &decltype(given_)::value_type::first);
  if (found == given_.rend()) return std::nullopt;
  return found->second;
}

std::vector<std::string_view> Arguments::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [option, value] : given_)
    if (option == name) out.push_back(value);
  return out;
}

// The result holds views into the text behind args and into the command's option names, so both
// must outlive it. The local copies serve only the scan.
Arguments parse_arguments(const CommandSpec& command, std::span<const std::string_view> args) {
  const std::vector<OptionSpec> options = options_of(command);
  // '+': stop at the first operand; '-': return operands in order, as option 1.
  // ':': report, never print.
  std::string shorts = command.options_end_at_operand ? "+:" : "-:";
  std::vector<option> longs;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const bool takes_value = !options[i].value.empty();
    // getopt_long reads the name as a C string, so a name in an option table must be
    // NUL-terminated, as a literal is.
    longs.push_back({options[i].name.data(), takes_value ? required_argument : no_argument, nullptr,
                     value_of(options[i], i)});
    if (options[i].short_name == 0) continue;
    shorts += options[i].short_name;
    if (takes_value) shorts += ':';
  }
  // The all-zero entry marks the end of the table for getopt_long.
  longs.push_back({});
  // getopt_long reads NUL-terminated copies and reorders the pointers to them;
  // each copy maps back to the argument it was made from.
  std::vector<std::string> copies{"dovra-elf " + std::string(command.name)};
  copies.insert(copies.end(), args.begin(), args.end());
  // A single-dash spelling gets its second dash in the copy: its text past
  // the copy's first byte is the argument's.
  std::vector<bool> widened(copies.size());
  // Widening stops at "--", since what follows is operands and must keep its spelling.
  for (std::size_t i = 1; i < copies.size() && copies[i] != "--"; ++i)
    widened[i] = std::ranges::any_of(options, [&](const OptionSpec& o) {
      const std::string spelled = "-" + std::string(o.name);
      return o.single_dash && (copies[i] == spelled || copies[i].starts_with(spelled + "="));
    });
  std::vector<char*> argv;
  std::unordered_map<const char*, std::size_t> index;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (widened[i]) copies[i].insert(0, "-");
    // The key is the pointer, not the text, so equal arguments keep separate entries. data() is
    // taken after the insert, which may move the characters, and copies must not change from here
    // on.
    index.emplace(copies[i].data(), argv.size());
    argv.push_back(copies[i].data());
  }
  // Maps a position in a copy back to the caller's argument. "-Map=x" is scanned as "--Map=x",
  // where the value starts at offset 6; taking off the added dash gives 5, the x in the original.
  const auto original = [&](const char* element, const char* within) {
    const std::size_t i = index.at(element);
    const auto offset = static_cast<std::size_t>(within - element);
    return i == 0 ? std::string_view{} : args[i - 1].substr(widened[i] && offset > 0 ? offset - 1 : offset);
  };
  Arguments parsed;
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  // In glibc, 0 rather than 1 also resets the scanner's hidden state, so an earlier parse leaves
  // nothing behind.
  optind = 0;  // a fresh scan
  for (;;) {
    int found = 0;
    const int result = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), &found);
    if (result == -1) break;
    // Whenever optarg is set, optind has already moved past the element that holds it, be it
    // "--name=VALUE" or a separate VALUE, so the one before optind is the right base for original.
    const char* element = argv[static_cast<std::size_t>(optind) - 1];
    if (result == 1) {
      parsed.operands_.push_back(original(element, optarg));
      parsed.options_before_.push_back(parsed.given_.size());
      continue;
    }
    if (result == '?' || result == ':')
      throw Failure{kBadUsage, std::string(command.name),
                    refusal(result, element, optopt, options) + "\nTry 'dovra-elf " +
                        std::string(command.name) + " --help' for more information."};
    // The same value_of that filled the tables is compared here, so a code that is no error and no
    // operand finds its option.
    const auto found_option = std::ranges::find_if(options, [&](const OptionSpec& o) {
      return value_of(o, static_cast<std::size_t>(&o - options.data())) == result;
    });
    parsed.given_.emplace_back(found_option->name,
                               optarg != nullptr ? original(element, optarg) : std::string_view{});
    if (std::string refused = refused_choice(*found_option, parsed.given_.back().second); !refused.empty())
      throw Failure{kBadUsage, std::string(command.name), std::move(refused)};
  }
  // What remains follows "--", or starts at the first operand when options end there. The bound
  // leaves out the closing null pointer.
  for (std::size_t i = static_cast<std::size_t>(optind); i + 1 < argv.size(); ++i) {
    parsed.operands_.push_back(original(argv[i], argv[i]));
    parsed.options_before_.push_back(parsed.given_.size());
  }
  return parsed;
}

int run_command(const CommandSpec& command, std::span<const std::string_view> args,
                std::string_view version) {
  // Parsing comes first, so a wrong option is refused even beside --help. Help wins over version,
  // and neither looks at the operands.
  const Arguments arguments = parse_arguments(command, args);
  if (arguments.has("help")) {
    print(command_help(command));
  } else if (arguments.has("version")) {
    print(version);
  } else {
    return command.run(arguments);
  }
  return 0;
}

std::expected<std::uint64_t, NumberError> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Leftover text is tested before overflow, so a huge number with a stray letter is not a number,
  // while 18446744073709551616 is too large. A bare "0x" is empty by now and is refused too.
  if (text.empty() || end != text.data() + text.size() || error == std::errc::invalid_argument)
    return std::unexpected(NumberError::NotANumber);
  if (error == std::errc::result_out_of_range) return std::unexpected(NumberError::TooLarge);
  return value;
}

std::uint64_t number_argument(std::string_view text, std::string_view what, std::uint64_t max) {
  const auto value = parse_number(text);
  if (!value && value.error() == NumberError::NotANumber)
    throw Failure{kBadUsage, std::string(what), shown(text) + " is not a decimal or 0x-hexadecimal number"};
  // Overflowing 64 bits and exceeding max get the same message, which names max.
  if (!value || *value > max)
    throw Failure{kBadUsage, std::string(what),
                  shown(text) + " is too large (at most " + std::to_string(max) + ")"};
  return *value;
}

}  // namespace dovra_elf_cli
