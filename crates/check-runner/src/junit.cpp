/*
 * Builds JUnit XML from the records along two paths. A run that reaches its end makes the elements
 * as strings, sent to a stream by junit() or collected by JunitFile, which writes a temporary file
 * and renames it over the target. The crash path may not allocate, so the constructor and ended()
 * prepare strings beforehand and write_at_crash() picks among them. `current_file` links the
 * signal handler to the live JunitFile: create() sets it; finish(), the crash path and the
 * destructor clear it.
 */
#include "junit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ostream>
#include <printable/printable.hpp>

#include "crash.hpp"

namespace check_runner {

namespace {

// Text for XML character data and attribute values, always well-formed XML
// 1.0: bytes that are not UTF-8 and characters XML cannot hold at all (most
// control characters, U+FFFE and U+FFFF) become U+FFFD.
std::string xml(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = printable::utf8_length(text.substr(i));
    // A length of 0 marks bytes that are not UTF-8. One byte is then taken all the same, so the
    // loop moves on and decoding starts again at the next byte.
    const std::string_view character = text.substr(i, std::max<std::size_t>(length, 1));
    i += character.size();
    if (length == 0 || character == "\xEF\xBF\xBE" || character == "\xEF\xBF\xBF") {
      out += kReplacement;
      continue;
    }
    switch (character[0]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Line breaks and tabs are written as references because an XML parser turns raw ones in an
      // attribute value into spaces.
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      case '\r': out += "&#13;"; break;
      // Where char is signed, the first byte of a multi-byte character is negative; without the
      // cast it would count as a control character and be replaced.
      default: out += static_cast<unsigned char>(character[0]) < 0x20 ? kReplacement : character;
    }
  }
  return out;
}

// A short text built without allocating, so that the fatal-signal handler
// can build it too.
class Text {
 public:
  Text& operator<<(std::string_view text) {
    // Text past the end of the buffer is cut off, not an error.
    const std::size_t n = std::min(text.size(), sizeof data_ - size_);
    std::copy_n(text.data(), n, data_ + size_);
    size_ += n;
    return *this;
  }
  Text& operator<<(std::uint64_t number) {
    const auto end = std::to_chars(data_ + size_, data_ + sizeof data_, number).ptr;
    size_ = static_cast<std::size_t>(end - data_);
    return *this;
  }
  // Seconds with six decimals.
  Text& operator<<(std::chrono::duration<double> elapsed) {
    // Whole microseconds, negative times taken as 0. 1.25 s is 1250000: the division gives "1",
    // then the units from 100000 down give 2, 5, 0, 0, 0, 0, so the text is 1.250000.
    const auto micros = static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), 0));
    *this << micros / 1000000 << ".";
    for (std::uint64_t unit = 100000; unit > 0; unit /= 10) *this << (micros / unit) % 10;
    return *this;
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  // count_attributes() needs the most room: 51 bytes of fixed text, three counts of up to 20
  // digits and a time of up to 20 characters make 131. Check this sum when an attribute is added,
  // as a longer text would be cut.
  char data_[160];
  std::size_t size_ = 0;
};

struct Counts {
  std::uint64_t tests = 0, failures = 0, skipped = 0;
};

Text count_attributes(const Counts& counts, std::chrono::duration<double> elapsed) {
  Text text;
  text << " tests=\"" << counts.tests << "\" failures=\"" << counts.failures << "\" errors=\"0\" skipped=\""
       << counts.skipped << "\" time=\"" << elapsed << "\"";
  return text;
}

// The document's start, through `emit(std::string_view)`.
template <class Emit>
void emit_head(const Emit& emit, std::string_view suite, const Counts& counts,
               std::chrono::duration<double> elapsed) {
  // There is one suite, so <testsuites> and <testsuite> carry the same name and totals. `suite`
  // goes out as it is and must already be escaped.
  const Text attributes = count_attributes(counts, elapsed);
  for (const std::string_view piece :
       {std::string_view("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\""), suite,
        std::string_view("\""), attributes.view(), std::string_view(">\n  <testsuite name=\""), suite,
        std::string_view("\""), attributes.view(), std::string_view(">\n")})
    emit(piece);
}

constexpr std::string_view kTail = "  </testsuite>\n</testsuites>\n";

