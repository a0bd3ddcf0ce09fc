#include <fcntl.h>

#include <cerrno>
#include <dovra_elf/file.hpp>
#include <dovra_elf/link.hpp>
#include <limits>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "file.hpp"
#include "json.hpp"
#include "output.hpp"

namespace dovra_elf_cli {

namespace {

constexpr OptionSpec kOptions[] = {
    {"output", 'o', "IMAGE", "the image to write"},
    {"base", 0, "ADDRESS", "the image base (default: the layout's, else 0)"},
    {"layout", 0, "FILE", "output sections from a JSON layout"},
    {"map", 0, "FILE", "where every section and global symbol went, as\nJSON"},
    {"machine", 0, "N",
     "refuse objects whose e_machine is not N (default:\n"
     "the first object's)"},
    {"defsym", 0, "NAME=VALUE", "define the absolute symbol NAME (repeatable)"},
};

dovra_elf::SymbolDefinition parse_definition(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == 0 || equals == std::string_view::npos)
    throw Failure{kBadUsage, "link", "--defsym takes NAME=VALUE, not " + shown(text)};
  return {std::string(text.substr(0, equals)),
          number_argument(text.substr(equals + 1), "link: --defsym " + shown(text.substr(0, equals)),
                          std::numeric_limits<std::uint64_t>::max())};
}

std::string map_json(const dovra_elf::Image& image, std::string_view output) {
  const auto number = [](std::uint64_t n) { return std::to_string(n); };
  std::string out =
      "{\n  \"format\": \"dovra-elf/link-map\",\n  \"version\": 1,\n  \"image\": " + json_string(output) +
      ",\n  \"base\": " + number(image.base) + ",\n  \"size\": " + number(image.bytes.size()) +
      ",\n  \"machine\": " + number(image.machine) + ",\n  \"sections\": [";
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    const dovra_elf::OutputSection& s = image.sections[i];
    out += (i == 0 ? "\n" : ",\n");
    out += "    {\"name\": " + json_string(s.name) + ", \"address\": " + number(s.address) +
           ", \"size\": " + number(s.size) + ", \"inputs\": [";
    for (std::size_t j = 0; j < s.inputs.size(); ++j) {
      const dovra_elf::PlacedSection& in = s.inputs[j];
      out += (j == 0 ? "\n" : ",\n");
      out += "      {\"file\": " + json_string(in.file) + ", \"name\": " + json_string(in.name) +
             ", \"address\": " + number(in.address) + ", \"size\": " + number(in.size) + "}";
    }
    out += s.inputs.empty() ? "]}" : "\n    ]}";
  }
  out += image.sections.empty() ? "],\n  \"symbols\": [" : "\n  ],\n  \"symbols\": [";
  for (std::size_t i = 0; i < image.symbols.size(); ++i) {
    const dovra_elf::LinkedSymbol& s = image.symbols[i];
    out += (i == 0 ? "\n" : ",\n");
    out += "    {\"name\": " + json_string(s.name) + ", \"address\": " + number(s.address) +
           ", \"file\": " + json_string(s.file) + ", \"weak\": " + (s.weak ? "true" : "false") + "}";
  }
  out += image.symbols.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

int link_main(const Arguments& arguments) {
  const auto output = arguments.value("output");
  if (!output) throw Failure{kBadUsage, "link", "no -o IMAGE given"};
  if (arguments.operands().empty()) throw Failure{kBadUsage, "link", "no OBJECT given"};
  dovra_elf::LinkOptions options;
  if (const auto base = arguments.value("base"))
    options.base = static_cast<std::uint32_t>(
        number_argument(*base, "link: --base", std::numeric_limits<std::uint32_t>::max()));
  if (const auto machine = arguments.value("machine"))
    options.machine = static_cast<std::uint16_t>(
        number_argument(*machine, "link: --machine", std::numeric_limits<std::uint16_t>::max()));
  for (const std::string_view definition : arguments.values("defsym"))
    options.definitions.push_back(parse_definition(definition));

  if (const auto layout_path = arguments.value("layout")) {
    const std::string path(*layout_path);
    const std::vector<std::uint8_t> text = read_whole_input(path, "link");
    auto layout = dovra_elf::parse_layout({reinterpret_cast<const char*>(text.data()), text.size()}, path);
    if (!layout) throw Failure{kFailed, "link", layout.error().message()};
    options.layout = std::move(*layout);
  }
  // Both outputs are checked before any object is read.
  const Output image_file = Output::open(std::string(*output), "link");
  std::optional<Output> map_file;
  if (const auto map = arguments.value("map")) map_file = Output::open(std::string(*map), "link");
  if (map_file && map_file->same_file(image_file))
    throw Failure{kBadUsage, "link", "--output and --map name the same file"};
  const std::vector<std::string> paths(arguments.operands().begin(), arguments.operands().end());
  const InputFiles contents = InputFiles::read(paths, "link");
  std::vector<dovra_elf::LinkInput> inputs;
  for (std::size_t i = 0; i < paths.size(); ++i) inputs.push_back({paths[i], contents[i]});
  const auto image = dovra_elf::link(inputs, options);
  if (!image) throw Failure{kFailed, "link", image.error().message()};
  image_file.write(image->bytes);
  if (map_file) map_file->write(bytes_of(map_json(*image, *output)));
  return 0;
}

}  // namespace

const CommandSpec kLinkCommand{
    "link",
    "-o IMAGE [--base ADDRESS] [--layout FILE] [--map FILE] [--machine N]\n"
    "[--defsym NAME=VALUE]... OBJECT...",
    "link ELF relocatable objects into a flat image",
    "Links ELF relocatable objects (32- or 64-bit, little-endian) into a flat\n"
    "image: the bytes from the image base to the end of the last section with\n"
    "contents, every relocation applied. Without --layout, allocated sections\n"
    "are placed from the base as executable, read-only, writable, then\n"
    "zero-filled, each group in command-line and then section order. IMAGE and\n"
    "the map are written only when the link succeeds, each replaced in one step.\n",
    kOptions,
    link_main};

}  // namespace dovra_elf_cli
