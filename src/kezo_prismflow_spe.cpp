// Scene perception of the flow node: up to three passes on the caller's thread.
#include <cstdio>
#include <cstring>
#include <string>

#include "kezo_prism_run_info.h"
#include "kezo_prism_xml_node.h"
#include "kezo_prismflow_internal.h"
#include "kezo_prismflow_node.h"
#include "util/error.h"
#include "util/trace.h"

using prism::makeMessage;
using prism::reportFailure;

namespace {

// The 64 bytes hold any float printed with %f: the largest has 39 digits before the point, and
// sign, point, six decimals and the end mark bring it to 48.
std::string FloatText(float value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  return text;
}

// The classification values of the run information.
void SetClassificationRunInfo(PrismRunInfo* info, const SpeInfo& spe) {
  const SpeClassResult& a = spe.clsA;
  const SpeClassResult& b = spe.clsB;
  // Flags and confidences are counted separately, and the reads below are guarded by the count of
  // their own array: index 13 needs at least 14 entries, otherwise 0 is written.
  const int countA = FlowClassCount(a, true, false);
  const int flagsB = FlowClassCount(b, true, false);
  const int confsB = FlowClassCount(b, false, true);

  // Insertion into a list of five, highest first. Empty places hold -1 and 0, and the strict
  // comparison keeps values of 0 or less out and leaves equal values in index order. Confidences
  // 0.2, 0.7, 0.2 give the classes 1,0,2,-1,-1.
  int index[5] = {-1, -1, -1, -1, -1};
  float conf[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (int i = 0; i < confsB; ++i) {
    const float v = b.confs[i];
    for (int k = 0; k < 5; ++k) {
      if (conf[k] < v) {
        // Moves the lower places down starting from the end, so that none is overwritten before it
        // was copied; the fifth drops out.
        for (int m = 4; m > k; --m) {
          index[m] = index[m - 1];
          conf[m] = conf[m - 1];
        }
        index[k] = i;
        conf[k] = v;
        break;
      }
    }
  }
  std::string classes, confs;
  for (int k = 0; k < 5; ++k) {
    if (k > 0) {
      classes += ",";
      confs += ",";
    }
    classes += std::to_string(index[k]);
    confs += FloatText(conf[k]);
  }
  info->SetValue("c_pr_spe_top5cls", classes, true);
  info->SetValue("c_pr_spe_top5conf", confs, true);
  info->SetValue("c_pr_spe_opensetbin_flag", std::to_string(countA >= 14 ? a.flags[13] : 0), false);
  const int f7 = flagsB >= 8 ? b.flags[7] : 0;
  const int f53 = flagsB >= 54 ? b.flags[53] : 0;
  // Two flags packed in one number: bit 0 from index 7, bit 1 from index 53. With both set to 1
  // the value is 3.
  info->SetValue("c_pr_spe_openset_flag", std::to_string(f7 | (f53 << 1)), false);
  info->SetValue("c_pr_spe_noterremoon_conf", FloatText(confsB >= 14 ? b.confs[13] : 0.0f), false);
  info->SetValue("c_pr_spe_terremoon_conf", FloatText(confsB >= 15 ? b.confs[14] : 0.0f), false);
  info->SetValue("c_pr_spe_sun_conf", FloatText(confsB >= 12 ? b.confs[11] : 0.0f), false);
  info->SetValue("c_pr_spe_tourist_conf", FloatText(confsB >= 53 ? b.confs[52] : 0.0f), false);
}

}  // namespace

// Prepares the one shared record for a pass. It must run before the pass's KSpeNode is built,
// because the node's constructor already hands the record to the library. The text pointers borrow
// from paths, whose strings must stay unchanged while the record is in use.
void KPrismFlowNode::SetSpeParam(int width, int height, int rotation, SpePass pass) {
  // Both tables are indexed by pass, so their order must follow SpePass: classification,
  // segmentation, words.
  static const int32_t kAlgoMode[] = {4, 0, 8};
  static const int32_t kRequestMask[] = {2, 32, 1};
  speInfo.reserved0 = 0;
  speInfo.confPath = paths.speConfPath.c_str();
  speInfo.dataDir = paths.speDataDir.c_str();
  speInfo.moduleName = "spe";
  speInfo.optionString = "111100";
  speInfo.logLevel = logLevel;
  speInfo.algoMode = kAlgoMode[pass];
  speInfo.initWidth = width;
  speInfo.initHeight = height;
  speInfo.initFormat = kKImageFormatRGB888;
  speInfo.devRotation = rotation;
  speInfo.procWidth = width;
  speInfo.procHeight = height;
  speInfo.image = speImage;
  speInfo.requestMask = kRequestMask[pass];
  // Clears or marks the block that this pass fills; the type values 2 and 1 tell the two
  // classification results apart under their common result id.
  switch (pass) {
    case kSpePassClassification:
      speInfo.clsA.type = 2;
      speInfo.clsB.type = 1;
      break;
    case kSpePassSegmentation:
      std::memset(speInfo.segHead, 0, sizeof(speInfo.segHead));
      speInfo.mask = KImage{};
      break;
    case kSpePassWords:
      speInfo.words.reserved = 0;
      break;
  }
  PRISM_LOGD(logLevel, "confPath: %s", speInfo.confPath);
  PRISM_LOGD(logLevel, "algoMode = %d, width = %d, height = %d, format = %d", speInfo.algoMode, speInfo.initWidth,
             speInfo.initHeight, speInfo.initFormat);
}

// Runs classification, then segmentation and word detection where zoom and configuration ask for
// them, all through speInfo. A failing classification or segmentation run ends the call with its
// code; a failing word pass is left in status and the call still returns 0.
int KPrismFlowNode::SpeProcess(_KPrismInArg_* in) {
  prism::TimeProfier timer("SpeFlow", logLevel);
  const int width = in->image.image.width;
  const int height = in->image.image.height;
  const int rotation = static_cast<int>(in->orientation);
  PrismRunInfo* info = PrismRunInfo::GetInstance();

  // No test may read an earlier frame's results.
  speInfo.words = SpeWordResult{0, 0, nullptr, nullptr};
  speInfo.clsA = SpeClassResult{2, 0, nullptr, nullptr};
  speInfo.clsB = SpeClassResult{1, 0, nullptr, nullptr};
  std::memset(speInfo.segHead, 0, sizeof(speInfo.segHead));
  speInfo.mask = KImage{};

  std::string model;
  SetSpeParam(width, height, rotation, kSpePassClassification);
  if (speClsNode == nullptr) {
    speClsNode = std::make_shared<KSpeNode>(&speInfo, dumpInfo, 4);
    const int st = speClsNode->Process();
    if (st != 0) {
      reportFailure(makeMessage("SpeProcess", "_", 440, " Process Fail Ret=", st));
      // A failed pass is not kept: the next frame tries again.
      speClsNode.reset();
      return st;
    }
    // Fills clsA and clsB of speInfo through the node's pointer, so the run information has to be
    // written after it.
    speClsNode->GetResult();
    if (info != nullptr) {
      model = "21,22";
      SetClassificationRunInfo(info, speInfo);
    }
  }

  const float zoom = in->uiZoomRatio;
  if (xmlNode->UseSegZoomRatio <= zoom && xmlNode->UseSeg == 1) {
    SetSpeParam(width, height, rotation, kSpePassSegmentation);
    if (speSegNode == nullptr) {
      speSegNode = std::make_shared<KSpeNode>(&speInfo, dumpInfo, 4);
      const int st = speSegNode->Process();
      if (st != 0) {
        reportFailure(makeMessage("SpeProcess", "_", 474, " Process Fail Ret=", st));
        speSegNode.reset();
        return st;
      }
      speSegNode->GetResult();
      if (info != nullptr) {
        model += ",00";
        const KImage& mask = speInfo.mask;
        // The product is 64-bit, and an empty mask gets a scale of 0, so nothing is divided by
        // zero. A mask of 100 x 50 with 1000 pixels of class 12 gives 1000 / 5000 = 0.2.
        const int64_t pixels = mask.width > 0 && mask.height > 0 ? static_cast<int64_t>(mask.width) * mask.height : 0;
        const float scale = pixels > 0 ? 1.0f / static_cast<float>(pixels) : 0.0f;
        info->SetValue("c_pr_spe_portrait_ratio", FloatText(static_cast<float>(FlowCountMask(mask, 12)) * scale),
                       false);
        info->SetValue("c_pr_spe_water_ratio", FloatText(static_cast<float>(FlowCountMask(mask, 21)) * scale), false);
      }
    }
  }

  if (!(zoom < xmlNode->UseWordDetectZoomRatio) && xmlNode->UseWordDetect == 1) {
    SetSpeParam(width, height, rotation, kSpePassWords);
    if (speWordNode == nullptr) {
      speWordNode = std::make_shared<KSpeNode>(&speInfo, dumpInfo, 4);
      // After a failed run GetResult returns early and words keeps its cleared state, so the best
      // confidence is written as 0.
      status = speWordNode->Process();
      speWordNode->GetResult();
      if (info != nullptr) {
        model += ",30";
        float best = 0.0f;
        const SpeWordResult& words = speInfo.words;
        for (int i = 0; words.confs != nullptr && i < words.count; ++i) {
          if (words.confs[i] > best) best = words.confs[i];
        }
        info->SetValue("c_pr_spe_word_conf", FloatText(best), false);
      }
      // The failure reaches the frame through the flow selection.
      if (status != 0) speWordNode.reset();
    }
  }

  if (info != nullptr) info->SetValue("c_pr_spe_model", model, true);
  CheckAbort("SpeProcess", 507);
  return 0;
}
