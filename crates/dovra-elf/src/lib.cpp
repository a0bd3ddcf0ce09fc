#include <fcntl.h>

#include <dovra_elf/endian.hpp>
#include <dovra_elf/lib.hpp>
// The one-shot SHA-256 functions are marked deprecated in favour of EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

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

IoError::IoError(int code, std::string operation, std::string path, std::string reason)
    : code_(code), operation_(std::move(operation)), path_(std::move(path)), reason_(std::move(reason)) {}

std::string IoError::message() const {
  return reason_.empty() ? std::string(std::strerror(code_)) : reason_;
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
  return tool(ToolError(std::move(message)));
}
ElfError ElfError::tool(ToolError error) {
  return ElfError(Payload(std::move(error)));
}
ElfError ElfError::link(std::string message) {
  return ElfError(Payload(Link{std::move(message)}));
}

std::string ElfError::message() const {
  switch (kind()) {
    case Kind::Io: return std::get<IoError>(payload_).debug();
    case Kind::Object: return std::get<ObjectError>(payload_).message;
    case Kind::Json: return std::get<JsonError>(payload_).message;
    case Kind::Tool: return std::get<ToolError>(payload_).message;
    case Kind::Link: return std::get<Link>(payload_).text;
  }
  return {};
}

std::string ElfError::debug() const {
  switch (kind()) {
    case Kind::Io: return "Io(" + std::get<IoError>(payload_).debug() + ")";
    case Kind::Object: return "Object(" + escaped_literal(std::get<ObjectError>(payload_).message) + ")";
    case Kind::Json: return "Json(" + escaped_literal(std::get<JsonError>(payload_).message) + ")";
    case Kind::Tool: return "Tool(" + escaped_literal(std::get<ToolError>(payload_).message) + ")";
    case Kind::Link: return "Link(" + escaped_literal(std::get<Link>(payload_).text) + ")";
  }
  return {};
}

// libcrypto's SHA-256 block functions, which use the CPU's SHA instructions,
// called directly: the EVP layer would load and search libcrypto's provider
// tables on first use, which costs more than hashing every source of a
// typical build (see the start-up benchmark).
static_assert(sizeof(SHA256_CTX) <= sizeof(std::array<unsigned char, 112>) && alignof(SHA256_CTX) <= 8);

namespace {
SHA256_CTX* context(std::array<unsigned char, 112>& state) {
  return reinterpret_cast<SHA256_CTX*>(state.data());
}
}  // namespace

Sha256::Sha256() noexcept : state_{} {
  SHA256_Init(context(state_));
}
Sha256::Sha256(Sha256&& other) noexcept : state_(other.state_) {
  SHA256_Init(context(other.state_));
}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  state_ = other.state_;
  if (this != &other) SHA256_Init(context(other.state_));
  return *this;
}

void Sha256::update(std::span<const std::uint8_t> bytes) noexcept {
  SHA256_Update(context(state_), bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) noexcept {
  SHA256_Update(context(state_), bytes.data(), bytes.size());
}

Sha256::Digest Sha256::finalize() noexcept {
  Digest digest{};
  SHA256_Final(digest.data(), context(state_));
  SHA256_Init(context(state_));
  return digest;
}

std::string Sha256::hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) text += {kDigits[byte >> 4], kDigits[byte & 0xf]};
  return text;
}

VisitedSet::VisitedSet(const VisitedSet& other) {
  for (const std::string& entry : other.entries_) insert(entry);
}

VisitedSet& VisitedSet::operator=(const VisitedSet& other) {
  if (this != &other) *this = VisitedSet(other);
  return *this;
}

// A deque's elements stay where they are when it moves, so the views do too.
VisitedSet::VisitedSet(VisitedSet&& other) noexcept
    : entries_(std::exchange(other.entries_, {})), index_(std::exchange(other.index_, {})) {}

VisitedSet& VisitedSet::operator=(VisitedSet&& other) noexcept {
  if (this != &other) {
    entries_ = std::exchange(other.entries_, {});
    index_ = std::exchange(other.index_, {});
  }
  return *this;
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
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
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
  // Nor is any path this long: a reader in blocks cannot hold such a name to
  // report it, so it is never an include, wherever the blocks end.
  if (name.size() >= PATH_MAX) return std::nullopt;
  return name;
}

