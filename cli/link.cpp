/*
 * Runs the link command: it turns parsed arguments into the link library's options and an ordered
 * list of inputs, makes one call to the library, then writes out what the resulting image holds.
 * The order of the steps matters. Input paths are settled first, because the outputs are checked
 * against them when opened; file contents are read only after that, and nothing is written until
 * the link has succeeded. Bad arguments and missing archives leave as a thrown Failure, while a
 * failed link is printed as diagnostics and returned as kFailed.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <dovra_elf/file.hpp>
#include <dovra_elf/link.hpp>
#include <dovra_elf/link_map.hpp>
#include <limits>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "file.hpp"
#include "output.hpp"

namespace dovra_elf_cli {

namespace {

// Each row gives the long name, the short letter (0 for none), the value's placeholder (empty for
// a plain flag) and the help text, whose line breaks are written by hand. The functions below look
// options up by these same long names as strings, so a name changed here must be changed there
// too; the compiler will not notice a mismatch.
constexpr OptionSpec kOptions[] = {
    {"output", 'o', "IMAGE", "the image to write"},
    {"base", 0, "ADDRESS", "the image base (default: the layout's, else 0)"},
    {"layout", 0, "FILE", "output sections from a JSON layout"},
    {"json-map", 0, "FILE", "where every section, gap and global symbol went,\nas JSON"},
    {"map", 0, "FILE", "the same as --json-map, kept for callers that\nuse it"},
    {"Map", 0, "FILE", "the same as text in hex columns; also -Map FILE", {}, true},
    {"print-map", 0, "", "write the text map to standard output"},
    {"html-map", 0, "FILE", "one HTML page that draws the image: sections,\ngaps and symbols"},
    {"machine", 0, "N",
     "accept objects whose e_machine is N instead of\n"
     "Ostrel's (0x4f53); their relocation numbers are\n"
     "still read as Ostrel's, so this warns"},
    {"defsym", 0, "NAME=VALUE", "define the absolute symbol NAME (repeatable)"},
    {"entry", 'e', "SYM", "the entry symbol, recorded in the map"},
    {"gc-sections", 0, "",
     "keep only the sections reachable from the entry,\n"
     "--keep symbols and layout rules marked keep"},
    {"keep", 0, "SYM", "keep SYM's section in garbage collection\n(repeatable)"},
    {"print-gc-sections", 0, "", "list the sections garbage collection removed"},
    {"orphan-handling", 0, "HOW",
     "place (default), warn or error: what becomes of\n"
     "a section no rule of the layout takes",
     "place warn error"},
    {"start-group", '(', "",
     "search the archives up to --end-group together,\n"
     "again until none gives a member"},
    {"end-group", ')', "", "end a group of archives"},
    {"library", 'l', "NAME",
     "the archive libNAME.a (or NAME itself for\n"
     "-l:NAME), searched for in the -L directories"},
    {"library-path", 'L', "DIR", "a directory -l searches, in the order given\n(repeatable)"},
    {"whole-archive", 0, "", "every member of the archives that follow joins"},
    {"no-whole-archive", 0, "", "end --whole-archive"},
    {"undefined", 'u', "SYM",
     "a member of an archive that defines SYM joins,\n"
     "as if an object referred to it (repeatable)"},
    {"why-extract", 0, "FILE",
     "a table of each archive member that joined: the\n"
     "symbol wanted and who wanted it; - for\n"
     "standard output"},
    {"error-limit", 0, "N", "report at most N errors (default 20; 0 for all)"},
    {"print-memory-usage", 0, "",
     "print each memory region's use: bytes used,\nits size, and the percentage"},
};

// An input as the command line gives it: a path, or an archive -l found.
struct InputSpec {
  // For an operand this is the text as typed; for -l it is the directory, a slash and the file
  // name, as library_path joined them.
  std::string path;
  // Groups are numbered from 1 in the order they start; 0 means the input stands outside any
  // group.
  std::uint32_t group = 0;
  // Set for objects as well as archives, since it only records the switch in force at that
  // position.
  bool whole_archive = false;
};

// Where -l NAME is: libNAME.a (or NAME for -l:NAME) in the first -L
// directory that holds it.
std::string library_path(std::string_view name, const std::vector<std::string_view>& directories) {
  // With the name "m" this gives libm.a; with ":m.o" the colon is dropped and the rest is used
  // unchanged, giving m.o.
  const std::string file =
      name.starts_with(':') ? std::string(name.substr(1)) : "lib" + std::string(name) + ".a";
  for (const std::string_view directory : directories) {
    const std::string path = std::string(directory) + "/" + file;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts, while a directory of the
    // right name is passed over and the search goes on.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  // Built only once the search has failed. It stays empty when no -L was given, which selects the
  // other ending of the message.
  std::string searched;
  for (const std::string_view directory : directories)
    searched += (searched.empty() ? "" : ", ") + shown(directory);
  throw Failure{kFailed, "link",
                "cannot find -l" + std::string(name) + " (" + shown(file) + ") in " +
                    (searched.empty() ? std::string("no directory: give one with -L") : searched)};
}

// Every input in command-line order: the operands and the -l archives among
// them, each with the group and the --whole-archive in force where it stands.
std::vector<InputSpec> input_specs(const Arguments& arguments) {
  // All -L directories are gathered before any -l is looked up, so a -L applies even to a -l that
  // stands before it.
  const std::vector<std::string_view> directories = arguments.values("library-path");
  std::vector<InputSpec> specs;
  std::uint32_t groups_started = 0;
  bool open = false, whole = false;
  // Kept outside the lambda so that each call resumes where the last one stopped; every option is
  // handled once.
  std::size_t option = 0;  // options read so far, in command-line order
  // Brings open, whole and groups_started up to date for the position just before option number
  // until, adding the -l archives met on the way. For "-( a.a -lb -) c.o", the first call reads
  // only the group start, so a.a gets group 1; the second reads -lb, also group 1, then the group
  // end, so c.o gets group 0.
  const auto read_options = [&](std::size_t until) {
    for (; option < until; ++option) {
      const auto [name, value] = arguments.given()[option];
      if (name == "library")
        specs.push_back({library_path(value, directories), open ? groups_started : 0, whole});
      // The later of the two switches wins, and repeating one is harmless, unlike the group
      // options, which must alternate.
      if (name == "whole-archive" || name == "no-whole-archive") whole = name == "whole-archive";
      if (name != "start-group" && name != "end-group") continue;
      // True for a start while a group is open and for an end while none is, the two cases that
      // break the alternation. Groups therefore never nest, and one flag is enough to track them.
      if (open == (name == "start-group"))
        throw Failure{kBadUsage, "link",
                      open ? "--start-group inside a group" : "--end-group without a group"};
      open = !open;
      // Counts on opening only, so an ended group's number is not reused and two groups side by
      // side stay distinct.
      groups_started += open ? 1 : 0;
    }
  };
  for (std::size_t i = 0; i < arguments.operands().size(); ++i) {
    read_options(arguments.options_before(i));
    specs.push_back({std::string(arguments.operands()[i]), open ? groups_started : 0, whole});
  }
  // Options after the last operand still count: a trailing -l adds an input, and a trailing group
  // end closes its group before the check below.
  read_options(arguments.given().size());
  if (open) throw Failure{kBadUsage, "link", "--start-group without --end-group"};
  return specs;
}

// Splits at the first "=", so "size=64" defines size as 64, and "a=b=1" passes "b=1" on as the
// number. An empty name is refused here; what follows the sign is left to number_argument to
// judge.
dovra_elf::SymbolDefinition parse_definition(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == 0 || equals == std::string_view::npos)
    throw Failure{kBadUsage, "link", "--defsym takes NAME=VALUE, not " + shown(text)};
  return {std::string(text.substr(0, equals)),
          number_argument(text.substr(equals + 1), "link: --defsym " + shown(text.substr(0, equals)),
                          std::numeric_limits<std::uint64_t>::max())};
}

// The result only views the text and owns nothing. Passing a temporary string is fine within a
// single call such as write(bytes_of(map_json(...))), because the temporary lives until that full
// expression ends; storing the span would leave it dangling.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// "a.o:(.text)", safe on a terminal.
std::string section_place(std::string_view file, std::string_view name) {
  // The two names are escaped separately, so the ":(" and ")" around the section name are added as
  // they are.
  return printable::escaped(file, printable::Style::Quoted) + ":(" +
         printable::escaped(name, printable::Style::Quoted) + ")";
}

// Options not given leave the library's defaults in place. The layout is not set here; link_main
// adds it after the outputs have been opened.
dovra_elf::LinkOptions link_options(const Arguments& arguments) {
  dovra_elf::LinkOptions options;
  // The upper limit handed to number_argument matches the type of the field, so the narrowing cast
  // loses nothing; --machine below does the same with 16 bits.
  if (const auto base = arguments.value("base"))
    options.base = static_cast<std::uint32_t>(
        number_argument(*base, "link: --base", std::numeric_limits<std::uint32_t>::max()));
  if (const auto machine = arguments.value("machine"))
    options.machine = static_cast<std::uint16_t>(
        number_argument(*machine, "link: --machine", std::numeric_limits<std::uint16_t>::max()));
  for (const std::string_view definition : arguments.values("defsym"))
    options.definitions.push_back(parse_definition(definition));
  if (const auto entry = arguments.value("entry")) options.entry = std::string(*entry);
  for (const std::string_view name : arguments.values("keep")) options.keep.emplace_back(name);
  for (const std::string_view name : arguments.values("undefined")) options.undefined.emplace_back(name);
  if (const auto limit = arguments.value("error-limit"))
    options.error_limit =
        number_argument(*limit, "link: --error-limit", std::numeric_limits<std::uint32_t>::max());
  options.gc_sections = arguments.has("gc-sections");
  const std::string_view orphans = arguments.value("orphan-handling").value_or("place");
  if (orphans != "place" && orphans != "warn" && orphans != "error")
    throw Failure{kBadUsage, "link", "--orphan-handling takes place, warn or error, not " + shown(orphans)};
  // "place" and "warn" are the same to the library; the warnings come from report_orphans after
  // the link.
  options.place_orphans = orphans != "error";
  return options;
}

// Every file the link reads: the layout and the objects and archives.
std::vector<std::string> input_paths(const Arguments& arguments, const std::vector<InputSpec>& specs) {
  // The layout belongs in this list although it is not linked: open_outputs compares outputs with
  // these paths, and an output that named the layout would otherwise go unnoticed.
  std::vector<std::string> paths;
  for (const InputSpec& named : specs) paths.push_back(named.path);
  if (const auto layout = arguments.value("layout")) paths.emplace_back(*layout);
  return paths;
}

// Whether a line of the linker's message starts with its place: an input's
// name, as messages show it, then ":" or "(" (a member).
bool starts_with_place(std::string_view line, const std::vector<std::string>& shown_inputs) {
  // The character after the name must be checked too: with the input a.o, "a.o:(.text)" and "a.o("
  // match but "a.old: ..." does not. The size test comes first so that the index stays inside the
  // line.
  for (const std::string& input : shown_inputs)
    if (line.starts_with(input) && line.size() > input.size() &&
        (line[input.size()] == ':' || line[input.size()] == '('))
      return true;
  return false;
}

// The linker's message as the command prints it: each line that starts with a
// place as it stands, any other after the program's name.
std::string diagnostics(const dovra_elf::ElfError& error, const std::vector<InputSpec>& specs,
                        std::optional<std::string_view> layout) {
  // Kept as a local string because the loop below takes views into it.
  const std::string message = error.message();
  if (error.kind() != dovra_elf::ElfError::Kind::Link) return message + "\n";
  // Inputs are escaped in the Quoted style before the comparison, since the message shows them in
  // that form; raw paths would fail to match whenever escaping changes a name.
  std::vector<std::string> shown_inputs;
  for (const InputSpec& named : specs)
    shown_inputs.push_back(printable::escaped(named.path, printable::Style::Quoted));
  if (layout) shown_inputs.push_back(printable::escaped(*layout, printable::Style::Quoted));
  std::string text;
  for (std::size_t at = 0; at < message.size();) {
    // A last line without a newline makes find return npos, which min turns into the message's
    // size; at then passes the end and the loop stops. A final newline does not produce an extra
    // empty line.
    const std::size_t end = std::min(message.find('\n', at), message.size());
    const std::string_view line = std::string_view(message).substr(at, end - at);
    // Lines starting with ">>> " also go out without the program's name in front.
    const bool own = line.starts_with(">>> ") || starts_with_place(line, shown_inputs);
    text += (own ? "" : "dovra-elf: link: ") + std::string(line) + "\n";
    at = end + 1;
  }
  return text;
}

// Each memory region's use, as a table a person reads.
std::string memory_usage(const dovra_elf::Image& image) {
  std::string text = "Memory region         Used      Size  %age Used\n";
  for (const dovra_elf::RegionUse& r : image.regions) {
    char line[160];
    // A region of length 0 shows 0.00% instead of dividing by zero. For example, 512 used of 2048
    // gives 25.00%.
    const double percent =
        r.length == 0 ? 0.0 : 100.0 * static_cast<double>(r.used) / static_cast<double>(r.length);
    std::snprintf(line, sizeof line, "%16s: %9llu %9llu %9.2f%%\n",
                  printable::escaped(r.name, printable::Style::Quoted).c_str(),
                  static_cast<unsigned long long>(r.used), static_cast<unsigned long long>(r.length),
                  percent);
    text += line;
  }
  return text;
}

// "reference\textracted\tsymbol", then one line per member that joined.
std::string why_extract(const dovra_elf::Image& image) {
  std::string text = "reference\textracted\tsymbol\n";
  // Each name is escaped on its own and the tabs are added afterwards, so the separators remain
  // real tabs.
  const auto field = [](std::string_view name) { return printable::escaped(name, printable::Style::Quoted); };
  for (const dovra_elf::Extraction& e : image.extracted)
    text += field(e.wanted_by) + "\t" + field(e.member) + "\t" + field(e.symbol) + "\n";
  return text;
}

// The outputs, opened before anything is read: no two name one file, and none
// is an input, which writing it would destroy.
std::vector<Output> open_outputs(const std::vector<std::pair<std::string_view, std::string_view>>& named,
                                 const std::vector<std::string>& inputs) {
  // Filled in the order of named, one Output for each pair; the message below and the write loop
  // in link_main rely on equal indexes.
  std::vector<Output> outputs;
  for (const auto& [option, path] : named) {
    outputs.push_back(Output::open(std::string(path), "link"));
    // Compares the newest output with the earlier ones only. It asks about the opened files, not
    // the spelling of their paths, so "out" and "./out" are caught as one file.
    for (std::size_t i = 0; i + 1 < outputs.size(); ++i)
      if (outputs[i].same_file(outputs.back()))
        throw Failure{kBadUsage, "link",
                      std::string(named[i].first) + " and " + std::string(option) + " name the same file"};
    for (const std::string& input : inputs) {
      struct stat st {};
      // An input that stat cannot find is skipped here, as there is no file to compare.
      if (stat(input.c_str(), &st) == 0 && outputs.back().is(st))
        throw Failure{kBadUsage, "link",
                      "the output " + shown(path) + " (" + std::string(option) + ") is the input " +
                          shown(input)};
    }
  }
  return outputs;
}

// Walks the finished image, so the output section named is the one each orphan really went to.
// These warnings leave the command's result at 0.
void report_orphans(const dovra_elf::Image& image) {
  for (const dovra_elf::OutputSection& out : image.sections)
    for (const dovra_elf::PlacedSection& in : out.inputs)
      if (in.orphan)
        report({0, "link",
                "warning: " + section_place(in.file, in.name) + " is an orphan, placed in " +
                    shown(out.name)});
}

int link_main(const Arguments& arguments) {
  const auto output = arguments.value("output");
  if (!output) throw Failure{kBadUsage, "link", "no -o IMAGE given"};
  // A -l counts as an input, so a link made only of libraries is accepted.
  if (arguments.operands().empty() && !arguments.has("library"))
    throw Failure{kBadUsage, "link", "no OBJECT given"};
  dovra_elf::LinkOptions options = link_options(arguments);
  if (options.machine)
    report({0, "link",
            "warning: --machine " + std::to_string(*options.machine) +
                ": relocation numbers are read as Ostrel's, whatever the objects' machine"});
  // Must come before open_outputs, which needs the paths that the -l searches found. A missing
  // archive therefore ends the run before any output is opened.
  const std::vector<InputSpec> specs = input_specs(arguments);
  // Every output is one the list names: each is checked against the others and every input.
  std::vector<std::pair<std::string_view, std::string_view>> named{{"--output", *output}};
  if (const auto map = arguments.value("json-map")) named.emplace_back("--json-map", *map);
  if (const auto map = arguments.value("map")) named.emplace_back("--map", *map);
  if (const auto map = arguments.value("Map")) named.emplace_back("-Map", *map);
  if (const auto map = arguments.value("html-map")) named.emplace_back("--html-map", *map);
  // A value of "-" means standard output, so it gets no entry in named and is printed after the
  // write loop instead.
  if (const auto why = arguments.value("why-extract"); why && *why != "-")
    named.emplace_back("--why-extract", *why);
  const std::vector<Output> outputs = open_outputs(named, input_paths(arguments, specs));

  if (const auto layout_path = arguments.value("layout")) {
    const std::string path(*layout_path);
    const std::vector<std::uint8_t> text = read_whole_input(path, "link");
    auto layout = dovra_elf::parse_layout({reinterpret_cast<const char*>(text.data()), text.size()}, path);
    if (!layout) throw Failure{kFailed, "link", layout.error().message()};
    options.layout = std::move(*layout);
  }
  // Paths, contents and specs share one order, which lets the loop below join them by index. That
  // order is the command line's, and it matters because an archive member joins for symbols still
  // undefined at that point.
  std::vector<std::string> paths;
  for (const InputSpec& input : specs) paths.push_back(input.path);
  const InputFiles contents = InputFiles::read(paths, "link");
  std::vector<dovra_elf::LinkInput> inputs;
  for (std::size_t i = 0; i < paths.size(); ++i)
    inputs.push_back(
        {paths[i], contents[i], specs[i].group, specs[i].whole_archive, contents.mapped_from(i)});
  const auto image = dovra_elf::link(inputs, options);
  // Returning here skips the write loop, so a failed link writes neither the image nor a map.
  if (!image) {
    flush_output();
    say_on_stderr(diagnostics(image.error(), specs, arguments.value("layout")));
    return kFailed;
  }
  if (arguments.value("orphan-handling") == "warn") report_orphans(*image);
  if (arguments.has("print-gc-sections"))
    for (const dovra_elf::RemovedSection& removed : image->removed)
      report({0, "link", "removing unused section " + section_place(removed.file, removed.name)});
  // The option's name in named[i] decides what outputs[i] receives. An option added to named needs
  // its own case here, or its file is opened but gets no contents.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string_view what = named[i].first;
    if (what == "--output") outputs[i].write(image->bytes);
    if (what == "--json-map" || what == "--map")
      outputs[i].write(bytes_of(dovra_elf::map_json(*image, *output)));
    if (what == "-Map") outputs[i].write(bytes_of(dovra_elf::map_text(*image, *output)));
    if (what == "--html-map") outputs[i].write(bytes_of(dovra_elf::map_html(*image, *output)));
    if (what == "--why-extract") outputs[i].write(bytes_of(why_extract(*image)));
  }
  if (arguments.value("why-extract") == "-") print(why_extract(*image));
  if (arguments.has("print-map")) print(dovra_elf::map_text(*image, *output));
  if (arguments.has("print-memory-usage")) print(memory_usage(*image));
  return 0;
}

}  // namespace

// The fields are the command's name, usage line, one-line summary, long help, option table and the
// function that runs it. As a const at namespace scope it is visible to other source files only if
// an extern declaration comes before it.
const CommandSpec kLinkCommand{
    "link",
    "-o IMAGE [OPTIONS] OBJECT|ARCHIVE|-lNAME|@FILE...",
    "link ELF relocatable objects into a flat image",
    "Links ELF relocatable objects (32- or 64-bit, little-endian, Ostrel's unless\n"
    "--machine names another) into a flat image: the bytes from the image base to\n"
    "the end of the last section with contents, every relocation applied. A member\n"
    "of an ar archive (given by path or as -lNAME) joins the link when it defines\n"
    "a symbol still undefined at that point; archives between -( and -) are\n"
    "searched together until none gives a member. Every undefined symbol and\n"
    "duplicate of a run is reported, each message starting with its place\n"
    "(a.o:(.text+0x10): ...). Without --layout, allocated sections are placed\n"
    "from the base as executable, read-only, writable, then zero-filled, each\n"
    "group in command-line and then section order; with it, a section no rule\n"
    "takes joins its group's output section after the layout's. @FILE stands for\n"
    "the words of FILE. IMAGE and the maps are written only when the link\n"
    "succeeds, each replaced in one step; none may be an input.\n",
    kOptions,
    link_main};

}  // namespace dovra_elf_cli