// "    <testcase classname=... time=...", open for what follows.
std::string opening(const Record& r, std::string_view suite, std::chrono::duration<double> elapsed) {
  const std::string_view name = r.check->name;
  // The last "::" splits the name: "a::b::c" has the classname "a::b", and a name without "::"
  // takes the suite. The name attribute keeps the full name in both cases.
  const std::size_t split = name.rfind("::");
  const std::string_view classname = split == std::string_view::npos ? suite : name.substr(0, split);
  return "    <testcase classname=\"" + xml(classname) + "\" name=\"" + xml(name) + "\" file=\"" +
         xml(r.check->source_file) + "\" line=\"" + std::to_string(r.check->start_line) + "\" time=\"" +
         std::string((Text() << elapsed).view()) + '"';
}

// The <testcase> element of a record that ended or did not run.
std::string element(const Record& r, std::string_view suite) {
  const std::string open = opening(r, suite, r.outcome.elapsed);
  if (r.selection != Selection::Run)
    return open + ">\n      <skipped message=\"" + xml(r.reason()) + "\"/>\n    </testcase>\n";
  if (r.outcome.passed) return open + "/>\n";
  const std::string_view message = r.outcome.message;
  // The attribute gets the first line of the message and the body all of it. Without a newline
  // find() gives npos, and substr() then takes the whole message.
  return open + ">\n      <failure message=\"" + xml(message.substr(0, message.find('\n'))) +
         "\" type=\"failure\">" + xml(message) + "&#10;at " + xml(r.outcome.location) +
         "</failure>\n    </testcase>\n";
}

Counts counts_of(std::span<const Record> records) {
  Counts counts;
  for (const Record& r : records) {
    // Checks that were not selected are left out of the total too, so it matches the elements
    // written. One not selected, one ignored and three run with one failure give tests 4, skipped
    // 1, failures 1.
    if (r.selection == Selection::NotSelected) continue;
    ++counts.tests;
    if (r.selection != Selection::Run) ++counts.skipped;
    if (r.selection == Selection::Run && !r.outcome.passed) ++counts.failures;
  }
  return counts;
}

std::atomic<JunitFile*> current_file{nullptr};

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "out.xml" gives ".", "/out.xml" gives "/" and "ci/out.xml" gives "ci".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void junit(std::ostream& out, std::span<const Record> records, std::chrono::duration<double> elapsed,
           std::string_view suite) {
  const std::string suite_xml = xml(suite);
  emit_head([&](std::string_view piece) { out << piece; }, suite_xml, counts_of(records), elapsed);
  for (const Record& r : records)
    if (r.selection != Selection::NotSelected) out << element(r, suite);
  out << kTail;
}

// Runs before the workers start, so whatever the crash path needs is allocated here. A check that
// will run gets its opening, with time 0; one that is skipped gets its final element at once; one
// not selected keeps empty strings. The vectors are not resized later, which lets workers fill
// different indices without a lock.
JunitFile::JunitFile(const std::string& path, std::span<const Record> records, std::string_view suite)
    : path_(path),
      records_(records),
      suite_(suite),
      suite_xml_(xml(suite)),
      elements_(records.size()),
      openings_(records.size()),
      ended_(new std::atomic<bool>[records.size()] {}),
      at_crash_(records.size()) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].selection == Selection::Run) {
      openings_[i] = opening(records[i], suite, {});
    } else if (records[i].selection != Selection::NotSelected) {
      elements_[i] = element(records[i], suite);
    }
  }
}

std::expected<std::unique_ptr<JunitFile>, std::string> JunitFile::create(const std::string& path,
                                                                         std::span<const Record> records,
                                                                         std::string_view suite) {
  // A device or a FIFO at the name would be replaced by a file: refused.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(printable::shown(path) + " is not a regular file");
  std::unique_ptr<JunitFile> file(new JunitFile(path, records, suite));
  const std::size_t slash = path.rfind('/');
  // Beside the target, because rename() works only within one file system. "ci/out.xml" gives
  // "ci/.out.xml.XXXXXX", whose X's mkostemp() overwrites in place.
  file->temporary_ =
      directory_of(path) + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  file->fd_ = mkostemp(file->temporary_.data(), O_CLOEXEC);
  if (file->fd_ < 0)
    return std::unexpected("cannot create a file beside " + printable::shown(path) + ": " + strerror(errno));
  // The mask can be read only by setting it, so it is 0 for a moment for the whole process; do
  // this before other threads create files. A mask of 022 gives mode 0644.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(file->fd_, 0666 & ~mask);  // as any new file, not mkostemp's 0600
  // Last, so that the handler finds a file with its descriptor open.
  current_file.store(file.get());
  return file;
}

