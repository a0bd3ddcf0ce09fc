/*
 * Remembers the inputs of a compile as a text listing, and works out which inputs differ between
 * two such listings. remember() stores a listing under a name derived from the source and outputs,
 * and recalled() finds it again from the same KeyInputs. changes() needs no files: it parses both
 * texts into lines, groups them by kind and compares each group by name, by position or as a
 * whole. The parsed lines are views into the listings, while the changes returned own their
 * strings.
 */
#include "explain.hpp"

#include <algorithm>

#include "files.hpp"
#include "frame.hpp"

namespace dovra_elf::cache_explain {

namespace {

using Kind = InputChange::Kind;
using How = InputChange::How;

// The line feed ends the version number, so a record starting "dovra-elf inputs 12" does not pass
// for version 1.
constexpr std::string_view kRecordMagic = "dovra-elf inputs 1\n";

// The record's name: the source and each output, made absolute, so that two
// directories compiling a `k.c` into a `k.o` keep records of their own.
std::filesystem::path record_path(const std::filesystem::path& dir, const KeyInputs& inputs) {
  // Only the source and outputs go into the name. A compile with other arguments or variables
  // therefore finds the same record, which is what lets those be compared.
  std::vector<std::uint8_t> named;
  frame::put_text(named, "dovra-elf inputs");
  // With an error code, absolute() gives an empty path on failure instead of throwing.
  std::error_code ignored;
  frame::put_text(named, std::filesystem::absolute(inputs.source, ignored).lexically_normal().string());
  frame::put_u64(named, inputs.outputs.size());
  for (const std::string& output : inputs.outputs)
    frame::put_text(named, std::filesystem::absolute(output, ignored).lexically_normal().string());
  Sha256 digest;
  digest.update(named);
  return dir / Sha256::hex(digest.finalize());
}

// A listing's line split after its first word, and once more for the
// kinds whose next word is a digest.
struct Line {
  // Views into the listing, which must outlive the Line. `digest` stays empty for a kind that
  // carries none, and `name` then holds the whole rest of the line.
  std::string_view kind, digest, name;
};

std::pair<std::string_view, std::string_view> split(std::string_view text) {
  // Only the first blank splits, so a path with blanks stays whole: "file ab12 /src/my file.c"
  // gives the digest "ab12" and the name "/src/my file.c".
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {text, {}};
  return {text.substr(0, blank), text.substr(blank + 1)};
}

bool has_digest(std::string_view kind) {
  return kind == "file" || kind == "compiler" || kind == "extra-file";
}

std::vector<Line> lines_of(std::string_view listing) {
  std::vector<Line> lines;
  while (!listing.empty()) {
    // A last line without a line feed ends at the end of the text; the second min keeps
    // remove_prefix within bounds there.
    const std::size_t end = std::min(listing.find('\n'), listing.size());
    const auto [kind, rest] = split(listing.substr(0, end));
    listing.remove_prefix(std::min(end + 1, listing.size()));
    Line line{kind, {}, rest};
    if (has_digest(kind)) std::tie(line.digest, line.name) = split(rest);
    // A variable names itself first, then its value's digest.
    if (kind == "variable") std::tie(line.name, line.digest) = split(rest);
    lines.push_back(line);
  }
  return lines;
}

std::vector<Line> of_kind(const std::vector<Line>& lines, std::string_view kind) {
  std::vector<Line> out;
  std::ranges::copy_if(lines, std::back_inserter(out), [&](const Line& line) { return line.kind == kind; });
  return out;
}

void add(std::vector<InputChange>& out, Kind kind, How how, std::string_view name,
         std::string_view now = {}) {
  // Copied, since the views end with the listings they point into.
  out.push_back({kind, how, std::string(name), std::string(now)});
}

// Inputs known by name, each with a digest (files, variables): those whose
// digest differs, those only `now` has, then those only `before` had.
void compare_named(const std::vector<Line>& before, const std::vector<Line>& now, Kind kind,
                   std::vector<InputChange>& out, Kind first_kind) {
  // The first line of `now` is reported as `first_kind`, which is how changes() tells the source
  // from the headers.
  for (std::size_t i = 0; i < now.size(); ++i) {
    const Kind as = i == 0 ? first_kind : kind;
    const auto old = std::ranges::find(before, now[i].name, &Line::name);
    if (old == before.end())
      add(out, as, How::Added, now[i].name);
    else if (old->digest != now[i].digest)
      add(out, as, How::Changed, now[i].name);
  }
  for (const Line& old : before)
    if (std::ranges::find(now, old.name, &Line::name) == now.end()) add(out, kind, How::Removed, old.name);
}

// Arguments by position: past the common beginning and end, a run of the
// same length replaced argument for argument, else removed and added.
void compare_arguments(const std::vector<Line>& before, const std::vector<Line>& now,
                       std::vector<InputChange>& out) {
  std::size_t head = 0, tail = 0;
  while (head < before.size() && head < now.size() && before[head].name == now[head].name) ++head;
  // Bounded by what the common beginning left, so no argument counts twice. From "-g" to "-g -g",
  // head is 1 and tail stays 0, giving gone 0 and came 1; an overlap would make the unsigned
  // subtraction below wrap.
  while (tail < before.size() - head && tail < now.size() - head &&
         before[before.size() - 1 - tail].name == now[now.size() - 1 - tail].name)
    ++tail;
  const std::size_t gone = before.size() - head - tail, came = now.size() - head - tail;
  // From "-O2 -g k.c" to "-O3 -g k.c", head is 0 and tail 2, so one argument changed. From "-c
  // k.c" to "-c -g k.c", gone is 0 and came 1, so "-g" was added.
  if (gone == came) {
    for (std::size_t i = head; i < head + gone; ++i)
      add(out, Kind::Argument, How::Changed, before[i].name, now[i].name);
    return;
  }
  for (std::size_t i = head; i < head + gone; ++i) add(out, Kind::Argument, How::Removed, before[i].name);
  for (std::size_t i = head; i < head + came; ++i) add(out, Kind::Argument, How::Added, now[i].name);
}

// Inputs of one line each, or a list compared as a whole (the outputs).
void compare_single(const std::vector<Line>& before, const std::vector<Line>& now, Kind kind,
                    std::vector<InputChange>& out) {
  const auto same = [](const Line& a, const Line& b) { return a.digest == b.digest && a.name == b.name; };
  if (before.size() == now.size() && std::ranges::equal(before, now, same)) return;
  // One change stands for the whole group, however many lines differ, and carries the first
  // current name, or an empty one when `now` has no such line.
  add(out, kind, How::Changed, now.empty() ? std::string_view() : now.front().name);
}

}  // namespace

void remember(const std::filesystem::path& dir, const KeyInputs& inputs, std::string_view listing) {
  // An empty `dir` means no records are kept; recalled() treats it the same way.
  if (dir.empty() || listing.size() > kMaxRecord) return;
  std::string record(kRecordMagic);
  record += listing;
  cache_files::remember_in(dir, record_path(dir, inputs).filename().native(),
                           std::span(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
}

std::optional<std::string> recalled(const std::filesystem::path& dir, const KeyInputs& inputs) {
  if (dir.empty()) return std::nullopt;
  const auto bytes = cache_files::read_file(record_path(dir, inputs));
  // The limit in remember() counts the listing alone, so the magic's length is added here.
  if (!bytes || bytes->size() > kRecordMagic.size() + kMaxRecord) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text.starts_with(kRecordMagic)) return std::nullopt;  // another version's record
  return std::string(text.substr(kRecordMagic.size()));
}

std::vector<InputChange> changes(std::string_view before, std::string_view now) {
  const std::vector<Line> old_lines = lines_of(before), new_lines = lines_of(now);
  const auto both = [&](std::string_view kind) {
    return std::pair(of_kind(old_lines, kind), of_kind(new_lines, kind));
  };
  std::vector<InputChange> out;
  // The walk reads the source first.
  const auto [old_files, new_files] = both("file");
  compare_named(old_files, new_files, Kind::Header, out, Kind::Source);
  const auto [old_compiler, new_compiler] = both("compiler");
  compare_single(old_compiler, new_compiler, Kind::Compiler, out);
  const auto [old_name, new_name] = both("compiler-name");
  // A change of name is reported only when both listings hold exactly one, which also makes
  // front() valid.
  if (old_name.size() == 1 && new_name.size() == 1 && old_name.front().name != new_name.front().name)
    add(out, Kind::CompilerName, How::Changed, old_name.front().name, new_name.front().name);
  const auto [old_arguments, new_arguments] = both("argument");
  compare_arguments(old_arguments, new_arguments, out);
  const auto [old_outputs, new_outputs] = both("output");
  compare_single(old_outputs, new_outputs, Kind::Output, out);
  const auto [old_variables, new_variables] = both("variable");
  compare_named(old_variables, new_variables, Kind::Variable, out, Kind::Variable);
  const auto [old_extra_files, new_extra_files] = both("extra-file");
  compare_named(old_extra_files, new_extra_files, Kind::ExtraFile, out, Kind::ExtraFile);
  const auto [old_extra, new_extra] = both("key-extra");
  compare_single(old_extra, new_extra, Kind::KeyExtra, out);
  return out;
}

}  // namespace dovra_elf::cache_explain
