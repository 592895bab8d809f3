/*
 * Runs one network over a float RGB copy of a frame, block by block, and writes the result to the
 * output image. The constructor picks a model record and loads its network; later steps read that
 * record through selectedModel. BackupImage fixes the working size and fills backupImage, and
 * InitResource then cuts that image into blocks and allocates the tensor buffers, so it has to
 * come second. The block loop uploads blocks into input tensors, runs the network and places the
 * output tensors in netOutImage, which PostImage converts for the caller. Where a transfer's
 * OpenCL kernel reports a failure, CPU code does the same step. UnInit drops the tensor buffers,
 * while the image buffers stay for the next frame.
 */
#include "net/kezo_gan_node.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstring>

#include "base/kezo_prism_resize.h"
#include "common/kezo_cl_step.h"
#include "common/kezo_convert.h"
#include "common/kezo_dump_info.h"
#include "common/kezo_float_semiplanar.h"
#include "common/kezo_image_filter.h"
#include "kezo_log.h"
#include "net/kezo_gan_transfer_gpu.h"
#include "net/kezo_kdnn_runner.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/node_log.h"
#include "util/trace.h"

using prism::makeMessage;
using prism::opencl::reportStepFailure;

namespace gan = prism::gan;

namespace {

constexpr const char* kProgram = "TalaPrism";
constexpr const char* kDefaultModelName = "tala_prism_gan";
// One float RGB pixel: three channels of 4 bytes.
constexpr int kPixelBytes = 12;
// Applied to the working size after the network has enlarged it, not only to the frame itself.
constexpr int kMaxSide = 32760;
// Networks of this input side or more take the pipelined block loop.
constexpr int kPipelinedSide = 512;

// The types WriteTensor and ReadTensor have a case for. Another type would fall through their
// switches with a warning and leave the destination unwritten, so CheckTensors refuses it at load.
bool supportedType(int type) { return type == gan::kTensorS16 || type == gan::kTensorU16 || type == gan::kTensorF32; }

// A tensor of `desc` over `buffer`, as the transfers view it.
KImage tensorImage(const KTensorDesc& desc, void* buffer) {
  KImage image{};
  // Signed 16-bit tensors carry the RGBU16 tag too, and the tag says nothing about the channel
  // count. The stride does: a 512 wide tensor of 4 channels with 2-byte elements has rows of 4096
  // bytes.
  image.format = desc.type == gan::kTensorF32 ? kKImageFormatRGBF32 : kKImageFormatRGBU16;
  image.width = desc.width;
  image.height = desc.height;
  image.data[0] = buffer;
  image.stride[0] = desc.width * desc.channels * prism::tensorElementBytes(desc.type);
  return image;
}

// The scale a record of ProcTypeType 0 divides the frame by.
float resizeScaleOf(const GanModelInfo& record, const GanParam& param) {
  // CheckTensors and BackupImage both choose through this function, so the scale that is checked
  // is picked by the same rule as the one that later divides the frame.
  return param.netUpscale >= 2 ? record.NetUpResizeScale : record.ResizeScale;
}

}  // namespace

// ---- construction -------------------------------------------------------------

KGanNode::KGanNode(KPrismDumpInfo* dump, GanParam* param, int level) {
  keepOutputSize = 1;
  logLevel = level;
  prism::ScopedTrace trace("KGanNode", prism::isTraceEnabled());
  prism::TimeProfier timer("KGanNode", logLevel);
  dumpInfo = dump;
  // The pointer is kept, and selectedModel and colorFixRecord later point into its model list. The
  // parameter block must outlive the node and its list must not be reallocated meanwhile.
  ganParam = param;
  tag = "gan";
  // Stands as the construction status when there is no parameter block.
  int st = 6;
  if (param != nullptr) {
    // No session would give no tensor buffers at all.
    sessionCount = std::max(1, param->sessnum);
    st = SelectModel();
    if (st == 0) st = LoadNetwork();
  }
  SetConstructionStatus(st);
}

// The runner goes first, because runHost was handed the addresses of the tensor buffers freed
// below. blockPairs holds plain pointers into those buffers and is emptied before them.
KGanNode::~KGanNode() {
  if (runner != nullptr) {
    runner->release();
    delete runner;
    runner = nullptr;
  }
  blockPairs.clear();
  inputBuffers.clear();
  outputBuffers.clear();
  downloadScratch.reset();
}

// The first record whose scene condition holds and whose RawBayer equals the frame's wins, so the
// order of the list is its priority. Without a match selectedModel is not set and the code is 6.
int KGanNode::SelectModel() {
  for (GanModelInfo& record : ganParam->models) {
    if (!IsSceneInRange(&ganParam->sceneValues, &record.condition)) continue;
    PRISM_LOGD(logLevel, "input rawBayer = %d, model rawBayer = %d", ganParam->rawBayer, record.RawBayer);
    if (ganParam->rawBayer == record.RawBayer) {
      selectedModel = &record;
      return 0;
    }
  }
  PRISM_LOGW(logLevel, "Not found model !!!");
  return 6;
}

// Takes the file name up to the first dot: "/m/net.v2.bin" has its name start at 3 and its first
// dot at 6, which gives "net". A path with no dot, or whose first dot is not past the start of the
// file name, gives the default name.
std::string KGanNode::ModelNameOf(const std::string& path) {
  const size_t separator = path.find_last_of("/\\");
  const size_t start = separator == std::string::npos ? 0 : separator + 1;
  const size_t dot = path.find('.');
  if (dot != std::string::npos && dot > start) return path.substr(start, dot - start);
  return kDefaultModelName;
}

