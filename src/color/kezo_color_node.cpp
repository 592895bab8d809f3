#include "color/kezo_color_node.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <future>

#include "base/kezo_prism_resize.h"
#include "color/kezo_color_kernels.h"
#include "common/kezo_cl_step.h"
#include "common/kezo_convert.h"
#include "kezo_log.h"
#include "pxlBase/pxl_log.h"
#include "pxlBase/pxl_thread_pool.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/node_log.h"
#include "util/trace.h"

namespace {

using prism::opencl::ClImageInfo;
using prism::opencl::KernelArgs;
using prism::opencl::kBufferDesc;
using prism::reportAllocFailure;
using prism::opencl::reportStepFailure;

constexpr const char* kProgram = "TalaPrism";
constexpr const char* kUnit = "src/color/kezo_color_node";

// Source lines of the failure lines.
constexpr int kLineBlurOpt = 119;
constexpr int kLineAddSubOpt = 159;
constexpr int kLineCopyOpt = 187;
constexpr int kLineBlurPool = 237;
constexpr int kLineDecompositionAlloc = 320;
constexpr int kLineProcessAlloc = 527;
constexpr int kLineCpuAlloc = 545;
constexpr int kLineSlotAlloc = 596;
constexpr int kLineInCopyAlloc = 618;
constexpr int kLineResultCopyAlloc = 634;
constexpr int kLineInCopy = 648;
constexpr int kLineResultCopy = 651;
constexpr int kLineResultLevels = 654;
constexpr int kLineInLevels = 657;
constexpr int kLineStyleAdd = 660;
constexpr int kLineStyleAddOpt = 693;

constexpr int kPixelBytes = 12;


ClImageInfo infoOf(const KImage* image) {
  ClImageInfo info = {};
  info.w = image->width;
  info.h = image->height;
  info.s[0] = image->stride[0];
  return info;
}



// Bytes of a dense float RGB image, or -1 beyond what one buffer may hold.
int denseBytes(int width, int height) {
  // Widened before multiplying, since the product can pass int32: 16384 x 16384 x 12 is
  // 3221225472, above INT_MAX, and gives -1.
  const int64_t bytes = static_cast<int64_t>(width) * height * kPixelBytes;
  return bytes > 0 && bytes <= INT_MAX ? static_cast<int>(bytes) : -1;
}

KImage denseView(void* data, int width, int height) {
  KImage image = {};
  kezoImageAttach(&image, width, height, kKImageFormatRGBF32, data);
  return image;
}

// `buffer` holds at least `bytes`, as a cachable DMA buffer of the process-wide
// allocator: kept when it does, else replaced. False when it cannot be had,
// also for a size that no buffer may hold (denseBytes' -1).
bool growBuffer(prism::DmaBuffer& buffer, int bytes) {
  if (bytes <= 0) return false;
  prism::MemoryAllocator* allocator = prism::MemoryAllocator::getInstance(nullptr);
  if (buffer != nullptr && prism::allocatorBlockSize(allocator, buffer.get()) >= bytes) return true;
  buffer.reset();
  buffer = prism::allocateDmaBuffer(bytes);
  return buffer != nullptr;
}

bool validImage(const KImage* image) {
  return image->data[0] != nullptr && image->width > 0 && image->height > 0 &&
         static_cast<int64_t>(image->stride[0]) >= static_cast<int64_t>(image->width) * kPixelBytes;
}

prism::color::PlaneF32 planeOf(const KImage* image) {
  return {static_cast<float*>(image->data[0]), image->stride[0]};
}

// Rows [y0, y1) of an image as an image of their own.
KImage bandOf(const KImage* image, int y0, int y1) {
  KImage band = *image;
  band.data[0] = planeOf(image).row(y0);
  band.height = y1 - y0;
  return band;
}

// Row copy between two float RGB images of one size, rows [y0, y1).
void copyRows(const KImage* src, KImage* dst, int y0, int y1) {
  const size_t rowBytes = static_cast<size_t>(src->width) * kPixelBytes;
  const prism::color::PlaneF32 s = planeOf(src), d = planeOf(dst);
  for (int y = y0; y < y1; ++y) std::memcpy(d.row(y), s.row(y), rowBytes);
}
void copyRows(const KImage* src, KImage* dst) { copyRows(src, dst, 0, src->height); }

// Runs fn(y0, y1) over four row bands on the pool, or over all rows on the
// calling thread without one. The OR of the bands' results; a failure is
// written as the library's failure line.
template <typename Fn>
int runBands(void* poolHandle, int height, Fn fn) {
  if (poolHandle == nullptr) return fn(0, height);
  auto* pool = static_cast<kezoCV_3_1_38_KezoThreadPool*>(poolHandle);
  // The get() below rethrows a task's exception before the final clear, so futures of an earlier
  // call may still be here.
  pool->futures.clear();
  // The bounds are rounded down and shared by neighbours, so no row is lost or done twice: height
  // 10 gives 0-2, 2-5, 5-7 and 7-10. Heights below 4 produce empty bands, which fn has to accept.
  for (int i = 0; i < 4; ++i) pool->futures.push_back(pool->pxlAddTask(fn, i * height / 4, (i + 1) * height / 4));
  // Every band ends before any exception leaves: the tasks use the caller's images.
  for (auto& future : pool->futures) future.wait();
  // Or-ing keeps a failure visible, but different codes mix: 5 and 3 give 7.
  int ret = 0;
  for (auto& future : pool->futures) ret |= future.get();
  pool->futures.clear();
  if (ret != 0) pxlLogRet(kUnit, kLineBlurPool, ret);
  return ret;
}

// Waits for the kernels already queued when a GPU path ends early (a failed
// step or an exception), so that no kernel still uses the slots when the CPU
// path, the next call or the destructor takes them.
class QueueDrain {
 public:
  QueueDrain() = default;
  // Runs on early returns and on exceptions alike; disarm() is for the point where the queue is
  // known to be finished.
  ~QueueDrain() {
    if (armed_) prism::opencl::finishQueue();
  }
  QueueDrain(const QueueDrain&) = delete;
  QueueDrain& operator=(const QueueDrain&) = delete;
  void disarm() { armed_ = false; }

