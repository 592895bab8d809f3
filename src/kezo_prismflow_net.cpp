// The network flows of the flow node: writing the frame's values into the
// network records and running the handle's one network node.
#include "base/kezo_block_node.h"
#include "kezo_prism_xml_node.h"
#include "net/kezo_gan_node.h"
#include "kezo_prismflow_internal.h"
#include "kezo_prismflow_node.h"
#include "net/kezo_sd_node.h"
#include "util/error.h"
#include "util/trace.h"

using prism::makeMessage;
using prism::reportFailure;

namespace {

SceneValues FrameValues(const _KPrismInArg_* in) {
  SceneValues values;
  values.uiZoom = in->uiZoomRatio;
  values.digitalZoom = in->digitalZoom;
  values.iso = static_cast<float>(in->iso);
  values.lux = static_cast<float>(in->luxIndex);
  return values;
}

}  // namespace

int KPrismFlowNode::InitSD(_KPrismInArg_* in) {
  prism::ScopedTrace trace("InitSD", prism::isTraceEnabled());
  if (netNode != nullptr) return netNode->GetStatus();
  _KSDParam_& param = xmlNode->sdParam;
  param.sceneValues = FrameValues(in);
  param.reservedFrame = 0;
  param.sharpParam = xmlNode->SelectSharpParam(in->uiZoomRatio);
  return AdoptNetNode(std::make_shared<KStableDiffusionNode>(dumpInfo, &param, 4), "InitSD", 557);
}

int KPrismFlowNode::InitGan(_KPrismInArg_* in) {
  prism::ScopedTrace trace("InitGan", prism::isTraceEnabled());
  prism::TimeProfier timer("--GanProcess", logLevel);
  if (netNode != nullptr) return status;
  GanParam& param = xmlNode->ganParam;
  param.sceneValues = FrameValues(in);
  param.reservedFrame = 0;
  param.rawBayer = in->rawBayer;
  param.netUpscale = in->netUpscale;
  param.sharpParam = xmlNode->SelectSharpParam(in->uiZoomRatio);
  return AdoptNetNode(std::make_shared<KGanNode>(dumpInfo, &param, 4), "InitGan", 583);
}

int KPrismFlowNode::AdoptNetNode(std::shared_ptr<KBlockNode> node, const char* function, int line) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    netNode = std::move(node);
    // An abort asked for before the node existed reaches it too.
    if (abortFlag.load()) netNode->abortFlag.store(true);
  }
  const int st = netNode->GetStatus();
  if (st != 0) {
    reportFailure(makeMessage(function, "_", line, " Process Fail Ret=", st));
    return st;
  }
  netNode->SetBitDepth(outBitWidth);
  return status;
}

int KPrismFlowNode::NetProcess(_KPrismInArg_* in, _KPrismOutArg_* out) {
  const bool gan = flowType == kFlowTypeGan;
  const int failLine = gan ? 634 : 621;
  // Both always leave a node; one whose construction failed passes frames through.
  if (gan) {
    InitGan(in);
  } else {
    InitSD(in);
  }
  modelName = netNode->GetModelName();
  // Read by the node's frame, so written before it; the bit depth follows each frame.
  netNode->keepOutputSize = xmlNode->UseModifyOutSize ? 1 : 0;
  netNode->SetBitDepth(outBitWidth);
  const KImage& record = out->image.image;
  const int r = netNode->Process(&rgbImage, &outImage, in->rawBayer, in->netUpscale, record.width, record.height);
  if (r != 0) {
    out->bypassFlag = 1;
    reportFailure(makeMessage("GanProcess", "_", failLine, " Process Fail Ret=", r));
    return r;
  }
  return 0;
}

void KPrismFlowNode::AbortNetNode() {
  if (netNode != nullptr) netNode->abortFlag.store(true);
}
