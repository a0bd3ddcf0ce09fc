/*
 * Turns the command and option descriptions into four texts: a command's help, the program's help,
 * a roff manual page and a bash completion script. Each builder walks the specs in the order
 * given, appends to a string and returns it; they share constants and small helpers but no
 * changing state. Help text is laid out by hand in columns, while the manual page passes its text
 * through the roff helpers, which escape it and read its layout from the indentation. The
 * completion script is fixed shell code with word lists and one generated case branch a command
 * spliced in; markers such as @file link the C++ side to the shell side.
 */
#include "manual.hpp"

#include <algorithm>
#include <dovra_elf/cache.hpp>
#include <dovra_elf/relocation.hpp>
#include <utility>

namespace dovra_elf_cli {

namespace {

// Shown as it stands by program_help and through roff, not roff_text, by manual_page, so
// indentation gets no special layout here. It must end with a line feed: both callers append text
// that has to start a new line.
constexpr std::string_view kProgramNotes =
    "dovra-elf fingerprints kernel sources together with every local file they\n"
    "include, aligns sizes and addresses, applies Ostrel relocations to raw\n"
    "section images, links objects into an image, and caches kernel compiles.\n"
    "Numbers are decimal or 0x-hexadecimal. An option's value may follow it or be\n"
    "joined to it (--base=0x1000), and a long option may be shortened to any\n"
    "prefix that names it alone.\n";

// Serves twice: program_help puts it right after "Exit status: ", and the manual page has it as a
// section of its own. It therefore has to read well both as the rest of a line and alone.
constexpr std::string_view kExitStatus =
    "0 on success, 1 when an operation failed (bad data included), 2 for a\n"
    "command-line error.\n";

// The manual page's sections after COMMANDS, each a title and paragraphs
// (separated by an empty line); a paragraph whose lines all start with two
// spaces is shown as written.
struct ManualSection {
  // Ends up between double quotes in a .SH request, and roff() leaves double quotes alone, so a
  // title must not contain one.
  std::string_view title;
  // Laid out by roff_text, so the leading spaces and empty lines in it are markup, not decoration.
  std::string_view text;
};

// The array order is the order on the page. An empty line inside a list of terms would split it,
// and a split-off part whose lines are all indented would then be shown as written instead of as
// the body of its term.
constexpr ManualSection kManualSections[] = {
    {"LAYOUT FILES",
     "link --layout FILE reads a JSON object: \"base\" (the image base, unless\n"
     "--base is given) and \"sections\", the output sections in order. Each is an\n"
     "object with \"name\", \"inputs\" (a list of one or more patterns), at most\n"
     "one of \"align\" (a power of two) and \"address\" (a fixed address), and\n"
     "\"keep\" (true: --gc-sections keeps what the section takes); an unknown key\n"
     "is refused. A number is a JSON integer or a string: decimal or\n"
     "0x-hexadecimal digits, then K (KiB) or M (MiB) if any, such as \"0x10000\",\n"
     "\"4096\" or \"384K\".\n"
     "\n"
     "An allocated input section goes to the first output section one of whose\n"
     "patterns matches its name, as the shell matches a file name (fnmatch(3)\n"
     "without flags): '*' any run of characters, '.' and '/' included, '?' one\n"
     "character, '[...]' one of a set ('[!...]' one not in it, '[a-c]' a range),\n"
     "and a backslash makes the next character literal (written \"\\\\\" in JSON).\n"
     "\n"
     "A section no pattern takes, an orphan, is placed in the output section of\n"
     "its default group's name (.text, .rodata, .data or .bss, as without a\n"
     "layout): the layout's own of that name, else a new one after the layout's.\n"
     "The maps mark it. --orphan-handling=warn also warns of each orphan, and\n"
     "--orphan-handling=error refuses them.\n"
     "\n"
     "  {\"base\": \"0x4c000\", \"sections\": [\n"
     "    {\"name\": \"code\", \"inputs\": [\".text\", \".text.*\"], \"align\": 64,\n"
     "     \"keep\": true},\n"
     "    {\"name\": \"data\", \"inputs\": [\".rodata*\", \".data*\", \".bss*\"],\n"
     "     \"address\": \"384K\"}]}\n"},
    {"MAPS",
     "Each map says what went where: every output section with its address, size\n"
     "and alignment, the input sections in it, the gaps (alignment padding and the\n"
     "space before a fixed address, zeros in the image) and every global symbol.\n"
     "A map is written only when the whole link succeeded, replaced in one step,\n"
     "and may be neither an input nor another output.\n"
     "\n"
     "--json-map FILE (also --map FILE)\n"
     "    JSON: \"format\": \"dovra-elf/link-map\", \"version\": 1, the image's name,\n"
     "    base, size, end, machine and entry; \"sections\", each with its inputs\n"
     "    (file, name, address, size, align, orphan); \"gaps\"; and \"symbols\", each\n"
     "    with its name, address, defining file and whether it is weak.\n"
     "    docs/json.md, installed with the documentation, gives every field of\n"
     "    every JSON document dovra-elf writes.\n"
     "-Map FILE, --Map FILE, -Map=FILE\n"
     "    text: a header (base, end, size, machine, entry), then columns of hex:\n"
     "    address, size, alignment, and the output section, or below it each input\n"
     "    section as file:(name), the symbols it holds and each *gap*; then the\n"
     "    symbols outside every section and what --gc-sections removed.\n"
     "--print-map\n"
     "    the text map on standard output.\n"
     "--html-map FILE\n"
     "    one self-contained HTML page that draws the image: the output sections\n"
     "    as bands to scale, each with its input sections and hatched gaps, and a\n"
     "    table of inputs, symbols and gaps. It fetches nothing and runs no script.\n"
     "--print-gc-sections\n"
     "    the sections garbage collection removed, on standard error.\n"
     "--why-extract FILE\n"
     "    a table, tab-separated, of each archive member that joined: who wanted\n"
     "    it (an object, or -u, --entry, --keep, --whole-archive), the member and\n"
     "    the symbol; - writes it to standard output.\n"},
    {"DIAGNOSTICS",
     "A link reports every undefined symbol, every duplicate definition and every\n"
     "relocation refused (with the symbol it refers to, then their count) of a\n"
     "run, up to --error-limit (20; 0 for all), and writes nothing. A message\n"
     "about a place starts with it, as editors and CI annotators read it:\n"
     "\n"
     "    a.o:(.text+0x10): undefined symbol 'f'\n"
     "    >>> also referred to from b.o:(.text+0x4)\n"
     "    >>> and 3 more places\n"
     "    b.o:(.data+0x0): duplicate symbol 't', first defined at a.o:(.data+0x0)\n"
     "    libk.a(g.o):(.text+0x8): relocation outside section against 'f'\n"
     "    h.o: e_machine 62 is not Ostrel's (0x4f53)\n"
     "\n"
     "A message without a place starts with the program's name:\n"
     "\n"
     "    dovra-elf: link: entry symbol 'start' is not defined\n"},
    {"EXIT STATUS", kExitStatus},
    {"ENVIRONMENT",
     "DOVRA_ELF_CACHE_DIR\n"
     "    the cache's local store, unless --cache-dir is given.\n"
     "XDG_CACHE_HOME, HOME\n"
     "    without either of the above, the store is $XDG_CACHE_HOME/dovra-elf (an\n"
     "    absolute path), else ~/.cache/dovra-elf.\n"
     "DOVRA_ELF_MAX_SIZE\n"
     "    the store's limit, unless --max-size is given; before the config file's\n"
     "    max_size.\n"
     "DOVRA_ELF_REMOTE\n"
     "    the remote stores' URLs, separated by spaces, unless --remote is given;\n"
     "    before the config file's remote.\n"
     "DOVRA_ELF_REMOTE_SECRET_FILE\n"
     "    the file holding the secret remote values are signed with, unless\n"
     "    --remote-secret-file is given; before the config file's\n"
     "    remote_secret_file.\n"
     "DOVRA_ELF_BASE_DIR\n"
     "    the base directory under which compile keys absolute paths relative to\n"
     "    the working directory, unless --base-dir is given; before the config\n"
     "    file's base_dir.\n"
     "DOVRA_ELF_COMPRESSION_LEVEL\n"
     "    zstd's level for new entries, 1 to 19; before the config file's\n"
     "    compression_level.\n"
     "DOVRA_ELF_COMPILER_TYPE\n"
     "    gcc or other, unless --compiler-type is given; before the config file's\n"
     "    compiler_type.\n"
     "DOVRA_ELF_CACHE_LOG\n"
     "    a file compile appends its --explain line to, on every compile, after\n"
     "    the time (ISO 8601, UTC) and the process id.\n"
     "DOVRA_ELF_DISABLE\n"
     "    when set (and not 0), compile runs the compiler untouched: no key, no\n"
     "    store, no observer.\n"
     "DOVRA_ELF_RECACHE\n"
     "    when set (and not 0), compile never restores an entry: it compiles and\n"
     "    stores, replacing what was there.\n"
     "DOVRA_ELF_SYSTEM_CONFIG\n"
     "    the system's config file, instead of /etc/dovra-elf.conf.\n"
     "DOVRA_ELF_OBSERVER\n"
     "    the observer library compile preloads into a compiler, instead of\n"
     "    libexec/dovra-elf/libdovra-elf-observe.so beside the command.\n"
     "LD_PRELOAD, DOVRA_ELF_OBSERVE_DIR\n"
     "    set by compile for the compiler it runs: the observer first, then what\n"
     "    was preloaded already; and where the observer writes its records.\n"
     "PATH\n"
     "    where compile finds a compiler named without a slash.\n"
     "TMPDIR\n"
     "    where compile makes its private directory for the observer's records.\n"},
    {"FILES",
     "PREFIX/libexec/dovra-elf/libdovra-elf-observe.so\n"
     "    the observer compile preloads into every compiler it runs, found from\n"
     "    the command's own directory (../libexec/dovra-elf); without it every\n"
     "    compile runs uncached, with a note.\n"
     "~/.cache/dovra-elf\n"
     "    the cache's local store by default: entries fanned out by the first hex\n"
     "    digits of their keys, and the counters.\n"
     "dovra-elf.conf\n"
     "    in the store, the settings cache config reads and writes: KEY = VALUE\n"
     "    lines and # comments. The keys: max_size (a size, as --max-size takes\n"
     "    it), remote (URLs separated by spaces), remote_secret_file (an absolute\n"
     "    path), base_dir (an absolute path), compression_level (1 to 19; default\n"
     "    1) and compiler_type (gcc or other). An option wins over the\n"
     "    environment, which wins over the store's file, which wins over the\n"
     "    user's, which wins over the system's, which wins over the default.\n"
     "$XDG_CONFIG_HOME/dovra-elf/dovra-elf.conf, /etc/dovra-elf.conf\n"
     "    the user's config file (else ~/.config/dovra-elf/dovra-elf.conf) and\n"
     "    the system's, as the store's; each used only when it is the running\n"
     "    user's or root's and no one else may write it.\n"
     "share/bash-completion/completions/dovra-elf\n"
     "    the bash completion of commands, actions, options and their values.\n"
     "share/doc/dovra-elf\n"
     "    the README, the guides (cache.md, link.md, command.md, library.md,\n"
     "    python.md, performance.md) and json.md, the changelog, the security\n"
     "    policy and the licence.\n"},
    {"EXAMPLES",
     "Fingerprint a kernel and its includes, with a dependency file for make:\n"
     "\n"
     "  dovra-elf fingerprint -I include -o gemm.fp --depfile gemm.fp.d gemm.S\n"
     "\n"
     "Check stored fingerprints, as sha256sum -c does:\n"
     "\n"
     "  dovra-elf fingerprint --check kernels.sha256\n"
     "\n"
     "Patch a section image, by type name and by number:\n"
     "\n"
     "  dovra-elf patch text.bin --base 0x4c000 --reloc 0:R_OSTREL_IMM20:0xabcde \\\n"
     "      --reloc 4:9:0x50000\n"
     "\n"
     "Link objects with a layout and write a map:\n"
     "\n"
     "  dovra-elf link -o kernel.img --layout layout.json --map kernel.map a.o b.o\n"
     "\n"
     "See what the cache holds, then empty it:\n"
     "\n"
     "  dovra-elf cache stats\n"
     "  dovra-elf cache clear\n"},
};

// Feeds the help and the manual page only. run() in main.cpp compares these names itself, so a row
// added here is documented but not accepted until run() handles it too.
constexpr OptionSpec kProgramOptions[] = {
    {"help", 'h', "", "print this help, or a command's after the command"},
    {"version", 0, "", "print the version and the licence"},
};

// Calls `on_line` for each line of `text` (a final line feed starts no line).
template <class F>
void each_line(std::string_view text, F on_line) {
  // Empty text makes no call at all, while an empty line in the middle makes one with an empty
  // view: "a\n\nb\n" gives "a", "" and "b".
  while (!text.empty()) {
    // find gives npos for a last line without a line feed; min turns that into the length of the
    // text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    on_line(text.substr(0, end));
    // remove_prefix past the end is undefined, hence the clamp. For "ab", end is 2 and end + 1
    // would be 3, so 2 characters are dropped and the loop ends.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// "  -I, --include-dir DIR" padded to the help column, then the help.
std::string option_lines(const OptionSpec& option) {
  // Width of the left part, counted from the start of the line; the help text and its continuation
  // lines start after this many characters.
  constexpr std::size_t kColumn = 30;
  // Both forms are 8 characters long, so the long names line up whether or not there is a short
  // one.
  std::string left = option.short_name != 0 ? std::string("  -") + option.short_name + ", --" : "      --";
  left += std::string(option.name) + (option.value.empty() ? "" : " " + std::string(option.value));
  // At least two spaces must separate the option from its help. "  -I, --include-dir DIR" is 23
  // characters and gets 7 spaces; a left part of 28 still fits with 2, and one of 29 sends the
  // help to the next line.
  left +=
      left.size() + 2 <= kColumn ? std::string(kColumn - left.size(), ' ') : "\n" + std::string(kColumn, ' ');
  bool first = true;
  each_line(option.help, [&](std::string_view line) {
    // The first help line follows the padding already added; the later ones need their own line
    // feed and indent.
    left += (first ? "" : "\n" + std::string(kColumn, ' ')) + std::string(line);
    first = false;
  });
  return left + "\n";
}

// Without a line feed find gives npos, and substr then takes the whole text.
std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// `text` safe in roff: backslashes and hyphens escaped, and no line taken for
// a request.
std::string roff(std::string_view text) {
  // Double quotes pass through unchanged, so a caller that puts the result inside a quoted request
  // argument must know that the text has none.
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      // A lone backslash would start a roff escape; \e prints one instead.
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be typeset as a typographic hyphen, which breaks an option copied from
      // the page; \- keeps it a minus sign.
      out += "\\-";
    } else {
      // A dot or an apostrophe at the start of a line marks a request, so a line such as ".text"
      // would vanish from the page. The zero-width \& in front makes it ordinary text. The start
      // of the string counts as the start of a line, since callers often append the result after a
      // line feed; in the middle of a line the extra \& prints nothing.
      if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) out += "\\&";
      out += c;
    }
  }
  return out;
}

// Paragraphs separated by an empty line; a paragraph whose lines all start
// with two spaces is shown as written, and one with lines that start with four
// spaces is a list of terms, each with those lines under it.
std::string roff_text(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // The last paragraph has no empty line after it, so npos becomes the remaining length. The
    // clamp two lines below does the same for the two line feeds skipped.
    const std::size_t end = std::min(text.find("\n\n"), text.size());
    const std::string_view paragraph = text.substr(0, end);
    text.remove_prefix(std::min(end + 2, text.size()));
    // Starts true and is cleared by the first line without the indent, so a single unindented line
    // makes the paragraph ordinary text or a list.
    bool literal = true;
    each_line(paragraph, [&](std::string_view line) { literal = literal && line.starts_with("  "); });
    if (literal) {
      // .nf stops roff from joining the lines, and .RS 4 supplies the indent in place of the two
      // spaces cut below.
      out += ".PP\n.nf\n.RS 4\n";
      // Cutting two characters is safe because the literal test has found them on every line.
      // Deeper indentation survives: a sample message in DIAGNOSTICS indented by four spaces keeps
      // two of them.
      each_line(paragraph, [&](std::string_view line) { out += roff(line.substr(2)) + "\n"; });
      out += ".RE\n.fi\n";
      continue;
    }
    // Decided only after the literal case is out of the way. A paragraph indented by four spaces
    // throughout also passes the two-space test and is shown as written, so a list needs at least
    // one unindented term.
    bool terms = false;  // a list of terms, each followed by its indented lines
    each_line(paragraph, [&](std::string_view line) { terms = terms || line.starts_with("    "); });
    // .TP starts a paragraph by itself, so only plain text needs .PP.
    if (!terms) out += ".PP\n";
    each_line(paragraph, [&](std::string_view line) {
      // In a list, a line with four spaces is the body of the term above and loses them, as roff
      // would otherwise break the line and keep the indent. Any other line in a list is a term:
      // "PATH" becomes a .TP request and a bold line, and the indented line after it becomes its
      // body.
      if (!terms || line.starts_with("    ")) {
        out += roff(terms ? line.substr(4) : line) + "\n";
      } else {
        out += ".TP\n\\fB" + roff(line) + "\\fR\n";
      }
    });
  }
  return out;
}