 private:
  bool armed_ = true;
};

}  // namespace

// Keeps the address of the caller's record pointer, not the record, so a record set later takes
// effect on the next call and the pointer must outlive the node.
KColorNode::KColorNode(KPrismDumpInfo* dump, const ColorFixRecord* const* source, int level)
    : recordSource(source) {
  dumpInfo = dump;
  logLevel = level;
  name = "color";
}

KColorNode::~KColorNode() = default;

// A null at either level leaves the default record. Process reads the type once, but each
// decomposition reads the levels again, so the record must stay unchanged during a call or the two
// images would be split to different depths.
ColorFixRecord KColorNode::CurrentRecord() const {
  ColorFixRecord record;  // type 2, 5 levels
  if (recordSource != nullptr && *recordSource != nullptr) record = **recordSource;
  return record;
}

// Process uses this for refused images, where it reports the stored status and leaves dst
// untouched. The mutex is not recursive, so a caller must not already hold it.
int KColorNode::LockedStatus() {
  std::lock_guard<std::mutex> lock(mutex);
  return status;
}

// ---- entry ----------------------------------------------------------------------

int KColorNode::Process(KImage* in, KImage* result, KImage* dst) {
  prism::TimeProfier timer("-------KColorNode::Process", logLevel);
  if (in == nullptr || result == nullptr || dst == nullptr) {
    PRISM_LOGW(logLevel, "in = %p, sd = %p, dst = %p not support", static_cast<void*>(in),
               static_cast<void*>(result), static_cast<void*>(dst));
    return LockedStatus();
  }
  if (in->format != kKImageFormatRGBF32 || result->format != kKImageFormatRGBF32 ||
      dst->format != kKImageFormatRGBF32) {
    PRISM_LOGW(logLevel, "in-format = %d, sd-format = %d, dst-format = %d not support", in->format,
               result->format, dst->format);
    return LockedStatus();
  }
  if (!validImage(in) || !validImage(result) || !validImage(dst)) {
    PRISM_LOGW(logLevel, "in = %dx%d, sd = %dx%d, dst = %dx%d not support", in->width, in->height,
               result->width, result->height, dst->width, dst->height);
    return LockedStatus();
  }

  std::lock_guard<std::mutex> lock(mutex);
  // Inputs of another size than dst are resized into work images of dst's size.
  KImage resized[2];
  KImage* inFix = in;
  KImage* resultFix = result;
  for (int i = 0; i < 2; ++i) {
    KImage* source = i == 0 ? in : result;
    if (source->width == dst->width && source->height == dst->height) continue;
    if (!growBuffer(resized_[i], denseBytes(dst->width, dst->height))) {
      reportAllocFailure("Process", kLineProcessAlloc);
      return 5;
    }
    resized[i] = denseView(resized_[i].get(), dst->width, dst->height);
    const int r = KPrismResizeNode::kezoResize(source, &resized[i], 2);
    if (r != 0) return r;
    (i == 0 ? inFix : resultFix) = &resized[i];
  }

  const ColorFixRecord record = CurrentRecord();
  if (record.type == 2) {
    const int r = WaveletProcessOptLocked(inFix, resultFix, dst);
    return r != 0 ? WaveletProcessLocked(inFix, resultFix, dst) : 0;
  }
  if (record.type == 1) {
    ComputeMeanStd(inFix, inputDeviation, inputMean);
    ComputeMeanStd(resultFix, resultDeviation, resultMean);
    MeanStdTransfer(resultFix, dst);
    return status;
  }
  return 0;
}

