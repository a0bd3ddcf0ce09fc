// The object and archive readers and the whole link on any bytes: the input is
// split into objects at each "\x7fELF" after its start, read as a layout too,
// and, when it starts as one, read whole as an archive. Every
// input gives an image or an ElfError of the kinds the linker makes, never a
// crash, a leak or an allocation beyond the image limit. The first link is
// done again with each input also in a file of its own, which the linker
// reads contents and relocations from: the same image, or an error too (a
// malformed relocation is then found when its table is read, so another
// error of the same run may be reported first); so is the archive, its
// members read from its file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <dovra_elf/link.hpp>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"

namespace {

using fuzz::require;
using Kind = dovra_elf::ElfError::Kind;

constexpr std::size_t kMaxObjects = 4;
constexpr std::size_t kMaxImage = std::size_t{1} << 20;

std::vector<dovra_elf::LinkInput> objects(std::string_view all) {
  std::vector<dovra_elf::LinkInput> inputs;
  std::size_t start = 0;
  while (start < all.size() && inputs.size() < kMaxObjects) {
    std::size_t end = inputs.size() + 1 == kMaxObjects ? all.npos
                                                       : all.find(
                                                             "\x7f"
                                                             "ELF",
                                                             start + 1);
    if (end == all.npos) end = all.size();
    const auto* data = reinterpret_cast<const std::uint8_t*>(all.data() + start);
    inputs.push_back({"o" + std::to_string(inputs.size()) + ".o", {data, end - start}});
    start = end;
  }
  return inputs;
}

void check(const dovra_elf::Result<dovra_elf::Image>& image) {
  if (!image) {
    const Kind kind = image.error().kind();
    require(kind == Kind::Object || kind == Kind::Link || kind == Kind::Json);
    require(!image.error().message().empty());
    if (kind == Kind::Object) require(image.error().object_error() != nullptr);
    return;
  }
  require(image->bytes.size() <= kMaxImage);
  for (const auto& section : image->sections)
    for (const auto& input : section.inputs)
      require(input.address >= image->base && input.address >= section.address);
}

// Each input's bytes in a file of its own, which the inputs then name.
class InFiles {
 public:
  explicit InFiles(std::vector<dovra_elf::LinkInput>& inputs) {
    for (dovra_elf::LinkInput& input : inputs) {
      const int fd = memfd_create("input", MFD_CLOEXEC);
      require(fd >= 0);
      descriptors_.push_back(fd);
      for (std::size_t done = 0; done < input.bytes.size();) {
        const ssize_t n = write(fd, input.bytes.data() + done, input.bytes.size() - done);
        require(n > 0);
        done += static_cast<std::size_t>(n);
      }
      input.file = fd;
    }
  }
  ~InFiles() {
    for (const int fd : descriptors_) close(fd);
  }
  InFiles(const InFiles&) = delete;
  InFiles& operator=(const InFiles&) = delete;

 private:
  std::vector<int> descriptors_;
};

void require_same(const dovra_elf::Result<dovra_elf::Image>& in_place,
                  const dovra_elf::Result<dovra_elf::Image>& from_files) {
  require(in_place.has_value() == from_files.has_value());
  if (in_place) require(in_place->bytes == from_files->bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto inputs = objects(all);
  dovra_elf::LinkOptions options;
  options.max_image_size = kMaxImage;
  options.definitions = {{"defined", 0x1000}};
  const auto in_place = dovra_elf::link(inputs, options);
  check(in_place);
  {
    auto named = inputs;
    const InFiles files(named);
    require_same(in_place, dovra_elf::link(named, options));
  }
  if (auto layout = dovra_elf::parse_layout(all, "fuzz.json")) {
    options.layout = std::move(*layout);
    check(dovra_elf::link(inputs, options));
  } else {
    require(layout.error().kind() == Kind::Json && layout.error().json_error() != nullptr);
  }
  if (all.starts_with("!<arch>\n")) {
    std::vector<dovra_elf::LinkInput> archive{{"fuzz.a", {data, size}}};
    options.layout.reset();
    options.keep = {"defined"};  // an undefined name, so that members join
    options.definitions.clear();
    const auto whole = dovra_elf::link(archive, options);
    check(whole);
    const InFiles files(archive);
    require_same(whole, dovra_elf::link(archive, options));
  }
  return 0;
}
