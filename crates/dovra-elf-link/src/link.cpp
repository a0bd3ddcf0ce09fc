// link(): read every object, resolve symbols, lay out sections, copy their
// bytes and apply relocations, each a pass of its own.
#include <elf.h>
#include <sys/mman.h>

#include <algorithm>
#include <ctime>
#include <dovra_elf/link.hpp>
#include <dovra_elf/relocation.hpp>
#include <limits>
#include <unordered_map>
#include <utility>

#include "object.hpp"

namespace dovra_elf {

namespace linking {
namespace {

using Fail = std::unexpected<ElfError>;

constexpr std::uint64_t kNotPlaced = std::numeric_limits<std::uint64_t>::max();

// The definition a global name resolved to.
struct Global {
  std::string_view name;
  std::uint32_t object = 0;  // the defining object, or kDefsym
  std::uint32_t symbol = 0;  // its index there, or the --defsym's
  bool defined = false;
  bool weak = false;
  bool referenced = false;  // a non-weak undefined reference exists
  std::uint64_t address = 0;
};

constexpr std::uint32_t kDefsym = std::numeric_limits<std::uint32_t>::max();

struct Symbols {
  std::vector<Global> globals;
  std::unordered_map<std::string_view, std::uint32_t> by_name;
  // Per object, per symbol: the index into `globals` of a non-local symbol.
  std::vector<std::vector<std::uint32_t>> global_of;
};

std::string quoted(std::string_view name) {
  return "'" + printable(name) + "'";
}

std::string defined_in(const std::vector<Object>& objects, const Global& g) {
  return g.object == kDefsym ? std::string("--defsym") : printable(objects[g.object].file);
}

[[gnu::cold, gnu::noinline]] ElfError duplicate(const std::vector<Object>& objects, const Global& first,
                                                std::string_view second) {
  return ElfError::link("symbol " + quoted(first.name) + " is defined in both " + defined_in(objects, first) +
                        " and " + std::string(second));
}

// Every place whose relocations refer to global `index`.
[[gnu::cold, gnu::noinline]] ElfError undefined(const std::vector<Object>& objects, const Symbols& symbols,
                                                std::uint32_t index) {
  std::string places;
  for (std::uint32_t o = 0; o < objects.size(); ++o) {
    const Object& object = objects[o];
    for (const RelocationTable& t : object.tables)
      for (std::size_t i = 0; i < t.count; ++i)
        if (const InputRelocation r = relocation_at(t, i);
            object.symbols[r.symbol].binding != STB_LOCAL && symbols.global_of[o][r.symbol] == index)
          places += (places.empty() ? "" : ", ") + place(object, t.target, r.offset);
  }
  return ElfError::link("undefined symbol " + quoted(symbols.globals[index].name) + ", referred to from " +
                        (places.empty() ? std::string("its symbol table only") : places));
}

std::uint32_t global_index(Symbols& symbols, std::string_view name) {
  const auto [it, added] =
      symbols.by_name.try_emplace(name, static_cast<std::uint32_t>(symbols.globals.size()));
  if (added) symbols.globals.push_back({name});
  return it->second;
}

Result<Symbols> resolve(const std::vector<Object>& objects, const LinkOptions& options) {
  Symbols symbols;
  symbols.global_of.resize(objects.size());
  for (std::uint32_t d = 0; d < options.definitions.size(); ++d) {
    Global& g = symbols.globals[global_index(symbols, options.definitions[d].name)];
    if (g.defined) return Fail(duplicate(objects, g, "--defsym"));
    g = {g.name, kDefsym, d, true, false, false, 0};
  }
  for (std::uint32_t o = 0; o < objects.size(); ++o) {
    const Object& object = objects[o];
    symbols.global_of[o].assign(object.symbols.size(), 0);
    for (std::uint32_t s = 0; s < object.symbols.size(); ++s) {
      const InputSymbol& symbol = object.symbols[s];
      if (symbol.binding == STB_LOCAL) continue;
      const std::uint32_t index = global_index(symbols, symbol.name);
      symbols.global_of[o][s] = index;
      Global& g = symbols.globals[index];
      const bool weak = symbol.binding == STB_WEAK;
      if (symbol.section == SHN_UNDEF) {
        g.referenced |= !weak;
      } else if (!g.defined || (g.weak && !weak)) {
        g = {g.name, o, s, true, weak, g.referenced, 0};
      } else if (!g.weak && !weak) {
        return Fail(duplicate(objects, g, printable(object.file)));
      }
    }
  }
  for (std::uint32_t i = 0; i < symbols.globals.size(); ++i)
    if (!symbols.globals[i].defined && symbols.globals[i].referenced)
      return Fail(undefined(objects, symbols, i));
  return symbols;
}

// One allocated input section, in placement order.
struct Placement {
  std::uint32_t object;
  std::uint32_t section;
  std::uint32_t rule;  // the output section
};

// Default groups: executable, read-only, writable, zero-filled.
constexpr std::string_view kDefaultNames[] = {".text", ".rodata", ".data", ".bss"};

std::uint32_t default_group(const InputSection& s) {
  if (s.type == SHT_NOBITS) return 3;
  if ((s.flags & SHF_EXECINSTR) != 0) return 0;
  return (s.flags & SHF_WRITE) != 0 ? 2 : 1;
}

// '*' matches any run of characters, '?' any one; iterative, with one point
// to return to, so the time is bounded by the product of the lengths.
bool matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1, n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<std::uint32_t> rule_of(const Layout& layout, std::string_view name) {
  for (std::uint32_t r = 0; r < layout.sections.size(); ++r)
    for (const std::string& pattern : layout.sections[r].inputs)
      if (matches(pattern, name)) return r;
  return std::nullopt;
}

// Allocated input sections in output order: by output section, then
// command-line order of the objects, then section-header order.
Result<std::vector<Placement>> order(const std::vector<Object>& objects, const Layout* layout) {
  std::vector<Placement> placements;
  for (std::uint32_t o = 0; o < objects.size(); ++o) {
    for (std::uint32_t s = 1; s < objects[o].sections.size(); ++s) {
      const InputSection& section = objects[o].sections[s];
      if (!allocated(section)) continue;
      if (layout == nullptr) {
        placements.push_back({o, s, default_group(section)});
        continue;
      }
      const auto rule = rule_of(*layout, section.name);
      if (!rule)
        return Fail(ElfError::link(place(objects[o], s) + ": no output section of " +
                                   printable(layout->file) + " takes this section"));
      placements.push_back({o, s, *rule});
    }
  }
  std::ranges::stable_sort(placements, {}, &Placement::rule);
  return placements;
}

struct Placed {
  std::vector<std::vector<std::uint64_t>> addresses;  // per object, per section; kNotPlaced if not
  std::vector<OutputSection> sections;
  std::uint64_t end = 0;  // of the last section with contents
};

[[gnu::cold, gnu::noinline]] ElfError layout_error(const std::string& where, const ElfError& error) {
  return ElfError::link(where + ": " + error.message());
}

[[gnu::cold, gnu::noinline]] ElfError overlap_error(const Layout& layout, const OutputRule& rule,
                                                    std::uint64_t next) {
  const std::string message = printable(layout.file) + ": output section " + quoted(rule.name) + " at " +
                              hex(*rule.address) + " overlaps what lies before it (up to " + hex(next) + ")";
  return ElfError::json(JsonError(message, layout.file, 0, 0, "fixed address overlaps"));
}

// `next` aligned; `next` may be the end of the address space, where nothing
// more fits.
Result<std::uint64_t> aligned(std::uint64_t next, std::uint64_t alignment) {
  if (next > std::numeric_limits<std::uint32_t>::max())
    return Fail(ElfError::link("aligned address overflow"));
  return align_address(static_cast<std::uint32_t>(next), alignment);
}

// Where an output section starts: its fixed address, or the next aligned one.
Result<std::uint64_t> output_start(const Layout* layout, std::uint32_t rule, std::uint64_t next) {
  if (layout == nullptr) return next;
  const OutputRule& r = layout->sections[rule];
  if (r.address) {
    if (*r.address < next) return Fail(overlap_error(*layout, r, next));
    return *r.address;
  }
  auto start = aligned(next, r.align);
  if (!start)
    return Fail(layout_error(printable(layout->file) + ": output section " + quoted(r.name), start.error()));
  return *start;
}

Result<Placed> place_sections(const std::vector<Object>& objects, const std::vector<Placement>& placements,
                              const Layout* layout, std::uint32_t base) {
  Placed placed;
  placed.addresses.resize(objects.size());
  for (std::uint32_t o = 0; o < objects.size(); ++o)
    placed.addresses[o].assign(objects[o].sections.size(), kNotPlaced);
  std::uint64_t next = base;
  placed.end = base;
  constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const Placement& p = placements[i];
    if (i == 0 || placements[i - 1].rule != p.rule) {
      auto start = output_start(layout, p.rule, next);
      if (!start) return Fail(std::move(start).error());
      next = *start;
      const std::string_view name =
          layout ? std::string_view(layout->sections[p.rule].name) : kDefaultNames[p.rule];
      placed.sections.push_back({std::string(name), static_cast<std::uint32_t>(next), 0, {}});
    }
    const Object& object = objects[p.object];
    const InputSection& section = object.sections[p.section];
    auto address = aligned(next, section.align);
    if (!address) return Fail(layout_error(place(object, p.section), address.error()));
    if (section.size > kAddressSpace - *address)
      return Fail(ElfError::link(place(object, p.section) +
                                 ": section ends past the 32-bit address space (at " + hex(*address) +
                                 ", size " + hex(section.size) + ")"));
    next = *address + section.size;
    placed.addresses[p.object][p.section] = *address;
    if (section.type != SHT_NOBITS) placed.end = std::max(placed.end, next);
    OutputSection& out = placed.sections.back();
    if (out.inputs.empty()) out.address = static_cast<std::uint32_t>(*address);  // where its contents start
    out.size = next - out.address;
    out.inputs.push_back({std::string(object.file), std::string(section.name),
                          static_cast<std::uint32_t>(*address), section.size});
  }
  return placed;
}

// A symbol's address; a local in a section that is not loaded has none.
struct SymbolAddress {
  std::uint64_t value;
  bool loaded;
};

// Symbol addresses, by object and symbol index.
std::vector<std::vector<SymbolAddress>> symbol_addresses(const std::vector<Object>& objects, Symbols& symbols,
                                                         const Placed& placed, const LinkOptions& options) {
  const auto own_address = [&](std::uint32_t o, const InputSymbol& s) {
    if (s.section == SHN_UNDEF) return SymbolAddress{0, true};
    if (s.section == SHN_ABS) return SymbolAddress{s.value, true};
    const std::uint64_t section = placed.addresses[o][s.section];
    return section == kNotPlaced ? SymbolAddress{0, false} : SymbolAddress{section + s.value, true};
  };
  for (Global& g : symbols.globals) {
    if (!g.defined) continue;
    // A global lies in an allocated section (the reader refuses others), so it is loaded.
    g.address = g.object == kDefsym ? options.definitions[g.symbol].value
                                    : own_address(g.object, objects[g.object].symbols[g.symbol]).value;
  }
  std::vector<std::vector<SymbolAddress>> addresses(objects.size());
  for (std::uint32_t o = 0; o < objects.size(); ++o) {
    const Object& object = objects[o];
    addresses[o].resize(object.symbols.size());
    for (std::uint32_t s = 0; s < object.symbols.size(); ++s) {
      const InputSymbol& symbol = object.symbols[s];
      addresses[o][s] = symbol.binding == STB_LOCAL
                            ? own_address(o, symbol)
                            : SymbolAddress{symbols.globals[symbols.global_of[o][s]].address, true};
    }
  }
  return addresses;
}

std::string symbol_name(const Object& object, std::uint32_t index) {
  const InputSymbol& s = object.symbols[index];
  if (!s.name.empty()) return quoted(s.name);
  if (s.section != SHN_UNDEF && s.section < object.sections.size())
    return "section " + quoted(object.sections[s.section].name);
  return "symbol " + std::to_string(index);
}

[[gnu::cold, gnu::noinline]] ElfError value_error(const Object& object, const RelocationTable& t,
                                                  const InputRelocation& r, SymbolAddress address) {
  const std::string at = place(object, t.target, r.offset) + ": ";
  const std::uint64_t s = address.value;
  if (!address.loaded)
    return ElfError::link(at + symbol_name(object, r.symbol) + " lies in a section that is not loaded");
  const bool negative = r.addend < 0;
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(r.addend) : static_cast<std::uint64_t>(r.addend);
  return ElfError::link(at + "value out of range: " + symbol_name(object, r.symbol) + " at " + hex(s) +
                        (negative ? " - " : " + ") + hex(magnitude) + " is " +
                        (negative ? "below 0" : "past 2^64-1"));
}

// S + A, unless it falls below 0 or past 2^64-1.
std::optional<std::uint64_t> symbol_plus_addend(SymbolAddress address, std::int64_t addend) {
  std::uint64_t sum;
  const std::uint64_t s = address.value;
  if (!address.loaded) return std::nullopt;
  if (addend < 0) {
    if (__builtin_sub_overflow(s, 0 - static_cast<std::uint64_t>(addend), &sum)) return std::nullopt;
  } else if (__builtin_add_overflow(s, static_cast<std::uint64_t>(addend), &sum)) {
    return std::nullopt;
  }
  return sum;
}

// The first relocation of `t` whose S + A has no value, which resolve_values
// found among them.
[[gnu::cold, gnu::noinline]] ElfError first_value_error(const Object& object, const RelocationTable& t,
                                                        std::span<const SymbolAddress> addresses) {
  for (std::size_t i = 0;; ++i) {
    const InputRelocation r = relocation_at(t, i);
    if (!symbol_plus_addend(addresses[r.symbol], r.addend))
      return value_error(object, t, r, addresses[r.symbol]);
  }
}

// S + A of every relocation of `t` into `batch`, straight from the table's
// bytes. No branch per relocation: whether any value is missing (a symbol not
// loaded, a sum past either end) is gathered and looked into only when so.
bool resolve_values(const RelocationTable& t, std::span<const SymbolAddress> addresses,
                    std::vector<Relocation>& batch) {
  batch.resize(t.count);
  bool missing = false;
  for (std::size_t i = 0; i < t.count; ++i) {
    const InputRelocation r = relocation_at(t, i);
    const SymbolAddress s = addresses[r.symbol];
    const std::uint64_t value = s.value + static_cast<std::uint64_t>(r.addend);
    // A sum wrapped exactly when it moved the other way from the addend's sign.
    missing |= !s.loaded | ((r.addend < 0) != (value < s.value));
    batch[i] = {r.offset, r.type, value};
  }
  return !missing;
}

Result<void> relocate(const std::vector<Object>& objects,
                      const std::vector<std::vector<SymbolAddress>>& addresses, const Placed& placed,
                      Image& image) {
  std::vector<Relocation> batch;  // reused by every table
  for (std::uint32_t o = 0; o < objects.size(); ++o) {
    const Object& object = objects[o];
    for (const RelocationTable& t : object.tables) {
      const InputSection& target = object.sections[t.target];
      const std::uint64_t at = placed.addresses[o][t.target] - image.base;
      const std::span<std::uint8_t> bytes = std::span(image.bytes).subspan(at, target.size);
      if (!resolve_values(t, addresses[o], batch)) return Fail(first_value_error(object, t, addresses[o]));
      if (auto applied = apply_relocations(bytes, batch, image.base); !applied) {
        const InputRelocation r = relocation_at(t, applied.error().index);
        return Fail(layout_error(place(object, t.target, r.offset), applied.error().error));
      }
    }
  }
  return {};
}

// A hint, before the first byte is touched, that the block at `data` be
// backed by huge pages where whole ones fit: an image of megabytes is
// otherwise faulted in 4 KiB at a time, and each fault costs microseconds.
void prefer_huge_pages(std::uint8_t* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

Result<void> fill_image(const std::vector<Object>& objects, const Placed& placed, const LinkOptions& options,
                        Image& image) {
  const std::uint64_t size = placed.end - image.base;
  if (size > options.max_image_size)
    return Fail(ElfError::link("image of " + std::to_string(size) + " bytes is larger than the limit of " +
                               std::to_string(options.max_image_size)));
  image.bytes.reserve(size);
  prefer_huge_pages(image.bytes.data(), size);
  image.bytes.resize(size);
  for (std::uint32_t o = 0; o < objects.size(); ++o)
    for (std::uint32_t s = 0; s < objects[o].sections.size(); ++s)
      if (const auto bytes = objects[o].sections[s].bytes;
          placed.addresses[o][s] != kNotPlaced && !bytes.empty())
        std::ranges::copy(
            bytes, image.bytes.begin() + static_cast<std::ptrdiff_t>(placed.addresses[o][s] - image.base));
  return {};
}

std::vector<LinkedSymbol> linked_symbols(const std::vector<Object>& objects, const Symbols& symbols) {
  std::vector<LinkedSymbol> out;
  out.reserve(symbols.globals.size());
  for (const Global& g : symbols.globals)
    out.push_back({std::string(g.name), g.address,
                   !g.defined            ? std::string()
                   : g.object == kDefsym ? std::string("--defsym")
                                         : std::string(objects[g.object].file),
                   g.weak || !g.defined});
  std::ranges::sort(out, {}, &LinkedSymbol::name);
  return out;
}

// The calling thread's CPU time: on a shared machine, the time a pass waited
// for a core is no part of its cost.
class Stopwatch {
 public:
  double lap() {
    const double now = seconds();
    return now - std::exchange(last_, now);
  }

 private:
  static double seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  double last_ = seconds();
};

}  // namespace
}  // namespace linking

Result<Image> link(std::span<const LinkInput> inputs, const LinkOptions& options) {
  using namespace linking;
  Stopwatch clock;
  LinkTimes times;
  std::vector<Object> objects;
  objects.reserve(inputs.size());
  std::optional<std::uint16_t> machine = options.machine;
  for (const LinkInput& input : inputs) {
    auto object = read_object(input, machine);
    if (!object) return Fail(std::move(object).error());
    machine = object->machine;
    objects.push_back(std::move(*object));
  }
  times.read = clock.lap();
  auto symbols = resolve(objects, options);
  if (!symbols) return Fail(std::move(symbols).error());
  times.resolve = clock.lap();

  const Layout* layout = options.layout ? &*options.layout : nullptr;
  Image image;
  image.base = options.base.value_or(layout && layout->base ? *layout->base : 0);
  image.machine = machine.value_or(0);
  auto placements = order(objects, layout);
  if (!placements) return Fail(std::move(placements).error());
  auto placed = place_sections(objects, *placements, layout, image.base);
  if (!placed) return Fail(std::move(placed).error());
  if (auto filled = fill_image(objects, *placed, options, image); !filled)
    return Fail(std::move(filled).error());
  times.layout = clock.lap();

  const auto addresses = symbol_addresses(objects, *symbols, *placed, options);
  if (auto relocated = relocate(objects, addresses, *placed, image); !relocated)
    return Fail(std::move(relocated).error());
  image.sections = std::move(placed->sections);
  image.symbols = linked_symbols(objects, *symbols);
  times.relocate = clock.lap();
  if (options.times != nullptr) *options.times = times;
  return image;
}

}  // namespace dovra_elf
