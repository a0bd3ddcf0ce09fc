#include "key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "arguments.hpp"
#include "files.hpp"
#include "frame.hpp"

namespace dovra_elf::cache_key {

namespace {

// Bumped whenever the record's layout or meaning changes.
constexpr std::uint64_t kKeyVersion = 4;
constexpr std::string_view kKeyMagic = "dovra-elf cache key";
constexpr std::string_view kMemoMagic = "DOVRACI1";
constexpr std::size_t kRememberedIdentities = 4;

// What gcc, clang and GNU as read from the environment (their manuals'
// lists): search paths, the time they stamp, dependency output, the language
// and width of their messages. Keyed, set or not, for every compile.
// clang-format off
constexpr std::string_view kCompilerVariables[] = {
    "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "OBJC_INCLUDE_PATH", "OBJCPLUS_INCLUDE_PATH",
    "GCC_EXEC_PREFIX", "COMPILER_PATH", "LIBRARY_PATH", "SOURCE_DATE_EPOCH", "DEPENDENCIES_OUTPUT",
    "SUNPRO_DEPENDENCIES", "GCC_COMPARE_DEBUG", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TZ",
    "GCC_COLORS", "GCC_URLS", "TERM_URLS", "COLUMNS", "GCC_EXTRA_DIAGNOSTIC_OUTPUT", "CCC_OVERRIDE_OPTIONS",
    "CLANG_NO_DEFAULT_CONFIG", "MACOSX_DEPLOYMENT_TARGET"};
// clang-format on

// One line of a key's listing: words separated by blanks, a text's line
// feeds and backslashes escaped, so that every input is one line.
void list(std::string* listing, std::initializer_list<std::string_view> words) {
  if (listing == nullptr) return;
  for (const std::string_view word : words) {
    for (const char c : word) *listing += c == '\n' ? "\\n" : c == '\\' ? "\\\\" : std::string(1, c);
    *listing += ' ';
  }
  listing->back() = '\n';
}

std::string digest_of(std::string_view text) {
  Sha256 digest;
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return Sha256::hex(digest.finalize());
}

void put_variable(std::vector<std::uint8_t>& record, std::string_view name, std::string* listing) {
  const char* value = std::getenv(std::string(name).c_str());
  frame::put_text(record, name);
  record.push_back(value != nullptr ? 1 : 0);
  frame::put_text(record, value != nullptr ? value : "");
  // A value may be a secret: its digest only.
  list(listing, {"variable", name, value != nullptr ? digest_of(value) : "unset"});
}

// How an argument enters the record.
enum class Argument : std::uint8_t { Literal, Source, Output };

std::span<const std::uint8_t> as_bytes(const Sha256::Digest& digest) {
  return digest;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

Result<Sha256::Digest> hash_file(const std::filesystem::path& path) {
  auto hashed = cache_files::hash_file(path);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  return hashed->digest;
}

// Where the last few identities of the compiler at `executable` are kept, so
// that a miss can tell that only the compiler changed.
std::filesystem::path history_path(const std::string& executable, const std::filesystem::path& memo_dir) {
  Sha256 name;
  name.update(std::span(reinterpret_cast<const std::uint8_t*>(executable.data()), executable.size()));
  return memo_dir / ("by-path-" + Sha256::hex(name.finalize()));
}

void remember_identity(const std::string& executable, const std::filesystem::path& memo_dir,
                       const Sha256::Digest& digest) {
  std::vector<Sha256::Digest> identities = earlier_identities(executable, memo_dir);
  if (!identities.empty() && identities.front() == digest) return;
  std::erase(identities, digest);
  identities.insert(identities.begin(), digest);
  if (identities.size() > kRememberedIdentities) identities.resize(kRememberedIdentities);
  std::vector<std::uint8_t> bytes;
  for (const auto& identity : identities) bytes.insert(bytes.end(), identity.begin(), identity.end());
  cache_files::remember_in(memo_dir, history_path(executable, memo_dir).filename().native(), bytes);
}

}  // namespace

Result<std::string> resolve_executable(const std::string& name) {
  if (name.empty()) return std::unexpected(ElfError::io(ENOENT, "find", name));
  if (name.find('/') != std::string::npos) return name;
  // glibc's execvp searches /bin:/usr/bin when PATH is unset.
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string_view dir = dirs.substr(start, end - start);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::unexpected(ElfError::io(ENOENT, "find in PATH", name));
}

Result<Sha256::Digest> compiler_identity(const std::string& executable,
                                         const std::filesystem::path& memo_dir) {
  struct stat st {};
  if (stat(executable.c_str(), &st) != 0) return std::unexpected(ElfError::io(errno, "stat", executable));
  if (memo_dir.empty()) return hash_file(executable);
  std::vector<std::uint8_t> identity;
  for (const auto value : {std::uint64_t{st.st_dev}, std::uint64_t{st.st_ino}, std::uint64_t(st.st_size),
                           std::uint64_t(st.st_mtim.tv_sec), std::uint64_t(st.st_mtim.tv_nsec),
                           std::uint64_t(st.st_ctim.tv_sec), std::uint64_t(st.st_ctim.tv_nsec)})
    frame::put_u64(identity, value);
  frame::put_text(identity, executable);
  Sha256 name;
  name.update(identity);
  const std::filesystem::path memo = memo_dir / Sha256::hex(name.finalize());
  if (const auto remembered = cache_files::read_file(memo);
      remembered && remembered->size() == kMemoMagic.size() + Sha256::kSize &&
      std::memcmp(remembered->data(), kMemoMagic.data(), kMemoMagic.size()) == 0) {
    Sha256::Digest digest;
    std::memcpy(digest.data(), remembered->data() + kMemoMagic.size(), digest.size());
    return digest;
  }
  auto digest = hash_file(executable);
  if (!digest) return digest;
  remember_identity(executable, memo_dir, *digest);
  std::vector<std::uint8_t> record(kMemoMagic.begin(), kMemoMagic.end());
  record.insert(record.end(), digest->begin(), digest->end());
  cache_files::remember_in(memo_dir, memo.filename().native(), record);
  return digest;
}

Result<BuiltKey> build_key(const KeyInputs& inputs, const std::filesystem::path& memo_dir,
                           const std::function<void(const IncludeLookup&)>& on_lookup, std::string* listing) {
  BuiltKey built;
  Key& key = built.key;
  Sha256 walk;
  if (auto walked = hash_local_source(walk, inputs.source, key.files, {inputs.include_dirs, on_lookup});
      !walked)
    return std::unexpected(std::move(walked.error()));

  std::vector<std::uint8_t> record;
  frame::put_text(record, kKeyMagic);
  frame::put_u64(record, kKeyVersion);
  const auto walked = walk.finalize();
  frame::put_bytes(record, as_bytes(walked));
  if (listing != nullptr) {
    list(listing, {"source-walk", Sha256::hex(walked), inputs.source.string()});
    for (const std::string& file : key.files) {
      const auto digest = hash_file(file);
      list(listing, {"file", digest ? Sha256::hex(*digest) : "unreadable", file});
    }
  }
  if (inputs.command.empty()) {
    frame::put_bytes(record, {});
  } else {
    auto executable = resolve_executable(inputs.command.front());
    if (!executable) return std::unexpected(std::move(executable.error()));
    const auto identity = compiler_identity(*executable, memo_dir);
    if (!identity) return std::unexpected(identity.error());
    built.identity_at = record.size();
    frame::put_bytes(record, as_bytes(*identity));
    list(listing, {"compiler", Sha256::hex(*identity), *executable});
    key.executable = std::move(*executable);
  }
  // As written: one executable answers to several names (clang, clang++) and
  // compiles by the name it was called.
  frame::put_text(record, inputs.command.empty() ? "" : inputs.command.front());
  list(listing, {"compiler-name", inputs.command.empty() ? "" : inputs.command.front()});
  // The source's and outputs' names: a compiler writes them into the object,
  // and derives others from an output's (-fprofile-use's data). Under the
  // base directory they are relative to the working directory, the same for
  // every checkout. An output elsewhere is named relative to the working
  // directory too, so that a second build tree of one source tree shares
  // entries; an object that holds the working directory or an output's
  // absolute name is tied to its directory by its manifest's set.
  const cache_arguments::BaseDir base(inputs.base_dir);
  const auto named = [&](const std::string& path) { return base.relative(path).value_or(path); };
  const std::filesystem::path cwd = cache_arguments::working_directory();
  const auto output_named = [&](const std::string& path) {
    if (auto relative = base.relative(path)) return *relative;
    if (!path.starts_with('/') || cwd.empty()) return path;
    return std::filesystem::path(path).lexically_normal().lexically_relative(cwd).string();
  };
  const std::span<const std::string> arguments =
      inputs.keyed_arguments ? std::span<const std::string>(*inputs.keyed_arguments)
                             : std::span<const std::string>(inputs.command).subspan(inputs.command.empty() ? 0 : 1);
  frame::put_u64(record, arguments.size() + 1);
  const std::string source = inputs.source.string();
  for (const std::string& argument : arguments) {
    const auto output = std::ranges::find(inputs.outputs, argument);
    if (argument == source) {
      record.push_back(static_cast<std::uint8_t>(Argument::Source));
      frame::put_text(record, named(argument));
      list(listing, {"argument", named(argument)});
    } else if (output != inputs.outputs.end()) {
      const std::string position = std::to_string(output - inputs.outputs.begin());
      const std::string name = inputs.outputs_by_name ? output_named(argument) : "";
      record.push_back(static_cast<std::uint8_t>(Argument::Output));
      frame::put_text(record, position);
      frame::put_text(record, name);
      if (name.empty())
        list(listing, {"argument", "<output>", position});
      else
        list(listing, {"argument", name});
    } else {
      record.push_back(static_cast<std::uint8_t>(Argument::Literal));
      frame::put_text(record, argument);
      list(listing, {"argument", argument});
    }
  }
  // An output among the arguments is keyed there by its position in the
  // list; any other by its name, in order, since an entry restores by position.
  frame::put_u64(record, inputs.outputs.size());
  for (const std::string& output : inputs.outputs) {
    const bool in_arguments = std::ranges::find(inputs.command.begin() + (inputs.command.empty() ? 0 : 1),
                                                inputs.command.end(), output) != inputs.command.end();
    record.push_back(in_arguments ? 1 : 0);
    frame::put_text(record, in_arguments ? "" : output);
    list(listing, {"output", in_arguments ? "<in-arguments>" : output});
  }
  frame::put_u64(record, inputs.env_names.size());
  for (const std::string& name : inputs.env_names) put_variable(record, name, listing);
  const std::span<const std::string_view> compiler_variables =
      inputs.command.empty() ? std::span<const std::string_view>() : std::span(kCompilerVariables);
  frame::put_u64(record, compiler_variables.size());
  for (const std::string_view name : compiler_variables) put_variable(record, name, listing);
  frame::put_u64(record, inputs.extra_files.size());
  for (const std::filesystem::path& file : inputs.extra_files) {
    const auto digest = hash_file(file);
    if (!digest) return std::unexpected(digest.error());
    frame::put_bytes(record, as_bytes(*digest));
    list(listing, {"extra-file", Sha256::hex(*digest), file.string()});
  }
  frame::put_text(record, inputs.extra);
  list(listing, {"key-extra", inputs.extra});
  Sha256 digest;
  digest.update(record);
  key.digest = digest.finalize();
  list(listing, {"key", Sha256::hex(key.digest)});
  built.record = std::move(record);
  return built;
}

Result<Key> make_key(const KeyInputs& inputs, const std::filesystem::path& memo_dir,
                     const std::function<void(const IncludeLookup&)>& on_lookup) {
  auto built = build_key(inputs, memo_dir, on_lookup);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::move(built->key);
}

std::optional<CacheKey> with_identity(const BuiltKey& built, const Sha256::Digest& identity) {
  if (built.identity_at == BuiltKey::kNoCompiler) return std::nullopt;
  std::vector<std::uint8_t> record = built.record;
  std::ranges::copy(identity, record.begin() + static_cast<std::ptrdiff_t>(built.identity_at + 8));
  Sha256 digest;
  digest.update(record);
  return digest.finalize();
}

std::vector<Sha256::Digest> earlier_identities(const std::string& executable,
                                               const std::filesystem::path& memo_dir) {
  std::vector<Sha256::Digest> out;
  const auto bytes = cache_files::read_file(history_path(executable, memo_dir));
  if (!bytes || bytes->size() % Sha256::kSize != 0) return out;
  for (std::size_t at = 0; at < bytes->size(); at += Sha256::kSize) {
    Sha256::Digest digest;
    std::memcpy(digest.data(), bytes->data() + at, digest.size());
    out.push_back(digest);
  }
  return out;
}

}  // namespace dovra_elf::cache_key
