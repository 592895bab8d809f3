// The tiled network base node: the abstract base of the network nodes. It owns
// the road of a frame (working size, tiling, the block loop over the network
// sessions, seam fusion, post-processing) and the helpers every subclass uses
// (colour fix, overlap bands, dumps, model-record test, a float RGB GPU copy).
//
// Results: the subclass steps report failures by their return values. The base
// keeps every step's result of a frame (a forward's through its task) and the
// frame returns the first failure; only the calling thread writes `status`.
// A failed construction (SetConstructionStatus) is kept apart from a frame's
// result: it alone makes every frame a pass-through.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/kezo_tilekit.h"
#include "common/kezo_image.h"
#include "kezo_abstract_node.h"
#include "kezo_prism_config.h"
#include "util/future.h"
#include "util/memory_allocator.h"

class KColorNode;

// One block handed to NetParallelProcess, in row-major block order.
struct _KBlockPrcInfo_ {
  int32_t row;
  int32_t col;
  int32_t index;     // row x block columns + col
  int32_t overlapX;  // the output tiling's overlaps
  int32_t overlapY;
  float* fusionArea;  // the block's area in the fusion buffer; null without fusion
};

struct KTensorDesc {
  int32_t width;
  int32_t height;
  int32_t channels;
  int32_t type;  // 3 signed 16-bit, 4 unsigned 16-bit, 8 float
};

// Tasks of one stage on the global pool. Every task is waited for before the
// holder goes, also when an exception leaves the stage; waitAll rethrows the
// first error once all of them have ended.
class KPendingTasks {
 public:
  KPendingTasks() = default;
  KPendingTasks(const KPendingTasks&) = delete;
  KPendingTasks& operator=(const KPendingTasks&) = delete;
  ~KPendingTasks();
  void launch(std::function<void()> fn);
  void waitAll();

 private:
  std::vector<std::shared_ptr<prism::Future<void, void>>> tasks_;
};

class KBlockNode : public AbstractPrismNode {
 public:
  KBlockNode();
  ~KBlockNode() override;

  // ---- slots 7 to 17 ----
  virtual void DumpBlockInput(KImage* image, int row, int col, int index) = 0;
  virtual void DumpBlockOutput(KImage* image, int row, int col, int index) = 0;
  virtual int DownLoadImage(KImage* netOut, KImage* ring, TileKitBlock* outBlock, _KBlockPrcInfo_* info) = 0;
  virtual int Forward(int blockIndex) = 0;
  virtual int UpLoadImage(KImage* backup, KImage* ring, TileKitBlock* inBlock, int row, int col, int index) = 0;
  virtual int BackupImage(KImage* in, int rawBayer, int netUpscale, int outWidth, int outHeight) = 0;
  virtual int InitResource(KImage* in, KImageEx* out) = 0;
  virtual int PostImage(KImageEx* out) = 0;
  virtual int NetParallelProcess(std::vector<_KBlockPrcInfo_> infos);
  virtual int UnInit() = 0;
  // GPU copy of a float RGB sub-image: src and dst are views whose plane 0
  // already includes the byte offsets. 0 when the kernel was launched; non-zero
  // (the OR of the argument results, or 3 for a region outside its allocator
  // block, unequal sizes or misaligned offsets) sends the caller to its CPU copy.
  // Safe from two threads.
  virtual int clImageCopyF32toF32_C3(KImage* src, KImage* dst, int srcOffset, int dstOffset, int flags);

  // The per-frame entry. May raise prism::AbortError and prism::Error.
  int Process(KImage* in, KImageEx* out, int rawBayer, int netUpscale, int outWidth, int outHeight);
  std::string GetModelName();
  int SingleBlockProcess(_KBlockPrcInfo_* info);
  // Sets the node's level, tiles both images; the output overlap is the
  // overlap times the integer ratio of the output tensor to the input tensor.
  // Returns the first failure of the two tilings.
  int InitBlockHandles(KImage* in, KImage* out, int inNetW, int inNetH, int outNetW, int outNetH, int overlap,
                       int logLevel);
  TileKitBlock* GetInBlock(int row, int col);
  TileKitBlock* GetOutBlock(int row, int col);
  int ColorFix(KImage* blockIn, KImage* blockOut, int w, int h);
  int GetOverlapRoiInfo(KImage* blockOut, TileKitBlock* outBlock, int blockNumX, int blockNumY, _KBlockPrcInfo_* info);
  void FuseBlock(KImage* netOut, TileKitBlock* outBlock, int blockNumX, int blockNumY, _KBlockPrcInfo_* info);
  bool IsSceneInRange(const SceneValues* values, const SceneCondition* cond);

  void DumpImageBmp(KImage* image, const char* dumpTag, int w, int h, int bits);
  void DumpImageBin(KImage* image, const char* dumpTag, int w, int h);
  void DumpBlockInputBin(const void* data, int row, int col, int index, const std::string& tensorName);