// One .TP entry: the spellings in bold and the value's name in italics on the tag line, then the
// help as its body.
std::string roff_option(const OptionSpec& option) {
  std::string out = ".TP\n\\fB";
  // The letter is added without roff(), so a short name has to be a character that means nothing
  // special to roff. The switch to \fR and back keeps the comma out of the bold type.
  if (option.short_name != 0) out += "\\-" + std::string(1, option.short_name) + "\\fR, \\fB";
  out += "\\-\\-" + roff(option.name) + "\\fR";
  if (!option.value.empty()) out += " \\fI" + roff(option.value) + "\\fR";
  std::string help(option.help);
  // The line feeds in the help suit the fixed column of option_lines. The page fills its own
  // lines, so they become spaces, which also leaves only the very first character where roff could
  // take it for a request.
  std::replace(help.begin(), help.end(), '\n', ' ');
  return out + "\n" + roff(help) + "\n";
}

// The first words of the synopsis lines that start with a lowercase word.
std::string actions_of(const CommandSpec& command) {
  // Space-separated, because the completion script uses the result as a word list; program_help
  // swaps the spaces for bars.
  std::string actions;
  each_line(command.synopsis, [&](std::string_view line) {
    const std::string_view word = line.substr(0, line.find(' '));
    // all_of is true for an empty word, hence the separate test. A line such as "config KEY"
    // yields "config", while one that starts with "[", "-" or a capital yields nothing, so a
    // command without actions gives an empty string. A hyphen or a digit in the word also rules it
    // out.
    if (!word.empty() && std::ranges::all_of(word, [](char c) { return c >= 'a' && c <= 'z'; }))
      actions += std::string(word) + " ";
  });
  // Drops the trailing space; pop_back on an empty string is undefined, so the test must stay.
  if (!actions.empty()) actions.pop_back();
  return actions;
}

}  // namespace