// Whether only white space stands between `line` and `hash`. Most '#' are
// settled by the byte before them.
bool only_white_space(const char* line, const char* hash) {
  if (hash == line) return true;
  const auto before = static_cast<std::uint8_t>(hash[-1]);
  if (before < 0x80 && before != ' ' && (before < 0x09 || before > 0x0D)) return false;
  return skip_white_space(std::string_view(line, hash)).empty();
}

// A quick test that passes every include line and few others: after the
// '#', bytes that may be white space, then "include".
bool may_name_include(const char* hash, const char* end) {
  const char* p = hash + 1;
  for (; p != end; ++p) {
    const auto c = static_cast<std::uint8_t>(*p);
    if (c != ' ' && c != '\t' && c != '\v' && c != '\f' && c != '\r' && c < 0x80) break;
  }
  return end - p >= 7 && std::memcmp(p, "include", 7) == 0;
}

// Include names of the lines of `text`, which starts at a line start. Only
// the first '#' of a line can begin an include, so the scan jumps from a
// line's first '#' to the next line: each byte is looked at a bounded number
// of times, whatever the text. Decoding is local to a line: a line feed is
// never part of a UTF-8 sequence, and an ill-formed subpart never swallows the
// '#' or a quote, so each line decodes as it would in the whole.
template <class OnName>
void for_each_include(std::string_view text, OnName on_name) {
  const char* const end = text.data() + text.size();
  for (const char* at = text.data(); at < end;) {
    const auto* hash = static_cast<const char*>(std::memchr(at, '#', static_cast<std::size_t>(end - at)));
    if (hash == nullptr) return;
    const auto* previous = static_cast<const char*>(memrchr(at, '\n', static_cast<std::size_t>(hash - at)));
    const char* line = previous != nullptr ? previous + 1 : at;
    const auto* newline =
        static_cast<const char*>(std::memchr(hash, '\n', static_cast<std::size_t>(end - hash)));
    const char* line_end = newline != nullptr ? newline : end;
    if (may_name_include(hash, line_end) && only_white_space(line, hash)) {
      const std::string_view candidate(hash, line_end);
      const std::size_t valid = utf8_valid_prefix(candidate);
      if (valid == candidate.size()) {
        if (const auto name = include_name(candidate)) on_name(*name);
      } else if (const std::string decoded = utf8_decoded(candidate, valid);
                 const auto name = include_name(decoded)) {
        on_name(*name);
      }
    }
    if (newline == nullptr) return;
    at = newline + 1;
  }
}

// Whether `s`, shorter than any multi-byte white space character, may be the
// start of one.
bool may_begin_white_space(std::string_view s) {
  static constexpr std::string_view kStarts[] = {"\xC2",     "\xE1",     "\xE1\x9A", "\xE2",
                                                 "\xE2\x80", "\xE2\x81", "\xE3",     "\xE3\x80"};
  return std::ranges::find(kStarts, s) != std::end(kStarts);
}

// Scans a file handed over in blocks for its include lines. The unfinished
// line at the end of a block is carried over to the next; once it is longer
// than kCarryLimit it is reduced to what decides its include name, so a file
// of any shape is scanned in bounded memory, in one pass.
class IncludeScanner {
 public:
  // Above the longest name that can resolve: a longer path never names a file.
  static constexpr std::size_t kCarryLimit = 4 * PATH_MAX;

  // Scans the complete lines of `text` (the last carry followed by new
  // bytes) and gives the bytes to carry in front of the next block.
  template <class OnName>
  std::string_view scan(std::string_view text, OnName on_name) {
    if (skipping_) {
      const auto* newline = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
      if (newline == nullptr) return {};
      text.remove_prefix(static_cast<std::size_t>(newline - text.data()) + 1);
      skipping_ = false;
    }
    const auto* last = static_cast<const char*>(memrchr(text.data(), '\n', text.size()));
    const std::size_t complete = last != nullptr ? static_cast<std::size_t>(last - text.data()) + 1 : 0;
    for_each_include(text.substr(0, complete), on_name);
    const std::string_view tail = text.substr(complete);
    return tail.size() <= kCarryLimit ? tail : reduce(tail, on_name);
  }

  // Scans what is carried at the end of the file.
  template <class OnName>
  void finish(std::string_view carry, OnName on_name) {
    if (!skipping_) for_each_include(carry, on_name);
  }

