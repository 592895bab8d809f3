/*
 * Runs a latent diffusion pass over a frame, in tiles or as one whole image: encoder, unet and
 * decoder networks with CPU arithmetic between them. The constructor picks a model record, starts
 * the load of the unet's static weights, opens the networks and refuses tensors that do not fit
 * together. For a frame, BackupImage makes the float working copy and InitResource the buffer
 * sets. A block then passes through UpLoadImage, Forward and DownLoadImage, which find its buffers
 * by block index. PostImage filters and writes the assembled result, and UnInit drops the buffers.
 * GPU steps fall back to the CPU when they fail.
 */
#include "net/kezo_sd_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/kezo_prism_resize.h"
#include "common/kezo_cl_com_image_node.h"
#include "common/kezo_cl_step.h"
#include "common/kezo_convert.h"
#include "common/kezo_dump.h"
#include "common/kezo_dump_info.h"
#include "common/kezo_heap_image.h"
#include "common/kezo_image_filter.h"
#include "kezo_log.h"
#include "net/kezo_kdnn_runner.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/node_log.h"
#include "util/opencl_context.h"
#include "util/trace.h"

using prism::makeMessage;
using prism::reportAllocFailure;
using prism::opencl::reportStepFailure;
namespace sd = prism::sd;

namespace {

constexpr const char* kProgram = "TalaPrism";
// Three 32-bit floats per pixel. The float working images are packed, so a row of 1344 pixels
// takes 16128 bytes.
constexpr int kPixelBytes = 12;
// Type 1 sizes the working image from the record's tile grid and type 2 sends the whole image as
// one block; other values tile the image at its own size.
constexpr int kProcTypeOnlyBlock = 1;
constexpr int kProcTypeNotBlock = 2;
constexpr int kConstructionFailed = 6;
constexpr const char* kDefaultModelName = "tala_prism_sd_unet";

// Compares byte counts in 64 bits. The first factor of a product must be widened before the
// multiplication, as the callers do with int64_t{...}, or it could overflow before it gets here.
int64_t maxOf(std::initializer_list<int64_t> values) { return std::max(values); }

}  // namespace

// ---- construction --------------------------------------------------------------

KStableDiffusionNode::KStableDiffusionNode(KPrismDumpInfo* dump, _KSDParam_* sdParam, int level) {
  prism::TimeProfier timer("----KStableDiffusionNode Init", level);
  prism::ScopedTrace trace("KStableDiffusionNode", prism::isTraceEnabled());
  keepOutputSize = 1;
  ringFlag = 1;
  tag = "sd";
  dumpInfo = dump;
  param = sdParam;
  logLevel = level;
  // No session would give no tensor buffers and runners without tensors.
  sessionCount = param != nullptr ? std::max(1, param->sessnum) : 1;

  // The record comes first because the static weights, the model name and the runners are taken
  // from it. Without one, InitRunners still runs and sets the failed construction status.
  SelectRecord();
  if (record != nullptr) {
    StartStaticWeights();
    modelName = kDefaultModelName;
    const std::string& unet = record->Unet;
    if (!unet.empty()) {
      // The name is what lies between the last slash and the first dot: "models/unet.bin" has them
      // at 6 and 11, which leaves the 4 letters "unet". If a folder name holds the first dot, as
      // in "v1.2/unet.bin", the length comes out negative and the default name stays.
      const std::string::size_type dot = unet.find('.');
      const std::string::size_type slash = unet.find_last_of("/\\");
      const long d = dot == std::string::npos ? -1 : static_cast<long>(dot);
      const long s = slash == std::string::npos ? -1 : static_cast<long>(slash);
      if (d - s - 1 >= 1) modelName = unet.substr(static_cast<size_t>(s + 1), static_cast<size_t>(d - s - 1));
    }
  }
  InitRunners();
  gpuNode = std::make_shared<KCLComImageNode>(dumpInfo, logLevel);
}

void KStableDiffusionNode::SelectRecord() {
  if (param == nullptr) return;
  // The first model whose condition fits the scene wins, so the order of the list is its priority.
  // The record is kept as a pointer into the list, which must therefore outlive the node and not
  // be reallocated.
  for (const SDModelInfo& m : param->models) {
    if (!IsSceneInRange(&param->sceneValues, &m.condition)) continue;
    record = &m;
    break;
  }
  if (record == nullptr) return;
  if (dumpInfo != nullptr) {
    dumpInfo->SetWaterValue(1, const_cast<int*>(&record->id));
    dumpInfo->SetWaterValue(3, const_cast<int*>(&record->condition.ProcTypeType));
  }
  PRISM_LOGD(logLevel, "sessnum = %d", param->sessnum);
  PRISM_LOGD(logLevel, "SDPath: %s", record->Unet.c_str());
  colorFixRecord = &record->condition.colorFix;
  if (encoderRunner == nullptr)
    encoderRunner = new KDNNRunner(record->Encoder, param->InferenceType, sessionCount, 100, 1, 0);
  if (unetRunner == nullptr) unetRunner = new KDNNRunner(record->Unet, param->InferenceType, sessionCount, 100, 1, 0);
  if (decoderRunner == nullptr) {
    decoderRunner = new KDNNRunner(record->Decoder, param->InferenceType, sessionCount, 100, 1, 0);
  }
}

void KStableDiffusionNode::StartStaticWeights() {
  // On other GPUs, or with no path in the record, staticWeights stays null and Forward gives the
  // unet two inputs instead of three.
  if (record->UnetStatic.empty() || gpuType != prism::opencl::kGpuMali) return;
  const std::string path = record->UnetStatic;
  // The frame's InitBlockHandles sets the node's level while the load runs.
  const int level = logLevel;
  // The task works on this node, so the node may not go away, nor staticWeights be read, before
  // WaitStaticWeights has returned. Path and level are captured as copies.
  staticWeightsTask = prism::task_thread::launch([this, path, level] { LoadUnetStaticWeightPath(path, level); });
}

void KStableDiffusionNode::WaitStaticWeights() {
  if (staticWeightsTask == nullptr) return;
  // Taking the task out of the member makes later waits return at once, as InitResource waits in
  // every frame and the destructor once more.
  std::shared_ptr<prism::Future<void, void>> task = std::move(staticWeightsTask);
  staticWeightsTask.reset();
  // The destructor also comes through here, and an exception leaving a destructor would end the
  // process.
  try {
    task->wait();
  } catch (const std::exception& e) {
    // The unet then runs without its static weights, which it refuses.
    PRISM_LOGE(logLevel, "unet static weights failed: %s", e.what());
  }
}

