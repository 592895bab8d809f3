/*
 * Checks images held in allocator memory and launches the caller's OpenCL kernels over them, to
 * move RGB data between float images and 16-bit or float tensors, add a residual, or remove
 * impulse noise. The public functions pick a step label and element type; viewOf turns each image
 * into a cl_mem or rejects it, and run sets the arguments and launches. A failed check or a
 * rejected argument is reported under the step's name and returned before any launch. Nothing is
 * kept between calls except what lives in the kernel, the queue and the allocator.
 */
#include "net/kezo_gan_transfer_gpu.h"

#include <cstdint>

#include "common/kezo_cl_step.h"
#include "kezo_prism_config.h"
#include "util/memory_allocator.h"
#include "util/trace.h"

namespace prism {
namespace gan {
namespace {

// What a step is called in its failure line and timer.
struct Step {
  const char* function;
  int line;
  // upload and clResidualAdd hand this straight to TimeProfier, while download and
  // clRemovePepperSalt never read it, so only steps of the latter two leave it null.
  const char* timer;  // null: the step has no timer
};

constexpr Step kUploadU16 = {"clGanUploadMapRGBF32toU16_C3", 1140, "-------KGanNode::clGanUploadMapRGBF32toU16_C3"};
constexpr Step kUploadS16 = {"clGanUploadMapRGBF32toS16_C3", 1099, "-------KGanNode::clGanUploadMapRGBF32toS16_C3"};
constexpr Step kUploadF32 = {"clGanUploadMapRGBF32toF32_C3", 1181, "-------KGanNode::clGanUploadMapRGBF32toF32_C3"};
constexpr Step kDownloadU16 = {"clGanDownloadMapRGBU16toF32_C3", 1225, nullptr};
constexpr Step kDownloadS16 = {"clGanDownloadMapRGBS16toF32_C3", 1268, nullptr};
constexpr Step kResidualAdd = {"clGanDownloadIAddRGBF32ToF32_C3", 1345, "-------KGanNode::DownLoadImage GPU1"};
constexpr Step kPepperSalt = {"clImageRemovePepperSalt", 1384, nullptr};

// Returns the status it was given, so a caller can report and leave in one statement: 3 for images
// or parameters that fail the checks here, otherwise the OpenCL error code.
int refuse(const Step& step, int status) {
  opencl::reportStepFailure(step.function, step.line, status);
  return status;
}

// The OpenCL view of the allocator buffer that holds an image's plane 0 from
// byte `offset` on, or null when there is no such buffer, the image's rows of
// `channels` elements per pixel do not fit its stride or run past the buffer,
// or its elements would not be aligned.
cl_mem viewOf(const KImage* image, int offset, int channels, int elementBytes) {
  // The null test comes first because the later ones read the image. With 4-byte elements an
  // offset of 6 is refused, since the kernel could not address it in whole elements.
  if (image == nullptr || image->data[0] == nullptr || image->width <= 0 || image->height <= 0 || offset < 0 ||
      channels <= 0 || offset % elementBytes != 0 || image->stride[0] % elementBytes != 0) {
    return nullptr;
  }
  // Widened before multiplying so that a large width cannot overflow int. A float RGB row 256
  // pixels wide needs 256 * 3 * 4 = 3072 bytes, so a stride of 3000 is refused.
  const int64_t rowBytes = static_cast<int64_t>(image->width) * channels * elementBytes;
  if (image->stride[0] < rowBytes) return nullptr;
  // data[0] already points past the offset, so stepping back gives the start of the block, the
  // address the allocator is asked about. The view therefore begins at the block, and the kernel
  // must be told the offset separately, as upload does.
  void* base = static_cast<uint8_t*>(image->data[0]) - offset;
  MemoryAllocator* allocator = MemoryAllocator::getInstance(nullptr);
  const int64_t extent = offset + imageExtent(*image, rowBytes);
  // -1 (no block there) is below any extent.
  if (allocatorBlockSize(allocator, base) < extent) return nullptr;
  void* view = allocator->import(base, opencl::kBufferDesc, -1, 0);
  // The cl::Buffer call operator gives the raw handle without adding a reference, so callers must
  // not release it.
  return view == nullptr ? nullptr : (*static_cast<cl::Buffer*>(view))();
}

// Sets the arguments after the global size {width, height} and launches over
// it when all of them were accepted.
template <typename... Args>
int run(const Step& step, cl::Kernel& kernel, int width, int height, int flags, const Args&... args) {
  // Arguments are set in the order given here, after the two sizes, so each caller's list must
  // match its kernel's parameter list exactly.
  opencl::KernelArgs set(kernel);
  set.dims(width, height);
  (set.value(args), ...);
  if (set.status() != CL_SUCCESS) return refuse(step, set.status());
  opencl::launchKernel2D(kernel, width, height);
  // Bit 0 of flags makes the call wait for the queue and return its error. Without it, 0 means
  // only that the work was launched, and the images must stay valid until the queue has run.
  if ((flags & 1) == 0) return 0;
  const int finished = opencl::finishQueue();
  return finished == CL_SUCCESS ? 0 : refuse(step, finished);
}

// Element is the destination's type and sets the stride it needs: 256 RGB pixels take 1536 bytes
// as uint16_t but 3072 as float. The source is read as 4-byte elements.
template <typename Element, typename... Extra>
int upload(const Step& step, cl::Kernel& kernel, const KImage* src, KImage* dst, int srcOffset, int srcChannels,
           int dstOffset, int dstChannels, int flags, int logLevel, const Extra&... extra) {
  TimeProfier timer(step.timer, logLevel);
  // The kernel's argument list has no slot for a destination offset, so anything but 0 is refused
  // rather than ignored.
  if (dstOffset != 0) return refuse(step, 3);
  const cl_mem in = viewOf(src, srcOffset, srcChannels, 4);
  const cl_mem out = viewOf(dst, 0, dstChannels, static_cast<int>(sizeof(Element)));
  if (in == nullptr || out == nullptr) return refuse(step, 3);
  // The global size is the destination's, and the source size goes along as arguments because the
  // two are not required to match.
  return run(step, kernel, dst->width, dst->height, flags, in, src->width, src->height, src->stride[0], srcChannels,
             srcOffset, out, dst->width, dst->height, dst->stride[0], dstChannels, extra...);
}

template <typename Element>
int download(const Step& step, cl::Kernel& kernel, const KImage* src, int srcChannels, KImage* dst, int flags,
             const OutputMap& map) {
  const cl_mem in = viewOf(src, 0, srcChannels, static_cast<int>(sizeof(Element)));
  const cl_mem out = viewOf(dst, 0, 3, 4);
  // Unlike upload, both images must have the same size. The null tests stand first, so src and dst
  // are known to be non-null when their sizes are read.
  if (in == nullptr || out == nullptr || src->width != dst->width || src->height != dst->height) {
    return refuse(step, 3);
  }
  return run(step, kernel, dst->width, dst->height, flags, in, src->width, src->height, src->stride[0], srcChannels,
             out, dst->width, dst->height, dst->stride[0], map.scale, map.zeroPoint, map.lo, map.hi, map.clipLo,
             map.clipHi);
}

}  // namespace

int clUploadToU16(cl::Kernel& kernel, const KImage* src, KImage* dst, int srcOffset, int srcChannels, int dstOffset,
                  int dstChannels, int flags, float maxVal, int logLevel) {
  return upload<uint16_t>(kUploadU16, kernel, src, dst, srcOffset, srcChannels, dstOffset, dstChannels, flags, logLevel,
                          maxVal);
}

int clUploadToS16(cl::Kernel& kernel, const KImage* src, KImage* dst, int srcOffset, int srcChannels, int dstOffset,
                  int dstChannels, int flags, float minVal, float maxVal, int logLevel) {
  return upload<int16_t>(kUploadS16, kernel, src, dst, srcOffset, srcChannels, dstOffset, dstChannels, flags, logLevel,
                         minVal, maxVal);
}

int clUploadToF32(cl::Kernel& kernel, const KImage* src, KImage* dst, int srcOffset, int srcChannels, int dstOffset,
                  int dstChannels, int flags, float minVal, float maxVal, int logLevel) {
  return upload<float>(kUploadF32, kernel, src, dst, srcOffset, srcChannels, dstOffset, dstChannels, flags, logLevel,
                       minVal, maxVal);
}

// Differs from clDownloadFromS16 only in its label, as both element types are two bytes wide; the
// kernel passed in must match the tensor's signedness.
int clDownloadFromU16(cl::Kernel& kernel, const KImage* src, int srcChannels, KImage* dst, int flags,
                      const OutputMap& map) {
  return download<uint16_t>(kDownloadU16, kernel, src, srcChannels, dst, flags, map);
}

int clDownloadFromS16(cl::Kernel& kernel, const KImage* src, int srcChannels, KImage* dst, int flags,
                      const OutputMap& map) {
  return download<int16_t>(kDownloadS16, kernel, src, srcChannels, dst, flags, map);
}

int clResidualAdd(cl::Kernel& kernel, const KImage* in, KImage* dst, int flags, float minVal, float maxVal,
                  int logLevel) {
  TimeProfier timer(kResidualAdd.timer, logLevel);
  const cl_mem pred = viewOf(in, 0, 3, 4);
  const cl_mem out = viewOf(dst, 0, 3, 4);
  // The prediction may be larger than dst but not smaller, because the launch covers dst's size.
  if (pred == nullptr || out == nullptr || in->width < dst->width || in->height < dst->height) {
    return refuse(kResidualAdd, 3);
  }
  // Fills the kernel's argument slot between the input stride and the output buffer; dropping it
  // would shift every later argument.
  const cl_int unusedOffset = 0;
  return run(kResidualAdd, kernel, dst->width, dst->height, flags, pred, in->width, in->height, in->stride[0],
             unusedOffset, out, dst->width, dst->height, dst->stride[0], minVal, maxVal);
}

int clRemovePepperSalt(cl::Kernel& kernel, const KImage* src, KImage* dst, const PepperSaltRecord* record, int flags) {
  const cl_mem in = viewOf(src, 0, 3, 4);
  const cl_mem out = viewOf(dst, 0, 3, 4);
  // The same plane for source and destination is refused, so the filter cannot run in place. The
  // record is tested here because its thresholds are read for the launch.
  if (record == nullptr || in == nullptr || out == nullptr || src->data[0] == dst->data[0] ||
      src->width != dst->width || src->height != dst->height) {
    return refuse(kPepperSalt, 3);
  }
  // This kernel takes strides in floats, not bytes as the others do: 3072 bytes is passed as 768.
  // The division is exact because viewOf refuses strides that are not a multiple of 4.
  return run(kPepperSalt, kernel, src->width, src->height, flags, in, src->width, src->height, src->stride[0] / 4, out,
             dst->width, dst->height, dst->stride[0] / 4, record->LuxHighThr, record->LuxLowThr, record->HighDiffThr,
             record->LowDiffThr);
}

}  // namespace gan
}  // namespace prism
