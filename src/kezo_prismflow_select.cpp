// Flow selection: the special scenes that skip the frame, then the flow of
// the zoom range.
#include "kezo_prism_xml_node.h"
#include "kezo_prismflow_internal.h"
#include "kezo_prismflow_node.h"

namespace {

// The id is itself the index into the table; a negative id or one past the end gives "Unknown"
// instead of reading outside it.
const char* FlowTypeName(int type) {
  static const char* const kNames[] = {"Skip", "SD", "Gan", "kKFlowTypeFaceGan"};
  return type >= 0 && type < 4 ? kNames[type] : "Unknown";
}

const char* SceneTypeName(int type) {
  static const char* const kNames[] = {"None", "All", "Text", "Portrait", "MoonOrSun", "Flag", "Water"};
  return type >= 0 && type < 7 ? kNames[type] : "Unknown";
}

const char* ProcTypeName(int type) {
  static const char* const kNames[] = {"Proc", "Pass", "CropFg", "CropFgPass"};
  return type >= 0 && type < 4 ? kNames[type] : "Unknown";
}

}  // namespace

// The decision goes into flowType and skipCause, while the return value is the node's status,
// which the word pass of SpeProcess may have set before. flowType starts as skip, so leaving
// early, as with use other than 1, leaves the frame without a flow.
int KPrismFlowNode::SelectFlowType(_KPrismInArg_* in) {
  flowType = kFlowTypeSkip;
  PRISM_LOGD(logLevel, "Input uiZoomRatio = %f, digitalZoom = %f, luxIndex = %d, iso = %d",
             static_cast<double>(in->uiZoomRatio), static_cast<double>(in->digitalZoom), in->luxIndex, in->iso);
  const KPrismXmlNode& xml = *xmlNode;
  if (xml.use != 1) return status;

  for (const SpecialSceneRecord& rule : xml.specialScenes) {
    if (!FlowInHalfOpen(in->iso, rule.MinISO, rule.MaxISO) ||
        !FlowInHalfOpen(in->luxIndex, rule.MinLuxIndex, rule.MaxLuxIndex) ||
        !FlowInHalfOpen(in->uiZoomRatio, rule.MinUIZoom, rule.MaxUIZoom)) {
      continue;
    }
    PRISM_LOGD(logLevel, "flowType = %d, iso = %d, luxindex = %d, iso[%d, %d], luxindex[%d, %d]", flowType, in->iso,
               in->luxIndex, rule.MinISO, rule.MaxISO, rule.MinLuxIndex, rule.MaxLuxIndex);
    bool pass = false;
    switch (rule.SceneType) {
      case kSpecialSceneText:
        // The small-text test is asked first and only when MiniTextNeglect is set; if it is off or
        // fails, the ordinary text test still decides.
        pass = (xml.MiniTextNeglect != 0 && IsSmallTextScene(in, rule.NormalizeWidth, rule.NormalizeHeight,
                                                             rule.MinSize, rule.MaxSize, speInfo)) ||
               IsTextScene(in, rule.NormalizeWidth, rule.NormalizeHeight, rule.MinSize, rule.MaxSize, speInfo);
        break;
      case kSpecialScenePortrait:
        pass = IsPortraitScene(in->faceCount, in->faces, in->rawBayer, rule.MinSize, rule.MaxSize, speInfo);
        break;
      case kSpecialSceneMoonOrSun: {
        const SpeClassResult& b = speInfo.clsB;
        // A confidence is read only after the count shows that its index exists. With n = 14,
        // confs[13] = 0.25 and confs[11] = 0.85, the moon test fails, confs[14] is not touched and
        // the sun test passes.
        const int n = FlowClassCount(b, false, true);
        if ((n >= 14 && b.confs[13] >= 0.3f) || (n >= 15 && b.confs[14] >= 0.9f)) {
          PRISM_LOGD(logLevel, " tala scene perception engine result: this is moon scene");
          pass = true;
        } else if (n >= 12 && b.confs[11] >= 0.8f) {
          PRISM_LOGD(logLevel, " tala scene perception engine result: this is sun scene");
          pass = true;
        }
        break;
      }
      case kSpecialSceneFlag:
        if (FlowClassCount(speInfo.clsB, true, false) >= 54 && speInfo.clsB.flags[53] == 1) {
          PRISM_LOGD(logLevel, " tala scene perception engine result: this is flag scene");
          pass = true;
        }
        break;
      case kSpecialSceneWater:
        pass = IsWaterScene(speInfo, rule.ContentRatio, rule.UseCls);
        break;
      default:
        break;
    }
    if (!pass) continue;
    skipCause = rule.SceneType;
    PRISM_LOGD(logLevel, "special scene type = [%s], procType = [%s]\n", SceneTypeName(rule.SceneType),
               ProcTypeName(rule.ProcType));
    // A matching rule ends the search only with the pass type. With another type it leaves its
    // scene in skipCause and the loop goes on, so a later match overwrites it and the zoom ranges
    // below still choose a flow.
    if (rule.ProcType == kSpecialScenePass) {
      flowType = kFlowTypeSkip;
      return status;
    }
  }
  PRISM_LOGD(logLevel, "no special scene detected to skip!\n");

  // There is no break: where ranges overlap, the last matching entry wins. If entries of type 1
  // and then type 2 both match, flowType ends as 2.
  for (const NetSelectRecord& entry : xml.netSelects) {
    if (FlowInHalfOpen(in->uiZoomRatio, entry.MinUIZoom, entry.MaxUIZoom)) {
      flowType = entry.SelectType;
      PRISM_LOGD(logLevel, "flow type select [%s], uiZoomRatio = %f, minUIZoom = %f, maxUIZoom = %f",
                 FlowTypeName(flowType), static_cast<double>(in->uiZoomRatio), static_cast<double>(entry.MinUIZoom),
                 static_cast<double>(entry.MaxUIZoom));
    }
  }
  // Reached both when no range matched and when the matching entry itself selects skip; 7 then
  // replaces a scene noted in skipCause above.
  if (flowType == kFlowTypeSkip) {
    skipCause = 7;
    PRISM_LOGD(logLevel, "can't find valid flow type, skip prism...\n");
  }
  return status;
}
