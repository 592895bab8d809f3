// Prints the string-hash vector table of hash_test.cpp from the C++
// library's own std::hash<std::string>. Not built with the project: run it once
// with LLVM's library (see the command in hash_test.cpp).
#include <cstdio>
#include <functional>
#include <string>

static std::string pattern(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>((i * 131 + length * 7 + 1) & 0xff));
  return text;
}

int main() {
  const size_t lengths[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  12,  15,  16,  17,  24,  31,  32,  33,
                            40, 48, 63, 64, 65, 96, 127, 128, 129, 191, 192, 193, 256, 1000, 4097};
  std::printf("const PatternVector kPatternVectors[] = {\n");
  for (size_t length : lengths) {
    std::printf("    {%zu, 0x%016llxULL},\n", length,
                static_cast<unsigned long long>(std::hash<std::string>{}(pattern(length))));
  }
  std::printf("};\n\n");
  const char* texts[] = {
      "",
      "a",
      "abc",
      "TalaPrism",
      "pthread-skylake-avx512-AMD EPYCAuthenticAMDOpenCL 3.0 PoCL HSTR: pthread-x86_64-pc-linux-gnu-skylake-avx512",
      "QUALCOMM Adreno(TM) 740QUALCOMMOpenCL 3.0 Adreno(TM) 740",
      "Mali-G715ARMOpenCL 3.0 v1.r38p1-01eac0.c1a71ccca2acf211eb87c5db5322f569",
  };
  std::printf("const TextVector kTextVectors[] = {\n");
  for (const char* text : texts) {
    std::printf("    {\"%s\", 0x%016llxULL},\n", text,
                static_cast<unsigned long long>(std::hash<std::string>{}(std::string(text))));
  }
  std::printf("};\n");
  return 0;
}
