// The dovra_elf library for Python: the same sources, in the shape Python
// users expect (bytes, os.PathLike, the buffer protocol, OSError).
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <dovra_elf/cache.hpp>
#include <dovra_elf/file.hpp>
#include <dovra_elf/lib.hpp>
#include <dovra_elf/link.hpp>
#include <dovra_elf/link_map.hpp>
#include <dovra_elf/toolchain.hpp>
#include <dovra_elf/walk.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Plain handles hold no counted reference of their own kind: module initialisation releases one
// into each and nothing gives it back. The types so live as long as the process, and no static
// destructor touches Python after the interpreter has ended.
py::handle link_error_type;  // dovra_elf.LinkError, a ValueError
py::handle tool_error_type;  // dovra_elf.ToolError

// Raises ToolError for a tool that ran and failed: its message, then what it
// printed on standard error, with `status` and `stderr` as attributes.
[[noreturn]] void raise_tool(const dovra_elf::ToolError& error) {
  // With no output the message stands alone; otherwise a colon and a line break join the two.
  std::string text = error.message;
  if (!error.output.empty()) text += ":\n" + error.output;
  // A tool may print bytes that are not UTF-8. With "replace" they become U+FFFD in the text,
  // where a strict decode would raise UnicodeDecodeError in place of the ToolError; the stderr
  // attribute below keeps the raw bytes.
  py::object exception = tool_error_type(py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
  exception.attr("status") = error.status;
  exception.attr("stderr") = py::bytes(error.output);
  // The exception is set as an object that already exists, so the attributes given above travel
  // with it. error_already_set then takes the pending error along, and pybind11 hands it back to
  // Python at the edge of the call.
  PyErr_SetObject(tool_error_type.ptr(), exception.ptr());
  throw py::error_already_set();
}

// Raises the Python form of `error`: the OSError subclass that matches its
// errno (FileNotFoundError, ...) for Io, ToolError for a tool that ran and
// failed, LinkError otherwise.
[[noreturn]] void raise(const dovra_elf::ElfError& error, std::optional<std::size_t> index = std::nullopt) {
  // The kinds are tried from the most specific on, and each branch throws, so the code below it
  // sees only what is left. The function makes Python objects, so the caller must hold the GIL.
  if (const dovra_elf::IoError* io = error.io_error()) {
    const std::string path(io->path());
    // Decoded as Python decodes file names, so bytes that are not valid in the file system's
    // encoding survive as surrogates and os.fsencode gives the same path back.
    py::object filename = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    // OSError picks its own subclass when called with an errno: ENOENT gives a FileNotFoundError.
    // That is why the type set below is read from the instance made here and not named outright.
    py::object exception =
        py::module_::import("builtins").attr("OSError")(io->code(), io->message(), filename);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
  }
  // A tool error whose status is 0 does not stop here: it goes on and is raised as a LinkError
  // with its message.
  if (const dovra_elf::ToolError* tool = error.tool_error(); tool != nullptr && tool->status != 0)
    raise_tool(*tool);
  py::object exception = link_error_type(error.message());
  if (index) exception.attr("index") = *index;
  PyErr_SetObject(link_error_type.ptr(), exception.ptr());
  throw py::error_already_set();
}

// Turns a library result into a value or a Python exception. The result is taken by value so that
// its content can be moved out, and for void there is nothing to return. As raise() needs the GIL,
// callers that release it do so in an inner block and unwrap after that block.
template <class T>
T unwrap(dovra_elf::Result<T> result) {
  if (!result) raise(result.error());
  if constexpr (!std::is_void_v<T>) return *std::move(result);
}

// A path as the file system sees it, from str, bytes or any os.PathLike.
std::filesystem::path fs_path(const py::object& source) {
  // os.fsencode calls __fspath__ where there is one and raises TypeError for what is no path, such
  // as an int. It may run Python code, so paths are converted before a lock is taken or the GIL
  // released.
  const py::bytes encoded = py::module_::import("os").attr("fsencode")(source);
  return std::filesystem::path(std::string(encoded));
}

// The inverse of fs_path. Library paths go to Python through this and not through pybind11's own
// string conversion, which decodes strict UTF-8 and would raise for a file name in other bytes.
py::str fs_str(const std::string& path) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

py::bytes digest_bytes(const dovra_elf::Sha256::Digest& digest) {
  return py::bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// A writable, contiguous view of any object with the buffer protocol
// (bytearray, a memoryview slice, mmap, array), released when it goes.
class WritableBuffer {
 public:
  // When this throws, the object was never built and its destructor does not run, so
  // PyBuffer_Release is called just for views that were really taken.
  explicit WritableBuffer(const py::object& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
      // Python's own error is dropped for one that names the type passed. It must be cleared
      // first, as the calls that build the message must not run with an error pending.
      PyErr_Clear();
      throw py::type_error("a writable, contiguous buffer is needed (such as bytearray), not " +
                           std::string(py::str(py::type::of(object).attr("__name__"))));
    }
  }
  // A copy would release the same view a second time.
  WritableBuffer(const WritableBuffer&) = delete;
  WritableBuffer& operator=(const WritableBuffer&) = delete;
  // While the view is held a bytearray refuses to be resized, so the pointer stays good even with
  // the GIL released. The release itself needs the GIL, so this object must outlive any
  // gil_scoped_release in its scope.
  ~WritableBuffer() { PyBuffer_Release(&view_); }

  std::span<std::uint8_t> bytes() {
    return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// The bytes of a C-contiguous buffer, as hashlib takes them: a str is refused
// (TypeError), and so is a strided or reversed view (BufferError), whose
// bytes do not lie in one run.
class ReadableBuffer {
 public:
  explicit ReadableBuffer(const py::handle& object) {
    // A str has no buffer and would be refused below as well; testing first gives a message that
    // tells the caller to encode it.
    if (PyUnicode_Check(object.ptr()) != 0) throw py::type_error("Strings must be encoded before hashing");
    // PyBUF_SIMPLE asks for one run of bytes without shape or strides, so an exporter that cannot
    // give that must fail. Its error is passed on as it is, unlike in WritableBuffer.
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ReadableBuffer(const ReadableBuffer&) = delete;
  ReadableBuffer& operator=(const ReadableBuffer&) = delete;
  ~ReadableBuffer() { PyBuffer_Release(&view_); }

  std::span<const std::uint8_t> bytes() const {
    // len counts bytes and not items: an array of four 4-byte integers gives 16, and the whole of
    // it is read.
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// pybind11 hands an object made by __new__ alone over as raw memory (which
// may still hold a freed object's bytes), so the constructed ones are
// registered (under the GIL) and any other is refused before it is touched.
template <class T>
class Registered {
 public:
  // Registration is by address and comes with construction, so it covers each object whose C++
  // constructor ran, however it was made.
  Registered() { live().insert(this); }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  // The address must leave the set with the object. Otherwise a later one made by __new__ alone at
  // the same place would pass check().
  ~Registered() { live().erase(this); }

  // Raises TypeError unless this object's __init__ ran.
  void check(const char* type_name) const {
    // Only the value of the pointer is looked up and no member is read, so the test can be made on
    // raw memory.
    if (!live().contains(this))
      throw py::type_error(std::string("this dovra_elf.") + type_name +
                           " was made by __new__ without __init__; make one with dovra_elf." + type_name +
                           "()");
  }

 private:
  static std::unordered_set<const Registered*>& live() {
    static auto* const objects = new std::unordered_set<const Registered*>;  // outlives every object
    return *objects;
  }
};

// A library object as Python threads share it. Walks run with the GIL
// released, so each object has a lock of its own.
template <class T>
class Shared : public Registered<Shared<T>> {
 public:
  // The mutex makes a Shared impossible to copy or move, so the bindings build each one in place
  // with make_unique and hand over the pointer.
  explicit Shared(T value = T()) : value_(std::move(value)) {}

  // The value, locked for this thread; while another thread uses it, waits
  // with the GIL released.
  class Used {
   public:
    // The first try keeps the GIL, which costs little when the lock is free. If it is taken, the
    // GIL must go before blocking: the holder may be waiting for the GIL to finish its call, as
    // feed() does after a long update, and the two threads would wait for each other for good.
    explicit Used(Shared& shared) : value_(shared.value_), lock_(shared.mutex_, std::try_to_lock) {
      if (lock_.owns_lock()) return;
      py::gil_scoped_release unlocked;
      lock_.lock();
    }
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

   private:
    T& value_;
    std::unique_lock<std::mutex> lock_;
  };

  // The check comes before the mutex is touched, which in an object without __init__ is raw
  // memory. The lock lasts as long as the Used returned: to the end of the scope when it is named,
  // to the end of the full expression when it is a temporary. A second use() of the same object by
  // the same thread in that time would block forever.
  Used use(const char* type_name) {
    this->check(type_name);
    return Used(*this);
  }

 private:
  T value_;
  std::mutex mutex_;
};

using SharedSha256 = Shared<dovra_elf::Sha256>;
using SharedVisitedSet = Shared<dovra_elf::VisitedSet>;

// Below this, releasing the GIL costs more than hashing (hashlib's threshold).
constexpr std::size_t kReleaseGilAbove = 2048;

void feed(SharedSha256& digest, const py::handle& data) {
  // The buffer is taken before the lock because taking it can run the exporter's code, and it is
  // released after the lock as the first of the locals.
  const ReadableBuffer buffer(data);
  const auto used = digest.use("Sha256");
  // A buffer of exactly 2048 bytes is still hashed with the GIL held; 2049 bytes are the first to
  // go on below.
  if (buffer.bytes().size() <= kReleaseGilAbove) return used->update(buffer.bytes());
  // Declared last so that it ends first: the GIL is back before the digest is unlocked and before
  // the buffer view is released, which needs it.
  py::gil_scoped_release unlocked;
  used->update(buffer.bytes());
}

// Include directories: a sequence of paths. A str or bytes is refused, as it
// would be taken one character (or byte) at a time.
std::vector<std::filesystem::path> directories(const py::object& include_dirs) {
  if (py::isinstance<py::str>(include_dirs) || py::isinstance<py::bytes>(include_dirs) ||
      PyByteArray_Check(include_dirs.ptr()) != 0)
    throw py::type_error("include_dirs takes a sequence of paths, not a single " +
                         std::string(py::str(py::type::of(include_dirs).attr("__name__"))) +
                         "; write include_dirs=[path]");
  std::vector<std::filesystem::path> out;
  // Any iterable will do and is read once. The iterator only lends each item, so a counted
  // reference is taken for the conversion, and an empty iterable gives no directories.
  for (const py::handle dir : py::iter(include_dirs))
    out.push_back(fs_path(py::reinterpret_borrow<py::object>(dir)));
  return out;
}

// One walk with the GIL released: threads fingerprint in parallel.
dovra_elf::Sha256::Digest fingerprint_source(const py::object& source, const py::object& include_dirs) {
  // Both arguments become C++ values here, as no Python object may be touched once the GIL is
  // released below.
  const std::filesystem::path path = fs_path(source);
  const dovra_elf::IncludeSearch search{directories(include_dirs), {}};
  dovra_elf::Sha256 digest;
  dovra_elf::VisitedSet visited;
  dovra_elf::Result<void> walked;
  {
    py::gil_scoped_release unlocked;
    walked = dovra_elf::hash_local_source(digest, path, visited, search);
  }
  // A failed walk raises here, before finalize(), so the hash of a half-read tree is not returned.
  unwrap(std::move(walked));
  return digest.finalize();
}

// What walk() returns: a struct sequence, as os.stat_result is, whose tuple
// is (fingerprint, files) as it always was; the includes found nowhere and the
// directories to watch are attributes beyond it.
PyStructSequence_Field walk_fields[] = {
    {"fingerprint", "the SHA-256 of the source and its local includes, as fingerprint() gives it"},
    {"files", "the canonical path of every file read, in the order read"},
    {"missing", "a MissingInclude for each include line found nowhere"},
    {"watched",
     "the canonical directories where creating a file could change the walk (the nearest existing "
     "directory above every path tried in vain); a depfile names them beside the files"},
    {nullptr, nullptr}};
// The last number is how many fields the tuple shows, so len() is 2 and two names unpack it, while
// missing and watched are reached by name. The order of walk_fields is the order in which walk()
// must pass its items.
PyStructSequence_Desc walk_desc = {
    "dovra_elf.Walk",
    "What walk() found: (fingerprint, files) as a tuple, with missing and watched as attributes.",
    walk_fields, 2};

PyStructSequence_Field missing_fields[] = {{"includer", "the including file, as the walk reached it"},
                                           {"name", "the name on the include line"},
                                           {"looked_for", "every path tried, in search order"},
                                           {nullptr, nullptr}};
// All three fields are part of the tuple here, in the order walk() fills them.
PyStructSequence_Desc missing_desc = {
    "dovra_elf.MissingInclude", "An include line whose name resolved nowhere, and where it was looked for.",
    missing_fields, 3};

py::handle walk_type;     // dovra_elf.Walk
py::handle missing_type;  // dovra_elf.MissingInclude

// The new type's reference is handed on as a bare handle and kept for the life of the process, so
// the type stays valid even if its name is deleted from the module.
py::handle struct_sequence_type(PyStructSequence_Desc& desc) {
  PyTypeObject* type = PyStructSequence_NewType(&desc);
  if (type == nullptr) throw py::error_already_set();
  return reinterpret_cast<PyObject*>(type);
}

// A struct sequence of `type` holding `items`, in field order.
py::object struct_sequence(py::handle type, std::initializer_list<py::object> items) {
  // The new object starts with empty slots, those beyond the visible tuple included, so the caller
  // has to pass an item for each field of the type: four for a Walk, three for a MissingInclude.
  auto out =
      py::reinterpret_steal<py::object>(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type.ptr())));
  if (!out) throw py::error_already_set();
  Py_ssize_t i = 0;
  // PyStructSequence_SetItem takes over a reference, while the list still owns its own and drops
  // it at the end. inc_ref() supplies the extra one; without it the item would be freed while the
  // result still points to it.
  for (const py::object& item : items) PyStructSequence_SetItem(out.ptr(), i++, item.inc_ref().ptr());
  return out;
}

template <class Strings>
py::list fs_strs(const Strings& paths) {
  py::list out;
  for (const std::string& path : paths) out.append(fs_str(path));
  return out;
}

py::object walk(const py::object& source, const py::object& include_dirs) {
  // The path and directories are plain C++ values from here on, so the walk below can run without
  // the GIL.
  const std::string path = fs_path(source).string();
  const std::vector<std::filesystem::path> dirs = directories(include_dirs);
  dovra_elf::Walked walked;
  {
    py::gil_scoped_release unlocked;
    walked = dovra_elf::walk_source(path, dirs);
  }
  // The error comes as a field of the result and not as a Result, so it is tested by hand. What
  // the walk had gathered by then is dropped.
  if (walked.error) raise(*walked.error);
  py::list missing;
  for (const dovra_elf::MissingInclude& m : walked.missing)
    missing.append(
        struct_sequence(missing_type, {fs_str(m.includer), fs_str(m.name), fs_strs(m.looked_for)}));
  return struct_sequence(
      walk_type, {digest_bytes(walked.fingerprint), fs_strs(walked.files), missing, fs_strs(walked.watched)});
}

// A sequence of str; a single str is refused, as it would be taken one
// character at a time.
std::vector<std::string> strings(const py::object& items, const char* what) {
  // `what` is the argument's name as the caller wrote it, used in both messages.
  if (py::isinstance<py::str>(items) || py::isinstance<py::bytes>(items))
    throw py::type_error(std::string(what) + " takes a sequence of str, not a single " +
                         std::string(py::str(py::type::of(items).attr("__name__"))));
  std::vector<std::string> out;
  for (const py::handle item : py::iter(items)) {
    // The type is tested because pybind11's conversion to std::string takes bytes as well as str.
    // The accepted str is stored as UTF-8.
    if (!py::isinstance<py::str>(item))
      throw py::type_error(std::string(what) + " takes a sequence of str, and holds a " +
                           std::string(py::str(py::type::of(item).attr("__name__"))));
    out.push_back(item.cast<std::string>());
  }
  return out;
}

// C++ cannot list an enum's names, so they are written out here. The loop in the module's
// initialisation copies this table into RELOCATION_TYPES, and a type that is not in it does not
// appear there.
constexpr std::pair<const char*, dovra_elf::RelocationType> kRelocationTypes[] = {
    {"R_OSTREL_NONE", dovra_elf::R_OSTREL_NONE},
    {"R_OSTREL_8", dovra_elf::R_OSTREL_8},
    {"R_OSTREL_16", dovra_elf::R_OSTREL_16},
    {"R_OSTREL_IMM20", dovra_elf::R_OSTREL_IMM20},
    {"R_OSTREL_32", dovra_elf::R_OSTREL_32},
    {"R_OSTREL_64", dovra_elf::R_OSTREL_64},
    {"R_OSTREL_IMAGE16_S2", dovra_elf::R_OSTREL_IMAGE16_S2},
    {"R_OSTREL_IMM18_S2", dovra_elf::R_OSTREL_IMM18_S2},
    {"R_OSTREL_IMM19_S2", dovra_elf::R_OSTREL_IMM19_S2},
    {"R_OSTREL_RUN", dovra_elf::R_OSTREL_RUN},
    {"R_OSTREL_16_S3", dovra_elf::R_OSTREL_16_S3},
    {"R_OSTREL_16_S4", dovra_elf::R_OSTREL_16_S4},
    {"R_OSTREL_16_S5", dovra_elf::R_OSTREL_16_S5},
    {"R_OSTREL_IMM21", dovra_elf::R_OSTREL_IMM21},
};

}  // namespace

// The image linker: link(objects, ...) reads the objects (and a layout) through
// Python's open(), links with the GIL released, and raises ObjectError,
// LayoutError or LinkError (each a ValueError) with the error's fields.
namespace linking {

// Both are set by bind() while the module is being imported, before Python can call link().
py::handle object_error_type;  // dovra_elf.ObjectError
py::handle layout_error_type;  // dovra_elf.LayoutError

// Object and layout errors get their own types here and the rest goes to raise(), which tells
// OSError, ToolError and LinkError apart. The exception's text is the whole message; the
// attributes give its parts, so a caller need not take the text apart.
[[noreturn]] void raise_link(const dovra_elf::ElfError& error) {
  const auto raise_as = [&](py::handle type, const py::dict& fields) {
    py::object exception = type(error.message());
    for (const auto& [key, value] : fields) exception.attr(key) = value;
    PyErr_SetObject(type.ptr(), exception.ptr());
    throw py::error_already_set();
  };
  if (const dovra_elf::ObjectError* e = error.object_error())
    raise_as(object_error_type, py::dict(py::arg("file") = fs_str(e->file), py::arg("section") = e->section,
                                         py::arg("offset") = e->offset, py::arg("reason") = e->reason));
  if (const dovra_elf::JsonError* e = error.json_error())
    raise_as(layout_error_type, py::dict(py::arg("file") = fs_str(e->file), py::arg("line") = e->line,
                                         py::arg("column") = e->column, py::arg("reason") = e->reason));
  raise(error);
}

// A path given as str, bytes or os.PathLike, and nothing else: an int would
// be taken by open() as a descriptor of the caller's.
std::filesystem::path path_argument(const py::handle& path, const char* what) {
  if (!py::isinstance<py::str>(path) && !py::isinstance<py::bytes>(path) && !py::hasattr(path, "__fspath__"))
    throw py::type_error(std::string(what) + " takes str, bytes or os.PathLike, not " +
                         std::string(py::str(py::type::of(path).attr("__name__"))));
  // Converted once, and this one result is what is checked and returned. The bytes keep their full
  // length through std::string, so a NUL in the middle is still there to be found.
  std::filesystem::path read = fs_path(py::reinterpret_borrow<py::object>(path));
  // The system would read the name only up to the NUL, a file other than the one named.
  if (read.native().find('\0') != std::string::npos)
    throw py::value_error(std::string(what) + ": embedded null byte in " + std::string(py::repr(path)));
  return read;
}

// The bytes of a regular file, read by the library's checked reader with the
// GIL released: a device or a FIFO is refused before a byte is read.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  // Declared outside the block so that it outlives it: the file is read without the GIL, and a
  // failure is raised after the GIL is back.
  dovra_elf::Result<std::vector<std::uint8_t>> bytes;
  {
    py::gil_scoped_release unlocked;
    bytes = dovra_elf::read_regular_file(path.native());
  }
  return unwrap(std::move(bytes));
}

// What link() takes besides the objects, as the link command's options.
struct LinkArguments {
  // The binding of link() fills this struct by position, so a field added or moved here must be
  // added or moved there too. An empty base is not the same as 0: it is passed on as no base
  // given.
  std::optional<std::uint32_t> base;
  // A Python object among C++ values: the struct may be made, copied and destroyed only with the
  // GIL held.
  py::object layout;
  std::optional<std::uint16_t> machine;
  std::map<std::string, std::uint64_t> defsyms;
  std::optional<std::string> entry;
  bool gc_sections = false;
  std::vector<std::string> keep;
  std::vector<std::string> undefined;
  std::size_t error_limit = 20;
};

// A map link() writes, as the command's --map, -Map or --html-map writes it.
struct MapFile {
  // The keyword's name, for messages. It points to a string literal, so it needs no owner.
  const char* argument;
  std::filesystem::path path;
  std::string (*write)(const dovra_elf::Image&, std::string_view image_name);
};

// The maps asked for, as link() takes them.
struct MapArguments {
  // Filled by position in the binding of link(). All four have the same type, so a changed order
  // would still compile and write the maps to each other's paths.
  py::object json, text, html, image_name;
};

// The maps asked for and the name they give the image (the command's -o).
struct Maps {
  std::vector<MapFile> files;
  std::string image_name;
};

// Called first in link(), so that a wrong map argument is reported before a file is opened.
Maps maps_asked(const MapArguments& arguments) {
  Maps maps;
  // The tuples hold pointers to the arguments, not copies. Their order is the order in which the
  // maps are written, and the first one asked for is the one named when image_name is lacking.
  for (const auto& [argument, path, write] : {std::tuple{"map", &arguments.json, &dovra_elf::map_json},
                                              std::tuple{"text_map", &arguments.text, &dovra_elf::map_text},
                                              std::tuple{"html_map", &arguments.html, &dovra_elf::map_html}})
    if (!path->is_none()) maps.files.push_back({argument, path_argument(*path, argument), write});
  // Without a map, image_name is not looked at, so passing it alone is no error.
  if (maps.files.empty()) return maps;
  if (arguments.image_name.is_none())
    throw py::type_error(std::string(maps.files.front().argument) +
                         " needs image_name, the name the map gives the image");
  maps.image_name = path_argument(arguments.image_name, "image_name").string();
  return maps;
}

// Whether two paths name one file: the same inode when both exist, else the
// same path once the links of its existing part are resolved.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code failed;
  // Comparing inodes finds what paths cannot show: two hard links to one file have different
  // canonical paths. A failure to look at a path counts as not existing and leads to the
  // comparison of paths below.
  if (std::filesystem::exists(a, failed) && std::filesystem::exists(b, failed))
    return std::filesystem::equivalent(a, b, failed);
  // A map usually does not exist yet. weakly_canonical resolves the part that does and tidies the
  // rest as text, so with an existing directory out, out/../m.json equals m.json. The path is made
  // absolute first, because a relative one whose parts do not exist could stay relative and differ
  // from its absolute spelling.
  const auto resolved = [](const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path, ignored), ignored);
  };
  return resolved(a) == resolved(b);
}

