#include "lib.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace dovra_elf {

namespace {

// `text` in double quotes, with quotes, backslashes and control characters
// escaped so the result stays on one line.
std::string escaped_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

IoError::IoError(int code, std::string operation, std::string path)
    : code_(code), operation_(std::move(operation)), path_(std::move(path)) {}

std::string IoError::message() const {
  return std::strerror(code_);
}

std::string IoError::debug() const {
  const char* name = strerrorname_np(code_);
  return operation_ + " " + escaped_literal(path_) + ": " + message() + " (" +
         (name != nullptr ? std::string(name) : "errno " + std::to_string(code_)) + ")";
}

ElfError ElfError::io(IoError error) {
  return ElfError(Payload(std::move(error)));
}
ElfError ElfError::io(int code, std::string operation, std::string path) {
  return io(IoError(code, std::move(operation), std::move(path)));
}
ElfError ElfError::object(ObjectError error) {
  return ElfError(Payload(std::move(error)));
}
ElfError ElfError::json(JsonError error) {
  return ElfError(Payload(std::move(error)));
}
ElfError ElfError::tool(std::string message) {
  return ElfError(Payload(Tool{std::move(message)}));
}
ElfError ElfError::link(std::string message) {
  return ElfError(Payload(Link{std::move(message)}));
}

std::string ElfError::message() const {
  switch (kind()) {
    case Kind::Io: return std::get<IoError>(payload_).debug();
    case Kind::Object: return std::get<ObjectError>(payload_).message;
    case Kind::Json: return std::get<JsonError>(payload_).message;
    case Kind::Tool: return std::get<Tool>(payload_).text;
    case Kind::Link: return std::get<Link>(payload_).text;
  }
  return {};
}

std::string ElfError::debug() const {
  switch (kind()) {
    case Kind::Io: return "Io(" + std::get<IoError>(payload_).debug() + ")";
    case Kind::Object: return "Object(" + escaped_literal(std::get<ObjectError>(payload_).message) + ")";
    case Kind::Json: return "Json(" + escaped_literal(std::get<JsonError>(payload_).message) + ")";
    case Kind::Tool: return "Tool(" + escaped_literal(std::get<Tool>(payload_).text) + ")";
    case Kind::Link: return "Link(" + escaped_literal(std::get<Link>(payload_).text) + ")";
  }
  return {};
}

namespace {

// Errors are built only on the path that returns them.
[[gnu::cold, gnu::noinline]] std::unexpected<ElfError> link_error(const char* message) {
  return std::unexpected(ElfError::link(message));
}

[[gnu::cold, gnu::noinline]] std::unexpected<ElfError> outside_section() {
  return link_error("relocation outside section");
}

std::string decimal(std::uint64_t n) {
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, n).ptr);
}

std::string hexadecimal(std::uint64_t n) {
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, n, 16).ptr);
}

[[gnu::cold, gnu::noinline]] std::unexpected<ElfError> unknown_relocation(std::uint32_t type) {
  return std::unexpected(ElfError::link("unknown Ostrel relocation " + decimal(type)));
}

// `quantity` is the one that failed its test: the caller's value, the
// distance from the image base, or the value counted in units.
[[gnu::cold, gnu::noinline]] std::unexpected<ElfError> unrepresentable(std::uint32_t type,
                                                                       std::uint64_t quantity) {
  return std::unexpected(ElfError::link("unrepresentable relocation type " + decimal(type) + " value 0x" +
                                        hexadecimal(quantity)));
}

constexpr std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

constexpr std::array<std::uint8_t, 8> le_bytes(std::uint64_t v) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return bytes;
}

static_assert(load_le32(le_bytes(0xFFF00000).data()) == 0xFFF00000);
static_assert(le_bytes(0x0102).at(0) == 0x02 && le_bytes(0x0102).at(1) == 0x01);

// The two comparisons never form offset + count, so no offset wraps around.
constexpr bool fits(std::size_t length, std::size_t offset, std::size_t count) {
  return offset <= length && length - offset >= count;
}

static_assert(!fits(4, std::numeric_limits<std::size_t>::max(), 1));

}  // namespace

Result<std::uint64_t> align(std::uint64_t value, std::uint64_t alignment) {
  if (!std::has_single_bit(alignment)) return link_error("non-power-of-two section alignment");
  const std::uint64_t remainder = value & (alignment - 1);
  if (remainder == 0) return value;
  const std::uint64_t step = alignment - remainder;
  if (value > std::numeric_limits<std::uint64_t>::max() - step) return link_error("alignment overflow");
  return value + step;
}

