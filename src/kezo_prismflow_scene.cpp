// The scene tests of flow selection: text, small text, portrait and water.
#include <cstdint>

#include "kezo_prism_xml_node.h"
#include "kezo_prismflow_internal.h"
#include "kezo_prismflow_node.h"

namespace {

// The count is checked before the array is read, so a result too short for the index counts as a
// flag that is not set.
bool ClassFlagIs1(const SpeClassResult& r, int index) {
  return FlowClassCount(r, true, false) > index && r.flags[index] == 1;
}

// A missing confidence reads as 0, which fails a positive threshold such as the 0.7 of the
// portrait test.
float ClassConf(const SpeClassResult& r, int index) {
  return FlowClassCount(r, false, true) > index ? r.confs[index] : 0.0f;
}

// Scale of the text boxes to the rule's normalised size.
void TextScale(const _KPrismInArg_* in, int normalizeWidth, int normalizeHeight, float* sx, float* sy) {
  // A normalised size below 1 or an image side that is not positive gives a factor of 1, which
  // also avoids dividing by zero. For example, a 4000 pixel wide image normalised to 1000 gives
  // 0.25, so box sides shrink to a quarter. The two axes are scaled independently.
  const KImage& im = in->image.image;
  *sx = normalizeWidth < 1 || im.width <= 0 ? 1.0f : static_cast<float>(normalizeWidth) / static_cast<float>(im.width);
  *sy = normalizeHeight < 1 || im.height <= 0 ? 1.0f
                                               : static_cast<float>(normalizeHeight) / static_cast<float>(im.height);
}

int ScaledSide(float scale, int32_t lo, int32_t hi) {
  return FlowTruncToInt(scale * static_cast<float>(static_cast<int64_t>(hi) - lo + 1));
}

// One side in range is enough, because a line of text is long but low: 600 by 20 with limits 10
// and 30 counts as small through its height.
bool SmallSide(int w, int h, int minSize, int maxSize) {
  return FlowInHalfOpen(w, minSize, maxSize) || FlowInHalfOpen(h, minSize, maxSize);
}

}  // namespace

// Detected boxes are tried first, then the words found by scene perception; the first small one
// decides. Text that is present but outside the size limits gives false, even though the log
// already says text scene.
bool KPrismFlowNode::IsTextScene(_KPrismInArg_* in, int normalizeWidth, int normalizeHeight, int minSize, int maxSize,
                                 const SpeInfo& spe) {
  float sx = 1.0f, sy = 1.0f;
  TextScale(in, normalizeWidth, normalizeHeight, &sx, &sy);
  if (!ocdIo.boxes.empty()) {
    PRISM_LOGD(logLevel, "This is Text scene");
    for (size_t i = 0; i < ocdIo.boxes.size(); ++i) {
      const OcdBox& box = ocdIo.boxes[i];
      const int w = ScaledSide(sx, box.x0, box.x1);
      const int h = ScaledSide(sy, box.y0, box.y1);
      PRISM_LOGD(logLevel, "ocd result: posindex = %d, posSize = %lu, w = %d, h = %d", static_cast<int>(i),
                 static_cast<unsigned long>(ocdIo.boxes.size()), w, h);
      if (SmallSide(w, h, minSize, maxSize)) {
        PRISM_LOGD(logLevel, "ocd result: w = %d, h = %d, minsize = %d, maxsize = %d, this is small text scene", w, h,
                   minSize, maxSize);
        return true;
      }
    }
  }
  const SpeWordResult& words = spe.words;
  // If either array is missing, the words count as none, so the loop below never reads through a
  // null pointer.
  const int count = words.confs != nullptr && words.boxes != nullptr ? words.count : 0;
  if (count >= 1) {
    // When no rule covers the zoom, the threshold stays at 1.0 and a word needs a confidence of at
    // least 1 to count. As in text detection, the last matching rule wins.
    float threshold = 1.0f;
    for (const OcdConfSelect& rule : xmlNode->ocdConfig.confSelect) {
      if (FlowInHalfOpen(in->uiZoomRatio, rule.MinUIZoom, rule.MaxUIZoom)) threshold = rule.SpeWordConfTh;
    }
    PRISM_LOGD(logLevel, "speWordDetect ConfT = %.2f", static_cast<double>(threshold));
    int posIndex = 0;
    for (int i = 0; i < count; ++i) {
      // Written as a negated comparison so that a NaN confidence is skipped too.
      if (!(words.confs[i] >= threshold)) continue;
      // Each word has four values in a flat array, in the order x0, y0, x1, y1, at the same index
      // as its confidence.
      const int32_t* b = words.boxes + 4 * i;
      const int w = ScaledSide(sx, b[0], b[2]);
      const int h = ScaledSide(sy, b[1], b[3]);
      PRISM_LOGD(logLevel, "speWordDetect result: posindex = %d, w = %d, h = %d", posIndex, w, h);
      ++posIndex;
      if (SmallSide(w, h, minSize, maxSize)) {
        PRISM_LOGD(logLevel,
                   "speWordDetect result: w = %d, h = %d, minsize = %d, maxsize = %d, this is small text scene", w, h,
                   minSize, maxSize);
        return true;
      }
    }
  } else {
    PRISM_LOGD(logLevel, "This is no Text scene");
  }
  return false;
}