// repr adds the quotes and escapes control characters and the surrogates of undecodable bytes, so
// the text can go into a message as UTF-8.
std::string quoted(const std::filesystem::path& path) {
  return py::repr(fs_str(path.string()));
}

// Refuses, before anything is written, a map that is an input, which writing
// it would destroy, or that another map names, which would lose one of them.
void check_map_files(const std::vector<MapFile>& maps, const std::vector<std::filesystem::path>& inputs) {
  // Each map is held against each input, the layout among them, and against the maps before it, so
  // each pair is tested once: with three maps, 1 with 0, 2 with 0 and 2 with 1. The earlier map is
  // named first in the message.
  for (std::size_t i = 0; i < maps.size(); ++i) {
    for (const std::filesystem::path& input : inputs)
      if (same_file(maps[i].path, input))
        throw py::value_error(std::string(maps[i].argument) + " " + quoted(maps[i].path) + " is the input " +
                              quoted(input));
    for (std::size_t j = 0; j < i; ++j)
      if (same_file(maps[i].path, maps[j].path))
        throw py::value_error(std::string(maps[j].argument) + " and " + maps[i].argument +
                              " name the same file, " + quoted(maps[i].path));
  }
}

// Each map replaced in one step, as the command replaces it: left untouched
// when it holds these bytes already.
void write_maps(const Maps& maps, const dovra_elf::Image& image) {
  // The maps are written one after another. If one fails, its error is raised at once: those
  // before it stay written and those after it are not begun.
  for (const MapFile& map : maps.files) {
    const std::string text = map.write(image, maps.image_name);
    dovra_elf::Result<void> written;
    {
      // The text was made with the GIL held; just the file's replacement runs without it, using no
      // Python object.
      py::gil_scoped_release unlocked;
      written = dovra_elf::replace_file(map.path.native(),
                                        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                        {.unless_identical = true});
    }
    unwrap(std::move(written));
  }
}