Result<std::uint32_t> align_address(std::uint32_t address, std::uint64_t alignment) {
  Result<std::uint64_t> aligned = align(address, alignment);
  if (!aligned) return std::unexpected(std::move(aligned).error());
  if (*aligned > std::numeric_limits<std::uint32_t>::max()) return link_error("aligned address overflow");
  return static_cast<std::uint32_t>(*aligned);
}

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
  if (!fits(image.size(), offset, 4)) return outside_section();
  return load_le32(image.data() + offset);
}

Result<void> write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes) {
  if (!fits(image.size(), offset, bytes.size())) return outside_section();
  if (!bytes.empty()) std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return {};
}

namespace {

// Where a relocation's encoded quantity goes.
enum class Place : std::uint8_t {
  Unassigned,  // not an Ostrel relocation type
  Nothing,     // R_OSTREL_NONE
  Byte,        // one byte; a place outside the image is a value error
  Data,        // `bits` / 8 bytes, little endian
  Field,       // instruction word bits 0 .. bits-1
  Split,       // instruction word bits 0-11 and 16-19
};

// One relocation type: the quantity is (value - image base, when
// `image_relative`) >> `shift`; its low `shift` bits must be zero and it must
// fit `bits` bits.
struct Encoding {
  Place place = Place::Unassigned;
  std::uint8_t bits = 0;
  std::uint8_t shift = 0;
  bool image_relative = false;
  bool aligns_value = false;  // tests the alignment of the value before the base is subtracted
};

constexpr std::array<Encoding, 18> kEncodings = [] {
  std::array<Encoding, 18> e{};
  e[R_OSTREL_NONE] = {Place::Nothing};
  e[R_OSTREL_8] = {Place::Byte, 8};
  e[R_OSTREL_16] = {Place::Data, 16};
  e[R_OSTREL_IMM20] = {Place::Field, 20};
  e[R_OSTREL_32] = {Place::Data, 32};
  e[R_OSTREL_64] = {Place::Data, 64};
  e[R_OSTREL_IMAGE16_S2] = {Place::Data, 16, 2, true};
  e[R_OSTREL_IMM18_S2] = {Place::Field, 18, 2};
  e[R_OSTREL_IMM19_S2] = {Place::Field, 19, 2};
  e[R_OSTREL_RUN] = {Place::Split, 16, 2, true, true};
  e[R_OSTREL_16_S3] = {Place::Data, 16, 3};
  e[R_OSTREL_16_S4] = {Place::Data, 16, 4};
  e[R_OSTREL_16_S5] = {Place::Data, 16, 5};
  e[R_OSTREL_IMM21] = {Place::Field, 21};
  return e;
}();

constexpr std::uint32_t kSplitMask = 0x000f0fff;

// Field bits 0-11 stay at word bits 0-11; bits 12-15 move to word bits 16-19.
constexpr std::uint32_t split_field(std::uint64_t v) {
  return static_cast<std::uint32_t>((v & 0xf000) << 4 | (v & 0x0fff));
}

static_assert(split_field(0x1000) == 0x10000 && split_field(0xffff) == kSplitMask);

constexpr std::uint32_t field_mask(unsigned bits) {
  return static_cast<std::uint32_t>((1ULL << bits) - 1);
}

// Every value test, in order; the result is the quantity to store.
Result<std::uint64_t> resolve(std::uint32_t type, const Encoding& e, std::uint64_t value,
                              std::uint32_t image_base) {
  const std::uint64_t unit = (std::uint64_t{1} << e.shift) - 1;
  if (e.aligns_value && (value & unit) != 0) return unrepresentable(type, value);
  if (e.image_relative) {
    if (value < image_base) return unrepresentable(type, value);
    value -= image_base;
  }
  if (!e.aligns_value && (value & unit) != 0) return unrepresentable(type, value);
  value >>= e.shift;
  if (e.bits < 64 && value >> e.bits != 0) return unrepresentable(type, value);
  return value;
}

// Replaces the `mask` bits of the instruction word at `offset` with `field`.
Result<void> merge_word(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t mask,
                        std::uint32_t field) {
  Result<std::uint32_t> current = read_u32(image, offset);
  if (!current) return std::unexpected(std::move(current).error());
  const auto bytes = le_bytes((*current & ~mask) | field);
  return write(image, offset, std::span(bytes).first(4));
}

}  // namespace

