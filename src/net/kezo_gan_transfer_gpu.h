// GPU steps of the GAN node: the tensor transfers of one tile, the residual
// add and the impulse-noise filter, each one kernel of the program
// "TalaPrism" launched on the process-wide OpenCL context.
//
// The caller hands in the kernel (from its kernel cache, under the name given
// here) and keeps it to one thread at a time. Images and tensors are KImage
// descriptors whose plane 0, less the step's byte offset, is the start of an
// allocator buffer; the buffer is viewed, not copied. Each step returns 0
// once launched (with flags bit 0: once the queue has finished, or the
// clFinish result); otherwise it writes its failure line and returns the OR
// of the refused kernel arguments, or 3 for an image the GPU cannot view or a
// geometry the kernel does not take, launching nothing. A non-zero result
// means the caller runs the CPU form of the same step
// (net/kezo_gan_transfer_kernels.h, or kezoRemovePepperSalt). Failures of the
// OpenCL context itself raise prism::Error.
//
// A step and its CPU form, as a tile's tensor write uses them:
//   int r = gan::clUploadToS16(CacheKernel("TalaPrism", gan::kKernelUploadS16), &block, &tensor, off, 3, 0, inC,
//                              1, inputMin, inputMax, logLevel);
//   if (r != 0) gan::uploadToS16(gan::constPlaneOf(block, 3), gan::planeOf(tensor, inC), inputMin, inputMax);
// and a download, with the ranges of the model's AddInput:
//   const gan::OutputMap map = gan::outputMapFor(addInput, outputMin, outputMax, outScale, float(outZeroPoint));
//   if (gan::clDownloadFromU16(kernel, &tensor, outC, &scratch, 1, map) != 0)
//     gan::downloadFromU16(gan::constPlaneOf(tensor, outC), gan::planeOf(scratch, 3), map);
#pragma once

#include "common/kezo_image.h"
#include "net/kezo_gan_transfer_kernels.h"
#include "util/opencl_hpp.h"

struct PepperSaltRecord;

namespace prism {
namespace gan {

// The plane 0 of an image, as the CPU forms take it.
inline ConstPlane constPlaneOf(const KImage& image, int channels) {
  return {image.data[0], image.width, image.height, image.stride[0], channels};
}
inline Plane planeOf(const KImage& image, int channels) {
  return {image.data[0], image.width, image.height, image.stride[0], channels};
}

constexpr const char* kKernelUploadU16 = "clGanUploadRGBF32toUInt16_C3";
constexpr const char* kKernelUploadS16 = "clGanUploadRGBF32toS16_C3";
constexpr const char* kKernelUploadF32 = "clGanUploadRGBF32toF32_C3";
constexpr const char* kKernelDownloadU16 = "clGanDownloadMapRGBU16toF32_C3";
constexpr const char* kKernelDownloadS16 = "clGanDownloadMapRGBS16toF32_C3";
constexpr const char* kKernelResidualAdd = "clGanDownloadIAddRGBF32ToF32_C3";
constexpr const char* kKernelPepperSalt = "clImageRemovePepperSalt_C3";

// Uploads: the float image src (srcChannels floats per pixel, plane 0 at byte
// srcOffset of its buffer) into the tensor dst (dstChannels elements per
// pixel), over dst's width and height; pixels past src's width or height
// repeat its last column or row. dstOffset must be 0 (the kernels write from
// the start of the tensor's buffer). The mappings are those of the CPU forms
// of the same name.
int clUploadToU16(cl::Kernel& kernel, const KImage* src, KImage* dst, int srcOffset, int srcChannels, int dstOffset,
                  int dstChannels, int flags, float maxVal, int logLevel);
int clUploadToS16(cl::Kernel& kernel, const KImage* src, KImage* dst, int srcOffset, int srcChannels, int dstOffset,
                  int dstChannels, int flags, float minVal, float maxVal, int logLevel);
int clUploadToF32(cl::Kernel& kernel, const KImage* src, KImage* dst, int srcOffset, int srcChannels, int dstOffset,
                  int dstChannels, int flags, float minVal, float maxVal, int logLevel);

// Downloads: the 16-bit tensor src (srcChannels elements per pixel) into the
// float RGB image dst of the same size.
int clDownloadFromU16(cl::Kernel& kernel, const KImage* src, int srcChannels, KImage* dst, int flags,
                      const OutputMap& map);
int clDownloadFromS16(cl::Kernel& kernel, const KImage* src, int srcChannels, KImage* dst, int flags,
                      const OutputMap& map);

// dst := clamp(in + dst, minVal, maxVal) over float RGB; in holds at least
// dst's width and height.
int clResidualAdd(cl::Kernel& kernel, const KImage* in, KImage* dst, int flags, float minVal, float maxVal,
                  int logLevel);

// The impulse-noise filter from float RGB src into float RGB dst of the same
// size (different buffers), with the results of kezoRemovePepperSalt.
int clRemovePepperSalt(cl::Kernel& kernel, const KImage* src, KImage* dst, const PepperSaltRecord* record, int flags);

}  // namespace gan
}  // namespace prism
