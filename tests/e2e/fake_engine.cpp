// A stand-in of libkezo_prism.so for the sample runner's own error paths: the
// environment variable KEZO_FAKE_ENGINE picks how it misbehaves.
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kezo_prism.h"

namespace {

// Implements the engine's C interface without any image work of its own. The creation, kernel and
// process calls ask for the mode at the moment they run, so the variable has to be in the
// environment before the runner starts. The other calls report success or do nothing. When the
// variable is unset, or names no misbehaviour known here, processing copies the input's pixels to
// the output.
std::string mode() {
  const char* m = std::getenv("KEZO_FAKE_ENGINE");
  return m != nullptr ? m : "copy";
}

const PrismVersion kVersion = {1, 0, 2, 51, "fake engine", "now"};
char kRunInfo[] = "{\n    \"c_pr_fake\": 1\n}";
int g_handle = 0;

}  // namespace

extern "C" {

const PrismVersion* kezoPrismGetVersion(void) { return &kVersion; }
// The handle is the address of a static int, so a caller gets a non-null pointer and destroying it
// has nothing to free.
void* kezoPrismCreate(const KPrismCreateArg*) { return mode() == "create_null" ? nullptr : &g_handle; }
int kezoPrismSetLogLevel(void*, int) { return 0; }
int kezoPrismSetParam(void*, int, void*) { return 0; }
int kezoPrismGetParam(void*, int id, void* value) {
  if (id == KEZO_PRISM_PARAM_RUN_INFO && value != nullptr) {
    auto* info = static_cast<PrismRunInfoText*>(value);
    info->text = kRunInfo;
    info->length = static_cast<int32_t>(std::strlen(kRunInfo));
  }
  return 0;
}
int kezoPrismGPUKernelCreate(PKPrismGPUKernelArg) { return mode() == "kernel_fail" ? 8 : 0; }
int kezoPrismInit(void*, void*) { return 0; }

int kezoPrismProcess(void*, KPrismInArg* in, KPrismOutArg* out) {
  const std::string m = mode();
  if (m == "status") return 5;
  if (m == "throw") throw std::runtime_error("fake failure");
  KImage& o = out->image.image;
  const KImage& i = in->image.image;
  if (m == "overrun") {
    // Offset height * stride is the first byte after the last full row, so a single byte lands
    // just past the plane.
    static_cast<uint8_t*>(o.data[0])[static_cast<size_t>(o.height) * o.stride[0]] = 1;
    return 0;
  }
  if (m == "shrink") {
    o.width /= 2;
    o.height /= 2;
    // Clearing the lowest bit keeps both sizes even: 451x300 halves to 225x150 and ends as
    // 224x150. The stride stays that of the full buffer.
    o.width &= ~1;
    o.height &= ~1;
  }
  // Copies the top-left part row by row (RGB888 frames only).
  for (int y = 0; y < o.height && y < i.height; ++y) {
    // Input and output rows advance by their own strides, which may differ, and the narrower width
    // limits the bytes copied.
    std::memcpy(static_cast<uint8_t*>(o.data[0]) + static_cast<size_t>(y) * o.stride[0],
                static_cast<const uint8_t*>(i.data[0]) + static_cast<size_t>(y) * i.stride[0],
                static_cast<size_t>(o.width < i.width ? o.width : i.width) * 3);
  }
  out->bypassFlag = 1;
  return 0;
}

int kezoPrismUninit(void*) { return 0; }
void kezoPrismDestroy(void*) {}
int kezoPrismAbort(void*) { return 0; }
int kezoPrismGetLastError(void) { return 0; }

}  // extern "C"