void KStableDiffusionNode::InitRunners() {
  // Starting at -1 makes a network that was never created count as failed in the check at the end.
  int results[3] = {-1, -1, -1};
  if (record != nullptr && gpuType == prism::opencl::kGpuMali && sharedBufferAddr == nullptr) {
    const SharedIonBuffer* given = param->sharedIonBuffer;
    // The caller's buffer is taken when it is strictly larger than the record's need and is then
    // marked as not owned. With an IonMemSize of 1000, a given buffer of 1000 bytes is passed over
    // and the node allocates its own.
    if (given != nullptr && given->addr != nullptr && record->IonMemSize < given->size) {
      sharedBufferAddr = given->addr;
      sharedBufferFd = given->fd;
      sharedBufferSize = given->size;
      sharedBufferOffset = given->offset;
      sharedBufferNotOwned = 1;
    } else if (record->IonMemSize > 0) {
      ownSharedBuffer = prism::allocateDmaBuffer(record->IonMemSize);
      sharedBufferAddr = ownSharedBuffer.get();
      // A failed allocation does not end construction here: the address stays null and is handed
      // to the networks like that.
      if (sharedBufferAddr != nullptr) {
        sharedBufferFd = allocator->getFd(sharedBufferAddr);
        sharedBufferSize = record->IonMemSize;
        sharedBufferOffset = 0;
      }
    }
  }
  struct Network {
    KDNNRunner* runner;
    const char* timer;
    int ionSize;
    KSdTensor* in;
    KSdTensor* out;
  };
  if (record != nullptr) {
    // The order of this table is the order of `results`: unet, encoder, decoder.
    const Network networks[3] = {
        {unetRunner, "------unetRunner Init", record->UnetIonMemSize, &unetIn, &unetOut},
        {encoderRunner, "------vaeEncoderRunner Init", record->EncoderIonMemSize, &encoderIn, &encoderOut},
        {decoderRunner, "------vaeDecoderRunner Init", record->DecoderIonMemSize, &decoderIn, &decoderOut},
    };
    for (int i = 0; i < 3; ++i) {
      const Network& n = networks[i];
      if (n.runner == nullptr) continue;
      prism::TimeProfier t(n.timer, logLevel);
      // A failed init does not stop the loop. The other networks are still opened and described,
      // so the log lines below cover them too, and `ready` refuses the node afterwards.
      results[i] =
          n.runner->init(sharedBufferAddr, sharedBufferFd, sharedBufferSize, sharedBufferOffset, n.ionSize, gpuType);
      n.runner->getInputInfo(0, &n.in->width, &n.in->height, &n.in->channels, &n.in->type);
      n.runner->getOutputInfo(0, &n.out->width, &n.out->height, &n.out->channels, &n.out->type);
      n.runner->getInputQuantParams(0, &n.in->scale, &n.in->zeroPoint);
      n.runner->getOutputQuantParams(0, &n.out->scale, &n.out->zeroPoint);
      n.in->elementBytes = prism::tensorElementBytes(n.in->type);
      n.out->elementBytes = prism::tensorElementBytes(n.out->type);
    }
    if (unetRunner != nullptr) {
      // Input 1 of the unet is the timestep embedding. Its byte size becomes the smallest
      // embedding file that Forward accepts.
      unetRunner->getInputInfo(1, &unetEmbedding.width, &unetEmbedding.height, &unetEmbedding.channels,
                               &unetEmbedding.type);
      unetEmbedding.elementBytes = prism::tensorElementBytes(unetEmbedding.type);
    }
    PRISM_LOGD(logLevel, "Unet In: w = %d, h = %d, c = %d, inType = %d Scale %f zep %d", unetIn.width, unetIn.height,
               unetIn.channels, unetIn.type, unetIn.scale, unetIn.zeroPoint);
    PRISM_LOGD(logLevel, "Unet Out: w = %d, h = %d, c = %d, outType = %d Scale %f zep %d", unetOut.width,
               unetOut.height, unetOut.channels, unetOut.type, unetOut.scale, unetOut.zeroPoint);
    PRISM_LOGD(logLevel, "Enc In : w = %d, h = %d, c = %d,inType = %d Scale %f zep %d", encoderIn.width,
               encoderIn.height, encoderIn.channels, encoderIn.type, encoderIn.scale, encoderIn.zeroPoint);
    PRISM_LOGD(logLevel, "Enc Out: w = %d, h = %d, c = %d,outType= %d Scale %f zep %d", encoderOut.width,
               encoderOut.height, encoderOut.channels, encoderOut.type, encoderOut.scale, encoderOut.zeroPoint);
    PRISM_LOGD(logLevel, "Dec In: w = %d, h = %d, c = %d, inType = %d Scale %f zep %d ", decoderIn.width,
               decoderIn.height, decoderIn.channels, decoderIn.type, decoderIn.scale, decoderIn.zeroPoint);
    PRISM_LOGD(logLevel, "Dec Out: w = %d, h = %d, c = %d, outType = %d Scale %f zep %d", decoderOut.width,
               decoderOut.height, decoderOut.channels, decoderOut.type, decoderOut.scale, decoderOut.zeroPoint);
  }
  // The base's tensor descriptions size the rings and name the traces; the
  // input's type sizes the input dumps.
  inTensor = {encoderIn.width, encoderIn.height, encoderIn.channels, encoderIn.type};
  inZeroPoint = encoderIn.zeroPoint;
  inScale = encoderIn.scale;
  // The type is fixed at 8 because ClipDecoderOutput leaves floats in the result buffer whatever
  // the decoder's own type is.
  outTensor = {decoderOut.width, decoderOut.height, decoderOut.channels, 8};
  outZeroPoint = decoderOut.zeroPoint;
  outScale = decoderOut.scale;

  // Three runners also mean a chosen record, since SelectRecord creates them after picking one.
  // CheckNetworks relies on that and reads the record without testing it.
  const bool ready = unetRunner != nullptr && encoderRunner != nullptr && decoderRunner != nullptr && results[0] == 0 &&
                     results[1] == 0 && results[2] == 0;
  if (!ready) {
    PRISM_LOGE(logLevel, "unet = %p, decoder = %p, encoder = %p", static_cast<void*>(unetRunner),
               static_cast<void*>(decoderRunner), static_cast<void*>(encoderRunner));
    SetConstructionStatus(kConstructionFailed);
    return;
  }
  if (!CheckNetworks()) SetConstructionStatus(kConstructionFailed);
}

