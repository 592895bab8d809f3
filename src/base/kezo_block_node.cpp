/*
 * Takes a frame through a neural network in one piece or in overlapping blocks, and joins the
 * block results into one output image. Process drives the frame: it backs up the input, prepares
 * resources, runs the blocks, then does the final image step while the network buffers are
 * released on a pool thread. In block mode two tiling handles cut input and output on matching
 * grids, uploads and downloads overlap with the pooled forwards, and the seams are blended last,
 * from margins kept in a fusion buffer. Steps report through KeepStepResult, so the first failure
 * of a frame becomes its result.
 */
#include "base/kezo_block_node.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>

#include "color/kezo_color_node.h"
#include "common/kezo_cl_step.h"
#include "common/kezo_convert.h"
#include "common/kezo_dump.h"
#include "common/kezo_dump_info.h"
#include "common/kezo_heap_image.h"
#include "common/kezo_output_convert.h"
#include "common/kezo_pxl_view.h"
#include "kezo_log.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/node_log.h"
#include "util/task_thread_pool.h"
#include "util/trace.h"

using prism::makeMessage;
using prism::reportFailure;

namespace {

constexpr const char* kUnit = "src/base/kezo_block_node";
constexpr const char* kProgram = "TalaPrism";
constexpr int kLineSetUp = 99;
constexpr int kLineFusionAlloc = 124;
constexpr int kLineAbort = 216;
constexpr int kLineRingAlloc = 610;
// Three interleaved 4-byte floats per pixel, the layout of ring images, network output and fusion
// bands.
constexpr int kPixelBytes = 12;

using prism::reportAllocFailure;
using prism::opencl::reportStepFailure;

// Bytes of one channel sample, not of a pixel. A format not named here counts as two bytes.
int elementBytes(int format) {
  if (format == kKImageFormatRGB888 || format == kKImageFormatGray8) return 1;
  if (format == kKImageFormatRGBF32) return 4;
  return 2;
}

int channelsOf(int format) { return format == kKImageFormatGray8 || format == kKImageFormatGray16 ? 1 : 3; }

// The integer ratio of an output tensor side to its input side, 1 otherwise.
int sideRatio(int in, int out) { return in > 0 && out >= in && out % in == 0 ? out / in : 1; }

// Strides are bytes, so the sum is done on char pointers and in 64 bits: with a stride of 1200,
// pixel (2, 1) lies at byte 1224. Nothing is checked here; callers must have proved the position
// inside an RGB float image.
float* pixelAt(KImage* image, int64_t x, int64_t y) {
  return reinterpret_cast<float*>(static_cast<char*>(image->data[0]) + y * image->stride[0] + x * kPixelBytes);
}

}  // namespace

// ---- pool tasks -----------------------------------------------------------------

KPendingTasks::~KPendingTasks() {
  // Tasks hold pointers into the launching scope, so the scope may not end while one still runs.
  // After waitAll the list is empty and this loop does nothing.
  for (auto& task : tasks_) {
    try {
      task->wait();
    } catch (...) {
      // The exception already leaving the stage is the one reported.
    }
  }
}

void KPendingTasks::launch(std::function<void()> fn) { tasks_.push_back(prism::task_thread::launch(std::move(fn))); }

