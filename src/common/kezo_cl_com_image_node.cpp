/*
 * Runs chroma smoothing, resizing and format conversion as OpenCL kernels over memory of the
 * shared allocator. The GPU operations follow one pattern: check formats, planes and block sizes,
 * flush CPU writes and open views, bind the arguments, launch, wait for the queue, then flush the
 * result back for the CPU. imageConvert only chooses among the resizers by mode, format and size.
 * Results are 0, 4 for a format, 3 for a plane, block or view of the caller's image, 5 for memory,
 * or else the status of the arguments or the queue.
 */
#include "common/kezo_cl_com_image_node.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "common/kezo_box_mean.h"
#include "common/kezo_cl_step.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/trace.h"

namespace {

using prism::opencl::ClImageInfo;
using prism::opencl::finishQueue;
using prism::opencl::KernelArgs;
using prism::opencl::kBufferDesc;
using prism::opencl::launchKernel2D;
using prism::imageExtent;
using prism::reportAllocFailure;
using prism::opencl::reportStepFailure;
using prism::validPlane;

// Source lines of the failure lines.
constexpr int kLineCnrImage = 84;
constexpr int kLineCnrAlloc = 97;
constexpr int kLineCnrArgs = 139;
constexpr int kLineCnrFinish = 152;
constexpr int kLineConvert = 211;
constexpr int kLineBilinear = 246;
constexpr int kLineLanczosAlloc = 291;
constexpr int kLineLanczos = 318;
constexpr int kLineResizeAlloc = 372;
constexpr int kLineResize = 391;

// An OpenCL view of an allocator buffer, dropped again (unImport) when it leaves
// scope if `release` is set; a view that stays belongs to the buffer's block.
class ScopedView {
 public:
  // The allocator hands back an untyped pointer, so the kind of view is remembered from the
  // descriptor and mem() casts to the matching class. An image view read as a buffer would be
  // undefined behaviour.
  ScopedView(prism::MemoryAllocator* allocator, void* addr, const prism::MemDesc& desc, bool release)
      : allocator_(allocator), addr_(addr), image_(desc.type == prism::CLIMAGE), release_(release) {
    view_ = allocator_->import(addr, desc, -1, 0);
  }
  // A destructor is noexcept by default, so an Error escaping from here would end the process; it
  // is logged instead. A view that was never obtained has nothing to drop.
  ~ScopedView() {
    if (view_ == nullptr || !release_) return;
    try {
      allocator_->unImport(addr_);
    } catch (const prism::Error& error) {
      prism::reportFailure(error.what());
    }
  }
  ScopedView(const ScopedView&) = delete;
  ScopedView& operator=(const ScopedView&) = delete;

  bool ok() const { return view_ != nullptr; }
  // Call only after ok() has returned true, because the view is dereferenced without a check.
  cl_mem mem() const {
    return image_ ? (*static_cast<cl::Image2D*>(view_))() : (*static_cast<cl::Buffer*>(view_))();
  }