// Holds the tensors and the record against what the frame steps take for granted. Those steps walk
// raw buffers by these counts and types without checking again, so a model that does not fit has
// to be stopped here. The first broken rule is logged and gives false, which marks the
// construction as failed.
bool KStableDiffusionNode::CheckNetworks() const {
  auto refuse = [this](const std::string& why) {
    PRISM_LOGE(logLevel, "SD model refused: %s", why.c_str());
    return false;
  };
  auto typed = [](int type) { return type == sd::kTensorU16 || type == sd::kTensorF32; };
  const SceneCondition& c = record->condition;
  if (encoderIn.channels != 3 || decoderOut.channels != 3) {
    return refuse(makeMessage("encoder input and decoder output need 3 channels, have ", encoderIn.channels, " and ",
                              decoderOut.channels));
  }
  // The CPU steps know types 4 and 8. The latent goes from the encoder's output to the unet
  // without conversion, and the scheduler writes the decoder's input in the unet output's type, so
  // those pairs must match.
  if (!typed(encoderIn.type) || !typed(encoderOut.type) || !typed(unetOut.type) || !typed(decoderOut.type) ||
      unetIn.type != encoderOut.type || decoderIn.type != unetOut.type) {
    return refuse(makeMessage("tensor types ", encoderIn.type, " ", encoderOut.type, " ", unetIn.type, " ",
                              unetOut.type, " ", decoderIn.type, " ", decoderOut.type, " do not chain"));
  }
  // The scheduler step runs one index over the latent, the unet's prediction and the decoder's
  // input, so a shorter one would be overrun.
  if (unetIn.channels != 4 || unetOut.channels != 4 || decoderIn.channels != 4 || unetIn.count() != unetOut.count() ||
      unetIn.count() != decoderIn.count()) {
    return refuse(makeMessage("latents of ", unetIn.count(), ", ", unetOut.count(), " and ", decoderIn.count(),
                              " elements need one count with 4 channels"));
  }
  // The latent is written with the encoder output's quantisation and read
  // with the unet input's.
  if (unetIn.type == sd::kTensorU16 && (unetIn.zeroPoint != encoderOut.zeroPoint || unetIn.scale != encoderOut.scale)) {
    return refuse(makeMessage("16-bit latent quantised as ", encoderOut.zeroPoint, "/", encoderOut.scale,
                              " by the encoder and as ", unetIn.zeroPoint, "/", unetIn.scale, " by the unet"));
  }
  // Only a drawn latent needs a noise value per element.
  if (record->UseEncoderSample != 0 && unetIn.count() > sd::kNoiseCount) {
    return refuse(makeMessage("latent of ", unetIn.count(), " elements is over ", sd::kNoiseCount,
                              " noise values to draw it"));
  }
  // A draw needs twice the latent's elements from the encoder, in 8 channels for the latent's 4: a
  // latent of 16384 elements needs 32768. A plain copy reads just the latent's own count.
  const int64_t needed = record->UseEncoderSample != 0 ? 2 * unetIn.count() : unetIn.count();
  if (encoderOut.count() < needed || (record->UseEncoderSample != 0 && encoderOut.channels != 8)) {
    return refuse(makeMessage("encoder output of ", encoderOut.count(), " elements in ", encoderOut.channels,
                              " channels does not hold the latent"));
  }
  // In tiled mode one grid serves both sides, so a tile must come out at the size it went in. A
  // whole image may change its size, because PostImage converts the result to the output's size.
  if (c.ProcTypeType != kProcTypeNotBlock &&
      (decoderOut.width != encoderIn.width || decoderOut.height != encoderIn.height)) {
    return refuse(makeMessage("decoder output ", decoderOut.width, "x", decoderOut.height, " is not the encoder's ",
                              encoderIn.width, "x", encoderIn.height));
  }
  // A tiled record needs an inner block in every tile.
  if (c.ProcTypeType != kProcTypeNotBlock &&
      (c.Overlap < 0 || 2 * int64_t{c.Overlap} >= encoderIn.width || 2 * int64_t{c.Overlap} >= encoderIn.height)) {
    return refuse(makeMessage("overlap ", c.Overlap, " leaves no inner block in a ", encoderIn.width, "x",
                              encoderIn.height, " tile"));
  }
  if (unetEmbedding.count() <= 0) return refuse("the unet has no embedding input");
  const float at = record->AlphaProdT, ap = record->AlphaProdTPrev;
  // Written as a negated condition so that a NaN, which fails each comparison, is refused too. The
  // bounds keep both t and 1 - t above 0.
  if (!(at > 0.0f && at <= ap && ap <= 1.0f && at < 1.0f)) {
    return refuse(makeMessage("AlphaProdT ", at, " and AlphaProdTPrev ", ap, " need 0 < t <= prev <= 1, t < 1"));
  }
  // The decoder's output is normalised by this range, which needs a width other than 0.
  if (!(c.OutputMin != c.OutputMax)) return refuse("OutputMin equals OutputMax");
  return true;
}

KStableDiffusionNode::~KStableDiffusionNode() {
  prism::ScopedTrace trace("~KStableDiffusionNode", prism::isTraceEnabled());
  // The load task works on this node.
  WaitStaticWeights();
  delete encoderRunner;
  delete unetRunner;
  delete decoderRunner;
}

// Reads the whole file into a DMA buffer and publishes it in staticWeights as the last step. The
// launched task drops the returned code, so a null staticWeights is what tells Forward that there
// are no weights. It logs with the level it is given, not with the member that a frame may be
// changing.
int KStableDiffusionNode::LoadUnetStaticWeightPath(const std::string& path, int level) {
  prism::TimeProfier timer("----getUnetStaticWeightPath", level);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    PRISM_LOGE(level, "%s %d fopen file failed: %s", "LoadUnetStaticWeightPath", 291, path.c_str());
    return 18;
  }
  struct stat st {};
  const int r = fstat(fd, &st);
  if (r != 0) {
    reportStepFailure("LoadUnetStaticWeightPath", 295, r);
    close(fd);
    return r;
  }
  prism::DmaBuffer buffer = prism::allocateDmaBuffer(st.st_size);
  if (buffer == nullptr) {
    reportAllocFailure("LoadUnetStaticWeightPath", 298);
    close(fd);
    return 5;
  }
  int64_t done = 0;
  // read may return fewer bytes than asked for, so it is repeated from where it stopped. An error
  // or an early end leaves the loop with `done` short of the size, and the test below then refuses
  // the partial weights.
  while (done < st.st_size) {
    const ssize_t got = read(fd, static_cast<char*>(buffer.get()) + done, static_cast<size_t>(st.st_size - done));
    if (got <= 0) break;
    done += got;
  }
  close(fd);
  if (done != st.st_size) {
    PRISM_LOGE(level, "%s %d read %lld of %lld bytes: %s", "LoadUnetStaticWeightPath", 305,
               static_cast<long long>(done), static_cast<long long>(st.st_size), path.c_str());
    return 5;
  }
  PRISM_LOGD(level, "%s %d open unet static bin file ok: size %ld", "LoadUnetStaticWeightPath", 305,
             static_cast<long>(st.st_size));
  // No lock guards this member; it can be read once WaitStaticWeights has seen the task finish.
  staticWeights = std::move(buffer);
  return 0;
}

// ---- per frame ---------------------------------------------------------------------