// One usage line for each synopsis line, then the description and the options. The description has
// to end with a line feed for an empty line to show before "Options:".
std::string command_help(const CommandSpec& command) {
  std::string text;
  bool first = true;
  each_line(command.synopsis, [&](std::string_view line) {
    // Both prefixes have the same length, so the usages line up under each other.
    text += (first ? "Usage: dovra-elf " : "       dovra-elf ") + std::string(command.name) + " " +
            std::string(line) + "\n";
    first = false;
  });
  text += "\n" + std::string(command.description) + "\nOptions:\n";
  for (const OptionSpec& option : options_of(command)) text += option_lines(option);
  return text;
}

// The overall help gives each command two lines, its usage and its summary, and leaves the options
// to the command's own help.
std::string program_help(std::span<const CommandSpec* const> commands) {
  std::string text = "Usage: dovra-elf COMMAND [ARGS...]\n\nCommands:\n";
  for (const CommandSpec* command : commands) {
    // A command of actions by its actions, the others by their first usage.
    std::string actions = actions_of(*command);
    // Action lines starting with "stats" and "clear" give "stats clear", shown as "stats|clear
    // [ARGS...]".
    std::ranges::replace(actions, ' ', '|');
    const std::string usage = actions.empty() ? first_line(command->synopsis) : actions + " [ARGS...]";
    text += "  " + std::string(command->name) + " " + usage + "\n                 " +
            std::string(command->summary) + "\n";
  }
  text += "\nOptions:\n";
  for (const OptionSpec& option : kProgramOptions) text += option_lines(option);
  return text + "\nEach command's options: 'dovra-elf COMMAND --help', or 'man dovra-elf'.\n" +
         std::string(kProgramNotes) + "Exit status: " + std::string(kExitStatus);
}

