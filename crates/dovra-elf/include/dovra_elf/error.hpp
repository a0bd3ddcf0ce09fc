// The error every fallible dovra_elf operation returns, and Result.
#pragma once

#include <version>
#if !defined(__cpp_lib_expected) || __cpp_lib_expected < 202202L
#error \
    "dovra_elf needs C++23's std::expected: GCC 12 or later with -std=c++23 (or gnu++23); clang 16 or later (-std=c++2b) with libstdc++ 12 needs -D__cpp_concepts=202002L as well"
#endif

#include <cstdint>
#include <dovra_elf/export.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace dovra_elf {

// A failed operating-system call: which call, on which path, and errno.
class DOVRA_ELF_API IoError {
 public:
  // `reason`, when given, says more than errno can (e.g. "not a regular file").
  IoError(int code, std::string operation, std::string path, std::string reason = {});

  [[nodiscard]] int code() const noexcept { return code_; }
  [[nodiscard]] std::string_view operation() const noexcept { return operation_; }
  [[nodiscard]] std::string_view path() const noexcept { return path_; }
  // The reason when there is one, else the system's own description of
  // `code`, e.g. "No such file or directory".
  [[nodiscard]] std::string message() const;
  // e.g. `read "/tmp/a.S": Is a directory (EISDIR)`
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  int code_;
  std::string operation_;
  std::string path_;
  std::string reason_;
};

// A malformed or unsupported object file: which file, which section (and
// where in it), and what is wrong. `message` is the whole text, e.g.
// "a.o:(.rela.text+0x18): symbol index past the symbol table (index 12, 5 symbols)";
// `reason` is its short fixed part ("symbol index past the symbol table").
struct ObjectError {
  ObjectError(std::string text) : message(std::move(text)) {}  // NOLINT: {"text"} converts
  ObjectError(std::string text, std::string in_file, std::uint32_t in_section, std::uint64_t at,
              std::string why)
      : message(std::move(text)),
        file(std::move(in_file)),
        section(in_section),
        offset(at),
        reason(std::move(why)) {}

  std::string message;
  std::string file;           // the object as its caller named it
  std::uint32_t section = 0;  // section header index; 0 for the file header or the whole file
  std::uint64_t offset = 0;   // byte offset of the entry at fault within that section
  std::string reason;
  friend bool operator==(const ObjectError&, const ObjectError&) = default;
};

// A malformed JSON document (a layout): which file, and where when the
// reader knows (line and column from 1; 0 when not known).
struct JsonError {
  JsonError(std::string text) : message(std::move(text)) {}  // NOLINT: {"text"} converts
  JsonError(std::string text, std::string in_file, std::uint64_t at_line, std::uint64_t at_column,
            std::string why)
      : message(std::move(text)),
        file(std::move(in_file)),
        line(at_line),
        column(at_column),
        reason(std::move(why)) {}

  std::string message;
  std::string file;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string reason;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// A tool that failed, such as a compiler: `message` says which and how it
// ended, e.g. "gcc exited with status 1"; `status` is its exit status (128 +
// the signal when killed; 0 for a failure that is not a run's, such as a
// remote store's reply); `output` is what it printed on standard error.
struct ToolError {
  ToolError(std::string text) : message(std::move(text)) {}  // NOLINT: {"text"} converts
  ToolError(std::string text, int exit_status, std::string error_output)
      : message(std::move(text)), status(exit_status), output(std::move(error_output)) {}

  std::string message;
  int status = 0;
  std::string output;
  friend bool operator==(const ToolError&, const ToolError&) = default;
};

// The library's one error type. Callers branch on kind(), never on text.
class DOVRA_ELF_API ElfError {
 public:
  enum class Kind : std::uint8_t { Io, Object, Json, Tool, Link };

  [[nodiscard]] static ElfError io(IoError error);
  [[nodiscard]] static ElfError io(int code, std::string operation, std::string path);
  [[nodiscard]] static ElfError object(ObjectError error);
  [[nodiscard]] static ElfError json(JsonError error);
  [[nodiscard]] static ElfError tool(std::string message);
  [[nodiscard]] static ElfError tool(ToolError error);
  [[nodiscard]] static ElfError link(std::string message);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  // The Tool or Link text, the reader's message, or the system's message.
  [[nodiscard]] std::string message() const;
  // Set only for Kind::Io.
  [[nodiscard]] const IoError* io_error() const noexcept { return std::get_if<IoError>(&payload_); }
  // Set only for Kind::Object and Kind::Json.
  [[nodiscard]] const ObjectError* object_error() const noexcept {
    return std::get_if<ObjectError>(&payload_);
  }
  [[nodiscard]] const JsonError* json_error() const noexcept { return std::get_if<JsonError>(&payload_); }
  // Set only for Kind::Tool.
  [[nodiscard]] const ToolError* tool_error() const noexcept { return std::get_if<ToolError>(&payload_); }
  // One line: the variant's name and its payload, e.g.
  // Link("relocation outside section").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ElfError&, const ElfError&) = default;

 private:
  struct Link {
    std::string text;
    friend bool operator==(const Link&, const Link&) = default;
  };
  using Payload = std::variant<IoError, ObjectError, JsonError, ToolError, Link>;

  explicit ElfError(Payload payload) : payload_(std::move(payload)) {}

  Payload payload_;
};

template <class T>
using Result = std::expected<T, ElfError>;

}  // namespace dovra_elf
