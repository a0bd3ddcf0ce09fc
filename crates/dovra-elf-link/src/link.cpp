// link(): read every object, resolve symbols, lay out sections, copy their
// bytes and apply relocations, each a pass of its own.
#include <ar.h>
#include <elf.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from a deliberately undefined register,
// which its own warning then reports at the header's line.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <ctime>
#include <deque>
#include <dovra_elf/link.hpp>
#include <dovra_elf/relocation.hpp>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "object.hpp"

namespace dovra_elf {

namespace linking {
namespace {

using Fail = std::unexpected<ElfError>;

constexpr std::uint64_t kNotPlaced = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kDefsym = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Per object, per section: whether garbage collection kept it; empty when
// every section is kept.
using Live = std::vector<std::vector<bool>>;

// The definition a global name resolved to.
struct Global {
  std::string_view name;
  std::uint32_t object = 0;  // the defining object, or kDefsym
  std::uint32_t symbol = 0;  // its index there, or the --defsym's
  bool defined = false;
  bool weak = false;
  bool referenced = false;  // a non-weak undefined reference exists
  std::uint64_t address = 0;
  bool removed = false;            // its section was garbage
  bool requested = false;          // named by -u: an archive member that defines it joins
  std::uint32_t referrer = kNone;  // the first object that referred to it without weak, if any
  const char* option = nullptr;    // the first option that asked for it (--entry, --keep, -u), if any
};

struct Symbols {
  std::vector<Global> globals;
  std::unordered_map<std::string_view, std::uint32_t> by_name;
  // Per object, per symbol: the index into `globals` of a non-local symbol.
  std::vector<std::vector<std::uint32_t>> global_of;
};

std::string quoted(std::string_view name) {
  return "'" + printable(name) + "'";
}

// Every error of a pass, each one or more lines that start with its place
// when it has one, kept to the caller's limit.
class Errors {
 public:
  explicit Errors(std::size_t limit) : limit_(limit) {}
  void add(std::string error) {
    if (room()) {
      shown_.push_back(std::move(error));
    } else {
      ++hidden_;
    }
  }
  // Whether the next error is shown: one past the limit is only counted,
  // and need not be built.
  [[nodiscard]] bool room() const { return limit_ == 0 || shown_.size() < limit_; }
  void add_hidden() { ++hidden_; }
  // No errors, the same limit.
  [[nodiscard]] Errors empty_like() const { return Errors(limit_); }
  // Those of `later` after these, as if added here.
  void add_all(const Errors& later) {
    for (const std::string& e : later.shown_) add(e);
    hidden_ += later.hidden_;
  }
  [[nodiscard]] bool any() const { return !shown_.empty(); }
  // Every error shown, how many more there were, then `last` if given.
  [[nodiscard]] ElfError error(std::string_view last = {}) const {
    std::string text;
    for (const std::string& e : shown_) text += (text.empty() ? "" : "\n") + e;
    if (hidden_ != 0)
      text += "\n" + std::to_string(hidden_) + " more error" + (hidden_ == 1 ? "" : "s") +
              " not shown (error limit " + std::to_string(limit_) + ")";
    if (!last.empty()) text += "\n" + std::string(last);
    return ElfError::link(std::move(text));
  }

