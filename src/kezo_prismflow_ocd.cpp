// Text detection of the flow node: one task on the global pool per frame.
#include "kezo_prism_xml_node.h"
#include "kezo_prismflow_internal.h"
#include "kezo_prismflow_node.h"
#include "util/error.h"
#include "util/trace.h"

using prism::makeMessage;
using prism::reportFailure;

// The result goes into ocdStatus because a pool task has no caller to return it to. If OcdProcess
// throws at its abort checkpoint, this assignment never happens and ocdStatus keeps the 0 set at
// its start.
void KPrismFlowNode::ProcessOcdTask(_KPrismInArg_* in) { ocdStatus = OcdProcess(&yuvImage, in); }

int KPrismFlowNode::OcdProcess(const KImage* yuv, _KPrismInArg_* in) {
  prism::ScopedTrace trace("OcdProcess", prism::isTraceEnabled());
  ocdStatus = 0;
  ocdIo.boxes.clear();
  int st = 0;
  // A node left by a failed detection switches detection off.
  if (ocdNode == nullptr) {
    prism::TimeProfier timer("--OcdFlow", logLevel);
    const OcdConfig& config = xmlNode->ocdConfig;
    ocdIo.config = &config;
    ocdIo.rotation = static_cast<int32_t>(in->orientation);
    // 0.6 stands when no rule covers the zoom. Ranges include their lower end and exclude the
    // upper: with rules 1 to 2 and 2 to 5, a zoom of 2.0 takes the second. If ranges overlap, the
    // last match wins.
    float threshold = 0.6f;
    for (const OcdConfSelect& rule : config.confSelect) {
      if (rule.MinUIZoom <= in->uiZoomRatio && in->uiZoomRatio < rule.MaxUIZoom) threshold = rule.ConfTh;
    }
    ocdNode = std::make_shared<KOcdNode>(dumpInfo, &ocdIo, 4);
    st = ocdNode->Process(yuv, config.EnableRotate, threshold);
    if (st != 0) {
      reportFailure(makeMessage("OcdProcess", "_", 534, " Process Fail Ret=", st));
      return st;
    }
    // Reached on success alone. After a failure the node stays, and the next call that finds it
    // returns 0 with the box list already cleared.
    ocdNode.reset();
  }
  CheckAbort("OcdProcess", 537);
  return st;
}
