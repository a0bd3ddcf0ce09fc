// The linker benchmark's objects and its in-process measurement.
//   link_objects --make DIR [N]  writes DIR/ostrel/oN.o and DIR/x86/oN.o: N
//                                objects (200 by default; the large case
//                                2,000, 10 million relocations) of 5,000
//                                relocations each, one shape for both
//                                machines
//   link_objects DIR/ostrel [N]  links them in this process, prints the
//                                shares of reading, symbol resolution,
//                                layout and relocation as JSON, and the
//                                relocation pass's nanoseconds a relocation
//   link_objects --scale         CPU seconds of an archive of 24,000 chained
//                                members, a layout of 120,000 rules and the
//                                HTML map of 20,000 objects, as JSON
#include <elf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dovra_elf/link.hpp>
#include <dovra_elf/link_map.hpp>
#include <dovra_elf/relocation.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultObjects = 200;
// Set by main before make or measure runs. Import numbers wrap at this count, so objects made for
// 200 and linked with 100 would leave o99.o asking for f100 to f107, which no linked object
// defines.
int objects_wanted = kDefaultObjects;  // as the command line says
constexpr int kRelocations = 5000;
constexpr int kImports = 8;  // undefined globals each object refers to

using Bytes = std::vector<std::uint8_t>;

