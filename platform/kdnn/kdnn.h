// Host neural-network runtime "libkdnn.so": networks loaded from ".kdnn" model
// files (see README.md) and run on the CPU over oneDNN. Every entry point of
// the device runtime exists; those outside what this runtime does return
// KDNN_STATUS_NOT_SUPPORTED (or null / 0 where a handle or size is returned).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* kdnn_net;
typedef void* kdnn_session;
typedef void* kdnn_tensor;

enum {
  KDNN_STATUS_OK = 0,
  KDNN_STATUS_INVALID_ARGUMENT = 1,
  // 2 is left free: it is what the engine reads when the runtime is missing.
  KDNN_STATUS_INVALID_STATE = 3,
  KDNN_STATUS_BAD_MODEL = 4,
  KDNN_STATUS_BUSY = 5,
  KDNN_STATUS_NOT_SUPPORTED = 6,
  KDNN_STATUS_OUT_OF_MEMORY = 7,
  KDNN_STATUS_RUN_FAILED = 8,
};

// Element types: 3 signed 16-bit, 4 unsigned 16-bit, 8 float.
enum { KDNN_TYPE_S16 = 3, KDNN_TYPE_U16 = 4, KDNN_TYPE_F32 = 8 };
// Tensor layout: 1 NHWC (the only one).
enum { KDNN_FORMAT_NHWC = 1 };

const char* kdnnGetVersion(void);
int kdnnCheckVersion(const char* version);
int kdnnBuildOpenclKernels(const char* cacheDir);
kdnn_net kdnnNetCreate(void);
int kdnnNetDestroy(kdnn_net net);
int kdnnNetSetInferenceType(kdnn_net net, int type);
// Threads of the network in total; its sessions share them. 0: all cores
// (the OpenMP default, so OMP_NUM_THREADS caps it).
int kdnnNetSetThreadsNum(kdnn_net net, int threads);
int kdnnNetSetGpuFloat16(kdnn_net net, bool enable);
int kdnnNetSetPowerMode(kdnn_net net, int mode);
int kdnnNetSetFrequencyHint(kdnn_net net, int hint);
int kdnnNetSetTuningGpuKernels(kdnn_net net, bool enable);
int kdnnNetSetPathToSaveTunedModel(kdnn_net net, const char* path);
int kdnnNetLoadModelFromMemory(kdnn_net net, const void* data, size_t size);
int kdnnNetLoadModelFromPath(kdnn_net net, const char* path);
// Drops the network's copy of the model; sessions already created keep working.
int kdnnNetUnloadModel(kdnn_net net);
kdnn_session kdnnNetCreateSession(kdnn_net net, const char* name);
kdnn_session kdnnNetGetSession(kdnn_net net, const char* name);
int kdnnNetReleaseSession(kdnn_net net, kdnn_session session);
const char* kdnnNetGetInfoString(kdnn_net net);
kdnn_session kdnnSessionClone(kdnn_session session, const char* name);
// Builds the session's primitives and activation buffers, once.
int kdnnSessionWarmup(kdnn_session session);
int kdnnSessionCooldown(kdnn_session session);
int kdnnSessionRun(kdnn_session session);
kdnn_tensor kdnnSessionGetInputTensor(kdnn_session session, const char* name);
kdnn_tensor kdnnSessionGetOutputTensor(kdnn_session session, const char* name);
kdnn_tensor kdnnSessionGetInputTensorByIndex(kdnn_session session, int index);
kdnn_tensor kdnnSessionGetOutputTensorByIndex(kdnn_session session, int index);
int kdnnSessionGetNumInputs(kdnn_session session, int* count);
int kdnnSessionGetNumOutputs(kdnn_session session, int* count);
// A host tensor; `allocate` gives it a buffer of its own.
kdnn_tensor kdnnTensorCreate(int batch, int height, int width, int channel, int format, int type, bool allocate);
int kdnnTensorDestroy(kdnn_tensor tensor);
// Input: copies (and converts) the host tensor's data in. Output: binds the
// host tensor as the place the session writes its result to.
int kdnnTensorUpload(kdnn_tensor tensor, kdnn_tensor host);
int kdnnTensorDownload(kdnn_tensor tensor, kdnn_tensor host);
int kdnnTensorSetFormat(kdnn_tensor tensor, int format);
int kdnnTensorSetType(kdnn_tensor tensor, int type);
int kdnnTensorSetShape(kdnn_tensor tensor, int batch, int height, int width, int channel);
int kdnnTensorInferStride(kdnn_tensor tensor);
int kdnnTensorSetHostBuffer(kdnn_tensor tensor, void* buffer, size_t size);
void* kdnnTensorGetHostBuffer(kdnn_tensor tensor);
int kdnnTensorGetFormat(kdnn_tensor tensor);
int kdnnTensorGetType(kdnn_tensor tensor);
size_t kdnnTensorGetSizeInElements(kdnn_tensor tensor);
int kdnnTensorGetElementBytes(kdnn_tensor tensor);
size_t kdnnTensorGetSizeInBytes(kdnn_tensor tensor);
int kdnnTensorGetBatch(kdnn_tensor tensor);
int kdnnTensorGetChannel(kdnn_tensor tensor);
int kdnnTensorGetHeight(kdnn_tensor tensor);
int kdnnTensorGetWidth(kdnn_tensor tensor);
size_t kdnnTensorGetBatchStride(kdnn_tensor tensor);
size_t kdnnTensorGetChannelStride(kdnn_tensor tensor);
size_t kdnnTensorGetHeightStride(kdnn_tensor tensor);
size_t kdnnTensorGetWidthStride(kdnn_tensor tensor);
int kdnnTensorGetScale(kdnn_tensor tensor, float* scale);
int kdnnTensorGetZeroPoint(kdnn_tensor tensor, int32_t* zeroPoint);
int kdnnNetSetAllocateOutput(kdnn_net net, bool allocate);
int kdnnNetSetPriority(kdnn_net net, int priority);
int kdnnNetSetRuntimeSharedBuffer(kdnn_net net, void* buffer, int size, int fd, int offset);
kdnn_tensor kdnnTensorCreateIon(int batch, int height, int width, int channel, int format, int type, int fd,
                                size_t size);
int kdnnTensorGetIonDescriptor(kdnn_tensor tensor, int* fd);
// `buffer` is the CPU mapping of share buffer `fd`; the data begins `offset`
// bytes in, and must end within the descriptor's size.
int kdnnTensorSetOffsetedHostBuffer(kdnn_tensor tensor, void* buffer, size_t size, int fd, size_t offset);
int kdnnNetSetMmapModelFromPath(kdnn_net net, bool enable, int level);

#ifdef __cplusplus
}
#endif
