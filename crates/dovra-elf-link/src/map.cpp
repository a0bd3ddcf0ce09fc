/*
 * Turns a linked image into a map of its memory in three forms: plain text, JSON and a single HTML
 * page with SVG bars. The three writers only read the image and return a string, and each takes
 * its padding from map_gaps. The text and HTML writers also take from held_symbols the symbols of
 * each input section, in one list per input. They walk sections and inputs in the same nested
 * order as those two helpers, with running indices for the next gap and the next input, so a
 * change to one walk must be made in the others. Names go through name() for text, json_string()
 * for JSON and html() for the page.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <dovra_elf/fingerprint.hpp>
#include <dovra_elf/link_map.hpp>
#include <printable/printable.hpp>
#include <span>
#include <unordered_map>

namespace dovra_elf {

namespace {

// "0x" and at least `digits` lower-case hex digits.
std::string hex(std::uint64_t n, int digits = 1) {
  // A 64-bit value has at most 16 hex digits, so to_chars cannot run out of room here and its
  // error code needs no check.
  char buffer[24];
  const std::string bare(buffer, std::to_chars(buffer, buffer + sizeof buffer, n, 16).ptr);
  // hex(0x1f, 8) has two bare digits, so six zeros go in front: 0x0000001f. The max with 0 matters
  // when the number is longer than `digits`: a negative count cast to size_t would ask for a huge
  // string.
  return "0x" +
         std::string(static_cast<std::size_t>(std::max(0, digits - static_cast<int>(bare.size()))), '0') +
         bare;
}

// An address as the text map's first column shows it: eight digits at least.
std::string address(std::uint64_t n) {
  // Eight digits and the prefix fill the ten characters text_row gives its first column. Addresses
  // above 32 bits come out longer and are not cut.
  return hex(n, 8);
}

// The highest end of the output sections, or the base when there are none. Taking the maximum
// means the sections need not be sorted by address.
std::uint64_t image_end(const Image& image) {
  std::uint64_t end = image.base;
  for (const OutputSection& s : image.sections) end = std::max(end, s.address + s.size);
  return end;
}

// The symbols each input section holds (by input, counted across the output
// sections in order), and the rest: absolute, --defsym and undefined weak
// ones, in address order.
struct HeldSymbols {
  // The pointers in both lists point into image.symbols, so the image must outlive this and its
  // symbols must not be moved meanwhile.
  std::vector<std::vector<const LinkedSymbol*>> by_input;
  std::vector<const LinkedSymbol*> rest;
};

// Sorts pointers to the symbols by address, then for each input searches for the first symbol at
// or past its start and takes those inside it that come from the same file. A symbol goes to one
// input at most; what no input takes ends in `rest`.
HeldSymbols held_symbols(const Image& image) {
  std::vector<const LinkedSymbol*> by_address;
  for (const LinkedSymbol& s : image.symbols) by_address.push_back(&s);
  // Stable, so symbols that share an address keep their order from image.symbols and the map comes
  // out the same each time.
  std::ranges::stable_sort(by_address, {}, &LinkedSymbol::address);
  std::vector<bool> held(by_address.size());
  HeldSymbols out;
  for (const OutputSection& section : image.sections) {
    for (const PlacedSection& in : section.inputs) {
      // An entry is added even for an input that turns out to hold no symbols; the writers count
      // inputs and use that count as the index here. The reference stays valid because the vector
      // does not grow again until the next input.
      std::vector<const LinkedSymbol*>& mine = out.by_input.emplace_back();
      // An input at 0x100 of size 0x10 holds 0x100 to 0x10f, but not 0x110. An empty input has no
      // such range, so it takes symbols at exactly its own address.
      const auto inside = [&](std::uint64_t a) {
        return a < in.address + in.size || (in.size == 0 && a == in.address);
      };
      auto i = static_cast<std::size_t>(
          std::ranges::lower_bound(by_address, std::uint64_t{in.address}, {}, &LinkedSymbol::address) -
          by_address.begin());
      // The symbols are in address order, so the first one outside ends the search. The file must
      // match too, because an empty input can share its address with the next one, and a --defsym
      // symbol can fall inside a section it does not belong to.
      for (; i < by_address.size() && inside(by_address[i]->address); ++i)
        if (!held[i] && by_address[i]->file == in.file) {
          held[i] = true;
          mine.push_back(by_address[i]);
        }
    }
  }
  // Walks the sorted list again, which is what puts the rest in address order.
  for (std::size_t i = 0; i < by_address.size(); ++i)
    if (!held[i]) out.rest.push_back(by_address[i]);
  return out;
}

// An ELF symbol type as the maps name it.
std::string symbol_type(std::uint8_t type) {
  static constexpr const char* kNames[] = {"notype", "object", "func", "section", "file", "common", "tls"};
  // The names are indexed by the type number, so 2 gives "func". Numbers past the table are shown
  // as they are: 10 gives "type 10".
  return type < std::size(kNames) ? kNames[type] : "type " + std::to_string(type);
}

// A region's use in hundredths of a percent, rounded down: "12.50%".
std::string percent(const RegionUse& r) {
  // Capping `used` at 2^40 keeps the product below 2^64, as 2^40 * 10000 is about 1.1e16. With
  // 0x200 used of 0x1000, 512 * 10000 / 4096 is 1250, shown as 12.50%. An empty region gives 0
  // instead of a division by zero, and an overfull one gives more than 100%.
  const std::uint64_t hundredths =
      r.length == 0 ? 0 : std::min(r.used, std::uint64_t{1} << 40) * 10000 / r.length;
  const std::string fraction = std::to_string(hundredths % 100);
  // The fraction needs its leading zero: 1205 must read 12.05%, not 12.5%.
  return std::to_string(hundredths / 100) + "." + (fraction.size() < 2 ? "0" : "") + fraction + "%";
}

// A name from an object or the command line, safe on a terminal.
std::string name(std::string_view text) {
  return printable::escaped(text, printable::Style::Quoted);
}

std::string place(const PlacedSection& in) {
  return name(in.file) + ":(" + name(in.name) + ")";
}

// --- text ---------------------------------------------------------------

std::string text_row(std::string_view at, std::string_view size, std::string_view align,
                     std::string_view what) {
  // The address is padded on the right to 10 characters, the size and alignment on the left to 10
  // and 6. Longer values are kept whole and push the rest of their row to the right.
  std::string row(at);
  row.resize(std::max<std::size_t>(row.size(), 10), ' ');
  row += "  ";
  row += std::string(size.size() < 10 ? 10 - size.size() : 0, ' ') + std::string(size);
  row += "  ";
  row += std::string(align.size() < 6 ? 6 - align.size() : 0, ' ') + std::string(align);
  row += "  ";
  row += what;
  while (row.ends_with(' ')) row.pop_back();
  return row + "\n";
}

// The file field also carries the symbol's origin: "--defsym" marks one set on the command line,
// and an empty file marks an undefined one.
std::string symbol_text(const LinkedSymbol& s) {
  std::string what = name(s.name) + "  " + symbol_type(s.type);
  if (s.weak) what += "  (weak)";
  if (s.file == "--defsym") what += "  (--defsym)";
  if (s.file.empty()) what += "  (undefined)";
  return what;
}

}  // namespace

// Walks the inputs in order and reports the space between the highest address covered so far and
// the next input's start. With base 0x1000, an input of 0x10 bytes there and the next at 0x1020,
// the gap is 0x10 bytes at 0x1010. The gaps come out in ascending order without overlap, which the
// writers and the search in section_bar rely on. Space after the last input is not reported.
std::vector<Gap> map_gaps(const Image& image) {
  std::vector<Gap> gaps;
  std::uint64_t covered = image.base;  // every address below it is covered
  for (const OutputSection& section : image.sections)
    for (const PlacedSection& in : section.inputs) {
      if (in.address > covered) gaps.push_back({covered, in.address - covered});
      // The maximum keeps `covered` from moving back when an input ends below one already seen. An
      // empty input past `covered` still moves it up, so the space on its two sides counts as two
      // gaps.
      covered = std::max(covered, in.address + in.size);
    }
  return gaps;
}

// Writes a header, the regions if there are any, then each output section followed by its inputs
// and their symbols, and last the symbols and removed sections that have no place in that walk.
std::string map_text(const Image& image, std::string_view output) {
  const std::vector<Gap> gaps = map_gaps(image);
  const HeldSymbols symbols = held_symbols(image);
  std::string out = "Link map of " + name(output) + "\n";
  out += "base " + address(image.base) + "  end " + address(image_end(image)) + "  image size " +
         hex(image.bytes.size()) + "  machine " + hex(image.machine) + "\n";
  if (image.entry) out += "entry " + name(image.entry->name) + " at " + address(image.entry->address) + "\n";
  if (!image.regions.empty()) {
    out += "\n" + text_row("Origin", "Length", "", "Memory region, used, attributes");
    for (const RegionUse& r : image.regions)
      out += text_row(address(r.origin), hex(r.length), "",
                      name(r.name) + "  used " + hex(r.used) + " (" + percent(r) + ")" +
                          (r.attributes.empty() ? "" : "  " + name(r.attributes)));
  }
  out += "\n" + text_row("Address", "Size", "Align", "Output section, input section, symbol");
  // Both indices live outside the section loop because gaps and symbol lists are numbered across
  // the whole image, not per section.
  std::size_t next_gap = 0, input = 0;
  // Gaps print where they fall: before the first row past them.
  const auto gaps_before = [&](std::uint64_t at, std::string_view indent) {
    // The comparison is strict, so a gap that starts exactly at a section's address waits until
    // the section's own row is out, then prints indented before its first input. No gap is left
    // over at the end, since each one ends at the start of some input and is printed when that
    // input is reached.
    for (; next_gap < gaps.size() && gaps[next_gap].address < at; ++next_gap)
      out += text_row(address(gaps[next_gap].address), hex(gaps[next_gap].size), "",
                      std::string(indent) + "*gap*");
  };
  for (const OutputSection& section : image.sections) {
    gaps_before(section.address, "");
    std::string where;
    if (!section.region.empty()) where += "  in " + name(section.region);
    if (!section.load_region.empty())
      where += ", loaded at " + address(section.load_address) + " in " + name(section.load_region);
    out +=
        text_row(address(section.address), hex(section.size), hex(section.align), name(section.name) + where);
    for (const PlacedSection& in : section.inputs) {
      gaps_before(in.address, "    ");
      out += text_row(address(in.address), hex(in.size), hex(in.align),
                      "    " + place(in) + (in.orphan ? "  (orphan)" : ""));
      for (const LinkedSymbol* s : symbols.by_input[input])
        out += text_row(address(s->address), hex(s->size), "", "        " + symbol_text(*s));
      // Must run once for each input, with or without symbols, or all later inputs would show the
      // symbols of another.
      ++input;
    }
  }
  if (!symbols.rest.empty()) {
    out += "\nSymbols outside every section\n";
    for (const LinkedSymbol* s : symbols.rest)
      out += text_row(address(s->address), hex(s->size), "", symbol_text(*s));
  }
  // Removed sections have no address, so the first column stays blank.
  if (!image.removed.empty()) {
    out += "\nSections removed by --gc-sections\n";
    for (const RemovedSection& r : image.removed)
      out += text_row("", hex(r.size), "", name(r.file) + ":(" + name(r.name) + ")");
  }
  return out;
}

// --- JSON ---------------------------------------------------------------

std::string map_json(const Image& image, std::string_view output) {
  // Addresses and sizes are written as decimal numbers, since JSON has no hex form.
  const auto number = [](std::uint64_t n) { return std::to_string(n); };
  // "size" counts the bytes in the image file, while "end" is an address in memory. End minus base
  // can be larger than size when the last sections are zero-filled and not stored.
  std::string out =
      "{\n  \"format\": \"dovra-elf/link-map\",\n  \"version\": 1,\n  \"image\": " + json_string(output) +
      ",\n  \"base\": " + number(image.base) + ",\n  \"size\": " + number(image.bytes.size()) +
      ",\n  \"end\": " + number(image_end(image)) + ",\n  \"machine\": " + number(image.machine);
  // Optional parts bring their own leading comma, so leaving one out still gives valid JSON.
  // Readers must expect "entry", "regions" and the region keys of a section to be absent, not
  // empty.
  if (image.entry)
    out += ",\n  \"entry\": {\"name\": " + json_string(image.entry->name) +
           ", \"address\": " + number(image.entry->address) + "}";
  out += ",\n  \"sections\": [";
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    const OutputSection& s = image.sections[i];
    // The separator goes before an element, not after it, so no comma trails the last one.
    out += (i == 0 ? "\n" : ",\n");
    out += "    {\"name\": " + json_string(s.name) + ", \"address\": " + number(s.address) +
           ", \"size\": " + number(s.size) + ", \"align\": " + number(s.align);
    if (!s.region.empty()) out += ", \"region\": " + json_string(s.region);
    if (!s.load_region.empty())
      out += ", \"load_region\": " + json_string(s.load_region) +
             ", \"load_address\": " + number(s.load_address);
    out += ", \"inputs\": [";
    for (std::size_t j = 0; j < s.inputs.size(); ++j) {
      const PlacedSection& in = s.inputs[j];
      out += (j == 0 ? "\n" : ",\n");
      out += "      {\"file\": " + json_string(in.file) + ", \"name\": " + json_string(in.name) +
             ", \"address\": " + number(in.address) + ", \"size\": " + number(in.size) +
             ", \"align\": " + number(in.align) + (in.orphan ? ", \"orphan\": true}" : "}");
    }
    // An empty list closes on the same line as "[]"; otherwise the bracket gets a line of its own.
    out += s.inputs.empty() ? "]}" : "\n    ]}";
  }
  out += image.sections.empty() ? "]" : "\n  ]";
  const std::vector<Gap> gaps = map_gaps(image);
  out += ",\n  \"gaps\": [";
  for (std::size_t i = 0; i < gaps.size(); ++i)
    out += std::string(i == 0 ? "\n" : ",\n") + "    {\"address\": " + number(gaps[i].address) +
           ", \"size\": " + number(gaps[i].size) + "}";
  out += gaps.empty() ? "],\n  \"symbols\": [" : "\n  ],\n  \"symbols\": [";
  // Symbols are a flat list in the image's own order here. They are not grouped by input as in the
  // other two forms, so a reader matches them by file and address.
  for (std::size_t i = 0; i < image.symbols.size(); ++i) {
    const LinkedSymbol& s = image.symbols[i];
    out += (i == 0 ? "\n" : ",\n");
    out += "    {\"name\": " + json_string(s.name) + ", \"address\": " + number(s.address) +
           ", \"file\": " + json_string(s.file) + ", \"weak\": " + (s.weak ? "true" : "false") +
           ", \"size\": " + number(s.size) + ", \"type\": " + json_string(symbol_type(s.type)) + "}";
  }
  out += image.symbols.empty() ? "]" : "\n  ]";
  if (!image.regions.empty()) {
    out += ",\n  \"regions\": [";
    for (std::size_t i = 0; i < image.regions.size(); ++i) {
      const RegionUse& r = image.regions[i];
      out += std::string(i == 0 ? "\n" : ",\n") + "    {\"name\": " + json_string(r.name) +
             ", \"origin\": " + number(r.origin) + ", \"length\": " + number(r.length) +
             ", \"used\": " + number(r.used) + ", \"attributes\": " + json_string(r.attributes) + "}";
    }
    out += "\n  ]";
  }
  return out + "\n}\n";
}

// --- HTML ---------------------------------------------------------------

namespace {

// Text for an HTML page: a name made safe as on a terminal (so it is valid
// UTF-8 with no control characters), then every character HTML gives a
// meaning escaped. Good inside an element and inside a quoted attribute.
std::string html(std::string_view text) {
  // One pass over the characters, so the ampersands it adds are not escaped again: a<b becomes
  // a&lt;b.
  std::string out;
  for (const char c : printable::escaped(text, printable::Style::Quoted)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// One decimal, always with a point whatever the locale, as SVG and CSS need. The callers pass
// drawing positions, sizes and hues, which fit the buffer easily.
std::string fixed(double x) {
  char buffer[32];
  return std::string(buffer,
                     std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, 1).ptr);
}

std::string bytes_text(std::uint64_t n) {
  return hex(n) + " (" + std::to_string(n) + " bytes)";
}

// One colour per object file, the same in every output section: by the
// order files first appear, hues a golden angle apart so that neighbours
// differ however many files there are, in three lightnesses, and never in
// the reds that mark gaps.
class FileColours {
 public:
  // The size is read before the insertion, so the first file gets 0, the next new one 1, and a
  // file already known keeps its number.
  explicit FileColours(const Image& image) {
    for (const OutputSection& section : image.sections)
      for (const PlacedSection& in : section.inputs) index_.try_emplace(in.file, index_.size());
  }
  std::string operator()(std::string_view file) const {
    // Throws std::out_of_range for a file that has no input in the image given to the constructor.
    const std::size_t i = index_.at(file);
    // File 0 gets hue 30, file 1 gets 167.5, and file 3 gets 142.5, as 412.5 wraps to 112.5 before
    // the 30 is added.
    const double hue = 30 + std::fmod(static_cast<double>(i) * 137.507764, 300.0);  // 30°..330°: no red
    static constexpr int kLightness[] = {80, 70, 88};
    // The lightness changes every seven files: 0 to 6 use 80%, 7 to 13 use 70%, 14 to 20 use 88%,
    // then it starts over.
    return "hsl(" + fixed(hue) + ",65%," + std::to_string(kLightness[(i / 7) % 3]) + "%)";
  }

 private:
  // The keys are views of the file names, so the image must outlive this object.
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Output sections' colours; none is the gaps' red.
constexpr const char* kSectionColours[] = {"#4e79a7", "#f28e2b", "#59a14f", "#b07aa1",
                                           "#edc948", "#76b7b2", "#8c6bb1", "#9c755f"};

constexpr double kWidth = 1000;  // of every bar, in pixels
constexpr double kMinBand = 2;   // a band never drawn narrower, so that none vanishes

// A horizontal scale from addresses [from, to) to [0, kWidth).
struct Scale {
  std::uint64_t from, to;
  // On a scale from 0x1000 to 0x2000, address 0x1800 lands at 500. An empty range puts everything
  // at 0 instead of dividing by zero. `a` must not be below `from`, as the unsigned difference
  // would wrap.
  double x(std::uint64_t a) const {
    return to == from ? 0 : kWidth * static_cast<double>(a - from) / static_cast<double>(to - from);
  }
};

// A band: a rectangle from `begin` to `end`, filled, with a hover title and a
// label inside when the label fits.
std::string band(const Scale& scale, std::uint64_t begin, std::uint64_t end, double y, double height,
                 const std::string& fill, const std::string& title, const std::string& label,
                 std::size_t label_chars) {
  // `title` and `label` go into the markup as they are, so callers must escape them first.
  // `label_chars` is passed apart because the escaped text is longer than what is drawn: &lt; is
  // four characters in the string but one on the screen.
  double x = scale.x(begin), width = scale.x(end) - x;
  if (width < kMinBand) {
    // Widens the band evenly about its middle, then keeps it within the bar. A band at 999.5 of
    // width 0.5 would start at 998.75 and is moved to 998, so that its 2 units still end at 1000.
    x = std::max(0.0, std::min(x - (kMinBand - width) / 2, kWidth - kMinBand));
    width = kMinBand;
  }
  std::string out = "<g><rect x=\"" + fixed(x) + "\" y=\"" + fixed(y) + "\" width=\"" + fixed(width) +
                    "\" height=\"" + fixed(height) + "\" fill=\"" + std::string(fill) +
                    // A white edge parts wide bands; on thousands of narrow ones it would be all there is.
                    (width >= 4 ? "\" stroke=\"#fff\" stroke-width=\"0.5\"><title>" : "\"><title>") + title +
                    "</title></rect>";
  // About 6.6 pixels a character at 11 px, and a margin.
  if (!label.empty() && width >= 6.6 * static_cast<double>(label_chars) + 8)
    out += "<text x=\"" + fixed(x + width / 2) + "\" y=\"" + fixed(y + height / 2 + 4) +
           "\" text-anchor=\"middle\">" + label + "</text>";
  return out + "</g>\n";
}

std::string gap_title(const Gap& gap) {
  return "gap at " + address(gap.address) + ": " + bytes_text(gap.size) + " of zeros";
}

// Opens the element only; the caller adds the closing tag. Coordinates run from 0 to kWidth and
// the browser scales them to the page's width.
std::string svg_open(double height) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + fixed(kWidth) + " " + fixed(height) +
         "\" width=\"100%\" preserveAspectRatio=\"xMinYMin meet\" role=\"img\">\n";
}

// The whole image: every output section as a band, every gap hatched.
std::string overview(const Image& image, const std::vector<Gap>& gaps) {
  // SVG paints later elements over earlier ones, so the grey background comes first, then the
  // sections, then the gaps; a gap inside a section would be hidden if drawn before it.
  const Scale scale{image.base, image_end(image)};
  std::string out = svg_open(64);
  out += "<rect x=\"0\" y=\"8\" width=\"" + fixed(kWidth) + "\" height=\"40\" fill=\"#f4f4f4\"/>\n";
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    const OutputSection& s = image.sections[i];
    const std::string title = html(s.name) + ": " + address(s.address) + "–" + address(s.address + s.size) +
                              ", " + bytes_text(s.size) + ", align " + hex(s.align);
    out += band(scale, s.address, s.address + s.size, 8, 40, kSectionColours[i % std::size(kSectionColours)],
                title, html(s.name), s.name.size());
  }
  for (const Gap& g : gaps)
    out += band(scale, g.address, g.address + g.size, 8, 40, "url(#hatch)", gap_title(g), "", 0);
  // Past the image file's last byte, sections are zero-filled and not in the file.
  const std::uint64_t file_end = image.base + image.bytes.size();
  // With base 0x1000, 0x800 bytes in the file and an end of 0x2000, the dashed line stands at 500.
  // No line is drawn when the file reaches the end of the last section.
  if (file_end < scale.to) {
    const std::string x = fixed(scale.x(file_end));
    out += "<line x1=\"" + x + "\" y1=\"2\" x2=\"" + x +
           "\" y2=\"54\" stroke=\"#222\" stroke-dasharray=\"3 2\">"
           "<title>the image file ends at " +
           address(file_end) + "; what follows is zero-filled</title></line>\n";
  }
  out += "<text x=\"0\" y=\"62\" class=\"axis\">" + address(scale.from) + "</text><text x=\"" +
         fixed(kWidth) + "\" y=\"62\" class=\"axis\" text-anchor=\"end\">" + address(scale.to) + "</text>\n";
  return out + "</svg>\n";
}

// One output section drawn at its own scale, its inputs and padding inside.
std::string section_bar(const OutputSection& section, const std::vector<Gap>& gaps,
                        const FileColours& colour) {
  // The scale starts at the section, so only addresses from there on may be drawn. The search
  // below therefore begins at the first gap at or after the section's address.
  const Scale scale{section.address, section.address + section.size};
  std::string out = svg_open(48);
  out += "<rect x=\"0\" y=\"4\" width=\"" + fixed(kWidth) + "\" height=\"36\" fill=\"#f4f4f4\"/>\n";
  for (const PlacedSection& in : section.inputs) {
    const std::string title = html(in.file) + ":(" + html(in.name) + ")" + (in.orphan ? " (orphan)" : "") +
                              ": " + address(in.address) + ", " + bytes_text(in.size) + ", align " +
                              hex(in.align);
    // The whole place where it fits, else the file alone.
    const std::string whole = html(in.file) + ":(" + html(in.name) + ")";
    // The 3 counts the characters ":(" and ")". For main.o and .text that is 6 + 5 + 3 = 14
    // characters, which need 100.4 units. Below that only the file is passed on, and band() drops
    // it too if it does not fit.
    const double room = scale.x(in.address + in.size) - scale.x(in.address);
    const bool both = room >= 6.6 * static_cast<double>(in.file.size() + in.name.size() + 3) + 8;
    out += band(scale, in.address, in.address + in.size, 4, 36, colour(in.file), title,
                both ? whole : html(in.file), both ? in.file.size() + in.name.size() + 3 : in.file.size());
  }
  // The gaps are in address order: those inside this section, found by search.
  for (auto g = std::ranges::lower_bound(gaps, std::uint64_t{section.address}, {}, &Gap::address);
       g != gaps.end() && g->address < section.address + section.size; ++g)
    out += band(scale, g->address, g->address + g->size, 4, 36, "url(#hatch)", gap_title(*g), "", 0);
  return out + "</svg>\n";
}

// The page's one script: a search box that hides the table rows without
// the text typed, and columns sorted by a click on their heading (hex as
// numbers). It reads names only as text (textContent), never as markup or
// code, and the page's policy allows it by its hash alone.
constexpr std::string_view kScript = R"js(
"use strict";
(function () {
  var search = document.getElementById("search");
  var bodies = Array.prototype.slice.call(document.querySelectorAll("table tbody"));
  search.addEventListener("input", function () {
    var wanted = search.value.toLowerCase();
    bodies.forEach(function (body) {
      Array.prototype.forEach.call(body.rows, function (row) {
        row.hidden = wanted !== "" && row.textContent.toLowerCase().indexOf(wanted) < 0;
      });
    });
  });
  function key(row, column) {
    var text = row.cells[column] ? row.cells[column].textContent.trim() : "";
    return /^0x[0-9a-f]+$/.test(text) ? parseInt(text, 16) : text;
  }
  document.querySelectorAll("table thead th").forEach(function (th) {
    th.addEventListener("click", function () {
      var table = th.closest("table"), body = table.tBodies[0], column = th.cellIndex;
      var ascending = th.getAttribute("aria-sort") !== "ascending";
      table.querySelectorAll("th").forEach(function (other) { other.removeAttribute("aria-sort"); });
      th.setAttribute("aria-sort", ascending ? "ascending" : "descending");
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var x = key(a, column), y = key(b, column);
        var order = typeof x === typeof y ? (x < y ? -1 : x > y ? 1 : 0) : (typeof x === "number" ? -1 : 1);
        return ascending ? order : -order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
})();
)js";

// Each three bytes become four digits, and missing bytes at the end count as zero and show as "=".
// The single byte 0x4d gives "TQ==". A SHA-256 hash of 32 bytes gives 44 characters, the last one
// "=".
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t second = i + 1 < bytes.size() ? bytes[i + 1] : 0u;
    const std::uint32_t third = i + 2 < bytes.size() ? bytes[i + 2] : 0u;
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16 | second << 8 | third;
    out += kDigits[n >> 18 & 63];
    out += kDigits[n >> 12 & 63];
    out += i + 1 < bytes.size() ? kDigits[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// Nothing fetched, no script but the one whose hash it names.
std::string head() {
  // The hash must cover exactly the text between the script tags, line breaks included, so
  // map_html writes the same constant with nothing added. If the two differed by one character,
  // the browser would refuse to run the script.
  Sha256 hash;
  hash.update(kScript);
  // Inline styles are allowed because the page uses a style element and style attributes on its
  // swatches. The head element is left open here; map_html adds the title and the styles and then
  // closes it.
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-)" +
         base64(hash.finalize()) + R"('">
<meta name="viewport" content="width=device-width">
)";
}

// Labels ignore the pointer, so hovering over one still shows the title of the band beneath it.
// The sort arrows follow the aria-sort attribute that the script sets on a heading.
constexpr const char* kStyle = R"(<style>
body { font: 14px/1.4 system-ui, sans-serif; color: #222; margin: 24px; }
#search { font: 13px ui-monospace, monospace; padding: 3px 6px; width: 24em; margin: 8px 0; }
th { cursor: pointer; user-select: none; }
th[aria-sort=ascending]::after { content: " \25b2"; }
th[aria-sort=descending]::after { content: " \25bc"; }
.region { font: 12px ui-monospace, monospace; }
h1 { font-size: 20px; margin: 0 0 4px; }
h2 { font-size: 16px; margin: 28px 0 4px; }
h2 .where, .facts { font-weight: normal; color: #555; font-family: ui-monospace, monospace; font-size: 13px; }
svg { display: block; margin: 6px 0; width: 100%; height: auto; }
svg text { font: 11px ui-monospace, monospace; fill: #111; pointer-events: none; }
svg text.axis { fill: #666; }
table { border-collapse: collapse; font: 12px ui-monospace, monospace; margin-top: 4px; }
th, td { text-align: left; padding: 1px 10px 1px 0; vertical-align: top; }
th { color: #555; font-weight: normal; border-bottom: 1px solid #ccc; }
td.n { text-align: right; }
tr.gap td { color: #a33; }
tr.symbol td { color: #555; }
.swatch { display: inline-block; width: 10px; height: 10px; margin-right: 6px; border: 1px solid #999; }
.orphan { color: #a60; }
.legend { font: 12px ui-monospace, monospace; color: #333; }
.legend > span { margin-right: 16px; white-space: nowrap; }
</style>
)";

// The hatching that marks gaps, defined once in a hidden SVG of its own.
constexpr const char* kHatch = R"svg(<svg width="0" height="0" style="position:absolute"><defs>
<pattern id="hatch" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">
<rect width="6" height="6" fill="#fbe3e3"/><line x1="0" y1="0" x2="0" y2="6" stroke="#d33" stroke-width="2"/>
</pattern></defs></svg>
)svg";

// The cells are put in as ready markup, so callers escape the names. These rows have no cell for
// the type column; the script sorts a missing cell as empty text.
std::string table_row(std::string_view cls, const std::string& at, const std::string& size,
                      const std::string& align, const std::string& what) {
  return "<tr" + (cls.empty() ? std::string() : " class=\"" + std::string(cls) + "\"") + "><td>" + at +
         "</td><td class=\"n\">" + size + "</td><td class=\"n\">" + align + "</td><td>" + what +
         "</td></tr>\n";
}

}  // namespace

namespace {

// Leaves the table and its body open for the caller to close. The script finds its headings
// through thead and its rows through tbody, so both must stay.
constexpr const char* kTableHead =
    "<table><thead><tr><th>address</th><th>size</th><th>align</th><th>input section, symbol</th><th>type</th>"
    "</tr></thead><tbody>\n";

// `what` is ready markup that the caller has escaped. Unlike table_row, this fills the fifth
// column with the symbol's type.
std::string symbol_row(const LinkedSymbol& s, std::string_view what) {
  return "<tr class=\"symbol\"><td>" + address(s.address) + "</td><td class=\"n\">" + hex(s.size) +
         "</td><td class=\"n\"></td><td>" + std::string(what) + "</td><td>" + symbol_type(s.type) +
         "</td></tr>\n";
}

// Each memory region as a bar filled as far as it is used.
std::string region_bars(const Image& image) {
  std::string out = "<h2>Memory regions</h2>\n";
  for (const RegionUse& r : image.regions) {
    // The bar stops at full width however much is used. With 0x1800 used of 0x1000 it is full and
    // red, and the label beside it still says 150.00%.
    const double filled =
        r.length == 0 ? 0
                      : kWidth * std::min(1.0, static_cast<double>(r.used) / static_cast<double>(r.length));
    const std::string label = html(r.name) + " " + address(r.origin) + " · " + bytes_text(r.used) + " of " +
                              bytes_text(r.length) + " · " + percent(r) +
                              (r.attributes.empty() ? "" : " · " + html(r.attributes));
    out += "<div class=\"region\">" + label + "</div>\n" + svg_open(24) + "<rect x=\"0\" y=\"2\" width=\"" +
           fixed(kWidth) +
           "\" height=\"20\" fill=\"#f4f4f4\" stroke=\"#bbb\"/><rect x=\"0\" y=\"2\" width=\"" +
           fixed(filled) + "\" height=\"20\" fill=\"" + (r.used > r.length ? "#c33" : "#4e79a7") +
           "\"><title>" + label + "</title></rect></svg>\n";
  }
  return out;
}

}  // namespace

// Computes gaps, symbol lists and colours once and hands them to the drawing helpers, so bars and
// tables agree. The page shows the whole image first, then the regions, then a bar and a table for
// each output section.
std::string map_html(const Image& image, std::string_view output) {
  const std::vector<Gap> gaps = map_gaps(image);
  const HeldSymbols symbols = held_symbols(image);
  const FileColours colour(image);
  std::uint64_t gap_bytes = 0;
  for (const Gap& g : gaps) gap_bytes += g.size;
  std::string out = head();
  out += "<title>Link map of " + html(output) + "</title>\n" + kStyle + "</head>\n<body>\n" + kHatch;
  out += "<h1>Link map of " + html(output) + "</h1>\n<div class=\"facts\">base " + address(image.base) +
         " · end " + address(image_end(image)) + " · image " + bytes_text(image.bytes.size()) +
         " · machine " + hex(image.machine) + " · gaps " + bytes_text(gap_bytes) + " in " +
         std::to_string(gaps.size());
  if (image.entry) out += " · entry " + html(image.entry->name) + " at " + address(image.entry->address);
  out += "</div>\n" + overview(image, gaps) + "<div class=\"legend\">";
  // Every output section named beside its colour: a small one's band is too narrow for its label.
  for (std::size_t i = 0; i < image.sections.size(); ++i)
    out += "<span><span class=\"swatch\" style=\"background:" +
           std::string(kSectionColours[i % std::size(kSectionColours)]) + "\"></span>" +
           html(image.sections[i].name) + " " + hex(image.sections[i].size) + "</span>";
  out += "<span><span class=\"swatch\" style=\"background:#e88\"></span>gap</span></div>\n";
  if (!image.regions.empty()) out += region_bars(image);
  out +=
      "<input id=\"search\" type=\"search\" placeholder=\"filter the tables\" aria-label=\"filter the "
      "tables\">\n";
  // Counted across all sections as in map_text, so that each gap is listed once and each input
  // finds its own symbols.
  std::size_t next_gap = 0, input = 0;
  for (const OutputSection& section : image.sections) {
    std::string where;
    if (!section.region.empty()) where += " · in " + html(section.region);
    if (!section.load_region.empty())
      where += " · loaded at " + address(section.load_address) + " in " + html(section.load_region);
    out += "<h2>" + html(section.name) + " <span class=\"where\">" + address(section.address) + "–" +
           address(section.address + section.size) + " · " + bytes_text(section.size) + " · align " +
           hex(section.align) + where + "</span></h2>\n" + section_bar(section, gaps, colour);
    out += kTableHead;
    const auto gaps_before = [&](std::uint64_t at) {
      for (; next_gap < gaps.size() && gaps[next_gap].address < at; ++next_gap)
        out += table_row("gap", address(gaps[next_gap].address), hex(gaps[next_gap].size), "", "gap");
    };
    // The table is already open at this point, so a gap that lies before the section appears as
    // the first row of that section's table.
    gaps_before(section.address);
    for (const PlacedSection& in : section.inputs) {
      gaps_before(in.address);
      out += table_row("", address(in.address), hex(in.size), hex(in.align),
                       "<span class=\"swatch\" style=\"background:" + colour(in.file) + "\"></span>" +
                           html(in.file) + ":(" + html(in.name) + ")" +
                           (in.orphan ? " <span class=\"orphan\">orphan</span>" : ""));
      // The no-break spaces indent a symbol under its input; ordinary spaces at the start of a
      // cell would collapse. The script's trim() drops them again when it sorts.
      for (const LinkedSymbol* s : symbols.by_input[input])
        out += symbol_row(*s, "&nbsp;&nbsp;" + html(s->name));
      ++input;
    }
    out += "</tbody></table>\n";
  }
  if (!symbols.rest.empty()) {
    out += "<h2>Symbols outside every section</h2>\n" + std::string(kTableHead);
    // An empty file means the symbol is undefined; otherwise the file tells where it came from,
    // which for these may be --defsym.
    for (const LinkedSymbol* s : symbols.rest)
      out += symbol_row(*s, html(s->name) + (s->file.empty() ? " (undefined)" : " (" + html(s->file) + ")"));
    out += "</tbody></table>\n";
  }
  if (!image.removed.empty()) {
    out += "<h2>Sections removed by --gc-sections</h2>\n" + std::string(kTableHead);
    for (const RemovedSection& r : image.removed)
      out += table_row("", "", hex(r.size), "", html(r.file) + ":(" + html(r.name) + ")");
    out += "</tbody></table>\n";
  }
  // The script comes last because it looks up the search box and the tables as soon as it runs,
  // and they must exist by then.
  return out + "<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
}

}  // namespace dovra_elf