// Needs a successful SelectModel, since the record is dereferenced at once. Whatever the runner or
// CheckTensors reports is logged, and the caller sees 6.
int KGanNode::LoadNetwork() {
  GanModelInfo& record = *selectedModel;
  if (dumpInfo != nullptr) {
    dumpInfo->SetWaterValue(1, &record.id);
    dumpInfo->SetWaterValue(3, &record.condition.ProcTypeType);
  }
  PRISM_LOGD(logLevel, "GanPath: %s", record.Gan.c_str());
  runner = new KDNNRunner(record.Gan, ganParam->InferenceType, sessionCount, 100, 1, 0);
  modelName = ModelNameOf(record.Gan);
  // Null means the colour fix is off; DownLoadImage tests the pointer rather than the record's
  // switch.
  colorFixRecord = record.condition.colorFix.use == 1 ? &record.condition.colorFix : nullptr;
  // The residual add and the colour fix read each block's input from its ring.
  ringFlag = record.AddInput != 0 || colorFixRecord != nullptr ? 1 : 0;

  const int r = runner->init(nullptr, -1, 0, 0, 0, 1);
  if (r == 0) {
    // Only the first input and the first output of the network are used. The descriptions are
    // filled on success alone, which is why CheckTensors is skipped after a failed init.
    runner->getInputInfo(0, &inTensor.width, &inTensor.height, &inTensor.channels, &inTensor.type);
    runner->getOutputInfo(0, &outTensor.width, &outTensor.height, &outTensor.channels, &outTensor.type);
    runner->getInputQuantParams(0, &inScale, &inZeroPoint);
    runner->getOutputQuantParams(0, &outScale, &outZeroPoint);
  }
  PRISM_LOGD(logLevel, "Gan In: w = %d, h = %d, c = %d, inType = %d, scale = %f, zep = %d", inTensor.width, inTensor.height,
           inTensor.channels, inTensor.type, static_cast<double>(inScale), inZeroPoint);
  PRISM_LOGD(logLevel, "Gan Out: w = %d, h = %d, c = %d, outType = %d, scale = %f, zep = %d", outTensor.width, outTensor.height,
           outTensor.channels, outTensor.type, static_cast<double>(outScale), outZeroPoint);
  const int st = r != 0 ? r : CheckTensors();
  if (st != 0) {
    PRISM_LOGE(logLevel, "%s %d gan init failed ret = %d", "KGanNode", 112, st);
    return 6;
  }
  return 0;
}

// Refuses networks whose shape the block grid and the transfers could not handle, and keeps the
// first reason found for the log. upscale_ is set only when every test has passed.
int KGanNode::CheckTensors() {
  const GanModelInfo& record = *selectedModel;
  const KTensorDesc& in = inTensor;
  const KTensorDesc& out = outTensor;
  const float scale = resizeScaleOf(record, *ganParam);
  std::string reason;
  // The order of the tests matters: the input sides are known to be at least 1 before the ratio
  // test divides by them.
  if (!supportedType(in.type) || !supportedType(out.type)) {
    reason = makeMessage("tensor types ", in.type, " and ", out.type, " (3, 4 and 8 are supported)");
  } else if (in.width < 1 || in.height < 1 || in.channels < 1 || out.channels < 1) {
    reason = makeMessage("input tensor ", in.width, "x", in.height, "x", in.channels);
  } else if (in.type == gan::kTensorF32 && in.channels < 3) {
    reason = makeMessage("a float input of ", in.channels, " channels");
  } else if (out.width % in.width != 0 || out.height % in.height != 0 || out.width / in.width < 1 ||
             out.width / in.width != out.height / in.height) {
    // The ratio must be whole and equal in both directions. From a 512 input, 1024 gives 2 and
    // passes; 768 leaves a remainder of 256, and 256 leaves one too, so a network that shrinks is
    // refused.
    reason = makeMessage("output ", out.width, "x", out.height, " is no whole multiple of input ", in.width, "x",
                         in.height);
  } else if (record.AddInput == 1 && out.width != in.width) {
    // The add works pixel on pixel. Comparing widths is enough, because the test above has already
    // made both directions share one ratio.
    reason = "the residual add with a network that changes size";
  } else if (record.condition.ProcTypeType == 0 && !(scale > 0.0f && scale <= FLT_MAX)) {
    // The condition is written as a negated range so that NaN, which fails both comparisons, is
    // refused along with zero, negative and infinite scales.
    reason = makeMessage(ganParam->netUpscale >= 2 ? "NetUpResizeScale " : "ResizeScale ", scale,
                         " is no scale to divide the frame by");
  } else if (record.condition.Overlap < 0 || 2 * int64_t{record.condition.Overlap} >= in.width ||
             2 * int64_t{record.condition.Overlap} >= in.height) {
    // Both overlaps of a block must leave at least one pixel between them: for a 256 wide network
    // 127 passes with 254, while 128 gives 256 and is refused. The doubling is done in 64 bits so
    // that a huge value cannot wrap.
    reason = makeMessage("overlap ", record.condition.Overlap, " for a ", in.width, "x", in.height, " network");
  }
  if (!reason.empty()) {
    PRISM_LOGE(logLevel, "gan network refused: %s", reason.c_str());
    return 6;
  }
  upscale_ = out.width / in.width;
  return 0;
}

// ---- frame set-up ----------------------------------------------------------------

