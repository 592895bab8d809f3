// The flow node's single steps and frame state, for the engine's tests and
// benchmarks: the node keeps them private.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kezo_prismflow_node.h"

// Binds references to the node's members at construction, so reading one after a step shows the
// node's present state, not a copy. The node must outlive the probe and must grant it friendship,
// since the constructor reaches private members. The methods pass their arguments on and return
// the node's own result.
class KPrismFlowNodeProbe {
 public:
  explicit KPrismFlowNodeProbe(KPrismFlowNode& node)
      : speInfo(node.speInfo),
        yuvImage(node.yuvImage),
        rgbImage(node.rgbImage),
        speImage(node.speImage),
        outImage(node.outImage),
        ocdIo(node.ocdIo),
        netNode(node.netNode),
        xmlNode(node.xmlNode),
        flowType(node.flowType),
        abortFlag(node.abortFlag),
        skipCause(node.skipCause),
        modelName(node.modelName),
        node_(node) {}

  // Writable references: assigning here changes the node itself, which lets a caller set up the
  // state that a single step expects.
  SpeInfo& speInfo;
  KImage& yuvImage;
  KImage& rgbImage;
  KImage& speImage;
  KImageEx& outImage;
  OcdIo& ocdIo;
  // The const covers the pointer: a caller cannot swap the node held here, but can still change
  // the object it points to.
  const std::shared_ptr<KBlockNode>& netNode;
  const std::shared_ptr<KPrismXmlNode>& xmlNode;
  const int32_t& flowType;
  const std::atomic<bool>& abortFlag;
  int32_t& skipCause;
  const std::string& modelName;

  int InitResource(int width, int height, int bitWidth, _KPrismInArg_* in) {
    return node_.InitResource(width, height, bitWidth, in);
  }
  void DumpInputBmp(_KPrismInArg_* in) { node_.DumpInputBmp(in); }
  int OcdProcess(const KImage* yuv, _KPrismInArg_* in) { return node_.OcdProcess(yuv, in); }
  int GanProcess(_KPrismInArg_* in, _KPrismOutArg_* out) { return node_.GanProcess(in, out); }
  int SelectFlowType(_KPrismInArg_* in) { return node_.SelectFlowType(in); }
  bool IsTextScene(_KPrismInArg_* in, int normalizeWidth, int normalizeHeight, int minSize, int maxSize,
                   const SpeInfo& spe) {
    return node_.IsTextScene(in, normalizeWidth, normalizeHeight, minSize, maxSize, spe);
  }
  bool IsSmallTextScene(_KPrismInArg_* in, int normalizeWidth, int normalizeHeight, int minSize, int maxSize,
                        const SpeInfo& spe) {
    return node_.IsSmallTextScene(in, normalizeWidth, normalizeHeight, minSize, maxSize, spe);
  }
  bool IsPortraitScene(int faceCount, const _KPrismFaceInfo_* faces, int rawBayer, int minSize, int maxSize,
                       const SpeInfo& spe) {
    return node_.IsPortraitScene(faceCount, faces, rawBayer, minSize, maxSize, spe);
  }
  bool IsWaterScene(const SpeInfo& spe, float contentRatio, int useCls) {
    return node_.IsWaterScene(spe, contentRatio, useCls);
  }

 private:
  KPrismFlowNode& node_;
};

// The returned probe may be a temporary, as in Probe(node).skipCause: its references lead to the
// node and stay good after the probe is gone.
inline KPrismFlowNodeProbe Probe(KPrismFlowNode& node) { return KPrismFlowNodeProbe(node); }