int KStableDiffusionNode::BackupImage(KImage* in, int rawBayer, int netUpscale, int /*outWidth*/, int /*outHeight*/) {
  prism::ScopedTrace trace("BackupImage", prism::isTraceEnabled());
  const SceneCondition& c = record->condition;
  int workW = in->width, workH = in->height;
  if (c.ProcTypeType == kProcTypeOnlyBlock) {
    PRISM_LOGD(logLevel, "sdProcType = %d, blockXNum = %d, blockYNum = %d, overlap = %d", c.ProcTypeType, c.BlockXNum,
               c.BlockYNum, c.Overlap);
    // The working image is made of inner blocks alone: 512 pixel tiles with overlap 32 and 3
    // blocks across give (512 - 64) x 3 = 1344 columns. The input is resized to this size below.
    workW = (encoderIn.width - 2 * c.Overlap) * c.BlockXNum;
    workH = (encoderIn.height - 2 * c.Overlap) * c.BlockYNum;
    PRISM_LOGD(logLevel, "resizeScale = %f, quad = %d, netScale = %d", record->ResizeScale, rawBayer, netUpscale);
    PRISM_LOGD(logLevel, "width = %d, height = %d, old width = %d, height = %d, resizeScale = %f", workW, workH,
               in->width, in->height, record->ResizeScale / std::max(netUpscale, 1));
  }
  // Refusing the size here keeps the row size in int range: 32760 x 12 is 393120 bytes. A whole
  // image can still reach about 12.9 billion bytes, which is why the byte counts below are 64-bit.
  if (workW < 1 || workH < 1 || workW > 32760 || workH > 32760) {
    PRISM_LOGE(logLevel, "working size %d x %d refused", workW, workH);
    return 3;
  }
  // The copy keeps the input's remaining fields. Packed RGB has a single plane, so the pointers
  // and strides of the other planes are cleared and cannot lead back into the input.
  backupImage = *in;
  backupImage.format = kKImageFormatRGBF32;
  backupImage.width = workW;
  backupImage.height = workH;
  backupImage.stride[0] = workW * kPixelBytes;
  backupImage.data[1] = backupImage.data[2] = backupImage.data[3] = nullptr;
  backupImage.stride[1] = backupImage.stride[2] = backupImage.stride[3] = 0;
  int st = 0;
  if (c.ProcTypeType == kProcTypeNotBlock) {
    // Both buffers take the largest of three images because netOutBuffer has two uses: first the
    // float copy at the input's size, later the decoder's result.
    const int64_t bytes =
        maxOf({int64_t{decoderOut.width} * decoderOut.height * kPixelBytes,
               int64_t{encoderIn.width} * encoderIn.height * kPixelBytes, int64_t{workW} * workH * kPixelBytes});
    if (!EnsureBuffer(&backupBuffer, bytes, "BackupImage", 975) ||
        !EnsureBuffer(&netOutBuffer, bytes, "BackupImage", 981)) {
      return 5;
    }
    KImage work = FloatImage(workW, workH, netOutBuffer.get());
    backupImage = FloatImage(encoderIn.width, encoderIn.height, backupBuffer.get());
    // Two steps: the input becomes float RGB at its own size, then is resized to the encoder's
    // input. The first image sits in netOutBuffer, which is free until a block's result is written
    // there.
    st = kezoConvertImage(in, &work, logLevel, 2);
    if (st == 0) st = kezoConvertImage(&work, &backupImage, logLevel, 2);
    netOutImage = FloatImage(decoderOut.width, decoderOut.height, netOutBuffer.get());
  } else {
    const int64_t bytes = int64_t{workW} * workH * kPixelBytes;
    if (!EnsureBuffer(&backupBuffer, bytes, "BackupImage", 1009) ||
        !EnsureBuffer(&netOutBuffer, bytes, "BackupImage", 1013)) {
      return 5;
    }
    backupImage.data[0] = backupBuffer.get();
    st = kezoConvertImage(in, &backupImage, logLevel, 2);
    // In tiled mode the result image shares the working image's size and stride but has its own
    // memory, so the tiles written back never change the pixels that later tiles read.
    netOutImage = backupImage;
    netOutImage.data[0] = netOutBuffer.get();
  }
  if (st != 0) {
    reportStepFailure("BackupImage", c.ProcTypeType == kProcTypeNotBlock ? 975 : 1009, st);
    return st;
  }
  DumpImageBmp(&backupImage, "sd_backup", 0, 0, 16);
  return status;
}

// Builds the block grid and the buffers for one frame. BackupImage must have run, since the grid
// is laid over backupImage and netOutImage. The lists are appended to, so UnInit has to empty them
// before the next frame, or block indexes would find the old sets.
int KStableDiffusionNode::InitResource(KImage* /*in*/, KImageEx* /*out*/) {
  prism::TimeProfier timer("---- KStableDiffusionNode InitResource", logLevel);
  prism::ScopedTrace trace("InitResource", prism::isTraceEnabled());
  const SceneCondition& c = record->condition;
  fusionFlag = c.FusionEnable != 0 ? 1 : 0;
  blockMode = 0;
  if (c.ProcTypeType == kProcTypeNotBlock) {
    blockCount = 1;
  } else {
    InitBlockHandles(&backupImage, &netOutImage, encoderIn.width, encoderIn.height, decoderOut.width, decoderOut.height,
                     c.Overlap, logLevel);
    const int blocks = inHandle.blockNumX * inHandle.blockNumY;
    blockMode = blocks >= 2 ? 1 : 0;
    blockCount = std::max(1, blocks);
  }

  // One input and one output buffer serve the three networks in turn, so both are sized for the
  // largest of them.
  const int64_t inputBytes = maxOf({encoderIn.bytes(), unetIn.bytes(), decoderIn.bytes()});
  const int64_t outputBytes = maxOf({encoderOut.bytes(), unetOut.bytes(), decoderOut.bytes()});
  // Four bytes per element hold a float or a 16-bit value. The size serves both the decoder's
  // float result and the latent, whose count equals the unet output's.
  const int64_t floatBytes = 4 * maxOf({encoderOut.count(), unetOut.count(), decoderOut.count()});
  // With 12 blocks and 2 sessions there are 4 sets, and blocks 0, 4 and 8 share the first. Blocks
  // whose indexes differ by a multiple of `sets` must therefore not be worked on at the same time.
  const int sets = std::min(blockCount, 2 * std::max(1, sessionCount));
  struct List {
    std::vector<prism::DmaBuffer>* list;
    int64_t bytes;
    int line;
  };
  const List lists[] = {{&inputBuffers, inputBytes, 231},
                        {&outputBuffers, outputBytes, 238},
                        {&floatBuffers, floatBytes, 245},
                        {&embeddingBuffers, static_cast<int64_t>(sd::kEmbeddingBytes), 250},
                        {&latentBuffers, floatBytes, 254}};
  for (int s = 0; s < sets; ++s) {
    for (const List& l : lists) {
      prism::DmaBuffer buffer = prism::allocateDmaBuffer(l.bytes, "InitResource", l.line);
      // Buffers allocated before the failure stay in their lists until UnInit clears them.
      if (buffer == nullptr) return 5;
      l.list->push_back(std::move(buffer));
    }
  }
  for (int k = 0; k < blockCount; ++k) {
    const size_t s = static_cast<size_t>(k % sets);
    void* input = inputBuffers[s].get();
    void* output = outputBuffers[s].get();
    // The repeated input and output pointers are the same memory, so a network's result is lost
    // once a later one writes there. The latent has its own buffer because the scheduler step
    // still reads it after the unet has written its output.
    bufferSets.push_back({input, embeddingBuffers[s].get(), output, latentBuffers[s].get(), input, output, input,
                          output, static_cast<float*>(floatBuffers[s].get())});
  }
  // The load can go on while the buffers are allocated, but must be over before Forward reads
  // staticWeights.
  WaitStaticWeights();
  return status;
}