// The version goes into a quoted argument on the .TH line, so it must be a single line without
// double quotes. manual_main passes the bare version macro, not the several-line text that
// --version prints.
std::string manual_page(std::span<const CommandSpec* const> commands, std::string_view version) {
  std::string page = ".TH DOVRA\\-ELF 1 \"\" \"dovra\\-elf " + roff(version) + "\" \"User Commands\"\n";
  page +=
      ".SH NAME\ndovra\\-elf \\- fingerprint, align, patch and link Ostrel kernels; compile them "
      "through a cache\n";
  page += ".SH SYNOPSIS\n";
  for (const CommandSpec* command : commands)
    each_line(command->synopsis, [&](std::string_view line) {
      // roff would run the usages together into one filled paragraph; .br ends the line after
      // each. The command name stands on the .B line to be bold, and the rest of the usage follows
      // it in the normal font.
      page += ".B dovra\\-elf " + roff(command->name) + "\n" + roff(line) + "\n.br\n";
    });
  page += ".SH DESCRIPTION\n" + roff(kProgramNotes) + ".SH OPTIONS\n";
  for (const OptionSpec& option : kProgramOptions) page += roff_option(option);
  page += ".SH COMMANDS\n";
  for (const CommandSpec* command : commands) {
    // The full stop is added here because program_help shows the same summary without one. The
    // description is followed directly by the .TP of the first option, and a request counts only
    // at the start of a line, so the description must end with a line feed.
    page += ".SS \"" + roff(command->name) + "\"\n" + roff(command->summary) + ".\n.PP\n" +
            roff(command->description);
    for (const OptionSpec& option : options_of(*command)) page += roff_option(option);
  }
  // Section texts go through roff_text for their paragraphs and lists, unlike the descriptions
  // above, which are only escaped.
  for (const ManualSection& section : kManualSections)
    page += ".SH \"" + roff(section.title) + "\"\n" + roff_text(section.text);
  return page + ".SH SEE ALSO\n\\fBsha256sum\\fR(1), \\fBmake\\fR(1), \\fBninja\\fR(1), \\fBfnmatch\\fR(3)\n";
}