int KGanNode::BackupImage(KImage* in, int /*rawBayer*/, int /*netUpscale*/, int outWidth, int outHeight) {
  // Chooses the working size from the record's ProcTypeType, makes sure the two float images fit
  // their buffers and converts the frame into the first one. The second is ratio times as large in
  // each direction and receives the blocks.
  prism::ScopedTrace trace("BackupImage", prism::isTraceEnabled());
  PRISM_LOGD(logLevel, "BackupImage width = %d, height = %d, stride = %d, format = %d", in->width, in->height, in->stride[0],
           in->format);
  // The frame's own size stays in force when no record is selected or its type is none of 0, 1 and
  // 2.
  int w = in->width, h = in->height;
  const int procType = selectedModel != nullptr ? selectedModel->condition.ProcTypeType : -1;
  if (procType == 2) {
    w = inTensor.width;
    h = inTensor.height;
    PRISM_LOGD(logLevel, "kKPProcTypeNotBlock: width = %d, height = %d", w, h);
  } else if (procType == 1) {
    const SceneCondition& c = selectedModel->condition;
    // Neighbouring blocks share Overlap pixels, so n blocks cover n sides less n - 1 overlaps: 3
    // blocks of 512 with an overlap of 32 cover 1536 - 64 = 1472. The sum is made in 64 bits and
    // clamped to int, so extreme counts end in one of the refusals below instead of wrapping to a
    // plausible size.
    const int64_t bw = int64_t{inTensor.width} * c.BlockXNum - int64_t{c.Overlap} * (c.BlockXNum - 1);
    const int64_t bh = int64_t{inTensor.height} * c.BlockYNum - int64_t{c.Overlap} * (c.BlockYNum - 1);
    w = static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, bw)));
    h = static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, bh)));
    PRISM_LOGD(logLevel, "kKPProcTypeOnlyBlock: width = %d, height = %d, net size = %d x %d, block num = %d x %d", w, h,
             inTensor.width, inTensor.height, c.BlockXNum, c.BlockYNum);
  } else if (procType == 0) {
    const float s = resizeScaleOf(*selectedModel, *ganParam);
    // A 4000 x 3000 frame with a scale of 2 gives 2000 x 1500; fractions are cut off by the
    // conversion to int.
    const float fw = static_cast<float>(in->width) / s;
    const float fh = static_cast<float>(in->height) / s;
    // Scales that are not positive were refused at construction; a tiny one
    // would overflow the size and gives none.
    const int ws = fw >= 0.0f && fw < 1e9f ? static_cast<int>(fw) : -1;
    const int hs = fh >= 0.0f && fh < 1e9f ? static_cast<int>(fh) : -1;
    PRISM_LOGD(logLevel, "kKPProcTypeNone: width = %d, height = %d, netUpscale = %d, old width = %d, height = %d, aspect_ratio = %f",
             ws, hs, ganParam->netUpscale, in->width, in->height, static_cast<double>(s));
    // The width alone decides, and both sides are then replaced together. With an output of 2000 x
    // 1500, a computed 4000 x 3000 becomes 2000 x 1500.
    if (ws <= outWidth) {
      w = ws;
      h = hs;
    } else {
      PRISM_LOGD(logLevel, "Before width = %d, height = %d, maxWitdh = %d, maxHeight = %d", ws, hs, outWidth, outHeight);
      w = outWidth;
      h = outHeight;
      PRISM_LOGD(logLevel, "After width = %d, height = %d, maxWitdh = %d, maxHeight = %d", outWidth, outHeight, outWidth, outHeight);
    }
  }
  // Held in 64 bits so that the products below are too: an enlarged image at the limit of 32760 x
  // 32760 pixels takes 12878611200 bytes, more than an int can hold.
  const int64_t k = upscale_;
  if (w < 1 || h < 1) {
    PRISM_LOGE(logLevel, "working size %d x %d (network ratio %d) refused", w, h, upscale_);
    return 3;
  }
  // A valid frame the image library cannot hold once the network has enlarged it.
  if (w * k > kMaxSide || h * k > kMaxSide) {
    // With a ratio of 4 a working side of 8190 becomes 32760 and passes, while 8191 becomes 32764
    // and ends here.
    PRISM_LOGE(logLevel, "working size %d x %d: the network's output %lld x %lld would exceed the largest image side %d",
               w, h, static_cast<long long>(w * k), static_cast<long long>(h * k), kMaxSide);
    return 4;
  }
  // Kept for the node's life and grown when a frame needs more.
  if (!EnsureBuffer(&backupBuffer, int64_t{w} * h * kPixelBytes, "BackupImage", 167) ||
      !EnsureBuffer(&netOutBuffer, w * k * h * k * kPixelBytes, "BackupImage", 173)) {
    return 5;
  }
  // The image headers are rebuilt for each frame, because the size may differ and EnsureBuffer may
  // have replaced the memory under them.
  backupImage = FloatImage(w, h, backupBuffer.get());
  const int r = kezoConvertImage(in, &backupImage, logLevel, 2);
  netOutImage = FloatImage(static_cast<int>(w * k), static_cast<int>(h * k), netOutBuffer.get());
  // A conversion failure takes precedence over a status the node already carries.
  return r != 0 ? r : status;
}