 private:
  // The shortest carry that gives the same name as `tail` (the start of one
  // line), whatever follows it: white space runs before the name dropped.
  // When the line is settled, its name is passed on and the rest skipped.
  template <class OnName>
  std::string_view reduce(std::string_view tail, OnName on_name) {
    const auto undecided = [&](std::string_view rest) { return rest.empty() || may_begin_white_space(rest); };
    std::string_view rest = skip_white_space(tail);
    if (undecided(rest)) return keep("", rest);
    if (!consume(rest, "#")) return skip();
    rest = skip_white_space(rest);
    if (undecided(rest) || (rest.size() < 7 && std::string_view("include").starts_with(rest)))
      return keep("#", rest);
    if (!consume(rest, "include")) return skip();
    rest = skip_white_space(rest);
    if (undecided(rest)) return keep("#include", rest);
    if (!consume(rest, "\"")) return skip();
    if (const std::size_t close = rest.find('"'); close != std::string_view::npos) {
      keep("#include \"", rest.substr(0, close + 1));
      for_each_include(reduced_, on_name);
      return skip();
    }
    return rest.size() < PATH_MAX ? keep("#include \"", rest) : skip();
  }

  std::string_view keep(std::string_view decided, std::string_view rest) {
    reduced_.assign(decided).append(rest);
    return reduced_;
  }

  std::string_view skip() {
    skipping_ = true;
    return {};
  }

  bool skipping_ = false;  // the rest of the current line cannot change a name
  std::string reduced_;
};

[[gnu::cold, gnu::noinline]] std::unexpected<ElfError> io_failure(const char* operation,
                                                                  const std::filesystem::path& path,
                                                                  int code = errno) {
  return std::unexpected(ElfError::io(code, operation, path.string()));
}

Result<std::string> canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return io_failure("resolve", path);
  return std::string(resolved.get());
}

// The canonical path of an open file, from the kernel in one call; realpath
// walks every component.
Result<std::string> canonical_path(int fd, const std::filesystem::path& path) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target);
  if (n > 0 && target[0] == '/' && static_cast<std::size_t>(n) < sizeof target)
    return std::string(target, static_cast<std::size_t>(n));
  return canonical_path(path);  // no /proc
}

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file the walk has entered: where its includes resolve, and the names
// still to visit.
struct Frame {
  std::filesystem::path file;  // as the walk reached it
  std::filesystem::path base;
  std::vector<std::string> names;
  std::size_t next = 0;
};

constexpr std::string_view kSeparator{"\0", 1};

// Feeds a digest on a helper thread, one block at a time, so that hashing a
// large file overlaps reading and scanning it: SHA-256 is the slowest step,
// and the scan and the copy from the page cache would otherwise add to it.
class Hasher {
 public:
  explicit Hasher(Sha256& digest) : digest_(digest), thread_([this](std::stop_token stop) { loop(stop); }) {}

  // Waits for the block before, then hashes `block`, which must stay unchanged
  // until the next submit() or wait() returns.
  void submit(std::string_view block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    block_ = block;
    busy_ = true;
    changed_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
  }

 private:
  void loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [&] { return busy_; })) {
      lock.unlock();
      digest_.update(block_);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  Sha256& digest_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::string_view block_;
  bool busy_ = false;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;

  // At least `wanted` bytes; what it held is lost when it grows.
  void reserve(std::size_t wanted) {
    if (wanted <= size) return;
    data = std::make_unique_for_overwrite<char[]>(wanted);
    size = wanted;
  }
};

// One walk's state. Files are read in blocks, each block fed to the digest
// and scanned up to its last complete line, so a file is never held whole
// and its bytes cross memory once. A file larger than a block alternates
// between two buffers: one is hashed on the helper thread while the next is
// read into the other.
class Walk {
 public:
  Walk(Sha256& digest, VisitedSet& visited, const IncludeSearch& search)
      : digest_(digest), visited_(visited), search_(search) {}

  Result<void> run(const std::filesystem::path& source) {
    Result<std::optional<Frame>> root = enter(source);
    if (!root) return std::unexpected(std::move(root).error());
    if (*root) stack_.push_back(std::move(**root));
    return walk_stack();
  }

