// The process-wide OpenCL context: device, context, profiling queue, the device's
// limits, the programs built from the binary registry, kernel launch helpers and
// the OpenCL views of allocator blocks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/opencl_hpp.h"

namespace prism {
// Defined with the buffer allocator (util/memory_allocator.h).
struct MemBlock;
struct MemDesc;
}  // namespace prism

namespace prism {
namespace opencl {

enum GpuType : int32_t { kGpuAdreno = 0, kGpuMali = 1, kGpuOther = 2 };

struct DeviceInfo {
  int32_t gpuType = kGpuOther;
  bool fp16Supported = false;
  uint32_t maxComputeUnits = 0;
  std::vector<int32_t> maxWorkItemSizes;
  uint64_t maxImage2DWidth = 0;
  uint64_t maxImage2DHeight = 0;
  std::string name;
  std::string vendor;
  std::string version;
  uint64_t deviceKey = 0;
};

// 0 when the name contains "Adreno", else 1 when it contains "Mali", else 2 (case-sensitive).
int32_t gpuTypeFromName(const std::string& name);

class OpenclContext {
 public:
  ~OpenclContext();
  OpenclContext(const OpenclContext&) = delete;
  OpenclContext& operator=(const OpenclContext&) = delete;

  const DeviceInfo& device_info() const { return deviceInfo_; }

  // The nodes wait for their launches with clFinish on this queue.
  cl::CommandQueue& commandQueue() const { return *queue_; }
  cl::Context& context() const { return *context_; }
  cl::Device& device() const { return *device_; }
  const std::string& buildOptions() const { return buildOptions_; }

  // Creates (and keeps) the program on first use, then the kernel.
  cl::Kernel createKernel(const std::string& programName, const std::string& kernelName);
  // Builds the named program from the binary registry and enters it into the map.
  cl::Program createProgram(const std::string& programName);

  uint64_t getMaxWorkGroupSize(const cl::Kernel& kernel);

  // Local size for a 2-D launch on this device; see the static form.
  std::vector<int> computeLws2D(const std::vector<int>& gws, int maxWorkGroupSize, int align);
  // The same rule over given limits: the per-unit share of the width rounded up to
  // `align`, the per-unit share of the height, both limited by the work-item sizes
  // and the work-group size.
  static std::vector<int> computeLws2D(const std::vector<int>& gws, int maxWorkGroupSize, int align,
                                       uint32_t computeUnits, const std::vector<int32_t>& maxWorkItemSizes);

  // Launches on the queue with the global size rounded up to a multiple of the local
  // size; with `event`, the previous event it held is released and the new one stored.
  void enqueueKernel2D(const cl::Kernel& kernel, const std::vector<int>& globalSize,
                       const std::vector<int>& localSize, cl::Event* event);
  // The checks and rounding of enqueueKernel2D.
  static std::vector<size_t> roundGlobalSize2D(const std::vector<int>& globalSize, const std::vector<int>& localSize);

  // Called by the allocator under its lock; each sets the block's clBuffer or clImage.
  void allocateClBuffer(MemBlock* block, void* hostData);
  void importClBuffer(MemBlock* block, const MemDesc& desc);
  void importClImage(MemBlock* block, const MemDesc& desc);

  // Program-binary cache steps, used by buildProgramBinaries (public for tests).
  bool buildProgramBinaries(const std::string& cacheDir);
  bool loadProgramBinaries(const std::string& cacheDir);
  bool buildProgramsFromSources();
  void saveProgramBinaries(const std::string& cacheDir);

  // Test hook: makes every context report this GPU type (-1 restores the device's own).
  // The context's creation still follows the real device.
  static void setGpuTypeOverrideForTest(int gpuType);

 private:
  friend OpenclContext* getGlobalOpenclContext(const std::string& cacheDir);
  OpenclContext();
  void init(const std::string& cacheDir);
  void queryDeviceInfos();
  cl::Program createProgramLocked(const std::string& programName);

  std::shared_ptr<cl::CommandQueue> queue_;
  std::shared_ptr<cl::Context> context_;
  std::shared_ptr<cl::Device> device_;
  cl_device_id rawDevice_ = nullptr;
  cl_platform_id rawPlatform_ = nullptr;
  cl_context rawContext_ = nullptr;
  DeviceInfo deviceInfo_;
  std::string buildOptions_;
  std::map<std::string, cl::Program> programs_;
  std::mutex programMutex_;
};

// The process-wide context, created on first use; `cacheDir` matters only to the call
// that creates it (the program-binary cache directory, empty for none).
OpenclContext* getGlobalOpenclContext(const std::string& cacheDir);
// Deletes the context; the program-binary registry survives.
void resetGlobalOpenclContext();

}  // namespace opencl
}  // namespace prism
