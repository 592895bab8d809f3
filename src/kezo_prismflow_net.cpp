// The network flows of the flow node: writing the frame's values into the
// network records and running the handle's one network node.
#include "kezo_prism_xml_node.h"
#include "kezo_prismflow_internal.h"
#include "kezo_prismflow_node.h"
#include "net/kezo_sd_node.h"
#include "util/error.h"
#include "util/trace.h"

using prism::makeMessage;
using prism::reportFailure;

namespace {

// Status of a network set-up that cannot build its node.
constexpr int kNetSetupFailed = 6;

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
  netNode = std::make_shared<KStableDiffusionNode>(dumpInfo, &param, 4);
  const int st = netNode->GetStatus();
  if (st == 0) {
    netNode->SetBitDepth(outBitWidth);
    return status;
  }
  reportFailure(makeMessage("InitSD", "_", 557, " Process Fail Ret=", st));
  return st;
}

int KPrismFlowNode::SDProcess(_KPrismInArg_* in, _KPrismOutArg_* out) {
  // A failed construction still leaves the node, whose frames pass through.
  InitSD(in);
  if (netNode == nullptr) return 0;
  modelName = netNode->GetModelName();
  netNode->keepOutputSize = xmlNode->UseModifyOutSize ? 1 : 0;
  // Every frame's output record names its own bit depth.
  netNode->SetBitDepth(outBitWidth);
  const int r = netNode->Process(&rgbImage, &outImage, in->rawBayer, in->netUpscale, out->image.image.width,
                                 out->image.image.height);
  if (r != 0) {
    out->bypassFlag = 1;
    reportFailure(makeMessage("GanProcess", "_", 621, " Process Fail Ret=", r));
  }
  return r;
}

int KPrismFlowNode::InitGan(_KPrismInArg_* in) {
  prism::ScopedTrace trace("InitGan", prism::isTraceEnabled());
  prism::TimeProfier timer("--GanProcess", logLevel);
  GanParam& param = xmlNode->ganParam;
  param.sceneValues = FrameValues(in);
  param.reservedFrame = 0;
  param.rawBayer = in->rawBayer;
  param.netUpscale = in->netUpscale;
  param.sharpParam = xmlNode->SelectSharpParam(in->uiZoomRatio);
  // No GAN node is part of this build.
  const int st = kNetSetupFailed;
  reportFailure(makeMessage("InitGan", "_", 583, " Process Fail Ret=", st));
  return st;
}

int KPrismFlowNode::NetProcess(_KPrismInArg_* in, _KPrismOutArg_* out) {
  if (flowType != kFlowTypeGan) return SDProcess(in, out);
  const int st = InitGan(in);
  if (st == 0) return 0;
  // Without a network node the failed set-up ends the frame as a failed
  // network run would: flagged, and the input copied by the caller.
  out->bypassFlag = 1;
  reportFailure(makeMessage("GanProcess", "_", 634, " Process Fail Ret=", st));
  return st;
}

void KPrismFlowNode::AbortNetNode() {
  if (netNode != nullptr) netNode->abortFlag = true;
}
