// The engine instance behind every handle: validates each frame, builds the
// work images, runs scene perception and text detection, chooses the flow and
// finishes the frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/kezo_image.h"
#include "kezo_abstract_node.h"
#include "kezo_ocd_node.h"
#include "kezo_prism.h"
#include "kezo_prism_config.h"
#include "kezo_spe_node.h"
#include "util/memory_allocator.h"

class KPrismXmlNode;
class KCLComImageNode;
class KBlockNode;

// Default paths handed to the scene-perception library.
struct FlowPathRecord {
  std::string speConfPath = "/vendor/camera3rd/pxl/tala_spe/spe_config.xml";
  std::string speDataDir = "/data/vendor/camera/spe";
};

enum FlowType : int32_t {
  kFlowTypeSkip = 0,
  kFlowTypeSD = 1,
  kFlowTypeGan = 2,
  kFlowTypeFaceGan = 3,
};

// Which scene-perception pass SetSpeParam prepares.
enum SpePass : int32_t {
  kSpePassClassification = 0,
  kSpePassSegmentation = 1,
  kSpePassWords = 2,
};

// Widths and heights of frame images are at most this.
constexpr int kMaxImageSide = 32760;

class KPrismFlowNode : public AbstractPrismNode {
 public:
  // A configuration that does not parse leaves GetStatus() at 6. Failures of
  // the process-wide allocator or OpenCL context propagate.
  KPrismFlowNode(const _KPrismCreateArg_* arg, int propertyLevel);
  // Resets the process-wide OpenCL context and allocator when this is the last
  // live flow node.
  ~KPrismFlowNode() override;

  // Raises the process log level and reads the trace switch; the node's own
  // level stays 4.
  void SetLogLevel(int level) override;
  int SetParam(int id, void* value);
  int GetParam(int id, void* value);
  int Init(void* reserved);
  int Process(_KPrismInArg_* in, _KPrismOutArg_* out);
  int Uninit();
  // May be called from any thread while Process runs.
  int Abort();

  // Live flow nodes of the process.
  static int LiveCount();

 private:
  // The engine's tests drive single steps and read the frame's state.
  friend class KPrismFlowNodeProbe;

  // Steps of a frame.
  int InitResource(int width, int height, int bitWidth, _KPrismInArg_* in);
  int GetYuv(const KImage* src, KImage* dst);
  int GetRgb(const KImage* in, KImage* dst);
  // The failed frame's output: the input record, through the RGB work image
  // where the conversion entry has no direct pair. The copy's status.
  int CopySrcToDst(_KPrismInArg_* in, _KPrismOutArg_* out);
  int ConvertResultToOutput(KImage* floatImage, _KPrismInArg_* in, _KPrismOutArg_* out);
  int UpdateOutputSize(_KPrismOutArg_* out);
  void DumpInputBmp(_KPrismInArg_* in);

  // Scene perception on the caller's thread, text detection as a pool task.
  int SpeProcess(_KPrismInArg_* in);
  void SetSpeParam(int width, int height, int rotation, SpePass pass);
  int OcdProcess(const KImage* yuv, _KPrismInArg_* in);
  void ProcessOcdTask(_KPrismInArg_* in);

  // Flow selection and the flows.
  int GanProcess(_KPrismInArg_* in, _KPrismOutArg_* out);
  int SelectFlowType(_KPrismInArg_* in);
  int InitSD(_KPrismInArg_* in);
  int InitGan(_KPrismInArg_* in);
  bool IsTextScene(_KPrismInArg_* in, int normalizeWidth, int normalizeHeight, int minSize, int maxSize,
                   const SpeInfo& spe);
  bool IsSmallTextScene(_KPrismInArg_* in, int normalizeWidth, int normalizeHeight, int minSize, int maxSize,
                        const SpeInfo& spe);
  bool IsPortraitScene(int faceCount, const _KPrismFaceInfo_* faces, int rawBayer, int minSize, int maxSize,
                       const SpeInfo& spe);
  bool IsWaterScene(const SpeInfo& spe, float contentRatio, int useCls);

  SpeInfo speInfo{};
  std::shared_ptr<KSpeNode> speClsNode;
  std::shared_ptr<KSpeNode> speSegNode;
  std::shared_ptr<KSpeNode> speWordNode;
  KImage yuvImage{};
  KImage rgbImage{};
  KImage speImage{};
  KImageEx outImage{};
  prism::DmaBuffer yuvBuffer;
  prism::DmaBuffer rgbBuffer;
  prism::DmaBuffer rgb888Buffer;
  OcdIo ocdIo;
  int32_t ocdStatus = 0;
  std::shared_ptr<KOcdNode> ocdNode;
  // Assigned under `mutex`, so Abort never sees it half-set.
  std::shared_ptr<KBlockNode> netNode;
  std::shared_ptr<KPrismXmlNode> xmlNode;
  std::shared_ptr<KCLComImageNode> gpuNode;
  int32_t flowType = kFlowTypeSD;
  FlowPathRecord paths;
  std::mutex mutex;
  std::atomic<bool> abortFlag{false};
  int32_t outBitWidth = 14;
  void* memPoolHandle = nullptr;
  void* param4099 = nullptr;
  void* param4101 = nullptr;
  int32_t skipCause = 0;
  std::string modelName;

  // Throws prism::AbortError at a checkpoint when an abort was requested.
  void CheckAbort(const char* function, uint32_t line) const;
  // Passes an abort on to the network node; called under `mutex`.
  void AbortNetNode();
  // Runs the network flow of flow type 1 or 2 on the network node.
  int NetProcess(_KPrismInArg_* in, _KPrismOutArg_* out);
  // Makes `node` the handle's network node; its construction status, with
  // the failure line of `function` and `line` when it is not 0.
  int AdoptNetNode(std::shared_ptr<KBlockNode> node, const char* function, int line);
  // The frame's float RGB image of the output's size, over a new buffer.
  prism::DmaBuffer AllocateFloatImage(KImage* image);
};