// ---- GPU path ---------------------------------------------------------------------

int KColorNode::Launch(cl::Kernel& kernel, const KImage* image, int argStatus, int flags, const char* function,
                       int line) {
  if (argStatus != 0) {
    reportStepFailure(function, line, argStatus);
    return argStatus;
  }
  prism::opencl::launchKernel2D(kernel, image->width, image->height);
  // Bit 0 of flags waits for the queue and returns its status. Without it, 0 means just that the
  // kernel was queued and says nothing about its execution.
  return (flags & 1) != 0 ? prism::opencl::finishQueue() : 0;
}

int KColorNode::WaveletBlurOpt(KImage* image, const cl::Buffer& imageBuf, const cl::Buffer& lowBuf, int radius,
                               int flags) {
  cl::Kernel& kernel = CacheKernel(kProgram, "clWaveletBlurAddSubF32_C3");
  const int args = KernelArgs(kernel)
                       .dims(image->width, image->height)
                       .mem(imageBuf)
                       .mem(lowBuf)
                       .value(infoOf(image))
                       .value(static_cast<cl_int>(radius))
                       .value(static_cast<cl_int>(3))
                       .status();
  return Launch(kernel, image, args, flags, "WaveletBlurOpt", kLineBlurOpt);
}

int KColorNode::WaveletAddSubOpt(KImage* image, const cl::Buffer& imageBuf, const cl::Buffer& lowBuf,
                                 const cl::Buffer& highBuf, int clampToUnit, int flags) {
  cl::Kernel& kernel = CacheKernel(kProgram, "clWaveletAddSubF32_C3");
  // The level loop passes 0, since high frequencies are signed and would lose their negative half
  // in the range 0 to 1.
  const cl_float low = clampToUnit != 0 ? 0.0f : -prism::color::kHighLimit;
  const cl_float high = clampToUnit != 0 ? 1.0f : prism::color::kHighLimit;
  const int args = KernelArgs(kernel)
                       .dims(image->width, image->height)
                       .mem(imageBuf)
                       .mem(lowBuf)
                       .mem(highBuf)
                       .value(infoOf(image))
                       .value(low)
                       .value(high)
                       .status();
  return Launch(kernel, image, args, flags, "WaveletAddSubOpt", kLineAddSubOpt);
}

int KColorNode::ImageF32CopyOpt(KImage* image, const cl::Buffer& src, const cl::Buffer& dst, int flags) {
  cl::Kernel& kernel = CacheKernel(kProgram, "clImageCopyF32_C3");
  const int args =
      KernelArgs(kernel).dims(image->width, image->height).mem(src).mem(dst).value(infoOf(image)).status();
  return Launch(kernel, image, args, flags, "ImageF32CopyOpt", kLineCopyOpt);
}

int KColorNode::StyleAddOpt(const cl::Buffer& a, const cl::Buffer& b, KImage* dst, int flags) {
  cl::Buffer* dstBuf = static_cast<cl::Buffer*>(allocator->import(dst->data[0], kBufferDesc, -1, 0));
  if (dstBuf == nullptr) PRISM_THROW("the destination has no OpenCL view");
  cl::Kernel& kernel = CacheKernel(kProgram, "clImageRGBF32Add_C3");
  const int args = KernelArgs(kernel)
                       .dims(dst->width, dst->height)
                       .mem(a)
                       .mem(b)
                       .mem(*dstBuf)
                       .value(infoOf(dst))
                       .value(cl_float(0.0f))
                       .value(cl_float(1.0f))
                       .status();
  return Launch(kernel, dst, args, flags, "StyleAddOpt", kLineStyleAddOpt);
}

