#include "manual.hpp"

#include <algorithm>

namespace dovra_elf_cli {

namespace {

constexpr std::string_view kProgramNotes =
    "dovra-elf fingerprints kernel sources together with every local file they\n"
    "include, aligns sizes and addresses, and applies Ostrel relocations to raw\n"
    "section images.\n"
    "Numbers are decimal or 0x-hexadecimal. An option's value may follow it or be\n"
    "joined to it (--base=0x1000), and a long option may be shortened to any\n"
    "prefix that names it alone. Exit status: 0 on success, 1 when an operation\n"
    "failed (bad data included), 2 for a command-line error.\n";

constexpr OptionSpec kProgramOptions[] = {
    {"help", 'h', "", "print this help, or a command's after the command"},
    {"version", 0, "", "print the version and the licence"},
};

// Calls `on_line` for each line of `text` (a final line feed starts no line).
template <class F>
void each_line(std::string_view text, F on_line) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    on_line(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// "  -I, --include-dir DIR" padded to the help column, then the help.
std::string option_lines(const OptionSpec& option) {
  constexpr std::size_t kColumn = 30;
  std::string left = option.short_name != 0 ? std::string("  -") + option.short_name + ", --" : "      --";
  left += std::string(option.name) + (option.value.empty() ? "" : " " + std::string(option.value));
  left +=
      left.size() + 2 <= kColumn ? std::string(kColumn - left.size(), ' ') : "\n" + std::string(kColumn, ' ');
  bool first = true;
  each_line(option.help, [&](std::string_view line) {
    left += (first ? "" : "\n" + std::string(kColumn, ' ')) + std::string(line);
    first = false;
  });
  return left + "\n";
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// `text` safe in roff: backslashes and hyphens escaped, and no line taken for
// a request.
std::string roff(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) out += "\\&";
      out += c;
    }
  }
  return out;
}

std::string roff_option(const OptionSpec& option) {
  std::string out = ".TP\n\\fB";
  if (option.short_name != 0) out += "\\-" + std::string(1, option.short_name) + "\\fR, \\fB";
  out += "\\-\\-" + roff(option.name) + "\\fR";
  if (!option.value.empty()) out += " \\fI" + roff(option.value) + "\\fR";
  std::string help(option.help);
  std::replace(help.begin(), help.end(), '\n', ' ');
  return out + "\n" + roff(help) + "\n";
}

}  // namespace

std::string command_help(const CommandSpec& command) {
  std::string text;
  bool first = true;
  each_line(command.synopsis, [&](std::string_view line) {
    text += (first ? "Usage: dovra-elf " : "       dovra-elf ") + std::string(command.name) + " " +
            std::string(line) + "\n";
    first = false;
  });
  text += "\n" + std::string(command.description) + "\nOptions:\n";
  for (const OptionSpec& option : options_of(command)) text += option_lines(option);
  return text;
}

std::string program_help(std::span<const CommandSpec* const> commands) {
  std::string text = "Usage: dovra-elf COMMAND [ARGS...]\n\nCommands:\n";
  for (const CommandSpec* command : commands)
    text += "  " + std::string(command->name) + " " + first_line(command->synopsis) + "\n                 " +
            std::string(command->summary) + "\n";
  text += "\nOptions:\n";
  for (const OptionSpec& option : kProgramOptions) text += option_lines(option);
  return text + "\nEach command's options: 'dovra-elf COMMAND --help', or 'man dovra-elf'.\n" +
         std::string(kProgramNotes);
}

std::string manual_page(std::span<const CommandSpec* const> commands, std::string_view version) {
  std::string page = ".TH DOVRA\\-ELF 1 \"\" \"dovra\\-elf " + roff(version) + "\" \"User Commands\"\n";
  page += ".SH NAME\ndovra\\-elf \\- Ostrel relocation patching and include\\-aware kernel fingerprints\n";
  page += ".SH SYNOPSIS\n";
  for (const CommandSpec* command : commands)
    each_line(command->synopsis, [&](std::string_view line) {
      page += ".B dovra\\-elf " + roff(command->name) + "\n" + roff(line) + "\n.br\n";
    });
  page += ".SH DESCRIPTION\n" + roff(kProgramNotes) + ".SH OPTIONS\n";
  for (const OptionSpec& option : kProgramOptions) page += roff_option(option);
  page += ".SH COMMANDS\n";
  for (const CommandSpec* command : commands) {
    page += ".SS \"" + roff(command->name) + "\"\n" + roff(command->summary) + ".\n.PP\n" +
            roff(command->description);
    for (const OptionSpec& option : options_of(*command)) page += roff_option(option);
  }
  return page + ".SH SEE ALSO\n\\fBsha256sum\\fR(1), \\fBmake\\fR(1), \\fBninja\\fR(1)\n";
}

std::string bash_completion(std::span<const CommandSpec* const> commands) {
  std::string names;
  for (const CommandSpec* command : commands) names += std::string(command->name) + " ";
  std::string script =
      "# bash completion for dovra-elf\n"
      "_dovra_elf() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} options=\n"
      "  if ((COMP_CWORD == 1)); then\n"
      "    mapfile -t COMPREPLY < <(compgen -W '" +
      names +
      "--help --version' -- \"$cur\")\n"
      "    return\n"
      "  fi\n"
      "  case ${COMP_WORDS[1]} in\n";
  for (const CommandSpec* command : commands) {
    script += "    " + std::string(command->name) + ") options='";
    for (const OptionSpec& option : options_of(*command)) {
      script += "--" + std::string(option.name) + " ";
      if (option.short_name != 0) script += "-" + std::string(1, option.short_name) + " ";
    }
    script.back() = '\'';
    script += " ;;\n";
  }
  return script +
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
         "  else\n"
         "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -o bashdefault -F _dovra_elf dovra-elf\n";
}

}  // namespace dovra_elf_cli