Result<void> apply_relocation(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t relocation,
                              std::uint64_t value, std::uint32_t image_base) {
  const Encoding e = relocation < kEncodings.size() ? kEncodings[relocation] : Encoding{};
  if (e.place == Place::Unassigned) return unknown_relocation(relocation);
  if (e.place == Place::Nothing) return {};

  Result<std::uint64_t> v = resolve(relocation, e, value, image_base);
  if (!v) return std::unexpected(std::move(v).error());
  switch (e.place) {
    case Place::Byte:
      if (offset >= image.size()) return unrepresentable(relocation, value);
      image[offset] = static_cast<std::uint8_t>(*v);
      return {};
    case Place::Data: {
      const auto bytes = le_bytes(*v);
      return write(image, offset, std::span(bytes).first(e.bits / 8u));
    }
    case Place::Field: return merge_word(image, offset, field_mask(e.bits), static_cast<std::uint32_t>(*v));
    case Place::Split: return merge_word(image, offset, kSplitMask, split_field(*v));
    case Place::Unassigned:
    case Place::Nothing: break;
  }
  return {};
}

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> evp{EVP_MD_CTX_new()};

  void start() {
    if (!evp || EVP_DigestInit_ex(evp.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("libcrypto cannot compute SHA-256");
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->start();
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size());
}

Sha256::Digest Sha256::finalize() {
  Digest digest{};
  EVP_DigestFinal_ex(context_->evp.get(), digest.data(), nullptr);
  context_->start();
  return digest;
}

bool VisitedSet::insert(std::string canonical_path) {
  if (index_.contains(canonical_path)) return false;
  index_.insert(entries_.emplace_back(std::move(canonical_path)));
  return true;
}

namespace {

// UTF-8 as the Unicode Standard defines it well-formed (Table 3-7): the range
// of the second byte depends on the first; later bytes are 80..BF.
struct Utf8Lead {
  std::uint8_t length;  // 0: never starts a character
  std::uint8_t second_min, second_max;
};

constexpr Utf8Lead utf8_lead(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// Length of the well-formed character at `i`, or 0 with `*subpart` set to
// the length of the maximal ill-formed subpart there (at least 1).
std::size_t utf8_char(std::string_view s, std::size_t i, std::size_t* subpart) {
  const Utf8Lead lead = utf8_lead(static_cast<std::uint8_t>(s[i]));
  std::size_t n = 1;
  for (; n < lead.length && i + n < s.size(); ++n) {
    const auto b = static_cast<std::uint8_t>(s[i + n]);
    const bool ok = n == 1 ? b >= lead.second_min && b <= lead.second_max : b >= 0x80 && b <= 0xBF;
    if (!ok) break;
  }
  if (lead.length != 0 && n == lead.length) return n;
  *subpart = n;
  return 0;
}

// The position of the first byte that is not part of well-formed UTF-8.
std::size_t utf8_valid_prefix(std::string_view s) {
  std::size_t i = 0, subpart = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: the common case for source text.
    while (i + 8 <= s.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s.data() + i, 8);
      if ((chunk & 0x8080808080808080) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    const std::size_t n = utf8_char(s, i, &subpart);
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_decoded(std::string_view bytes, std::size_t valid_prefix) {
  std::string text(bytes.substr(0, valid_prefix));
  text.reserve(bytes.size() + 16);
  std::size_t subpart = 0;
  for (std::size_t i = valid_prefix; i < bytes.size();) {
    if (const std::size_t n = utf8_char(bytes, i, &subpart); n != 0) {
      text.append(bytes.substr(i, n));
      i += n;
    } else {
      text.append("\xEF\xBF\xBD");
      i += subpart;
    }
  }
  return text;
}

// The White_Space characters: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t white_space_length(std::string_view s) {
  const auto at = [&](std::size_t i) -> std::uint8_t {
    return i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0;
  };
  const std::uint8_t b0 = at(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2) return at(1) == 0x85 || at(1) == 0xA0 ? 2 : 0;
  if (b0 == 0xE1) return at(1) == 0x9A && at(2) == 0x80 ? 3 : 0;
  if (b0 == 0xE2 && at(1) == 0x80) {
    const std::uint8_t b2 = at(2);
    return b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  if (b0 == 0xE2) return at(1) == 0x81 && at(2) == 0x9F ? 3 : 0;
  if (b0 == 0xE3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;
  return 0;
}

std::string_view skip_white_space(std::string_view s) {
  while (const std::size_t n = white_space_length(s)) s.remove_prefix(n);
  return s;
}

bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The name of `#include "name"`, allowing white space around each part. White
// space at the end of the line is never part of a name, so it is not trimmed.
std::optional<std::string_view> include_name(std::string_view line) {
  line = skip_white_space(line);
  if (!consume(line, "#")) return std::nullopt;
  line = skip_white_space(line);
  if (!consume(line, "include")) return std::nullopt;
  line = skip_white_space(line);
  if (!consume(line, "\"")) return std::nullopt;
  const std::size_t close = line.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, close);
  // No file name holds a NUL; a path cut at one would name another file.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return name;
}

// Calls `on_name` with each include name of `text` (valid UTF-8), in order.
template <class OnName>
void for_each_include(std::string_view text, OnName on_name) {
  std::size_t start = 0;
  while (start < text.size()) {
    const void* newline = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end = newline != nullptr
                                ? static_cast<std::size_t>(static_cast<const char*>(newline) - text.data())
                                : text.size();
    std::string_view line = text.substr(start, end - start);
    if (newline != nullptr && line.ends_with('\r')) line.remove_suffix(1);
    // Most lines start with neither white space nor '#'; reject those at once.
    const auto first = static_cast<std::uint8_t>(line.empty() ? 'x' : line[0]);
    if (first == '#' || first <= ' ' || first >= 0xC2)
      if (const auto name = include_name(line)) on_name(*name);
    start = end + 1;
  }
}

template <class OnName>
void for_each_include_of_bytes(std::string_view bytes, OnName on_name) {
  const std::size_t valid = utf8_valid_prefix(bytes);
  if (valid == bytes.size()) return for_each_include(bytes, on_name);
  for_each_include(utf8_decoded(bytes, valid), on_name);
}

[[gnu::cold, gnu::noinline]] std::unexpected<ElfError> io_failure(const char* operation,
                                                                  const std::filesystem::path& path) {
  return std::unexpected(ElfError::io(errno, operation, path.string()));
}

Result<std::string> canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return io_failure("resolve", path);
  return std::string(resolved.get());
}

// The whole file, read to its end: a size from fstat is only a hint, and is
// wrong for files such as those under /proc.
Result<std::string> read_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in place of a file must not hang the walk.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return io_failure("open", path);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return io_failure("stat", path);
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("read", path);
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file the walk has entered: where its includes resolve, and the names
// still to visit.
struct Frame {
  std::filesystem::path base;
  std::vector<std::string> names;
  std::size_t next = 0;
};

constexpr std::string_view kSeparator{"\0", 1};

// Enters `path` unless already visited: feeds its bytes and a separator and
// gives its frame. The file's bytes are released before the walk goes deeper.
Result<std::optional<Frame>> enter(const std::filesystem::path& path, Sha256& digest, VisitedSet& visited) {
  Result<std::string> canonical = canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical).error());
  if (!visited.insert(std::move(*canonical))) return std::nullopt;
  Result<std::string> bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  digest.update(*bytes);
  digest.update(kSeparator);
  Frame frame{path.parent_path(), {}, 0};
  for_each_include_of_bytes(*bytes, [&](std::string_view name) { frame.names.emplace_back(name); });
  return frame;
}

}  // namespace

std::vector<std::string> local_include_names(std::string_view text) {
  std::vector<std::string> names;
  for_each_include_of_bytes(text, [&](std::string_view name) { names.emplace_back(name); });
  return names;
}

// Depth first with an explicit stack, so a long include chain cannot exhaust
// the thread's stack.
Result<void> hash_local_source(Sha256& digest, const std::filesystem::path& source, VisitedSet& visited) {
  std::vector<Frame> stack;
  Result<std::optional<Frame>> root = enter(source, digest, visited);
  if (!root) return std::unexpected(std::move(root).error());
  if (*root) stack.push_back(std::move(**root));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    std::filesystem::path include = top.base / name;
    if (!names_regular_file(include)) continue;
    digest.update(name);
    digest.update(kSeparator);
    Result<std::optional<Frame>> entered = enter(include, digest, visited);
    if (!entered) return std::unexpected(std::move(entered).error());
    if (*entered) stack.push_back(std::move(**entered));
  }
  return {};
}

}  // namespace dovra_elf

