/*
 * Settles the cache's settings from four kinds of source: options given by the caller, environment
 * variables, the store's config file, then the user's and the system's files. The kSettings table
 * drives it: each row knows how to check and set one field of CacheOptions, test it and print it,
 * and the loops over sources go through those rows. Files are read line by line and merged into
 * one CacheOptions, which resolve() then uses for whatever the options and the environment left
 * open, with built-in defaults last. A second path, effective_cache_config, walks the same
 * precedence but keeps the name of the source beside each value. The setter edits the store's file
 * alone, after checking the new value with the same reader.
 */
#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include "remote.hpp"

namespace dovra_elf {

namespace {

// One row of kSettings. Rows are matched by `key` in files and by `variable` in the environment,
// and both go through the same `read`, so a value is judged alike wherever it comes from.
struct Setting {
  std::string_view key;
  // A variable that is set but empty counts as unset.
  const char* variable;
  // Sets the field from `value`; the reason when it is malformed.
  std::optional<std::string> (*read)(CacheOptions&, std::string_view value);
  // Set is not the same as non-empty: `remote =` in a file stores an empty list, which counts as
  // set and hides the remotes of the files after it.
  bool (*is_set)(const CacheOptions&);
  // The field as a value the file takes, when set; without secrets.
  std::string (*shown)(const CacheOptions&);
  // Text for display alone; resolve() takes the value in force from kDefaultMaxSize and
  // kDefaultCompressionLevel, so a changed default has to be changed in both places.
  std::string_view fallback;  // what it is when nothing sets it
};

// Prints each endpoint's name instead of its URL, since a URL may carry credentials; one that does
// not open shows as "?". Names are joined by single spaces.
std::string shown_remote(const CacheOptions& o) {
  std::string out;
  for (const std::string& url : o.remote.value_or(std::vector<std::string>{})) {
    auto opened = cache_remote::open(url);
    out += (out.empty() ? "" : " ") + (opened ? opened->name : std::string("?"));
  }
  return out;
}

std::string shown_path(const std::optional<std::filesystem::path>& path) {
  return path ? path->string() : std::string();
}

std::optional<std::string> read_max_size(CacheOptions& options, std::string_view value) {
  auto size = parse_size(value);
  if (!size) return size.error().message();
  options.max_size = *size;
  return std::nullopt;
}

// Splits the value at spaces and tabs and opens each word to check it, but keeps the URL's text,
// not the endpoint. The field is assigned after the last word, so a bad URL leaves it as it was.
// An empty or blank value gives an empty list, which still counts as set.
std::optional<std::string> read_remote(CacheOptions& options, std::string_view value) {
  std::vector<std::string> urls;
  while (!value.empty()) {
    const std::size_t start = value.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    value.remove_prefix(start);
    // The last word has no blank after it: find_first_of then gives npos, which min turns into the
    // length of what is left.
    const std::size_t end = std::min(value.find_first_of(" \t"), value.size());
    auto endpoint = cache_remote::open(value.substr(0, end));
    if (!endpoint) return endpoint.error().message();
    urls.emplace_back(value.substr(0, end));
    value.remove_prefix(end);
  }
  options.remote = std::move(urls);
  return std::nullopt;
}

// A relative path would mean another place in each working directory. An empty value is refused
// too, so a file cannot clear a path that a later file sets.
std::optional<std::string> absolute_path(std::string_view value,
                                         std::optional<std::filesystem::path>& field) {
  if (!value.starts_with('/')) return "takes an absolute path";
  field = std::filesystem::path(value);
  return std::nullopt;
}

std::optional<std::string> read_secret_file(CacheOptions& options, std::string_view value) {
  return absolute_path(value, options.secret_file);
}

std::optional<std::string> read_base_dir(CacheOptions& options, std::string_view value) {
  return absolute_path(value, options.base_dir);
}

std::optional<std::string> read_level(CacheOptions& options, std::string_view value) {
  int level = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), level);
  // from_chars skips no blanks and takes no plus sign, and `end` must reach the value's end, so
  // "3x", "+3" and " 3" are all refused rather than read as 3.
  if (value.empty() || error != std::errc{} || end != value.data() + value.size() || level < 1 || level > 19)
    return "takes a zstd level from 1 to 19";
  options.compression_level = level;
  return std::nullopt;
}

