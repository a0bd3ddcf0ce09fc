// The object and archive readers and the whole link on any bytes: the input is
// split into objects at each "\x7fELF" after its start, read as a layout too,
// and, when it starts as one, read whole as an archive. Every
// input gives an image or an ElfError of the kinds the linker makes, never a
// crash, a leak or an allocation beyond the image limit.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto inputs = objects(all);
  dovra_elf::LinkOptions options;
  options.max_image_size = kMaxImage;
  options.definitions = {{"defined", 0x1000}};
  check(dovra_elf::link(inputs, options));
  if (auto layout = dovra_elf::parse_layout(all, "fuzz.json")) {
    options.layout = std::move(*layout);
    check(dovra_elf::link(inputs, options));
  } else {
    require(layout.error().kind() == Kind::Json && layout.error().json_error() != nullptr);
  }
  if (all.starts_with("!<arch>\n")) {
    const dovra_elf::LinkInput archive{"fuzz.a", {data, size}};
    options.layout.reset();
    options.keep = {"defined"};  // an undefined name, so that members join
    options.definitions.clear();
    check(dovra_elf::link({&archive, 1}, options));
  }
  return 0;
}
