/*
 * Finds an OpenCL driver at run time and supplies the OpenCL C functions as thin forwarders to it.
 * One process-wide object opens a library on first use and keeps its function addresses in slots,
 * indexed in step with a table of names. A forwarder casts its slot to the declared function type
 * and calls it, or reports CL_INVALID_OPERATION when the slot is empty. The Arm memory import
 * function is optional and is looked up after the core set. Setting a kernel argument first passes
 * a test hook that can force an error for one named kernel.
 */
#include "util/opencl_symbols.h"

#include <dlfcn.h>

#include <cstring>

#include "kezo_log.h"
#include "util/dynamic_lib.h"
#include "util/log.h"

namespace prism {
namespace opencl {

// Entry i is the name looked up for slots_[i], so the order must follow the slot constants;
// swapping two lines would put a function of the wrong signature behind a forwarder. A surplus
// name fails to compile, while a shortfall leaves null pointers at the end. A name added here
// becomes a requirement for the core load.
const char* const kOpenclSlotNames[kSlotCount] = {
    "clReleaseDevice",
    "clReleaseContext",
    "clReleaseCommandQueue",
    "clCreateImage",
    "clReleaseMemObject",
    "clRetainMemObject",
    "clRetainDevice",
    "clGetDeviceInfo",
    "clCreateContext",
    "clCreateCommandQueue",
    "clCreateCommandQueueWithProperties",
    "clGetPlatformIDs",
    "clGetDeviceIDs",
    "clReleaseProgram",
    "clGetProgramBuildInfo",
    "clGetKernelWorkGroupInfo",
    "clEnqueueNDRangeKernel",
    "clWaitForEvents",
    "clReleaseEvent",
    "clCreateProgramWithSource",
    "clBuildProgram",
    "clCreateProgramWithBinary",
    "clRetainProgram",
    "clCreateKernel",
    "clReleaseKernel",
    "clCreateBuffer",
    "clGetProgramInfo",
    "clSetKernelArg",
    "clEnqueueReadBuffer",
    "clEnqueueWriteBuffer",
    "clRetainKernel",
    "clGetEventProfilingInfo",
    "clFinish",
    "clCreateKernelsInProgram",
    "clFlush",
    "clEnqueueMapImage",
    "clEnqueueUnmapMemObject",
    "clEnqueueMapBuffer",
    "clEnqueueReadImage",
    "clEnqueueWriteImage",
    "clImportMemoryARM",
    "clCreateSubBuffer",
};

// Tried from left to right until one library has the full core set. The bare name leaves the
// search to the dynamic linker; the absolute paths point to 64-bit libraries.
const std::vector<std::string>& OpenclSymbols::defaultCoreCandidates() {
  static const std::vector<std::string> paths = {"libOpenCL.so", "/system/vendor/lib64/libOpenCL.so",
                                                 "/system/lib64/libOpenCL.so"};
  return paths;
}

// Tried for clImportMemoryARM alone. These paths matter only while no library is open, since
// loadImportSymbol() searches an open handle instead of opening another.
const std::vector<std::string>& OpenclSymbols::defaultImportCandidates() {
  static const std::vector<std::string> paths = {"libGLES_mali.so", "libmali.so",
                                                 "/system/vendor/lib64/egl/libGLES_mali.so",
                                                 "/system/lib64/egl/libGLES_mali.so"};
  return paths;
}

OpenclSymbols::OpenclSymbols() { load(defaultCoreCandidates(), defaultImportCandidates()); }

OpenclSymbols::OpenclSymbols(const std::vector<std::string>& coreCandidates,
                             const std::vector<std::string>& importCandidates) {
  load(coreCandidates, importCandidates);
}

OpenclSymbols::~OpenclSymbols() {
  // Anything that still calls OpenCL during process teardown gets an error result
  // instead of jumping into an unloaded driver.
  for (auto& entry : slots_) entry = nullptr;
  loaded_ = false;
  if (handle_ != nullptr) {
    // Closed, but kept mapped: the driver's own exit handlers (and the leak
    // reports of its allocations) still run from its code after this.
    void* pin = dlopen(handlePath_.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    // RTLD_NOLOAD yields a handle only for a library that is already mapped, so the pinning has to
    // come before handle_ is closed. Closing pin gives back just the extra reference; the
    // RTLD_NODELETE mark stays.
    if (pin != nullptr) kezoDlClose(pin);
    kezoDlClose(handle_);
    handle_ = nullptr;
  }
}

// Stops at the first core library that is complete, then runs the import lookup whatever the
// outcome. If libOpenCL.so is accepted, the other two default core paths are not opened and the
// import symbol is sought in that same handle.
void OpenclSymbols::load(const std::vector<std::string>& coreCandidates,
                         const std::vector<std::string>& importCandidates) {
  bool coreLoaded = false;
  for (const auto& path : coreCandidates) {
    if (loadCoreSymbols(path)) {
      coreLoaded = true;
      break;
    }
  }
  for (const auto& path : importCandidates) {
    if (loadImportSymbol(path)) break;
  }
  // Only the core result counts: a driver without clImportMemoryARM is still loaded, while finding
  // that function alone is not enough.
  loaded_ = coreLoaded;
}

// Accepts a library only if every slot but the import one resolves, so a driver without
// clCreateCommandQueueWithProperties, an OpenCL 2.0 function, is turned down. On success handle_
// stays open, because the addresses in slots_ are valid only while the library is mapped.
bool OpenclSymbols::loadCoreSymbols(const std::string& path) {
  if (handle_ == nullptr) {
    handle_ = kezoDlOpen(path.c_str());
    if (handle_ == nullptr) {
      reportLine(1, kLogError, "Failed to dlopen " + path);
      return false;
    }
    handlePath_ = path;
  }
  for (int index = 0; index < kSlotCount; ++index) {
    // An Arm extension, so its absence must not reject the driver.
    if (index == kSlotImportMemoryARM) continue;
    void* function = kezoDlSym(handle_, kOpenclSlotNames[index]);
    if (function == nullptr) {
      if (getLogLevel() >= 1) {
        __k_android_log_print(kLogError, kTagPrism, "Failed to load symbol  %s", kOpenclSlotNames[index]);
      }
      // Closing is not enough: the next candidate is opened only if handle_ is null.
      kezoDlClose(handle_);
      handle_ = nullptr;
      return false;
    }
    slots_[index] = function;
  }
  return true;
}

// With a handle left by the core load, path plays no part and the lookup gives the same result for
// each candidate. A missing symbol leaves the handle open, unlike in loadCoreSymbols(), since core
// slots may already point into that library and would dangle after a close.
bool OpenclSymbols::loadImportSymbol(const std::string& path) {
  if (handle_ == nullptr) {
    handle_ = kezoDlOpen(path.c_str());
    if (handle_ == nullptr) {
      reportLine(1, kLogError, "Failed to dlopen " + path);
      return false;
    }
    handlePath_ = path;
  }
  void* function = kezoDlSym(handle_, kOpenclSlotNames[kSlotImportMemoryARM]);
  if (function == nullptr) {
    if (getLogLevel() >= 2) {
      __k_android_log_print(kLogWarn, kTagPrism, "Failed to load symbol  %s", kOpenclSlotNames[kSlotImportMemoryARM]);
    }
    return false;
  }
  slots_[kSlotImportMemoryARM] = function;
  return true;
}

// Makes clSetKernelArg() return error for kernels whose function name equals kernelName; an empty
// name turns this off. clGetKernelInfo has no slot and is looked up here on first need, so a
// driver without it still loads and the hook merely stays off.
void OpenclSymbols::setKernelArgFailureForTest(const std::string& kernelName, cl_int error) {
  std::lock_guard<std::mutex> lock(argFailureMutex_);
  if (getKernelInfo_ == nullptr && handle_ != nullptr) getKernelInfo_ = kezoDlSym(handle_, "clGetKernelInfo");
  argFailureKernel_ = kernelName;
  argFailureError_ = error;
  // Stored last with release order, so a thread that reads true with acquire order also sees the
  // writes above.
  argFailureOn_.store(!kernelName.empty() && getKernelInfo_ != nullptr, std::memory_order_release);
}

// Returns true with *error filled in when the call is to fail; otherwise *error is left alone. The
// atomic test comes first so that ordinary argument setting takes no lock.
bool OpenclSymbols::kernelArgFailure(cl_kernel kernel, cl_int* error) {
  if (!argFailureOn_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(argFailureMutex_);
  // Checked again under the lock, because another thread may have cleared the name after the flag
  // was read.
  if (argFailureKernel_.empty() || getKernelInfo_ == nullptr) return false;
  auto getInfo = reinterpret_cast<decltype(&::clGetKernelInfo)>(getKernelInfo_);
  char name[256] = {};
  size_t length = 0;
  // Offering 255 of the 256 zeroed bytes keeps the last one as a terminator for the comparison
  // below. A name too long for that makes the query fail, and the real call goes ahead.
  if (getInfo(kernel, CL_KERNEL_FUNCTION_NAME, sizeof(name) - 1, name, &length) != CL_SUCCESS) return false;
  if (argFailureKernel_ != name) return false;
  *error = argFailureError_;
  return true;
}

// The driver is opened during the first call, which the language runs once even if threads race
// here. The first OpenCL call therefore pays for the loading.
OpenclSymbols& getOpenclSymbols() {
  static OpenclSymbols symbols;
  return symbols;
}

}  // namespace opencl
}  // namespace prism

// The OpenCL entry points the engine calls, each forwarding to its slot. The
// library's version script keeps them out of its exports. A slot without a
// function (no driver, or the driver already closed at exit) gives an error result.
namespace {

template <typename Function>
Function slotOf(int index) {
  return reinterpret_cast<Function>(prism::opencl::getOpenclSymbols().slot(index));
}

// The signature comes from the OpenCL header's own declaration, so only the pairing of name and
// index has to be kept right by hand; nothing checks it.
#define KEZO_CL_SLOT(name, index) auto fn = slotOf<decltype(&::name)>(prism::opencl::index)

// OpenCL lets callers pass a null errcode, in which case the null object is their only sign of
// failure.
cl_int missingObject(cl_int* errcode) {
  if (errcode != nullptr) *errcode = CL_INVALID_OPERATION;
  return CL_INVALID_OPERATION;
}

}  // namespace

// Expands to several statements that declare fn and end in a return, so it has to be the last
// thing in a function body and cannot sit under an unbraced if.
#define KEZO_CL_CALL_INT(name, index, ...)  \
  KEZO_CL_SLOT(name, index);                \
  if (fn == nullptr) return CL_INVALID_OPERATION; \
  return fn(__VA_ARGS__)

// Callers give errcode twice: once on its own for the empty-slot branch and once among the
// arguments forwarded to the driver.
#define KEZO_CL_CALL_OBJ(name, index, errcode, ...) \
  KEZO_CL_SLOT(name, index);                        \
  if (fn == nullptr) {                              \
    missingObject(errcode);                         \
    return nullptr;                                 \
  }                                                 \
  return fn(__VA_ARGS__)

extern "C" {

CL_API_ENTRY cl_int CL_API_CALL clReleaseDevice(cl_device_id device) {
  KEZO_CL_CALL_INT(clReleaseDevice, kSlotReleaseDevice, device);
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseContext(cl_context context) {
  KEZO_CL_CALL_INT(clReleaseContext, kSlotReleaseContext, context);
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue queue) {
  KEZO_CL_CALL_INT(clReleaseCommandQueue, kSlotReleaseCommandQueue, queue);
}

CL_API_ENTRY cl_mem CL_API_CALL clCreateImage(cl_context context, cl_mem_flags flags, const cl_image_format* format,
                                              const cl_image_desc* desc, void* hostPtr, cl_int* errcode) {
  KEZO_CL_CALL_OBJ(clCreateImage, kSlotCreateImage, errcode, context, flags, format, desc, hostPtr, errcode);
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseMemObject(cl_mem memobj) {
  KEZO_CL_CALL_INT(clReleaseMemObject, kSlotReleaseMemObject, memobj);
}

CL_API_ENTRY cl_int CL_API_CALL clRetainDevice(cl_device_id device) {
  KEZO_CL_CALL_INT(clRetainDevice, kSlotRetainDevice, device);
}

CL_API_ENTRY cl_int CL_API_CALL clGetDeviceInfo(cl_device_id device, cl_device_info name, size_t size, void* value,
                                                size_t* sizeRet) {
  KEZO_CL_CALL_INT(clGetDeviceInfo, kSlotGetDeviceInfo, device, name, size, value, sizeRet);
}

CL_API_ENTRY cl_context CL_API_CALL clCreateContext(const cl_context_properties* properties, cl_uint numDevices,
                                                    const cl_device_id* devices,
                                                    void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*),
                                                    void* userData, cl_int* errcode) {
  KEZO_CL_CALL_OBJ(clCreateContext, kSlotCreateContext, errcode, properties, numDevices, devices, notify, userData,
                   errcode);
}

CL_API_ENTRY cl_command_queue CL_API_CALL clCreateCommandQueueWithProperties(cl_context context, cl_device_id device,
                                                                             const cl_queue_properties* properties,
                                                                             cl_int* errcode) {
  KEZO_CL_CALL_OBJ(clCreateCommandQueueWithProperties, kSlotCreateCommandQueueWithProperties, errcode, context,
                   device, properties, errcode);
}

// With an empty slot numPlatforms is not written, so the result must be tested before the count is
// read. The same holds for the outputs of the other query forwarders.
CL_API_ENTRY cl_int CL_API_CALL clGetPlatformIDs(cl_uint numEntries, cl_platform_id* platforms, cl_uint* numPlatforms) {
  KEZO_CL_CALL_INT(clGetPlatformIDs, kSlotGetPlatformIDs, numEntries, platforms, numPlatforms);
}

CL_API_ENTRY cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint numEntries,
                                               cl_device_id* devices, cl_uint* numDevices) {
  KEZO_CL_CALL_INT(clGetDeviceIDs, kSlotGetDeviceIDs, platform, type, numEntries, devices, numDevices);
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseProgram(cl_program program) {
  KEZO_CL_CALL_INT(clReleaseProgram, kSlotReleaseProgram, program);
}

CL_API_ENTRY cl_int CL_API_CALL clGetProgramBuildInfo(cl_program program, cl_device_id device,
                                                      cl_program_build_info name, size_t size, void* value,
                                                      size_t* sizeRet) {
  KEZO_CL_CALL_INT(clGetProgramBuildInfo, kSlotGetProgramBuildInfo, program, device, name, size, value, sizeRet);
}

CL_API_ENTRY cl_int CL_API_CALL clGetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id device,
                                                         cl_kernel_work_group_info name, size_t size, void* value,
                                                         size_t* sizeRet) {
  KEZO_CL_CALL_INT(clGetKernelWorkGroupInfo, kSlotGetKernelWorkGroupInfo, kernel, device, name, size, value, sizeRet);
}

// With an empty slot *event keeps its old value, so it may be waited on or released only after
// CL_SUCCESS.
CL_API_ENTRY cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint workDim,
                                                       const size_t* globalOffset, const size_t* globalSize,
                                                       const size_t* localSize, cl_uint numEvents,
                                                       const cl_event* waitList, cl_event* event) {
  KEZO_CL_CALL_INT(clEnqueueNDRangeKernel, kSlotEnqueueNDRangeKernel, queue, kernel, workDim, globalOffset, globalSize,
                   localSize, numEvents, waitList, event);
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseEvent(cl_event event) {
  KEZO_CL_CALL_INT(clReleaseEvent, kSlotReleaseEvent, event);
}

CL_API_ENTRY cl_program CL_API_CALL clCreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                                              const size_t* lengths, cl_int* errcode) {
  KEZO_CL_CALL_OBJ(clCreateProgramWithSource, kSlotCreateProgramWithSource, errcode, context, count, strings, lengths,
                   errcode);
}

CL_API_ENTRY cl_int CL_API_CALL clBuildProgram(cl_program program, cl_uint numDevices, const cl_device_id* devices,
                                               const char* options,
                                               void(CL_CALLBACK* notify)(cl_program, void*), void* userData) {
  KEZO_CL_CALL_INT(clBuildProgram, kSlotBuildProgram, program, numDevices, devices, options, notify, userData);
}

// An empty slot is reported through errcode alone; binaryStatus stays as the caller left it.
CL_API_ENTRY cl_program CL_API_CALL clCreateProgramWithBinary(cl_context context, cl_uint numDevices,
                                                              const cl_device_id* devices, const size_t* lengths,
                                                              const unsigned char** binaries, cl_int* binaryStatus,
                                                              cl_int* errcode) {
  KEZO_CL_CALL_OBJ(clCreateProgramWithBinary, kSlotCreateProgramWithBinary, errcode, context, numDevices, devices,
                   lengths, binaries, binaryStatus, errcode);
}

CL_API_ENTRY cl_int CL_API_CALL clRetainProgram(cl_program program) {
  KEZO_CL_CALL_INT(clRetainProgram, kSlotRetainProgram, program);
}

CL_API_ENTRY cl_kernel CL_API_CALL clCreateKernel(cl_program program, const char* name, cl_int* errcode) {
  KEZO_CL_CALL_OBJ(clCreateKernel, kSlotCreateKernel, errcode, program, name, errcode);
}

CL_API_ENTRY cl_int CL_API_CALL clReleaseKernel(cl_kernel kernel) {
  KEZO_CL_CALL_INT(clReleaseKernel, kSlotReleaseKernel, kernel);
}

CL_API_ENTRY cl_mem CL_API_CALL clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* hostPtr,
                                               cl_int* errcode) {
  KEZO_CL_CALL_OBJ(clCreateBuffer, kSlotCreateBuffer, errcode, context, flags, size, hostPtr, errcode);
}

CL_API_ENTRY cl_int CL_API_CALL clGetProgramInfo(cl_program program, cl_program_info name, size_t size, void* value,
                                                 size_t* sizeRet) {
  KEZO_CL_CALL_INT(clGetProgramInfo, kSlotGetProgramInfo, program, name, size, value, sizeRet);
}

// The hook is asked before the slot, so a forced error never reaches the driver and the kernel
// keeps its previous argument.
CL_API_ENTRY cl_int CL_API_CALL clSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value) {
  auto& symbols = prism::opencl::getOpenclSymbols();
  cl_int forced = CL_SUCCESS;
  if (symbols.kernelArgFailure(kernel, &forced)) return forced;
  KEZO_CL_CALL_INT(clSetKernelArg, kSlotSetKernelArg, kernel, index, size, value);
}

