// libFuzzer target: any bytes as the configuration file must parse or fail
// cleanly, and every record read from them must be safe to use.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kezo_log.h"
#include "kezo_prism_xml_node.h"
#include "memory_file.h"
#include "util/opencl_context.h"

namespace {

void discard(int, const char*, const char*, void*) {}

MemoryFile* g_file = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lines are still formatted, only not printed.
  kezoLogHostSetSink(&discard, nullptr);
  static MemoryFile file("kezo_fuzz_config");
  if (!file.valid()) return 1;
  g_file = &file;
  // The process-wide services are built once, outside the measured inputs.
  prism::opencl::getGlobalOpenclContext("");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_file->assign(data, size)) return 0;

  KPrismXmlNode node(g_file->path(), "/data/m", 4);
  if (!node.parsed) return 0;
  for (float zoom : {0.0f, 1.0f, 7.5f, 1e9f, -1.0f, std::nanf("")}) {
    const SharpParam* sharp = node.SelectSharpParam(zoom);
    if (sharp == nullptr) __builtin_trap();
  }
  // Every text comes from a C string of the document: reading it whole must
  // stay in bounds and find no byte past its terminator.
  auto check = [](const std::string& text) {
    if (std::strlen(text.c_str()) != text.size()) __builtin_trap();
  };
  for (const SDModelInfo& m : node.sdParam.models) {
    for (const std::string* text : {&m.Unet, &m.UnetStatic, &m.Decoder, &m.Encoder, &m.TimestepEmbed}) check(*text);
  }
  for (const GanModelInfo& m : node.ganParam.models) check(m.Gan);
  check(node.ocdConfig.ModelPath);
  check(node.ocdConfig.PlatformModel);
  if (node.sdParam.cnrParam != &node.cnrParam || node.sdParam.sharpParam != &node.defaultSharpParam) __builtin_trap();
  return 0;
}