namespace {

// What the completion offers for an option's value: its choices, else what
// its value's name says.
std::string completed_value(const OptionSpec& option) {
  // The value's name must match exactly; a new name for a file or directory value needs a row
  // here, or it completes to nothing. The words starting with @ are branches of the "case $values"
  // in bash_completion, so both places must change together.
  static constexpr std::pair<std::string_view, std::string_view> kByValueName[] = {
      {"FILE", "@file"}, {"IMAGE", "@file"},    {"SRC", "@file"},
      {"OUT", "@file"},  {"DIR", "@directory"}, {"OFFSET:TYPE:VALUE", "@type"},
  };
  // Choices win over the name. They reach the script's last branch, which hands them to compgen -W
  // as a word list.
  if (!option.choices.empty()) return std::string(option.choices);
  for (const auto& [value, completion] : kByValueName)
    if (option.value == value) return std::string(completion);
  // Not the same as an empty string: on @none the script returns without candidates, while empty
  // values would make it go on to offer options, actions or files in the place of the value.
  return "@none";
}

// What an operand is completed with, when the operands before it are `after`
// (separated by spaces): a compile's compiler, a config key.
struct OperandCompletion {
  // `after` is compared with all the operands already typed, joined by spaces. With "config", the
  // values are offered for the word right after it and no longer once a further operand stands
  // there; with an empty `after`, for the first operand alone.
  std::string_view command, after, values;
};
// One row a command: command_case keeps the last row that matches, so a second one for the same
// command would replace the first.
constexpr OperandCompletion kOperandCompletions[] = {
    {"compile", "", "@compiler"},
    {"cache", "config", "@config"},
};

// Emits the command's branch of "case ${words[1]}", which sets shell variables that _dovra_elf has
// declared local. The texts are placed between single quotes, so names and choices must not
// contain one.
std::string command_case(const CommandSpec& command) {
  std::string options, values, valued;
  for (const OptionSpec& option : options_of(command)) {
    options += "--" + std::string(option.name) + " ";
    // Spelled as a shell case pattern: an option "output" with the letter o gives "--output|-o",
    // which matches $prev in either form.
    std::string spelled = "--" + std::string(option.name);
    if (option.short_name != 0) {
      options += "-" + std::string(1, option.short_name) + " ";
      spelled += "|-" + std::string(1, option.short_name);
    }
    // A flag takes no value, so it gets no branch and $values stays empty after it. It is also
    // left out of valued, so the word after it is counted as an operand.
    if (option.value.empty()) continue;
    values += "        " + spelled + ") values='" + completed_value(option) + "' ;;\n";
    valued += " " + spelled;
  }
  // Needs a command with at least one option, since pop_back on an empty string is undefined.
  options.pop_back();
  std::string operand;
  for (const OperandCompletion& completion : kOperandCompletions)
    if (completion.command == command.name)
      operand = " operand_after='" + std::string(completion.after) + "' operand_values='" +
                std::string(completion.values) + "'";
  // The case patterns become plain words: " --output|-o" turns into " --output -o". With the space
  // added after the list below, every spelling has one on both sides, which the script relies on
  // to match whole words.
  std::ranges::replace(valued, '|', ' ');
  return "    " + std::string(command.name) + ")\n      options='" + options + "' actions='" +
         actions_of(command) + "'\n      valued='" + valued + " '" + operand + "\n      case $prev in\n" +
         values + "      esac ;;\n";
}

}  // namespace

