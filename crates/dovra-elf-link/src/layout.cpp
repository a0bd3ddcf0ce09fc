// parse_layout(): a layout's JSON text, checked key by key.
#include <algorithm>
#include <bit>
#include <charconv>
#include <dovra_elf/link.hpp>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "object.hpp"

namespace dovra_elf {

namespace {

using nlohmann::json;
using Fail = std::unexpected<ElfError>;

// A document nested deeper than this is no layout; refusing it bounds the
// parser's and the destructor's depth.
constexpr int kMaxDepth = 8;

// Thrown by Checker out of the parser's callbacks and caught in parse_layout, which gives it an
// error text of its own instead of "not valid JSON".
struct TooDeep {};
// A key given twice in one object: the reader would keep the last silently.
struct Repeated {
  std::string key;
};

// What the reader lets pass: a document nested too deeply, a key given twice.
// A syntax error is thrown as the reader throws it.
class Checker final : public nlohmann::json_sax<json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    // The depth is tested before it is raised, so a container is judged by the level it sits at
    // and its contents by the level it opens.
    value();
    // Each object gets a key set of its own, so {"a": [{"a": 1}]} passes: the inner "a" meets an
    // empty set. Arrays push none, which leaves the enclosing object's set on top once they end.
    keys_.emplace_back();
    return ++depth_, true;
  }
  bool key(string_t& key) override {
    value();
    if (!keys_.back().insert(key).second) throw Repeated{key};
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return --depth_, true;
  }
  bool start_array(std::size_t) override {
    value();
    return ++depth_, true;
  }
  bool end_array() override { return --depth_, true; }
  // The parser hands its error over by base reference. Casting back before the throw keeps the
  // concrete type, which the catch clauses of parse_layout choose by; throwing the reference
  // itself would slice it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    if (const auto* syntax = dynamic_cast<const json::parse_error*>(&error)) throw *syntax;
    if (const auto* range = dynamic_cast<const json::out_of_range*>(&error)) throw *range;
    return false;
  }

 private:
  // Throws rather than returning false, since false would only stop the parser without telling
  // why.
  bool value() const {
    if (depth_ > kMaxDepth) throw TooDeep{};
    return true;
  }
  int depth_ = 0;                                      // containers open
  std::vector<std::unordered_set<std::string>> keys_;  // of each object open
};

[[gnu::cold, gnu::noinline]] ElfError json_error(std::string_view file, std::uint64_t line,
                                                 std::uint64_t column, const char* reason,
                                                 const std::string& detail = {}) {
  std::string message = linking::printable(file);
  if (line != 0) message += ":" + std::to_string(line) + ":" + std::to_string(column);
  message += ": ";
  message += reason;
  if (!detail.empty()) message += " (" + detail + ")";
  return ElfError::json(JsonError(std::move(message), std::string(file), line, column, reason));
}

// Line and column, from 1, of the byte at `position` (counted from 1).
ElfError syntax_error(std::string_view text, std::string_view file, std::size_t position, const char* reason,
                      const std::string& detail = {}) {
  const std::string_view before = text.substr(0, std::min(text.size(), position > 0 ? position - 1 : 0));
  const std::size_t newline = before.rfind('\n');
  const std::uint64_t line = 1 + static_cast<std::uint64_t>(std::ranges::count(before, '\n'));
  const std::uint64_t column = before.size() - (newline == std::string_view::npos ? 0 : newline + 1) + 1;
  return json_error(file, line, column, reason, detail);
}

// A number written as text: decimal or 0x-hexadecimal digits, then K (KiB)
// or M (MiB) if any; nothing when it is none or passes 2^64-1.
std::optional<std::uint64_t> number_text(std::string_view text) {
  std::uint64_t scale = 1;
  if (text.ends_with('K')) scale = std::uint64_t{1} << 10;
  if (text.ends_with('M')) scale = std::uint64_t{1} << 20;
  // Only one suffix is taken off, so "4KM" leaves "4K", which the digit check below refuses.
  // "0x10K" leaves "0x10", which is 16 and becomes 16384 once scaled.
  if (scale != 1) text.remove_suffix(1);
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // std::from_chars does not accept a 0x prefix even in base 16, so it has to go first.
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  // The end test refuses trailing text such as "12x". A sign or a leading space fails too, as
  // from_chars takes neither for an unsigned type, and a bare "K" or "0x" is empty by now.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // "17592186044416M" is 2^44 times 2^20, which is 2^64 and wraps, so it is refused rather than
  // read as 0.
  if (__builtin_mul_overflow(n, scale, &n)) return std::nullopt;
  return n;
}

