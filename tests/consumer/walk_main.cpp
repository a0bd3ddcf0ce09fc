// A program outside the project that uses the installed walk library.
#include <cstdio>
#include <dovra_elf/walk.hpp>

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const dovra_elf::Walked walked = dovra_elf::walk_source(argv[1], {});
  if (walked.error || walked.files.size() != 1) return 2;
  std::puts("consumer ok");
}