// The script works on COMP_LINE rather than on bash's own words, which are split at characters
// such as "=" and ":". Both occur inside one argument here, as in --base=0x1000 or an
// OFFSET:TYPE:VALUE.
std::string bash_completion(std::span<const CommandSpec* const> commands) {
  std::string names;
  // The trailing space stays, because "--help --version" is appended right after the names.
  for (const CommandSpec* command : commands) names += std::string(command->name) + " ";
  std::string types;
  for (const auto& [type, name] : dovra_elf::relocation_type_names()) types += std::string(name) + " ";
  // Needs at least one relocation type name, as the config keys below need at least one key, for
  // the same reason as in command_case.
  types.pop_back();
  std::string keys;
  for (const std::string_view key : dovra_elf::cache_config_keys()) keys += std::string(key) + " ";
  keys.pop_back();
  // Candidates are built for the whole word and then cut by _dovra_elf_reply, because readline
  // replaces only what follows the last break character. With ":" among them, the word
  // "0:R_OSTREL_I" has its cut at 2, so the candidate "0:R_OSTREL_IMM20" is returned as
  // "R_OSTREL_IMM20".
  std::string script =
      "# bash completion for dovra-elf: commands, actions, options and their values\n"
      "\n"
      "# _dovra_elf_reply WORD CANDIDATE...: the candidates for the whole WORD, cut\n"
      "# after its last word-break character, where readline's word begins.\n"
      "_dovra_elf_reply() {\n"
      "  local word=$1 cut=0 i candidate\n"
      "  shift\n"
      "  for ((i = ${#word} - 1; i >= 0; i--)); do\n"
      "    if [[ $COMP_WORDBREAKS == *\"${word:i:1}\"* ]]; then\n"
      "      cut=$((i + 1))\n"
      "      break\n"
      "    fi\n"
      "  done\n"
      "  COMPREPLY=()\n"
      "  for candidate; do COMPREPLY+=(\"${candidate:cut}\"); done\n"
      "}\n"
      "\n"
      "# _dovra_elf_acted ACTIONS WORD...: whether a WORD is one of the ACTIONS.\n"
      "_dovra_elf_acted() {\n"
      "  local actions=\" $1 \" word\n"
      "  shift\n"
      "  for word; do [[ $actions == *\" $word \"* ]] && return 0; done\n"
      "  return 1\n"
      "}\n"
      "\n"
      "# _dovra_elf_operands VALUED WORD...: the operands among the WORDs, past the\n"
      "# options and the values of the VALUED options; after '--' every word is one.\n"
      "_dovra_elf_operands() {\n"
      "  local valued=$1 word skip= ended=\n"
      "  shift\n"
      "  operands=()\n"
      "  for word; do\n"
      "    if [[ -n $skip ]]; then\n"
      "      skip=\n"
      "    elif [[ -z $ended && $word == -- ]]; then\n"
      "      ended=1\n"
      "    elif [[ -z $ended && $word == -?* ]]; then\n"
      "      [[ $valued == *\" $word \"* ]] && skip=1\n"
      "    else\n"
      "      operands+=(\"$word\")\n"
      "    fi\n"
      "  done\n"
      "}\n"
      "\n"
      "_dovra_elf() {\n"
      "  # The words as typed, up to the cursor, whatever COMP_WORDBREAKS splits.\n"
      "  local line=${COMP_LINE:0:COMP_POINT} words\n"
      "  read -ra words <<<\"$line\"\n"
      "  [[ $line == *[[:space:]] ]] && words+=('')\n"
      "  local cur=${words[-1]} prev=${words[-2]} prefix= options= actions= values= found\n"
      "  local valued= operand_after= operand_values= operands\n"
      "  COMPREPLY=()\n"
      "  if ((${#words[@]} == 2)); then\n"
      "    mapfile -t found < <(compgen -W '" +
      names +
      "--help --version' -- \"$cur\")\n"
      "    _dovra_elf_reply \"$cur\" \"${found[@]}\"\n"
      "    return\n"
      "  fi\n"
      "  if [[ $cur == --*=* ]]; then\n"
      "    prev=${cur%%=*}\n"
      "    prefix=$prev=\n"
      "  fi\n"
      "  case ${words[1]} in\n";
  // These branches sit inside the case opened at the end of the text above and closed by the
  // "esac" below, and they test $prev, which "--name=value" has already set to the option's name
  // by then.
  for (const CommandSpec* command : commands) script += command_case(*command);
  // The order of the steps matters. A word that starts with a dash and has no "=" first clears
  // $values, so options are offered even after an option that takes a value. Operand values come
  // next, only if $values is still empty. Then the markers are expanded, with what stands before
  // the completed part kept in $prefix and put back on each candidate. Without values, the script
  // offers options, then actions until one has been typed, then file names.
  return script +
         "  esac\n"
         "  [[ $cur != --*=* && $cur == -* ]] && values=\n"
         "  if [[ -z $values && -n $operand_values && $cur != -* ]]; then\n"
         "    _dovra_elf_operands \"$valued\" \"${words[@]:2:${#words[@]}-3}\"\n"
         "    [[ ${operands[*]} == \"$operand_after\" ]] && values=$operand_values\n"
         "  fi\n"
         "  local value=${cur#\"$prefix\"}\n"
         "  case $values in\n"
         "    '') ;;\n"
         "    @none) return ;;\n"
         "    @file) mapfile -t found < <(compgen -f -- \"$value\") ;;\n"
         "    @directory) mapfile -t found < <(compgen -d -- \"$value\") ;;\n"
         "    @type)\n"
         "      # OFFSET:TYPE:VALUE, completed within TYPE.\n"
         "      [[ $value == *:* && $value != *:*:* ]] || return\n"
         "      prefix+=${value%%:*}:\n"
         "      mapfile -t found < <(compgen -W '" +
         types +
         "' -- \"${value#*:}\") ;;\n"
         "    @config) mapfile -t found < <(compgen -W '" +
         keys +
         "' -- \"$value\") ;;\n"
         "    @compiler)\n"
         "      # The commands a compiler goes by: gcc, g++, cc, c++, clang, clang++,\n"
         "      # with a cross prefix or a version suffix.\n"
         "      local command compiler='(^|-)(gcc|g[+][+]|cc|c[+][+]|clang|clang[+][+])(-[0-9.]+)?$'\n"
         "      local -A seen=()\n"
         "      while IFS= read -r command; do\n"
         "        [[ $command =~ $compiler && -z ${seen[$command]} ]] || continue\n"
         "        seen[$command]=1\n"
         "        found+=(\"$command\")\n"
         "      done < <(compgen -c -- \"$value\") ;;\n"
         "    *) mapfile -t found < <(compgen -W \"$values\" -- \"$value\") ;;\n"
         "  esac\n"
         "  if [[ -n $values ]]; then\n"
         "    _dovra_elf_reply \"$cur\" \"${found[@]/#/$prefix}\"\n"
         "    return\n"
         "  fi\n"
         "  if [[ $cur == -* ]]; then\n"
         "    mapfile -t found < <(compgen -W \"$options\" -- \"$cur\")\n"
         "  elif [[ -n $actions ]] && ! _dovra_elf_acted \"$actions\" \"${words[@]:2:${#words[@]}-3}\"; "
         "then\n"
         "    mapfile -t found < <(compgen -W \"$actions\" -- \"$cur\")\n"
         "  else\n"
         "    mapfile -t found < <(compgen -f -- \"$cur\")\n"
         "  fi\n"
         "  _dovra_elf_reply \"$cur\" \"${found[@]}\"\n"
         "}\n"
         "complete -o filenames -F _dovra_elf dovra-elf\n";
}

}  // namespace dovra_elf_cli