int KColorNode::WaveletDecompositionOpt(KImage* image, const cl::Buffer& imageBuf, const cl::Buffer& highBuf,
                                        const cl::Buffer& lowBuf) {
  const int levels = CurrentRecord().levels;
  // Radii double per level: 5 levels use 1, 2, 4, 8 and 16. The same three buffers serve each
  // level, and no step waits, so the loop only queues work. Failures collect in status and are
  // tested by the caller after the loop.
  for (int level = 0; level < levels; ++level) {
    const int radius = prism::color::levelRadius(level);
    status |= WaveletBlurOpt(image, imageBuf, lowBuf, radius, 0);
    status |= WaveletAddSubOpt(image, imageBuf, lowBuf, highBuf, 0, 0);
  }
  return status;
}

cl::Buffer* KColorNode::GrowSlot(int index, int bytes) {
  if (!growBuffer(slots[index], bytes)) return nullptr;
  return static_cast<cl::Buffer*>(allocator->import(slots[index].get(), kBufferDesc, -1, 0));
}

cl::Buffer* KColorNode::DeviceView(const KImage* image) {
  const int bytes = denseBytes(image->width, image->height);
  // The kernels get one stride for several buffers, so rows must be dense. Null is no error: the
  // caller goes through a copy on the CPU instead.
  if (image->stride[0] != image->width * kPixelBytes ||
      prism::allocatorBlockSize(allocator, image->data[0]) < bytes || allocator->getFd(image->data[0]) < 0)
    return nullptr;
  return static_cast<cl::Buffer*>(allocator->import(image->data[0], kBufferDesc, -1, 0));
}

int KColorNode::CopyIn(KImage* image, cl::Buffer* view, KImage* copy, const cl::Buffer& copyBuf) {
  if (view != nullptr) return ImageF32CopyOpt(image, *view, copyBuf, 0);
  // Padded rows or memory the kernels cannot view: a dense copy on the CPU.
  copyRows(image, copy);
  // The copy was written through the CPU cache, and a kernel reading memory could otherwise see
  // old bytes.
  allocator->flushCache(copy->data[0], prism::CPU2DDR);
  return 0;
}

int KColorNode::WaveletProcessOpt(KImage* in, KImage* result, KImage* dst) {
  std::lock_guard<std::mutex> lock(mutex);
  return WaveletProcessOptLocked(in, result, dst);
}

int KColorNode::WaveletProcessOptLocked(KImage* in, KImage* result, KImage* dst) {
  // A failure of an earlier call is not this call's: its CPU path ran since.
  status = 0;
  const int w = in->width, h = in->height;
  const int len = denseBytes(w, h);
  // Only two work images reach dst: the result's high image (0), which
  // accumulates from zero, and the input's low-pass (3), which every level's
  // blur writes whole before it is read and so needs zeros only when no level
  // runs. The input's high image (2) and the result's low-pass (1) never
  // reach dst, whatever they start from.
  const bool noLevels = CurrentRecord().levels <= 0;
  cl::Buffer* work[4];
  KImage workImage[4];
  for (int i = 0; i < 4; ++i) {
    work[i] = GrowSlot(i, len);
    if (work[i] == nullptr) {
      reportAllocFailure("WaveletProcessOpt", kLineSlotAlloc);
      return 5;
    }
    workImage[i] = denseView(slots[i].get(), w, h);
    if (i == 0 || (i == 3 && noLevels)) std::memset(slots[i].get(), 0, static_cast<size_t>(len));
    allocator->flushCache(slots[i].get(), prism::CPU2DDR);
  }
  cl::Buffer* inView = DeviceView(in);
  cl::Buffer* resultView = DeviceView(result);
  cl::Buffer* dstView = DeviceView(dst);
  if (inView != nullptr) allocator->flushCache(in->data[0], prism::CPU2DDR);
  if (resultView != nullptr) allocator->flushCache(result->data[0], prism::CPU2DDR);
  if (dstView != nullptr) allocator->flushCache(dst->data[0], prism::CPU2DDR);

  cl::Buffer* inCopy = GrowSlot(16, len);
  if (inCopy == nullptr) {
    reportAllocFailure("WaveletProcessOpt", kLineInCopyAlloc);
    return 5;
  }
  cl::Buffer* resultCopy = GrowSlot(17, len);
  if (resultCopy == nullptr) {
    reportAllocFailure("WaveletProcessOpt", kLineResultCopyAlloc);
    return 5;
  }
  QueueDrain drain;
  KImage inC = denseView(slots[16].get(), w, h);
  KImage resC = denseView(slots[17].get(), w, h);

  status |= CopyIn(in, inView, &inC, *inCopy);
  if (status != 0) {
    reportStepFailure("WaveletProcessOpt", kLineInCopy, status);
    return status;
  }
  status |= CopyIn(result, resultView, &resC, *resultCopy);
  if (status != 0) {
    reportStepFailure("WaveletProcessOpt", kLineResultCopy, status);
    return status;
  }
  status |= WaveletDecompositionOpt(&resC, *resultCopy, *work[0], *work[1]);
  if (status != 0) {
    reportStepFailure("WaveletProcessOpt", kLineResultLevels, status);
    return status;
  }
  status |= WaveletDecompositionOpt(&inC, *inCopy, *work[2], *work[3]);
  if (status != 0) {
    reportStepFailure("WaveletProcessOpt", kLineInLevels, status);
    return status;
  }
  // A dst the kernels cannot view is written through the free work image 1.
  KImage* target = dstView != nullptr ? dst : &workImage[1];
  status |= StyleAddOpt(*work[0], *work[3], target, 1);
  if (status != 0) {
    reportStepFailure("WaveletProcessOpt", kLineStyleAdd, status);
    return status;
  }
  drain.disarm();  // StyleAddOpt finished the queue
  allocator->flushCache(target->data[0], prism::DDR2CPU);
  if (target != dst) copyRows(target, dst);
  return status;
}

