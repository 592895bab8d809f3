/*
 * Loads the neural-network runtime on first use and passes the engine's calls on to it.
 * getKdnnSymbols builds one static table, whose constructor opens the library and fills one slot
 * per name, all or nothing. The forwarders go through forward, which asks for the table at each
 * call and gives a fixed value when there is none: 2 for a status, null for a handle, 0 for a
 * type, size or dimension. Slots are addressed by position, so the name list here and the member
 * order of KdnnSymbols have to change together.
 */
#include "net/kezo_kdnn_symbols.h"

#include "kezo_log.h"
#include "util/dynamic_lib.h"
#include "util/log.h"

namespace {
constexpr const char* kKdnnLibrary = "libkdnn.so";

// The entry points in table order; the table's first 61 members are the slots.
constexpr const char* kKdnnNames[] = {
    "kdnnGetVersion", "kdnnCheckVersion", "kdnnBuildOpenclKernels", "kdnnNetCreate", "kdnnNetDestroy",
    "kdnnNetSetInferenceType", "kdnnNetSetThreadsNum", "kdnnNetSetGpuFloat16", "kdnnNetSetPowerMode",
    "kdnnNetSetFrequencyHint", "kdnnNetSetTuningGpuKernels", "kdnnNetSetPathToSaveTunedModel",
    "kdnnNetLoadModelFromMemory", "kdnnNetLoadModelFromPath", "kdnnNetUnloadModel", "kdnnNetCreateSession",
    "kdnnNetGetSession", "kdnnNetReleaseSession", "kdnnNetGetInfoString", "kdnnSessionClone", "kdnnSessionWarmup",
    "kdnnSessionCooldown", "kdnnSessionRun", "kdnnSessionGetInputTensor", "kdnnSessionGetOutputTensor",
    "kdnnSessionGetInputTensorByIndex", "kdnnSessionGetOutputTensorByIndex", "kdnnSessionGetNumInputs",
    "kdnnSessionGetNumOutputs", "kdnnTensorCreate", "kdnnTensorDestroy", "kdnnTensorUpload", "kdnnTensorDownload",
    "kdnnTensorSetFormat", "kdnnTensorSetType", "kdnnTensorSetShape", "kdnnTensorInferStride",
    "kdnnTensorSetHostBuffer", "kdnnTensorGetHostBuffer", "kdnnTensorGetFormat", "kdnnTensorGetType",
    "kdnnTensorGetSizeInElements", "kdnnTensorGetElementBytes", "kdnnTensorGetSizeInBytes", "kdnnTensorGetBatch",
    "kdnnTensorGetChannel", "kdnnTensorGetHeight", "kdnnTensorGetWidth", "kdnnTensorGetBatchStride",
    "kdnnTensorGetChannelStride", "kdnnTensorGetHeightStride", "kdnnTensorGetWidthStride", "kdnnTensorGetScale",
    "kdnnTensorGetZeroPoint", "kdnnNetSetAllocateOutput", "kdnnNetSetPriority", "kdnnNetSetRuntimeSharedBuffer",
    "kdnnTensorCreateIon", "kdnnTensorGetIonDescriptor", "kdnnTensorSetOffsetedHostBuffer",
    "kdnnNetSetMmapModelFromPath"};
constexpr size_t kKdnnCount = sizeof(kKdnnNames) / sizeof(kKdnnNames[0]);
static_assert(kKdnnCount == 61, "the runtime has 61 entry points");
// Comparing the offset of library with 61 pointers, 488 bytes where a pointer takes 8, catches a
// member added or dropped on one side. Two swapped members would still pass, and calls would then
// reach the wrong entry point.
static_assert(offsetof(KdnnSymbols, library) == kKdnnCount * sizeof(void*), "one slot per entry point, in order");

// The slots are function pointers of different types laid out one after another.
void** slot(KdnnSymbols* table, size_t index) { return reinterpret_cast<void**>(table) + index; }
}  // namespace