// machine= as the command's --machine warns of it: relocation numbers are
// still read as Ostrel's, so another machine's objects make a wrong image, and
// Ostrel's own number changes nothing. A UserWarning, which Python shows by
// default: it is about the image this call makes, where a DeprecationWarning,
// hidden outside __main__, would be about the argument's future.
void warn_machine(std::uint16_t machine) {
  const std::string text =
      machine == dovra_elf::kOstrelMachine
          ? "machine=" + std::to_string(machine) + " is Ostrel's own, which link() accepts without it"
          : "machine=" + std::to_string(machine) +
                ": relocation numbers are read as Ostrel's, whatever the objects' machine";
  // The result is not 0 when the caller's filters turn warnings into errors. The exception is then
  // already set and is passed on, which stops the link before a file is read. Level 1 points the
  // warning at the Python line that called link().
  if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

dovra_elf::Image link(const py::iterable& objects, const LinkArguments& arguments,
                      const MapArguments& map_arguments) {
  // The order of the steps is a promise to the caller: arguments first, then the warning, the
  // layout, the objects and the test for clashing files, then the link and last the maps. Nothing
  // is written before the link has succeeded, so a failed one leaves old maps as they were.
  const Maps maps = maps_asked(map_arguments);
  if (arguments.machine) warn_machine(*arguments.machine);
  std::vector<std::filesystem::path> read;  // every file the link reads
  const py::object& layout = arguments.layout;
  dovra_elf::LinkOptions options;
  options.base = arguments.base;
  options.machine = arguments.machine;
  options.entry = arguments.entry;
  options.gc_sections = arguments.gc_sections;
  options.keep = arguments.keep;
  options.undefined = arguments.undefined;
  options.error_limit = arguments.error_limit;
  // defsyms is a std::map, so the definitions arrive sorted by name whatever the order of the
  // Python dict.
  for (const auto& [name, value] : arguments.defsyms) options.definitions.push_back({name, value});
  if (!layout.is_none()) {
    const std::filesystem::path path = path_argument(layout, "layout");
    read.push_back(path);
    const std::vector<std::uint8_t> text = read_file(path);
    // The path goes along with the text so that a LayoutError can say which file the line and
    // column belong to.
    auto parsed = dovra_elf::parse_layout(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), path.string());
    if (!parsed) raise_link(parsed.error());
    options.layout = std::move(*parsed);
  }
  std::vector<std::vector<std::uint8_t>> contents;
  std::vector<std::string> names;
  // The iterable is read once, so a generator will do, and each file is read before the next item
  // is asked for. The name and the bytes are added in the same turn and so share an index.
  for (const py::handle object : objects) {
    const std::filesystem::path path = path_argument(object, "link() objects");
    names.push_back(path.string());
    read.push_back(path);
    contents.push_back(read_file(path));
  }
  // This has to wait until the loop above has ended, as a generator's later items may name a file
  // that a map would overwrite.
  check_map_files(maps.files, read);
  // Built after both vectors have stopped growing, as growth could move the strings and vectors
  // the inputs are made from. contents and names stay in scope until the link is done.
  std::vector<dovra_elf::LinkInput> inputs;
  for (std::size_t i = 0; i < contents.size(); ++i) inputs.push_back({names[i], contents[i]});
  dovra_elf::Result<dovra_elf::Image> image;
  {
    // From here to the end of the block nothing of Python may be touched: the link sees inputs and
    // options, which hold C++ values alone, and not `arguments`, whose layout is a Python object.
    py::gil_scoped_release unlocked;
    image = dovra_elf::link(inputs, options);
  }
  if (!image) raise_link(image.error());
  write_maps(maps, *image);
  return *std::move(image);
}

