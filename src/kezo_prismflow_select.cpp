// Flow selection, the scene tests and the flows without a network.
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>

#include "common/kezo_cl_com_image_node.h"
#include "common/kezo_convert.h"
#include "common/kezo_dump_info.h"
#include "common/kezo_float_semiplanar.h"
#include "common/kezo_image_filter.h"
#include "kezo_prism_xml_node.h"
#include "kezo_prismflow_internal.h"
#include "kezo_prismflow_node.h"
#include "util/error.h"
#include "util/memory_allocator.h"
#include "util/trace.h"

using prism::makeMessage;
using prism::reportFailure;

namespace {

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

// Results the library did not fill read as absent.
int ClassCount(const SpeClassResult& r, bool needFlags, bool needConfs) {
  if ((needFlags && r.flags == nullptr) || (needConfs && r.confs == nullptr)) return 0;
  return r.count;
}

bool ClassFlagIs1(const SpeClassResult& r, int index) {
  return ClassCount(r, true, false) > index && r.flags[index] == 1;
}

float ClassConf(const SpeClassResult& r, int index) {
  return ClassCount(r, false, true) > index ? r.confs[index] : 0.0f;
}

// Mask bytes equal to `value`; 0 for an empty or malformed mask.
int64_t CountMask(const KImage& mask, uint8_t value) {
  if (mask.data[0] == nullptr || mask.width <= 0 || mask.height <= 0 || mask.stride[0] < mask.width) return 0;
  int64_t count = 0;
  for (int y = 0; y < mask.height; ++y) {
    const uint8_t* row = static_cast<const uint8_t*>(mask.data[0]) + static_cast<ptrdiff_t>(y) * mask.stride[0];
    for (int x = 0; x < mask.width; ++x) count += row[x] == value ? 1 : 0;
  }
  return count;
}

bool InHalfOpen(int v, int lo, int hi) { return lo <= v && v < hi; }
bool InHalfOpen(float v, float lo, float hi) { return lo <= v && v < hi; }

}  // namespace

int FlowTruncToInt(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0f) return INT_MAX;
  if (value <= -2147483648.0f) return INT_MIN;
  return static_cast<int>(value);
}

// The RGB888 temporary of a float result bound for NV12 or NV21 output.
constexpr int kLineSemiPlanarTemporary = 1262;

int FlowFloatToSemiPlanar(const KImage* src, KImage* dst, prism::MemoryAllocator* allocator) {
  return kezoFloatToSemiPlanar(src, dst, allocator, "ConvertResultToOutput", kLineSemiPlanarTemporary);
}

