// The engine's own OpenCL driver table: the driver is opened at run time and the
// OpenCL entry points the engine uses are defined by the engine and forward here.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "util/opencl_hpp.h"

namespace prism {
namespace opencl {

enum OpenclSlot : int {
  kSlotReleaseDevice = 0,
  kSlotReleaseContext,
  kSlotReleaseCommandQueue,
  kSlotCreateImage,
  kSlotReleaseMemObject,
  kSlotRetainMemObject,
  kSlotRetainDevice,
  kSlotGetDeviceInfo,
  kSlotCreateContext,
  kSlotCreateCommandQueue,
  kSlotCreateCommandQueueWithProperties,
  kSlotGetPlatformIDs,
  kSlotGetDeviceIDs,
  kSlotReleaseProgram,
  kSlotGetProgramBuildInfo,
  kSlotGetKernelWorkGroupInfo,
  kSlotEnqueueNDRangeKernel,
  kSlotWaitForEvents,
  kSlotReleaseEvent,
  kSlotCreateProgramWithSource,
  kSlotBuildProgram,
  kSlotCreateProgramWithBinary,
  kSlotRetainProgram,
  kSlotCreateKernel,
  kSlotReleaseKernel,
  kSlotCreateBuffer,
  kSlotGetProgramInfo,
  kSlotSetKernelArg,
  kSlotEnqueueReadBuffer,
  kSlotEnqueueWriteBuffer,
  kSlotRetainKernel,
  kSlotGetEventProfilingInfo,
  kSlotFinish,
  kSlotCreateKernelsInProgram,
  kSlotFlush,
  kSlotEnqueueMapImage,
  kSlotEnqueueUnmapMemObject,
  kSlotEnqueueMapBuffer,
  kSlotEnqueueReadImage,
  kSlotEnqueueWriteImage,
  kSlotImportMemoryARM,
  kSlotCreateSubBuffer,
  kSlotCount
};

// Symbol name of each slot, in slot order.
extern const char* const kOpenclSlotNames[kSlotCount];

class OpenclSymbols {
 public:
  // Opens the device's driver from the usual places.
  OpenclSymbols();
  // Opens the driver from the given candidates (tests use small fake drivers).
  OpenclSymbols(const std::vector<std::string>& coreCandidates, const std::vector<std::string>& importCandidates);
  ~OpenclSymbols();
  OpenclSymbols(const OpenclSymbols&) = delete;
  OpenclSymbols& operator=(const OpenclSymbols&) = delete;

  static const std::vector<std::string>& defaultCoreCandidates();
  static const std::vector<std::string>& defaultImportCandidates();

  bool loaded() const { return loaded_; }
  void* handle() const { return handle_; }
  void* slot(int index) const { return slots_[index]; }
  // Test hook: replaces one entry point (for example to observe a launch).
  void setSlotForTest(int index, void* function) { slots_[index] = function; }

  // Test hook: clSetKernelArg on a kernel of this name returns `error` instead of
  // reaching the driver. An empty name switches the hook off.
  void setKernelArgFailureForTest(const std::string& kernelName, cl_int error);
  // True (and *error set) when the hook names this kernel.
  bool kernelArgFailure(cl_kernel kernel, cl_int* error);

 private:
  void load(const std::vector<std::string>& coreCandidates, const std::vector<std::string>& importCandidates);
  bool loadCoreSymbols(const std::string& path);
  bool loadImportSymbol(const std::string& path);

  void* slots_[kSlotCount] = {};
  void* handle_ = nullptr;
  std::string handlePath_;
  bool loaded_ = false;

  std::atomic<bool> argFailureOn_{false};
  std::mutex argFailureMutex_;
  std::string argFailureKernel_;
  cl_int argFailureError_ = CL_SUCCESS;
  void* getKernelInfo_ = nullptr;
};

// The process-wide table, loaded on the first call.
OpenclSymbols& getOpenclSymbols();

}  // namespace opencl
}  // namespace prism