// Lays the block grid over the images BackupImage prepared, then allocates the tensor buffers and
// assigns them to the blocks. The two parameters are not read.
int KGanNode::InitResource(KImage* /*in*/, KImageEx* /*out*/) {
  const int ov = selectedModel != nullptr ? selectedModel->condition.Overlap : 8;
  PRISM_LOGD(logLevel, "backup width = %d, height = %d, stride = %d, format = %d", backupImage.width, backupImage.height,
           backupImage.stride[0], backupImage.format);
  PRISM_LOGD(logLevel, "out width = %d, height = %d, stride = %d, format = %d", netOutImage.width, netOutImage.height,
           netOutImage.stride[0], netOutImage.format);
  InitBlockHandles(&backupImage, &netOutImage, inTensor.width, inTensor.height, outTensor.width, outTensor.height, ov,
                   logLevel);
  const int64_t blocks = int64_t{inHandle.blockNumX} * inHandle.blockNumY;
  // In block mode the transfers are given block descriptors; otherwise they get null and treat the
  // image as a whole.
  if (blocks >= 2) {
    blockMode = 1;
    if (selectedModel != nullptr) fusionFlag = selectedModel->condition.FusionEnable != 0 ? 1 : 0;
  }
  // Two pairs per session are enough because input and output are separate buffers. With 2
  // sessions there are 4 pairs: while blocks 2 and 3 run, blocks 4 and 5 are written to inputs 0
  // and 1 and blocks 0 and 1 are read from outputs 0 and 1.
  const int pairs = 2 * std::max(1, sessionCount);
  const int64_t inBytes =
      int64_t{inTensor.width} * inTensor.height * inTensor.channels * prism::tensorElementBytes(inTensor.type);
  const int64_t outBytes =
      int64_t{outTensor.width} * outTensor.height * outTensor.channels * prism::tensorElementBytes(outTensor.type);
  for (int k = 0; k < pairs; ++k) {
    std::shared_ptr<void> input = prism::allocateDmaBuffer(inBytes);
    if (input == nullptr) {
      // Drops the buffers allocated so far, so a failed call leaves no half-filled lists behind.
      UnInit();
      prism::reportAllocFailure("InitResource", 360);
      return 5;
    }
    inputBuffers.push_back(std::move(input));
    std::shared_ptr<void> output = prism::allocateDmaBuffer(outBytes);
    if (output == nullptr) {
      UnInit();
      prism::reportAllocFailure("InitResource", 365);
      return 5;
    }
    outputBuffers.push_back(std::move(output));
  }
  // At least one entry exists, and at most kTileKitMaxBlocks. The upload, the forward and the
  // download each check their index against this list and return 3 beyond it.
  const int64_t count = std::max<int64_t>(1, std::min<int64_t>(blocks, kTileKitMaxBlocks));
  for (int64_t b = 0; b < count; ++b) {
    // Blocks wrap round the pairs: with 4 pairs block 5 uses pair 1. The entries are plain
    // pointers; inputBuffers and outputBuffers own the memory.
    blockPairs.push_back({inputBuffers[static_cast<size_t>(b % pairs)].get(),
                          outputBuffers[static_cast<size_t>(b % pairs)].get()});
  }
  return status;
}

// InitResource only appends to these three lists, so they have to be emptied before it runs again.
// The working images, the download scratch and the network are kept.
int KGanNode::UnInit() {
  prism::TimeProfier timer("----Gan UnInit", logLevel);
  blockPairs.clear();
  inputBuffers.clear();
  outputBuffers.clear();
  return 0;
}

// ---- the block loop -----------------------------------------------------------------

int KGanNode::NetParallelProcess(std::vector<_KBlockPrcInfo_> records) {
  // One long side is enough for the pipeline: 640 x 384 takes it, 384 x 384 goes to the base
  // class.
  if (inTensor.width < kPipelinedSide && inTensor.height < kPipelinedSide) {
    return KBlockNode::NetParallelProcess(records);
  }
  return PipelinedProcess(records);
}

// Overlaps three stages: in each round one batch runs through the network, the next is uploaded by
// a task and the previous one is downloaded on this thread. With 5 blocks and 2 sessions, 0 and 1
// are uploaded first; round 0 runs 0 and 1 and uploads 2 and 3; round 2 runs 2 and 3, uploads 4
// and downloads 0 and 1; round 4 runs 4 and downloads 2 and 3; block 4 is downloaded after the
// loop.
int KGanNode::PipelinedProcess(std::vector<_KBlockPrcInfo_>& records) {
  prism::TimeProfier timer("----NetParallelProcessUNet", logLevel);
  const int n = static_cast<int>(records.size());
  if (n == 0) return FrameResult();
  const int sessions = SessionsFor(n);
  // A block keeps its ring from its upload (one batch ahead of its forward)
  // to its download (one batch after it): three batches hold rings at once.
  const int ringCount = std::max(4, 3 * sessions);
  std::vector<KImage> rings;
  if (!AllocateRings(ringCount, &rings)) return 5;
  // Without rings every block gets null, and the transfers then skip the ring copy, the residual
  // add and the colour fix. The vector must not change size from here on, as the tasks use its
  // address.
  KImage* ringBase = rings.empty() ? nullptr : rings.data();
  // With 2 sessions there are 6 rings, so block 6 takes ring 0 again. It is uploaded in the round
  // that starts at 4, and block 0 was downloaded in the round before.
  auto ring = [ringBase, ringCount](int k) { return ringBase != nullptr ? ringBase + k % ringCount : nullptr; };
  auto upload = [this, ring](const _KBlockPrcInfo_& info, int k) {
    TileKitBlock* block = blockMode != 0 ? GetInBlock(info.row, info.col) : nullptr;
    // The ring follows the position k, but the tensor pair follows info.index, and Forward finds
    // its pair by position. The records must therefore arrive with each index equal to its
    // position.
    return UpLoadImage(&backupImage, ring(k), block, info.row, info.col, info.index);
  };
  // Runs on the calling thread only, so it may store its result in the node directly. The upload
  // returns its result instead, since it also runs inside a task.
  auto download = [&](int k) {
    _KBlockPrcInfo_& info = records[static_cast<size_t>(k)];
    TileKitBlock* block = blockMode != 0 ? GetOutBlock(info.row, info.col) : nullptr;
    KeepStepResult(DownLoadImage(&netOutImage, ring(k), block, &info));
  };

  // The first round's forwards need their inputs ready, so this batch is uploaded before any task
  // starts.
  for (int s = 0; s < sessions && s < n; ++s) KeepStepResult(upload(records[static_cast<size_t>(s)], s));
  int base = 0;
  for (; base < n; base += sessions) {
    // Each task writes only its own slot; the slots are read after the waits.
    std::vector<int> results(static_cast<size_t>(sessions) + 1, 0);
    int* slots = results.data();
    KPendingTasks tasks;
    for (int s = 0; s < sessions && base + s < n; ++s) {
      const int k = base + s;
      tasks.launch([this, k, slot = slots + s] { *slot = Forward(k); });
    }
    std::vector<_KBlockPrcInfo_> next;
    for (int s = 0; s < sessions && base + sessions + s < n; ++s) {
      next.push_back(records[static_cast<size_t>(base + sessions + s)]);
    }
    if (!next.empty()) {
      const int first = base + sessions;
      // A single task uploads the whole batch in order and reports in the extra slot behind those
      // of the forwards, keeping the first failure. It owns the moved list, and it copies the
      // upload lambda.
      tasks.launch([upload, next = std::move(next), first, slot = slots + sessions] {
        for (size_t s = 0; s < next.size(); ++s) {
          const int r = upload(next[s], first + static_cast<int>(s));
          if (*slot == 0) *slot = r;
        }
      });
    }
    // The first round has no earlier batch to place.
    if (base >= sessions) {
      for (int s = 0; s < sessions; ++s) {
        if (base - sessions + s < n) download(base - sessions + s);
      }
    }
    // Also keeps the batches in step: the next round runs the tensors uploaded in this one and
    // downloads the outputs computed in it.
    tasks.waitAll();
    for (int result : results) KeepStepResult(result);
  }
  // The loop leaves base one batch past the last one run. With 5 blocks and 2 sessions base is 6,
  // so block 4 is placed and 5 is skipped.
  for (int s = 0; s < sessions; ++s) {
    if (base - sessions + s < n) download(base - sessions + s);
  }
  return FrameResult();
}