template <class T>
void append(Bytes& out, const T& value) {
  // Copies the value's bytes as they lie in memory, so T must be trivially copyable and the host
  // little-endian, as the ELF headers written here declare.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

// Types whose value must be small (an absolute symbol at 0x40) and types that
// take any address (a defined or imported global, or the section).
struct Machine {
  const char* dir;
  std::uint16_t number;
  std::vector<std::uint32_t> narrow, wide;
};

// Eleven narrow types and two wide ones: with 11 draws in 13 going to the narrow list, each of the
// 13 types comes up about equally often.
const Machine kOstrel{"ostrel", 0x4f53, {1, 2, 3, 6, 7, 8, 9, 14, 15, 16, 17}, {4, 5}};
const Machine kX86{
    "x86", EM_X86_64, {R_X86_64_8, R_X86_64_16}, {R_X86_64_64, R_X86_64_32, R_X86_64_32S, R_X86_64_PC32}};

// One 64-bit relocatable object: .text, .rela.text, .symtab, .strtab, .shstrtab.
Bytes object(const Machine& machine, int index, std::mt19937& random) {
  // Offset 0 of a string table must be an empty name, hence the leading NUL. Symbol 0 stays the
  // zeroed null symbol, 1 stands for .text and 2 is the absolute one.
  std::string strtab(1, '\0');
  std::vector<Elf64_Sym> symbols(3);
  symbols[1].st_info = ELF64_ST_INFO(STB_LOCAL, STT_SECTION);
  symbols[1].st_shndx = 1;
  symbols[2] = {
      static_cast<Elf64_Word>(strtab.size()), ELF64_ST_INFO(STB_LOCAL, STT_NOTYPE), 0, SHN_ABS, 0x40, 0};
  strtab += "small";
  strtab += '\0';
  const auto global = [&](int n, std::uint16_t section) {
    symbols.push_back(
        {static_cast<Elf64_Word>(strtab.size()), ELF64_ST_INFO(STB_GLOBAL, STT_FUNC), 0, section, 0, 0});
    strtab += "f" + std::to_string(n);
    strtab += '\0';
  };
  // The defined global becomes symbol 3 and the imports 4 to 11. With 200 objects, object 199
  // wraps round to import f0 to f7; it takes more than 8 objects for none to import itself.
  global(index, 1);
  for (int i = 1; i <= kImports; ++i) global((index + i) % objects_wanted, SHN_UNDEF);

  std::vector<Elf64_Rela> relocations(kRelocations);
  for (int k = 0; k < kRelocations; ++k) {
    // The number of draws doesn't depend on the length of a type list, so both machines consume
    // the random sequence alike and get the same offsets, symbols and addends.
    const bool narrow = random() % 13 < 11;
    const auto& types = narrow ? machine.narrow : machine.wide;
    const std::uint32_t type = types[random() % types.size()];
    // Narrow types take symbol 2, whose value 0x40 fits in 8 bits. About half of the wide ones
    // take the section symbol and the rest one of symbols 3 to 11.
    const auto symbol =
        static_cast<std::uint32_t>(narrow ? 2 : (random() % 2 == 0 ? 1 : 3 + random() % (kImports + 1)));
    // One relocation every 8 bytes: the last, k = 4,999, is at offset 39,992 of a 40,000-byte
    // .text. Narrow addends are zero to keep the value at 0x40; wide ones are multiples of 4 up to
    // 252.
    relocations[k] = {static_cast<Elf64_Addr>(8 * k), ELF64_R_INFO(symbol, type),
                      narrow ? 0 : static_cast<Elf64_Sxword>(4 * (random() % 64))};
  }
  // The explicit length keeps the embedded NULs, the first of which would otherwise end the string
  // at once, and counts the literal's own terminator. The name offsets passed to section below, 1,
  // 7, 18, 26 and 34, index into this table and must follow any change to it.
  const std::string shstrtab = std::string("\0.text\0.rela.text\0.symtab\0.strtab\0.shstrtab\0", 45);

  // Room for the file header, which is filled in last because e_shoff is known only after the
  // sections are laid down.
  Bytes out(sizeof(Elf64_Ehdr));
  std::vector<Elf64_Shdr> headers(6);
  // Pads to the alignment, then records the current size as the section's file offset before
  // adding the data. It overwrites the whole header, so flags, links and entry sizes are set after
  // the call.
  const auto section = [&](std::size_t i, Elf64_Word name, Elf64_Word type, const void* data,
                           std::size_t size, Elf64_Xword align) {
    while (out.size() % align != 0) out.push_back(0);
    headers[i] = {name, type, 0, 0, out.size(), size, 0, 0, align, 0};
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
  };
  const Bytes text(8 * kRelocations, 0);
  section(1, 1, SHT_PROGBITS, text.data(), text.size(), 16);
  headers[1].sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  section(2, 7, SHT_RELA, relocations.data(), relocations.size() * sizeof(Elf64_Rela), 8);
  headers[2].sh_link = 3;
  headers[2].sh_info = 1;
  headers[2].sh_entsize = sizeof(Elf64_Rela);
  section(3, 18, SHT_SYMTAB, symbols.data(), symbols.size() * sizeof(Elf64_Sym), 8);
  headers[3].sh_link = 4;
  // For a symbol table sh_info is the index of the first non-local symbol. Symbols 0 to 2 are
  // local, so a fourth local would have to raise this and the symbol numbers in the relocations.
  headers[3].sh_info = 3;
  headers[3].sh_entsize = sizeof(Elf64_Sym);
  section(4, 26, SHT_STRTAB, strtab.data(), strtab.size(), 1);
  section(5, 34, SHT_STRTAB, shstrtab.data(), shstrtab.size(), 1);
  while (out.size() % 8 != 0) out.push_back(0);

  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_REL;
  header.e_machine = machine.number;
  header.e_version = EV_CURRENT;
  header.e_shoff = out.size();
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 6;
  header.e_shstrndx = 5;
  std::memcpy(out.data(), &header, sizeof header);
  for (const auto& h : headers) append(out, h);
  return out;
}

void make(const std::filesystem::path& dir) {
  for (const Machine* machine : {&kOstrel, &kX86}) {
    std::mt19937 random(42);  // the same shape for both machines
    std::filesystem::create_directories(dir / machine->dir);
    for (int i = 0; i < objects_wanted; ++i) {
      const Bytes bytes = object(*machine, i, random);
      std::ofstream(dir / machine->dir / ("o" + std::to_string(i) + ".o"), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
}

int measure(const std::filesystem::path& dir) {
  std::vector<std::string> contents;
  std::vector<dovra_elf::LinkInput> inputs;
  for (int i = 0; i < objects_wanted; ++i) {
    std::ifstream file(dir / ("o" + std::to_string(i) + ".o"), std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  // The inputs point into the strings, so they are built only once contents has stopped growing:
  // growth may move a string and, for a short one, its characters too.
  for (int i = 0; i < objects_wanted; ++i)
    inputs.push_back({"o" + std::to_string(i) + ".o",
                      {reinterpret_cast<const std::uint8_t*>(contents[i].data()), contents[i].size()}});
  // Each pass's best of many runs: on a shared machine any one run may be
  // interrupted in any pass, and a pass's cost is what it takes unhindered.
  dovra_elf::LinkTimes best{1e9, 1e9, 1e9, 1e9};
  // Five runs of 2,000 objects link 10,000 objects in all, against 6,000 for thirty runs of 200,
  // so the large case stays of the same order of work.
  for (int run = 0; run < (objects_wanted > kDefaultObjects ? 5 : 30); ++run) {
    dovra_elf::LinkTimes times;
    dovra_elf::LinkOptions options;
    options.times = &times;
    const auto image = dovra_elf::link(inputs, options);
    if (!image) {
      std::fprintf(stderr, "link_objects: %s\n", image.error().message().c_str());
      return 1;
    }
    best = {std::min(best.read, times.read), std::min(best.resolve, times.resolve),
            std::min(best.layout, times.layout), std::min(best.relocate, times.relocate)};
  }
  const long count = static_cast<long>(objects_wanted) * kRelocations;
  // The minima may come from different runs, so the total is a sum of best passes and not the time
  // of any one link.
  const double total = best.read + best.resolve + best.layout + best.relocate;
  std::printf(
      "{\"relocations\": %d, \"total\": %.6f, \"read\": %.6f, \"resolve\": %.6f, \"layout\": %.6f, "
      "\"relocate\": %.6f, \"relocate_ns\": %.2f}\n",
      static_cast<int>(count), total, best.read, best.resolve, best.layout, best.relocate,
      best.relocate / static_cast<double>(count) * 1e9);
  return 0;
}

// A small object: 4 bytes of .text defining `defines` and, when `refers` is
// not empty, one 32-bit reference to it.
Bytes small_object(const std::string& defines, const std::string& refers) {
  std::string strtab(1, '\0');
  std::vector<Elf64_Sym> symbols(1);
  const auto add = [&](const std::string& name, std::uint16_t section) {
    symbols.push_back(
        {static_cast<Elf64_Word>(strtab.size()), ELF64_ST_INFO(STB_GLOBAL, STT_FUNC), 0, section, 0, 4});
    strtab += name;
    strtab += '\0';
  };
  add(defines, 1);
  if (!refers.empty()) add(refers, SHN_UNDEF);
  // Symbol 2 is the one named by refers. When that is empty the record has no symbol to name, but
  // the section is then given size 0, so the record is not stored.
  const Elf64_Rela relocation{0, ELF64_R_INFO(2, 4), 0};
  const std::string shstrtab = std::string("\0.text\0.rela.text\0.symtab\0.strtab\0.shstrtab\0", 45);
  Bytes out(sizeof(Elf64_Ehdr));
  std::vector<Elf64_Shdr> headers(6);
  const auto section = [&](std::size_t i, Elf64_Word name, Elf64_Word type, const void* data,
                           std::size_t size) {
    while (out.size() % 8 != 0) out.push_back(0);
    headers[i] = {name, type, 0, 0, out.size(), size, 0, 0, 8, 0};
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
  };
  const std::uint8_t text[4] = {};
  section(1, 1, SHT_PROGBITS, text, sizeof text);
  headers[1].sh_flags = SHF_ALLOC | SHF_EXECINSTR;
  section(2, 7, SHT_RELA, &relocation, refers.empty() ? 0 : sizeof relocation);
  headers[2].sh_link = 3;
  headers[2].sh_info = 1;
  headers[2].sh_entsize = sizeof(Elf64_Rela);
  section(3, 18, SHT_SYMTAB, symbols.data(), symbols.size() * sizeof(Elf64_Sym));
  headers[3].sh_link = 4;
  headers[3].sh_info = 1;
  headers[3].sh_entsize = sizeof(Elf64_Sym);
  section(4, 26, SHT_STRTAB, strtab.data(), strtab.size());
  section(5, 34, SHT_STRTAB, shstrtab.data(), shstrtab.size());
  while (out.size() % 8 != 0) out.push_back(0);
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_REL;
  header.e_machine = kOstrel.number;
  header.e_version = EV_CURRENT;
  header.e_shoff = out.size();
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 6;
  header.e_shstrndx = 5;
  std::memcpy(out.data(), &header, sizeof header);
  for (const auto& h : headers) append(out, h);
  return out;
}

double cpu_seconds() {
  timespec t{};
  // Counts the CPU time of the whole process, threads included, and not the time it spends
  // waiting.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

dovra_elf::LinkInput input(const std::string& name, const Bytes& bytes) {
  return {name, {bytes.data(), bytes.size()}};
}

// An archive of `members` chained: member i defines c<i> and refers to
// c<i+1>, stored last first, so that a search that goes over the archive
// again for each member that joins costs the square of their number.
double archive_chain(int members) {
  std::string archive = "!<arch>\n";
  for (int i = members - 1; i >= 0; --i) {
    const Bytes member =
        small_object("c" + std::to_string(i), i + 1 < members ? "c" + std::to_string(i + 1) : "");
    // The padded fields take 58 bytes, and the closing backquote and line feed make 60; the 61st
    // holds snprintf's NUL, which isn't appended.
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n",
                  ("m" + std::to_string(i) + ".o/").c_str(), "0", "0", "0", "644", member.size());
    archive.append(header, 60);
    archive.append(member.begin(), member.end());
    // Archive members begin at even offsets. small_object pads to 8 bytes before its 64-byte
    // section headers, so its sizes are even and no pad byte is added for them.
    if (member.size() % 2 != 0) archive += '\n';
  }
  // main asks for c0, stored last, and each member that joins asks for the one stored just before
  // it.
  const Bytes main_object = small_object("main", "c0");
  const Bytes bytes(archive.begin(), archive.end());
  const std::vector<dovra_elf::LinkInput> inputs{input("main.o", main_object), input("lib.a", bytes)};
  const double start = cpu_seconds();
  const auto image = dovra_elf::link(inputs, {});
  const double spent = cpu_seconds() - start;
  if (!image || static_cast<int>(image->extracted.size()) != members) std::abort();
  return spent;
}

// A layout of `rules` output sections, read.
double layout_rules(int rules) {
  std::string text = "{\"sections\": [";
  for (int i = 0; i < rules; ++i)
    text += std::string(i == 0 ? "" : ",") + "{\"name\": \"s" + std::to_string(i) + "\", \"inputs\": [\".s" +
            std::to_string(i) + "\"]}";
  text += "]}";
  const double start = cpu_seconds();
  const auto layout = dovra_elf::parse_layout(text, "rules.json");
  const double spent = cpu_seconds() - start;
  if (!layout || static_cast<int>(layout->sections.size()) != rules) std::abort();
  return spent;
}

// The HTML map of `count` one-section objects, drawn.
double html_map(int count) {
  std::vector<Bytes> objects;
  // Each object defines its own numbered name, so no name is defined twice. The vector owns the
  // bytes that the inputs refer to until the function returns.
  for (int i = 0; i < count; ++i) objects.push_back(small_object("f" + std::to_string(i), ""));
  std::vector<dovra_elf::LinkInput> inputs;
  for (int i = 0; i < count; ++i)
    inputs.push_back(input("o" + std::to_string(i) + ".o", objects[static_cast<std::size_t>(i)]));
  const auto image = dovra_elf::link(inputs, {});
  if (!image) std::abort();
  const double start = cpu_seconds();
  const std::string page = dovra_elf::map_html(*image, "image");
  const double spent = cpu_seconds() - start;
  if (page.empty()) std::abort();
  return spent;
}

int scale() {
  // The compiler may evaluate the three arguments in any order; each measurement takes its own
  // start time, so the figures don't depend on it.
  std::printf("{\"archive_chain_24000\": %.4f, \"layout_rules_120000\": %.4f, \"html_map_20000\": %.4f}\n",
              archive_chain(24000), layout_rules(120000), html_map(20000));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--scale") == 0) return scale();
  const bool making = argc >= 2 && std::strcmp(argv[1], "--make") == 0;
  const int first = making ? 2 : 1;
  // atoi turns text that is no number into 0, which the check below sends to the usage message.
  if (argc == first + 2) objects_wanted = std::atoi(argv[first + 1]);
  if ((argc == first + 1 || argc == first + 2) && objects_wanted > 0) {
    if (!making) return measure(argv[first]);
    make(argv[first]);
    return 0;
  }
  std::fprintf(stderr, "usage: link_objects --make DIR [OBJECTS] | link_objects DIR/ostrel [OBJECTS]\n");
  return 2;
}