std::optional<std::string> read_compiler_type(CacheOptions& options, std::string_view value) {
  if (value != "gcc" && value != "other") return "takes gcc or other";
  options.compiler_type = std::string(value);
  return std::nullopt;
}

// The order here is the order in which settings are listed to the user. A new setting needs its
// row and also a line at the end of resolve(), without which a value from a config file would not
// reach the result.
constexpr Setting kSettings[] = {
    {"max_size", "DOVRA_ELF_MAX_SIZE", read_max_size, [](const CacheOptions& o) { return o.max_size.has_value(); },
     [](const CacheOptions& o) { return std::to_string(o.max_size.value_or(0)); }, "5GiB"},
    {"remote", "DOVRA_ELF_REMOTE", read_remote, [](const CacheOptions& o) { return o.remote.has_value(); },
     shown_remote, ""},
    {"remote_secret_file", "DOVRA_ELF_REMOTE_SECRET_FILE", read_secret_file,
     [](const CacheOptions& o) { return o.secret_file.has_value(); },
     [](const CacheOptions& o) { return shown_path(o.secret_file); }, ""},
    {"base_dir", "DOVRA_ELF_BASE_DIR", read_base_dir, [](const CacheOptions& o) { return o.base_dir.has_value(); },
     [](const CacheOptions& o) { return shown_path(o.base_dir); }, ""},
    {"compression_level", "DOVRA_ELF_COMPRESSION_LEVEL", read_level,
     [](const CacheOptions& o) { return o.compression_level.has_value(); },
     [](const CacheOptions& o) { return std::to_string(o.compression_level.value_or(0)); }, "1"},
    {"compiler_type", "DOVRA_ELF_COMPILER_TYPE", read_compiler_type,
     [](const CacheOptions& o) { return o.compiler_type.has_value(); },
     [](const CacheOptions& o) { return o.compiler_type.value_or(""); }, ""},
};

// Exact, case-sensitive match; null for an unknown key. The pointer is into the static table, so
// it stays good.
const Setting* setting(std::string_view key) {
  const auto* found = std::ranges::find(kSettings, key, &Setting::key);
  return found == std::end(kSettings) ? nullptr : found;
}

// Dropping '\r' as well lets files with CRLF line ends parse. For "  a b " the first kept index is
// 2 and the last 4, so 4 - 2 + 1 = 3 characters remain: "a b".
std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// Both are views into the text given to parse_line, which must outlive them. A key with an empty
// value is possible, so test `key` to tell a setting from a blank line.
struct Line {
  std::string_view key, value;  // both empty for a blank line or a comment
};

// The line's key and value; the reason when it is neither KEY = VALUE with a
// known key and a good value, nor blank, nor a comment.
std::expected<Line, std::string> parse_line(std::string_view text, CacheOptions& options) {
  text = trimmed(text);
  // A '#' opens a comment only at the start of a line; after a value it is part of that value.
  if (text.empty() || text.starts_with('#')) return Line{};
  // The first '=' divides the line, so a value may itself contain '='.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::unexpected("not KEY = VALUE");
  const Line line{trimmed(text.substr(0, equals)), trimmed(text.substr(equals + 1))};
  const Setting* known = setting(line.key);
  if (known == nullptr) return std::unexpected("unknown key '" + std::string(line.key) + "'");
  // On success this has also set the key's field in `options`; callers that want only the check
  // pass an object they throw away.
  if (auto why = known->read(options, line.value)) return std::unexpected(std::string(line.key) + " " + *why);
  return line;
}

ElfError at_line(const std::filesystem::path& file, std::size_t number, std::string_view why) {
  return ElfError::tool(file.string() + ":" + std::to_string(number) + ": " + std::string(why));
}