// Runs one block's tensors through the network. It is called from tasks, so it hands its code back
// instead of touching the node's status.
int KGanNode::Forward(int blockIndex) {
  prism::ScopedTrace trace("Forward", prism::isTraceEnabled());
  prism::TimeProfier timer("KGanNode forward", logLevel);
  if (runner == nullptr || blockIndex < 0 || static_cast<size_t>(blockIndex) >= blockPairs.size()) return 3;
  // Blocks next to each other get different sessions: with 2 sessions blocks 2 and 3 use 0 and 1.
  // A batch larger than sessionCount would put two forwards on one session.
  const int session = blockIndex % std::max(1, sessionCount);
  const BufferPair& pair = blockPairs[static_cast<size_t>(blockIndex)];
  const int r = runner->runHost({pair.input}, {pair.output}, session);
  if (r != 0) PRISM_LOGE(logLevel, "run kdnn gan failed %d! session_index %d ", r, session);
  return r;
}

// ---- transfers --------------------------------------------------------------------------

int KGanNode::UpLoadImage(KImage* backup, KImage* ring, TileKitBlock* inBlock, int row, int col, int index) {
  // Cuts the block out of the float image, or resizes the whole image to the tensor's size outside
  // block mode, keeps a copy in the ring and writes the input tensor.
  prism::ScopedTrace trace("UpLoadImage", prism::isTraceEnabled());
  prism::TimeProfier timer("-------KGanNode::UpLoadImage", logLevel);
  if (backup == nullptr || index < 0 || static_cast<size_t>(index) >= blockPairs.size()) return 3;
  KImage view = *backup;
  int off = 0;
  const bool blockView = inBlock != nullptr && backup->format == kKImageFormatRGBF32;
  if (blockView) {
    // Only the block's region of the image: a tile larger than the image in a
    // direction with one block repeats the image's edge instead.
    view.width = std::min(inTensor.width, inBlock->regionW);
    view.height = std::min(inTensor.height, inBlock->regionH);
    // A byte offset, as the pointer step below shows. The view keeps the full image's stride,
    // because its rows still lie inside that image.
    off = inBlock->offsetIn;
    view.data[0] = static_cast<char*>(backup->data[0]) + off;
    if (view.width < 1 || view.height < 1) return 3;
  } else if (inBlock != nullptr) {
    PRISM_LOGW(logLevel, "format = %d, not support", backup->format);
  }

  int result = 0;
  // A failing step does not stop the ones after it; the first non-zero code is what the caller
  // gets.
  auto keep = [&result](int r) {
    if (result == 0) result = r;
  };
  KImage block = view;
  int blockOffset = off;
  std::shared_ptr<void> temporary;
  // The temporary is needed only outside a block view, and only when the image is not already
  // float and exactly of the tensor's size.
  if (!blockView && !(view.format == kKImageFormatRGBF32 && view.width == inTensor.width &&
                      view.height == inTensor.height)) {
    temporary = prism::allocateDmaBuffer(int64_t{inTensor.width} * inTensor.height * kPixelBytes);
    if (temporary == nullptr) {
      prism::reportAllocFailure("UpLoadImage", 427);
      return 5;
    }
    block = FloatImage(inTensor.width, inTensor.height, temporary.get());
    // The offset belongs to the view's moved pointer; the temporary starts at its first pixel.
    blockOffset = 0;
    keep(kezoConvertImage(&view, &block, logLevel, 2));
  }

  if (ring != nullptr) {
    allocator->flushCache(ring->data[0], prism::CPU2DDR);
    const bool sameShape = view.width == ring->width && view.height == ring->height && view.format == ring->format;
    // The kernel copies equal shapes only. A view cut short at the image's edge, or a failed
    // kernel, goes through CopyWithEdges, which fills the ring from the block. The final 0 queues
    // the copy without a wait, so the ring may not be complete when this method returns.
    if (!sameShape || clImageCopyF32toF32_C3(&view, ring, off, 0, 0) != 0) CopyWithEdges(block, ring);
  }
  DumpBlockInput(&block, row, col, index);

  void* input = blockPairs[static_cast<size_t>(index)].input;
  KImage tensor = tensorImage(inTensor, input);
  keep(WriteTensor(&block, blockOffset, &tensor, row, col, index));
  allocator->flushCache(input, prism::DDR2CPU);
  DumpBlockInputBin(input, row, col, index, "gan_net_input");
  // Not the node's status: the upload task may run beside the calling thread.
  return result;
}

