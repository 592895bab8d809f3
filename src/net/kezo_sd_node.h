// The latent-diffusion node: per block, a variational encoder, one denoising
// step of a unet at a fixed timestep and a decoder, on the tiled network base.
//
// All three networks run session 0 of their runners over share buffers, so
// concurrent blocks serialise on each runner's mutex; different networks may
// run at the same time. Forward runs on pool workers and reports only through
// its result: the calling thread alone writes `status`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/kezo_block_node.h"
#include "kezo_prism_config.h"
#include "net/kezo_sd_forward.h"
#include "util/task_thread_pool.h"

class KCLComImageNode;
class KDNNRunner;
class KPrismDumpInfo;

// The buffers of one block. Blocks k and k + 2S (S sessions) share one set.
struct SdBufferSet {
  void* encoderInput;
  void* embedding;  // only set 0's is read
  void* encoderOutput;
  void* latent;
  void* spare;  // the input buffer again; not read
  void* unetOutput;
  void* schedulerOutput;  // the decoder's input
  void* decoderOutput;
  float* result;
};

// One network tensor as the runner describes it.
struct KSdTensor {
  int32_t width;
  int32_t height;
  int32_t channels;
  int32_t type;
  int32_t elementBytes;
  int32_t zeroPoint;
  float scale;

  int64_t count() const { return int64_t{width} * height * channels; }
  int64_t bytes() const { return count() * elementBytes; }
};

class KStableDiffusionNode : public KBlockNode {
 public:
  // Status 0, or 6 when no model record matches, a runner fails to initialise
  // or the record and the networks do not fit together.
  KStableDiffusionNode(KPrismDumpInfo* dump, _KSDParam_* param, int logLevel);
  ~KStableDiffusionNode() override;

  void DumpBlockInput(KImage* image, int row, int col, int index) override;
  void DumpBlockOutput(KImage* image, int row, int col, int index) override;
  int DownLoadImage(KImage* netOut, KImage* ring, TileKitBlock* outBlock, _KBlockPrcInfo_* info) override;
  int Forward(int blockIndex) override;
  int UpLoadImage(KImage* backup, KImage* ring, TileKitBlock* inBlock, int row, int col, int index) override;
  int BackupImage(KImage* in, int rawBayer, int netUpscale, int outWidth, int outHeight) override;
  int InitResource(KImage* in, KImageEx* out) override;
  int PostImage(KImageEx* out) override;
  int UnInit() override;

  // Reads the unet's static weights into their buffer: 0, 18 when the file
  // does not open, the fstat result, or 5. Logs at `level`, the node's level
  // when the load began.
  int LoadUnetStaticWeightPath(const std::string& path, int level);
  // GPU upload of one block: dst = clamp(min + v (max - min), min, max). src
  // is the readable part of the block (its plane 0 includes srcOffset);
  // destination pixels beyond it repeat its last column and row. 0 when
  // launched; non-zero sends the caller to the CPU form.
  int clSdUploadMapRGBF32toF32_C3(KImage* src, KImage* dst, int srcOffset, int dstOffset, int flags, float min,
                                  float max);

  // The scheduler's uniform noise for tests; null is the process-wide rand().
  void SetSchedulerNoiseForTest(prism::sd::UniformNoise* noise) { schedulerNoise_ = noise; }

  _KSDParam_* param = nullptr;
  const SDModelInfo* record = nullptr;
  KDNNRunner* encoderRunner = nullptr;
  KDNNRunner* unetRunner = nullptr;
  KDNNRunner* decoderRunner = nullptr;
  // The networks' shared buffer: the caller's, or ownSharedBuffer's.
  void* sharedBufferAddr = nullptr;
  int32_t sharedBufferFd = -1;
  int32_t sharedBufferSize = 0;
  int32_t sharedBufferOffset = 0;
  int32_t sharedBufferNotOwned = 0;
  prism::DmaBuffer ownSharedBuffer;

  KSdTensor encoderIn{512, 512, 3, 8, 4, 0, 1.0f};
  KSdTensor encoderOut{64, 64, 8, 8, 4, 0, 1.0f};
  KSdTensor unetIn{64, 64, 4, 8, 4, 0, 1.0f};
  KSdTensor unetEmbedding{0, 0, 0, 8, 4, 0, 1.0f};
  KSdTensor unetOut{64, 64, 4, 8, 4, 0, 1.0f};
  KSdTensor decoderIn{64, 64, 4, 8, 4, 0, 1.0f};
  KSdTensor decoderOut{512, 512, 3, 8, 4, 0, 1.0f};

  std::vector<prism::DmaBuffer> inputBuffers;
  std::vector<prism::DmaBuffer> outputBuffers;
  std::vector<prism::DmaBuffer> floatBuffers;
  std::vector<prism::DmaBuffer> embeddingBuffers;
  std::vector<prism::DmaBuffer> latentBuffers;
  std::vector<SdBufferSet> bufferSets;

  prism::DmaBuffer staticWeights;
  std::shared_ptr<prism::Future<void, void>> staticWeightsTask;
  std::shared_ptr<KCLComImageNode> gpuNode;

 private:
  void SelectRecord();
  void InitRunners();
  // The record against the networks; false with a line when they do not fit.
  bool CheckNetworks() const;
  void StartStaticWeights();
  void WaitStaticWeights();
  int UploadTensor(KImage* block, KImage* tensor, bool described, int offsetIn, int row, int col, int index);
  // Session 0 of the runner over share-buffer inputs; its failure line on failure.
  int RunNetwork(KDNNRunner* runner, const char* timer, const char* failure, const std::vector<void*>& inputs,
                 void* output);
  int WriteOutput(KImageEx* out);
  int PostConvert(KImageEx* out);

  prism::sd::TimestepEmbedding embedding_;
  prism::sd::UniformNoise* schedulerNoise_ = nullptr;
};