// The config file's text; empty when there is none.
Result<std::string> config_text(const cache_store::Store& store) {
  struct stat st {};
  const auto file = store.open_file(store.fd(), std::string(cache_store::kConfigName), O_RDONLY, st);
  if (!file) return std::unexpected(file.error());
  if (!*file) return std::string();
  const auto bytes = read_all(**file, (store.path() / cache_store::kConfigName).native());
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

// The lines are views into `text`, without their newline. A newline at the very end adds no empty
// line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    // Steps over the newline, but not past the end when the last line has none.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// One config file read: its settings, and each key's value as written.
struct File {
  std::filesystem::path path;
  CacheOptions options;
  // Keeps which keys this file sets, so that merged() can give way key by key, and the text as the
  // user wrote it, for display. The transparent comparator allows lookup by string_view.
  std::map<std::string, std::string, std::less<>> written;
};

Result<File> read_text(const std::filesystem::path& path, std::string_view text) {
  File out{path, {}, {}};
  const auto lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = parse_line(lines[i], out.options);
    // One bad line fails the whole file, and lines are numbered from 1 in the message.
    if (!line) return std::unexpected(at_line(path, i + 1, line.error()));
    // A key repeated within one file takes its last value.
    if (!line->key.empty()) out.written[std::string(line->key)] = std::string(line->value);
  }
  return out;
}

Result<File> read_config(const cache_store::Store& store) {
  const auto text = config_text(store);
  if (!text) return std::unexpected(text.error());
  return read_text(store.path() / cache_store::kConfigName, *text);
}