// Ends with either a full table and loaded 1, or null slots and loaded 0. The slots are cleared
// first because the constructor can return early and the members have no initialisers of their
// own.
KdnnSymbols::KdnnSymbols() {
  for (size_t i = 0; i < kKdnnCount; ++i) *slot(this, i) = nullptr;
  library = nullptr;
  loaded = 0;
  void* handle = kezoDlOpen(kKdnnLibrary);
  if (handle == nullptr) {
    __k_android_log_print(prism::kLogError, prism::kTagPrism, "Failed to dlopen %s", kKdnnLibrary);
    return;
  }
  for (size_t i = 0; i < kKdnnCount; ++i) {
    void* entry = kezoDlSym(handle, kKdnnNames[i]);
    // One missing name fails the whole load, since forward checks the loaded flag and not the
    // single slot. The slots filled so far are cleared again because they would point into a
    // closed library.
    if (entry == nullptr) {
      __k_android_log_print(prism::kLogError, prism::kTagPrism, "Failed to load symbol %s", kKdnnNames[i]);
      kezoDlClose(handle);
      for (size_t j = 0; j < kKdnnCount; ++j) *slot(this, j) = nullptr;
      return;
    }
    *slot(this, i) = entry;
  }
  // Stored after the last name has resolved. On the failure paths library stays null, so the
  // destructor does not close the handle a second time.
  library = handle;
  loaded = 1;
}

KdnnSymbols::~KdnnSymbols() {
  if (library != nullptr) kezoDlClose(library);
}

KdnnSymbols* getKdnnSymbols() {
  // A function-local static is constructed once, and concurrent first callers wait for it. A
  // failed load is therefore not tried again in the same process.
  static KdnnSymbols table;
  return table.loaded ? &table : nullptr;
}

namespace {
// Calls the entry when the runtime is loaded, else gives the fixed value.
template <typename R, typename Fn, typename... Args>
R forward(Fn KdnnSymbols::*entry, R missing, Args... args) {
  // Without the runtime the arguments are not touched, so output pointers keep whatever the caller
  // stored there beforehand.
  KdnnSymbols* table = getKdnnSymbols();
  return table != nullptr ? (table->*entry)(args...) : missing;
}
}  // namespace