// ---- CPU path ---------------------------------------------------------------------

int KColorNode::WaveletBlur(KImage* src, KImage* dst, int radius, void* pool) {
  if (src == nullptr || dst == nullptr || src->format != kKImageFormatRGBF32 || dst->format != kKImageFormatRGBF32)
    return status;
  const int w = src->width, h = src->height;
  // src and dst must be different images: an output row reads source rows above and below it, also
  // from other bands.
  const prism::color::PlaneF32 s = planeOf(src), d = planeOf(dst);
  return runBands(pool, h, [=](int y0, int y1) {
    prism::color::blurRows(s, d, w, h, radius, y0, y1);
    return 0;
  });
}

int KColorNode::WaveletDecomposition(KImage* image, KImage* high, KImage* low, void* pool) {
  if (high == nullptr || high->format != kKImageFormatRGBF32) return status;
  return Decompose(image, high, low, pool, 16);
}

int KColorNode::Decompose(KImage* image, KImage* high, KImage* low, void* pool, int workSlot) {
  const int levels = CurrentRecord().levels;
  if (image == nullptr || low == nullptr || image->format != kKImageFormatRGBF32 ||
      low->format != kKImageFormatRGBF32)
    return status;
  const int w = image->width, h = image->height;
  if (!growBuffer(slots[workSlot], denseBytes(w, h))) {
    reportAllocFailure("WaveletDecomposition", kLineDecompositionAlloc);
    return 5;
  }
  KImage work = denseView(slots[workSlot].get(), w, h);
  if (prism::getLogLevel() >= 4)
    prism::writeLine(prism::kLogDebug, prism::kTagPrism, prism::makeMessage("WaveletBlur level radius = ", levels));
  // Each level blurs the current image into one of low and the work image,
  // updating the high image in the same pass, and the next level reads it:
  // the same values as blurring a copy of the image into low and copying low
  // back each time, without the copies. Level 0 reads the image itself.
  const prism::color::PlaneF32 buffers[2] = {planeOf(low), planeOf(&work)};
  const prism::color::PlaneF32 hi = high != nullptr ? planeOf(high) : prism::color::PlaneF32{nullptr, 0};
  for (int level = 0; level < levels; ++level) {
    const int radius = prism::color::levelRadius(level);
    const prism::color::PlaneF32 src = level == 0 ? planeOf(image) : buffers[(level - 1) % 2];
    const prism::color::PlaneF32 out = buffers[level % 2];
    status = runBands(pool, h, [=](int y0, int y1) {
      if (hi.data != nullptr)
        prism::color::blurLevelRows(src, out, hi, w, h, radius, y0, y1);
      else
        prism::color::blurRows(src, out, w, h, radius, y0, y1);
      return 0;
    });
    if (status != 0) return status;
  }
  // An even number of levels leaves the low-pass in the work image.
  if (levels > 0 && levels % 2 == 0)
    status = runBands(pool, h, [&](int y0, int y1) {
      copyRows(&work, low, y0, y1);
      return 0;
    });
  return status;
}

