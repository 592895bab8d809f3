// libkezo_prism.so exports the twelve public functions and nothing else.
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Names of the defined global and weak symbols of the dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const char* path) {
  std::set<std::string> names;
  const int fd = open(path, O_RDONLY);
  // An unreadable library yields an empty set, so the comparison with the twelve names fails
  // instead of the test crashing.
  if (fd < 0) return names;
  struct stat st {};
  fstat(fd, &st);
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed, so one close serves both outcomes of
  // mmap.
  close(fd);
  if (map == MAP_FAILED) return names;
  const auto* base = static_cast<const uint8_t*>(map);
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(base + sections[i].sh_offset);
    const char* strings = reinterpret_cast<const char*>(base + sections[sections[i].sh_link].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    // Entry 0 of a symbol table is the reserved undefined symbol, so real names start at 1.
    for (size_t k = 1; k < count; ++k) {
      const int bind = ELF64_ST_BIND(symbols[k].st_info);
      // Undefined entries are imports, and local ones cannot be linked against from outside. What
      // remains is what the library offers.
      if (symbols[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.insert(strings + symbols[k].st_name);
    }
  }
  // The set holds its own copies of the names, so nothing points into the mapping any more.
  munmap(map, static_cast<size_t>(st.st_size));
  return names;
}

TEST(ExportsTest, OnlyTheTwelveFunctionsAreExported) {
  const std::set<std::string> expected = {
      "kezoPrismGetVersion", "kezoPrismCreate",  "kezoPrismSetLogLevel", "kezoPrismSetParam",
      "kezoPrismGetParam",   "kezoPrismGPUKernelCreate", "kezoPrismInit", "kezoPrismProcess",
      "kezoPrismUninit",     "kezoPrismDestroy", "kezoPrismAbort",       "kezoPrismGetLastError"};
  const std::set<std::string> found = DefinedDynamicSymbols(KEZO_PRISM_LIBRARY);
  // Set equality fails both for a missing function and for an extra one.
  EXPECT_EQ(found, expected);
  // The OpenCL entry points the loader defines stay inside.
  EXPECT_EQ(found.count("clCreateContext"), 0u);
}

}  // namespace