JunitFile::~JunitFile() {
  // Before the close, so that a later signal does not write to a closed descriptor.
  current_file.store(nullptr);
  if (fd_ >= 0) close(fd_);
  if (!put_in_place_) unlink(temporary_.c_str());
}

void JunitFile::ended(std::size_t index) {
  elements_[index] = element(records_[index], suite_);
  // The release store follows the element and the outcome. A handler on another thread that loads
  // true with acquire therefore sees both complete; stored earlier, the flag could expose a
  // half-built string.
  ended_[index].store(true, std::memory_order_release);
}

std::expected<void, std::string> JunitFile::finish(std::chrono::duration<double> elapsed) {
  // Unregistered first: a signal during the writing below would otherwise add a second document to
  // the same descriptor.
  current_file.store(nullptr);
  std::string document;
  emit_head([&](std::string_view piece) { document += piece; }, suite_xml_, counts_of(records_), elapsed);
  for (const std::string& e : elements_) document += e;
  document += kTail;
  // The order matters: the data is on disk before the name points to it, and a failure at any step
  // leaves the old file in place. The chain stops at the failing call, so errno is that call's.
  if (!write_fully(fd_, document) || fsync(fd_) != 0 || rename(temporary_.c_str(), path_.c_str()) != 0)
    return std::unexpected("cannot write " + printable::shown(path_) + ": " + strerror(errno));
  put_in_place_ = true;
  return {};
}

void JunitFile::finish_at_crash(int signal) noexcept {
  // The exchange hands the file to one caller, so two signals cannot both write it.
  if (JunitFile* file = current_file.exchange(nullptr)) file->write_at_crash(signal);
}

void JunitFile::write_at_crash(int signal) noexcept {
  // One look at each check, as the other workers may still end checks.
  Counts counts;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (r.selection == Selection::NotSelected) continue;
    ++counts.tests;
    if (r.selection != Selection::Run) {
      ++counts.skipped;
      continue;
    }
    State& s = at_crash_[i];
    // Ended is asked first: between ended() and set_running(nullptr) a finished check still stands
    // in its slot and would otherwise count as running. The state is kept because the totals are
    // written before the elements, and the second loop must agree with them.
    s = ended_[i].load(std::memory_order_acquire) ? State::Ended
        : is_running(r.check)                     ? State::Running
                                                  : State::NotStarted;
    if (s == State::NotStarted) ++counts.skipped;
    // The outcome is read only once the check is known to have ended; until then its worker may be
    // writing it. Three passed, one running and one not started give tests 5, failures 1, skipped
    // 1.
    if (s == State::Running || (s == State::Ended && !r.outcome.passed)) ++counts.failures;
  }
  const auto emit = [&](std::string_view piece) { write_fully(fd_, piece); };
  emit_head(emit, suite_xml_, counts, std::chrono::steady_clock::now() - started_);
  const char* abbreviation = sigabbrev_np(signal);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].selection == Selection::NotSelected) continue;
    if (records_[i].selection != Selection::Run || at_crash_[i] == State::Ended) {
      emit(elements_[i]);
      continue;
    }
    emit(openings_[i]);
    if (at_crash_[i] == State::NotStarted) {
      emit(">\n      <skipped message=\"not run: the process ended at a crash\"/>\n    </testcase>\n");
      continue;
    }
    for (const std::string_view piece :
         {std::string_view(">\n      <failure message=\"fatal: signal SIG"),
          std::string_view(abbreviation != nullptr ? abbreviation : "?"),
          std::string_view(" while running this check\" type=\"crash\"/>\n    </testcase>\n")})
      emit(piece);
  }
  emit(kTail);
  rename(temporary_.c_str(), path_.c_str());
}

}  // namespace check_runner