int KStableDiffusionNode::UpLoadImage(KImage* backup, KImage* ring, TileKitBlock* inBlock, int row, int col,
                                      int index) {
  prism::TimeProfier timer("----UpLoadImage", logLevel);
  prism::ScopedTrace trace("UpLoadImage", prism::isTraceEnabled());
  if (index < 0 || static_cast<size_t>(index) >= bufferSets.size()) return 3;
  const SdBufferSet& set = bufferSets[static_cast<size_t>(index)];
  KImage tensor = FloatImage(encoderIn.width, encoderIn.height, set.encoderInput);
  KImage block = *backup;
  int offsetIn = 0;
  bool clipped = false;
  if (inBlock != nullptr) {
    offsetIn = inBlock->offsetIn;
    // The tile's corner is recovered from its byte offset. With a stride of 16128, offset 1614144
    // is row 100 with 1344 bytes left over, which is column 112.
    const int x = static_cast<int>((offsetIn % backup->stride[0]) / kPixelBytes);
    const int y = static_cast<int>(offsetIn / backup->stride[0]);
    block.data[0] = static_cast<char*>(backup->data[0]) + offsetIn;
    // Only the backup's part of the block is read; the rest repeats its edge.
    block.width = std::min(tensor.width, backup->width - x);
    block.height = std::min(tensor.height, backup->height - y);
    // A 512 pixel tile that starts at column 1000 of a 1344 pixel image has 344 columns to read
    // and counts as clipped. A corner outside the image leaves less than 1 and is refused.
    clipped = block.width != tensor.width || block.height != tensor.height;
    if (block.width < 1 || block.height < 1) return 3;
  }
  // The CPU wrote these pixels, so they are pushed out to memory before the GPU reads them. The
  // call takes the start of the allocation, not the tile's address inside it.
  allocator->flushCache(backup->data[0], prism::CPU2DDR);
  int st = 0;
  if (ring != nullptr) {
    allocator->flushCache(ring->data[0], prism::CPU2DDR);
    // A clipped tile is filled up on the CPU. The GPU copy is tried when the sizes agree, and its
    // failure or another size leads to the CPU conversion.
    if (clipped) {
      CopyWithEdges(block, ring);
    } else if (block.width != ring->width || block.height != ring->height ||
               clImageCopyF32toF32_C3(&block, ring, offsetIn, 0, 1) != 0) {
      st = kezoConvertImage(&block, ring, logLevel, 2);
    }
  }
  // The tensor is uploaded even if the ring copy failed; the ring's error is then the one
  // returned.
  const int up = UploadTensor(&block, &tensor, inBlock != nullptr, offsetIn, row, col, index);
  return st != 0 ? st : up;
}

int KStableDiffusionNode::UploadTensor(KImage* block, KImage* tensor, bool described, int offsetIn, int row, int col,
                                       int index) {
  const SdBufferSet& set = bufferSets[static_cast<size_t>(index)];
  const int ow = tensor->width, oh = tensor->height;
  int st = 0;
  // A whole backup of another size is resized into the tensor first.
  const bool resize = !described && (block->width != ow || block->height != oh);
  const sd::BlockSource source = {block->data[0], block->stride[0], block->width, block->height};
  if (encoderIn.type == sd::kTensorU16) {
    PRISM_LOGD(logLevel, "input u16 index %d row %d  col %d  encoderInC %d ", index, row, col, encoderIn.channels);
    // Without a resize the scratch image is asked for at 0 x 0, so its ok() is tested in the
    // resize case alone.
    HeapImage scratch(resize ? ow : 0, resize ? oh : 0, kKImageFormatRGBF32);
    sd::BlockSource from = source;
    if (resize) {
      if (!scratch.ok()) return 5;
      st = kezoConvertImage(block, scratch.get(), logLevel, 2);
      from = {scratch.get()->data[0], scratch.get()->stride[0], ow, oh};
    }
    sd::uploadFullRangeU16(from, static_cast<uint16_t*>(set.encoderInput), ow, oh, ow * 3 * 2);
    // The tensor was described as float RGB. Format and stride are corrected to 16-bit elements,
    // 3072 bytes for 512 pixels, because DumpBlockInput goes by them. InputMin and InputMax play
    // no part for this type.
    tensor->format = kKImageFormatRGBU16;
    tensor->stride[0] = ow * 3 * 2;
  } else {
    const float lo = record->condition.InputMin, hi = record->condition.InputMax;
    if (resize) {
      st = kezoConvertImage(block, tensor, logLevel, 2);
      PRISM_LOGD(logLevel, "inputMin = %f, inputMax = %f", lo, hi);
      // Source and destination are the same memory here: the resized floats are mapped to the
      // input range in place.
      sd::uploadMapF32({tensor->data[0], tensor->stride[0], ow, oh}, static_cast<float*>(tensor->data[0]), ow, oh,
                       tensor->stride[0], lo, hi);
    } else if (clSdUploadMapRGBF32toF32_C3(block, tensor, offsetIn, 0, 1, lo, hi) != 0) {
      // Reached when the GPU step reports a failure; the same block is then mapped from its own
      // pointer on the CPU.
      PRISM_LOGD(logLevel, "inputMin = %f, inputMax = %f", lo, hi);
      sd::uploadMapF32(source, static_cast<float*>(tensor->data[0]), ow, oh, tensor->stride[0], lo, hi);
    }
  }
  allocator->flushCache(set.encoderInput, prism::DDR2CPU);
  DumpBlockInput(tensor, row, col, index);
  DumpBlockInputBin(set.encoderInput, row, col, index, "sd_net_input");
  return st;
}

