#include "arguments.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_map>

#include "failure.hpp"
#include "manual.hpp"

namespace dovra_elf_cli {

std::vector<OptionSpec> options_of(const CommandSpec& command) {
  static constexpr OptionSpec kHelp{"help", 'h', "", "print this help"};
  static constexpr OptionSpec kVersionOption{"version", 0, "", "print the version"};
  std::vector<OptionSpec> options(command.options.begin(), command.options.end());
  options.push_back(kHelp);
  options.push_back(kVersionOption);
  return options;
}

namespace {

// The value getopt_long returns for option `i`: its short name, or a number
// past every character for an option with a long name only.
int value_of(const OptionSpec& option, std::size_t i) {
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
  if (optopt_value != 0) return "option " + shown(spelled) + " doesn't allow an argument";
  std::string possibilities;
  std::size_t matches = 0;
  for (const OptionSpec& option : options) {
    if (!option.name.starts_with(std::string_view(spelled).substr(2))) continue;
    ++matches;
    possibilities += " " + shown("--" + std::string(option.name));
  }
  if (matches > 1) return "option " + shown(spelled) + " is ambiguous; possibilities:" + possibilities;
  return "unrecognized option " + shown(spelled);
}

// "--format takes text, json or hash, not 'x'" when `value` is none of the
// option's choices; empty otherwise.
std::string refused_choice(const OptionSpec& option, std::string_view value) {
  std::vector<std::string_view> choices;
  for (std::string_view rest = option.choices; !rest.empty();) {
    const std::size_t space = std::min(rest.find(' '), rest.size());
    choices.push_back(rest.substr(0, space));
    rest.remove_prefix(std::min(space + 1, rest.size()));
  }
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

Arguments parse_arguments(const CommandSpec& command, std::span<const std::string_view> args) {
  const std::vector<OptionSpec> options = options_of(command);
  // '+': stop at the first operand; '-': return operands in order, as option 1.
  // ':': report, never print.
  std::string shorts = command.options_end_at_operand ? "+:" : "-:";
  std::vector<option> longs;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const bool takes_value = !options[i].value.empty();
    longs.push_back({options[i].name.data(), takes_value ? required_argument : no_argument, nullptr,
                     value_of(options[i], i)});
    if (options[i].short_name == 0) continue;
    shorts += options[i].short_name;
    if (takes_value) shorts += ':';
  }
  longs.push_back({});
  // getopt_long reads NUL-terminated copies and reorders the pointers to them;
  // each copy maps back to the argument it was made from.
  std::vector<std::string> copies{"dovra-elf " + std::string(command.name)};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  std::unordered_map<const char*, std::size_t> index;
  for (std::string& copy : copies) {
    index.emplace(copy.data(), argv.size());
    argv.push_back(copy.data());
  }
  const auto original = [&](const char* element, const char* within) {
    const std::size_t i = index.at(element);
    return i == 0 ? std::string_view{} : args[i - 1].substr(static_cast<std::size_t>(within - element));
  };
  Arguments parsed;
  const int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  optind = 0;  // a fresh scan
  for (;;) {
    int found = 0;
    const int result = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), &found);
    if (result == -1) break;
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
    const auto found_option = std::ranges::find_if(options, [&](const OptionSpec& o) {
      return value_of(o, static_cast<std::size_t>(&o - options.data())) == result;
    });
    parsed.given_.emplace_back(found_option->name,
                               optarg != nullptr ? original(element, optarg) : std::string_view{});
    if (std::string refused = refused_choice(*found_option, parsed.given_.back().second); !refused.empty())
      throw Failure{kBadUsage, std::string(command.name), std::move(refused)};
  }
  for (std::size_t i = static_cast<std::size_t>(optind); i + 1 < argv.size(); ++i) {
    parsed.operands_.push_back(original(argv[i], argv[i]));
    parsed.options_before_.push_back(parsed.given_.size());
  }
  return parsed;
}

int run_command(const CommandSpec& command, std::span<const std::string_view> args,
                std::string_view version) {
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
  if (text.empty() || end != text.data() + text.size() || error == std::errc::invalid_argument)
    return std::unexpected(NumberError::NotANumber);
  if (error == std::errc::result_out_of_range) return std::unexpected(NumberError::TooLarge);
  return value;
}

std::uint64_t number_argument(std::string_view text, std::string_view what, std::uint64_t max) {
  const auto value = parse_number(text);
  if (!value && value.error() == NumberError::NotANumber)
    throw Failure{kBadUsage, std::string(what), shown(text) + " is not a decimal or 0x-hexadecimal number"};
  if (!value || *value > max)
    throw Failure{kBadUsage, std::string(what),
                  shown(text) + " is too large (at most " + std::to_string(max) + ")"};
  return *value;
}

}  // namespace dovra_elf_cli