// A member's checks; `path` names it in errors, e.g. "sections[1].align".
struct Member {
  // A view, so the file name must outlive the Member; the path is owned because callers build it
  // from temporary strings.
  std::string_view file;
  std::string path;

  [[nodiscard]] ElfError error(const char* reason, const std::string& detail = {}) const {
    return json_error(file, 0, 0, reason, detail.empty() ? path : path + ": " + detail);
  }

  Result<std::uint64_t> number(const json& value, std::uint64_t max) const {
    std::optional<std::uint64_t> read;
    // The parser stores a whole number without a sign as unsigned, so -1, 1.5 and 1e3 match
    // neither branch and are refused. `max` itself is allowed, and callers rely on it when they
    // narrow the result to 32 bits.
    if (value.is_number_unsigned()) read = value.get<std::uint64_t>();
    if (value.is_string()) read = number_text(value.get_ref<const std::string&>());
    if (!read)
      return Fail(error("not a whole number, nor a string such as \"0x1000\", \"4096\" or \"4K\""));
    const auto n = *read;
    if (n > max) return Fail(error("number too large", std::to_string(n) + " > " + std::to_string(max)));
    return n;
  }

  Result<bool> boolean(const json& value) const {
    if (!value.is_boolean()) return Fail(error("not true or false"));
    return value.get<bool>();
  }

  Result<std::string> string(const json& value) const {
    if (!value.is_string()) return Fail(error("not a string"));
    return value.get<std::string>();
  }

  Result<void> keys(const json& value, std::initializer_list<std::string_view> known) const {
    // Callers run this before they look up a key, so `value` is known to be an object from then
    // on. Whether a key is present is still theirs to test: operator[] on a const json with a
    // missing key is undefined behaviour.
    if (!value.is_object()) return Fail(error("not an object"));
    for (const auto& [key, _] : value.items())
      if (std::ranges::find(known, key) == known.end())
        return Fail(error("unknown key", "'" + linking::printable(key) + "'"));
    return {};
  }
};

// The highest 32-bit address. It is held in 64 bits so that adding 1 gives 2^32 instead of
// wrapping to 0.
constexpr std::uint64_t kMaxAddress = std::numeric_limits<std::uint32_t>::max();

// The index of the region `value` names.
Result<std::uint32_t> region_named(const json& value, const Member& at,
                                   const std::vector<MemoryRegion>& memory) {
  auto name = at.string(value);
  if (!name) return Fail(name.error());
  // The first match is the only one, as parse_memory refuses repeated names. A layout without
  // "memory" has an empty list, so naming a region there is an error.
  for (std::uint32_t i = 0; i < memory.size(); ++i)
    if (memory[i].name == *name) return i;
  return Fail(at.error("no memory region of that name", "'" + linking::printable(*name) + "'"));
}

Result<MemoryRegion> parse_region(const json& value, const Member& at) {
  if (auto checked = at.keys(value, {"name", "origin", "length", "attributes"}); !checked)
    return Fail(checked.error());
  for (const char* key : {"name", "origin", "length"})
    if (!value.contains(key)) return Fail(at.error("missing key", "'" + std::string(key) + "'"));
  MemoryRegion region;
  auto name = Member{at.file, at.path + ".name"}.string(value["name"]);
  if (!name) return Fail(name.error());
  region.name = *name;
  auto origin = Member{at.file, at.path + ".origin"}.number(value["origin"], kMaxAddress);
  if (!origin) return Fail(origin.error());
  region.origin = static_cast<std::uint32_t>(*origin);
  const Member length_at{at.file, at.path + ".length"};
  // The limit depends on the origin, which is why that is read first: a region may end at 2^32 but
  // not past it. Origin 0xfffff000 allows a length of up to 0x1000.
  auto length = length_at.number(value["length"], kMaxAddress + 1 - *origin);
  if (!length) return Fail(length.error());
  region.length = *length;
  if (value.contains("attributes")) {
    const Member attributes_at{at.file, at.path + ".attributes"};
    auto attributes = attributes_at.string(value["attributes"]);
    if (!attributes) return Fail(attributes.error());
    // Only the letters are checked; their order and repeats are not, and an empty string passes.
    if (attributes->find_first_not_of("rwxaRWXA!") != std::string::npos)
      return Fail(attributes_at.error("attributes are letters r, w, x, a and !"));
    region.attributes = *attributes;
  }
  return region;
}