  // Bytes of one block's fusion area over an output tiling: top and bottom
  // bands of deltaY rows, left and right bands of deltaX columns.
  static int64_t FusionAreaBytes(const TileKitHandle& out);
  // Float offsets of the four bands inside a block's area.
  struct BandLayout {
    int64_t top, left, right, bottom;
  };
  static BandLayout FusionBands(int workW, int workH, int ovX, int ovY);
  // The blend weight of band position i (0 farthest from the seam, ov - 1 next to it).
  static float FusionWeight(int i, int ov);
  // The weight FuseBlock gives the work region's own sample at band position
  // i: FusionWeight over the half of the band next to the seam, 1 beyond it.
  static float SeamWeight(int i, int ov);
  // How many band positions next to the seam are blended.
  static int SeamBlendWidth(int ov);

  // Set by the flow node's abort from another thread; never cleared.
  std::atomic<bool> abortFlag{false};
  TileKitHandle inHandle{};
  TileKitHandle outHandle{};
  KImage backupImage{};
  KImage netOutImage{};
  // Points into the selected model record; not owned.
  const ColorFixRecord* colorFixRecord = nullptr;
  std::string modelName;
  uint8_t blockMode = 0;
  uint8_t fusionFlag = 0;
  // "UseModifyOutSize": written by the flow node before Process.
  uint8_t keepOutputSize = 1;
  uint8_t ringFlag = 0;
  prism::DmaBuffer backupBuffer;
  prism::DmaBuffer netOutBuffer;
  KTensorDesc inTensor{512, 512, 3, 8};
  int32_t inZeroPoint = 0;
  float inScale = 1.0f;
  KTensorDesc outTensor{512, 512, 3, 8};
  int32_t outZeroPoint = 0;
  float outScale = 1.0f;
  int32_t sessionCount = 1;
  int32_t blockCount = 1;
  int32_t fusionBlockBytes = 0;
  int32_t fusionFd = -1;
  int32_t fusionTotalBytes = 0;
  prism::DmaBuffer fusionBuffer;
  std::shared_ptr<KColorNode> colorNode;

 protected:
  // The subclass constructor's result; non-zero makes every frame a pass-through.
  void SetConstructionStatus(int st);
  // Records a step's result on the calling thread: the frame keeps the first failure.
  void KeepStepResult(int result);
  // The frame's first failure, else the node's status.
  int FrameResult() const;
  // A float RGB image of the input tensor's size over `buffer`.
  KImage RingImage(void* buffer) const;
  // A float RGB image of rows back to back over `buffer`.
  static KImage FloatImage(int width, int height, void* buffer);
  // Copies float RGB src into dst; dst pixels past src's width or height
  // repeat its last column or row.
  static void CopyWithEdges(const KImage& src, KImage* dst);
  // The session count for a frame of `blocks` blocks: at least 1, and lowered
  // for good (with the warning) when the frame has fewer blocks.
  int SessionsFor(int blocks);
  // `count` ring images when the ring flag is set (none otherwise), over the
  // node's kept ring buffers; false, with the failure line of `function`, when
  // one cannot be had.
  bool AllocateRings(int count, std::vector<KImage>* rings, const char* function = "NetParallelProcess");
  // Grows a buffer kept across frames to at least `bytes`; false after the
  // allocation's failure line of `function` at `line`.
  bool EnsureBuffer(prism::DmaBuffer* buffer, int64_t bytes, const char* function, int line);
  bool DumpOn() const;
  // "<dir>/<prefix>_<tag>_<row>x<col><suffix>", or "" when it cannot be formed.
  std::string BlockDumpPath(int row, int col, const std::string& suffix) const;
  // A picture at `path` of float RGB rows `stride` bytes apart, 0..1 as 0..255.
  static void DumpFloatRows(const std::string& path, void* data, int width, int height, int stride);

 private:
  // A failed construction's output: `in` into `out` as the flow node's failure
  // copy writes it, 16-bit RGB brought to the node's bit depth once; the
  // copy's status.
  int PassThrough(KImage* in, KImageEx* out);
  // The tiled part of a frame; sets *ranBlocks once the block loop starts.
  int BlockModeFrame(bool* ranBlocks);
  std::string RunTraceName() const;
  // At least `count` rings of the input tensor's size in ringBuffers_; they
  // stay for the next frames, as the fusion buffer does. False when one
  // cannot be had.
  bool ReserveRings(int count);

  int constructionStatus_ = 0;
  int frameResult_ = 0;
  int tilingResult_ = 0;
  // Held from the first argument of the copy kernel to its launch.
  std::mutex copyMutex_;
  std::vector<prism::DmaBuffer> ringBuffers_;
  int64_t ringBytes_ = 0;
};