  // From a source that is no file of the tree: `input` read to its end, its
  // includes resolved against the current directory, nothing visited.
  Result<void> run(const Fd& input, const std::filesystem::path& name) {
    struct stat st {};
    if (fstat(input.get(), &st) != 0) return io_failure("inspect", name);
    if (S_ISDIR(st.st_mode)) return io_failure("read", name, EISDIR);
    if (S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(input.get()) != 1))
      return std::unexpected(ElfError::io(IoError(EINVAL, "read", name.string(), "a device")));
    Frame frame{name, {}, {}, 0};
    const auto collect = [&](std::string_view include) { frame.names.emplace_back(include); };
    Result<void> read = read_and_feed(input, name, st, collect);
    if (!read) return read;
    digest_.update(kSeparator);
    stack_.push_back(std::move(frame));
    return walk_stack();
  }

 private:
  Result<void> walk_stack() {
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.names.size()) {
        stack_.pop_back();
        continue;
      }
      const std::string& name = top.names[top.next++];
      const std::optional<std::filesystem::path> include = find_include(top, name);
      if (!include) continue;
      digest_.update(name);
      digest_.update(kSeparator);
      Result<std::optional<Frame>> entered = enter(*include);
      if (!entered) return std::unexpected(std::move(entered).error());
      if (*entered) stack_.push_back(std::move(**entered));
    }
    return {};
  }

  // A file is read a small block at a time, each after what the last one
  // left unscanned: the same few pages serve every block, where one read of
  // a whole 44 KB source wrote (and faulted in) eleven fresh pages.
  static constexpr std::size_t kReadBlock = 16 * 1024;
  static constexpr std::size_t kFirstBlock = IncludeScanner::kCarryLimit + kReadBlock;
  // A file larger than this goes to the helper thread, in large blocks.
  static constexpr std::uint64_t kOverlapFrom = 64 * 1024;
  // Large enough that handing blocks to the helper thread costs little, small
  // enough that a block read is still in the cache when it is hashed (4 MiB
  // blocks measured 40% slower on 8 files of 64 MiB).
  static constexpr std::size_t kLargeBlock = 1024 * 1024;

  // Enters `path` unless already visited: feeds its bytes and a separator
  // and gives its frame.
  Result<std::optional<Frame>> enter(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO put in place of a file must not hang the walk.
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return enter_unopened(path, errno);
    Result<std::string> canonical = canonical_path(fd.get(), path);
    if (!canonical) return std::unexpected(std::move(canonical).error());
    if (!visited_.insert(std::move(*canonical))) return std::nullopt;
    Result<struct stat> regular = regular_file(fd, path);
    if (!regular) return std::unexpected(std::move(regular).error());
    Frame frame{path, path.parent_path(), {}, 0};
    const auto collect = [&](std::string_view name) { frame.names.emplace_back(name); };
    Result<void> read = read_and_feed(fd, path, *regular, collect);
    if (!read) return std::unexpected(std::move(read).error());
    digest_.update(kSeparator);
    return frame;
  }

  // Next to the including file, then in each search directory in order. Only
  // a search with directories or an observer pays for more than one stat.
  std::optional<std::filesystem::path> find_include(const Frame& includer, const std::string& name) {
    std::filesystem::path candidate = includer.base / name;
    if (names_regular_file(candidate)) return candidate;
    if (search_.directories.empty() && !search_.on_lookup) return std::nullopt;
    std::vector<std::filesystem::path> tried{std::move(candidate)};
    std::optional<std::filesystem::path> found;
    for (const std::filesystem::path& directory : search_.directories) {
      candidate = directory / name;
      if (names_regular_file(candidate)) {
        found = std::move(candidate);
        break;
      }
      tried.push_back(std::move(candidate));
    }
    if (search_.on_lookup) search_.on_lookup(IncludeLookup{includer.file, name, tried, found.has_value()});
    return found;
  }

  // What fstat says of `fd`, a regular file. Only a regular file is read: a
  // FIFO would block or read as empty, and a device such as /dev/zero never
  // ends. A directory fails as reading it would.
  static Result<struct stat> regular_file(const Fd& fd, const std::filesystem::path& path) {
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return io_failure("inspect", path);
    if (S_ISREG(st.st_mode)) return st;
    if (S_ISDIR(st.st_mode)) return io_failure("read", path, EISDIR);
    const char* what = S_ISFIFO(st.st_mode)  ? "not a regular file (a FIFO)"
                       : S_ISCHR(st.st_mode) ? "not a regular file (a character device)"
                       : S_ISBLK(st.st_mode) ? "not a regular file (a block device)"
                                             : "not a regular file";
    return std::unexpected(ElfError::io(IoError(EINVAL, "read", path.string(), what)));
  }

  // Enters a file that cannot be opened: it counts as visited when its
  // canonical path resolves. Already visited, nothing happens; entered now,
  // the open error ends the walk.
  Result<std::optional<Frame>> enter_unopened(const std::filesystem::path& path, int open_error) {
    Result<std::string> canonical = canonical_path(path);
    if (!canonical) return std::unexpected(std::move(canonical).error());
    if (!visited_.insert(std::move(*canonical))) return std::nullopt;
    return io_failure("open", path, open_error);
  }

  // Where the reading of one file stands.
  struct Reading {
    IncludeScanner scanner;
    Buffer* buffer;
    std::size_t held = 0;     // bytes carried over from the last block, at most kCarryLimit
    std::uint64_t fed = 0;    // bytes of this file read so far
    bool overlapped = false;  // blocks of this file go to the helper thread
  };

  template <class OnName>
  Result<void> read_and_feed(const Fd& fd, const std::filesystem::path& path, const struct stat& st,
                             OnName on_name) {
    Reading reading{{}, &buffers_[0]};
    reading.buffer->reserve(kFirstBlock);
    const auto next = [&](std::span<std::uint8_t> stored) {
      if (!stored.empty()) feed(reading, stored, on_name);
      Buffer& buffer = *reading.buffer;
      const auto room =
          std::span(reinterpret_cast<std::uint8_t*>(buffer.data.get()), buffer.size).subspan(reading.held);
      return reading.overlapped ? room : room.first(std::min(room.size(), kReadBlock));
    };
    // By reference: the loop's std::function then holds it without allocating.
    Result<void> read = read_fd(fd, path.native(), st, std::cref(next));
    if (reading.overlapped) hasher_->wait();
    if (!read) return read;
    reading.scanner.finish(std::string_view(reading.buffer->data.get(), reading.held), on_name);
    return {};
  }

  // Hashes and scans the block just read after the bytes carried over, and
  // moves what is left unscanned to the start of the buffer the next read
  // goes to.
  template <class OnName>
  void feed(Reading& r, std::span<const std::uint8_t> stored, OnName& on_name) {
    const std::string_view block(reinterpret_cast<const char*>(stored.data()), stored.size());
    const std::size_t end = r.held + block.size();
    r.fed += block.size();
    r.overlapped = r.overlapped || (r.fed > kOverlapFrom && start_hasher());
    if (r.overlapped) {
      hasher_->submit(block);
    } else {
      digest_.update(block);
    }
    const std::string_view carry = r.scanner.scan(std::string_view(r.buffer->data.get(), end), on_name);
    r.held = carry.size();
    // The helper thread reads this buffer now; the other one it has finished.
    Buffer* next = !r.overlapped ? r.buffer : r.buffer == &buffers_[0] ? &buffers_[1] : &buffers_[0];
    if (r.overlapped) next->reserve(std::max(kLargeBlock, r.buffer->size));
    if (r.held != 0) std::memmove(next->data.get(), carry.data(), r.held);
    r.buffer = next;
  }

  // Whether the helper thread runs; without one (no thread to be had) every
  // block is hashed in turn on the calling thread.
  bool start_hasher() {
    if (hasher_) return true;
    try {
      hasher_.emplace(digest_);
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  Sha256& digest_;
  VisitedSet& visited_;
  const IncludeSearch& search_;
  std::vector<Frame> stack_;
  std::array<Buffer, 2> buffers_;
  std::optional<Hasher> hasher_;  // last: joined before the buffers go
};

}  // namespace