// Takes one uploaded block from encoder input to float result: encode, draw and scale the latent,
// run the unet, do the scheduler step, undo the scaling, decode and clip. A failed network ends
// the block with that network's code, before later steps can use stale memory. UpLoadImage must
// have filled the set of the same index.
int KStableDiffusionNode::Forward(int blockIndex) {
  prism::TimeProfier timer("----KStableDiffusionNode Forward", logLevel);
  prism::ScopedTrace trace("Forward", prism::isTraceEnabled());
  if (record == nullptr || blockIndex < 0 || static_cast<size_t>(blockIndex) >= bufferSets.size()) return 3;
  const SdBufferSet& set = bufferSets[static_cast<size_t>(blockIndex)];
  // The embedding is loaded once per frame, so blocks from all sets use the copy in the first set.
  void* embedding = bufferSets[0].embedding;
  if (sd::GetTimeStep(embedding_, record->TimestepEmbed, embedding, sd::kEmbeddingBytes,
                      static_cast<size_t>(unetEmbedding.bytes()), logLevel) != 0) {
    PRISM_LOGE(logLevel, "%s %d GetTimeStep failed!", "Forward", 703);
    return kConstructionFailed;
  }
  PRISM_LOGD(logLevel,
             "encoder_scaling_factor = %f, decoder_scaling_factor = %f, use_encoder_sample = %d, outputMin = %f, "
             "outputMax = %f",
             record->EncoderScalingFactor, record->DecoderScalingFactor, record->UseEncoderSample,
             record->condition.OutputMin, record->condition.OutputMax);
  int st = RunNetwork(encoderRunner, "------vaeEncoderRunner Forward", "run kdnn encoder failed!", {set.encoderInput},
                      set.encoderOutput);
  if (st != 0) return st;
  const int n = static_cast<int>(unetIn.count());
  const sd::Tensor encoded = {set.encoderOutput, encoderOut.type, encoderOut.zeroPoint, encoderOut.scale};
  st = sd::DrawLatent(encoded, record->UseEncoderSample, set.latent, n, logLevel);
  if (st != 0) return st;
  // The latent is still in the encoder output's quantisation, so it is scaled with those values. A
  // factor of 1 would change nothing and is skipped.
  if (record->EncoderScalingFactor != 1.0f) {
    sd::ScaleLatent({set.latent, encoderOut.type, encoderOut.zeroPoint, encoderOut.scale}, n,
                    record->EncoderScalingFactor);
  }
  std::vector<void*> unetInputs = {set.latent, embedding};
  // The static weights go in as the third input, after the latent and the embedding; the order of
  // the vector is the order of the unet's inputs.
  if (staticWeights != nullptr) unetInputs.push_back(staticWeights.get());
  st = RunNetwork(unetRunner, "------unetRunner Forward", "run kdnn unet failed!", unetInputs, set.unetOutput);
  if (st != 0) return st;
  const int m = static_cast<int>(decoderIn.count());
  sd::SchedulerParams schedule;
  schedule.alphaProdT = record->AlphaProdT;
  schedule.alphaProdTPrev = record->AlphaProdTPrev;
  schedule.varianceType = record->VarianceType;
  if (unetOut.type == sd::kTensorU16) {
    sd::SchedulerStepU16(schedule, {set.latent, sd::kTensorU16, encoderOut.zeroPoint, encoderOut.scale},
                         {set.unetOutput, sd::kTensorU16, unetOut.zeroPoint, unetOut.scale},
                         {set.schedulerOutput, sd::kTensorU16, decoderIn.zeroPoint, decoderIn.scale}, m, logLevel,
                         schedulerNoise_);
  } else if (unetOut.type == sd::kTensorF32) {
    sd::SchedulerStepF32(schedule, static_cast<const float*>(set.latent), static_cast<const float*>(set.unetOutput),
                         static_cast<float*>(set.schedulerOutput), m, logLevel, schedulerNoise_);
  }
  // The decoder's factor is divided out, so 0.5 in the record doubles the values. The scheduler
  // has written them in the decoder input's quantisation, which is why that one is used here.
  if (record->DecoderScalingFactor != 1.0f) {
    sd::ScaleLatent({set.schedulerOutput, decoderIn.type, decoderIn.zeroPoint, decoderIn.scale}, m,
                    1.0f / record->DecoderScalingFactor);
  }
  st = RunNetwork(decoderRunner, "------vaeDecoderRunner Forward", "run kdnn decoder failed!", {set.schedulerOutput},
                  set.decoderOutput);
  if (st != 0) return st;
  const int count = static_cast<int>(decoderOut.count());
  return sd::ClipDecoderOutput({set.decoderOutput, decoderOut.type, decoderOut.zeroPoint, decoderOut.scale}, set.result,
                               count, record->condition.OutputMin, record->condition.OutputMax, logLevel);
}

// Blocks all use session 0, and runShared holds the runner's mutex. Concurrent blocks thus take
// turns within one network, while another block may be inside a different network.
int KStableDiffusionNode::RunNetwork(KDNNRunner* runner, const char* timer, const char* failure,
                                     const std::vector<void*>& inputs, void* output) {
  prism::TimeProfier t(timer, logLevel);
  const int st = runner->runShared(inputs, {output}, 0);
  if (st != 0) PRISM_LOGE(logLevel, "%s", failure);
  return st;
}

// Puts one block's float result into the frame: colour fix, overlap handling, then a copy of the
// tile's inner block to its place. An error in the first two does not stop the copy, but is the
// one returned. Forward must have finished for the same index.
int KStableDiffusionNode::DownLoadImage(KImage* netOut, KImage* ring, TileKitBlock* outBlock, _KBlockPrcInfo_* info) {
  prism::TimeProfier timer("----DownLoadImage", logLevel);
  prism::ScopedTrace trace("DownLoadImage", prism::isTraceEnabled());
  if (info == nullptr || info->index < 0 || static_cast<size_t>(info->index) >= bufferSets.size()) return 3;
  const SdBufferSet& set = bufferSets[static_cast<size_t>(info->index)];
  KImage result = FloatImage(decoderOut.width, decoderOut.height, set.result);
  DumpBlockOutput(&result, info->row, info->col, info->index);
  // Forward wrote the result on the CPU, so it is pushed out to memory before a GPU step reads it.
  allocator->flushCache(set.result, prism::CPU2DDR);
  int st = ring != nullptr ? ColorFix(ring, &result, info->row, info->col) : 0;
  KImage src = result;
  KImage dst = *netOut;
  int srcOffset = 0, dstOffset = 0;
  if (outBlock != nullptr) {
    allocator->flushCache(set.result, prism::DDR2CPU);
    // The offsets and sizes below are read from outBlock after this call, and the tile is copied
    // after it as well, so changes it makes to either take effect.
    const int fused = GetOverlapRoiInfo(&result, outBlock, inHandle.blockNumX, inHandle.blockNumY, info);
    if (st == 0) st = fused;
    srcOffset = outBlock->innerBlockOffset;
    dstOffset = outBlock->offsetOut;
    // Both images become windows on the larger ones: the pointers move to the inner block and its
    // place in the frame, while the strides stay. The overlap border is thereby left out.
    src.data[0] = static_cast<char*>(result.data[0]) + srcOffset;
    src.width = outBlock->workW;
    src.height = outBlock->workH;
    dst.data[0] = static_cast<char*>(netOut->data[0]) + dstOffset;
    dst.width = outBlock->workW;
    dst.height = outBlock->workH;
  }
  PRISM_LOGD(logLevel, "SD-Down width: %d->%d, height: %d->%d, format: %d->%d", src.width, dst.width, src.height,
             dst.height, src.format, dst.format);
  int placed = 0;
  // The GPU copy is tried for equal sizes alone. A size difference or a failed copy goes to
  // kezoConvertImage, which can also resize.
  if (src.width != dst.width || src.height != dst.height ||
      clImageCopyF32toF32_C3(&src, &dst, srcOffset, dstOffset, 1) != 0) {
    placed = kezoConvertImage(&src, &dst, logLevel, 2);
  }
  return st != 0 ? st : placed;
}