#ifdef DOVRA_ELF_CHECKS

#include <sys/types.h>

#include "check_runner/assert.hpp"
#include "checks.hpp"

namespace dovra_elf::tests {
namespace {

using check_runner::assert_eq;
using check_runner::assert_ne;
using check_runner::assert_that;
using check_runner::unwrap;

using Word = std::array<std::uint8_t, 4>;

constexpr Word word_bytes(std::uint32_t word) {
  const auto bytes = le_bytes(word);
  return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

constexpr std::uint32_t decode(const Word& bytes) {
  return load_le32(bytes.data());
}

struct Fingerprint {
  Sha256::Digest bytes;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  std::string debug() const { return "Array(" + check_runner::debug_bytes(bytes) + ")"; }
};

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
}

// The scratch directory's name is easy to guess, so it is created private to
// this user, and an existing one is used only when it is a real directory of
// this user's that nobody else can write to.
Result<void> make_private_directory(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error)
    return std::unexpected(ElfError::io(error.value(), "create directory", path.parent_path().string()));
  if (mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return io_failure("create directory", path);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return io_failure("inspect scratch directory", path);
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(
        ElfError::io(ENOTDIR, "use scratch directory (not a real directory)", path.string()));
  if (st.st_uid != geteuid())
    return std::unexpected(
        ElfError::io(EPERM, "use scratch directory (owned by another user)", path.string()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(ElfError::io(EPERM, "use scratch directory (writable by others)", path.string()));
  return {};
}

// Replaces the whole contents of `directory`/`name`, never following a
// symbolic link at either.
Result<void> write_private_file(const std::filesystem::path& directory, const char* name,
                                std::string_view contents) {
  const std::filesystem::path path = directory / name;
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return io_failure("open directory", directory);
  const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int open_errno = errno;
  close(dir);
  if (fd < 0) return std::unexpected(ElfError::io(open_errno, "create", path.string()));
  for (std::size_t done = 0; done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int write_errno = errno;
      close(fd);
      return std::unexpected(ElfError::io(write_errno, "write", path.string()));
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return io_failure("close", path);
  return {};
}

Result<void> remove_tree(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return std::unexpected(ElfError::io(error.value(), "remove", path.string()));
  return {};
}

}  // namespace

void applies_ostrel_fields() {
  Word image1 = word_bytes(0xFFF00000);
  unwrap(apply_relocation(image1, 0, R_OSTREL_IMM20, 0xABCDE, 0x4C000));
  assert_eq(decode(image1), 0xFFFABCDEu);

  Word image2 = word_bytes(0xFFF80000);
  unwrap(apply_relocation(image2, 0, R_OSTREL_IMM19_S2, 0x50120, 0x4C000));
  assert_eq(decode(image2) & 0x7FFFFu, 0x14048u);
}

void instruction_fields_preserve_opcodes_and_reject_invalid_relocations() {
  struct FieldType {
    std::uint32_t relocation;
    std::int32_t bits;
    std::int32_t shift;
  };
  constexpr std::array<FieldType, 4> kFieldTypes{{{7, 18, 2}, {8, 19, 2}, {3, 20, 0}, {17, 21, 0}}};
  constexpr std::array<std::uint32_t, 3> kOpcodes{0x00000000, 0xFFFFFFFF, 0xA55A963C};
  constexpr std::array<std::uint32_t, 9> kProbeTypes{1, 2, 4, 5, 7, 8, 3, 17, 9};
  constexpr std::array<std::size_t, 2> kProbeOffsets{4, std::numeric_limits<std::size_t>::max()};

  for (const auto& [relocation, bits, shift] : kFieldTypes) {
    const auto mask = static_cast<std::uint32_t>((std::uint64_t{1} << bits) - 1);
    for (const std::uint32_t opcode : kOpcodes) {
      for (const std::uint32_t value : {0u, 1u, mask >> 1, mask}) {
        Word bytes = word_bytes(opcode);
        unwrap(apply_relocation(bytes, 0, relocation, std::uint64_t{value} << shift, 0));
        assert_eq(decode(bytes), (opcode & ~mask) | value);
      }
      Word bytes = word_bytes(opcode);
      assert_that(!apply_relocation(bytes, 0, relocation, (std::uint64_t{mask} + 1) << shift, 0),
                  "apply_relocation(&mut bytes, 0, relocation, (u64::from(mask) + 1) << shift,\n"
                  "        0).is_err()");
      assert_eq(decode(bytes), opcode);
      if (shift != 0) {
        assert_that(!apply_relocation(bytes, 0, relocation, 3, 0),
                    "apply_relocation(&mut bytes, 0, relocation, 3, 0).is_err()");
        assert_eq(decode(bytes), opcode);
      }
    }
  }

  for (const std::uint32_t relocation : kProbeTypes) {
    for (const std::size_t offset : kProbeOffsets) {
      Word bytes{0xA5, 0xA5, 0xA5, 0xA5};
      assert_that(!apply_relocation(bytes, offset, relocation, 0, 0),
                  "apply_relocation(&mut bytes, offset, relocation, 0, 0).is_err()");
      assert_eq(bytes, Word{0xA5, 0xA5, 0xA5, 0xA5});
    }
  }
}

void local_include_changes_invalidate_kernel_sources() {
  const std::filesystem::path root =
      temporary_directory() / ("dovra-elf-includes-" + std::to_string(static_cast<std::uint32_t>(getpid())));
  unwrap(make_private_directory(root));
  const std::filesystem::path source = root / "source.S";
  unwrap(write_private_file(root, "source.S", "#include \"worker.inc\"\n"));
  unwrap(write_private_file(root, "worker.inc", "#include \"source.S\"\nfirst"));

  const auto hash = [&] {
    Sha256 digest;
    VisitedSet visited;
    unwrap(hash_local_source(digest, source, visited));
    return Fingerprint{digest.finalize()};
  };
  const Fingerprint first = hash();
  assert_eq(hash(), first);
  unwrap(write_private_file(root, "worker.inc", "#include \"source.S\"\nsecond"));
  assert_ne(hash(), first);
  unwrap(remove_tree(root));
}

void run_relocation_is_image_relative() {
  Word image = word_bytes(0xFFF0F000);
  unwrap(apply_relocation(image, 0, R_OSTREL_RUN, 0x50000, 0x4C000));
  assert_eq(decode(image) & 0xF0FFFu, 0x10000u);
}

void section_alignment_uses_absolute_image_address() {
  assert_eq(unwrap(align_address(0x0004C0DC, 16)), std::uint32_t{0x0004C0E0});
  // The aligned address is 0xCC past 0x4C014, a distance that is not itself aligned.
  constexpr std::int32_t sum = std::int32_t{0x0004C014} + std::int32_t{0xCC};
  assert_eq(sum, std::int32_t{0x0004C0E0});
  assert_eq(unwrap(align_address(0x0004C0E0, 16)), std::uint32_t{0x0004C0E0});
}

namespace {

template <void (*Body)()>
check_runner::RunResult run() {
  Body();
  return {};
}

// `line` and `column` say where the function's name stands in this file.
constexpr check_runner::Descriptor check(std::string_view name, std::uint32_t line, std::uint32_t column,
                                         check_runner::RunResult (*run_function)()) {
  const auto length = static_cast<std::uint32_t>(name.size() - std::string_view("tests::").size());
  check_runner::Descriptor d;
  d.name = name;
  d.source_file = "crates/dovra-elf/src/lib.cpp";
  d.start_line = d.end_line = line;
  d.start_column = column;
  d.end_column = column + length;
  d.kind = check_runner::Kind::Unit;
  d.run = run_function;
  return d;
}

constexpr std::array kChecks{
    check("tests::applies_ostrel_fields", 681, 6, run<applies_ostrel_fields>),
    check("tests::instruction_fields_preserve_opcodes_and_reject_invalid_relocations", 691, 6,
          run<instruction_fields_preserve_opcodes_and_reject_invalid_relocations>),
    check("tests::local_include_changes_invalidate_kernel_sources", 733, 6,
          run<local_include_changes_invalidate_kernel_sources>),
    check("tests::run_relocation_is_image_relative", 754, 6, run<run_relocation_is_image_relative>),
    check("tests::section_alignment_uses_absolute_image_address", 760, 6,
          run<section_alignment_uses_absolute_image_address>),
};

static_assert(std::ranges::is_sorted(kChecks, {}, &check_runner::Descriptor::name),
              "the check table is sorted by name");

}  // namespace

std::span<const check_runner::Descriptor> checks() {
  return kChecks;
}

}  // namespace dovra_elf::tests

namespace dovra_elf {

void main() {
  check_runner::run_fixed(tests::checks().data(), tests::checks().size());
}

}  // namespace dovra_elf

#endif  // DOVRA_ELF_CHECKS