// A user's or the system's file: followed through links (dotfiles often are
// one), and used only when its owner is the running user or root and no
// one else may write it. Empty when there is none.
Result<File> read_outside_file(const std::filesystem::path& path) {
  // An empty path still yields an empty File rather than none, which keeps the positions in
  // read_files fixed.
  if (path.empty()) return File{};
  // O_NONBLOCK keeps the open from hanging on a FIFO before the check below can refuse it;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Only ENOENT means there is no file; a file that exists but cannot be opened is an error, so
  // its settings are not dropped silently.
  if (!file && errno == ENOENT) return File{};
  struct stat st {};
  if (!file || fstat(file.get(), &st) != 0) return std::unexpected(ElfError::io(errno, "open", path.string()));
  // Checked on the open descriptor, so the file judged is the file read even if the path is
  // changed meanwhile. Mode 0644 passes; 0664 fails, as its group write bit is set.
  if (!S_ISREG(st.st_mode) || (st.st_uid != getuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(ElfError::io(IoError(
        EPERM, "open", path.string(), "not a regular file of yours or root's that only its owner may write")));
  const auto bytes = read_all(file, path.native());
  if (!bytes) return std::unexpected(bytes.error());
  return read_text(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// A relative XDG_CONFIG_HOME is passed over in favour of HOME. The result is empty when neither is
// absolute, which read_outside_file takes as no file.
std::filesystem::path user_config_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "dovra-elf" / cache_store::kConfigName;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".config" / "dovra-elf" / cache_store::kConfigName;
  return {};
}

// A relative name in the variable is ignored and the default path used; a named file goes through
// the same ownership check.
std::filesystem::path system_config_path() {
  const char* named = std::getenv("DOVRA_ELF_SYSTEM_CONFIG");
  return named != nullptr && named[0] == '/' ? std::filesystem::path(named) : std::filesystem::path("/etc/dovra-elf.conf");
}

// The store's file, the user's and the system's, in the order they yield.
Result<std::vector<File>> read_files(const cache_store::Store* store) {
  // The order is the precedence. The user's and the system's entries are present even when their
  // files are not, and file_name in effective_cache_config relies on these positions.
  std::vector<File> files;
  if (store != nullptr) {
    auto own = read_config(*store);
    if (!own) return std::unexpected(own.error());
    files.push_back(std::move(*own));
  }
  for (const auto& path : {user_config_path(), system_config_path()}) {
    auto file = read_outside_file(path);
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

// Each setting the files set, the first file's value winning.
CacheOptions merged(const std::vector<File>& files) {
  CacheOptions out;
  // Goes from the weakest file to the strongest, so that later reads overwrite earlier ones: with
  // 1G in the system's file and 2G in the store's, 2G is left. The reader's result is dropped
  // because read_text has already accepted each value.
  for (auto file = files.rbegin(); file != files.rend(); ++file)
    for (const Setting& s : kSettings)
      if (const auto value = file->written.find(s.key); value != file->written.end()) s.read(out, value->second);
  return out;
}

}  // namespace

// Takes off at most one suffix, reads the rest as a decimal or 0x number, and multiplies. "0x10K"
// is 16 * 1024 = 16384. Suffixes are case-sensitive, and a blank before one makes the size
// malformed.
Result<std::uint64_t> parse_size(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    std::uint64_t factor;
  };
  static constexpr std::uint64_t kKi = 1024, kK = 1000;
  static constexpr Unit kUnits[] = {
      {"KiB", kKi}, {"MiB", kKi * kKi}, {"GiB", kKi * kKi * kKi}, {"TiB", kKi * kKi * kKi * kKi},
      {"KB", kK},   {"MB", kK * kK},    {"GB", kK * kK * kK},     {"TB", kK * kK * kK * kK},
      {"K", kKi},   {"M", kKi * kKi},   {"G", kKi * kKi * kKi},   {"T", kKi * kKi * kKi * kKi},
  };
  const auto malformed = [&] {
    return std::unexpected(ElfError::tool("'" + std::string(text) +
                                          "' is not a size: a number, with K, M, G, T (as KiB, MiB, GiB, "
                                          "TiB: powers of 1024) or KB, MB, GB, TB (powers of 1000)"));
  };
  std::string_view number = text;
  std::uint64_t factor = 1;
  for (const Unit& unit : kUnits) {
    if (!number.ends_with(unit.suffix)) continue;
    number.remove_suffix(unit.suffix.size());
    factor = unit.factor;
    break;
  }
  const bool hex = number.starts_with("0x") || number.starts_with("0X");
  if (hex) number.remove_prefix(2);
  std::uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), value, hex ? 16 : 10);
  // A suffix alone, as in "K", leaves no digits and is refused here, as is anything left over
  // after the number.
  if (number.empty() || error != std::errc{} || end != number.data() + number.size()) return malformed();
  // Divides the limit instead of multiplying first, as the product could wrap. For T the largest
  // count is 16777215; 16777216T would be exactly 2^64 and is refused.
  if (value > std::numeric_limits<std::uint64_t>::max() / factor)
    return std::unexpected(ElfError::tool("'" + std::string(text) + "' is too large a size"));
  return value * factor;
}

namespace cache_config {

Result<CacheOptions> parse(const cache_store::Store* store) {
  auto files = read_files(store);
  if (!files) return std::unexpected(files.error());
  return merged(*files);
}

// Fields already set in `given` stay; the environment fills the gaps, then `config`, then the
// defaults. On return max_size, remote, secret_file and compression_level are set, while base_dir
// and compiler_type may still be unset.
Result<CacheOptions> resolve(CacheOptions given, const CacheOptions& config) {
  for (const Setting& s : kSettings) {
    // Comes before the variable is looked at, so a malformed variable does no harm when an option
    // overrides it.
    if (s.is_set(given)) continue;
    const char* value = std::getenv(s.variable);
    if (value == nullptr || *value == '\0') continue;
    if (auto why = s.read(given, value))
      return std::unexpected(ElfError::tool(std::string(s.variable) + " " + *why));
  }
  if (!given.max_size) given.max_size = config.max_size.value_or(kDefaultMaxSize);
  if (!given.remote) given.remote = config.remote.value_or(std::vector<std::string>{});
  if (!given.secret_file) given.secret_file = config.secret_file.value_or(std::filesystem::path{});
  if (!given.compression_level)
    given.compression_level = config.compression_level.value_or(kDefaultCompressionLevel);
  if (!given.base_dir) given.base_dir = config.base_dir;
  if (!given.compiler_type) given.compiler_type = config.compiler_type;
  return given;
}

}  // namespace cache_config

// Despite taking a directory, the result also includes what the user's and the system's files set,
// with the store's file first in precedence.
Result<CacheOptions> read_cache_config(const std::filesystem::path& directory) {
  const auto store = cache_store::Store::open(directory);
  if (!store) return std::unexpected(store.error());
  return cache_config::parse(&*store);
}

// Must follow the same precedence as resolve() and merged(), or it would report values that are
// not the ones in force.
Result<std::vector<ConfigValue>> effective_cache_config(const CacheOptions& given) {
  const std::filesystem::path directory = given.directory.empty() ? default_cache_directory() : given.directory;
  struct stat st {};
  // A store that is not there is not made to be shown.
  std::optional<cache_store::Store> store;
  if (lstat(directory.c_str(), &st) == 0) {
    auto opened = cache_store::Store::open(directory);
    if (!opened) return std::unexpected(opened.error());
    store = std::move(*opened);
  }
  auto files = read_files(store ? &*store : nullptr);
  if (!files) return std::unexpected(files.error());
  // Without a store the list begins with the user's file, so the label index moves by one: i = 0
  // then gives "user file ".
  const auto file_name = [&](std::size_t i) {
    const bool own = store.has_value();
    const std::string_view kinds[] = {"store file ", "user file ", "system file "};
    return std::string(kinds[i + (own ? 0 : 1)]) + (*files)[i].path.string();
  };
  // An option's URLs have not passed through read_remote here, so they are checked now; otherwise
  // a bad one would be shown as "?" instead of reported.
  for (const std::string& url : given.remote.value_or(std::vector<std::string>{}))
    if (auto opened = cache_remote::open(url); !opened) return std::unexpected(opened.error());
  std::vector<ConfigValue> out;
  for (const Setting& s : kSettings) {
    ConfigValue shown{s.key, {}, "default"};
    const char* variable = std::getenv(s.variable);
    if (s.is_set(given)) {
      shown = {s.key, s.shown(given), "option"};
    } else if (variable != nullptr && *variable != '\0') {
      // A scratch object: reading into it checks the variable, and gives shown_remote parsed URLs
      // to print.
      CacheOptions one;
      if (auto why = s.read(one, variable))
        return std::unexpected(ElfError::tool(std::string(s.variable) + " " + *why));
      // Other settings appear as written, so "5G" stays "5G" here, while the same size given as an
      // option is printed as 5368709120. A remote is not echoed, because its URL may hold a
      // secret.
      shown = {s.key, s.key == "remote" ? s.shown(one) : std::string(variable), "environment"};
    } else {
      for (std::size_t i = 0; i < files->size(); ++i) {
        const auto value = (*files)[i].written.find(s.key);
        if (value == (*files)[i].written.end()) continue;
        CacheOptions one;
        s.read(one, value->second);
        shown = {s.key, s.key == "remote" ? s.shown(one) : value->second, file_name(i)};
        // The first file that has the key wins, as in merged().
        break;
      }
    }
    if (shown.source == "default") shown.value = std::string(s.fallback);
    out.push_back(std::move(shown));
  }
  return out;
}

std::vector<std::string_view> cache_config_keys() {
  std::vector<std::string_view> keys;
  for (const Setting& s : kSettings) keys.push_back(s.key);
  return keys;
}

// Rewrites the store's file with one key changed, keeping comments, blank lines and other settings
// in place. The key and value are checked before the store is opened, so a refused value touches
// nothing.
Result<void> set_cache_config_value(const std::filesystem::path& directory, std::string_view key,
                                    std::string_view value) {
  const Setting* known = setting(key);
  if (known == nullptr) return std::unexpected(ElfError::tool("unknown key '" + std::string(key) + "'"));
  CacheOptions checked;
  // A line break inside the value would start another line in the file, and so could set a
  // different key.
  if (value.find_first_of("\n\r") != std::string_view::npos)
    return std::unexpected(ElfError::tool(std::string(key) + " takes one line"));
  if (auto why = known->read(checked, trimmed(value)))
    return std::unexpected(ElfError::tool(std::string(key) + " " + *why));
  const auto store = cache_store::Store::open(directory);
  if (!store) return std::unexpected(store.error());
  // A file with a bad line is refused instead of rewritten, so the user gets the line's number and
  // the file stays as it is.
  if (auto read = read_config(*store); !read) return std::unexpected(read.error());
  const auto text = config_text(*store);
  if (!text) return std::unexpected(text.error());
  // The key's first line takes the new value, and any later ones go.
  std::string out;
  // Set once the new value has been placed. Setting max_size to 3G over "max_size = 1G", "# x",
  // "max_size = 2G" leaves "max_size = 3G", "# x".
  bool written = false;
  for (const std::string_view line : lines_of(*text)) {
    CacheOptions ignored;
    const auto parsed = parse_line(line, ignored);
    if (parsed && parsed->key == key) {
      if (!written) out += std::string(key) + " = " + std::string(trimmed(value)) + "\n";
      written = true;
      continue;
    }
    // A last line that had no newline gains one, so that a key appended below starts on its own
    // line.
    out += std::string(line) + "\n";
  }
  if (!written) out += std::string(key) + " = " + std::string(trimmed(value)) + "\n";
  return replace_file(store->fd(), cache_store::kConfigName,
                      std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

}  // namespace dovra_elf