 private:
  prism::MemoryAllocator* allocator_;
  void* addr_;
  void* view_ = nullptr;
  bool image_;
  bool release_;
};

struct ImageFormatEntry {
  cl_channel_order order;
  cl_channel_type type;
  int pixelBytes;
};

// Gives the OpenCL channel layout of a format and its bytes per pixel, channels times channel
// size: RGBF32 is 3 x 4 = 12. BGR and RGB variants share an entry, so their channels are seen in
// stored order. A format without an entry returns false and leaves the output alone.
bool imageFormatOf(int format, ImageFormatEntry* entry) {
  switch (format) {
    case kKImageFormatBGR888:
    case kKImageFormatRGB888:
      *entry = {CL_RGB, CL_UNORM_INT8, 3};
      return true;
    case 4:
      *entry = {CL_BGRA, CL_UNORM_INT8, 4};
      return true;
    case 7:
      *entry = {CL_RGBA, CL_UNORM_INT8, 4};
      return true;
    case kKImageFormatGray8:
      *entry = {CL_R, CL_UNORM_INT8, 1};
      return true;
    case 22:
      *entry = {CL_R, CL_SNORM_INT16, 2};
      return true;
    case kKImageFormatGray16:
      *entry = {CL_R, CL_UNORM_INT16, 2};
      return true;
    case kKImageFormatGrayF32:
      *entry = {CL_R, CL_FLOAT, 4};
      return true;
    case kKImageFormatRGBU16:
      *entry = {CL_RGB, CL_UNORM_INT16, 6};
      return true;
    case kKImageFormatRGBF32:
    case kKImageFormatBGRF32:
      *entry = {CL_RGB, CL_FLOAT, 12};
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- base node ----------------------------------------------------------------

KCLBaseNode::KCLBaseNode(KPrismDumpInfo* dumpInfo, int level)
    : dumpInfo(dumpInfo), logLevel(level), allocator(prism::MemoryAllocator::getInstance(nullptr)) {}

KCLBaseNode::~KCLBaseNode() = default;

void KCLBaseNode::SetLogLevel(int level) { logLevel = level; }

void KCLBaseNode::SetName(const std::string& nodeName) { name = nodeName; }

// The GPU methods below return their result directly and do not store it here; their local
// variables called status hide this member.
int KCLBaseNode::GetStatus() { return status; }

// ---- GPU image node -----------------------------------------------------------

KCLComImageNode::KCLComImageNode(KPrismDumpInfo* dumpInfo, int level) : KCLBaseNode(dumpInfo, level) {}

KCLComImageNode::~KCLComImageNode() = default;

// kezoImageCnr_GPU holds four of these references at once, so the cache must not move its entries
// when another kernel is added.
cl::Kernel& KCLComImageNode::CacheKernel(const std::string& program, const std::string& kernel) {
  return prism::opencl::cachedKernel(&kernels, program, kernel);
}

// Works on the image in place. The pixels are split into a one-channel and a two-channel plane,
// only the two-channel plane goes through the horizontal and vertical passes, and the two are then
// joined in a scratch buffer that is copied back. The flags are ignored.
int KCLComImageNode::kezoImageCnr_GPU(KImage* image, int radius, int /*flags*/) {
  prism::TimeProfier timer("----kezoImageCnr_GPU", logLevel);
  if (image == nullptr || image->format != kKImageFormatRGBF32) {
    reportStepFailure("imageCnrProc", kLineCnrImage, 4);
    return 4;
  }
  if (!validPlane(image, 12, 4)) {
    reportStepFailure("imageCnrProc", kLineCnrImage, 3);
    return 3;
  }
  const int w = image->width, h = image->height;
  // The kernels get a bare buffer and a stride, so the block behind the pointer has to hold the
  // full extent of the image before anything is launched.
  if (prism::allocatorBlockSize(allocator, image->data[0]) < imageExtent(*image, static_cast<int64_t>(w) * 12)) {
    reportStepFailure("imageCnrProc", kLineCnrImage, 3);
    return 3;
  }
  const int r = prism::BoxMean::effectiveRadius(radius);
  // Widened before multiplying: 50000 x 50000 pixels is 2.5 billion, which no longer fits an int,
  // and the byte counts are up to 12 times that.
  const int64_t pixels = static_cast<int64_t>(w) * h;
  // One, two and three floats per pixel. For 1920 x 1080 that is 8294400, 16588800 and 24883200
  // bytes.
  const prism::DmaBuffer luma = prism::allocateDmaBuffer(pixels * 4);
  const prism::DmaBuffer chroma = prism::allocateDmaBuffer(pixels * 8);
  // The horizontal pass's output, then the scratch of the last pass.
  const prism::DmaBuffer scratch = prism::allocateDmaBuffer(pixels * 12);
  if (luma.get() == nullptr || chroma.get() == nullptr || scratch.get() == nullptr) {
    reportAllocFailure("imageCnrProc", kLineCnrAlloc);
    return 5;
  }
  // The views are declared after the buffers and are therefore destroyed before them; the other
  // way round, a view would be dropped after its memory had gone. The view of the caller's image
  // is kept with its block, while those of the temporaries are released.
  ScopedView lumaView(allocator, luma.get(), kBufferDesc, true);
  ScopedView imageView(allocator, image->data[0], kBufferDesc, false);
  ScopedView chromaView(allocator, chroma.get(), kBufferDesc, true);
  ScopedView scratchView(allocator, scratch.get(), kBufferDesc, true);
  // A missing view of the caller's image counts as a bad argument (3), a missing view of a
  // temporary as a lack of memory (5).
  if (!imageView.ok()) {
    reportStepFailure("imageCnrProc", kLineCnrImage, 3);
    return 3;
  }
  if (!lumaView.ok() || !chromaView.ok() || !scratchView.ok()) {
    reportAllocFailure("imageCnrProc", kLineCnrAlloc);
    return 5;
  }
  // Pushes out what the CPU wrote to the image before a kernel reads it. The temporaries need no
  // such flush, since the CPU has written nothing to them.
  allocator->flushCache(image->data[0], prism::CPU2DDR);

  cl::Kernel& toYCrCb = CacheKernel(programName, "clImageRGBF32ToYCrCbF32");
  cl::Kernel& horizontal = CacheKernel(programName, "clImageUVMeanBlurF32_HOR");
  cl::Kernel& vertical = CacheKernel(programName, "clImageUVMeanBlurF32_VER");
  cl::Kernel& toRGB = CacheKernel(programName, "clImageYCrCbF32ToRGBF32");
  // The chroma-noise kernels read the strides of their ClImageInfo as counts of
  // floats.
  const ClImageInfo imageInfo = {w, h, {image->stride[0] / 4, 0, 0, 0}, {0, 0, 0, 0}};
  // Describes two planes at once, the first stride for the one-channel plane and the second for
  // the two-channel plane. With w = 100 the strides are 100 and 200 floats, and the joined scratch
  // rows take 300.
  const ClImageInfo planesInfo = {w, h, {w, 2 * w, 0, 0}, {0, 0, 0, 0}};
  const ClImageInfo chromaInfo = {w, h, {2 * w, 0, 0, 0}, {0, 0, 0, 0}};
  const ClImageInfo scratchInfo = {w, h, {3 * w, 0, 0, 0}, {0, 0, 0, 0}};
  const cl_int c = 3, rr = r;
  // Every argument first: nothing is launched unless all of them were accepted.
  int status = KernelArgs(toYCrCb)
                   .dims(w, h)
                   .mem(imageView.mem())
                   .value(imageInfo)
                   .value(c)
                   .mem(lumaView.mem())
                   .mem(chromaView.mem())
                   .value(planesInfo)
                   .status();
  // The two blur passes alternate between buffers so that neither overwrites its own input. The
  // scratch serves here as a dense two-channel plane, using 2w of its 3w floats per row, which is
  // why chromaInfo fits both directions.
  status |= KernelArgs(horizontal).dims(w, h).mem(chromaView.mem()).value(rr).mem(scratchView.mem()).value(chromaInfo).status();
  status |= KernelArgs(vertical).dims(w, h).mem(scratchView.mem()).value(rr).mem(chromaView.mem()).value(chromaInfo).status();
  status |= KernelArgs(toRGB)
                .dims(w, h)
                .mem(lumaView.mem())
                .mem(chromaView.mem())
                .value(planesInfo)
                .mem(scratchView.mem())
                .value(scratchInfo)
                .status();
  // The results were combined with OR, so after several refusals the value is a mix of bits and
  // need not be a single OpenCL error code.
  if (status != 0) {
    reportStepFailure("imageCnrProc", kLineCnrArgs, status);
    return status;
  }
  // Each pass reads what the one before it wrote, and the last overwrites the scratch that the
  // vertical pass has just read, so the launches must keep this order.
  launchKernel2D(toYCrCb, w, h);
  launchKernel2D(horizontal, w, h);
  launchKernel2D(vertical, w, h);
  launchKernel2D(toRGB, w, h);
  // The result is copied on the CPU, so the queue is waited for whatever the
  // flags say; the image is written only once every pass has succeeded.
  const int finished = finishQueue();
  if (finished != 0) {
    reportStepFailure("imageCnrProc", kLineCnrFinish, finished);
    return finished;
  }
  // Must follow the wait and precede the copy, or the CPU could read stale cache lines instead of
  // the kernels' output.
  allocator->flushCache(scratch.get(), prism::DDR2CPU);
  const size_t rowBytes = static_cast<size_t>(w) * 12;
  // Copied row by row because the scratch is dense while the image may have padded rows; the
  // padding bytes stay as they were.
  for (int y = 0; y < h; ++y) {
    std::memcpy(static_cast<uint8_t*>(image->data[0]) + static_cast<ptrdiff_t>(y) * image->stride[0],
                static_cast<const uint8_t*>(scratch.get()) + static_cast<size_t>(y) * rowBytes, rowBytes);
  }
  return 0;
}

// The three specialised resizers need a change of size and an exact pair of formats; other work
// goes to imageResize. Equal size and format returns 0 without touching dst. `bits` is used only
// on the float to 16-bit path.
int KCLComImageNode::imageConvert(const KImage* src, KImage* dst, int mode, int bits, int flags) {
  prism::TimeProfier timer("----GPU image convert", logLevel);
  if (src == nullptr || dst == nullptr) {
    reportStepFailure("imageConvert", kLineConvert, 3);
    return 3;
  }
  const bool resized = src->width != dst->width || src->height != dst->height;
  int result;
  // The mode has to match as well: RGBU16 at 4000 x 3000 to RGBF32 at 2000 x 1500 takes the
  // Lanczos path with mode 2, but with mode 0 it falls through to the bilinear kernel of
  // imageResize.
  if (mode == 0 && resized && src->format == kKImageFormatRGBF32 && dst->format == kKImageFormatRGBU16) {
    result = imageResizeBilinearRGBF32ToRGB16(src, dst, bits, flags);
  } else if (mode == 2 && resized && src->format == kKImageFormatRGBU16 && dst->format == kKImageFormatRGBF32) {
    result = imageResizeLanRGBU16ToRGBF32(src, dst, flags);
  } else if (mode == 2 && resized && src->format == kKImageFormatRGB888 && dst->format == kKImageFormatRGBF32) {
    result = imageResizeLanRGBU8ToRGBF32(src, dst, flags);
  } else if (!resized && src->format == dst->format) {
    return 0;
  } else {
    // Without a change of size the nearest kernel is forced, whatever mode was asked for, as there
    // is nothing to interpolate.
    result = imageResize(src, dst, resized ? mode : 1, flags);
  }
  // The callee has usually logged its own line already, but imageResize refuses an unsupported
  // format silently, so this is the only trace of that case.
  if (result != 0) reportStepFailure("imageConvert", kLineConvert, result);
  return result;
}

// Checks the formats again because it can also be called without going through imageConvert. The
// flags are ignored.
int KCLComImageNode::imageResizeBilinearRGBF32ToRGB16(const KImage* src, KImage* dst, int bits, int /*flags*/) {
  prism::TimeProfier timer("----GPU image resize convert", logLevel);
  if (src == nullptr || dst == nullptr || src->format != kKImageFormatRGBF32 || dst->format != kKImageFormatRGBU16) {
    reportStepFailure("imageResizeBilinearRGBF32ToRGB16", kLineBilinear, 4);
    return 4;
  }
  if (!validPlane(src, 12, 4) || !validPlane(dst, 6, 2)) {
    reportStepFailure("imageResizeBilinearRGBF32ToRGB16", kLineBilinear, 3);
    return 3;
  }
  if (prism::allocatorBlockSize(allocator, src->data[0]) < imageExtent(*src, static_cast<int64_t>(src->width) * 12) ||
      prism::allocatorBlockSize(allocator, dst->data[0]) < imageExtent(*dst, static_cast<int64_t>(dst->width) * 6)) {
    reportStepFailure("imageResizeBilinearRGBF32ToRGB16", kLineBilinear, 3);
    return 3;
  }
  allocator->flushCache(src->data[0], prism::CPU2DDR);
  // Here the views of the caller's images are released on return, unlike the image view in
  // kezoImageCnr_GPU.
  ScopedView srcView(allocator, src->data[0], kBufferDesc, true);
  ScopedView dstView(allocator, dst->data[0], kBufferDesc, true);
  if (!srcView.ok() || !dstView.ok()) {
    reportStepFailure("imageResizeBilinearRGBF32ToRGB16", kLineBilinear, 3);
    return 3;
  }
  cl::Kernel& kernel = CacheKernel(programName, "clImageResizeRGBF32ConvertRGBU16_Bit");
  // Source pixels per destination pixel: shrinking a width of 4000 to 1000 gives 4.0, and
  // enlarging 1000 to 4000 gives 0.25.
  const float scaleX = static_cast<float>(src->width) / static_cast<float>(dst->width);
  const float scaleY = static_cast<float>(src->height) / static_cast<float>(dst->height);
  // Arguments are bound by position, so this order has to match the kernel's parameters. Strides
  // are passed in elements, not bytes: a dense float row of 1000 pixels is 12000 / 4 = 3000, a
  // dense 16-bit row of 500 pixels is 3000 / 2 = 1500.
  const int status = KernelArgs(kernel)
                         .dims(dst->width, dst->height)
                         .mem(srcView.mem())
                         .value(cl_int{src->width})
                         .value(cl_int{src->height})
                         .value(cl_int{src->stride[0] / 4})
                         .mem(dstView.mem())
                         .value(cl_int{dst->width})
                         .value(cl_int{dst->height})
                         .value(cl_int{dst->stride[0] / 2})
                         .value(scaleX)
                         .value(scaleY)
                         .value(cl_int{bits})
                         .status();
  if (status != 0) {
    reportStepFailure("imageResizeBilinearRGBF32ToRGB16", kLineBilinear, status);
    return status;
  }
  launchKernel2D(kernel, dst->width, dst->height);
  // Waited for whatever the flags say, so that the CPU never reads early.
  const int finished = finishQueue();
  if (finished != 0) {
    reportStepFailure("imageResizeBilinearRGBF32ToRGB16", kLineBilinear, finished);
    return finished;
  }
  allocator->flushCache(dst->data[0], prism::DDR2CPU);
  return 0;
}

// Tabulates the Lanczos kernel with three lobes at distances 0.0 to 3.0 in steps of 0.1, 31 floats
// in all. Entry 0 is set by hand because the formula is 0 / 0 there. For i = 5, x is 0.5 and the
// weight is 3 x 1 x 0.5 / (9.8696 x 0.25), about 0.608.
void KCLComImageNode::fillLanczos3Weights(float* weights) {
  constexpr double kPi = 3.141592653589793;
  constexpr double kPi2 = 9.869604401089358;
  weights[0] = 1.0f;
  for (int i = 1; i <= 30; ++i) {
    // The division is done in float and only then widened, so x carries float rounding; dividing
    // in double would shift the last bits of the table.
    const double x = static_cast<float>(i) / 10.0f;
    weights[i] = x > 3.0 ? 0.0f : static_cast<float>(3.0 * std::sin(kPi * x) * std::sin(kPi * x / 3.0) / (kPi2 * x * x));
  }
}

// Common body of the 8-bit and 16-bit Lanczos resizers. elementBytes, 1 or 2, settles the accepted
// source format, the pixel size and the stride unit, so it must agree with the kernel that is
// named. `function` serves only the failure lines.
int KCLComImageNode::lanczos3ToRGBF32(const KImage* src, KImage* dst, int /*flags*/, const char* kernelName,
                                      const char* function, int elementBytes) {
  prism::TimeProfier timer("----GPU image resize convert", logLevel);
  const int srcFormat = elementBytes == 2 ? kKImageFormatRGBU16 : kKImageFormatRGB888;
  if (src == nullptr || dst == nullptr || src->format != srcFormat || dst->format != kKImageFormatRGBF32) {
    reportStepFailure(function, kLineLanczos, 4);
    return 4;
  }
  if (!validPlane(src, 3 * elementBytes, elementBytes) || !validPlane(dst, 12, 4)) {
    reportStepFailure(function, kLineLanczos, 3);
    return 3;
  }
  if (prism::allocatorBlockSize(allocator, src->data[0]) < imageExtent(*src, static_cast<int64_t>(src->width) * 3 * elementBytes) ||
      prism::allocatorBlockSize(allocator, dst->data[0]) < imageExtent(*dst, static_cast<int64_t>(dst->width) * 12)) {
    reportStepFailure(function, kLineLanczos, 3);
    return 3;
  }
  // Room for 64 floats, of which the table fills the first 31; the rest is not initialised.
  const prism::DmaBuffer weights = prism::allocateDmaBuffer(256);
  if (weights.get() == nullptr) {
    reportAllocFailure(function, kLineLanczosAlloc);
    return 5;
  }
  fillLanczos3Weights(static_cast<float*>(weights.get()));
  // The table was written by the CPU, so it needs the same flush as the source pixels.
  allocator->flushCache(weights.get(), prism::CPU2DDR);
  allocator->flushCache(src->data[0], prism::CPU2DDR);
  ScopedView weightView(allocator, weights.get(), kBufferDesc, true);
  ScopedView srcView(allocator, src->data[0], kBufferDesc, true);
  ScopedView dstView(allocator, dst->data[0], kBufferDesc, true);
  if (!weightView.ok()) {
    reportAllocFailure(function, kLineLanczosAlloc);
    return 5;
  }
  if (!srcView.ok() || !dstView.ok()) {
    reportStepFailure(function, kLineLanczos, 3);
    return 3;
  }
  cl::Kernel& kernel = CacheKernel(programName, kernelName);
  // The order differs from the bilinear kernel: both images come first and the weights last. The
  // source stride is in samples, so a dense 16-bit row of 640 pixels is 3840 / 2 = 1920.
  const int status = KernelArgs(kernel)
                         .dims(dst->width, dst->height)
                         .mem(srcView.mem())
                         .mem(dstView.mem())
                         .value(cl_int{src->width})
                         .value(cl_int{src->height})
                         .value(cl_int{src->stride[0] / elementBytes})
                         .value(cl_int{dst->width})
                         .value(cl_int{dst->height})
                         .value(cl_int{dst->stride[0] / 4})
                         .mem(weightView.mem())
                         .status();
  if (status != 0) {
    reportStepFailure(function, kLineLanczos, status);
    return status;
  }
  launchKernel2D(kernel, dst->width, dst->height);
  // The wait also protects the weights, whose view and buffer are released on return and must
  // outlive the kernel's reads.
  const int finished = finishQueue();
  if (finished != 0) {
    reportStepFailure(function, kLineLanczos, finished);
    return finished;
  }
  allocator->flushCache(dst->data[0], prism::DDR2CPU);
  return 0;
}

int KCLComImageNode::imageResizeLanRGBU16ToRGBF32(const KImage* src, KImage* dst, int flags) {
  return lanczos3ToRGBF32(src, dst, flags, "clLanczos3ResizeRGBU16ToRGBF32", "imageResizeLanRGBU16ToRGBF32", 2);
}

int KCLComImageNode::imageResizeLanRGBU8ToRGBF32(const KImage* src, KImage* dst, int flags) {
  return lanczos3ToRGBF32(src, dst, flags, "clLanczos3ResizeRGBU8ToRGBF32", "imageResizeLanRGBU8ToRGBF32", 1);
}

// Binds OpenCL images instead of plain buffers. Size, pitch and channel type travel in the
// descriptors, so one kernel serves many format pairs and takes no size or stride arguments of its
// own.
int KCLComImageNode::imageResize(const KImage* src, KImage* dst, int mode, int /*flags*/) {
  prism::TimeProfier timer("----GPU image Bilinear convert", logLevel);
  ImageFormatEntry srcFormat{}, dstFormat{};
  // An unsupported format returns 4 without a log line; imageConvert adds one for its own calls.
  if (src == nullptr || dst == nullptr || !imageFormatOf(src->format, &srcFormat) ||
      !imageFormatOf(dst->format, &dstFormat)) {
    return 4;
  }
  if (!validPlane(src, srcFormat.pixelBytes, 1) || !validPlane(dst, dstFormat.pixelBytes, 1)) {
    reportStepFailure("imageResize", kLineResize, 3);
    return 3;
  }
  // The driver may read whole pitches of every row, so the blocks must hold them.
  const int64_t srcBytes = static_cast<int64_t>(src->height) * src->stride[0];
  // Counts the padding of the last row too: 50 rows with a pitch of 320 bytes need 16000 bytes,
  // even if a row holds only 300 bytes of pixels.
  const int64_t dstBytes = static_cast<int64_t>(dst->height) * dst->stride[0];
  if (prism::allocatorBlockSize(allocator, src->data[0]) < srcBytes || prism::allocatorBlockSize(allocator, dst->data[0]) < dstBytes) {
    reportStepFailure("imageResize", kLineResize, 3);
    return 3;
  }
  allocator->flushCache(src->data[0], prism::CPU2DDR);
  const prism::MemDesc srcDesc = {prism::CLIMAGE,
                                  CL_MEM_READ_WRITE,
                                  static_cast<uint64_t>(src->width),
                                  static_cast<uint64_t>(src->height),
                                  static_cast<uint64_t>(src->stride[0]),
                                  srcFormat.order,
                                  srcFormat.type};
  const prism::MemDesc dstDesc = {prism::CLIMAGE,
                                  CL_MEM_READ_WRITE,
                                  static_cast<uint64_t>(dst->width),
                                  static_cast<uint64_t>(dst->height),
                                  static_cast<uint64_t>(dst->stride[0]),
                                  dstFormat.order,
                                  dstFormat.type};
  ScopedView srcView(allocator, src->data[0], srcDesc, true);
  ScopedView dstView(allocator, dst->data[0], dstDesc, true);
  // A failed view is reported as 5 here, whereas the buffer-based resizers return 3 for the
  // caller's images.
  if (!srcView.ok() || !dstView.ok()) {
    reportAllocFailure("imageResize", kLineResizeAlloc);
    return 5;
  }
  // Only mode 1 selects nearest; other values, including the 2 that means Lanczos in imageConvert,
  // end up bilinear.
  cl::Kernel& kernel = CacheKernel(programName, mode == 1 ? "clImageNearestResize" : "clImageBilinearResize");
  const int status = KernelArgs(kernel).dims(dst->width, dst->height).mem(srcView.mem()).mem(dstView.mem()).status();
  if (status != 0) {
    reportStepFailure("imageResize", kLineResize, status);
    return status;
  }
  launchKernel2D(kernel, dst->width, dst->height);
  const int finished = finishQueue();
  if (finished != 0) {
    reportStepFailure("imageResize", kLineResize, finished);
    return finished;
  }
  allocator->flushCache(dst->data[0], prism::DDR2CPU);
  return 0;
}