Result<std::vector<MemoryRegion>> parse_memory(const json& value, std::string_view file) {
  const Member at{file, "memory"};
  if (!value.is_array()) return Fail(at.error("'memory' must be a list of regions"));
  std::vector<MemoryRegion> memory;
  std::unordered_set<std::string> names;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto region = parse_region(value[i], Member{file, "memory[" + std::to_string(i) + "]"});
    if (!region) return Fail(region.error());
    if (!names.insert(region->name).second)
      return Fail(
          json_error(file, 0, 0, "memory region named twice", "'" + linking::printable(region->name) + "'"));
    memory.push_back(std::move(*region));
  }
  // Sorted by origin, each must end before the next begins.
  std::vector<const MemoryRegion*> sorted;
  // Pointers are sorted rather than the regions, because rules refer to regions by index in the
  // order written, and the link starts in region 0 until a rule names another. Nothing may be
  // added to `memory` while these pointers are in use.
  for (const MemoryRegion& r : memory) sorted.push_back(&r);
  std::ranges::sort(sorted, {}, &MemoryRegion::origin);
  // Comparing neighbours is enough: a region that reaches into a later one also passes the origin
  // of the next. Touching is allowed, as origin 0 with length 0x1000 ends at 0x1000, which is not
  // greater than a next origin of 0x1000.
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i - 1]->origin + sorted[i - 1]->length > sorted[i]->origin)
      return Fail(json_error(file, 0, 0, "memory regions overlap",
                             "'" + linking::printable(sorted[i - 1]->name) + "' and '" +
                                 linking::printable(sorted[i]->name) + "'"));
  return memory;
}

// Reads one output section and turns region names into indexes of `memory`, which must therefore
// be complete and keep its order. The first error found is returned, and optional keys left out
// keep the defaults of OutputRule.
Result<OutputRule> parse_rule(const json& value, const Member& at, const std::vector<MemoryRegion>& memory) {
  if (auto checked = at.keys(value, {"name", "inputs", "align", "address", "keep", "region", "load_region"});
      !checked)
    return Fail(checked.error());
  OutputRule rule;
  if (!value.contains("name")) return Fail(at.error("missing key", "'name'"));
  auto name = Member{at.file, at.path + ".name"}.string(value["name"]);
  if (!name) return Fail(name.error());
  rule.name = *name;
  // The type is tested before empty() and the loop. Patterns are taken as written, and their order
  // within a rule does not matter since one match is enough.
  if (!value.contains("inputs") || !value["inputs"].is_array() || value["inputs"].empty())
    return Fail(at.error("'inputs' must be a list of one or more name patterns"));
  for (std::size_t i = 0; i < value["inputs"].size(); ++i) {
    auto pattern = Member{at.file, at.path + ".inputs[" + std::to_string(i) + "]"}.string(value["inputs"][i]);
    if (!pattern) return Fail(pattern.error());
    rule.inputs.push_back(*pattern);
  }
  // A fixed address is used as it stands when the section is placed, without consulting the
  // alignment, so giving both is refused rather than one being ignored.
  if (value.contains("align") && value.contains("address"))
    return Fail(at.error("an alignment or a fixed address, not both"));
  if (value.contains("align")) {
    const Member align{at.file, at.path + ".align"};
    auto n = align.number(value["align"], std::uint64_t{1} << 32);
    if (!n) return Fail(n.error());
    // Zero has no bit set and is refused here too; 1 passes, and so does 2^32, the limit above.
    if (!std::has_single_bit(*n))
      return Fail(align.error("alignment not a power of two", std::to_string(*n)));
    rule.align = *n;
  }
  if (value.contains("address")) {
    // Only the 32-bit range is checked here. Whether the address runs into what lies before it is
    // known once sections have sizes, so output_start tests that.
    auto n = Member{at.file, at.path + ".address"}.number(value["address"], kMaxAddress);
    if (!n) return Fail(n.error());
    rule.address = static_cast<std::uint32_t>(*n);
  }
  if (value.contains("keep")) {
    auto keep = Member{at.file, at.path + ".keep"}.boolean(value["keep"]);
    if (!keep) return Fail(keep.error());
    rule.keep = *keep;
  }
  // Both keys resolve a name in the same way, and the pair carries the member to set. When absent,
  // "region" means the region of the rule before, and "load_region" means the bytes lie at the
  // section's own address.
  for (const auto& [key, field] :
       {std::pair{"region", &OutputRule::region}, std::pair{"load_region", &OutputRule::load_region}}) {
    if (!value.contains(key)) continue;
    auto index = region_named(value[key], Member{at.file, at.path + "." + key}, memory);
    if (!index) return Fail(index.error());
    rule.*field = *index;
  }
  return rule;
}

}  // namespace

