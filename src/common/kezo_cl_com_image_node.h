// The GPU image node: chroma noise reduction of float RGB images and the
// resize-and-convert paths, run through the process-wide OpenCL context and
// the kernels of the program "TalaPrism".
//
// Images handed to it live in buffers of the process-wide allocator, with
// plane 0 at the start of its block: the kernels see them through the
// allocator's OpenCL views. An image the allocator cannot view (or whose block
// is smaller than its rows) is refused with a non-zero result, so that the
// caller runs the CPU version of the step. Failures of the OpenCL context
// itself (kernel creation, launch, views) raise prism::Error.
#pragma once

#include <map>
#include <string>

#include "common/kezo_image.h"
#include "util/opencl_hpp.h"

class KPrismDumpInfo;

namespace prism {
class MemoryAllocator;
}  // namespace prism

class KCLBaseNode {
 public:
  KCLBaseNode(KPrismDumpInfo* dumpInfo, int logLevel);
  virtual ~KCLBaseNode();
  KCLBaseNode(const KCLBaseNode&) = delete;
  KCLBaseNode& operator=(const KCLBaseNode&) = delete;

  virtual void SetLogLevel(int level);
  virtual void SetName(const std::string& nodeName);
  virtual int GetStatus();

 protected:
  KPrismDumpInfo* dumpInfo;  // not owned; kept for the owner's dumps
  int status = 0;
  int logLevel = 1;  // level of the node's timers
  std::string name;
  std::map<std::string, cl::Kernel> kernels;  // program + "_" + kernel
  prism::MemoryAllocator* allocator;
  std::string tag;
};

class KCLComImageNode : public KCLBaseNode {
 public:
  KCLComImageNode(KPrismDumpInfo* dumpInfo, int logLevel);
  ~KCLComImageNode() override;

  // Chroma noise reduction of a float RGB image in place, with the same
  // arithmetic and border folding as the CPU kezoImageCnr. Every kernel
  // argument is set before anything is launched; the last pass writes a
  // scratch buffer that is copied into the image only after the queue has
  // finished without error, so on any failure the image is as it was.
  // A negative radius is taken as 0.
  // 0; 3 for an image the GPU cannot view; 4 for another format; 5 when a
  // buffer cannot be had; or the OR of the clSetKernelArg results, or the
  // clFinish result.
  int kezoImageCnr_GPU(KImage* image, int radius, int flags);

  // mode 0 float RGB to 16-bit RGB of another size: bilinear with the shift to
  // `bits`; mode 2 16-bit RGB or RGB888 to float RGB of another size: Lanczos3;
  // otherwise equal sizes and formats: 0 without touching the GPU; equal
  // sizes: a nearest image resize (a per-pixel conversion); else imageResize
  // with the mode. A failure is logged; its result returned.
  int imageConvert(const KImage* src, KImage* dst, int mode, int bits, int flags);

  int imageResizeBilinearRGBF32ToRGB16(const KImage* src, KImage* dst, int bits, int flags);
  int imageResizeLanRGBU16ToRGBF32(const KImage* src, KImage* dst, int flags);
  int imageResizeLanRGBU8ToRGBF32(const KImage* src, KImage* dst, int flags);
  // Through 2-D image views: mode 1 nearest, any other bilinear. 4 for a
  // format without an image format (nothing logged).
  int imageResize(const KImage* src, KImage* dst, int mode, int flags);

  // The kernel from the cache, created on first use.
  cl::Kernel& CacheKernel(const std::string& program, const std::string& kernel);

  // The 31 Lanczos3 weights of the resize kernels: w[0] = 1, w[i] for x = i / 10.
  static void fillLanczos3Weights(float* weights);

 private:
  int lanczos3ToRGBF32(const KImage* src, KImage* dst, int flags, const char* kernelName, const char* function,
                       int elementBytes);

  std::string programName = "TalaPrism";
};
