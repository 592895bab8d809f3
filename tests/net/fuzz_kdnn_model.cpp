// libFuzzer target: any bytes as a model file must load or fail with the
// model status, never crash; a model that loads describes only tensors
// within the runtime's bounds. Each input is loaded twice: as it is, through
// a file path (the header checks), and with its header sizes set to fit its
// length, from memory (the document and the graph).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kdnn.h"
#include "kdnn_model.h"
#include "kezo_log.h"

namespace {

void discard(int, const char*, const char*, void*) {}

int g_fd = -1;
std::string g_path;

// Every boundary tensor of a loaded model is within the bounds.
void checkLoaded(kdnn_net net) {
  kdnn_session session = kdnnNetCreateSession(net, "fuzz");
  if (session == nullptr) __builtin_trap();
  for (int side = 0; side < 2; ++side) {
    int count = 0;
    if ((side == 0 ? kdnnSessionGetNumInputs : kdnnSessionGetNumOutputs)(session, &count) != KDNN_STATUS_OK ||
        count < 1)
      __builtin_trap();
    for (int i = 0; i < count; ++i) {
      kdnn_tensor t = side == 0 ? kdnnSessionGetInputTensorByIndex(session, i)
                                : kdnnSessionGetOutputTensorByIndex(session, i);
      if (t == nullptr) __builtin_trap();
      const int64_t h = kdnnTensorGetHeight(t), w = kdnnTensorGetWidth(t), c = kdnnTensorGetChannel(t);
      const int type = kdnnTensorGetType(t);
      if (kdnnTensorGetBatch(t) != 1 || h < 1 || w < 1 || c < 1 || h > kdnn::kMaxSide || w > kdnn::kMaxSide ||
          c > kdnn::kMaxSide || h * w * c > kdnn::kMaxElements)
        __builtin_trap();
      if (type != KDNN_TYPE_S16 && type != KDNN_TYPE_U16 && type != KDNN_TYPE_F32) __builtin_trap();
      const size_t bytes = static_cast<size_t>(h * w * c) * (type == KDNN_TYPE_F32 ? 4 : 2);
      if (kdnnTensorGetSizeInBytes(t) != bytes) __builtin_trap();
    }
  }
}

void expectLoadedOrRefused(int status, kdnn_net net) {
  if (status == KDNN_STATUS_OK) {
    checkLoaded(net);
  } else if (status != KDNN_STATUS_BAD_MODEL) {
    __builtin_trap();
  } else if (kdnnNetCreateSession(net, "refused") != nullptr) {
    __builtin_trap();  // a refused file leaves no model behind
  }
}

void putLe(uint8_t* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lines are still formatted, only not printed.
  kezoLogHostSetSink(&discard, nullptr);
  g_fd = memfd_create("kdnn_fuzz_model", 0);
  if (g_fd < 0) return 1;
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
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
  kdnn_net net = kdnnNetCreate();
  expectLoadedOrRefused(kdnnNetLoadModelFromPath(net, g_path.c_str()), net);
  kdnnNetDestroy(net);

  const size_t header = kdnn::kModelHeaderBytes;
  if (size < header) return 0;
  std::vector<uint8_t> fitted(data, data + size);
  uint64_t document = fitted[8] | fitted[9] << 8 | fitted[10] << 16 | static_cast<uint64_t>(fitted[11]) << 24;
  if (document > size - header) document = size - header;
  const uint64_t weights = (size - header - document) / 4 * 4;
  fitted.resize(header + document + weights);
  putLe(fitted.data() + 8, document, 4);
  putLe(fitted.data() + 16, weights, 8);
  net = kdnnNetCreate();
  expectLoadedOrRefused(kdnnNetLoadModelFromMemory(net, fitted.data(), fitted.size()), net);
  kdnnNetDestroy(net);
  return 0;
}
