// The neural-network runtime "libkdnn.so": its entry points, resolved once per
// process into one table, and the forwarding functions through which the rest
// of the engine calls them. A forwarding function returns a fixed failure
// value while the runtime is not loaded.
#pragma once

#include <cstddef>
#include <cstdint>

using KdnnNet = void*;
using KdnnSession = void*;
using KdnnTensor = void*;

// The value every status-returning forwarder gives while the runtime is missing.
constexpr int kKdnnNotLoaded = 2;

// Function pointers first, then the bookkeeping. The constructor fills the pointers by position
// from the name list in the .cpp, so a new entry point needs a member and a name at the same
// place, and the expected count of 61 raised. Calling through a member with a signature that
// differs from the library's is undefined behaviour, and neither the compiler nor the symbol
// lookup notices it.
struct KdnnSymbols {
  // This entry has no forwarding function but still counts for loading: a library without it is
  // rejected as a whole. Code that wants it has to go through getKdnnSymbols and check for null.
  const char* (*kdnnGetVersion)();
  int (*kdnnCheckVersion)(const char* version);
  int (*kdnnBuildOpenclKernels)(const char* cacheDir);
  KdnnNet (*kdnnNetCreate)();
  int (*kdnnNetDestroy)(KdnnNet net);
  int (*kdnnNetSetInferenceType)(KdnnNet net, int type);
  int (*kdnnNetSetThreadsNum)(KdnnNet net, int threads);
  int (*kdnnNetSetGpuFloat16)(KdnnNet net, bool enable);
  int (*kdnnNetSetPowerMode)(KdnnNet net, int mode);
  int (*kdnnNetSetFrequencyHint)(KdnnNet net, int hint);
  int (*kdnnNetSetTuningGpuKernels)(KdnnNet net, bool enable);
  int (*kdnnNetSetPathToSaveTunedModel)(KdnnNet net, const char* path);
  int (*kdnnNetLoadModelFromMemory)(KdnnNet net, const void* data, size_t size);
  int (*kdnnNetLoadModelFromPath)(KdnnNet net, const char* path);
  int (*kdnnNetUnloadModel)(KdnnNet net);
  KdnnSession (*kdnnNetCreateSession)(KdnnNet net, const char* name);
  KdnnSession (*kdnnNetGetSession)(KdnnNet net, const char* name);
  int (*kdnnNetReleaseSession)(KdnnNet net, KdnnSession session);
  const char* (*kdnnNetGetInfoString)(KdnnNet net);
  KdnnSession (*kdnnSessionClone)(KdnnSession session, const char* name);
  int (*kdnnSessionWarmup)(KdnnSession session);
  int (*kdnnSessionCooldown)(KdnnSession session);
  int (*kdnnSessionRun)(KdnnSession session);
  KdnnTensor (*kdnnSessionGetInputTensor)(KdnnSession session, const char* name);
  KdnnTensor (*kdnnSessionGetOutputTensor)(KdnnSession session, const char* name);
  KdnnTensor (*kdnnSessionGetInputTensorByIndex)(KdnnSession session, int index);
  KdnnTensor (*kdnnSessionGetOutputTensorByIndex)(KdnnSession session, int index);
  int (*kdnnSessionGetNumInputs)(KdnnSession session, int* count);
  int (*kdnnSessionGetNumOutputs)(KdnnSession session, int* count);
  // The dimensions run batch, height, width, channel, whereas KDNNRunner::getInputInfo reports
  // width before height.
  KdnnTensor (*kdnnTensorCreate)(int batch, int height, int width, int channel, int format, int type, bool allocate);
  int (*kdnnTensorDestroy)(KdnnTensor tensor);
  int (*kdnnTensorUpload)(KdnnTensor tensor, KdnnTensor host);
  int (*kdnnTensorDownload)(KdnnTensor tensor, KdnnTensor host);
  int (*kdnnTensorSetFormat)(KdnnTensor tensor, int format);
  int (*kdnnTensorSetType)(KdnnTensor tensor, int type);
  int (*kdnnTensorSetShape)(KdnnTensor tensor, int batch, int height, int width, int channel);
  int (*kdnnTensorInferStride)(KdnnTensor tensor);
  int (*kdnnTensorSetHostBuffer)(KdnnTensor tensor, void* buffer, size_t size);
  void* (*kdnnTensorGetHostBuffer)(KdnnTensor tensor);
  int (*kdnnTensorGetFormat)(KdnnTensor tensor);
  int (*kdnnTensorGetType)(KdnnTensor tensor);
  size_t (*kdnnTensorGetSizeInElements)(KdnnTensor tensor);
  int (*kdnnTensorGetElementBytes)(KdnnTensor tensor);
  size_t (*kdnnTensorGetSizeInBytes)(KdnnTensor tensor);
  int (*kdnnTensorGetBatch)(KdnnTensor tensor);
  int (*kdnnTensorGetChannel)(KdnnTensor tensor);
  int (*kdnnTensorGetHeight)(KdnnTensor tensor);
  int (*kdnnTensorGetWidth)(KdnnTensor tensor);
  size_t (*kdnnTensorGetBatchStride)(KdnnTensor tensor);
  size_t (*kdnnTensorGetChannelStride)(KdnnTensor tensor);
  size_t (*kdnnTensorGetHeightStride)(KdnnTensor tensor);
  size_t (*kdnnTensorGetWidthStride)(KdnnTensor tensor);
  int (*kdnnTensorGetScale)(KdnnTensor tensor, float* scale);
  int (*kdnnTensorGetZeroPoint)(KdnnTensor tensor, int32_t* zeroPoint);
  int (*kdnnNetSetAllocateOutput)(KdnnNet net, bool allocate);
  int (*kdnnNetSetPriority)(KdnnNet net, int priority);
  int (*kdnnNetSetRuntimeSharedBuffer)(KdnnNet net, void* buffer, int size, int fd, int offset);
  // Resolved but without a forwarder, like several others in the table; it takes a descriptor and
  // a size where kdnnTensorCreate takes the allocate flag.
  KdnnTensor (*kdnnTensorCreateIon)(int batch, int height, int width, int channel, int format, int type, int fd,
                                    size_t size);
  int (*kdnnTensorGetIonDescriptor)(KdnnTensor tensor, int* fd);
  int (*kdnnTensorSetOffsetedHostBuffer)(KdnnTensor tensor, void* buffer, size_t size, int fd, size_t offset);
  int (*kdnnNetSetMmapModelFromPath)(KdnnNet net, bool enable, int level);