// Runs in two stages: the text is checked and parsed, with parser failures turned into errors by
// the catch clauses, then the tree is read key by key. Memory comes before the sections whatever
// their order in the text, because rules look up their regions in it.
Result<Layout> parse_layout(std::string_view text, std::string_view file) {
  json document;
  try {
    // Checked first, then read: the reader's own checking callback looks
    // over a whole array each time one of its objects ends.
    Checker checker;
    json::sax_parse(text, &checker);
    document = json::parse(text);
  } catch (const json::parse_error& e) {
    // The reader's own words follow its position: "... at line 2, column 23: syntax error ...".
    const std::string what = e.what();
    // The search for ": " starts at "column " so that the position is cut off whole. It is not
    // lost, as syntax_error works out line and column again from e.byte.
    const std::size_t column = what.find("column ");
    const std::size_t colon = what.find(": ", column == std::string::npos ? 0 : column);
    return Fail(syntax_error(text, file, e.byte, "not valid JSON",
                             colon == std::string::npos ? what : what.substr(colon + 2)));
  } catch (const json::exception& e) {
    // A number too large for any type (out_of_range 406) carries no position.
    const std::string what = e.what();
    // The message starts with the exception's bracketed identifier, which is dropped; without one,
    // the whole text is shown.
    const std::size_t end = what.find("] ");
    return Fail(
        json_error(file, 0, 0, "not valid JSON", end == std::string::npos ? what : what.substr(end + 2)));
  } catch (const Repeated& repeated) {
    return Fail(json_error(file, 0, 0, "key given twice", "'" + linking::printable(repeated.key) + "'"));
  } catch (const TooDeep&) {
    return Fail(
        json_error(file, 0, 0, "nested too deeply", "more than " + std::to_string(kMaxDepth) + " levels"));
  }
  const Member top{file, "the layout"};
  if (auto checked = top.keys(document, {"base", "sections", "memory"}); !checked)
    return Fail(checked.error());
  Layout layout;
  layout.file = file;
  if (document.contains("memory")) {
    auto memory = parse_memory(document["memory"], file);
    if (!memory) return Fail(memory.error());
    layout.memory = std::move(*memory);
  }
  // Stays unset when absent: link() takes the base given in its options first, then this one, then
  // 0.
  if (document.contains("base")) {
    auto base = Member{file, "base"}.number(document["base"], kMaxAddress);
    if (!base) return Fail(base.error());
    layout.base = static_cast<std::uint32_t>(*base);
  }
  // The list is required but may be empty, in which case every input section is one that no rule
  // takes.
  if (!document.contains("sections") || !document["sections"].is_array())
    return Fail(top.error("'sections' must be a list of output sections"));
  const json& sections = document["sections"];
  std::unordered_set<std::string> names;  // a set, as a layout may have many thousands of rules
  for (std::size_t i = 0; i < sections.size(); ++i) {
    auto rule = parse_rule(sections[i], Member{file, "sections[" + std::to_string(i) + "]"}, layout.memory);
    if (!rule) return Fail(rule.error());
    // Names must be unique because orphan_rule finds an output section by name and stops at the
    // first, so a second of that name would never be chosen.
    if (!names.insert(rule->name).second)
      return Fail(
          json_error(file, 0, 0, "output section named twice", "'" + linking::printable(rule->name) + "'"));
    // The order written is kept and has meaning: an input section goes to the first rule that
    // matches it, and output sections are placed by rule index.
    layout.sections.push_back(std::move(*rule));
  }
  return layout;
}

}  // namespace dovra_elf