// Works in place on netOutImage once the blocks are in it, with noise reduction before sharpening
// so that noise is not sharpened along. A failed GPU noise reduction is only reported and redone
// on the CPU; an error from a CPU filter ends the call before the output is written.
int KStableDiffusionNode::PostImage(KImageEx* out) {
  prism::ScopedTrace trace("PostImage", prism::isTraceEnabled());
  const CnrParam* cnr = param->cnrParam;
  if (cnr != nullptr && cnr->use != 0) {
    PRISM_LOGD(logLevel, "SD: use = %d, BlurRadius = %d", cnr->use, cnr->BlurRadius);
    const int r = gpuNode->kezoImageCnr_GPU(&netOutImage, cnr->BlurRadius, 1);
    if (r == 0) {
      DumpImageBmp(&netOutImage, "cnr", 0, 0, 16);
    } else {
      reportStepFailure("PostImage", 815, r);
      // The frame keeps its noise reduction on the CPU.
      const int cpu = kezoImageCnr(&netOutImage, &netOutImage, cnr, logLevel);
      if (cpu != 0) return cpu;
      DumpImageBmp(&netOutImage, "cnr", 0, 0, 16);
    }
  }
  const SharpParam* sharp = param->sharpParam;
  if (sharp != nullptr && sharp->use != 0) {
    PRISM_LOGD(logLevel, "SD: use = %d, SharpType = %d, BlurRadius = %d, usmAlpha = %f, usmBeta = %f, usmGamma = %f",
               sharp->use, sharp->SharpType, sharp->BlurRadius, sharp->UsmAlpha, sharp->UsmBeta, sharp->UsmGamma);
    const int r = kezoImageSharp(&netOutImage, &netOutImage, sharp, logLevel);
    if (r != 0) return r;
    DumpImageBmp(&netOutImage, "sharp", 0, 0, 16);
  }
  return WriteOutput(out);
}

int KStableDiffusionNode::WriteOutput(KImageEx* out) {
  KImage& o = out->image;
  // The shift is the number of unused bits in a 16-bit element: 6 for 10-bit output and 0 for
  // 16-bit. The limits keep it from 0 to 16 for other depths.
  const int shift = std::min(16, std::max(0, 16 - bitDepth));
  if (o.format == kKImageFormatRGBU16) {
    // With equal sizes the floats are converted straight into the caller's image, with no GPU step
    // and no extra buffer.
    if (o.width == netOutImage.width && o.height == netOutImage.height) {
      return KPrismResizeNode::floatToU16Shifted(&netOutImage, &o, 3, shift);
    }
    // The GPU writes only memory the allocator owns: it renders into a dense
    // buffer of the output's size, whose rows are then copied into the caller's.
    const int rowBytes = o.width * 6;
    prism::DmaBuffer buffer = prism::allocateDmaBuffer(int64_t{rowBytes} * o.height, "PostImage", 845);
    if (buffer == nullptr) return 5;
    KImage rendered = o;
    rendered.data[0] = buffer.get();
    rendered.stride[0] = rowBytes;
    const int r = gpuNode->imageConvert(&netOutImage, &rendered, 0, bitDepth, 1);
    // The copy goes row by row from the packed rows to the caller's own stride. If the GPU
    // conversion failed, control leaves this branch and PostConvert does the work on the CPU.
    if (r == 0) return kezoImageCopy(&rendered, &o, logLevel);
    reportStepFailure("PostImage", 833, r);
  }
  return PostConvert(out);
}

// The float result has no direct conversion into the semi-planar formats:
// they are reached through RGB888 (8-bit) or 16-bit RGB (16-bit).
static int intermediateFormat(int format) {
  switch (format) {
    case kKImageFormatNV12:
    case kKImageFormatNV21:
      return kKImageFormatRGB888;
    case kKImageFormatP016:
    case kKImageFormatP016Alt:
      return kKImageFormatRGBU16;
    // 0 means that no intermediate image is needed, and PostConvert tests for just that.
    default:
      return 0;
  }
}

// Exchanges the two bytes of each chroma pair in the second plane, which has half the image's
// rows. The bytes 10 20 30 40 become 20 10 40 30, and that turns NV21 order into NV12 order.
static void swapChromaPairs(KImage* image) {
  for (int y = 0; y < image->height / 2; ++y) {
    uint8_t* row = static_cast<uint8_t*>(image->data[1]) + int64_t{y} * image->stride[1];
    for (int x = 0; x + 1 < image->width; x += 2) std::swap(row[x], row[x + 1]);
  }
}

// The CPU route to the output: the result is resized as float first, then changed to the output's
// format, through a packed RGB image for the semi-planar ones. Both buffers are temporary and end
// with the call.
int KStableDiffusionNode::PostConvert(KImageEx* out) {
  KImage& o = out->image;
  prism::DmaBuffer buffer = prism::allocateDmaBuffer(int64_t{o.width} * o.height * kPixelBytes, "PostImage", 845);
  if (buffer == nullptr) return 5;
  KImage temp = FloatImage(o.width, o.height, buffer.get());
  int st = kezoConvertImage(&netOutImage, &temp, logLevel, 2);
  const int via = intermediateFormat(o.format);
  if (st == 0 && via != 0) {
    const int pixelBytes = via == kKImageFormatRGB888 ? 3 : 6;
    prism::DmaBuffer packedBuffer =
        prism::allocateDmaBuffer(int64_t{o.width} * o.height * pixelBytes, "PostImage", 845);
    if (packedBuffer == nullptr) return 5;
    KImage packed = temp;
    packed.format = via;
    packed.data[0] = packedBuffer.get();
    packed.stride[0] = o.width * pixelBytes;
    st = kezoConvertImage(&temp, &packed, logLevel, 2);
    KImage target = o;
    // NV12 is written as NV21 first, into the caller's own memory since target copies its
    // pointers. The chroma bytes are then swapped in place, so a failed conversion must skip the
    // swap.
    if (o.format == kKImageFormatNV12) target.format = kKImageFormatNV21;
    if (st == 0) st = kezoConvertImage(&packed, &target, logLevel, 2);
    if (st == 0 && o.format == kKImageFormatNV12) swapChromaPairs(&o);
    return st;
  }
  if (st == 0) st = kezoConvertImage(&temp, &o, logLevel, 2);
  if (st == 0) kezoShiftRGBU16(&o, bitDepth);
  return st;
}