std::vector<std::string> local_include_names(std::string_view text) {
  std::vector<std::string> names;
  for_each_include(text, [&](std::string_view name) { names.emplace_back(name); });
  return names;
}

// Depth first with an explicit stack, so a long include chain cannot exhaust
// the thread's stack.
Result<void> hash_local_source(Sha256& digest, const std::filesystem::path& source, VisitedSet& visited) {
  static const IncludeSearch kBesideIncluder;
  return hash_local_source(digest, source, visited, kBesideIncluder);
}

Result<void> hash_local_source(Sha256& digest, const std::filesystem::path& source, VisitedSet& visited,
                               const IncludeSearch& search) {
  // The system would read the path only up to the NUL: another file.
  if (source.native().find('\0') != std::string::npos)
    return std::unexpected(
        ElfError::io(IoError(EINVAL, "open", source.string(), "a path holding a NUL byte")));
  return Walk(digest, visited, search).run(source);
}

Result<void> hash_local_input(Sha256& digest, const Fd& input, const std::filesystem::path& name,
                              VisitedSet& visited, const IncludeSearch& search) {
  return Walk(digest, visited, search).run(input, name);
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
  Word bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
  return bytes;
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

// A directory of this process's own under TMPDIR, which is used as it is and
// never created: mkdtemp gives it a name nobody can predict or share (a PID
// can repeat across PID namespaces) and makes it private to this user.
Result<std::filesystem::path> make_scratch_directory() {
  const std::filesystem::path parent = temporary_directory();
  std::string path = (parent / "dovra-elf-includes-XXXXXX").string();
  if (mkdtemp(path.data()) == nullptr) return io_failure("create a scratch directory in", parent);
  return path;
}

// Removes a scratch directory with everything in it however the check ends.
struct RemovedAtEnd {
  std::filesystem::path path;
  explicit RemovedAtEnd(std::filesystem::path directory) : path(std::move(directory)) {}
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Replaces the whole contents of `directory`/`name`.
Result<void> write_file(const std::filesystem::path& directory, const char* name, std::string_view contents) {
  const std::filesystem::path path = directory / name;
  const Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return io_failure("create", path);
  return write_all(file, path.string(),
                   std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
}

}  // namespace

constexpr std::uint32_t applies_ostrel_fields_line = __LINE__ + 1;
void applies_ostrel_fields() {
  Word image1 = word_bytes(0xFFF00000);
  unwrap(apply_relocation(image1, 0, R_OSTREL_IMM20, 0xABCDE, 0x4C000));
  assert_eq(decode(image1), 0xFFFABCDEu);

  Word image2 = word_bytes(0xFFF80000);
  unwrap(apply_relocation(image2, 0, R_OSTREL_IMM19_S2, 0x50120, 0x4C000));
  assert_eq(decode(image2) & 0x7FFFFu, 0x14048u);
}

// The texts given to assert_that below are this check's fixed failure
// messages and stay byte for byte as they are, although they do not read as
// the C++ beside them.
constexpr std::uint32_t instruction_fields_preserve_opcodes_and_reject_invalid_relocations_line =
    __LINE__ + 1;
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

constexpr std::uint32_t local_include_changes_invalidate_kernel_sources_line = __LINE__ + 1;
void local_include_changes_invalidate_kernel_sources() {
  const std::filesystem::path root = unwrap(make_scratch_directory());
  const RemovedAtEnd removed{root};
  const std::filesystem::path source = root / "source.S";
  unwrap(write_file(root, "source.S", "#include \"worker.inc\"\n"));
  unwrap(write_file(root, "worker.inc", "#include \"source.S\"\nfirst"));

  const auto hash = [&] {
    Sha256 digest;
    VisitedSet visited;
    unwrap(hash_local_source(digest, source, visited));
    return Fingerprint{digest.finalize()};
  };
  const Fingerprint first = hash();
  assert_eq(hash(), first);
  unwrap(write_file(root, "worker.inc", "#include \"source.S\"\nsecond"));
  assert_ne(hash(), first);
}

constexpr std::uint32_t run_relocation_is_image_relative_line = __LINE__ + 1;
void run_relocation_is_image_relative() {
  Word image = word_bytes(0xFFF0F000);
  unwrap(apply_relocation(image, 0, R_OSTREL_RUN, 0x50000, 0x4C000));
  assert_eq(decode(image) & 0xF0FFFu, 0x10000u);
}

constexpr std::uint32_t section_alignment_uses_absolute_image_address_line = __LINE__ + 1;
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

// `line` and `column` say where the function's name stands in this file: the
// line is taken just above the function, the column follows `void `.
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
    check("tests::applies_ostrel_fields", applies_ostrel_fields_line, 6, run<applies_ostrel_fields>),
    check("tests::instruction_fields_preserve_opcodes_and_reject_invalid_relocations",
          instruction_fields_preserve_opcodes_and_reject_invalid_relocations_line, 6,
          run<instruction_fields_preserve_opcodes_and_reject_invalid_relocations>),
    check("tests::local_include_changes_invalidate_kernel_sources",
          local_include_changes_invalidate_kernel_sources_line, 6,
          run<local_include_changes_invalidate_kernel_sources>),
    check("tests::run_relocation_is_image_relative", run_relocation_is_image_relative_line, 6,
          run<run_relocation_is_image_relative>),
    check("tests::section_alignment_uses_absolute_image_address",
          section_alignment_uses_absolute_image_address_line, 6,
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
