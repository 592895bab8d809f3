// libFuzzer target: any bytes as a model file must load or fail with the
// model status, never crash; a model that loads describes only tensors
// within the runtime's bounds. Each input is loaded twice: as it is, through
// a file path (the header checks), and with its header sizes set to fit its
// length, from memory (the document and the graph).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kdnn.h"
#include "kdnn_model.h"
#include "kezo_log.h"
#include "memory_file.h"

namespace {

void discard(int, const char*, const char*, void*) {}

MemoryFile* g_file = nullptr;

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
  static MemoryFile file("kdnn_fuzz_model");
  g_file = &file;
  return file.valid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_file->assign(data, size)) return 0;
  kdnn_net net = kdnnNetCreate();
  expectLoadedOrRefused(kdnnNetLoadModelFromPath(net, g_file->path().c_str()), net);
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
