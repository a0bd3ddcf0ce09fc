// A program outside the project that uses the installed linker.
#include <cstdio>
#include <dovra_elf/link.hpp>

int main() {
  const std::uint8_t junk[] = {1, 2, 3};
  const dovra_elf::LinkInput inputs[] = {{"junk.o", junk}};
  const auto refused = dovra_elf::link(inputs, {});
  if (refused || refused.error().kind() != dovra_elf::ElfError::Kind::Object) return 1;
  if (refused.error().object_error()->file != "junk.o") return 2;
  if (!dovra_elf::parse_layout(R"({"base": 4096, "sections": []})", "layout.json")) return 3;
  std::puts("consumer ok");
}
