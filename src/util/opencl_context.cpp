/*
 * Holds one process-wide OpenCL device, context and profiling queue, and serves kernels,
 * dispatches and memory views from them. getGlobalOpenclContext constructs the instance and runs
 * init, which picks the device, creates the context and queue, and then fills the program registry
 * from a cache file or from source. createKernel turns registry binaries into built programs on
 * demand and keeps them in programs_ under programMutex_. Work is sized with computeLws2D and
 * submitted with enqueueKernel2D, while a MemBlock gains its GPU view through allocateClBuffer,
 * importClBuffer or importClImage. Anything that touches the driver relies on init having
 * completed.
 */
#include "util/opencl_context.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

#include "kezo_mempool.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/opencl_program.h"
#include "util/opencl_symbols.h"
#include "util/string_hash.h"

namespace prism {
namespace opencl {
namespace {

// This unit as the locations of its errors name it.
constexpr const char* kUnit = "src/util/opencl_context";

// Stored with release order once init has succeeded and loaded with acquire order, so a thread
// that skips the mutex still sees a fully initialised context.
std::atomic<OpenclContext*> g_instance{nullptr};
// Serialises creation and reset of the instance. Lookups that find an existing instance do not
// take it.
std::mutex g_contextMutex;
// Negative means no override, so the type comes from the device name; zero or more replaces it.
std::atomic<int> g_gpuTypeOverride{-1};

constexpr const char* kBuildOptions = "-cl-std=CL2.0 -cl-mad-enable";

// The text is printed by its explicit length, so it need not end in a null character. The
// precision argument of printf is an int, hence the cast.
void CL_CALLBACK printfCallback(const char* buffer, size_t length, size_t /*complete*/, void* /*userData*/) {
  std::printf("%.*s", static_cast<int>(length), buffer);
}

// Takes ownership of a handle the driver just returned.
template <typename Wrapper, typename Handle>
std::shared_ptr<Wrapper> adopt(Handle handle) {
  // Writing through the wrapper's operator() stores the handle without retaining it. The wrapper's
  // destructor then releases the single reference the driver handed out.
  auto wrapper = std::make_shared<Wrapper>();
  (*wrapper)() = handle;
  return wrapper;
}

// A handle owned by someone else: retained through the driver table, since the
// engine defines no retain entry point for memory objects.
std::shared_ptr<cl::Buffer> retainForeign(cl_mem memory) {
  // decltype only borrows the signature here, so the call goes through the table's pointer and
  // needs no clRetainMemObject at link time.
  auto retain = reinterpret_cast<decltype(&::clRetainMemObject)>(getOpenclSymbols().slot(kSlotRetainMemObject));
  // The retain has to succeed before adopt runs: the wrapper releases one reference on
  // destruction, and without a retain of its own that would drop the owner's.
  if (memory == nullptr || retain == nullptr || retain(memory) != CL_SUCCESS) return nullptr;
  return adopt<cl::Buffer>(memory);
}

// A pool view that could not be made stays empty, so the import reports it
// instead of handing a null buffer to a kernel.
std::shared_ptr<cl::Buffer> adoptOrNone(cl_mem memory) {
  return memory != nullptr ? adopt<cl::Buffer>(memory) : nullptr;
}

bool isPoolBlock(const MemBlock* block) { return block->poolDesc != nullptr && block->poolHandle != nullptr; }

}  // namespace

// A case-sensitive substring search: "Mali-G78" gives kGpuMali, while "mali" in lower case gives
// kGpuOther.
int32_t gpuTypeFromName(const std::string& name) {
  if (name.find("Adreno") != std::string::npos) return kGpuAdreno;
  if (name.find("Mali") != std::string::npos) return kGpuMali;
  return kGpuOther;
}

// Affects contexts created later through g_gpuTypeOverride and the live one by patching its
// deviceInfo_. A negative value restores the type derived from the device name.
void OpenclContext::setGpuTypeOverrideForTest(int gpuType) {
  g_gpuTypeOverride = gpuType;
  OpenclContext* instance = g_instance.load();
  if (instance != nullptr) {
    instance->deviceInfo_.gpuType = gpuType >= 0 ? gpuType : gpuTypeFromName(instance->deviceInfo_.name);
  }
}

OpenclContext::OpenclContext() {
  if (!getOpenclSymbols().loaded()) PRISM_THROW("Failed to load OPENCL symbols");
}

OpenclContext::~OpenclContext() = default;

// Steps run in dependency order, and a failure throws, leaving getGlobalOpenclContext to destroy
// the half-built object. Only the first platform and its first matching device are used.
void OpenclContext::init(const std::string& cacheDir) {
  std::vector<cl::Platform> platforms;
  if (cl::Platform::get(&platforms) != CL_SUCCESS || platforms.empty()) PRISM_THROW("Failed to get OPENCL platforms");

  std::vector<cl::Device> devices;
  cl_int error = platforms[0].getDevices(CL_DEVICE_TYPE_GPU, &devices);
  if (error != CL_SUCCESS || devices.empty()) {
    // Hosts without a GPU (the CPU driver of the development machine) take the
    // first device of any type.
    devices.clear();
    error = platforms[0].getDevices(CL_DEVICE_TYPE_ALL, &devices);
  }
  if (error != CL_SUCCESS || devices.empty()) PRISM_THROW("Failed to get OPENCL devices");

  device_ = std::make_shared<cl::Device>(devices[0]);
  if ((*device_)() == nullptr) PRISM_THROW("Failed to create cl::Device");

  // The choice of context properties below reads deviceInfo_.name, so the device is queried before
  // the context exists.
  queryDeviceInfos();

  // The context follows the real device, whatever a test made the engine believe.
  std::vector<cl_context_properties> properties;
  if (gpuTypeFromName(deviceInfo_.name) == kGpuMali) {
    properties.push_back(CL_PRINTF_CALLBACK_ARM);
    properties.push_back(reinterpret_cast<cl_context_properties>(&printfCallback));
    properties.push_back(CL_PRINTF_BUFFERSIZE_ARM);
    // The printf buffer gets 0x100000 bytes, which is 1 MiB.
    properties.push_back(0x100000);
  }
  properties.push_back(CL_CONTEXT_PLATFORM);
  properties.push_back(reinterpret_cast<cl_context_properties>(platforms[0]()));
  // OpenCL reads the list as key and value pairs until it meets this zero.
  properties.push_back(0);

  error = CL_SUCCESS;
  context_ = std::make_shared<cl::Context>(*device_, properties.data(), nullptr, nullptr, &error);
  if (error != CL_SUCCESS || (*context_)() == nullptr) PRISM_THROW("Failed to create cl::Context");
  queryDeviceInfos();

  buildOptions_ = kBuildOptions;

  // Profiling lets callers read timestamps from the event that enqueueKernel2D fills. No
  // out-of-order flag is set, so commands execute in the order they were enqueued.
  const cl_queue_properties queueProperties[] = {CL_QUEUE_PROPERTIES, CL_QUEUE_PROFILING_ENABLE, 0};
  error = CL_SUCCESS;
  cl_command_queue queue = clCreateCommandQueueWithProperties((*context_)(), (*device_)(), queueProperties, &error);
  // Adopting before the check is harmless, because a wrapper around a null handle releases
  // nothing.
  queue_ = adopt<cl::CommandQueue>(queue);
  if (error != CL_SUCCESS || queue == nullptr) PRISM_THROW("Failed to create cl::CommandQueue");

  // Borrowed copies for direct C API calls. They hold no reference of their own and stay valid
  // only while the owning wrappers live.
  rawPlatform_ = platforms[0]();
  rawDevice_ = (*device_)();
  rawContext_ = (*context_)();

  // Runs last because it needs the context, the device, buildOptions_ and the device key.
  if (!buildProgramBinaries(cacheDir)) PRISM_THROW("Failed to build OPENCL program sources\n");
}

void OpenclContext::queryDeviceInfos() {
  cl::Device& device = *device_;
  cl_uint computeUnits = 0;
  size_t imageWidth = 0;
  size_t imageHeight = 0;
  std::vector<size_t> itemSizes;
  const cl_int unitsError = device.getInfo(CL_DEVICE_MAX_COMPUTE_UNITS, &computeUnits);
  const cl_int widthError = device.getInfo(CL_DEVICE_IMAGE2D_MAX_WIDTH, &imageWidth);
  const cl_int heightError = device.getInfo(CL_DEVICE_IMAGE2D_MAX_HEIGHT, &imageHeight);
  const cl_int itemsError = device.getInfo(CL_DEVICE_MAX_WORK_ITEM_SIZES, &itemSizes);
  deviceInfo_.maxComputeUnits = computeUnits;
  deviceInfo_.maxImage2DWidth = imageWidth;
  deviceInfo_.maxImage2DHeight = imageHeight;
  for (size_t size : itemSizes) deviceInfo_.maxWorkItemSizes.push_back(static_cast<int32_t>(size));
  if (unitsError != CL_SUCCESS || widthError != CL_SUCCESS || heightError != CL_SUCCESS || itemsError != CL_SUCCESS) {
    PRISM_THROW("Failed to get device infos");
  }

  cl_device_fp_config halfConfig = 0;
  // Half precision is optional, so a failed query or an empty capability mask means unsupported
  // rather than an error.
  deviceInfo_.fp16Supported =
      clGetDeviceInfo(device(), CL_DEVICE_HALF_FP_CONFIG, sizeof(halfConfig), &halfConfig, nullptr) == CL_SUCCESS &&
      halfConfig != 0;

  if (device.getInfo(CL_DEVICE_NAME, &deviceInfo_.name) != CL_SUCCESS) PRISM_THROW("Failed to get device name");
  if (device.getInfo(CL_DEVICE_VENDOR, &deviceInfo_.vendor) != CL_SUCCESS) PRISM_THROW("Failed to get device vendor");
  if (device.getInfo(CL_DEVICE_VERSION, &deviceInfo_.version) != CL_SUCCESS) {
    PRISM_THROW("Failed to get device version");
  }
  const int override = g_gpuTypeOverride.load();
  deviceInfo_.gpuType = override >= 0 ? override : gpuTypeFromName(deviceInfo_.name);
  // Ties a cache file to this device: a change in name, vendor or version string gives another
  // key, and loadProgramBinaries then refuses the stored binaries.
  deviceInfo_.deviceKey = stringHash64(deviceInfo_.name + deviceInfo_.vendor + deviceInfo_.version);
}

// Double-checked creation. cacheDir matters only to the call that creates the instance; later
// calls ignore it. If init throws, g_instance stays null and the next call tries again.
OpenclContext* getGlobalOpenclContext(const std::string& cacheDir) {
  OpenclContext* instance = g_instance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  std::lock_guard<std::mutex> lock(g_contextMutex);
  // Another thread may have finished creating the instance while this one waited for the mutex.
  instance = g_instance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  std::unique_ptr<OpenclContext> created(new OpenclContext());
  created->init(cacheDir);
  instance = created.release();
  g_instance.store(instance, std::memory_order_release);
  return instance;
}

// Pointers obtained earlier dangle after this, so users of the context must have finished. The
// binary registry is left as it was: if it is ready, the next context skips loading and compiling,
// and createKernel rebuilds programs from the kept binaries.
void resetGlobalOpenclContext() {
  std::lock_guard<std::mutex> lock(g_contextMutex);
  OpenclContext* instance = g_instance.load(std::memory_order_acquire);
  if (instance == nullptr) return;
  reportLine(1, kLogError, "Prism resetGlobalOpenclContext");
  g_instance.store(nullptr, std::memory_order_release);
  delete instance;
}

// Lookup and creation share one lock, so two threads asking for the same program cannot both build
// it. The kernel is made outside the lock from a reference-counted copy, and each call returns a
// new one, so arguments set by one caller do not disturb another.
cl::Kernel OpenclContext::createKernel(const std::string& programName, const std::string& kernelName) {
  cl::Program program;
  {
    std::lock_guard<std::mutex> lock(programMutex_);
    auto found = programs_.find(programName);
    program = found != programs_.end() ? found->second : createProgramLocked(programName);
  }
  cl_int error = CL_SUCCESS;
  cl::Kernel kernel(program, kernelName.c_str(), &error);
  if (error != CL_SUCCESS) PRISM_THROW("Failed to create kernel " + kernelName + ", program " + programName);
  return kernel;
}

// Does not look in programs_ first: a name already present there ends in the failed emplace and
// throws. createKernel is the path that reuses programs.
cl::Program OpenclContext::createProgram(const std::string& programName) {
  std::lock_guard<std::mutex> lock(programMutex_);
  return createProgramLocked(programName);
}

// The caller must hold programMutex_. Since std::mutex is not recursive, createKernel calls this
// instead of createProgram.
cl::Program OpenclContext::createProgramLocked(const std::string& programName) {
  // Readers come after the registry became ready; its map does not change then.
  const ProgramBinaryRegistry& registry = getProgramBinaryRegistry();
  auto binary = registry.binaries.find(programName);
  if (binary == registry.binaries.end()) {
    throwError("createProgram", kUnit, __LINE__, "Failed to find program binary " + programName);
  }
  cl_int error = CL_SUCCESS;
  cl::Program program(*context_, {*device_}, cl::Program::Binaries{binary->second}, nullptr, &error);
  if (error != CL_SUCCESS || program() == nullptr) {
    throwError("createProgram", kUnit, __LINE__, "Failed to create program from binary, name: \n" + programName);
  }
  // A program created from a binary still has to be built before kernels can be taken from it.
  if (program.build({*device_}, buildOptions_.c_str()) != CL_SUCCESS) {
    std::string log;
    program.getBuildInfo(*device_, CL_PROGRAM_BUILD_LOG, &log);
    throwError("createProgram", kUnit, __LINE__,
               "Failed to build program binary " + programName + ", build log: " + log);
  }
  if (!programs_.emplace(programName, program).second) {
    throwError("createProgram", kUnit, __LINE__, "Failed to save cl::Program " + programName);
  }
  return program;
}

uint64_t OpenclContext::getMaxWorkGroupSize(const cl::Kernel& kernel) {
  size_t size = 0;
  const cl_int error = kernel.getWorkGroupInfo(*device_, CL_KERNEL_WORK_GROUP_SIZE, &size);
  if (error != CL_SUCCESS) PRISM_THROW(makeMessage("Failed to get CL_KERNEL_WORK_GROUP_SIZE, err = ", error));
  return size;
}

std::vector<int> OpenclContext::computeLws2D(const std::vector<int>& gws, int maxWorkGroupSize, int align) {
  return computeLws2D(gws, maxWorkGroupSize, align, deviceInfo_.maxComputeUnits, deviceInfo_.maxWorkItemSizes);
}

// Splits the global size over the compute units, rounds x up to align and gives y what remains of
// the group limit. With gws {1024, 768}, limit 256, align 32, 8 units and item sizes of 1024, x is
// 1024 / 8 = 128, y starts at 96 and is cut to 256 / 128 = 2, so the result is {128, 2}.
std::vector<int> OpenclContext::computeLws2D(const std::vector<int>& gws, int maxWorkGroupSize, int align,
                                             uint32_t computeUnits, const std::vector<int32_t>& maxWorkItemSizes) {
  PRISM_CHECK(gws.size() == 2);
  // Devices report at least one unit and two dimensions, and every caller aligns to
  // 32; anything else is refused rather than divided by.
  PRISM_CHECK(computeUnits > 0 && align > 0 && maxWorkItemSizes.size() >= 2);
  const int64_t units = static_cast<int64_t>(std::min<uint32_t>(computeUnits, std::numeric_limits<int32_t>::max()));
  // 64-bit intermediates give the 32-bit results without overflowing on huge sizes.
  int64_t x = ((gws[0] / units) + align - 1) / align * align;
  // Clamping follows the rounding, so x need not stay a multiple of align: 128 under a limit of 48
  // becomes 48.
  x = std::min<int64_t>({x, maxWorkItemSizes[0], maxWorkGroupSize});
  // Also catches zero, which keeps the division by x below valid.
  if (x < 2) x = 1;
  int64_t y = gws[1] / units;
  // Dividing the limit by x keeps x * y within maxWorkGroupSize whenever that is at least 1.
  y = std::min<int64_t>({y, maxWorkItemSizes[1], maxWorkGroupSize / x});
  if (y < 2) y = 1;
  return {static_cast<int>(x), static_cast<int>(y)};
}

// Rounds both global dimensions up to whole local groups: global {100, 60} with local {32, 8}
// becomes {128, 64}. Kernels therefore also run for ids past the requested size, here 100 to 127
// in x.
std::vector<size_t> OpenclContext::roundGlobalSize2D(const std::vector<int>& globalSize,
                                                     const std::vector<int>& localSize) {
  constexpr size_t N = 2;
  if (N != globalSize.size()) {
    throwError("enqueueKernel2D", kUnit, __LINE__, "Expected N == globalSize.size() to be True, but got False.");
  }
  if (N != localSize.size()) {
    throwError("enqueueKernel2D", kUnit, __LINE__, "Expected N == localSize.size() to be True, but got False.");
  }
  std::vector<size_t> rounded(N);
  for (size_t i = 0; i < N; ++i) {
    // Tested while still signed: a negative size would turn into a huge size_t, and a zero local
    // size would divide by zero.
    if (!(globalSize[i] > 0)) {
      throwError("enqueueKernel2D", kUnit, __LINE__, "Expected globalSize[i] > 0 to be True, but got False.");
    }
    if (!(localSize[i] > 0)) {
      throwError("enqueueKernel2D", kUnit, __LINE__, "Expected localSize[i] > 0 to be True, but got False.");
    }
    const auto global = static_cast<size_t>(globalSize[i]);
    const auto local = static_cast<size_t>(localSize[i]);
    rounded[i] = (global + local - 1) / local * local;
  }
  return rounded;
}

// Returns once the command is queued, without waiting for it to finish. roundGlobalSize2D runs
// first because it also proves that localSize has the two positive entries read below.
void OpenclContext::enqueueKernel2D(const cl::Kernel& kernel, const std::vector<int>& globalSize,
                                    const std::vector<int>& localSize, cl::Event* event) {
  const std::vector<size_t> global = roundGlobalSize2D(globalSize, localSize);
  const cl_int error = queue_->enqueueNDRangeKernel(kernel, cl::NullRange, cl::NDRange(global[0], global[1]),
                                                    cl::NDRange(static_cast<size_t>(localSize[0]),
                                                                static_cast<size_t>(localSize[1])),
                                                    nullptr, event);
  if (error != CL_SUCCESS) PRISM_THROW(makeMessage("enqueueNDRangeKernel failed, err ", error));
}

// With hostData the contents are copied during creation, so the caller may free it afterwards;
// without it the buffer starts uninitialised.
void OpenclContext::allocateClBuffer(MemBlock* block, void* hostData) {
  cl_mem_flags flags = CL_MEM_READ_WRITE;
  if (hostData != nullptr) flags |= CL_MEM_COPY_HOST_PTR;
  cl_int error = CL_SUCCESS;
  if (isPoolBlock(block)) {
    // A pool block's buffer is created in the pool's own context rather than in rawContext_.
    auto poolContext = static_cast<cl_context>(MemPoolGetCL2Context(block->poolHandle));
    block->clBuffer = adopt<cl::Buffer>(clCreateBuffer(poolContext, flags, block->size, hostData, &error));
    return;
  }
  cl_mem memory = clCreateBuffer(rawContext_, flags, block->size, hostData, &error);
  if (error != CL_SUCCESS || memory == nullptr) {
    // A handle that arrives together with an error code has no wrapper yet, so it is released by
    // hand before throwing.
    if (memory != nullptr) clReleaseMemObject(memory);
    PRISM_THROW("Failed to allocateClBuffer!");
  }
  block->clBuffer = adopt<cl::Buffer>(memory);
}

// Pool blocks take one of three routes: a plain buffer when there is no descriptor, a sub-buffer
// when the block lies in the pool, or the pool's own memory object. Other blocks are imported by
// gpuType, which a test override can redirect.
void OpenclContext::importClBuffer(MemBlock* block, const MemDesc& desc) {
  reportLine(4, kLogDebug,
             makeMessage("OpenclContext importClBuffer import cl buffer, fd = ", block->fd, ", addr = ",
                         static_cast<const void*>(block), ", context = ", static_cast<const void*>(rawContext_)));
  const cl_mem_flags flags = desc.flags;
  cl_int error = CL_SUCCESS;

  if (isPoolBlock(block)) {
    if (block->fd < 0) {
      auto poolContext = static_cast<cl_context>(MemPoolGetCL2Context(block->poolHandle));
      block->clBuffer = adoptOrNone(clCreateBuffer(poolContext, flags, block->size, block->addr, &error));
      return;
    }
    KezoMemPoolBlockInfo info{};
    MemPoolGetMemBlock(block->poolHandle, block->addr, &info);
    std::printf("memBlock.isinpool = %d\n", info.isinpool);
    // A block inside the pool is addressed by index, offset and size, and the new sub-buffer is
    // ours to release. Otherwise the memory object belongs to the pool and needs its own
    // reference.
    if (info.isinpool != 0) {
      block->clBuffer = adoptOrNone(static_cast<cl_mem>(
          MemPoolclCreateSubBuffer(block->poolHandle, info.index, info.offset, info.size, flags)));
    } else {
      block->clBuffer = retainForeign(static_cast<cl_mem>(MemPoolGetCLMem(block->poolHandle, block->addr)));
    }
    return;
  }

  switch (deviceInfo_.gpuType) {
    case kGpuAdreno: {
      cl_mem_ion_host_ptr ion{};
      ion.ext_host_ptr.allocation_type = CL_MEM_ION_HOST_PTR_QCOM;
      ion.ext_host_ptr.host_cache_policy = CL_MEM_HOST_IOCOHERENT_QCOM;
      ion.ion_filedesc = block->fd;
      ion.ion_hostptr = block->addr;
      // The host-pointer argument carries the ion descriptor struct, not the block's address; the
      // extra flag tells the driver to read it that way.
      cl_mem memory = clCreateBuffer(rawContext_, flags | CL_MEM_USE_HOST_PTR | CL_MEM_EXT_HOST_PTR_QCOM, block->size,
                                     &ion, &error);
      if (error != CL_SUCCESS || memory == nullptr) {
        if (memory != nullptr) clReleaseMemObject(memory);
        PRISM_THROW(makeMessage("Failed to allocate cl::Buffer", error));
      }
      block->clBuffer = adopt<cl::Buffer>(memory);
      return;
    }
    case kGpuMali: {
      const cl_import_properties_arm properties[] = {CL_IMPORT_TYPE_ARM, CL_IMPORT_TYPE_DMA_BUF_ARM, 0};
      // The import takes a pointer to the file descriptor, not its value.
      cl_mem memory = clImportMemoryARM(rawContext_, flags, properties, &block->fd, block->size, &error);
      if (error != CL_SUCCESS || memory == nullptr) {
        if (memory != nullptr) clReleaseMemObject(memory);
        PRISM_THROW(makeMessage("Failed to allocate cl::Buffer, err ", error));
      }
      block->clBuffer = adopt<cl::Buffer>(memory);
      return;
    }
    default: {
      // Other devices (the development host's CPU driver) see the block's own
      // memory through a host-pointer buffer: zero copy, like the phone's imports.
      if (block->addr == nullptr || block->size == 0) return;
      // The buffer uses the block's memory in place, so that memory must outlive clBuffer. A block
      // with no address or no size returned above with clBuffer untouched.
      cl_mem memory = clCreateBuffer(rawContext_, flags | CL_MEM_USE_HOST_PTR, block->size, block->addr, &error);
      if (error != CL_SUCCESS || memory == nullptr) {
        if (memory != nullptr) clReleaseMemObject(memory);
        PRISM_THROW(makeMessage("Failed to allocate cl::Buffer, err ", error));
      }
      block->clBuffer = adopt<cl::Buffer>(memory);
      return;
    }
  }
}

// Makes a 2D image over the block's memory in the same way on all GPU types. The size checks come
// first, so an oversized image fails before the driver is called.
void OpenclContext::importClImage(MemBlock* block, const MemDesc& desc) {
  const uint64_t width = desc.width;
  const uint64_t height = desc.height;
  PRISM_CHECK(width <= device_info().maxImage2DWidth);
  PRISM_CHECK(height <= device_info().maxImage2DHeight);
  cl_image_format format{};
  format.image_channel_order = desc.channelOrder;
  format.image_channel_data_type = desc.channelDataType;
  cl_image_desc imageDesc{};
  imageDesc.image_type = CL_MEM_OBJECT_IMAGE2D;
  imageDesc.image_width = width;
  imageDesc.image_height = height;
  // Counted in bytes, not pixels: 256 pixels of 8 bytes need at least 2048.
  imageDesc.image_row_pitch = desc.rowPitch;
  // A host pointer is accepted only with a host-pointer flag; the view must be the
  // block's own memory, so it is bound with CL_MEM_USE_HOST_PTR.
  cl_int error = CL_SUCCESS;
  cl_mem memory =
      clCreateImage(rawContext_, desc.flags | CL_MEM_USE_HOST_PTR, &format, &imageDesc, block->addr, &error);
  if (error != CL_SUCCESS || memory == nullptr) {
    if (memory != nullptr) clReleaseMemObject(memory);
    PRISM_THROW("Failed to allocate cl::Image");
  }
  block->clImage = adopt<cl::Image2D>(memory);
}

}  // namespace opencl
}  // namespace prism
