// A program outside the project that uses the installed library.
#include <cstdio>
#include <dovra_elf/lib.hpp>
#include <vector>

// Patches a four-byte little-endian word, reads it back and aligns an address, with a separate
// exit code per failed check; given a path argument, it also hashes that source and expects one
// visited file.
int main(int argc, char** argv) {
  std::vector<std::uint8_t> word{0x00, 0x00, 0xF0, 0xFF};
  if (!dovra_elf::apply_relocation(word, 0, dovra_elf::R_OSTREL_IMM20, 0xABCDE, 0)) return 1;
  if (dovra_elf::read_u32(word, 0) != 0xFFFABCDEu) return 2;
  if (dovra_elf::align_address(0x4C0DC, 16) != 0x4C0E0u) return 3;
  if (argc > 1) {
    dovra_elf::Sha256 digest;
    dovra_elf::VisitedSet visited;
    if (!dovra_elf::hash_local_source(digest, argv[1], visited) || visited.size() != 1) return 4;
  }
  std::puts("consumer ok");
}
