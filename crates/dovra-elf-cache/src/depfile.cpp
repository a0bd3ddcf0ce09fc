#include "depfile.hpp"

#include <algorithm>

#include "depend.hpp"

namespace dovra_elf::cache_depfile {

namespace {

// How each stored prerequisite was written: as it is, or relative to the
// working directory in place of an absolute path under the base directory.
constexpr char kAsWritten = 'P';
constexpr char kUnderBase = 'B';

// A name as gcc spells it in a dependency file: a space and '#' take a
// backslash, '$' is doubled.
std::string spelled(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == ' ' || c == '#') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> stored(std::string_view text, const cache_arguments::BaseDir& base,
                                 std::span<const std::string> more) {
  std::vector<std::uint8_t> out;
  std::vector<std::string> names = cache_depend::depfile_prerequisites(text);
  for (const std::string& name : more)
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
  for (const std::string& name : names) {
    const auto relative = base.relative(name);
    out.push_back(static_cast<std::uint8_t>(relative ? kUnderBase : kAsWritten));
    const std::string& kept = relative ? *relative : name;
    out.insert(out.end(), kept.begin(), kept.end());
    out.push_back(0);  // no path holds a NUL
  }
  return out;
}

std::optional<std::string> restored(std::span<const std::uint8_t> stored, const DependencyFile& file,
                                    const cache_arguments::BaseDir& base) {
  std::vector<std::string> names;
  for (auto rest = stored; !rest.empty();) {
    const auto nul = std::ranges::find(rest, std::uint8_t{0});
    if (nul == rest.end() || nul == rest.begin()) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(rest.data()) + 1,
                                static_cast<std::size_t>(nul - rest.begin()) - 1);
    if (rest.front() == kUnderBase) names.push_back(base.absolute(name));
    else if (rest.front() == kAsWritten) names.emplace_back(name);
    else return std::nullopt;
    rest = rest.subspan(static_cast<std::size_t>(nul - rest.begin()) + 1);
  }
  std::string text;
  for (const std::string& target : file.targets) text += (text.empty() ? "" : " ") + target;
  text += ":";
  for (const std::string& name : names) text += " " + spelled(name);
  text += "\n";
  // -MP: a rule for each file but the source, so that a deleted header never stops Make.
  if (file.phony)
    for (std::size_t i = 1; i < names.size(); ++i) text += "\n" + spelled(names[i]) + ":\n";
  return text;
}

}  // namespace dovra_elf::cache_depfile