// Ends the frame. The sets hold plain pointers into the buffers and are cleared first. The
// embedding state must be reset along with its buffer: if it still said loaded, the next frame
// would skip the file and run the unet on unfilled memory. The static weights and the two
// frame-sized image buffers are kept.
int KStableDiffusionNode::UnInit() {
  prism::TimeProfier timer("----Sd UnInit", logLevel);
  prism::ScopedTrace trace("UnInit", prism::isTraceEnabled());
  bufferSets.clear();
  inputBuffers.clear();
  outputBuffers.clear();
  floatBuffers.clear();
  embeddingBuffers.clear();
  latentBuffers.clear();
  embedding_.reset();
  return 0;
}

// ---- GPU upload ---------------------------------------------------------------------

int KStableDiffusionNode::clSdUploadMapRGBF32toF32_C3(KImage* src, KImage* dst, int srcOffset, int dstOffset, int flags,
                                                      float min, float max) {
  prism::TimeProfier timer("-------KStableDiffusionNode::clSdUploadMapRGBF32toF32_C3", logLevel);
  // Arguments the GPU step cannot take give 3 before anything is queued, and UploadTensor then
  // maps on the CPU. Offsets and strides must be multiples of 4, the size of a float.
  if (src == nullptr || dst == nullptr || src->data[0] == nullptr || dst->data[0] == nullptr || src->width < 1 ||
      src->height < 1 || dst->width < 1 || dst->height < 1 || srcOffset < 0 || srcOffset % 4 != 0 || dstOffset != 0 ||
      src->stride[0] % 4 != 0 || dst->stride[0] % 4 != 0) {
    return 3;
  }
  // The source pointer already points at the tile, but the allocator is asked about the start of
  // the buffer. The offset is taken off here and handed to the kernel as an argument instead.
  void* srcBase = static_cast<char*>(src->data[0]) - srcOffset;
  const int64_t srcEnd = srcOffset + prism::imageExtent(*src, int64_t{src->width} * kPixelBytes);
  const int64_t dstEnd = prism::imageExtent(*dst, int64_t{dst->width} * kPixelBytes);
  // The last byte of the tile, counted from the start of the buffer, must lie inside the
  // allocation, as must the tensor's. Otherwise the kernel could reach past the imported memory.
  if (prism::allocatorBlockSize(allocator, srcBase) < srcEnd ||
      prism::allocatorBlockSize(allocator, dst->data[0]) < dstEnd) {
    return 3;
  }
  auto* in = static_cast<cl::Buffer*>(allocator->import(srcBase, prism::opencl::kBufferDesc, -1, 0));
  auto* out = static_cast<cl::Buffer*>(allocator->import(dst->data[0], prism::opencl::kBufferDesc, -1, 0));
  if (in == nullptr || out == nullptr) return 3;
  cl::Kernel& kernel = CacheKernel(kProgram, "clSdUploadRGBF32toF32_C3");
  prism::opencl::KernelArgs args(kernel);
  args.dims(dst->width, dst->height)
      .mem(*in)
      .value(cl_int{src->width})
      .value(cl_int{src->height})
      .value(cl_int{src->stride[0]})
      .value(cl_int{srcOffset})
      .mem(*out)
      .value(cl_int{dst->width})
      .value(cl_int{dst->height})
      .value(cl_int{dst->stride[0]})
      .value(min)
      .value(max);
  if (args.status() != 0) return args.status();
  prism::opencl::launchKernel2D(kernel, dst->width, dst->height);
  // With bit 0 set the call waits until the queue is done and returns that result. UploadTensor
  // sets it because the tensor is read right afterwards.
  if ((flags & 1) != 0) return prism::opencl::finishQueue();
  return 0;
}

// ---- dumps ------------------------------------------------------------------------------

void KStableDiffusionNode::DumpBlockInput(KImage* image, int row, int col, int /*index*/) {
  // Dumps are optional, so a missing image, path or buffer ends the call without an error.
  if (!DumpOn() || image == nullptr || image->data[0] == nullptr) return;
  const std::string path = BlockDumpPath(row, col, "_in.bmp");
  if (path.empty()) return;
  HeapImage rgb(image->width, image->height, kKImageFormatRGB888);
  if (!rgb.ok()) return;
  const float lo = record->condition.InputMin, hi = record->condition.InputMax;
  for (int y = 0; y < image->height; ++y) {
    uint8_t* d = static_cast<uint8_t*>(rgb.get()->data[0]) + int64_t{y} * rgb.get()->stride[0];
    const char* s = static_cast<const char*>(image->data[0]) + int64_t{y} * image->stride[0];
    for (int i = 0; i < image->width * 3; ++i) {
      if (image->format == kKImageFormatRGBU16) {
        // Keeps the upper byte, so 65535 gives 255 and 256 gives 1.
        d[i] = static_cast<uint8_t>(reinterpret_cast<const uint16_t*>(s)[i] >> 8);
      } else {
        // Maps the network's input range back to 0 to 255: with a range of -1 to 1, the value 0
        // gives 127.5 and is stored as 127. Values outside are clamped before the cast, and a NaN
        // fails the comparison and becomes 0.
        const float v = (reinterpret_cast<const float*>(s)[i] - lo) * 255.0f / (hi - lo);
        d[i] = static_cast<uint8_t>(v > 0.0f ? std::min(v, 255.0f) : 0.0f);
      }
    }
  }
  kezoDumpImage(path.c_str(), rgb.get(), 1);
}

// DownLoadImage calls this before the colour fix, so the picture shows the decoder's normalised
// result as Forward left it.
void KStableDiffusionNode::DumpBlockOutput(KImage* image, int row, int col, int index) {
  if (!DumpOn() || image == nullptr || image->data[0] == nullptr) return;
  const std::string path = BlockDumpPath(row, col, "_" + std::to_string(index) + "_out.bmp");
  if (path.empty()) return;
  DumpFloatRows(path, image->data[0], image->width, image->height, image->stride[0]);
}
