// The GAN node: one image-to-image network (size-keeping, or a
// super-resolution network whose output is an integer multiple of its input)
// run tile by tile over the frame on the network runtime.
//
// Sizes: the working size (W, H) comes from the model record's process type;
// the network-output image is (kW, kH) with k the ratio of the output tensor
// to the input tensor, so that both tilings share one grid.
//
// Results: every step returns its failure; the frame keeps the first one (a
// forward's too, collected on the calling thread), and only the calling
// thread writes `status`. A frame's failure does not outlive the frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/kezo_block_node.h"
#include "kezo_prism_config.h"

class KDNNRunner;

class KGanNode : public KBlockNode {
 public:
  // GetStatus() is 0 afterwards, or 6 when no record matched, the network did
  // not load, or its tensors are of a kind the node cannot run.
  KGanNode(KPrismDumpInfo* dump, GanParam* param, int logLevel);
  ~KGanNode() override;

  void DumpBlockInput(KImage* image, int row, int col, int index) override;
  void DumpBlockOutput(KImage* image, int row, int col, int index) override;
  int DownLoadImage(KImage* netOut, KImage* ring, TileKitBlock* outBlock, _KBlockPrcInfo_* info) override;
  // Safe on a pool worker: writes no member.
  int Forward(int blockIndex) override;
  int UpLoadImage(KImage* backup, KImage* ring, TileKitBlock* inBlock, int row, int col, int index) override;
  int BackupImage(KImage* in, int rawBayer, int netUpscale, int outWidth, int outHeight) override;
  int InitResource(KImage* in, KImageEx* out) override;
  int PostImage(KImageEx* out) override;
  int NetParallelProcess(std::vector<_KBlockPrcInfo_> records) override;
  int UnInit() override;

  // GPU impulse-noise removal of float RGB src into dst; 0 once launched.
  int clImageRemovePepperSalt(KImage* src, KImage* dst, const PepperSaltRecord* record, int flags);

  // The model name a network path gives: the characters after the last "/"
  // or "\" up to the path's first ".", else "tala_prism_gan".
  static std::string ModelNameOf(const std::string& path);

  GanModelInfo* selectedModel = nullptr;
  KDNNRunner* runner = nullptr;
  GanParam* ganParam = nullptr;
  struct BufferPair {
    void* input;
    void* output;
  };
  std::vector<BufferPair> blockPairs;
  std::vector<std::shared_ptr<void>> inputBuffers;
  std::vector<std::shared_ptr<void>> outputBuffers;
  std::shared_ptr<void> downloadScratch;
  int32_t downloadScratchBytes = 0;

 private:
  int SelectModel();
  int LoadNetwork();
  // 0, or 6 with its reason logged, for tensors the transfers cannot serve.
  int CheckTensors();
  int PipelinedProcess(std::vector<_KBlockPrcInfo_>& records);
  int WriteTensor(KImage* block, int off, KImage* tensor, int row, int col, int index);
  int ReadTensor(KImage* tensor, KImage* scratch, int row, int col, int index);
  int ResidualAdd(KImage* ring, KImage* scratch);
  int ConvertToOutput(KImage* src, KImageEx* out);
  int ResizeToU16(KImage* src, KImage* out);

  // The ratio of the output tensor to the input tensor (1 for size-keeping networks).
  int upscale_ = 1;
};
