// The library's include scanner finds exactly the names the plain rules find.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include <dovra_elf/lib.hpp>
#include "reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::require(dovra_elf::local_include_names(text) == fuzz::include_names(text));
  return 0;
}
