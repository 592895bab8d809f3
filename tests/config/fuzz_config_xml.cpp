// libFuzzer target: any bytes as the configuration file must parse or fail
// cleanly, and every record read from them must be safe to use.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kezo_log.h"
#include "kezo_prism_xml_node.h"
#include "util/opencl_context.h"

namespace {

void discard(int, const char*, const char*, void*) {}

int g_fd = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lines are still formatted, only not printed.
  kezoLogHostSetSink(&discard, nullptr);
  g_fd = memfd_create("kezo_fuzz_config", 0);
  if (g_fd < 0) return 1;
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  // The process-wide services are built once, outside the measured inputs.
  prism::opencl::getGlobalOpenclContext("");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(g_fd, 0) != 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(g_fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }

  KPrismXmlNode node(g_path, "/data/m", 4);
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
