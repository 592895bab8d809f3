// The colour node: corrects the colours of a network result against the tile
// the network was given, keeping the result's detail and the input's colour.
//
// Type 2 (the default) is a wavelet fix: dst := clamp(H(result) + Low(in), 0, 1)
// where Low is the L-level low-pass of dilated 3 x 3 binomial blurs and H the
// image minus it; it runs on the GPU and falls back to the CPU. Type 1 moves
// the result's per-channel mean and deviation onto those of the input.
//
// Images are float RGB (format 4102). Any image that the GPU cannot take as it
// is (another size than dst, rows with padding, or memory that is not a whole
// block of the process-wide allocator) goes through a dense work copy, so the
// kernels always see dense allocator buffers.
//
// Work memory: both wavelet paths and the resize of inputs of another size
// keep their buffers for the node's life, grown when a larger tile comes, so
// that a tile of a size seen before allocates nothing.
//
// Threads: Process may be called from several threads on one node. Process,
// and the two wavelet entry points when called on their own, run under
// `mutex`, which guards the work buffers, the mean and deviation vectors and
// the status. The other step members take no lock of their own and are meant
// for one thread at a time.
#pragma once

#include <memory>
#include <mutex>

#include "common/kezo_image.h"
#include "kezo_abstract_node.h"
#include "kezo_prism_config.h"
#include "util/memory_allocator.h"
#include "util/opencl_hpp.h"

class KColorNode : public AbstractPrismNode {
 public:
  static constexpr int kSlotCount = 20;

  // recordSource: the address of the caller's record pointer, read at every
  // call; a null address or pointer means type 2 with 5 levels. Not owned.
  KColorNode(KPrismDumpInfo* dump, const ColorFixRecord* const* recordSource, int logLevel);
  ~KColorNode() override;

  // The colour fix of one tile into dst; result and dst may be the same image.
  // 0, or the status of the failing step: 5 when a buffer cannot be had. Null
  // or non-float arguments leave dst unchanged and return the node's status.
  int Process(KImage* in, KImage* result, KImage* dst);

  // ---- GPU steps: 0, or the OR of the argument results, or the clFinish
  // result when flags bit 0 asks to finish the queue. The images give the
  // size and the row stride that the kernels apply to every buffer.
  int WaveletBlurOpt(KImage* image, const cl::Buffer& imageBuf, const cl::Buffer& lowBuf, int radius, int flags);
  int WaveletAddSubOpt(KImage* image, const cl::Buffer& imageBuf, const cl::Buffer& lowBuf,
                       const cl::Buffer& highBuf, int clampToUnit, int flags);
  int ImageF32CopyOpt(KImage* image, const cl::Buffer& src, const cl::Buffer& dst, int flags);
  int StyleAddOpt(const cl::Buffer& a, const cl::Buffer& b, KImage* dst, int flags);
  int WaveletDecompositionOpt(KImage* image, const cl::Buffer& imageBuf, const cl::Buffer& highBuf,
                              const cl::Buffer& lowBuf);
  // The whole GPU fix, under `mutex`. in, result and dst: valid float RGB of
  // one size; any of them that the kernels cannot view in place is copied.
  int WaveletProcessOpt(KImage* in, KImage* result, KImage* dst);

  // ---- CPU steps.
  // pool: a kezoCV_3_1_38_KezoThreadPool, or null for the calling thread.
  int WaveletBlur(KImage* src, KImage* dst, int radius, void* pool);
  int WaveletDecomposition(KImage* image, KImage* high, KImage* low, void* pool);
  // The whole CPU fix, under `mutex`. in, result and dst: valid float RGB of one size.
  int WaveletProcess(KImage* in, KImage* result, KImage* dst);
  int ComputeMeanStd(KImage* image, float deviation[3], float mean[3]);
  int MeanStdTransfer(KImage* src, KImage* dst);

  float inputMean[3] = {0.0f, 0.0f, 0.0f};
  float inputDeviation[3] = {0.0f, 0.0f, 0.0f};
  float resultMean[3] = {0.0f, 0.0f, 0.0f};
  float resultDeviation[3] = {0.0f, 0.0f, 0.0f};
  std::mutex mutex;
  // Both wavelet paths keep their work images in slots 0 to 3, and the working
  // copies of the input in 16 and of the result in 17 (the GPU path's copies,
  // the CPU decompositions' work images).
  prism::DmaBuffer slots[kSlotCount];
  const ColorFixRecord* const* recordSource = nullptr;

 private:
  // Process's work images for in and result when their size is not dst's.
  prism::DmaBuffer resized_[2];

  // The record in force for this call: type 2 and 5 levels without one.
  ColorFixRecord CurrentRecord() const;
  int LockedStatus();
  // The launch of a GPU step whose arguments were all accepted, else its
  // failure line; the step's result.
  int Launch(cl::Kernel& kernel, const KImage* image, int argStatus, int flags, const char* function, int line);
  // The wavelet paths with `mutex` held.
  int WaveletProcessOptLocked(KImage* in, KImage* result, KImage* dst);
  int WaveletProcessLocked(KImage* in, KImage* result, KImage* dst);
  // The decomposition with its work image in slot `workSlot`; a null high
  // image gives only the low-pass.
  int Decompose(KImage* image, KImage* high, KImage* low, void* pool, int workSlot);
  // Slot `index` of at least `bytes` and its OpenCL view; null when it cannot be had.
  cl::Buffer* GrowSlot(int index, int bytes);
  // The OpenCL view of a dense image that starts a DMA block of the allocator,
  // else null.
  cl::Buffer* DeviceView(const KImage* image);
  // copy := image, on the GPU when the image has a view.
  int CopyIn(KImage* image, cl::Buffer* view, KImage* copy, const cl::Buffer& copyBuf);
};