// Stricter than IsTextScene: it ignores the words of scene perception and counts small boxes
// instead of stopping at the first. Two are enough by themselves, while a single one needs the
// classification not to object.
bool KPrismFlowNode::IsSmallTextScene(_KPrismInArg_* in, int normalizeWidth, int normalizeHeight, int minSize,
                                      int maxSize, const SpeInfo& spe) {
  if (ocdIo.boxes.empty()) return false;
  PRISM_LOGD(logLevel, "This is Text scene");
  float sx = 1.0f, sy = 1.0f;
  TextScale(in, normalizeWidth, normalizeHeight, &sx, &sy);
  int small = 0;
  int smallW = 0, smallH = 0;
  for (const OcdBox& box : ocdIo.boxes) {
    const int w = ScaledSide(sx, box.x0, box.x1);
    const int h = ScaledSide(sy, box.y0, box.y1);
    if (SmallSide(w, h, minSize, maxSize)) {
      PRISM_LOGD(logLevel, " w = %d, h = %d, minSize = %d, maxsize = %d, this is small text scene", w, h, minSize,
                 maxSize);
      ++small;
      smallW = w;
      smallH = h;
    }
  }
  if (small >= 2) return true;
  if (small == 1) {
    PRISM_LOGD(logLevel, "small_text_num = %d", small);
    const SpeClassResult& b = spe.clsB;
    // A lone small box is rejected when one of the first three flags of clsB is 1, so flags 0, 1,
    // 0 give false. Missing flags read as not set, so without classification results the single
    // box is accepted.
    if (!ClassFlagIs1(b, 0) && !ClassFlagIs1(b, 1) && !ClassFlagIs1(b, 2)) return true;
    PRISM_LOGD(logLevel, "small_w = %d, small_h = %d, minsize = %d, maxsize = %d", smallW, smallH, minSize, maxSize);
    return false;
  }
  return false;
}

// A face of small size settles the question at once. Otherwise classification must propose a
// portrait, and the segmentation mask, if there is one, must confirm it.
bool KPrismFlowNode::IsPortraitScene(int faceCount, const _KPrismFaceInfo_* faces, int rawBayer, int minSize,
                                     int maxSize, const SpeInfo& spe) {
  // With rawBayer equal to 1 the face sides are doubled before the size check: x from 10 to 59 is
  // 50 pixels and is compared as 100.
  const float f = rawBayer == 1 ? 2.0f : 1.0f;
  if (faceCount >= 1 && faces != nullptr) {
    for (int i = 0; i < faceCount; ++i) {
      const int w = ScaledSide(f, faces[i].x0, faces[i].x1);
      const int h = ScaledSide(f, faces[i].y0, faces[i].y1);
      if (SmallSide(w, h, minSize, maxSize)) {
        PRISM_LOGD(logLevel, " w = %d, h = %d, maxsize = %d, maxsize = %d, this is small portrait scene", w, h, minSize,
                   maxSize);
        return true;
      }
    }
  }
  const int flag = FlowClassCount(spe.clsA, true, false) >= 14 ? spe.clsA.flags[13] : 0;
  const float conf = ClassConf(spe.clsB, 52);
  PRISM_LOGD(logLevel, " cls1.flags = %d, confs= %f ----------------", flag, static_cast<double>(conf));
  // Either signal is enough: flag 13 of clsA, or a confidence of at least 0.7 at index 52 of clsB.
  // A NaN confidence does not pass.
  if (flag != 1 && !(conf >= 0.7f)) return false;
  // The mask can veto but not propose. A width of 0 means there is no mask and classification
  // stands alone; otherwise fewer than 5 pixels counted for label 12 reject the portrait.
  if (spe.mask.width != 0) {
    const int64_t people = FlowCountMask(spe.mask, 12);
    PRISM_LOGD(logLevel, " segmap result: people pixel = %d ", static_cast<int>(people));
    if (people < 5) return false;
  }
  PRISM_LOGD(logLevel, " tala scene perception engine result: this is portrait scene");
  return true;
}

bool KPrismFlowNode::IsWaterScene(const SpeInfo& spe, float contentRatio, int useCls) {
  const int W = spe.mask.width;
  const int H = spe.mask.height;
  const int64_t pixels = static_cast<int64_t>(W) * H;
  // The required number of water pixels is a share of the mask's area, not of the frame's: a 100
  // by 50 mask with a ratio of 0.25 needs 1250.
  const int need = FlowTruncToInt(static_cast<float>(pixels) * contentRatio);
  // The classification flag is a precondition when useCls is 1; with other values the mask alone
  // decides.
  if (useCls == 1 && !ClassFlagIs1(spe.clsB, 7)) return false;
  // Without a mask the required count is 0, and the comparison below could pass with no water at
  // all.
  if (W == 0) return false;
  const int64_t water = FlowCountMask(spe.mask, 21);
  PRISM_LOGD(logLevel, " segmap result: Water Pixel = %d,  needByPassPixelNum = %d, waterRatioInFOV = %.2f",
             static_cast<int>(water), need,
             pixels != 0 ? static_cast<double>(water) / static_cast<double>(pixels) : 0.0);
  // Reaching the required count exactly is enough. A ratio of 0 therefore accepts a mask without
  // water pixels, unless the class check has already refused.
  if (water < need) return false;
  PRISM_LOGD(logLevel, " tala scene perception engine result: this is water scene");
  return true;
}