 private:
  std::size_t limit_;
  std::vector<std::string> shown_;
  std::size_t hidden_ = 0;
};

// Where [0, n) is cut in two parts of about equal `weight(i)`, summed, for
// two threads, each given some when n allows; n for one thread.
template <class Weight>
std::size_t halfway(std::size_t threads, std::size_t n, Weight weight) {
  if (threads < 2) return n;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += weight(i);
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i < n && 2 * sum < total; ++i) sum += weight(i);
  return i == n && n > 1 ? n - 1 : i;
}

// work(0, middle) on this thread and work(middle, n) on a second, at once;
// all on this one when middle is 0 or n or no thread can be started. The
// parts share nothing (a part is told by its begin, so both cannot be 0);
// what the second throws is thrown here once both are done.
template <class Work>
void in_two(std::size_t middle, std::size_t n, Work work) {
  if (middle >= n || middle == 0) return work(0, n);
  std::exception_ptr failed;
  const auto second = [&] {
    try {
      work(middle, n);
    } catch (...) {
      failed = std::current_exception();
    }
  };
  std::jthread other;
  try {
    other = std::jthread(second);
  } catch (const std::system_error&) {
    second();  // no thread to be had: its part here, first
  }
  work(0, middle);
  if (other.joinable()) other.join();
  if (failed) std::rethrow_exception(failed);
}

// Where a definition lies: "a.o:(.text+0x10)", "a.o:(absolute)" or "--defsym".
std::string defined_at(const std::vector<Object>& objects, const Global& g) {
  if (g.object == kDefsym) return "--defsym";
  const Object& object = objects[g.object];
  const InputSymbol& s = object.symbols[g.symbol];
  if (s.section == SHN_ABS) return printable(object.file) + ":(absolute)";
  return place(object, s.section, s.value);
}

// The second definition's place first, then the first's.
[[gnu::cold, gnu::noinline]] std::string duplicate(const std::vector<Object>& objects, const Global& first,
                                                   const Global& second) {
  if (second.object == kDefsym) return "--defsym defines " + quoted(first.name) + " twice";
  return defined_at(objects, second) + ": duplicate symbol " + quoted(first.name) + ", first defined at " +
         defined_at(objects, first);
}

std::uint32_t global_index(Symbols& symbols, std::string_view name) {
  const auto [it, added] =
      symbols.by_name.try_emplace(name, static_cast<std::uint32_t>(symbols.globals.size()));
  if (added) symbols.globals.push_back({name});
  return it->second;
}

// Adds the globals of objects[o], the last object, to `symbols`; a second
// non-weak definition of a name is an error, and the first stays.
void add_object(const std::vector<Object>& objects, std::uint32_t o, Symbols& symbols, Errors& errors) {
  const Object& object = objects[o];
  symbols.global_of.emplace_back(object.symbols.size(), 0);
  for (std::uint32_t s = 0; s < object.symbols.size(); ++s) {
    const InputSymbol& symbol = object.symbols[s];
    if (symbol.binding == STB_LOCAL) continue;
    const std::uint32_t index = global_index(symbols, symbol.name);
    symbols.global_of[o][s] = index;
    Global& g = symbols.globals[index];
    const bool weak = symbol.binding == STB_WEAK;
    if (symbol.section == SHN_UNDEF) {
      if (!weak && g.referrer == kNone) g.referrer = o;
      g.referenced |= !weak;
      continue;
    }
    Global candidate = g;
    candidate.object = o;
    candidate.symbol = s;
    candidate.defined = true;
    candidate.weak = weak;
    if (!g.defined || (g.weak && !weak)) {
      g = candidate;
    } else if (!g.weak && !weak) {
      errors.add(duplicate(objects, g, candidate));
    }
  }
}

// Whether global `g` is one an archive member joins to define.
bool wanted(const Global& g) {
  return !g.defined && (g.referenced || g.requested);
}

// The members of the archives of one group, not yet in the link, and for
// each name the first member that defines it.
struct Lazy {
  std::vector<Object> members;
  std::vector<bool> joined;
  std::unordered_map<std::string_view, std::uint32_t> definer;
  std::vector<bool> whole;  // from an archive given with --whole-archive
};

// What link() reads: the objects in the link, each archive member that joined
// it among them, and the symbols they define.
struct Inputs {
  // What objects given with their files were read into (one a thread), which
  // their views point into.
  std::vector<std::unique_ptr<Scratch>> scratch;
  std::vector<Object> objects;
  Symbols symbols;
  std::optional<std::uint16_t> machine;
  std::vector<Extraction> extracted;
};

[[gnu::cold, gnu::noinline]] std::string root_undefined(const char* option, std::string_view name) {
  return std::string(option) + " symbol " + quoted(name) + " is not defined";
}

// Who asked for global `g`: the object that referred to it, or the option.
std::string asker(const Inputs& in, const Global& g) {
  if (g.referrer != kNone) return std::string(in.objects[g.referrer].file);
  return g.option != nullptr ? g.option : "";
}

// Adds member `m`, which defines `why` (empty for --whole-archive), and then
// every member that defines what it or those after it refer to.
void pull(Lazy& lazy, std::uint32_t m, std::string_view why, Inputs& in, Errors& errors) {
  std::vector<std::pair<std::uint32_t, std::string_view>> work{{m, why}};
  lazy.joined[m] = true;
  while (!work.empty()) {
    const auto [member, symbol] = work.back();
    work.pop_back();
    const auto index = static_cast<std::uint32_t>(in.objects.size());
    in.objects.push_back(std::move(lazy.members[member]));
    const Object& object = in.objects.back();
    in.extracted.push_back({std::string(object.file), std::string(symbol),
                            symbol.empty() ? std::string("--whole-archive")
                                           : asker(in, in.symbols.globals[in.symbols.by_name.at(symbol)])});
    add_object(in.objects, index, in.symbols, errors);
    for (std::uint32_t s = 0; s < object.symbols.size(); ++s) {
      const InputSymbol& ref = object.symbols[s];
      if (ref.section != SHN_UNDEF || ref.binding != STB_GLOBAL) continue;
      const Global& g = in.symbols.globals[in.symbols.global_of[index][s]];
      const auto found = lazy.definer.find(g.name);
      if (!wanted(g) || found == lazy.definer.end() || lazy.joined[found->second]) continue;
      lazy.joined[found->second] = true;
      work.emplace_back(found->second, g.name);
    }
  }
}

// Adds every member of `lazy` that defines what is wanted, and those that
// these want in turn: each member's symbols are looked at once and each
// reference once, so that a chain of members costs its length.
void pull_members(Lazy& lazy, Inputs& in, Errors& errors) {
  lazy.joined.assign(lazy.members.size(), false);
  for (std::uint32_t m = 0; m < lazy.members.size(); ++m)
    for (const InputSymbol& symbol : lazy.members[m].symbols)
      if (symbol.binding != STB_LOCAL && symbol.section != SHN_UNDEF)
        lazy.definer.try_emplace(symbol.name, m);
  for (std::uint32_t m = 0; m < lazy.members.size(); ++m) {
    if (lazy.joined[m]) continue;
    if (lazy.whole[m]) {
      pull(lazy, m, {}, in, errors);
      continue;
    }
    for (const InputSymbol& symbol : lazy.members[m].symbols) {
      if (symbol.binding == STB_LOCAL || symbol.section == SHN_UNDEF) continue;
      const auto found = in.symbols.by_name.find(symbol.name);
      if (found == in.symbols.by_name.end() || !wanted(in.symbols.globals[found->second])) continue;
      pull(lazy, m, symbol.name, in, errors);
      break;
    }
  }
}

// The relocations of the members of `lazy` that did not join, when read
// from their file: in place every member's symbol indexes are checked as it
// is read, and an archive refused in place is refused from its file too.
Result<void> check_left_out(const Lazy& lazy) {
  std::vector<std::uint8_t> buffer;
  for (std::uint32_t m = 0; m < lazy.members.size(); ++m) {
    if (lazy.joined[m] || lazy.members[m].descriptor < 0) continue;
    for (const RelocationTable& t : lazy.members[m].tables)
      if (auto read = for_each_slice(lazy.members[m], t, buffer, [](const RelocationTable&, std::size_t) {});
          !read)
        return read;
  }
  return {};
}

// Whether `input` is an archive: for one given with its file, its first bytes
// read from the file rather than through its bytes, a page of which would
// cost a fault.
bool archive_input(const LinkInput& input) {
  if (input.file < 0 || input.bytes.size() < SARMAG) return is_archive(input.bytes);
  std::array<std::uint8_t, SARMAG> magic{};
  if (pread(input.file, magic.data(), magic.size(), 0) != static_cast<ssize_t>(magic.size())) return false;
  return is_archive(magic);
}

// The objects among `inputs` (not the archives), each read on its own, on two
// threads when they are many; the link takes them in order. Those given with
// their files are read into one scratch of `scratch` a thread, as large as
// the largest input.
std::vector<std::optional<Result<Object>>> read_objects(std::span<const LinkInput> inputs,
                                                        const LinkOptions& options,
                                                        std::vector<std::unique_ptr<Scratch>>& scratch) {
  std::vector<std::optional<Result<Object>>> objects(inputs.size());
  std::size_t largest = 0;
  for (const LinkInput& input : inputs)
    if (input.file >= 0) largest = std::max(largest, input.bytes.size());
  const std::size_t middle =
      halfway(options.threads, inputs.size(), [&](std::size_t i) { return inputs[i].bytes.size(); });
  for (std::size_t part = 0; part < (middle < inputs.size() && middle != 0 ? 2 : 1); ++part)
    scratch.push_back(std::make_unique<Scratch>(largest));
  in_two(middle, inputs.size(), [&](std::size_t begin, std::size_t end) {
    Scratch* const mine = scratch[begin != 0 ? scratch.size() - 1 : 0].get();
    for (std::size_t i = begin; i < end; ++i)
      if (!archive_input(inputs[i])) objects[i] = read_object(inputs[i], options.machine, mine);
  });
  return objects;
}

// Takes `input`, read as `object` unless an archive: an object joins the
// link, an archive's members go to `lazy`.
Result<void> read_input(const LinkInput& input, std::optional<Result<Object>>& read,
                        std::deque<std::string>& names, Lazy& lazy, Inputs& in, Errors& errors) {
  if (read) {
    Result<Object>& object = *read;
    if (!object) return Fail(std::move(object).error());
    in.objects.push_back(std::move(*object));
    add_object(in.objects, static_cast<std::uint32_t>(in.objects.size() - 1), in.symbols, errors);
    return {};
  }
  auto members = archive_members(input);
  if (!members) return Fail(std::move(members).error());
  for (ArchiveMember& m : *members) {
    names.push_back(std::move(m.name));  // the objects view their names
    auto object =
        read_object({names.back(), m.bytes, 0, false, input.file}, in.machine, in.scratch.front().get(),
                    static_cast<std::uint64_t>(m.bytes.data() - input.bytes.data()));
    if (!object) return Fail(std::move(object).error());
    object->file = names.back();  // not the copy read_object was given
    lazy.members.push_back(std::move(*object));
    lazy.whole.push_back(input.whole_archive);
  }
  return {};
}

// Marks the names the options ask for: --entry and --keep must be defined,
// -u only pulls a member that defines it.
void add_roots(const LinkOptions& options, Symbols& symbols) {
  const auto ask = [&](std::string_view name, const char* option) -> Global& {
    Global& g = symbols.globals[global_index(symbols, name)];
    if (g.option == nullptr) g.option = option;
    return g;
  };
  if (options.entry) ask(*options.entry, "--entry").referenced = true;
  for (const std::string& name : options.keep) ask(name, "--keep").referenced = true;
  for (const std::string& name : options.undefined) ask(name, "-u").requested = true;
}

// Every input in order, each archive (or group) searched to a fixed point.
Result<Inputs> read_inputs(std::span<const LinkInput> inputs, const LinkOptions& options,
                           std::deque<std::string>& names, Errors& errors) {
  Inputs in;
  in.machine = options.machine;
  for (std::uint32_t d = 0; d < options.definitions.size(); ++d) {
    Global& g = in.symbols.globals[global_index(in.symbols, options.definitions[d].name)];
    Global candidate = g;
    candidate.object = kDefsym;
    candidate.symbol = d;
    candidate.defined = true;
    if (g.defined) {
      errors.add(duplicate(in.objects, g, candidate));
      continue;
    }
    g = candidate;
  }
  add_roots(options, in.symbols);
  std::vector<std::optional<Result<Object>>> read = read_objects(inputs, options, in.scratch);
  for (std::size_t i = 0; i < inputs.size();) {
    std::size_t end = i + 1;  // of the group
    while (inputs[i].group != 0 && end < inputs.size() && inputs[end].group == inputs[i].group) ++end;
    Lazy lazy;
    for (; i < end; ++i)
      if (auto taken = read_input(inputs[i], read[i], names, lazy, in, errors); !taken)
        return Fail(std::move(taken).error());
    pull_members(lazy, in, errors);
    if (auto checked = check_left_out(lazy); !checked) return Fail(std::move(checked).error());
  }
  return in;
}

// Up to this many places are shown for an undefined symbol, then their count.
constexpr std::size_t kShownPlaces = 3;

// The places that refer to one undefined symbol.
struct References {
  std::vector<std::string> shown;
  std::size_t more = 0;
  std::uint32_t table_only = kNone;  // an object whose symbol table alone names it
};

// Every symbol a kept reference needs that is not defined, each with the
// places that refer to it: one pass over the relocations. With garbage
// collection (`live` not empty) only references from kept sections count.
Result<void> report_undefined(const Inputs& in, const Live& live, Errors& errors) {
  const std::vector<Object>& objects = in.objects;
  const Symbols& symbols = in.symbols;
  // Only a name some object needs can be missing: when every one is defined,
  // the relocations (most of what the objects hold) need not be gone through.
  if (std::ranges::none_of(symbols.globals, [](const Global& g) { return g.referenced && !g.defined; }))
    return {};
  std::unordered_map<std::uint32_t, References> missing;
  const auto needed = [&](std::uint32_t o, std::uint32_t s) -> References* {
    const InputSymbol& symbol = objects[o].symbols[s];
    if (symbol.binding != STB_GLOBAL || symbol.section != SHN_UNDEF) return nullptr;
    const std::uint32_t index = symbols.global_of[o][s];
    if (symbols.globals[index].defined) return nullptr;
    return &missing[index];
  };
  std::vector<std::uint8_t> buffer;
  for (std::uint32_t o = 0; o < objects.size(); ++o) {
    for (const RelocationTable& t : objects[o].tables) {
      if (!live.empty() && !live[o][t.target]) continue;
      auto read = for_each_slice(objects[o], t, buffer, [&](const RelocationTable& slice, std::size_t) {
        for (std::size_t i = 0; i < slice.count; ++i) {
          const InputRelocation r = relocation_at(slice, i);
          References* refs = needed(o, r.symbol);
          if (refs == nullptr) continue;
          if (refs->shown.size() < kShownPlaces) {
            refs->shown.push_back(place(objects[o], t.target, r.offset));
          } else {
            ++refs->more;
          }
        }
      });
      if (!read) return read;
    }
    if (!live.empty()) continue;  // garbage collection: a symbol table alone needs nothing
    for (std::uint32_t s = 0; s < objects[o].symbols.size(); ++s)
      if (References* refs = needed(o, s); refs != nullptr && refs->table_only == kNone) refs->table_only = o;
  }
  std::vector<std::uint32_t> order;  // by global index: as the names were first met
  for (const auto& [index, _] : missing) order.push_back(index);
  std::ranges::sort(order);
  for (const std::uint32_t index : order) {
    const References& refs = missing.at(index);
    const std::string name = quoted(symbols.globals[index].name);
    if (refs.shown.empty()) {
      errors.add(printable(objects[refs.table_only].file) + ": undefined symbol " + name +
                 " (named in its symbol table only)");
      continue;
    }
    std::string error = refs.shown[0] + ": undefined symbol " + name;
    for (std::size_t i = 1; i < refs.shown.size(); ++i)
      error += "\n>>> also referred to from " + refs.shown[i];
    if (refs.more != 0)
      error += "\n>>> and " + std::to_string(refs.more) + " more place" + (refs.more == 1 ? "" : "s");
    errors.add(std::move(error));
  }
  return {};
}

// Every name the options need is defined: the entry and each --keep.
void check_roots(const Inputs& in, const LinkOptions& options, Errors& errors) {
  const auto defined = [&](const std::string& name) {
    return in.symbols.globals[in.symbols.by_name.at(name)].defined;
  };
  if (options.entry && !defined(*options.entry)) errors.add(root_undefined("entry", *options.entry));
  for (const std::string& name : options.keep)
    if (!defined(name)) errors.add(root_undefined("--keep", name));
}

// One allocated input section, in placement order.
struct Placement {
  std::uint32_t object;
  std::uint32_t section;
  std::uint32_t rule;  // the output section
  bool orphan = false;
};

// Default groups: executable, read-only, writable, zero-filled.
constexpr std::string_view kDefaultNames[] = {".text", ".rodata", ".data", ".bss"};

std::uint32_t default_group(const InputSection& s) {
  if (s.type == SHT_NOBITS) return 3;
  if ((s.flags & SHF_EXECINSTR) != 0) return 0;
  return (s.flags & SHF_WRITE) != 0 ? 2 : 1;
}

// A layout's pattern as the shell matches a file name (fnmatch(3) without
// flags): '*' any run of characters, '.' and '/' included, '?' any one, '[...]'
// one of a set, and a backslash takes the next character literally.
bool matches(const std::string& pattern, std::string_view name) {
  return fnmatch(pattern.c_str(), std::string(name).c_str(), 0) == 0;
}

std::optional<std::uint32_t> rule_of(const Layout& layout, std::string_view name) {
  for (std::uint32_t r = 0; r < layout.sections.size(); ++r)
    for (const std::string& pattern : layout.sections[r].inputs)
      if (matches(pattern, name)) return r;
  return std::nullopt;
}

// The output section of a section no rule takes: the layout's of its default
// group's name, else that group's own, after the layout's.
std::uint32_t orphan_rule(const Layout& layout, const InputSection& section) {
  const std::uint32_t group = default_group(section);
  for (std::uint32_t r = 0; r < layout.sections.size(); ++r)
    if (layout.sections[r].name == kDefaultNames[group]) return r;
  return static_cast<std::uint32_t>(layout.sections.size()) + group;
}

std::string_view output_name(const Layout* layout, std::uint32_t rule) {
  const std::size_t rules = layout != nullptr ? layout->sections.size() : 0;
  return rule < rules ? std::string_view(layout->sections[rule].name) : kDefaultNames[rule - rules];
}

// Allocated input sections in output order: by output section, then
// command-line order of the objects, then section-header order.
Result<std::vector<Placement>> order(const std::vector<Object>& objects, const LinkOptions& options,
                                     const Live& live) {
  const Layout* layout = options.layout ? &*options.layout : nullptr;
  std::vector<Placement> placements;
  for (std::uint32_t o = 0; o < objects.size(); ++o) {
    for (std::uint32_t s = 1; s < objects[o].sections.size(); ++s) {
      const InputSection& section = objects[o].sections[s];
      if (!allocated(section) || (!live.empty() && !live[o][s])) continue;
      if (layout == nullptr) {
        placements.push_back({o, s, default_group(section)});
        continue;
      }
      if (const auto rule = rule_of(*layout, section.name)) {
        placements.push_back({o, s, *rule});
        continue;
      }
      if (!options.place_orphans)
        return Fail(ElfError::link(place(objects[o], s) + ": no output section of " +
                                   printable(layout->file) + " takes this section"));
      placements.push_back({o, s, orphan_rule(*layout, section), true});
    }
  }
  std::ranges::stable_sort(placements, {}, &Placement::rule);
  return placements;
}

// The section a symbol of objects[o] lies in, through the definition a
// global resolved to, as (object, section); none for an absolute or
// undefined symbol or a --defsym.
std::optional<std::pair<std::uint32_t, std::uint32_t>> section_of(const std::vector<Object>& objects,
                                                                  const Symbols& symbols, std::uint32_t o,
                                                                  std::uint32_t index) {
  const InputSymbol* symbol = &objects[o].symbols[index];
  if (symbol->binding != STB_LOCAL) {
    const Global& g = symbols.globals[symbols.global_of[o][index]];
    if (!g.defined || g.object == kDefsym) return std::nullopt;
    o = g.object;
    symbol = &objects[o].symbols[g.symbol];
  }
  if (symbol->section == SHN_UNDEF || symbol->section == SHN_ABS) return std::nullopt;
  return std::pair{o, symbol->section};
}

// The sections reachable through relocations from the entry's, the --keep
// symbols' and those of the layout rules marked keep.
Result<Live> live_sections(const std::vector<Object>& objects, const Symbols& symbols,
                           const LinkOptions& options) {
  Live live(objects.size());
  std::vector<std::vector<std::vector<std::uint32_t>>> tables(objects.size());  // per section, its tables
  for (std::uint32_t o = 0; o < objects.size(); ++o) {
    live[o].assign(objects[o].sections.size(), false);
    tables[o].resize(objects[o].sections.size());
    for (std::uint32_t t = 0; t < objects[o].tables.size(); ++t)
      tables[o][objects[o].tables[t].target].push_back(t);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> work;
  const auto mark = [&](std::optional<std::pair<std::uint32_t, std::uint32_t>> at) {
    if (!at || live[at->first][at->second]) return;
    live[at->first][at->second] = true;
    work.push_back(*at);
  };
  std::vector<std::string_view> roots(options.keep.begin(), options.keep.end());
  if (options.entry) roots.push_back(*options.entry);
  for (const std::string_view name : roots) {
    const Global& g = symbols.globals[symbols.by_name.at(name)];
    if (g.object != kDefsym) mark(section_of(objects, symbols, g.object, g.symbol));
  }
  if (options.layout)
    for (std::uint32_t o = 0; o < objects.size(); ++o)
      for (std::uint32_t s = 1; s < objects[o].sections.size(); ++s)
        if (const auto rule = rule_of(*options.layout, objects[o].sections[s].name);
            rule && options.layout->sections[*rule].keep && allocated(objects[o].sections[s]))
          mark(std::pair{o, s});
  if (work.empty())
    return Fail(ElfError::link(
        "garbage collection would keep nothing: name an entry, a --keep symbol or a layout rule marked "
        "keep"));
  std::vector<std::uint8_t> buffer;
  while (!work.empty()) {
    const auto [o, s] = work.back();
    work.pop_back();
    for (const std::uint32_t t : tables[o][s]) {
      auto read = for_each_slice(objects[o], objects[o].tables[t], buffer,
                                 [&, o = o](const RelocationTable& slice, std::size_t) {
                                   for (std::size_t i = 0; i < slice.count; ++i)
                                     mark(section_of(objects, symbols, o, relocation_at(slice, i).symbol));
                                 });
      if (!read) return Fail(std::move(read).error());
    }
  }
  return live;
}

std::vector<RemovedSection> removed_sections(const std::vector<Object>& objects, const Live& live) {
  std::vector<RemovedSection> removed;
  for (std::uint32_t o = 0; o < live.size(); ++o)
    for (std::uint32_t s = 1; s < live[o].size(); ++s)
      if (const InputSection& section = objects[o].sections[s]; allocated(section) && !live[o][s])
        removed.push_back({std::string(objects[o].file), std::string(section.name), section.size});
  return removed;
}

struct Placed {
  std::vector<std::vector<std::uint64_t>> addresses;  // per object, per section; kNotPlaced if not
  std::vector<std::vector<std::uint64_t>>
      loads;  // where their bytes lie: the address unless a load region says
  std::vector<OutputSection> sections;
  std::uint32_t base = 0;
  std::uint64_t end = 0;  // of the last bytes of contents
  std::vector<RegionUse> regions;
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
  if (layout == nullptr || rule >= layout->sections.size()) return next;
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

// The memory regions as placing fills them: where each continues, and how
// far anything placed or loaded in it reaches.
struct Regions {
  const std::vector<MemoryRegion>* memory = nullptr;
  std::vector<std::uint64_t> next;     // per region
  std::vector<std::uint64_t> reached;  // per region
  std::vector<std::optional<std::uint32_t>>
      of_rule;  // per output rule, the default groups' after the layout's
};

Regions regions_of(const Layout* layout) {
  Regions regions;
  if (layout == nullptr || layout->memory.empty()) return regions;
  regions.memory = &layout->memory;
  for (const MemoryRegion& r : layout->memory) {
    regions.next.push_back(r.origin);
    regions.reached.push_back(r.origin);
  }
  std::uint32_t current = 0;  // a rule without a region takes the one before it
  for (const OutputRule& rule : layout->sections)
    regions.of_rule.push_back(current = rule.region.value_or(current));
  regions.of_rule.resize(layout->sections.size() + std::size(kDefaultNames), current);
  return regions;
}

[[gnu::cold, gnu::noinline]] std::string overflow(const Layout& layout, const OutputSection& out,
                                                  const MemoryRegion& region, std::uint64_t end,
                                                  const char* what) {
  const std::uint64_t limit = std::uint64_t{region.origin} + region.length;
  if (end > limit)
    return printable(layout.file) + ": section " + quoted(out.name) + what + " overflows region " +
           quoted(region.name) + " by " + hex(end - limit) + " bytes";
  return printable(layout.file) + ": section " + quoted(out.name) + what + " at " + hex(end - out.size) +
         " lies below region " + quoted(region.name) + " (origin " + hex(region.origin) + ")";
}

// Where output section `out`'s bytes lie, in its load region if it has one.
void place_load(OutputSection& out, const Layout* layout, Regions& regions, std::uint32_t rule,
                Errors& errors) {
  out.load_address = out.address;
  if (regions.memory == nullptr) return;
  const std::vector<MemoryRegion>& memory = *regions.memory;
  const std::uint32_t region = *regions.of_rule[rule];
  const std::uint64_t end = std::uint64_t{out.address} + out.size;
  out.region = memory[region].name;
  regions.next[region] = std::max(regions.next[region], end);
  regions.reached[region] = std::max(regions.reached[region], end);
  if (end > memory[region].origin + memory[region].length || out.address < memory[region].origin)
    errors.add(overflow(*layout, out, memory[region], end, ""));
  const auto load = rule < layout->sections.size() ? layout->sections[rule].load_region : std::nullopt;
  if (!load) return;
  const auto aligned_load = aligned(regions.next[*load], out.align);
  const std::uint64_t at = aligned_load ? *aligned_load : std::uint64_t{1} << 32;  // past every region
  out.load_region = memory[*load].name;
  out.load_address = static_cast<std::uint32_t>(at);
  regions.next[*load] = regions.reached[*load] = std::max(regions.next[*load], at + out.size);
  if (at + out.size > memory[*load].origin + memory[*load].length)
    errors.add(overflow(*layout, out, memory[*load], at + out.size, " (loaded)"));
}

// Ends output section `out`, whose inputs are `inputs`: where its bytes lie,
// and what its regions now hold. A section past its region's end or before
// its origin is an error of `errors`.
Result<void> close_output(OutputSection& out, const Layout* layout, Regions& regions, std::uint32_t rule,
                          std::span<const Placement> inputs, const std::vector<Object>& objects,
                          Placed& placed, Errors& errors) {
  place_load(out, layout, regions, rule, errors);
  const std::uint64_t delta = std::uint64_t{out.load_address} - out.address;  // modulo 2^64
  for (const Placement& p : inputs) {
    const std::uint64_t load = placed.addresses[p.object][p.section] + delta;
    placed.loads[p.object][p.section] = load;
    const InputSection& section = objects[p.object].sections[p.section];
    if (section.type == SHT_NOBITS || section.size == 0) continue;
    if (load < placed.base)
      return Fail(ElfError::link(place(objects[p.object], p.section) + ": section's bytes at " + hex(load) +
                                 " lie below the image base " + hex(placed.base)));
    placed.end = std::max(placed.end, load + section.size);
  }
  return {};
}

Result<Placed> place_sections(const std::vector<Object>& objects, const std::vector<Placement>& placements,
                              const Layout* layout, std::uint32_t base, Errors& errors) {
  Placed placed;
  placed.base = base;
  placed.end = base;
  placed.addresses.resize(objects.size());
  for (std::uint32_t o = 0; o < objects.size(); ++o)
    placed.addresses[o].assign(objects[o].sections.size(), kNotPlaced);
  placed.loads = placed.addresses;
  Regions regions = regions_of(layout);
  std::uint64_t next = base;
  constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;
  std::size_t first = 0;  // of the current output section's placements
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const Placement& p = placements[i];
    if (i == 0 || placements[i - 1].rule != p.rule) {
      if (i != 0)
        if (auto closed =
                close_output(placed.sections.back(), layout, regions, placements[i - 1].rule,
                             std::span(placements).subspan(first, i - first), objects, placed, errors);
            !closed)
          return Fail(std::move(closed).error());
      first = i;
      if (regions.memory != nullptr) next = regions.next[*regions.of_rule[p.rule]];
      auto start = output_start(layout, p.rule, next);
      if (!start) return Fail(std::move(start).error());
      next = *start;
      const bool ruled = layout != nullptr && p.rule < layout->sections.size();
      OutputSection& out = placed.sections.emplace_back();
      out.name = output_name(layout, p.rule);
      out.address = static_cast<std::uint32_t>(next);
      out.size = 0;
      out.align = ruled ? layout->sections[p.rule].align : 1;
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
    OutputSection& out = placed.sections.back();
    if (out.inputs.empty()) out.address = static_cast<std::uint32_t>(*address);  // where its contents start
    out.size = next - out.address;
    out.align = std::max(out.align, section.align);
    out.inputs.push_back({std::string(object.file), std::string(section.name),
                          static_cast<std::uint32_t>(*address), section.size, p.orphan, section.align});
  }
  if (!placements.empty())
    if (auto closed = close_output(placed.sections.back(), layout, regions, placements.back().rule,
                                   std::span(placements).subspan(first), objects, placed, errors);
        !closed)
      return Fail(std::move(closed).error());
  if (regions.memory != nullptr)
    for (std::size_t r = 0; r < regions.memory->size(); ++r) {
      const MemoryRegion& m = (*regions.memory)[r];
      placed.regions.push_back({m.name, m.origin, m.length, regions.reached[r] - m.origin, m.attributes});
    }
  return placed;
}

// A symbol's address; a local in a section that is not loaded has none, and
// its value is then all ones, so that the widest path reads one word a symbol
// (a loaded symbol of that value merely takes the careful path).
struct SymbolAddress {
  std::uint64_t value;
  bool loaded;
};

constexpr std::uint64_t kNoValue = ~std::uint64_t{0};

SymbolAddress address_of(std::uint64_t value, bool loaded) {
  return {loaded ? value : kNoValue, loaded};
}

// Symbol addresses, by object and symbol index.
std::vector<std::vector<SymbolAddress>> symbol_addresses(const std::vector<Object>& objects, Symbols& symbols,
                                                         const Placed& placed, const LinkOptions& options) {
  const auto own_address = [&](std::uint32_t o, const InputSymbol& s) {
    if (s.section == SHN_UNDEF) return address_of(0, true);
    if (s.section == SHN_ABS) return address_of(s.value, true);
    const std::uint64_t section = placed.addresses[o][s.section];
    return section == kNotPlaced ? address_of(0, false) : address_of(section + s.value, true);
  };
  for (Global& g : symbols.globals) {
    if (!g.defined) continue;
    // A global lies in an allocated section (the reader refuses others): it
    // is placed unless garbage collection removed it.
    const SymbolAddress own = g.object == kDefsym
                                  ? SymbolAddress{options.definitions[g.symbol].value, true}
                                  : own_address(g.object, objects[g.object].symbols[g.symbol]);
    g.address = own.loaded ? own.value : 0;
    g.removed = !own.loaded;
  }
  std::vector<std::vector<SymbolAddress>> addresses(objects.size());
  for (std::uint32_t o = 0; o < objects.size(); ++o) {
    const Object& object = objects[o];
    addresses[o].resize(object.symbols.size());
    for (std::uint32_t s = 0; s < object.symbols.size(); ++s) {
      const InputSymbol& symbol = object.symbols[s];
      addresses[o][s] = symbol.binding == STB_LOCAL
                            ? own_address(o, symbol)
                            : address_of(symbols.globals[symbols.global_of[o][s]].address,
                                         !symbols.globals[symbols.global_of[o][s]].removed);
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

[[gnu::cold, gnu::noinline]] std::string value_error(const Object& object, const RelocationTable& t,
                                                     const InputRelocation& r, SymbolAddress address) {
  const std::string at = place(object, t.target, r.offset) + ": ";
  const std::uint64_t s = address.value;
  if (!address.loaded) return at + symbol_name(object, r.symbol) + " lies in a section that is not loaded";
  const bool negative = r.addend < 0;
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(r.addend) : static_cast<std::uint64_t>(r.addend);
  return at + "value out of range: " + symbol_name(object, r.symbol) + " at " + hex(s) +
         (negative ? " - " : " + ") + hex(magnitude) + " is " + (negative ? "below 0" : "past 2^64-1");
}

// A relocation the library refused: its place, why, and the symbol it refers to.
[[gnu::cold, gnu::noinline]] std::string refusal(const Object& object, const RelocationTable& t,
                                                 const InputRelocation& r, const ElfError& error) {
  return place(object, t.target, r.offset) + ": " + error.message() + " against " +
         symbol_name(object, r.symbol);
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

// S + A of relocations `from` to `from + batch.size()` of `t` into `batch`,
// straight from the table's bytes. No branch per relocation: whether any
// value is missing (a symbol not loaded, a sum past either end) is gathered
// and looked into only when so.
bool resolve_values(const RelocationTable& t, std::size_t from, std::span<const SymbolAddress> addresses,
                    std::span<Relocation> batch) {
  bool missing = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const InputRelocation r = relocation_at(t, from + i);
    const SymbolAddress s = addresses[r.symbol];
    const std::uint64_t value = s.value + static_cast<std::uint64_t>(r.addend);
    // A sum wrapped exactly when it moved the other way from the addend's sign.
    missing |= !s.loaded | ((r.addend < 0) != (value < s.value));
    batch[i] = {r.offset, r.type, value};
  }
  return !missing;
}

#if defined(__x86_64__)
static_assert(sizeof(SymbolAddress) == 16 && offsetof(SymbolAddress, loaded) == 8 &&
                  sizeof(Elf64_Rela) == sizeof(Relocation) && offsetof(Relocation, value) == 16,
              "a 64-bit table's entries are copied as relocations, the third word replaced");

// resolve_values for a 64-bit table, eight relocations at a time. An
// Elf64_Rela is laid out as a Relocation is, the low half of its info word
// being the type (the symbol index lands in the padding, which no one reads),
// so only the third word changes: the addend becomes S + A, S gathered.
[[gnu::target("avx512f")]] bool resolve_wide_avx512(const RelocationTable& t, std::size_t from,
                                                    std::span<const SymbolAddress> addresses,
                                                    std::span<Relocation> batch) {
  const auto* const symbols = reinterpret_cast<const long long*>(addresses.data());
  const __m512i zero = _mm512_setzero_si512();
  const __m512i no_value = _mm512_set1_epi64(static_cast<long long>(kNoValue));
  const __m512i symbol_count = _mm512_set1_epi64(t.symbols);
  __mmask8 missing = 0;
  // The entries before the first on a cache line's start go one at a time:
  // from there each load is of one line, not of two, as they stream in.
  const std::size_t lines = (64 - reinterpret_cast<std::uintptr_t>(t.entries.data() + from * 24) % 64) / 8;
  const std::size_t head = std::min(batch.size(), 3 * lines % 8);
  if (!resolve_values(t, from, addresses, batch.first(head))) return false;
  std::size_t i = head;
  for (; batch.size() - i >= 8; i += 8) {
    const std::uint8_t* const in = t.entries.data() + (from + i) * sizeof(Elf64_Rela);
    // The table is read once, from memory: asking for entries some 85 ahead
    // cut the pass by a quarter where the hardware's prefetcher alone left
    // the loads waiting.
    for (int line = 0; line < 3; ++line)
      _mm_prefetch(reinterpret_cast<const char*>(in) + 2048 + 64 * line, _MM_HINT_T0);
    const __m512i w0 = _mm512_loadu_si512(in), w1 = _mm512_loadu_si512(in + 64),
                  w2 = _mm512_loadu_si512(in + 128);
    // Word k of entry j is word 3j + k: those below 16 from w0 and w1, the rest from w2.
    const __m512i info = _mm512_mask_permutexvar_epi64(
        _mm512_permutex2var_epi64(w0, _mm512_setr_epi64(1, 4, 7, 10, 13, 0, 0, 0), w1), 0xe0,
        _mm512_setr_epi64(0, 0, 0, 0, 0, 0, 3, 6), w2);
    const __m512i addend = _mm512_mask_permutexvar_epi64(
        _mm512_permutex2var_epi64(w0, _mm512_setr_epi64(2, 5, 8, 11, 14, 0, 0, 0), w1), 0xe0,
        _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 4, 7), w2);
    // Two words a symbol; an index past the symbols (its file changed since it was checked) reads 0's.
    const __m512i index = _mm512_srli_epi64(info, 32);
    const __m512i slot = _mm512_maskz_slli_epi64(_mm512_cmplt_epu64_mask(index, symbol_count), index, 1);
    const __m512i s = _mm512_i64gather_epi64(slot, symbols, 8);
    const __m512i value = _mm512_add_epi64(s, addend);
    missing |= _mm512_cmpeq_epi64_mask(s, no_value);
    missing |=
        static_cast<__mmask8>(_mm512_cmplt_epi64_mask(addend, zero) ^ _mm512_cmplt_epu64_mask(value, s));
    // Values 0-1 to words 2 and 5, 2-4 to words 8, 11, 14, and 5-7 to words 17, 20, 23.
    auto* const out = reinterpret_cast<std::uint8_t*>(batch.data() + i);
    _mm512_storeu_si512(
        out, _mm512_mask_permutexvar_epi64(w0, 0x24, _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 0, 0), value));
    _mm512_storeu_si512(
        out + 64, _mm512_mask_permutexvar_epi64(w1, 0x49, _mm512_setr_epi64(2, 0, 0, 3, 0, 0, 4, 0), value));
    _mm512_storeu_si512(
        out + 128, _mm512_mask_permutexvar_epi64(w2, 0x92, _mm512_setr_epi64(0, 5, 0, 0, 6, 0, 0, 7), value));
  }
  return missing == 0 && resolve_values(t, from + i, addresses, batch.subspan(i));
}
#endif

// resolve_values on the widest instructions the machine has.
bool resolve_chunk(const RelocationTable& t, std::size_t from, std::span<const SymbolAddress> addresses,
                   std::span<Relocation> batch) {
#if defined(__x86_64__)
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  if (t.wide && avx512) return resolve_wide_avx512(t, from, addresses, batch);
#endif
  return resolve_values(t, from, addresses, batch);
}

// Relocations `from` to `from + count` of `t` one at a time, as
// apply_relocations applies them: each one refused (no value, or the
// library's refusal) an error of `errors`. How many were refused.
[[gnu::cold, gnu::noinline]] std::size_t refuse_each(const Object& object, const RelocationTable& t,
                                                     std::size_t from, std::size_t count,
                                                     std::span<const SymbolAddress> addresses,
                                                     std::span<std::uint8_t> bytes, std::uint32_t image_base,
                                                     Errors& errors) {
  std::size_t refused = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    const InputRelocation r = relocation_at(t, i);
    const auto value = symbol_plus_addend(addresses[r.symbol], r.addend);
    auto applied = value ? apply_relocation(bytes, r.offset, r.type, *value, image_base) : Result<void>();
    if (value && applied) continue;
    ++refused;
    if (!errors.room()) {
      errors.add_hidden();
    } else {
      errors.add(value ? refusal(object, t, r, applied.error())
                       : value_error(object, t, r, addresses[r.symbol]));
    }
  }
  return refused;
}

// Relocations are resolved and applied a chunk at a time, so the values a
// chunk's tests and stores read are still in L1. A chunk with any refusal is
// gone through again one relocation at a time, for every error of the run.
constexpr std::size_t kChunk = 512;

// How many relocations of `t` were refused, each an error of `errors`; those
// read from the object's file go through `buffer`.
Result<std::size_t> relocate_table(const Object& object, const RelocationTable& t,
                                   std::span<const SymbolAddress> addresses, std::span<std::uint8_t> bytes,
                                   std::uint32_t image_base, Errors& errors,
                                   std::vector<std::uint8_t>& buffer) {
  std::array<Relocation, kChunk> chunk;
  std::size_t refused = 0;
  auto read = for_each_slice(object, t, buffer, [&](const RelocationTable& slice, std::size_t) {
    for (std::size_t from = 0; from < slice.count; from += kChunk) {
      const std::span<Relocation> batch = std::span(chunk).first(std::min(kChunk, slice.count - from));
      if (!resolve_chunk(slice, from, addresses, batch) || !apply_relocations(bytes, batch, image_base))
        refused += refuse_each(object, slice, from, batch.size(), addresses, bytes, image_base, errors);
    }
  });
  if (!read) return Fail(std::move(read).error());
  return refused;
}

// Applies every relocation of the sections placed; how many were refused,
// each an error of `errors`.
Result<std::size_t> relocate(const std::vector<Object>& objects,
                             const std::vector<std::vector<SymbolAddress>>& addresses, const Placed& placed,
                             std::size_t threads, Image& image, Errors& errors) {
  const auto some = [&](std::size_t begin, std::size_t end, Errors& found) -> Result<std::size_t> {
    std::size_t refused = 0;
    std::vector<std::uint8_t> buffer;
    for (std::size_t o = begin; o < end; ++o) {
      const Object& object = objects[o];
      for (const RelocationTable& t : object.tables) {
        if (placed.addresses[o][t.target] == kNotPlaced) {  // garbage, whose entries are checked all the same
          if (auto read = for_each_slice(object, t, buffer, [](const RelocationTable&, std::size_t) {});
              !read)
            return Fail(std::move(read).error());
          continue;
        }
        const InputSection& target = object.sections[t.target];
        const std::uint64_t at = placed.loads[o][t.target] - image.base;
        const std::span<std::uint8_t> bytes = std::span(image.bytes).subspan(at, target.size);
        auto table = relocate_table(object, t, addresses[o], bytes, image.base, found, buffer);
        if (!table) return table;
        refused += *table;
      }
    }
    return refused;
  };
  const auto entries = [&](std::size_t o) {
    std::uint64_t sum = 0;
    for (const RelocationTable& t : objects[o].tables) sum += t.entries.size();
    return sum;
  };
  // A relocation writes only its own section: the objects are shared out,
  // and the second part's errors follow the first's.
  Result<std::size_t> refused[2] = {0, 0};
  Errors later = errors.empty_like();
  in_two(halfway(threads, objects.size(), entries), objects.size(), [&](std::size_t begin, std::size_t end) {
    refused[begin != 0] = some(begin, end, begin == 0 ? errors : later);
  });
  for (Result<std::size_t>& part : refused)
    if (!part) return part;
  errors.add_all(later);
  return *refused[0] + *refused[1];
}

[[gnu::cold, gnu::noinline]] std::string refused_count(std::size_t refused) {
  return std::to_string(refused) + (refused == 1 ? " relocation" : " relocations") + " refused";
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; older kernels refuse it, which costs nothing
#endif

// Room for `size` bytes of an image, in huge pages where the machine has
// them: faulted in 4 KiB at a time, each page of megabytes costs microseconds
// (an image of 7.7 MB: 1,141 faults for the whole link, 212 so). The C
// library maps a large block on its own, its data 16 bytes past the start of
// the mapping, which the kernel places on a huge page's start when it is made
// of whole ones: so the room asked for is whole huge pages. The allocator's
// header has already touched the first page, which leaves the first huge page
// in small ones unless it is collapsed; only that one is, the rest come as
// they are first touched. All of it only hints.
void reserve_in_huge_pages(std::vector<std::uint8_t>& bytes, std::size_t size) {
  if (size < kHugePage) return bytes.reserve(size);
  constexpr std::size_t kHeader = 32;  // the allocator's own words, rounded up
  bytes.reserve((size + kHeader + kHugePage - 1) / kHugePage * kHugePage - kHeader);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto data = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t begin = data & ~(page - 1), end = (data + bytes.capacity() + page - 1) & ~(page - 1);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  madvise(reinterpret_cast<void*>(begin), kHugePage, MADV_COLLAPSE);
}

Result<void> fill_image(const std::vector<Object>& objects, const Placed& placed, const LinkOptions& options,
                        Image& image) {
  const std::uint64_t size = placed.end - image.base;
  if (size > options.max_image_size)
    return Fail(ElfError::link("image of " + std::to_string(size) + " bytes is larger than the limit of " +
                               std::to_string(options.max_image_size)));
  reserve_in_huge_pages(image.bytes, size);
  image.bytes.resize(size);
  const auto contents = [&](std::size_t o) {
    std::uint64_t sum = 0;
    for (const InputSection& section : objects[o].sections) sum += section.bytes.size();
    return sum;
  };
  // Each section's bytes go to a place of their own: the objects are shared out.
  Result<void> filled[2];
  in_two(
      halfway(options.threads, objects.size(), contents), objects.size(),
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t o = begin; o < end; ++o)
          for (std::uint32_t s = 0; s < objects[o].sections.size(); ++s)
            if (const std::size_t length = objects[o].sections[s].bytes.size();
                placed.addresses[o][s] != kNotPlaced && length != 0)
              if (auto read = read_contents(
                      objects[o], s, std::span(image.bytes).subspan(placed.loads[o][s] - image.base, length));
                  !read)
                return void(filled[begin != 0] = std::move(read));
      });
  for (Result<void>& part : filled)
    if (!part) return part;
  return {};
}

LinkedSymbol linked(const std::vector<Object>& objects, const Global& g) {
  LinkedSymbol out{std::string(g.name), g.address,
                   !g.defined            ? std::string()
                   : g.object == kDefsym ? std::string("--defsym")
                                         : std::string(objects[g.object].file),
                   g.weak || !g.defined};
  if (g.defined && g.object != kDefsym) {
    const InputSymbol& s = objects[g.object].symbols[g.symbol];
    out.size = s.size;
    out.type = s.type;
  }
  return out;
}

std::vector<LinkedSymbol> linked_symbols(const std::vector<Object>& objects, const Symbols& symbols) {
  std::vector<LinkedSymbol> out;
  out.reserve(symbols.globals.size());
  // An undefined name is listed only when weak references alone name it:
  // those resolve to 0; others were garbage or asked for by -u.
  for (const Global& g : symbols.globals)
    if (!g.removed && (g.defined || (!g.referenced && !g.requested))) out.push_back(linked(objects, g));
  std::ranges::sort(out, {}, &LinkedSymbol::name);
  return out;
}

// The process's CPU time, the threads a pass shares its work with included:
// on a shared machine, the time a pass waited for a core is no part of its
// cost.
class Stopwatch {
 public:
  double lap() {
    const double now = seconds();
    return now - std::exchange(last_, now);
  }

 private:
  static double seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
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
  std::deque<std::string> names;  // of archive members, which their objects view
  Errors errors(options.error_limit);
  auto in = read_inputs(inputs, options, names, errors);
  if (!in) return Fail(std::move(in).error());
  const std::vector<Object>& objects = in->objects;
  times.read = clock.lap();
  check_roots(*in, options, errors);
  Live live;
  if (options.gc_sections && !errors.any()) {
    auto kept = live_sections(objects, in->symbols, options);
    if (!kept) return Fail(std::move(kept).error());
    live = std::move(*kept);
  }
  // Garbage collection decides which references count; without it, all do.
  if (!options.gc_sections || !live.empty())
    if (auto reported = report_undefined(*in, live, errors); !reported)
      return Fail(std::move(reported).error());
  if (errors.any()) return Fail(errors.error());
  times.resolve = clock.lap();

  const Layout* layout = options.layout ? &*options.layout : nullptr;
  Image image;
  image.base = options.base.value_or(layout && layout->base ? *layout->base : 0);
  image.machine = options.machine.value_or(kOstrelMachine);
  auto placements = order(objects, options, live);
  if (!placements) return Fail(std::move(placements).error());
  auto placed = place_sections(objects, *placements, layout, image.base, errors);
  if (!placed) return Fail(std::move(placed).error());
  if (errors.any()) return Fail(errors.error());
  if (auto filled = fill_image(objects, *placed, options, image); !filled)
    return Fail(std::move(filled).error());
  times.layout = clock.lap();

  const auto addresses = symbol_addresses(objects, in->symbols, *placed, options);
  const auto refused = relocate(objects, addresses, *placed, options.threads, image, errors);
  if (!refused) return Fail(std::move(refused).error());
  if (*refused != 0) return Fail(errors.error(refused_count(*refused)));
  image.sections = std::move(placed->sections);
  image.regions = std::move(placed->regions);
  image.symbols = linked_symbols(objects, in->symbols);
  if (options.entry)
    image.entry = linked(objects, in->symbols.globals[in->symbols.by_name.at(*options.entry)]);
  if (!live.empty()) image.removed = removed_sections(objects, live);
  image.extracted = std::move(in->extracted);
  times.relocate = clock.lap();
  if (options.times != nullptr) *options.times = times;
  return image;
}

}  // namespace dovra_elf
