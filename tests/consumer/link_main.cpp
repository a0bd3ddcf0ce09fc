// A program outside the project that uses the installed linker.
#include <cstdio>
#include <dovra_elf/link.hpp>
#include <dovra_elf/link_map.hpp>
#include <string>

int main() {
  const std::uint8_t junk[] = {1, 2, 3};
  const dovra_elf::LinkInput inputs[] = {{"junk.o", junk}};
  const auto refused = dovra_elf::link(inputs, {});
  if (refused || refused.error().kind() != dovra_elf::ElfError::Kind::Object) return 1;
  if (refused.error().object_error()->file != "junk.o") return 2;
  if (!dovra_elf::parse_layout(R"({"base": 4096, "sections": []})", "layout.json")) return 3;
  // The map writers are installed with the linker: an empty image's JSON map names it.
  const std::string map = dovra_elf::map_json(dovra_elf::Image{}, "k.img");
  if (map.find(R"("image": "k.img")") == std::string::npos) return 4;
  std::puts("consumer ok");
}