int KColorNode::WaveletProcess(KImage* in, KImage* result, KImage* dst) {
  std::lock_guard<std::mutex> lock(mutex);
  return WaveletProcessLocked(in, result, dst);
}

int KColorNode::WaveletProcessLocked(KImage* in, KImage* result, KImage* dst) {
  const int w = in->width, h = in->height;
  // The result's high image (slot 0) and low-pass (1), the input's low-pass
  // (3); the input's high image is not used, so it is not made.
  static const int kUsed[3] = {0, 1, 3};
  KImage v[4] = {};
  for (int i : kUsed) {
    if (!growBuffer(slots[i], denseBytes(w, h))) {
      reportAllocFailure("WaveletProcess", kLineCpuAlloc);
      return 5;
    }
    v[i] = denseView(slots[i].get(), w, h);
  }
  static const unsigned char kCores[8] = {0, 0, 0, 0, 1, 1, 1, 1};
  kezoCV_3_1_38_KezoThreadPool pool(4, kCores, 8, "PrismColorThPR510", 0, 0, 0);
  // The high image accumulates from zero; the low-passes are written whole by
  // the decompositions, so they need zeros only when no level runs. Each band
  // zeroes its own rows, so that a grown buffer takes its first page faults
  // on the band's own core.
  const bool zeroLows = CurrentRecord().levels <= 0;
  status = runBands(&pool, h, [&](int y0, int y1) {
    for (int i : kUsed)
      if (i == 0 || zeroLows) std::memset(planeOf(&v[i]).row(y0), 0, size_t(y1 - y0) * w * kPixelBytes);
    return 0;
  });
  if (status != 0) return status;
  // A failed decomposition ends the call: its images would make a wrong dst.
  status = Decompose(result, &v[0], &v[1], &pool, 17);
  if (status != 0) return status;
  status = Decompose(in, nullptr, &v[3], &pool, 16);
  if (status != 0) return status;
  status = runBands(&pool, h, [&](int y0, int y1) {
    KImage high = bandOf(&v[0], y0, y1), low = bandOf(&v[3], y0, y1), out = bandOf(dst, y0, y1);
    return kezoImageAddF32(&high, &low, &out, 1, logLevel);
  });
  return status;
}

// Needs two passes, because the deviation uses the finished mean. It divides by the pixel count,
// not by one less: 0.2 and 0.6 give mean 0.4 and deviation sqrt(0.08 / 2) = 0.2. validImage has
// ruled out a count of 0.
int KColorNode::ComputeMeanStd(KImage* image, float deviation[3], float mean[3]) {
  const int w = image->width, h = image->height;
  const prism::color::PlaneF32 p = planeOf(image);
  const float count = static_cast<float>(static_cast<int64_t>(w) * h);
  float sum[3] = {0.0f, 0.0f, 0.0f};
  for (int y = 0; y < h; ++y) prism::color::sumRow(p.row(y), w, sum);
  for (int c = 0; c < 3; ++c) mean[c] = sum[c] / count;
  float squares[3] = {0.0f, 0.0f, 0.0f};
  for (int y = 0; y < h; ++y) prism::color::sumDeviationRow(p.row(y), w, mean, squares);
  for (int c = 0; c < 3; ++c) deviation[c] = std::sqrt(squares[c] / count);
  PRISM_LOGD(logLevel, "mean r = %f, g = %f, b = %f", mean[0], mean[1], mean[2]);
  PRISM_LOGD(logLevel, "std r = %f, g = %f, b = %f", deviation[0], deviation[1], deviation[2]);
  return status;
}

int KColorNode::MeanStdTransfer(KImage* src, KImage* dst) {
  prism::color::TransferParams params;
  for (int c = 0; c < 3; ++c) {
    params.fromMean[c] = resultMean[c];
    params.fromDev[c] = resultDeviation[c];
    params.toMean[c] = inputMean[c];
    params.toDev[c] = inputDeviation[c];
  }
  const prism::color::PlaneF32 s = planeOf(src), d = planeOf(dst);
  // A row may be its own target, and a channel with deviation 0 becomes the input's mean;
  // transferRow handles both.
  for (int y = 0; y < dst->height; ++y) prism::color::transferRow(s.row(y), d.row(y), dst->width, params);
  return status;
}