  // The open library handle, non-null just when loaded is 1. It has to stay the first member after
  // the slots, as its offset is what the static assertion compares with the slot count.
  void* library;
  // 1 once all entry points are resolved, else 0. getKdnnSymbols turns this into a table pointer
  // or null.
  uint8_t loaded;

  KdnnSymbols();
  ~KdnnSymbols();
  // Copying is ruled out because the destructor closes the library: two copies would close one
  // handle twice.
  KdnnSymbols(const KdnnSymbols&) = delete;
  KdnnSymbols& operator=(const KdnnSymbols&) = delete;
};

// The table when "libkdnn.so" and all its entry points loaded, else null.
KdnnSymbols* getKdnnSymbols();

// Forwarding functions of the entry points the engine calls.
KdnnNet kdnnNetCreate();
// Status forwarders give kKdnnNotLoaded, which is 2, without the runtime; being non-zero, it fails
// a plain check against 0.
int kdnnNetDestroy(KdnnNet net);
int kdnnNetSetInferenceType(KdnnNet net, int type);
int kdnnNetSetGpuFloat16(KdnnNet net, bool enable);
int kdnnNetSetPowerMode(KdnnNet net, int mode);
int kdnnNetSetFrequencyHint(KdnnNet net, int hint);
int kdnnNetLoadModelFromPath(KdnnNet net, const char* path);
int kdnnNetUnloadModel(KdnnNet net);
// A null session can mean that the runtime is missing, so the result needs a check before it is
// used.
KdnnSession kdnnNetCreateSession(KdnnNet net, const char* name);
int kdnnSessionWarmup(KdnnSession session);
int kdnnSessionRun(KdnnSession session);
KdnnTensor kdnnSessionGetInputTensorByIndex(KdnnSession session, int index);
KdnnTensor kdnnSessionGetOutputTensorByIndex(KdnnSession session, int index);
// *count is written by the runtime alone. Without it the call returns 2 and leaves *count as it
// was, so set it beforehand or test the status.
int kdnnSessionGetNumInputs(KdnnSession session, int* count);
int kdnnSessionGetNumOutputs(KdnnSession session, int* count);
KdnnTensor kdnnTensorCreate(int batch, int height, int width, int channel, int format, int type, bool allocate);
int kdnnTensorDestroy(KdnnTensor tensor);
int kdnnTensorUpload(KdnnTensor tensor, KdnnTensor host);
int kdnnTensorDownload(KdnnTensor tensor, KdnnTensor host);
int kdnnTensorSetHostBuffer(KdnnTensor tensor, void* buffer, size_t size);
// 0 without the runtime, as for the dimensions below; there is no separate error result.
int kdnnTensorGetType(KdnnTensor tensor);
size_t kdnnTensorGetSizeInBytes(KdnnTensor tensor);
int kdnnTensorGetBatch(KdnnTensor tensor);
int kdnnTensorGetChannel(KdnnTensor tensor);
int kdnnTensorGetHeight(KdnnTensor tensor);
int kdnnTensorGetWidth(KdnnTensor tensor);
// Status and value travel apart: the scale arrives through the pointer, which stays untouched when
// the runtime is missing.
int kdnnTensorGetScale(KdnnTensor tensor, float* scale);
int kdnnTensorGetZeroPoint(KdnnTensor tensor, int32_t* zeroPoint);
int kdnnNetSetAllocateOutput(KdnnNet net, bool allocate);
int kdnnNetSetPriority(KdnnNet net, int priority);
int kdnnNetSetRuntimeSharedBuffer(KdnnNet net, void* buffer, int size, int fd, int offset);
// size is a size_t here and stands before fd, as in kdnnNetSetRuntimeSharedBuffer.
int kdnnTensorSetOffsetedHostBuffer(KdnnTensor tensor, void* buffer, size_t size, int fd, size_t offset);
int kdnnNetSetMmapModelFromPath(KdnnNet net, bool enable, int level);