int KPrismFlowNode::GanProcess(_KPrismInArg_* in, _KPrismOutArg_* out) {
  prism::ScopedTrace trace("GanProcess", prism::isTraceEnabled());

  if (xmlNode->ByPass == 2) {
    skipCause = 1;
    KImage result{};
    std::shared_ptr<void> buffer = AllocateFloatImage(&result);
    if (buffer == nullptr) {
      reportFailure(makeMessage("GanProcess", "_", 681, "malloc memory fail !!"));
      return 5;
    }
    // The RGB work image: every input format has a float conversion from it.
    int r = kezoConvertImage(&rgbImage, &result, 4, 2);
    if (r != 0) {
      reportFailure(makeMessage("GanProcess", "_", 685, " Process Fail Ret=", r));
      return r;
    }
    r = ConvertResultToOutput(&result, in, out);
    if (r != 0) {
      reportFailure(makeMessage("GanProcess", "_", 688, " Process Fail Ret=", r));
      return r;
    }
    FLOW_LOGD("Prism SD/Gan flow Bypass");
    out->bypassFlag = 1;
    CheckAbort("GanProcess", 692);
    return status;
  }

  status = SelectFlowType(in);
  if (status != 0) {
    reportFailure(makeMessage("GanProcess", "_", 596, " Process Fail Ret=", status));
    return status;
  }
  speClsNode.reset();
  speSegNode.reset();
  speWordNode.reset();
  dumpInfo->SetWaterValue(2, &flowType);

  if (flowType == kFlowTypeGan || flowType == kFlowTypeSD) {
    const int r = NetProcess(in, out);
    if (r != 0) return r;
  } else {
    KImage result{};
    std::shared_ptr<void> buffer = AllocateFloatImage(&result);
    if (buffer == nullptr) {
      reportFailure(makeMessage("GanProcess", "_", 644, "malloc memory fail !!"));
      return 5;
    }
    // The work image, not the input record: every input format has a float
    // conversion from it. A failed conversion would leave the float image
    // unwritten, so it ends the frame.
    int r = kezoConvertImage(&rgbImage, &result, 4, 2);
    if (r != 0) {
      reportFailure(makeMessage("GanProcess", "_", 647, " Process Fail Ret=", r));
      return r;
    }
    const CnrParam& cnr = xmlNode->cnrParam;
    if (cnr.use != 0) {
      FLOW_LOGD("Prism: cnr use = %d, BlurRadius = %d", cnr.use, cnr.BlurRadius);
      FLOW_LOGD("Prism: width = %d, height = %d, format = %d, stride = %d", rgbImage.width, rgbImage.height,
                rgbImage.format, rgbImage.stride[0]);
      if (gpuNode->kezoImageCnr_GPU(&result, cnr.BlurRadius, 1) != 0) {
        r = kezoImageCnr(&result, &result, &cnr, 4);
        if (r != 0) {
          reportFailure(makeMessage("GanProcess", "_", 657, " Process Fail Ret=", r));
          return r;
        }
      }
    }
    const SharpParam* sharp = xmlNode->SelectSharpParam(in->uiZoomRatio);
    if (sharp != nullptr && sharp->use != 0) {
      FLOW_LOGD("Prism: use = %d, SharpType = %d, BlurRadius = %d, usmAlpha = %f, usmBeta = %f, usmGamma = %f",
                sharp->use, sharp->SharpType, sharp->BlurRadius, static_cast<double>(sharp->UsmAlpha),
                static_cast<double>(sharp->UsmBeta), static_cast<double>(sharp->UsmGamma));
      r = kezoImageSharp(&result, &result, sharp, 4);
      if (r != 0) {
        reportFailure(makeMessage("GanProcess", "_", 664, " Process Fail Ret=", r));
        return r;
      }
    }
    ConvertResultToOutput(&result, in, out);
    out->bypassFlag = 1;
  }

  CheckAbort("GanProcess", 692);
  return status;
}