// Waits for all tasks even when one throws, so that none is still running when the exception
// reaches the caller. The first exception in launch order is kept, later ones are dropped.
void KPendingTasks::waitAll() {
  std::exception_ptr first;
  for (auto& task : tasks_) {
    try {
      task->wait();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  // Cleared before the rethrow, so that the destructor does not wait for the same tasks again
  // during unwinding.
  tasks_.clear();
  if (first) std::rethrow_exception(first);
}

KBlockNode::KBlockNode() = default;

// Members go in reverse order: colour node, fusion buffer, the image buffers,
// the model name, then the base node's members.
KBlockNode::~KBlockNode() = default;

// Kept in two places because Process resets status for a new frame, while constructionStatus_
// outlasts frames and keeps sending them to the pass-through road.
void KBlockNode::SetConstructionStatus(int st) {
  constructionStatus_ = st;
  status = st;
}

// The first failure wins: after a 5, a later 3 is ignored, since it may just follow from the
// first. There is no lock, so pool tasks store their results in slots and the frame's thread
// passes them in here.
void KBlockNode::KeepStepResult(int result) {
  if (frameResult_ == 0 && result != 0) frameResult_ = result;
}

// Falls back to status, which steps such as ColorFix write directly without going through
// KeepStepResult.
int KBlockNode::FrameResult() const { return frameResult_ != 0 ? frameResult_ : status; }

std::string KBlockNode::GetModelName() { return modelName; }

std::string KBlockNode::RunTraceName() const {
  return makeMessage(modelName, "_", blockCount, "_in", inTensor.width, "X", inTensor.height, "_out", outTensor.width,
                     "X", outTensor.height);
}

// ---- the frame ---------------------------------------------------------------

int KBlockNode::PassThrough(KImage* in, KImageEx* out) {
  // `in` is the flow node's RGB work image.
  return kezoCopyInputToOutput(in, in, &out->image, bitDepth, logLevel);
}

int KBlockNode::Process(KImage* in, KImageEx* out, int rawBayer, int netUpscale, int outWidth, int outHeight) {
  prism::ScopedTrace trace("Process", prism::isTraceEnabled());
  if (in == nullptr || out == nullptr) {
    reportStepFailure("Process", kLineSetUp, 3);
    return 3;
  }
  // A node that could not be built still delivers a picture: the input is copied to the output,
  // and the construction status is returned whatever the copy gave.
  if (constructionStatus_ != 0) {
    PassThrough(in, out);
    const int st = constructionStatus_;
    status = st;
    if (abortFlag.load()) throw prism::AbortError({"Process", kUnit, kLineAbort}, "program abort!");
    return st;
  }
  // A frame starts free of the last one's failures.
  status = 0;
  frameResult_ = 0;
  // InitBlockHandles stores its outcome here as well as returning it. It has to be cleared before
  // InitResource, because the check further down would otherwise refuse this frame for an earlier
  // one's tiling.
  tilingResult_ = 0;

  DumpImageBmp(in, "originin", 0, 0, 16);
  DumpImageBin(in, "originin", in->width, in->height);
  // The blocks are uploaded from backupImage and not from `in`, so this has to succeed before
  // anything else is prepared.
  int st = BackupImage(in, rawBayer, netUpscale, outWidth, outHeight);
  if (st == 0) st = InitResource(in, out);
  status = st;
  if (st != 0) {
    reportStepFailure("Process", kLineSetUp, st);
    return st;
  }

  // From here the frame holds its network buffers: UnInit runs on every road.
  KPendingTasks release;
  // Set once blocks are about to run. A frame refused before that returns its error code at the
  // end, even if an abort was requested.
  bool ranBlocks = false;
  if (tilingResult_ != 0) {
    // A failed tiling leaves the handles partly written: no block may run on them.
    reportStepFailure("Process", kLineSetUp, 3);
    st = 3;
  } else if (blockMode != 0) {
    st = BlockModeFrame(&ranBlocks);
  } else {
    blockCount = 1;
    // The null fusion area makes GetOverlapRoiInfo and FuseBlock return at once, so the overlap of
    // 8 has no effect in them.
    _KBlockPrcInfo_ info = {0, 0, 0, 8, 8, nullptr};
    ranBlocks = true;
    st = SingleBlockProcess(&info);
  }
  KeepStepResult(st);

  if (frameResult_ == 0) {
    DumpImageBin(&netOutImage, "out", in->width, in->height);
    DumpImageBmp(&netOutImage, "Net_Out", in->width, in->height, 16);
  }
  // UnInit runs on the pool while PostImage works on this thread, so the two must not depend on
  // the same buffers. Should PostImage throw, the destructor of `release` still waits for UnInit.
  release.launch([this] { UnInit(); });
  if (frameResult_ == 0) {
    KImage& o = out->image;
    // Both sides must be smaller: for a 4000 x 3000 output, a 2000 x 1500 result shrinks it, a
    // 2000 x 3000 result does not. The stride is not changed, so the smaller picture keeps the old
    // row pitch.
    if (keepOutputSize != 0 && netOutImage.height < o.height && netOutImage.width < o.width) {
      PRISM_LOGD(logLevel, "Change Final Image Size outSize[%d,%d] finalSize[%d,%d]", netOutImage.width,
                 netOutImage.height, o.width, o.height);
      o.width = netOutImage.width;
      o.height = netOutImage.height;
    }
    const int post = PostImage(out);
    if (post != 0) reportStepFailure("Process", kLineSetUp, post);
    KeepStepResult(post);
    DumpImageBmp(&out->image, "out_end", out->image.width, out->image.height, bitDepth);
  }
  // UnInit must have ended before the result is read and before the next frame can prepare its
  // buffers. An exception from it comes out here.
  release.waitAll();

  st = FrameResult();
  status = st;
  // Thrown last, when the output is done and the buffers are released, so an abort leaves nothing
  // running.
  if (ranBlocks && abortFlag.load()) throw prism::AbortError({"Process", kUnit, kLineAbort}, "program abort!");
  return st;
}

// Returns 3 for a refused grid, 5 when the fusion buffer cannot be allocated, otherwise the
// frame's first failure or 0. *ranBlocks stays untouched on the two early returns.
int KBlockNode::BlockModeFrame(bool* ranBlocks) {
  const int numX = inHandle.blockNumX;
  const int numY = inHandle.blockNumY;
  // Refused before any block: a block would otherwise get a null descriptor
  // or be placed on another grid than it was cut from.
  if (numX != outHandle.blockNumX || numY != outHandle.blockNumY || int64_t{numX} * numY > kTileKitMaxBlocks ||
      numX < 1 || numY < 1) {
    __k_android_log_print(prism::kLogError, prism::kTagPrism, "block grids refused: in %d x %d, out %d x %d, max %d",
                          numX, numY, outHandle.blockNumX, outHandle.blockNumY, kTileKitMaxBlocks);
    reportStepFailure("Process", kLineSetUp, 3);
    return 3;
  }
  blockCount = numX * numY;
  const int64_t areaBytes = FusionAreaBytes(outHandle);
  const int64_t totalBytes = areaBytes * numX * numY;
  // The sizes are worked out in 64 bits and capped for the int32 members. GetOverlapRoiInfo
  // compares against the capped value, so a huge area can at worst be refused, not overrun.
  fusionBlockBytes = static_cast<int32_t>(std::min<int64_t>(areaBytes, INT_MAX));
  fusionTotalBytes = static_cast<int32_t>(std::min<int64_t>(totalBytes, INT_MAX));
  // A grid without an inner seam has nothing to blend and needs no buffer.
  const bool fuse = fusionFlag != 0 && areaBytes > 0;
  if (fuse) {
    PRISM_LOGD(logLevel, "Use fusion for block proc");
    // The last frame's buffer serves again when it is large enough.
    if (fusionBuffer == nullptr || allocator->getSize(fusionBuffer.get()) < totalBytes) {
      // The old buffer is dropped before the new one is requested, so both are not held together.
      // If the request fails, fusionBuffer stays null and the next frame tries again.
      fusionBuffer.reset();
      prism::DmaBuffer buffer = prism::allocateDmaBuffer(totalBytes, "Process", kLineFusionAlloc);
      if (buffer == nullptr) return 5;
      fusionFd = allocator->getFd(buffer.get());
      fusionBuffer = std::move(buffer);
    }
  }

  std::vector<_KBlockPrcInfo_> records;
  records.reserve(static_cast<size_t>(blockCount));
  char* area = fuse ? static_cast<char*>(fusionBuffer.get()) : nullptr;
  for (int j = 0; j < numY; ++j) {
    for (int i = 0; i < numX; ++i) {
      // Blocks are numbered row by row: with three columns, row 1, column 2 is index 5 and its
      // bands start five areas into the buffer. Without fusion the area stays null, which switches
      // off the band steps for that block.
      records.push_back({j, i, j * numX + i, outHandle.deltaX, outHandle.deltaY, reinterpret_cast<float*>(area)});
      if (fuse) {
        PRISM_LOGD(logLevel, " j = %d, i = %d, index = %d, base = %p", j, i, j * numX + i, static_cast<void*>(area));
        area += areaBytes;
      }
    }
  }
  *ranBlocks = true;
  KeepStepResult(NetParallelProcess(records));
  if (fuse) {
    // The write-back comes first: dropping cached lines before it could lose band samples that the
    // CPU has just written.
    allocator->flushCache(fusionBuffer.get(), prism::CPU2DDR);
    allocator->flushCache(fusionBuffer.get(), prism::DDR2CPU);
  }
  // Gives the CPU a current view of the network output before FuseBlock reads and rewrites pixels
  // of it.
  allocator->flushCache(netOutImage.data[0], prism::DDR2CPU);
  // Blending waits until all blocks are in the image, because a block's bands change pixels that
  // belong to its neighbours; a later download would overwrite them. After a failure the bands may
  // be incomplete, so the step is skipped.
  if (fuse && frameResult_ == 0) {
    prism::TimeProfier timer("PrismBlockFusion", logLevel);
    for (int row = 0; row < numY; ++row) {
      for (int col = 0; col < numX; ++col) {
        FuseBlock(&netOutImage, TileKitGetBlock(&outHandle, row, col), numX, numY, &records[row * numX + col]);
      }
    }
  }
  return frameResult_;
}

// Runs the blocks in batches of S sessions. With five blocks and S = 2: upload 0 and 1; forward 0
// and 1 while uploading 2 and 3; forward 2 and 3 while downloading 0 and 1, then uploading 4;
// forward 4 while downloading 2 and 3; download 4. Uploads and downloads stay on the calling
// thread.
int KBlockNode::NetParallelProcess(std::vector<_KBlockPrcInfo_> infos) {
  prism::TimeProfier timer("----NetParallelProcess", logLevel);
  prism::ScopedTrace trace(RunTraceName().c_str(), prism::isTraceEnabled());
  const int n = static_cast<int>(infos.size());
  if (n == 0) return FrameResult();
  const int sessions = SessionsFor(n);
  // Block k holds ring k mod rings from its upload to its download, two
  // batches later; the upload of block k + 2S follows that download.
  const int ringCount = std::max(4, 2 * sessions);
  std::vector<KImage> rings;
  if (!AllocateRings(ringCount, &rings)) return 5;
  // Gives null when rings are off; the vector is empty then and may not be indexed.
  auto ring = [&](int k) { return ringFlag != 0 ? &rings[static_cast<size_t>(k % ringCount)] : nullptr; };
  auto upload = [&](int k) {
    _KBlockPrcInfo_& info = infos[static_cast<size_t>(k)];
    TileKitBlock* block = blockMode != 0 ? GetInBlock(info.row, info.col) : nullptr;
    KeepStepResult(UpLoadImage(&backupImage, ring(k), block, info.row, info.col, info.index));
  };
  auto download = [&](int k) {
    _KBlockPrcInfo_& info = infos[static_cast<size_t>(k)];
    TileKitBlock* block = blockMode != 0 ? GetOutBlock(info.row, info.col) : nullptr;
    KeepStepResult(DownLoadImage(&netOutImage, ring(k), block, &info));
  };

  // The loop uploads one batch ahead of the one it runs, so the first batch must be in place
  // before it starts.
  for (int s = 0; s < sessions && s < n; ++s) upload(s);
  int base = 0;
  for (; base < n; base += sessions) {
    // Each forward writes only its own slot; the slots are read after the waits.
    std::vector<int> results(static_cast<size_t>(sessions), 0);
    // Declared after `results` so that it is destroyed first: if a download or upload throws, its
    // destructor waits for the forwards before their slots disappear.
    KPendingTasks forwards;
    for (int s = 0; s < sessions && base + s < n; ++s) {
      const int k = base + s;
      int* slot = &results[static_cast<size_t>(s)];
      forwards.launch([this, k, slot] { *slot = Forward(k); });
    }
    // Fetches the previous batch while the current one computes. This must stay ahead of the
    // uploads below, which reuse the rings it empties.
    if (base >= sessions) {
      for (int s = 0; s < sessions; ++s) {
        if (base - sessions + s < n) download(base - sessions + s);
      }
    }
    for (int s = 0; s < sessions; ++s) {
      if (base + sessions + s < n) upload(base + sessions + s);
    }
    forwards.waitAll();
    // Merged in block order, so which failure is reported does not depend on which task finished
    // first.
    for (int result : results) KeepStepResult(result);
  }
  // The loop ends with `base` one batch past the last forward, whose results are still to be
  // fetched. The test against n skips the unused places of a short batch.
  for (int s = 0; s < sessions; ++s) {
    if (base - sessions + s < n) download(base - sessions + s);
  }
  return FrameResult();
}

// Expects at least one block. The member itself is lowered: four sessions on a two-block grid
// become two, and stay two for later frames unless the count is set again.
int KBlockNode::SessionsFor(int blocks) {
  if (sessionCount < 1) sessionCount = 1;
  if (sessionCount > blocks) {
    sessionCount = blocks;
    prism::reportLine(2, prism::kLogWarn,
                      makeMessage("BlockNum is less than sessionNum, adjust sessionNum to ", blocks));
  }
  return sessionCount;
}

// Makes sure of at least `count` buffers, each one input tensor in RGB floats: 512 x 512 takes
// 3145728 bytes. Buffers are kept between frames, and those obtained before a failed allocation
// remain for the next attempt.
bool KBlockNode::ReserveRings(int count) {
  const int64_t bytes = int64_t{inTensor.width} * inTensor.height * kPixelBytes;
  // Rings of another tensor size are of no use; all go and come again.
  if (ringBytes_ != bytes) {
    ringBuffers_.clear();
    ringBytes_ = bytes;
  }
  while (static_cast<int>(ringBuffers_.size()) < count) {
    prism::DmaBuffer buffer = prism::allocateDmaBuffer(bytes);
    if (buffer == nullptr) return false;
    ringBuffers_.push_back(std::move(buffer));
  }
  return true;
}

// Fills `rings` with views; the memory stays owned by ringBuffers_. With rings switched off it
// succeeds and leaves the vector empty, which callers turn into null ring pointers.
bool KBlockNode::AllocateRings(int count, std::vector<KImage>* rings, const char* function) {
  if (ringFlag == 0) return true;
  if (!ReserveRings(count)) {
    reportAllocFailure(function, kLineRingAlloc);
    return false;
  }
  for (int r = 0; r < count; ++r) rings->push_back(RingImage(ringBuffers_[static_cast<size_t>(r)].get()));
  return true;
}

bool KBlockNode::EnsureBuffer(prism::DmaBuffer* buffer, int64_t bytes, const char* function, int line) {
  // A later frame may need more than the first one did.
  if (*buffer != nullptr && allocator->getSize(buffer->get()) >= bytes) return true;
  // The old buffer goes first, so that growing never holds both.
  buffer->reset();
  *buffer = prism::allocateDmaBuffer(bytes, function, line);
  // After a failure the caller is left with no buffer at all, since the smaller one is already
  // gone.
  return *buffer != nullptr;
}

KImage KBlockNode::RingImage(void* buffer) const { return FloatImage(inTensor.width, inTensor.height, buffer); }

// A view without ownership: the buffer must outlive the image and be large enough for its RGB
// float rows.
KImage KBlockNode::FloatImage(int width, int height, void* buffer) {
  KImage image{};
  kezoImageAttach(&image, width, height, kKImageFormatRGBF32, buffer);
  return image;
}

// Fills the destination by repeating the last column and row: a 100 x 60 source in a 128 x 64
// destination repeats column 99 in columns 100 to 127 and row 59 in rows 60 to 63. A larger source
// is cropped. Both images must be RGB float, and the source must not be empty.
void KBlockNode::CopyWithEdges(const KImage& src, KImage* dst) {
  for (int y = 0; y < dst->height; ++y) {
    const int sy = std::min(y, src.height - 1);
    const float* in = kezoRow<const float>(src, 0, sy);
    float* out = kezoRow<float>(*dst, 0, y);
    const int inside = std::min(src.width, dst->width);
    std::memcpy(out, in, static_cast<size_t>(inside) * kPixelBytes);
    for (int x = inside; x < dst->width; ++x) std::memcpy(out + 3 * x, in + 3 * (src.width - 1), kPixelBytes);
  }
}

// The same three steps as the batched road, one after another on this thread. A failed step does
// not end the sequence; FrameResult returns the first failure.
int KBlockNode::SingleBlockProcess(_KBlockPrcInfo_* info) {
  prism::TimeProfier timer("----SingleBlockProcess", logLevel);
  prism::ScopedTrace trace(RunTraceName().c_str(), prism::isTraceEnabled());
  TileKitBlock* inBlock = blockMode != 0 ? GetInBlock(info->row, info->col) : nullptr;
  TileKitBlock* outBlock = blockMode != 0 ? GetOutBlock(info->row, info->col) : nullptr;
  std::vector<KImage> rings;
  if (!AllocateRings(1, &rings, "SingleBlockProcess")) return 5;
  KImage* ringView = rings.empty() ? nullptr : &rings[0];
  KeepStepResult(UpLoadImage(&backupImage, ringView, inBlock, info->row, info->col, info->index));
  PRISM_LOGD(logLevel, "AAAAA-1 width = %d, height = %d", netOutImage.width, netOutImage.height);
  KeepStepResult(Forward(info->index));
  PRISM_LOGD(logLevel, "AAAAA-2 width = %d, height = %d", netOutImage.width, netOutImage.height);
  KeepStepResult(DownLoadImage(&netOutImage, ringView, outBlock, info));
  return FrameResult();
}

// ---- tiling -------------------------------------------------------------------

int KBlockNode::InitBlockHandles(KImage* in, KImage* out, int inNetW, int inNetH, int outNetW, int outNetH,
                                 int overlap, int level) {
  logLevel = level;
  if (in == nullptr || out == nullptr) {
    // Stored as well as returned, so that Process refuses the frame even if the caller drops the
    // return value.
    tilingResult_ = 3;
    return 3;
  }
  PRISM_LOGD(logLevel, "TileKit Version: %s", TileKitGetVersion()->text);
  PRISM_LOGD(logLevel, "format:  in = %d, out = %d", in->format, out->format);
  // Clamped before the inner block is computed, so that a tiled block stays
  // exactly network-sized.
  const int ov = std::min(overlap, kTileKitMaxOverlap);
  // For a 512 input and a 1024 output side with overlap 16, the ratio is 2: the input's inner
  // block is 480, the output's overlap 32 and its inner block 960. An output image twice the size
  // is thus cut into the same grid.
  const int kx = sideRatio(inNetW, outNetW);
  const int ky = sideRatio(inNetH, outNetH);
  auto tile = [&](KImage* image, int netW, int netH, int ovX, int ovY, TileKitHandle* handle) {
    const int e = elementBytes(image->format);
    // The inner block is the network side less an overlap on both sides, so a block with its
    // margins fills the tensor exactly.
    const TileKitParams p = {image->width, image->height, image->stride[0], image->stride[0], channelsOf(image->format),
                             netW - 2 * ovX, netH - 2 * ovY, ovX, ovY, e, 1, e, 1, e, 1};
    handle->logLevel = logLevel;
    return TileKitInit(handle, &p);
  };
  const int inResult = tile(in, inNetW, inNetH, ov, ov, &inHandle);
  // An output k times the input tensor tiles on the input's grid with k times the overlap.
  const int outResult = tile(out, outNetW, outNetH, std::min(ov * kx, kTileKitMaxOverlap),
                             std::min(ov * ky, kTileKitMaxOverlap), &outHandle);
  // Both handles are tiled even if the input fails; its code then takes precedence.
  tilingResult_ = inResult != 0 ? inResult : outResult;
  return tilingResult_;
}

TileKitBlock* KBlockNode::GetInBlock(int row, int col) { return TileKitGetBlock(&inHandle, row, col); }

TileKitBlock* KBlockNode::GetOutBlock(int row, int col) { return TileKitGetBlock(&outHandle, row, col); }

// ---- colour fix ---------------------------------------------------------------

int KBlockNode::ColorFix(KImage* blockIn, KImage* blockOut, int w, int h) {
  // Without an active record the block is left as it is and the current status is passed on.
  if (colorFixRecord == nullptr || colorFixRecord->use != 1) return status;
  // Built on first use and kept, with the dump settings and log level of that call.
  if (colorNode == nullptr) colorNode = std::make_shared<KColorNode>(dumpInfo, &colorFixRecord, logLevel);
  DumpImageBmp(blockIn, "colorstyle", w, h, 16);
  // The block is passed as second and third argument alike, so the correction works in place. The
  // result replaces status, while an earlier failure in frameResult_ is unaffected.
  status = colorNode->Process(blockIn, blockOut, blockOut);
  DumpImageBmp(blockOut, "colorfix", w, h, 16);
  return status;
}

// ---- seam fusion ----------------------------------------------------------------

int64_t KBlockNode::FusionAreaBytes(const TileKitHandle& out) {
  // The 8 is two opposite bands times four bytes per float; the last term reserves the corners.
  // For 480 x 480 blocks, overlap 16 and three channels: (7680 + 7680 + 1024) * 24 = 393216 bytes.
  // Zero overlaps give 0, which turns fusion off.
  const int64_t ovX = out.deltaX, ovY = out.deltaY;
  return (ovY * out.blockWidth + ovX * out.blockHeight + 4 * ovX * ovY) * out.channel * 8;
}

// Offsets count floats, not bytes. For a 480 x 480 work region and overlap 16, left starts at
// 24576, right at 49152 and bottom at 73728; the bottom band's room ends at 98304 floats, the
// 393216 bytes of FusionAreaBytes. A change to one function needs the same change in the other.
KBlockNode::BandLayout KBlockNode::FusionBands(int workW, int workH, int ovX, int ovY) {
  BandLayout bands{};
  bands.top = 0;
  bands.left = 3 * int64_t{ovY} * (workW + 2 * int64_t{ovX});
  const int64_t side = 3 * int64_t{ovX} * (workH + 2 * int64_t{ovY});
  bands.right = bands.left + side;
  bands.bottom = bands.right + side;
  return bands;
}

// The share the image keeps at band position i, where ov - 1 touches the seam. The factor k scales
// the Gaussian so that this last position gets exactly one half, giving both blocks equal say at
// the seam. With ov = 8 the weight falls from about 0.94 to 0.5. ov must be at least 1, or sigma
// is zero.
float KBlockNode::FusionWeight(int i, int ov) {
  const float mu = static_cast<float>(-ov) * 0.125f;
  const float sigma = static_cast<float>(ov) * 0.25f;
  auto gauss = [&](int p) {
    const float z = (static_cast<float>(p) - mu) / sigma;
    return std::exp(-0.5f * z * z);
  };
  const float k = 0.5f / (1.0f - gauss(ov - 1));
  return 1.0f - k * (1.0f - gauss(i));
}

float KBlockNode::SeamWeight(int i, int ov) {
  // A band is the neighbour's margin: its outer samples were computed against
  // the neighbour's tile edge, where the network sees padding instead of image.
  // Only the half next to the seam had context enough to be blended in.
  const int half = SeamBlendWidth(ov);
  // With ov = 16 the blend is 8 wide: positions 0 to 7 give a negative p and keep the image,
  // position 8 starts the curve and 15 reaches one half.
  const int p = i - (ov - half);
  return p < 0 ? 1.0f : FusionWeight(p, half);
}

// Rounds up, so 5 gives 3 and 1 gives 1: an overlap above zero never yields a zero width for
// FusionWeight.
int KBlockNode::SeamBlendWidth(int ov) { return (ov + 1) / 2; }

namespace {

// The bands a block has on a blockNumX x blockNumY grid.
struct BandSet {
  bool top, left, right, bottom;
};

// A block at the grid's border has no neighbour on that side and so no band. Copying and blending
// both ask this function, which keeps FuseBlock from reading a band that was not filled.
BandSet bandsOf(const _KBlockPrcInfo_& info, int blockNumX, int blockNumY) {
  return {info.row != 0 && info.overlapY > 0, info.col != 0 && info.overlapX > 0,
          info.col + 1 != blockNumX && info.overlapX > 0, info.row + 1 != blockNumY && info.overlapY > 0};
}

}  // namespace

int KBlockNode::GetOverlapRoiInfo(KImage* blockOut, TileKitBlock* outBlock, int blockNumX, int blockNumY,
                                  _KBlockPrcInfo_* info) {
  // No fusion area means that fusion is off for this block, which is no error.
  if (info == nullptr || info->fusionArea == nullptr || outBlock == nullptr || blockOut == nullptr) return status;
  const int ovX = info->overlapX, ovY = info->overlapY;
  const int workW = outBlock->workW, workH = outBlock->workH;
  // The work region's corner in the block result, whose rows are w pixels long.
  const int64_t rowBytes = int64_t{outBlock->w} * kPixelBytes;
  // Turns the byte offset into a pixel position: in rows of 1024 pixels (12288 bytes), offset
  // 393600 is row 32 with 384 bytes left, column 32. The test avoids dividing by zero for a block
  // without width.
  const int64_t iy = rowBytes > 0 ? outBlock->innerBlockOffset / rowBytes : 0;
  const int64_t ix = rowBytes > 0 ? (outBlock->innerBlockOffset % rowBytes) / kPixelBytes : 0;
  PRISM_LOGD(logLevel,
             "GetOverlapRoiInfo col = %d, row = %d, BlockX = %d, BlockY: %d, vb->workW: %d, vb->workH: %d, out_c: %d, "
             "overlap: %d",
             info->col, info->row, blockNumX, blockNumY, workW, workH, 3, ovX);
  const BandSet has = bandsOf(*info, blockNumX, blockNumY);
  const BandLayout bands = FusionBands(workW, workH, ovX, ovY);
  // Counts just the floats written: the bottom band is packed at workW pixels per row and needs no
  // corner room.
  const int64_t areaEnd = has.bottom ? bands.bottom + 3 * int64_t{ovY} * workW : bands.bottom;
  // The margins must lie inside the block result too, but only on sides that have a band: a block
  // in the first column may start its work region at column 0.
  const bool fitsBlock = prism::validPlane(blockOut, kPixelBytes, 4) && ix >= (has.left ? ovX : 0) &&
                         iy >= (has.top ? ovY : 0) && ix + workW + (has.right ? ovX : 0) <= blockOut->width &&
                         iy + workH + (has.bottom ? ovY : 0) <= blockOut->height;
  if (!fitsBlock || areaEnd * 4 > fusionBlockBytes) {
    __k_android_log_print(prism::kLogError, prism::kTagPrism,
                          "GetOverlapRoiInfo refused: block %d x %d, work %d x %d at (%lld, %lld), area %lld of %d",
                          blockOut->width, blockOut->height, workW, workH, static_cast<long long>(ix),
                          static_cast<long long>(iy), static_cast<long long>(areaEnd * 4), fusionBlockBytes);
    // Refused before the first copy, so neither a partial band nor a write past the area can
    // happen.
    return 3;
  }
  float* area = info->fusionArea;
  PRISM_LOGD(logLevel, "innerBlockOffset = %d, src = %p, dst = %p", outBlock->innerBlockOffset,
             static_cast<void*>(pixelAt(blockOut, ix, iy)), static_cast<void*>(area));
  const size_t rowCopy = static_cast<size_t>(workW) * 3;
  // Row 0 is the farthest from the seam and row ovY - 1 touches it. In the bottom band this is
  // reversed, which is why FuseBlock reads its weights backwards.
  for (int i = 0; has.top && i < ovY; ++i) {
    std::copy_n(pixelAt(blockOut, ix, iy - ovY + i), rowCopy, area + bands.top + int64_t{i} * workW * 3);
  }
  for (int r = 0; r < workH; ++r) {
    // The side bands cover the work region's rows alone; the corners of the margin are not copied.
    if (has.left) std::copy_n(pixelAt(blockOut, ix - ovX, iy + r), ovX * 3, area + bands.left + int64_t{r} * ovX * 3);
    if (has.right) {
      std::copy_n(pixelAt(blockOut, ix + workW, iy + r), ovX * 3, area + bands.right + int64_t{r} * ovX * 3);
    }
  }
  for (int i = 0; has.bottom && i < ovY; ++i) {
    std::copy_n(pixelAt(blockOut, ix, iy + workH + i), rowCopy, area + bands.bottom + int64_t{i} * workW * 3);
  }
  return status;
}

// Blends this block's margins into the neighbours' work regions, not into its own. The neighbours
// do the same in return, so both sides of a seam become a mixture. The bands are copies of the
// block results, so blending one block does not alter what another contributes.
void KBlockNode::FuseBlock(KImage* netOut, TileKitBlock* outBlock, int blockNumX, int blockNumY,
                           _KBlockPrcInfo_* info) {
  if (info == nullptr || info->fusionArea == nullptr || outBlock == nullptr || netOut == nullptr) return;
  const int ovX = info->overlapX, ovY = info->overlapY;
  if (ovX < 1 && ovY < 1) return;
  const BandSet has = bandsOf(*info, blockNumX, blockNumY);
  const int workW = outBlock->workW, workH = outBlock->workH;
  const BandLayout bands = FusionBands(workW, workH, ovX, ovY);
  std::vector<float> wy(static_cast<size_t>(std::max(ovY, 0)));
  for (int i = 0; i < ovY; ++i) wy[static_cast<size_t>(i)] = SeamWeight(i, ovY);
  // Per-sample weights of a left band row; a right one holds them mirrored.
  const size_t span = static_cast<size_t>(std::max(ovX, 0)) * 3;
  std::vector<float> leftW(span), rightW(span);
  for (int i = 0; i < ovX; ++i) {
    const float w = SeamWeight(i, ovX);
    // One weight is repeated for the three channels, so the blend loop can run over plain floats.
    std::fill_n(leftW.data() + static_cast<size_t>(i) * 3, 3, w);
    std::fill_n(rightW.data() + static_cast<size_t>(ovX - 1 - i) * 3, 3, w);
  }
  // The work region's top-left pixel in the network-output image.
  const int64_t x0 = (outBlock->offsetOut % netOut->stride[0]) / kPixelBytes;
  // offsetOut is a byte offset into the whole output, so its quotient by the stride is the row and
  // the remainder gives the column. The stride must not be zero.
  const int64_t y0 = outBlock->offsetOut / netOut->stride[0];
  const float* area = info->fusionArea;
  // The bands live in the fusion buffer, never in the image: restrict lets the loops vectorise.
  auto blend = [](float* __restrict out, const float* __restrict band, size_t count, float w) {
    const float v = 1.0f - w;
    for (size_t s = 0; s < count; ++s) out[s] = out[s] * w + band[s] * v;
  };
  auto blendWeighted = [](float* __restrict out, const float* __restrict band, size_t count,
                          const float* __restrict w) {
    for (size_t s = 0; s < count; ++s) out[s] = out[s] * w[s] + band[s] * (1.0f - w[s]);
  };
  // Band positions farther than the blend width from the seam keep the image
  // as it is and are not even read.
  const int skipX = ovX - SeamBlendWidth(ovX), skipY = ovY - SeamBlendWidth(ovY);
  const size_t rowCount = static_cast<size_t>(workW) * 3;
  // Floats per row that are really blended: overlap 16 skips 8 pixels and leaves 24 of the 48
  // floats.
  const size_t sideCount = span - static_cast<size_t>(skipX) * 3;
  // Writes above the work region, from the first blended row down to the seam.
  for (int i = skipY; has.top && i < ovY; ++i) {
    blend(pixelAt(netOut, x0, y0 + i - ovY), area + bands.top + int64_t{i} * workW * 3, rowCount, wy[i]);
  }
  for (int r = 0; r < workH; ++r) {
    if (has.left) {
      // Image, band and weights are all advanced by the same skipX, so that they stay aligned; the
      // right band starts at the seam and needs no skip.
      blendWeighted(pixelAt(netOut, x0 - ovX + skipX, y0 + r), area + bands.left + (int64_t{r} * ovX + skipX) * 3,
                    sideCount, leftW.data() + skipX * 3);
    }
    if (has.right) {
      blendWeighted(pixelAt(netOut, x0 + workW, y0 + r), area + bands.right + int64_t{r} * ovX * 3, sideCount,
                    rightW.data());
    }
  }
  // Starts at the seam with the last weight, one half, and stops after the blended rows, moving
  // away into the lower neighbour.
  for (int i = 0; has.bottom && i < ovY - skipY; ++i) {
    blend(pixelAt(netOut, x0, y0 + workH + i), area + bands.bottom + int64_t{i} * workW * 3, rowCount,
          wy[static_cast<size_t>(ovY - 1 - i)]);
  }
}

// ---- model record ---------------------------------------------------------------

bool KBlockNode::IsSceneInRange(const SceneValues* values, const SceneCondition* cond) {
  // The upper limit is excluded, so a value of 2 matches [2, 4) but not [1, 2), and adjoining
  // ranges never both match. A NaN matches no range.
  auto inRange = [](float v, float lo, float hi) { return lo <= v && v < hi; };
  const bool match = inRange(values->uiZoom, cond->MinUIZoom, cond->MaxUIZoom) &&
                     inRange(values->digitalZoom, cond->MinDigitalZoom, cond->MaxDigitalZoom) &&
                     inRange(values->lux, cond->MinLuxindex, cond->MaxLuxindex) &&
                     inRange(values->iso, cond->MinISO, cond->MaxISO);
  PRISM_LOGD(logLevel, "SceneNotMatch  : %d", match ? 0 : 1);
  PRISM_LOGD(logLevel, "UI-Zoom        : %f, [%.2f,  %.2f]", values->uiZoom, cond->MinUIZoom, cond->MaxUIZoom);
  PRISM_LOGD(logLevel, "Digital-Zoom   : %f, [%.2f,  %.2f]", values->digitalZoom, cond->MinDigitalZoom,
             cond->MaxDigitalZoom);
  PRISM_LOGD(logLevel, "LuxIndex       : %f, [%.2f,  %.2f]", values->lux, cond->MinLuxindex, cond->MaxLuxindex);
  PRISM_LOGD(logLevel, "ISO            : %f, [%.2f,  %.2f]", values->iso, cond->MinISO, cond->MaxISO);
  return match;
}

// ---- GPU copy ---------------------------------------------------------------------

int KBlockNode::clImageCopyF32toF32_C3(KImage* src, KImage* dst, int srcOffset, int dstOffset, int flags) {
  prism::TimeProfier timer("----KBlockNode:clImageCopyF32toF32_C3", logLevel);
  // The kernel copies without scaling, so the sizes must agree. Offsets must be whole floats.
  if (!prism::validPlane(src, kPixelBytes, 4) || !prism::validPlane(dst, kPixelBytes, 4) ||
      src->width != dst->width || src->height != dst->height || srcOffset < 0 || dstOffset < 0 ||
      srcOffset % 4 != 0 || dstOffset % 4 != 0) {
    return 3;
  }
  // data[0] may point into the middle of an allocation. The allocator knows blocks by their start,
  // so the offset is taken off here and given to the kernel separately.
  void* srcBase = static_cast<char*>(src->data[0]) - srcOffset;
  void* dstBase = static_cast<char*>(dst->data[0]) - dstOffset;
  // Both ends are positive: the views passed validPlane and the offsets are not negative.
  const int64_t srcEnd = srcOffset + prism::imageExtent(*src, int64_t{src->width} * kPixelBytes);
  const int64_t dstEnd = dstOffset + prism::imageExtent(*dst, int64_t{dst->width} * kPixelBytes);
  // The last byte touched, counted from the block's start, must lie within the block. This is
  // checked before any import or launch.
  if (prism::allocatorBlockSize(allocator, srcBase) < srcEnd ||
      prism::allocatorBlockSize(allocator, dstBase) < dstEnd) {
    return 3;
  }
  auto* srcBuf = static_cast<cl::Buffer*>(allocator->import(srcBase, prism::opencl::kBufferDesc, -1, 0));
  auto* dstBuf = static_cast<cl::Buffer*>(allocator->import(dstBase, prism::opencl::kBufferDesc, -1, 0));
  // Heap blocks have no OpenCL view.
  if (srcBuf == nullptr || dstBuf == nullptr) return 3;

  cl::Kernel& kernel = CacheKernel(kProgram, "clImageCopyF32toF32_C3");
  int ret = 0;
  {
    // The kernel object is the node's one cached copy: its arguments are set
    // and launched under the lock, so two threads never mix them.
    std::lock_guard<std::mutex> lock(copyMutex_);
    ret = prism::opencl::KernelArgs(kernel)
              .dims(dst->width, dst->height)
              .mem(*srcBuf)
              .value(cl_int{src->width})
              .value(cl_int{src->height})
              .value(cl_int{src->stride[0]})
              .value(cl_int{srcOffset})
              .mem(*dstBuf)
              .value(cl_int{dst->width})
              .value(cl_int{dst->height})
              .value(cl_int{dst->stride[0]})
              .value(cl_int{dstOffset})
              .status();
    if (ret == 0) prism::opencl::launchKernel2D(kernel, dst->width, dst->height);
  }
  // Bit 0 of flags waits for the queue to finish. Without it the copy may still be running on
  // return, and the caller must keep both buffers alive and unchanged.
  if (ret == 0 && (flags & 1) != 0) ret = prism::opencl::finishQueue();
  return ret;
}

// ---- dumps -----------------------------------------------------------------------

bool KBlockNode::DumpOn() const { return dumpInfo != nullptr && (dumpInfo->GetLevel() & kDumpNodeImages) != 0; }

// Uses dumpInfo without a test, so DumpOn must have been true first. An empty string means that no
// path could be formed.
std::string KBlockNode::BlockDumpPath(int row, int col, const std::string& suffix) const {
  std::string path;
  if (!kezoFormatDumpPath(&path, "%s/%s_%s_%dx%d%s", dumpInfo->GetDir().c_str(), dumpInfo->GetPrefix().c_str(),
                          tag.c_str(), row, col, suffix.c_str())) {
    return std::string();
  }
  return path;
}

// w, h and the tag go into the file name; the picture is written at the image's own size. `bits`
// is the depth of 16-bit RGB input and has no effect on other formats.
void KBlockNode::DumpImageBmp(KImage* image, const char* dumpTag, int w, int h, int bits) {
  if (!DumpOn() || image == nullptr || image->data[0] == nullptr) return;
  std::string path;
  if (!kezoFormatDumpPath(&path, "%s/%s_%s_%s_%dx%d.bmp", dumpInfo->GetDir().c_str(), dumpInfo->GetPrefix().c_str(),
                          tag.c_str(), dumpTag, w, h)) {
    return;
  }
  HeapImage rgb(image->width, image->height, kKImageFormatRGB888);
  if (!rgb.ok()) return;
  if (image->format == kKImageFormatRGBU16) {
    kezoRGBU16ToU8(image, rgb.get(), bits, 8);
  } else {
    kezoConvertImage(image, rgb.get(), logLevel, 2);
  }
  kezoDumpImage(path.c_str(), rgb.get(), 1);
}

void KBlockNode::DumpFloatRows(const std::string& path, void* data, int width, int height, int stride) {
  // An empty block is skipped without the dump writer's refusal line.
  if (width < 1 || height < 1) return;
  KImage view = FloatImage(width, height, data);
  // The rows may be a window in a wider buffer, so the caller's stride in bytes replaces the
  // attached one.
  view.stride[0] = stride;
  kezoDumpImage(path.c_str(), &view, 1);
}

void KBlockNode::DumpImageBin(KImage* image, const char* dumpTag, int w, int h) {
  if (!DumpOn() || image == nullptr || image->data[0] == nullptr) return;
  std::string path;
  if (!kezoFormatDumpPath(&path, "%s/%s_%s_%s_%dx%d.bin", dumpInfo->GetDir().c_str(), dumpInfo->GetPrefix().c_str(),
                          tag.c_str(), dumpTag, w, h)) {
    return;
  }
  kezoDumpImage(path.c_str(), image, 0);
}

void KBlockNode::DumpBlockInputBin(const void* data, int row, int col, int /*index*/, const std::string& tensorName) {
  if (!DumpOn() || data == nullptr) return;
  int elementSize = 0;
  // Selects the bytes per tensor element: two for types 3 and 4, four for type 8. Other types are
  // skipped with a warning, as the length to write would be unknown.
  if (inTensor.type == 3 || inTensor.type == 4) {
    elementSize = 2;
  } else if (inTensor.type == 8) {
    elementSize = 4;
  } else {
    PRISM_LOGW(logLevel, "encoderInType = %d not support", inTensor.type);
    return;
  }
  std::string path;
  if (!kezoFormatDumpPath(&path, "%s/%s_%s_w%dxh%dxc%d_%dx%d_in.bin", dumpInfo->GetDir().c_str(),
                          dumpInfo->GetPrefix().c_str(), tensorName.c_str(), inTensor.width, inTensor.height,
                          inTensor.channels, row, col)) {
    return;
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  // A negative dimension counts as zero, so it cannot turn into a huge unsigned length. The tensor
  // is written as one packed run without row padding: 512 x 512 x 3 gives 786432 elements.
  const size_t count = static_cast<size_t>(std::max(0, inTensor.width)) * static_cast<size_t>(std::max(0, inTensor.height)) *
                       static_cast<size_t>(std::max(0, inTensor.channels));
  std::fwrite(data, static_cast<size_t>(elementSize), count, file);
  std::fclose(file);
}
