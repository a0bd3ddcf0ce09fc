#include "arguments.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "failure.hpp"

namespace dovra_elf_cli {

namespace {

bool is_operand(std::string_view arg) {
  return arg == "-" || !arg.starts_with('-') || (arg.size() > 1 && arg[1] >= '0' && arg[1] <= '9');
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

Arguments parse_arguments(std::string_view command, std::span<const OptionSpec> options,
                          std::span<const std::string_view> args) {
  const auto usage = [&](const std::string& why) { return Failure{kBadUsage, std::string(command), why}; };
  Arguments parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      parsed.operands_.insert(parsed.operands_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                              args.end());
      break;
    }
    if (is_operand(arg)) {
      parsed.operands_.push_back(arg);
      continue;
    }
    const bool is_long = arg.starts_with("--");
    const std::size_t equals = is_long ? arg.find('=') : std::string_view::npos;
    const std::string_view name = is_long ? arg.substr(2, equals - 2) : arg.substr(1, 1);
    const auto known = std::ranges::find_if(
        options, [&](const OptionSpec& o) { return is_long ? o.name == name : o.short_name == name[0]; });
    if (known == options.end())
      throw usage("unknown option " + shown(is_long ? arg.substr(0, equals) : name));
    const std::string spelled = is_long ? "--" + std::string(known->name) : "-" + std::string(name);
    std::optional<std::string_view> value;
    if (is_long && equals != std::string_view::npos) value = arg.substr(equals + 1);
    if (!is_long && arg.size() > 2) value = arg.substr(2);
    if (!known->takes_value && value) throw usage(spelled + " takes no value");
    if (known->takes_value && !value) {
      if (i + 1 == args.size()) throw usage(spelled + " needs a value");
      value = args[++i];
    }
    parsed.given_.emplace_back(known->name, value.value_or(""));
  }
  return parsed;
}

std::optional<Arguments> arguments_or_help(std::string_view command, std::span<const OptionSpec> options,
                                           std::span<const std::string_view> args, std::string_view usage) {
  Arguments arguments = parse_arguments(command, options, args);
  if (!arguments.has("help")) return arguments;
  print(usage);
  return std::nullopt;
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