// Tries the kernel for the tensor's type and repeats the transfer on the CPU when the kernel
// reports a failure. A failed kernel is thus no failure of the block, and the result is 0 on every
// path.
int KGanNode::WriteTensor(KImage* block, int off, KImage* tensor, int row, int col, int index) {
  const float lo = selectedModel != nullptr ? selectedModel->condition.InputMin : 0.0f;
  const float hi = selectedModel != nullptr ? selectedModel->condition.InputMax : 1.0f;
  const int c = inTensor.channels;
  const gan::ConstPlane src = gan::constPlaneOf(*block, 3);
  const gan::Plane dst = gan::planeOf(*tensor, c);
  switch (inTensor.type) {
    case gan::kTensorS16:
      PRISM_LOGD(logLevel, "inputs16 index %d row %d  col %d inputMin = %f, inputMax = %f inputC %d encoderInC %d ", index, row, col,
               static_cast<double>(lo), static_cast<double>(hi), 3, c);
      if (gan::clUploadToS16(CacheKernel(kProgram, gan::kKernelUploadS16), block, tensor, off, 3, 0, c, 1, lo, hi,
                             logLevel) != 0) {
        gan::uploadToS16(src, dst, lo, hi);
      }
      return 0;
    case gan::kTensorU16:
      // This type takes the fixed factor 65535 in place of the record's InputMin and InputMax.
      if (gan::clUploadToU16(CacheKernel(kProgram, gan::kKernelUploadU16), block, tensor, off, 3, 0, c, 1, 65535.0f,
                             logLevel) != 0) {
        gan::uploadToU16(src, dst, 65535.0f);
      }
      return 0;
    case gan::kTensorF32:
      if (gan::clUploadToF32(CacheKernel(kProgram, gan::kKernelUploadF32), block, tensor, off, 3, 0, c, 1, lo, hi,
                             logLevel) != 0) {
        gan::uploadToF32(src, dst, lo, hi);
      }
      return 0;
    default:
      PRISM_LOGW(logLevel, "encoderInType = %d not support", inTensor.type);
      return 0;
  }
}

int KGanNode::DownLoadImage(KImage* netOut, KImage* ring, TileKitBlock* outBlock, _KBlockPrcInfo_* info) {
  // Turns the output tensor into float RGB in the scratch, applies the residual add and the colour
  // fix there, and places the result in the network's output image. The node has one scratch
  // buffer, so two downloads must not run at the same time.
  prism::ScopedTrace trace("DownLoadImage", prism::isTraceEnabled());
  prism::TimeProfier timer("-------KGanNode::DownLoadImage", logLevel);
  if (netOut == nullptr || info == nullptr || info->index < 0 ||
      static_cast<size_t>(info->index) >= blockPairs.size()) {
    return 3;
  }
  const int64_t scratchBytes = int64_t{outTensor.width} * outTensor.height * kPixelBytes;
  if (!EnsureBuffer(&downloadScratch, scratchBytes, "DownLoadImage", 607)) {
    downloadScratchBytes = 0;
    return 5;
  }
  downloadScratchBytes = static_cast<int32_t>(allocator->getSize(downloadScratch.get()));
  void* output = blockPairs[static_cast<size_t>(info->index)].output;
  allocator->flushCache(output, prism::CPU2DDR);

  int result = 0;
  auto keep = [&result](int r) {
    if (result == 0) result = r;
  };
  KImage scratch = FloatImage(outTensor.width, outTensor.height, downloadScratch.get());
  KImage tensor = tensorImage(outTensor, output);
  keep(ReadTensor(&tensor, &scratch, info->row, info->col, info->index));
  const int addInput = selectedModel != nullptr ? selectedModel->AddInput : 0;
  PRISM_LOGD(logLevel, "input = %p, addInput = %d", static_cast<void*>(ring), addInput);
  if (ring != nullptr) {
    // The ring copy was queued without a wait: it must end before the ring is read.
    keep(prism::opencl::finishQueue());
  }
  // The add comes first, so the colour fix works on the sum. An AddInput other than 0 and 1 still
  // makes LoadNetwork ask for rings, but nothing is added for it.
  if (ring != nullptr && addInput == 1) keep(ResidualAdd(ring, &scratch));
  if (colorFixRecord != nullptr && ring != nullptr) keep(ColorFix(ring, &scratch, info->row, info->col));
  allocator->flushCache(scratch.data[0], prism::DDR2CPU);
  DumpBlockOutput(&scratch, info->row, info->col, info->index);

  KImage src = scratch;
  KImage dst = *netOut;
  int srcOffset = 0, dstOffset = 0;
  if (outBlock != nullptr) {
    keep(GetOverlapRoiInfo(&scratch, outBlock, outHandle.blockNumX, outHandle.blockNumY, info));
    // Both offsets count bytes. Only the workW x workH part that starts at innerBlockOffset in the
    // scratch is placed, at offsetOut in the output image.
    srcOffset = outBlock->innerBlockOffset;
    dstOffset = outBlock->offsetOut;
    src.width = dst.width = outBlock->workW;
    src.height = dst.height = outBlock->workH;
    src.data[0] = static_cast<char*>(scratch.data[0]) + srcOffset;
    dst.data[0] = static_cast<char*>(netOut->data[0]) + dstOffset;
  }
  int placed;
  if (src.format == kKImageFormatRGBF32 && dst.format == kKImageFormatRGBF32 && src.width == dst.width &&
      src.height == dst.height) {
    placed = clImageCopyF32toF32_C3(&src, &dst, srcOffset, dstOffset, 1);
    if (placed != 0) {
      // The CPU copy has done the work, so the kernel's code is cleared and not reported.
      CopyWithEdges(src, &dst);
      placed = 0;
    }
  } else {
    // Outside block mode: the network's result brought to the output size.
    placed = kezoConvertImage(&src, &dst, logLevel, 2);
  }
  keep(placed);
  allocator->flushCache(netOut->data[0], prism::DDR2CPU);
  return result;
}