// Sets the docstring of an exception type made by py::exception.
void document(py::handle type, const char* doc) {
  type.attr("__doc__") = doc;
}

// Runs during import, after the module has made LinkError. The classes come before link() because
// pybind11 writes a function's signature when it is defined, and a type not yet registered would
// show under its C++ name.
void bind(py::module_& m) {
  // release() gives the reference to the handle for good, as for LinkError. py::exception with
  // void makes the Python type and adds it to the module, with no C++ exception behind it.
  object_error_type = py::exception<void>(m, "ObjectError", PyExc_ValueError).release();
  document(
      object_error_type,
      "A malformed ELF object (a ValueError): file, section (index), offset and reason say where and why.");
  layout_error_type = py::exception<void>(m, "LayoutError", PyExc_ValueError).release();
  document(layout_error_type,
           "A malformed layout file (a ValueError): file, line, column and reason say where and why.");
  // Here and below, members that hold a file's name go through fs_str, while def_readonly would
  // decode them as strict UTF-8 and raise for other bytes.
  py::class_<dovra_elf::PlacedSection>(m, "PlacedSection", "An input section as the link placed it.")
      .def_property_readonly(
          "file", [](const dovra_elf::PlacedSection& s) { return fs_str(s.file); }, "the object it came from")
      .def_readonly("name", &dovra_elf::PlacedSection::name, "the section's name")
      .def_readonly("address", &dovra_elf::PlacedSection::address, "where it starts in the image")
      .def_readonly("size", &dovra_elf::PlacedSection::size, "its size in bytes")
      .def_readonly("orphan", &dovra_elf::PlacedSection::orphan, "whether no rule of the layout took it");
  py::class_<dovra_elf::RemovedSection>(m, "RemovedSection", "An input section garbage collection removed.")
      .def_property_readonly(
          "file", [](const dovra_elf::RemovedSection& s) { return fs_str(s.file); }, "the object it came from")
      .def_readonly("name", &dovra_elf::RemovedSection::name, "the section's name")
      .def_readonly("size", &dovra_elf::RemovedSection::size, "its size in bytes");
  // A member that is a vector becomes a new Python list each time it is read, so appending to
  // section.inputs changes that list and not the image.
  py::class_<dovra_elf::OutputSection>(m, "OutputSection",
                                       "A section of the image and the inputs placed in it.")
      .def_readonly("name", &dovra_elf::OutputSection::name, "the section's name")
      .def_readonly("address", &dovra_elf::OutputSection::address, "where it starts in the image")
      .def_readonly("size", &dovra_elf::OutputSection::size, "its size in bytes")
      .def_readonly("inputs", &dovra_elf::OutputSection::inputs, "the PlacedSection of each input, in order")
      .def_readonly("region", &dovra_elf::OutputSection::region, "the memory region it lies in, '' without")
      .def_readonly("load_region", &dovra_elf::OutputSection::load_region,
                    "the memory region its bytes are loaded in, '' without")
      .def_readonly("load_address", &dovra_elf::OutputSection::load_address,
                    "where its bytes lie in the image: its address unless a load region says");
  py::class_<dovra_elf::RegionUse>(m, "RegionUse", "A memory region of the layout and how full it is.")
      .def_readonly("name", &dovra_elf::RegionUse::name, "the region's name")
      .def_readonly("origin", &dovra_elf::RegionUse::origin, "its first address")
      .def_readonly("length", &dovra_elf::RegionUse::length, "its size in bytes")
      .def_readonly("used", &dovra_elf::RegionUse::used,
                    "bytes from its origin to the end of what lies in it")
      .def_readonly("attributes", &dovra_elf::RegionUse::attributes, "as the layout gives them");
  py::class_<dovra_elf::Extraction>(m, "Extraction", "An archive member that joined the link, and why.")
      .def_property_readonly(
          "member", [](const dovra_elf::Extraction& e) { return fs_str(e.member); },
          "the member, 'libk.a(g.o)'")
      .def_readonly("symbol", &dovra_elf::Extraction::symbol,
                    "the symbol it was wanted for ('' for a whole archive)")
      .def_property_readonly(
          "wanted_by", [](const dovra_elf::Extraction& e) { return fs_str(e.wanted_by); },
          "the object that referred to it, or the option ('-u', '--entry', '--keep')");
  py::class_<dovra_elf::LinkedSymbol>(m, "LinkedSymbol", "A symbol of the linked image.")
      .def_readonly("name", &dovra_elf::LinkedSymbol::name, "the symbol's name")
      .def_readonly("address", &dovra_elf::LinkedSymbol::address, "its address in the image")
      .def_property_readonly(
          "file", [](const dovra_elf::LinkedSymbol& s) { return fs_str(s.file); },
          "the object that defined it")
      .def_readonly("weak", &dovra_elf::LinkedSymbol::weak, "whether its definition is weak")
      .def_readonly("size", &dovra_elf::LinkedSymbol::size, "its st_size")
      .def_readonly("type", &dovra_elf::LinkedSymbol::type, "its STT_ type: 0 none, 1 object, 2 function");
  // An optional member such as entry reads as None when it is empty, through the conversions of
  // pybind11/stl.h.
  py::class_<dovra_elf::Image>(m, "Image", "A flat image linked by link().")
      .def_readonly("base", &dovra_elf::Image::base, "the address the image is linked at")
      .def_readonly("machine", &dovra_elf::Image::machine, "the ELF machine of its objects")
      .def_property_readonly(
          "bytes",
          [](const dovra_elf::Image& image) {
            // The contents are copied into a new bytes object each time the attribute is read, so
            // a caller that needs them often should keep the result.
            return py::bytes(reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size());
          },
          "the image's contents")
      .def_readonly("sections", &dovra_elf::Image::sections, "its OutputSections")
      .def_readonly("symbols", &dovra_elf::Image::symbols, "its LinkedSymbols")
      .def_readonly("entry", &dovra_elf::Image::entry, "the entry's LinkedSymbol, None without `entry`")
      .def_readonly("removed", &dovra_elf::Image::removed,
                    "the RemovedSection of each section gc_sections removed, in input order")
      .def_readonly("regions", &dovra_elf::Image::regions,
                    "the RegionUse of each memory region of the layout")
      .def_readonly("extracted", &dovra_elf::Image::extracted,
                    "the Extraction of each archive member that joined, in order");
  m.def(
      "link",
      [](const py::iterable& objects, std::optional<std::uint32_t> base, const py::object& layout,
         std::optional<std::uint16_t> machine, const std::map<std::string, std::uint64_t>& defsyms,
         std::optional<std::string> entry, bool gc_sections, const py::object& keep,
         const py::object& undefined, std::size_t error_limit, const py::object& map,
         const py::object& text_map, const py::object& html_map, const py::object& image_name) {
        // Initialisers in braces run from left to right, so a bad `keep` is reported before a bad
        // `undefined`, and both before link() looks at a map or a file. The values stand in the
        // order of the fields of LinkArguments and MapArguments.
        return link(objects,
                    {base, layout, machine, defsyms, std::move(entry), gc_sections, strings(keep, "keep"),
                     strings(undefined, "undefined"), error_limit},
                    {map, text_map, html_map, image_name});
      },
      "Links ELF relocatable objects (paths) into a flat Image at `base`, placed as `layout` (a layout file) "
      "says, with `defsyms` defining symbols. `entry` names the entry symbol (Image.entry); `gc_sections` "
      "keeps only the sections reachable from it, from the `keep` symbols' sections and from layout rules "
      "marked keep (Image.removed lists the others). `undefined` names symbols an archive member joins to "
      "define "
      "(-u); every undefined symbol and duplicate is reported at once, up to `error_limit` (0: all). "
      "`machine` accepts objects of that e_machine instead of Ostrel's, with a UserWarning: their relocation "
      "numbers are still read as Ostrel's. After a "
      "successful link, writes the map as JSON to "
      "`map`, as text to `text_map` and as an HTML page to `html_map` (paths), the bytes `dovra-elf link` "
      "writes for --map, -Map and --html-map with `-o image_name`. Raises ObjectError, LayoutError, "
      "LinkError or an OSError.",
      py::arg("objects"), py::kw_only(), py::arg("base") = std::nullopt, py::arg("layout") = py::none(),
      py::arg("machine") = std::nullopt, py::arg("defsyms") = std::map<std::string, std::uint64_t>{},
      py::arg("entry") = std::nullopt, py::arg("gc_sections") = false, py::arg("keep") = py::tuple(),
      py::arg("undefined") = py::tuple(), py::arg("error_limit") = 20, py::arg("map") = py::none(),
      py::arg("text_map") = py::none(), py::arg("html_map") = py::none(), py::arg("image_name") = py::none());
}

}  // namespace linking