int KPrismFlowNode::SelectFlowType(_KPrismInArg_* in) {
  flowType = kFlowTypeSkip;
  FLOW_LOGD("Input uiZoomRatio = %f, digitalZoom = %f, luxIndex = %d, iso = %d", static_cast<double>(in->uiZoomRatio),
            static_cast<double>(in->digitalZoom), in->luxIndex, in->iso);
  const KPrismXmlNode& xml = *xmlNode;
  if (xml.use != 1) return status;

  for (const SpecialSceneRecord& rule : xml.specialScenes) {
    if (!InHalfOpen(in->iso, rule.MinISO, rule.MaxISO) || !InHalfOpen(in->luxIndex, rule.MinLuxIndex, rule.MaxLuxIndex) ||
        !InHalfOpen(in->uiZoomRatio, rule.MinUIZoom, rule.MaxUIZoom)) {
      continue;
    }
    FLOW_LOGD("flowType = %d, iso = %d, luxindex = %d, iso[%d, %d], luxindex[%d, %d]", flowType, in->iso,
              in->luxIndex, rule.MinISO, rule.MaxISO, rule.MinLuxIndex, rule.MaxLuxIndex);
    bool pass = false;
    switch (rule.SceneType) {
      case kSpecialSceneText:
        pass = (xml.MiniTextNeglect != 0 && IsSmallTextScene(in, rule.NormalizeWidth, rule.NormalizeHeight,
                                                             rule.MinSize, rule.MaxSize, speInfo)) ||
               IsTextScene(in, rule.NormalizeWidth, rule.NormalizeHeight, rule.MinSize, rule.MaxSize, speInfo);
        break;
      case kSpecialScenePortrait:
        pass = IsPortraitScene(in->faceCount, in->faces, in->rawBayer, rule.MinSize, rule.MaxSize, speInfo);
        break;
      case kSpecialSceneMoonOrSun: {
        const SpeClassResult& b = speInfo.clsB;
        const int n = ClassCount(b, false, true);
        if ((n >= 14 && b.confs[13] >= 0.3f) || (n >= 15 && b.confs[14] >= 0.9f)) {
          FLOW_LOGD(" tala scene perception engine result: this is moon scene");
          pass = true;
        } else if (n >= 12 && b.confs[11] >= 0.8f) {
          FLOW_LOGD(" tala scene perception engine result: this is sun scene");
          pass = true;
        }
        break;
      }
      case kSpecialSceneFlag:
        if (ClassCount(speInfo.clsB, true, false) >= 54 && speInfo.clsB.flags[53] == 1) {
          FLOW_LOGD(" tala scene perception engine result: this is flag scene");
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
    FLOW_LOGD("special scene type = [%s], procType = [%s]\n", SceneTypeName(rule.SceneType),
              ProcTypeName(rule.ProcType));
    if (rule.ProcType == kSpecialScenePass) {
      flowType = kFlowTypeSkip;
      return status;
    }
  }
  FLOW_LOGD("no special scene detected to skip!\n");

  for (const NetSelectRecord& entry : xml.netSelects) {
    if (InHalfOpen(in->uiZoomRatio, entry.MinUIZoom, entry.MaxUIZoom)) {
      flowType = entry.SelectType;
      FLOW_LOGD("flow type select [%s], uiZoomRatio = %f, minUIZoom = %f, maxUIZoom = %f", FlowTypeName(flowType),
                static_cast<double>(in->uiZoomRatio), static_cast<double>(entry.MinUIZoom),
                static_cast<double>(entry.MaxUIZoom));
    }
  }
  if (flowType == kFlowTypeSkip) {
    skipCause = 7;
    FLOW_LOGD("can't find valid flow type, skip prism...\n");
  }
  return status;
}

namespace {

// Scale of the text boxes to the rule's normalised size.
void TextScale(const _KPrismInArg_* in, int normalizeWidth, int normalizeHeight, float* sx, float* sy) {
  const KImage& im = in->image.image;
  *sx = normalizeWidth < 1 || im.width <= 0 ? 1.0f : static_cast<float>(normalizeWidth) / static_cast<float>(im.width);
  *sy = normalizeHeight < 1 || im.height <= 0 ? 1.0f
                                               : static_cast<float>(normalizeHeight) / static_cast<float>(im.height);
}

int ScaledSide(float scale, int32_t lo, int32_t hi) {
  return FlowTruncToInt(scale * static_cast<float>(static_cast<int64_t>(hi) - lo + 1));
}

bool SmallSide(int w, int h, int minSize, int maxSize) {
  return InHalfOpen(w, minSize, maxSize) || InHalfOpen(h, minSize, maxSize);
}

}  // namespace

bool KPrismFlowNode::IsTextScene(_KPrismInArg_* in, int normalizeWidth, int normalizeHeight, int minSize, int maxSize,
                                 const SpeInfo& spe) {
  float sx = 1.0f, sy = 1.0f;
  TextScale(in, normalizeWidth, normalizeHeight, &sx, &sy);
  if (!ocdIo.boxes.empty()) {
    FLOW_LOGD("This is Text scene");
    for (size_t i = 0; i < ocdIo.boxes.size(); ++i) {
      const OcdBox& box = ocdIo.boxes[i];
      const int w = ScaledSide(sx, box.x0, box.x1);
      const int h = ScaledSide(sy, box.y0, box.y1);
      FLOW_LOGD("ocd result: posindex = %d, posSize = %lu, w = %d, h = %d", static_cast<int>(i),
                static_cast<unsigned long>(ocdIo.boxes.size()), w, h);
      if (SmallSide(w, h, minSize, maxSize)) {
        FLOW_LOGD("ocd result: w = %d, h = %d, minsize = %d, maxsize = %d, this is small text scene", w, h, minSize,
                  maxSize);
        return true;
      }
    }
  }
  const SpeWordResult& words = spe.words;
  const int count = words.confs != nullptr && words.boxes != nullptr ? words.count : 0;
  if (count >= 1) {
    float threshold = 1.0f;
    for (const OcdConfSelect& rule : xmlNode->ocdConfig.confSelect) {
      if (InHalfOpen(in->uiZoomRatio, rule.MinUIZoom, rule.MaxUIZoom)) threshold = rule.SpeWordConfTh;
    }
    FLOW_LOGD("speWordDetect ConfT = %.2f", static_cast<double>(threshold));
    int posIndex = 0;
    for (int i = 0; i < count; ++i) {
      if (!(words.confs[i] >= threshold)) continue;
      const int32_t* b = words.boxes + 4 * i;
      const int w = ScaledSide(sx, b[0], b[2]);
      const int h = ScaledSide(sy, b[1], b[3]);
      FLOW_LOGD("speWordDetect result: posindex = %d, w = %d, h = %d", posIndex, w, h);
      ++posIndex;
      if (SmallSide(w, h, minSize, maxSize)) {
        FLOW_LOGD("speWordDetect result: w = %d, h = %d, minsize = %d, maxsize = %d, this is small text scene", w, h,
                  minSize, maxSize);
        return true;
      }
    }
  } else {
    FLOW_LOGD("This is no Text scene");
  }
  return false;
}

bool KPrismFlowNode::IsSmallTextScene(_KPrismInArg_* in, int normalizeWidth, int normalizeHeight, int minSize,
                                      int maxSize, const SpeInfo& spe) {
  if (ocdIo.boxes.empty()) return false;
  FLOW_LOGD("This is Text scene");
  float sx = 1.0f, sy = 1.0f;
  TextScale(in, normalizeWidth, normalizeHeight, &sx, &sy);
  int small = 0;
  int smallW = 0, smallH = 0;
  for (const OcdBox& box : ocdIo.boxes) {
    const int w = ScaledSide(sx, box.x0, box.x1);
    const int h = ScaledSide(sy, box.y0, box.y1);
    if (SmallSide(w, h, minSize, maxSize)) {
      FLOW_LOGD(" w = %d, h = %d, minSize = %d, maxsize = %d, this is small text scene", w, h, minSize, maxSize);
      ++small;
      smallW = w;
      smallH = h;
    }
  }
  if (small >= 2) return true;
  if (small == 1) {
    FLOW_LOGD("small_text_num = %d", small);
    const SpeClassResult& b = spe.clsB;
    if (!ClassFlagIs1(b, 0) && !ClassFlagIs1(b, 1) && !ClassFlagIs1(b, 2)) return true;
    FLOW_LOGD("small_w = %d, small_h = %d, minsize = %d, maxsize = %d", smallW, smallH, minSize, maxSize);
    return false;
  }
  return false;
}

bool KPrismFlowNode::IsPortraitScene(int faceCount, const _KPrismFaceInfo_* faces, int rawBayer, int minSize,
                                     int maxSize, const SpeInfo& spe) {
  const float f = rawBayer == 1 ? 2.0f : 1.0f;
  if (faceCount >= 1 && faces != nullptr) {
    for (int i = 0; i < faceCount; ++i) {
      const int w = ScaledSide(f, faces[i].x0, faces[i].x1);
      const int h = ScaledSide(f, faces[i].y0, faces[i].y1);
      if (SmallSide(w, h, minSize, maxSize)) {
        FLOW_LOGD(" w = %d, h = %d, maxsize = %d, maxsize = %d, this is small portrait scene", w, h, minSize, maxSize);
        return true;
      }
    }
  }
  const int flag = ClassCount(spe.clsA, true, false) >= 14 ? spe.clsA.flags[13] : 0;
  const float conf = ClassConf(spe.clsB, 52);
  FLOW_LOGD(" cls1.flags = %d, confs= %f ----------------", flag, static_cast<double>(conf));
  if (flag != 1 && !(conf >= 0.7f)) return false;
  if (spe.mask.width != 0) {
    const int64_t people = CountMask(spe.mask, 12);
    FLOW_LOGD(" segmap result: people pixel = %d ", static_cast<int>(people));
    if (people < 5) return false;
  }
  FLOW_LOGD(" tala scene perception engine result: this is portrait scene");
  return true;
}

bool KPrismFlowNode::IsWaterScene(const SpeInfo& spe, float contentRatio, int useCls) {
  const int W = spe.mask.width;
  const int H = spe.mask.height;
  const int64_t pixels = static_cast<int64_t>(W) * H;
  const int need = FlowTruncToInt(static_cast<float>(pixels) * contentRatio);
  if (useCls == 1 && !ClassFlagIs1(spe.clsB, 7)) return false;
  if (W == 0) return false;
  const int64_t water = CountMask(spe.mask, 21);
  FLOW_LOGD(" segmap result: Water Pixel = %d,  needByPassPixelNum = %d, waterRatioInFOV = %.2f",
            static_cast<int>(water), need, pixels != 0 ? static_cast<double>(water) / static_cast<double>(pixels) : 0.0);
  if (water < need) return false;
  FLOW_LOGD(" tala scene perception engine result: this is water scene");
  return true;
}