int KGanNode::ReadTensor(KImage* tensor, KImage* scratch, int row, int col, int index) {
  const GanModelInfo* record = selectedModel;
  // The mapping combines the record's output range and AddInput with the quantisation values the
  // runner gave at load. Without a record it falls back to the range 0 to 1 and no residual.
  const gan::OutputMap map =
      gan::outputMapFor(record != nullptr ? record->AddInput : 0, record != nullptr ? record->condition.OutputMin : 0.0f,
                        record != nullptr ? record->condition.OutputMax : 1.0f, outScale,
                        static_cast<float>(outZeroPoint));
  const int c = outTensor.channels;
  const gan::ConstPlane src = gan::constPlaneOf(*tensor, c);
  const gan::Plane dst = gan::planeOf(*scratch, 3);
  switch (outTensor.type) {
    case gan::kTensorS16:
      PRISM_LOGD(logLevel, "output s16 index %d row %d  col %d ", index, row, col);
      if (gan::clDownloadFromS16(CacheKernel(kProgram, gan::kKernelDownloadS16), tensor, c, scratch, 1, map) != 0) {
        gan::downloadFromS16(src, dst, map);
      }
      return 0;
    case gan::kTensorU16:
      if (gan::clDownloadFromU16(CacheKernel(kProgram, gan::kKernelDownloadU16), tensor, c, scratch, 1, map) != 0) {
        gan::downloadFromU16(src, dst, map);
      }
      return 0;
    case gan::kTensorF32:
      PRISM_LOGD(logLevel, "outputMin = %f, outputMax = %f, clipMin = %f, clipMax = %f", static_cast<double>(map.lo),
               static_cast<double>(map.hi), static_cast<double>(map.clipLo), static_cast<double>(map.clipHi));
      // No kernel is tried for a float output; this conversion is done on the CPU each time.
      gan::downloadFromF32(src, dst, map);
      return 0;
    default:
      PRISM_LOGW(logLevel, "decoderOutType = %d not support", outTensor.type);
      return 0;
  }
}

// Adds the block's kept input to the network's result in place, with 0 and 1 as bounds. Ring and
// scratch are equally large, since CheckTensors refuses AddInput 1 for a network that changes
// size.
int KGanNode::ResidualAdd(KImage* ring, KImage* scratch) {
  allocator->flushCache(ring->data[0], prism::CPU2DDR);
  if (gan::clResidualAdd(CacheKernel(kProgram, gan::kKernelResidualAdd), ring, scratch, 1, 0.0f, 1.0f, logLevel) != 0) {
    gan::residualAdd(gan::constPlaneOf(*ring, 3), gan::planeOf(*scratch, 3), 0.0f, 1.0f);
  }
  return 0;
}

// ---- post-processing ------------------------------------------------------------------

int KGanNode::clImageRemovePepperSalt(KImage* src, KImage* dst, const PepperSaltRecord* record, int flags) {
  return gan::clRemovePepperSalt(CacheKernel(kProgram, gan::kKernelPepperSalt), src, dst, record, flags);
}

// Filters the assembled image when the record asks for it, then converts it to the output's format
// and size. netOutImage itself is left unfiltered, as the filter writes to a buffer of its own.
int KGanNode::PostImage(KImageEx* out) {
  prism::ScopedTrace trace("PostImage", prism::isTraceEnabled());
  if (out == nullptr) return 3;
  KImage src = netOutImage;
  // Declared outside the branch because src may point into it until ConvertToOutput has returned.
  std::shared_ptr<void> filtered;
  const PepperSaltRecord* pepperSalt = selectedModel != nullptr ? &selectedModel->condition.pepperSalt : nullptr;
  if (pepperSalt != nullptr && pepperSalt->use >= 1) {
    filtered = prism::allocateDmaBuffer(int64_t{netOutImage.height} * netOutImage.stride[0]);
    if (filtered == nullptr) {
      prism::reportAllocFailure("PostImage", 904);
      return 5;
    }
    KImage view = netOutImage;
    view.data[0] = filtered.get();
    int r = clImageRemovePepperSalt(&netOutImage, &view, pepperSalt, 1);
    if (r != 0) r = kezoRemovePepperSalt(&netOutImage, &view, pepperSalt);
    // Reached with a failure only when the kernel and the CPU filter have both failed; the output
    // is then not written.
    if (r != 0) {
      reportStepFailure("PostImage", 904, r);
      return r;
    }
    allocator->flushCache(filtered.get(), prism::DDR2CPU);
    src = view;
  }
  return ConvertToOutput(&src, out);
}