namespace {

// A KernelCache: one cache, shared with the Toolchains made over it, and the
// lock every use takes.
struct KernelCache : Registered<KernelCache> {
  explicit KernelCache(std::shared_ptr<dovra_elf::Cache> made) : cache(std::move(made)) {}
  // Shared ownership, as a Toolchain holds the same cache in its own toolchain member.
  std::shared_ptr<dovra_elf::Cache> cache;
  // Belongs to this object and not to the cache, so a Toolchain has to come through the
  // KernelCache to take it.
  std::mutex lock;
};

// The cache of a KernelCache whose __init__ ran.
dovra_elf::Cache& cache_of(const KernelCache& self) {
  // Takes no lock. It is used for directory() and max_size() alone; work on the entries or
  // counters goes through locked().
  self.check("KernelCache");
  return *self.cache;
}

// Runs `use` on the cache under its lock, with the GIL let go first: a thread
// waiting for the lock never holds the interpreter.
template <class Use>
auto locked(KernelCache& self, Use use) {
  // The check must come first: it raises a Python exception, which needs the GIL, and the lock in
  // an object without __init__ is raw memory.
  self.check("KernelCache");
  py::gil_scoped_release unlocked;
  // Declared after the release of the GIL and so ended before it is taken back: a thread does not
  // wait for the GIL while it holds this lock. `use` runs without the GIL and must not touch
  // Python objects; its result is returned by value and can be turned into Python objects by the
  // caller.
  const std::lock_guard held(self.lock);
  return use(*self.cache);
}

// The remote's URLs: one str, or a sequence of them (the shards of one store).
std::vector<std::string> urls(const py::object& remote) {
  // A single str is one URL here, where strings() would refuse it. In other cases strings() does
  // the checking, so bytes are a TypeError.
  if (py::isinstance<py::str>(remote)) return {remote.cast<std::string>()};
  return strings(remote, "remote");
}

struct PyToolchain : Registered<PyToolchain> {
  dovra_elf::Toolchain toolchain;
  // Null means no cache, and compile() then takes no lock. Otherwise it points into the Python
  // object held below, whose lock compile() needs.
  KernelCache* cache = nullptr;  // kept alive by cache_object
  py::object cache_object;
};

// A directory of this process's own (mode 0700) under $TMPDIR or /tmp,
// removed with what is in it when the object goes.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    // An empty TMPDIR counts as unset; otherwise the pattern would begin at the root directory.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dovra-elf-jit-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so on success the pattern is the directory's name. On
    // failure errno decides which OSError is raised, and as the constructor did not finish, the
    // destructor does not run.
    if (mkdtemp(pattern.data()) == nullptr) raise(dovra_elf::ElfError::io(errno, "create", pattern));
    path_ = pattern;
  }
  // A copy would remove the directory while the other object still uses it.
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory() {
    // The overload with an error code is used because the destructor may run while an exception is
    // on its way, when a second one would end the process. A directory that cannot be removed is
    // left behind without a word.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

py::bytes compile_to_bytes(PyToolchain& self, const py::object& source) {
  self.check("Toolchain");
  const std::filesystem::path path = linking::path_argument(source, "source");
  // Declared before the steps that can raise, so the directory and the object in it go away on
  // success and on failure alike.
  const PrivateDirectory directory;
  // Only the source's file name is kept and its extension replaced: kernels/add.S is compiled to
  // add.o in the private directory.
  const std::string output = (directory.path() / path.filename()).replace_extension(".o").string();
  // Called without the GIL on both paths below, so it uses the converted path and the output name
  // and none of the Python arguments.
  const auto compile = [&] { return self.toolchain.compile(path, {output}); };
  dovra_elf::Result<dovra_elf::Compiled> compiled;
  if (self.cache != nullptr) {
    // The toolchain uses the cache by itself, through its own pointer, so the lock is held for the
    // whole compile and the reference passed in is not needed. Compiles through one KernelCache
    // therefore run one at a time; without a cache they do not wait for each other.
    compiled = locked(*self.cache, [&](dovra_elf::Cache&) { return compile(); });
  } else {
    py::gil_scoped_release unlocked;
    compiled = compile();
  }
  unwrap(std::move(compiled));
  // Read while `directory` is still in scope. The bytes are then copied into the Python object, so
  // nothing returned depends on the file.
  const std::vector<std::uint8_t> bytes = linking::read_file(output);
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// The exception types and the struct sequence types are made first, because the functions bound
// after them reach them through the handles at the top and expect them to be set.
PYBIND11_MODULE(_native, m) {
  m.doc() = "Ostrel relocation patching and include-aware source fingerprints (the dovra_elf library).";
  link_error_type = py::exception<void>(m, "LinkError", PyExc_ValueError).release();
  linking::document(link_error_type,
                    "A refused relocation or link (a ValueError). `index` is the refused relocation's "
                    "position in an apply_relocations() batch, None for any other.");
  link_error_type.attr("index") = py::none();  // raised outside a batch, the class's None shows through
  tool_error_type = py::exception<void>(m, "ToolError", PyExc_RuntimeError).release();
  linking::document(tool_error_type,
                    "A compiler that ran and failed (a RuntimeError): `status` is its exit status (128 + the "
                    "signal when killed), `stderr` what it printed on standard error.");
  m.attr("__version__") = DOVRA_ELF_VERSION;
  walk_type = struct_sequence_type(walk_desc);
  missing_type = struct_sequence_type(missing_desc);
  m.attr("Walk") = walk_type;
  m.attr("MissingInclude") = missing_type;

  py::class_<SharedSha256> sha256_class(
      m, "Sha256",
      "A SHA-256 digest with hashlib's shape, the one fingerprints are made with: "
      "hash_local_source() adds a source and its includes to it.");
  sha256_class
      .def(py::init([](const py::object& data, bool /*usedforsecurity*/) {
             // Held by a unique_ptr so that a TypeError or BufferError from feed() destroys the
             // half-made digest and takes it out of the register. usedforsecurity is accepted
             // because hashlib's constructors take it, and is ignored.
             auto digest = std::make_unique<SharedSha256>();
             feed(*digest, data);
             return digest;
           }),
           "A digest of `data` (any C-contiguous buffer, as hashlib's constructors take).",
           py::arg("data") = py::bytes(), py::kw_only(), py::arg("usedforsecurity") = true)
      .def("update", &feed, "Adds the bytes of `data` (any C-contiguous buffer) to the digest.",
           py::arg("data"))
      .def(
          "digest",
          [](SharedSha256& self) { return digest_bytes(dovra_elf::Sha256(*self.use("Sha256")).finalize()); },
          "The 32-byte digest of everything added so far; more may still be added.")
      .def(
          "hexdigest",
          [](SharedSha256& self) {
            // The state is copied and the copy finalised, so the digest itself can still be added
            // to. The temporary from use() lives to the end of the statement, which keeps the lock
            // while the copy is made.
            return dovra_elf::Sha256::hex(dovra_elf::Sha256(*self.use("Sha256")).finalize());
          },
          "digest() as 64 lowercase hex digits.")
      .def(
          "copy", [](SharedSha256& self) { return std::make_unique<SharedSha256>(*self.use("Sha256")); },
          "An independent digest in the same state.");
  // hashlib's constants, as plain class attributes.
  sha256_class.attr("name") = "sha256";
  sha256_class.attr("digest_size") = dovra_elf::Sha256::kSize;
  sha256_class.attr("block_size") = 64;

  // Iterating goes over a list of the paths copied under the lock, so a walk in another thread may
  // add files while a loop runs, and the loop does not see them.
  py::class_<SharedVisitedSet>(m, "VisitedSet",
                               "The canonical paths of the files hash_local_source() has read: a file in it "
                               "is not read again, so walks sharing a set hash each file once.")
      .def(py::init([] { return std::make_unique<SharedVisitedSet>(); }), "An empty set.")
      .def(
          "__len__", [](SharedVisitedSet& self) { return self.use("VisitedSet")->size(); },
          "The number of files read.")
      .def(
          "__contains__",
          [](SharedVisitedSet& self, const py::object& path) {
            // The path is converted but not made canonical: sub/../a.S is not found even when a.S
            // was read. The conversion comes before the lock, as it can run Python code.
            const std::filesystem::path wanted = fs_path(path);
            return self.use("VisitedSet")->contains(wanted.native());
          },
          "Whether `path` (canonical, as str, bytes or os.PathLike) was read.")
      .def(
          "__iter__", [](SharedVisitedSet& self) { return py::iter(fs_strs(*self.use("VisitedSet"))); },
          "The canonical paths, in the order read.");

  m.def(
      "hash_local_source",
      [](SharedSha256& digest, const py::object& source, SharedVisitedSet& visited,
         const py::object& include_dirs) {
        // The arguments are converted before either lock is taken. __fspath__ and iterators are
        // Python code that may use this same digest or set, and would then wait for a lock its own
        // thread holds.
        const std::filesystem::path path = fs_path(source);
        const dovra_elf::IncludeSearch search{directories(include_dirs), {}};
        // Always the digest first, then the set: two walks never wait on each other.
        const auto used_digest = digest.use("Sha256");
        const auto used_visited = visited.use("VisitedSet");
        dovra_elf::Result<void> walked;
        {
          // Both locks stay held while the GIL is released, so another thread that wants the
          // digest or the set waits, and other Python threads go on.
          py::gil_scoped_release unlocked;
          walked = dovra_elf::hash_local_source(*used_digest, path, *used_visited, search);
        }
        // Raised with the GIL back. The two locks are given up as the exception leaves the
        // function.
        unwrap(std::move(walked));
      },
      "Adds `source` and every local file it includes to `digest`, skipping (and adding to `visited`) the "
      "files already in `visited`. Includes are looked for beside the includer, then in `include_dirs`.",
      py::arg("digest"), py::arg("source"), py::arg("visited"), py::kw_only(),
      py::arg("include_dirs") = py::tuple());

  m.def(
      "fingerprint",
      [](const py::object& source, const py::object& include_dirs) {
        return digest_bytes(fingerprint_source(source, include_dirs));
      },
      "The 32-byte SHA-256 of `source` and every local file it includes, as `dovra-elf fingerprint` gives "
      "it.",
      py::arg("source"), py::kw_only(), py::arg("include_dirs") = py::tuple());

  m.def("walk", &walk,
        "Fingerprints `source` as fingerprint() does and says what the walk met: a Walk, the tuple "
        "(fingerprint, files) with the includes found nowhere (`missing`) and the directories to watch "
        "(`watched`) as attributes. files + watched is what `dovra-elf fingerprint --depfile` names.",
        py::arg("source"), py::kw_only(), py::arg("include_dirs") = py::tuple());

  m.def(
      "apply_relocation",
      [](const py::object& buffer, std::size_t offset, std::uint32_t type, std::uint64_t value,
         std::uint32_t image_base) {
        // The GIL stays held for a single patch, unlike in the batch below. The view is released
        // on return and also when unwrap() raises, so the buffer can be resized again afterwards.
        WritableBuffer image(buffer);
        unwrap(dovra_elf::apply_relocation(image.bytes(), offset, type, value, image_base));
      },
      "Patches the relocation `type` with `value` at `offset` of `buffer` (any writable, contiguous buffer) "
      "in place. Raises LinkError, the buffer unchanged, when it cannot be represented.",
      py::arg("buffer"), py::arg("offset"), py::arg("type"), py::arg("value"), py::arg("image_base") = 0);

  m.def(
      "apply_relocations",
      [](const py::object& buffer, const py::iterable& relocations, std::uint32_t image_base) {
        std::vector<dovra_elf::Relocation> batch;
        // The whole iterable is read before the buffer is taken: a generator is free to resize a
        // bytearray while it runs, which Python refuses as long as a view is out.
        for (const py::handle item : relocations) {
          // An item that is not three integers in range fails here, while the batch is still being
          // built and the buffer is untouched. Items are added in order, so a position in the
          // batch is the position in the caller's iterable.
          const auto [offset, type, value] =
              item.cast<std::tuple<std::size_t, std::uint32_t, std::uint64_t>>();
          batch.push_back({offset, type, value});
        }
        WritableBuffer image(buffer);
        // This result has an error type of its own, an ElfError with an index, so it is not one
        // for unwrap(), which would have no place for the index.
        std::expected<void, dovra_elf::RelocationError> applied;
        {
          // The list of relocations is C++ data and the view keeps the memory in place, so the
          // patching needs nothing from Python.
          py::gil_scoped_release unlocked;
          applied = dovra_elf::apply_relocations(image.bytes(), batch, image_base);
        }
        if (!applied) raise(applied.error().error, applied.error().index);
      },
      "Patches every (offset, type, value) of `relocations` into `buffer`, all or none: a refused one raises "
      "LinkError with its position as `index`, the buffer unchanged.",
      py::arg("buffer"), py::arg("relocations"), py::arg("image_base") = 0);

  // align(13, 8) is 16, and a value that is already a multiple, 0 included, comes back unchanged.
  // A result that does not fit in 64 bits is a LinkError.
  m.def(
      "align",
      [](std::uint64_t value, std::uint64_t alignment) { return unwrap(dovra_elf::align(value, alignment)); },
      "The smallest multiple of `alignment` (a power of two, else LinkError) not below `value`.",
      py::arg("value"), py::arg("alignment"));
  // The result must fit in 32 bits too: 0xfffffff1 aligned to 16 would be 0x100000000 and raises
  // LinkError.
  m.def(
      "align_address",
      [](std::uint32_t address, std::uint64_t alignment) {
        return unwrap(dovra_elf::align_address(address, alignment));
      },
      "The smallest multiple of `alignment` (a power of two, else LinkError) not below the 32-bit `address`.",
      py::arg("address"), py::arg("alignment"));

  py::dict types;
  // The cast makes the dict's values plain Python ints, which apply_relocation() takes as `type`.
  for (const auto& [name, value] : kRelocationTypes) types[name] = static_cast<std::uint32_t>(value);
  m.attr("RELOCATION_TYPES") = types;
  linking::bind(m);

  // The kernel build cache. get() and put() never raise for a store or a
  // remote that cannot be used: that costs a miss, and `problems` says why.
  // One lock per cache: threads may share one; each call lets go of the GIL
  // before it takes the lock, and does its I/O without the GIL.
  {
    // A local of this block, which ends with the import, so the bound functions capture it by
    // value; a reference would dangle by the time they are called.
    const auto key_of = [](const py::bytes& key) {
      const std::string_view bytes(key);
      dovra_elf::CacheKey out{};
      // The size is tested before the copy, which writes as many bytes as the caller gave into an
      // array of fixed size.
      if (bytes.size() != out.size()) throw py::value_error("a cache key is 32 bytes");
      std::copy(bytes.begin(), bytes.end(), out.begin());
      return out;
    };
    py::class_<KernelCache>(
        m, "KernelCache",
        "A store of compiled kernels by key: a local directory, a Redis shared by a team, "
        "or both. get() and put() never raise for a store that cannot be used; that costs a "
        "miss and `problems` says why.")
        .def(py::init([](const py::object& path, const py::object& remote, const py::object& secret_file,
                         std::optional<std::uint64_t> max_size) {
               dovra_elf::CacheOptions options;
               // None leaves an option unset, so the library's own defaults apply; the same holds
               // for remote, secret_file and max_size.
               if (!path.is_none()) options.directory = fs_path(path);
               if (!remote.is_none()) options.remote = urls(remote);
               if (!secret_file.is_none()) options.secret_file = fs_path(secret_file);
               options.max_size = max_size;
               auto cache = dovra_elf::Cache::open(std::move(options));
               // An error that is not about a file is reported as a ValueError, as the arguments
               // are at fault. An Io error goes on to unwrap() below, which raises the matching
               // OSError.
               if (!cache && cache.error().kind() != dovra_elf::ElfError::Kind::Io)
                 throw py::value_error(cache.error().message());
               return std::make_unique<KernelCache>(
                   std::make_shared<dovra_elf::Cache>(unwrap(std::move(cache))));
             }),
             "A cache in the directory `path` (None: $DOVRA_ELF_CACHE_DIR, else $XDG_CACHE_HOME/dovra-elf, "
             "else ~/.cache/dovra-elf) and the Redis at `remote` (a redis:// URL, or a list of them: the "
             "shards of one store; None for none), remote "
             "values signed with the secret in `secret_file`, the directory kept under `max_size` bytes.",
             py::arg("path") = py::none(), py::arg("remote") = py::none(), py::kw_only(),
             py::arg("secret_file") = py::none(), py::arg("max_size") = py::none())
        .def_property_readonly(
            "path", [](const KernelCache& self) { return fs_str(cache_of(self).directory().string()); },
            "the local store's directory")
        .def(
            "key",
            [](KernelCache& self, const py::object& source, const py::iterable& include_dirs,
               const py::bytes& recipe) {
              // The key's inputs are gathered before locked() is called, since the conversions
              // need the GIL. The recipe is copied as bytes of any value, NUL included.
              dovra_elf::KeyInputs inputs;
              inputs.source = fs_path(source);
              inputs.include_dirs = directories(include_dirs);
              inputs.extra = std::string(recipe);
              // The result leaves the lock as a value, and unwrap() raises its error on the next
              // line with the GIL held again. Unlike get(), key() does raise, for instance for a
              // source that cannot be read.
              auto key = locked(self, [&](dovra_elf::Cache& cache) { return cache.key(inputs); });
              return digest_bytes(unwrap(std::move(key)).digest);
            },
            "The 32-byte key of compiling `source` (and its local includes, looked for in `include_dirs`) "
            "with `recipe` (the compiler, its version and flags, as bytes).",
            py::arg("source"), py::arg("include_dirs") = py::tuple(), py::arg("recipe") = py::bytes())
        .def(
            "get",
            [key_of](KernelCache& self, const py::bytes& key) -> py::object {
              // A key of the wrong length raises here, before the cache is touched, so it is a
              // ValueError and not a miss.
              const dovra_elf::CacheKey digest = key_of(key);
              // The entry is returned by value, so it still stands after the lock is given up,
              // when the dict is built under the GIL.
              const auto entry = locked(self, [&](dovra_elf::Cache& cache) { return cache.get(digest); });
              if (!entry) return py::none();
              py::dict outputs;
              for (const auto& [name, data] : entry->outputs)
                outputs[py::str(name)] = py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
              return outputs;
            },
            "The outputs stored under `key` (a dict of name to bytes), or None on a miss.", py::arg("key"))
        .def(
            "put",
            [key_of](KernelCache& self, const py::bytes& key, const py::dict& outputs) {
              const dovra_elf::CacheKey digest = key_of(key);
              // The outputs are copied into C++ memory first, as the store is written without the
              // GIL and another thread could change the dict meanwhile.
              dovra_elf::CacheEntry entry;
              for (const auto& [name, data] : outputs) {
                // The view does not own the bytes: the dict keeps the object alive until the next
                // statement has copied them. A value that is not bytes makes the cast throw before
                // anything is stored.
                const std::string_view bytes = data.cast<py::bytes>();
                entry.outputs.emplace_back(name.cast<std::string>(),
                                           std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
              }
              locked(self, [&](dovra_elf::Cache& cache) {
                cache.put(digest, entry);
                return 0;
              });
            },
            "Stores `outputs` (a mapping of name to bytes) under `key`.", py::arg("key"), py::arg("outputs"))
        .def(
            "stats",
            [](KernelCache& self) {
              // The counters are one snapshot taken under the lock; the dict is built from it
              // afterwards. A failure to read them raises, unlike one in get() or put().
              const auto stats = unwrap(locked(self, [](dovra_elf::Cache& cache) { return cache.stats(); }));
              py::dict out;
              out["directory"] = fs_str(cache_of(self).directory().string());
              out["hits"] = stats.hits;
              out["misses"] = stats.misses;
              out["remote_hits"] = stats.remote_hits;
              out["remote_errors"] = stats.remote_errors;
              out["entries"] = stats.entries;
              out["bytes"] = stats.bytes;
              // hits counts local and remote ones together, so the local share is the difference:
              // 10 hits with 3 remote ones give 7.
              out["local_hits"] = stats.hits - stats.remote_hits;
              out["uncacheable"] = stats.uncacheable;
              out["remote_rejected"] = stats.remote_rejected;
              out["max_size"] = cache_of(self).max_size();
              py::list servers;
              for (const auto& [url, errors] : stats.server_errors)
                servers.append(py::dict(py::arg("url") = url, py::arg("errors") = errors));
              out["servers"] = servers;
              return out;
            },
            "The counters and the store's use, the fields of `dovra-elf cache stats --format json`: "
            "directory, hits, misses, remote_hits, remote_errors, entries, bytes, local_hits, uncacheable, "
            "remote_rejected, max_size, and servers (each a dict of url and errors).")
        .def(
            "trim",
            [](KernelCache& self) {
              // trim(), clear() and zero() raise when the store fails, as their caller asked for
              // the change itself and a miss would not tell of it. unwrap() runs after locked()
              // has returned, so with the GIL held.
              unwrap(locked(self, [](dovra_elf::Cache& cache) { return cache.trim(); }));
            },
            "Evicts the least recently used entries until the store is within max_size.")
        .def(
            "clear",
            [](KernelCache& self) {
              unwrap(locked(self, [](dovra_elf::Cache& cache) { return cache.clear(); }));
            },
            "Removes every entry and zeroes the counters.")
        .def(
            "zero",
            [](KernelCache& self) {
              unwrap(locked(self, [](dovra_elf::Cache& cache) { return cache.zero(); }));
            },
            "Zeroes the counters; the entries stay.")
        .def_property_readonly(
            "problems",
            [](KernelCache& self) {
              // The errors are copied out under the lock, and each read of the attribute makes a
              // new list of messages from them.
              const auto problems = locked(self, [](dovra_elf::Cache& cache) { return cache.problems(); });
              py::list out;
              for (const dovra_elf::ElfError& problem : problems) {
                const dovra_elf::IoError* io = problem.io_error();
                // For a file error the operation and the path are put before the message, giving
                // the shape create '/tmp/x': followed by the reason. Other errors carry their
                // whole text in message().
                out.append(io != nullptr ? std::string(io->operation()) + " '" + std::string(io->path()) +
                                               "': " + io->message()
                                         : problem.message());
              }
              return out;
            },
            "what cost a miss so far, one message each");
  }

  // A compiler for JIT users: compile() returns the object as bytes, through
  // the KernelCache when there is one.
  py::class_<PyToolchain>(
      m, "Toolchain",
      "A compiler command (a list: the compiler, found through PATH, and its arguments, where "
      "<SOURCE> and <OUTPUT> stand for the source and the object), run without a shell, "
      "through `cache` (a KernelCache) when given.")
      .def(py::init([](const py::object& command, const py::object& cache, const py::object& include_dirs,
                       const py::object& env, const py::object& extra_files, const std::string& key_extra) {
             // Owned by a unique_ptr until it is returned, so a refused argument below destroys
             // the half-filled object.
             auto toolchain = std::make_unique<PyToolchain>();
             toolchain->toolchain.command = strings(command, "command");
             // Tested after the conversion, so an empty list and an exhausted generator are both
             // refused here and not at the first compile.
             if (toolchain->toolchain.command.empty())
               throw py::value_error("a Toolchain needs a compiler command");
             toolchain->toolchain.include_dirs = directories(include_dirs);
             toolchain->toolchain.env_names = strings(env, "env");
             toolchain->toolchain.extra_files = directories(extra_files);
             toolchain->toolchain.key_extra = key_extra;
             if (!cache.is_none()) {
               // The cast throws for an object that is not a KernelCache. The pointer it gives is
               // good only as long as that Python object lives.
               toolchain->cache = &cache.cast<KernelCache&>();
               // A KernelCache made by __new__ alone has raw memory where its shared pointer
               // should be, so this has to come before the next line reads it.
               toolchain->cache->check("KernelCache");
               toolchain->toolchain.cache = toolchain->cache->cache;
               // Keeps the KernelCache alive as long as this Toolchain, even when the caller drops
               // it. The shared pointer above keeps the cache but not the lock, which is part of
               // the Python object.
               toolchain->cache_object = cache;
             }
             return toolchain;
           }),
           "The compiler `command` (a sequence of str), through `cache` when given; the cache's key also "
           "holds "
           "the local includes found in `include_dirs`, the values of the variables named in `env`, the "
           "bytes of "
           "`extra_files` and the text `key_extra`.",
           py::arg("command"), py::arg("cache") = py::none(), py::kw_only(),
           py::arg("include_dirs") = py::tuple(), py::arg("env") = py::tuple(),
           py::arg("extra_files") = py::tuple(), py::arg("key_extra") = "")
      .def("compile", &compile_to_bytes,
           "Compiles `source` into a private temporary and returns the object's bytes. The compiler's output "
           "passes through to this process's standard output and error. Raises ToolError (its `status` and "
           "`stderr`) when the compiler fails, an OSError when it cannot run.",
           py::arg("source"));
}
