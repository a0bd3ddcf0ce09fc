// archive_members(): the members of an ar archive, read from its bytes. The
// format is small enough to read whole here, and reading it here bounds what
// a hostile archive can cost: every name is checked as section and symbol
// names are, and nothing is read twice.
#include <ar.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "object.hpp"

namespace dovra_elf::linking {

namespace {

using Fail = std::unexpected<ElfError>;

// What is wrong with an archive, or with its member `member`.
[[gnu::cold, gnu::noinline]] ElfError archive_error(std::string_view file, const std::string& member,
                                                    const char* reason, const std::string& numbers = {}) {
  const std::string name = member.empty() ? std::string(file) : member;
  std::string message = printable(name) + ": " + reason;
  if (!numbers.empty()) message += " (" + numbers + ")";
  return ElfError::object(ObjectError(std::move(message), name, 0, 0, reason));
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A decimal header field, space-padded on the right.
std::optional<std::uint64_t> decimal_field(std::string_view field) {
  const std::string_view digits = field.substr(0, field.find(' '));
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (field.find_first_not_of(' ', digits.size()) != std::string_view::npos) return std::nullopt;
  return n;
}

// The symbol index ("/", "/SYM64/") and the long-name table ("//"), which
// the members' own symbol tables make unnecessary.
bool index_member(std::string_view field) {
  return field == "/" || field == "/SYM64/";
}

// What a member's name field says: the name itself, a place in the long-name
// table ("/123"), or a name of `length` bytes after the header ("#1/17").
struct NameField {
  std::string_view name;
  std::optional<std::uint64_t> long_name;
  std::optional<std::uint64_t> after_header;
};

std::optional<NameField> name_field(std::string_view field) {
  field = field.substr(0, field.find_last_not_of(' ') + 1);
  if (field.size() > 1 && field[0] == '/' && field != "//" && !index_member(field)) {
    const auto offset = decimal_field(field.substr(1));
    if (!offset) return std::nullopt;
    return NameField{{}, offset, {}};
  }
  if (field.starts_with("#1/")) {
    const auto length = decimal_field(field.substr(3));
    if (!length) return std::nullopt;
    return NameField{{}, {}, length};
  }
  // A name stored with its directory ("sub/a.o/") ends at its last slash.
  if (field.size() > 1 && field.ends_with('/')) field.remove_suffix(1);
  return NameField{field, {}, {}};
}

// The name at `offset` of the long-name table: each ends in a newline, after
// a slash that is not part of it. One without its newline is refused, as is
// one longer than kMaxNameLength: its end is looked for that far only.
Result<std::string_view> long_name(std::string_view table, std::uint64_t offset, std::string_view file,
                                   std::uint64_t at) {
  if (offset >= table.size())
    return Fail(archive_error(
        file, {}, "long name past the long-name table",
        "offset " + hex(offset) + ", table size " + hex(table.size()) + ", header at " + hex(at)));
  const std::string_view rest = table.substr(offset, kMaxNameLength + 2);
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos && rest.size() > kMaxNameLength + 1)
    return Fail(
        archive_error(file, {}, "member name too long",
                      "longer than " + std::to_string(kMaxNameLength) + " bytes, header at " + hex(at)));
  if (end == std::string_view::npos)
    return Fail(archive_error(file, {}, "long name without its ending newline",
                              "offset " + hex(offset) + ", header at " + hex(at)));
  std::string_view name = rest.substr(0, end);
  if (name.ends_with('/')) name.remove_suffix(1);
  return name;
}

// One member header after the other, from just after the magic.
class Reader {
 public:
  explicit Reader(const LinkInput& input) : input_(input), text_(text_of(input.bytes)) {}

  Result<std::vector<ArchiveMember>> members() {
    std::vector<ArchiveMember> members;
    for (std::uint64_t at = SARMAG; at < text_.size(); at = next_) {
      auto member = read_member(at);
      if (!member) return Fail(std::move(member).error());
      if (member->bytes.data() != nullptr) members.push_back(std::move(*member));
    }
    return members;
  }

 private:
  // The member at `at`; one without bytes for the index and the long-name table.
  Result<ArchiveMember> read_member(std::uint64_t at) {
    if (text_.size() - at < sizeof(ar_hdr))
      return Fail(archive_error(input_.name, {}, "malformed member header",
                                "at " + hex(at) + ": past the end, archive size " + hex(text_.size())));
    const std::string_view header = text_.substr(at, sizeof(ar_hdr));
    const auto size = decimal_field(header.substr(offsetof(ar_hdr, ar_size), sizeof(ar_hdr::ar_size)));
    const auto field = name_field(header.substr(offsetof(ar_hdr, ar_name), sizeof(ar_hdr::ar_name)));
    if (!size || !field || header.substr(offsetof(ar_hdr, ar_fmag), 2) != ARFMAG)
      return Fail(archive_error(input_.name, {}, "malformed member header", "at " + hex(at)));
    const std::uint64_t start = at + sizeof(ar_hdr);
    auto name = member_name(*field, at, start);
    if (!name) return Fail(std::move(name).error());
    const std::string shown = std::string(input_.name) + "(" + std::string(*name) + ")";
    const std::uint64_t skipped = field->after_header.value_or(0);
    if (*size > text_.size() - start || skipped > *size)
      return Fail(
          archive_error(input_.name, shown, "member past the end of the archive",
                        "size " + hex(*size) + " at " + hex(start) + ", archive size " + hex(text_.size())));
    next_ = start + *size + (*size & 1);  // ar pads each member to an even offset
    const std::string_view trimmed = header.substr(0, sizeof(ar_hdr::ar_name));
    const std::string_view raw = trimmed.substr(0, trimmed.find_last_not_of(' ') + 1);
    if (raw == "//") {
      long_names_ = text_.substr(start, *size);
      return ArchiveMember{};
    }
    if (index_member(raw)) return ArchiveMember{};
    if ((named_ += name->size()) > text_.size())
      return Fail(archive_error(input_.name, shown, "member names together longer than the archive",
                                "at least " + hex(named_) + " bytes, archive size " + hex(text_.size())));
    return ArchiveMember{shown, input_.bytes.subspan(start + skipped, *size - skipped)};
  }

  Result<std::string_view> member_name(const NameField& field, std::uint64_t at, std::uint64_t start) {
    std::string_view name = field.name;
    if (field.long_name) {
      auto found = long_name(long_names_, *field.long_name, input_.name, at);
      if (!found) return found;
      name = *found;
    }
    if (field.after_header) {
      if (*field.after_header > kMaxNameLength || *field.after_header > text_.size() - start)
        return Fail(archive_error(input_.name, {}, "member name past the end or too long",
                                  "length " + hex(*field.after_header) + ", header at " + hex(at)));
      name = text_.substr(start, *field.after_header);
      name = name.substr(0, name.find('\0'));
    }
    if (name.empty() || name.size() > kMaxNameLength)
      return Fail(archive_error(input_.name, {},
                                name.empty() ? "member without a name" : "member name too long",
                                "header at " + hex(at)));
    return name;
  }

  const LinkInput& input_;
  std::string_view text_;
  std::string_view long_names_;
  std::uint64_t next_ = SARMAG;
  std::uint64_t named_ = 0;  // bytes of the members' names so far, which each object keeps
};

}  // namespace

bool is_archive(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= SARMAG && std::memcmp(bytes.data(), ARMAG, SARMAG) == 0;
}

Result<std::vector<ArchiveMember>> archive_members(const LinkInput& input) {
  return Reader(input).members();
}

}  // namespace dovra_elf::linking