// The order of the tests matters: the 16-bit and semi-planar outputs have their own routes and
// must be taken out before the general conversion.
int KGanNode::ConvertToOutput(KImage* src, KImageEx* out) {
  KImage& o = out->image;
  if (o.format == kKImageFormatRGBU16 && (src->width != o.width || src->height != o.height)) {
    return ResizeToU16(src, &o);
  }
  if (o.format == kKImageFormatRGBU16) {
    // Bits to drop from a 16-bit value: a bitDepth of 14 gives 2 and 10 gives 6. Depths above 16
    // give 0 and negative ones 16.
    const int shift = std::min(16, std::max(0, 16 - bitDepth));
    return KPrismResizeNode::floatToU16Shifted(src, &o, 3, shift);
  }
  // The conversion entry has no float to semi-planar pair.
  if (o.format == kKImageFormatNV21 || o.format == kKImageFormatNV12) {
    return kezoFloatToSemiPlanar(src, &o, "PostImage", 1017);
  }
  // Of the output's size already, the float image converts straight into it:
  // the float temporary would only be a copy.
  if (src->width == o.width && src->height == o.height) return kezoConvertImage(src, &o, logLevel, 2);
  std::shared_ptr<void> buffer = prism::allocateDmaBuffer(int64_t{o.width} * o.height * kPixelBytes);
  if (buffer == nullptr) {
    prism::reportAllocFailure("PostImage", 1017);
    return 5;
  }
  KImage temporary = FloatImage(o.width, o.height, buffer.get());
  return kezoConvertImage(src, &temporary, logLevel, 2) | kezoConvertImage(&temporary, &o, logLevel, 2);
}

// Resizes and reduces to the output's bit depth in one kernel, which writes to a DMA buffer of its
// own; the rows are then copied to the caller's memory.
int KGanNode::ResizeToU16(KImage* src, KImage* o) {
  prism::TimeProfier timer("----image convert", logLevel);
  std::shared_ptr<void> buffer = prism::allocateDmaBuffer(int64_t{o->height} * o->stride[0]);
  if (buffer == nullptr) {
    prism::reportAllocFailure("PostImage", 915);
    return 5;
  }
  const int bits = std::min(16, std::max(0, bitDepth));
  allocator->flushCache(src->data[0], prism::CPU2DDR);
  auto* srcView = static_cast<cl::Buffer*>(allocator->import(src->data[0], prism::opencl::kBufferDesc, -1, 0));
  auto* dstView = static_cast<cl::Buffer*>(allocator->import(buffer.get(), prism::opencl::kBufferDesc, -1, 0));
  // Stays at -1 when an import failed or the source has a side below 2. Any value other than 0
  // leads to the CPU path at the end.
  int args = -1;
  if (srcView != nullptr && dstView != nullptr && src->width >= 2 && src->height >= 2) {
    cl::Kernel& kernel = CacheKernel(kProgram, "clImageResizeRGBF32ConvertRGBU16_Bit");
    // Source pixels per output pixel: 2000 enlarged to 4000 gives 0.5.
    const float scaleX = static_cast<float>(src->width) / static_cast<float>(o->width);
    const float scaleY = static_cast<float>(src->height) / static_cast<float>(o->height);
    args = prism::opencl::KernelArgs(kernel)
               .dims(o->width, o->height)
               .mem(*srcView)
               .value(cl_int{src->width})
               .value(cl_int{src->height})
               .value(cl_int{src->stride[0] / 4})
               .mem(*dstView)
               .value(cl_int{o->width})
               .value(cl_int{o->height})
               .value(cl_int{o->stride[0] / 2})
               .value(scaleX)
               .value(scaleY)
               .value(cl_int{bits})
               .status();
    if (args != 0) prism::reportLine(4, prism::kLogDebug, makeMessage("PostImage", "_", 949, " setArg ret = ", args));
    if (args == 0) {
      prism::opencl::launchKernel2D(kernel, o->width, o->height);
      args = prism::opencl::finishQueue();
    }
  }
  // The imports are given back on every path, whether or not the kernel ran.
  if (srcView != nullptr) allocator->unImport(src->data[0]);
  if (dstView != nullptr) allocator->unImport(buffer.get());
  if (args == 0) {
    allocator->flushCache(buffer.get(), prism::DDR2CPU);
    // The buffer was laid out with the output's own stride, so one copy takes all rows together
    // with their padding.
    std::memcpy(o->data[0], buffer.get(), static_cast<size_t>(o->stride[0]) * static_cast<size_t>(o->height));
    return status;
  }
  // The kernel did not run: the same resize and shift on the CPU.
  const int r = kezoConvertImage(src, o, logLevel, 2);
  // The conversion fills the 16-bit output first; this step then brings it to the same bit depth
  // the kernel would have used.
  kezoShiftRGBU16(o, bits);
  return r;
}

// ---- dumps -----------------------------------------------------------------------------

void KGanNode::DumpBlockInput(KImage* image, int row, int col, int /*index*/) {
  if (!DumpOn() || image == nullptr || image->data[0] == nullptr) return;
  const std::string path = BlockDumpPath(row, col, "_in.bmp");
  if (path.empty()) return;
  // In block mode the block is a window onto the working image, so its rows lie a full image
  // stride apart and the image's own stride has to be passed.
  DumpFloatRows(path, image->data[0], image->width, image->height, image->stride[0]);
}

void KGanNode::DumpBlockOutput(KImage* image, int row, int col, int /*index*/) {
  if (!DumpOn() || image == nullptr || image->data[0] == nullptr) return;
  const std::string path = BlockDumpPath(row, col, "_out.bmp");
  if (path.empty()) return;
  // The scratch holds the output tensor's pixels as float RGB, rows back to back.
  const int w = std::min(outTensor.width, image->width);
  const int h = std::min(outTensor.height, image->height);
  DumpFloatRows(path, image->data[0], w, h, w * kPixelBytes);
}