// The handle type is spelled out because R would otherwise be deduced from nullptr as
// std::nullptr_t, which cannot carry the returned pointer.
KdnnNet kdnnNetCreate() { return forward<KdnnNet>(&KdnnSymbols::kdnnNetCreate, nullptr); }
int kdnnNetDestroy(KdnnNet net) { return forward(&KdnnSymbols::kdnnNetDestroy, kKdnnNotLoaded, net); }
int kdnnNetSetInferenceType(KdnnNet net, int type) {
  return forward(&KdnnSymbols::kdnnNetSetInferenceType, kKdnnNotLoaded, net, type);
}
int kdnnNetSetGpuFloat16(KdnnNet net, bool enable) {
  return forward(&KdnnSymbols::kdnnNetSetGpuFloat16, kKdnnNotLoaded, net, enable);
}
int kdnnNetSetPowerMode(KdnnNet net, int mode) {
  return forward(&KdnnSymbols::kdnnNetSetPowerMode, kKdnnNotLoaded, net, mode);
}
int kdnnNetSetFrequencyHint(KdnnNet net, int hint) {
  return forward(&KdnnSymbols::kdnnNetSetFrequencyHint, kKdnnNotLoaded, net, hint);
}
int kdnnNetLoadModelFromPath(KdnnNet net, const char* path) {
  return forward(&KdnnSymbols::kdnnNetLoadModelFromPath, kKdnnNotLoaded, net, path);
}
int kdnnNetUnloadModel(KdnnNet net) { return forward(&KdnnSymbols::kdnnNetUnloadModel, kKdnnNotLoaded, net); }
KdnnSession kdnnNetCreateSession(KdnnNet net, const char* name) {
  return forward<KdnnSession>(&KdnnSymbols::kdnnNetCreateSession, nullptr, net, name);
}
int kdnnSessionWarmup(KdnnSession session) {
  return forward(&KdnnSymbols::kdnnSessionWarmup, kKdnnNotLoaded, session);
}
int kdnnSessionRun(KdnnSession session) { return forward(&KdnnSymbols::kdnnSessionRun, kKdnnNotLoaded, session); }
KdnnTensor kdnnSessionGetInputTensorByIndex(KdnnSession session, int index) {
  return forward<KdnnTensor>(&KdnnSymbols::kdnnSessionGetInputTensorByIndex, nullptr, session, index);
}
KdnnTensor kdnnSessionGetOutputTensorByIndex(KdnnSession session, int index) {
  return forward<KdnnTensor>(&KdnnSymbols::kdnnSessionGetOutputTensorByIndex, nullptr, session, index);
}
int kdnnSessionGetNumInputs(KdnnSession session, int* count) {
  return forward(&KdnnSymbols::kdnnSessionGetNumInputs, kKdnnNotLoaded, session, count);
}
int kdnnSessionGetNumOutputs(KdnnSession session, int* count) {
  return forward(&KdnnSymbols::kdnnSessionGetNumOutputs, kKdnnNotLoaded, session, count);
}
KdnnTensor kdnnTensorCreate(int batch, int height, int width, int channel, int format, int type, bool allocate) {
  return forward<KdnnTensor>(&KdnnSymbols::kdnnTensorCreate, nullptr, batch, height, width, channel, format, type,
                             allocate);
}
int kdnnTensorDestroy(KdnnTensor tensor) { return forward(&KdnnSymbols::kdnnTensorDestroy, kKdnnNotLoaded, tensor); }
int kdnnTensorUpload(KdnnTensor tensor, KdnnTensor host) {
  return forward(&KdnnSymbols::kdnnTensorUpload, kKdnnNotLoaded, tensor, host);
}
int kdnnTensorDownload(KdnnTensor tensor, KdnnTensor host) {
  return forward(&KdnnSymbols::kdnnTensorDownload, kKdnnNotLoaded, tensor, host);
}
int kdnnTensorSetHostBuffer(KdnnTensor tensor, void* buffer, size_t size) {
  return forward(&KdnnSymbols::kdnnTensorSetHostBuffer, kKdnnNotLoaded, tensor, buffer, size);
}
// Gives 0 and not kKdnnNotLoaded, because the result is a type and not a status:
// tensorElementBytes would take a 2 for a one-byte type.
int kdnnTensorGetType(KdnnTensor tensor) { return forward(&KdnnSymbols::kdnnTensorGetType, 0, tensor); }
size_t kdnnTensorGetSizeInBytes(KdnnTensor tensor) {
  // The zero is typed because R is deduced from it; a plain 0 would make R an int and cut a large
  // size down on return.
  return forward(&KdnnSymbols::kdnnTensorGetSizeInBytes, size_t{0}, tensor);
}
int kdnnTensorGetBatch(KdnnTensor tensor) { return forward(&KdnnSymbols::kdnnTensorGetBatch, 0, tensor); }
int kdnnTensorGetChannel(KdnnTensor tensor) { return forward(&KdnnSymbols::kdnnTensorGetChannel, 0, tensor); }
int kdnnTensorGetHeight(KdnnTensor tensor) { return forward(&KdnnSymbols::kdnnTensorGetHeight, 0, tensor); }
int kdnnTensorGetWidth(KdnnTensor tensor) { return forward(&KdnnSymbols::kdnnTensorGetWidth, 0, tensor); }
int kdnnTensorGetScale(KdnnTensor tensor, float* scale) {
  return forward(&KdnnSymbols::kdnnTensorGetScale, kKdnnNotLoaded, tensor, scale);
}
int kdnnTensorGetZeroPoint(KdnnTensor tensor, int32_t* zeroPoint) {
  return forward(&KdnnSymbols::kdnnTensorGetZeroPoint, kKdnnNotLoaded, tensor, zeroPoint);
}
int kdnnNetSetAllocateOutput(KdnnNet net, bool allocate) {
  return forward(&KdnnSymbols::kdnnNetSetAllocateOutput, kKdnnNotLoaded, net, allocate);
}
int kdnnNetSetPriority(KdnnNet net, int priority) {
  return forward(&KdnnSymbols::kdnnNetSetPriority, kKdnnNotLoaded, net, priority);
}
// Here size comes before fd, while KDNNRunner::init takes fd before size. Both are int, so a
// swapped pair still compiles.
int kdnnNetSetRuntimeSharedBuffer(KdnnNet net, void* buffer, int size, int fd, int offset) {
  return forward(&KdnnSymbols::kdnnNetSetRuntimeSharedBuffer, kKdnnNotLoaded, net, buffer, size, fd, offset);
}
int kdnnTensorSetOffsetedHostBuffer(KdnnTensor tensor, void* buffer, size_t size, int fd, size_t offset) {
  return forward(&KdnnSymbols::kdnnTensorSetOffsetedHostBuffer, kKdnnNotLoaded, tensor, buffer, size, fd, offset);
}
int kdnnNetSetMmapModelFromPath(KdnnNet net, bool enable, int level) {
  return forward(&KdnnSymbols::kdnnNetSetMmapModelFromPath, kKdnnNotLoaded, net, enable, level);
}