CL_API_ENTRY cl_int CL_API_CALL clRetainKernel(cl_kernel kernel) {
  KEZO_CL_CALL_INT(clRetainKernel, kSlotRetainKernel, kernel);
}

CL_API_ENTRY cl_int CL_API_CALL clFinish(cl_command_queue queue) {
  KEZO_CL_CALL_INT(clFinish, kSlotFinish, queue);
}

CL_API_ENTRY cl_int CL_API_CALL clCreateKernelsInProgram(cl_program program, cl_uint numKernels, cl_kernel* kernels,
                                                         cl_uint* numKernelsRet) {
  KEZO_CL_CALL_INT(clCreateKernelsInProgram, kSlotCreateKernelsInProgram, program, numKernels, kernels, numKernelsRet);
}

// Without the import extension (every driver but Arm's) this reports a failure
// that the Mali import path turns into its error.
CL_API_ENTRY cl_mem CL_API_CALL clImportMemoryARM(cl_context context, cl_mem_flags flags,
                                                  const cl_import_properties_arm* properties, void* memory,
                                                  size_t size, cl_int* errcode) {
  KEZO_CL_CALL_OBJ(clImportMemoryARM, kSlotImportMemoryARM, errcode, context, flags, properties, memory, size, errcode);
}

}  // extern "C"
