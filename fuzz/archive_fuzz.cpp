// The archive reader on any bytes: every member it gives lies inside the
// archive, is named "fuzz.a(NAME)" with NAME no longer than a section or
// symbol name may be, and the names together cost at most the archive's size
// (each with the archive's own name around it); anything else is an Object
// error naming the archive or a member. The seeds are archives made by ar.
#include <cstddef>
#include <cstdint>
#include <dovra_elf/link.hpp>

#include "fuzz_input.hpp"
#include "object.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzz::require;
  const dovra_elf::LinkInput archive{"fuzz.a", {data, size}};
  const auto members = dovra_elf::linking::archive_members(archive);
  if (!members) {
    require(members.error().kind() == dovra_elf::ElfError::Kind::Object);
    require(members.error().object_error()->file.starts_with("fuzz.a"));
    return 0;
  }
  std::size_t named = 0;
  for (const auto& member : *members) {
    require(member.bytes.empty() ||
            (member.bytes.data() >= data && member.bytes.data() + member.bytes.size() <= data + size));
    require(member.name.starts_with("fuzz.a(") && member.name.ends_with(")"));
    const std::size_t length = member.name.size() - sizeof "fuzz.a()" + 1;
    require(length > 0 && length <= dovra_elf::linking::kMaxNameLength);
    named += length;
  }
  require(named <= size);
  return 0;
}
