// SelectFlowType and the scene tests on hand-built scene-perception and
// text-detection results.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kezo_prism_xml_node.h"
#include "kezo_prismflow_node.h"
#include "flow_node_probe.h"

namespace {

// Classification and mask storage behind a SpeInfo.
struct SceneResults {
  // Flags and confidences are parallel: entry i of both describes class i, and Apply takes the
  // count from the flags alone. ClassesA and ClassesB keep the two vectors the same length.
  std::vector<int32_t> flagsA, flagsB;
  std::vector<float> confsA, confsB;
  std::vector<uint8_t> mask;
  std::vector<float> wordConfs;
  std::vector<int32_t> wordBoxes;

  // Zeroes the whole list, so a test sets just the entry it is about after this call. Index i
  // exists from a count of i + 1, which is why index 53 is tested with 54 classes.
  void ClassesB(int count) {
    flagsB.assign(count, 0);
    confsB.assign(count, 0.0f);
  }
  void ClassesA(int count) {
    flagsA.assign(count, 0);
    confsA.assign(count, 0.0f);
  }
  // Marks the first pixels in row order and leaves the rest 0, so Mask(10, 10, 21, 30) gives value
  // 21 a share of 30 / 100 = 0.3. A marked count above w * h stops at the end of the mask.
  void Mask(int w, int h, uint8_t value, int marked) {
    mask.assign(static_cast<size_t>(w) * h, 0);
    for (int i = 0; i < marked && i < w * h; ++i) mask[i] = value;
    maskW = w;
    maskH = h;
  }
  void Word(float conf, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    wordConfs.push_back(conf);
    wordBoxes.insert(wordBoxes.end(), {x0, y0, x1, y1});
  }
  // Hands out raw pointers into the vectors, not copies. Changing a vector may move its storage,
  // so Apply must run again after a change and before info is read. An empty list is passed as
  // count 0 with null pointers.
  void Apply(SpeInfo& info) {
    info.clsA = {2, static_cast<int32_t>(flagsA.size()), flagsA.empty() ? nullptr : flagsA.data(),
                 confsA.empty() ? nullptr : confsA.data()};
    info.clsB = {1, static_cast<int32_t>(flagsB.size()), flagsB.empty() ? nullptr : flagsB.data(),
                 confsB.empty() ? nullptr : confsB.data()};
    // Reset first, so that a mask from an earlier Apply does not survive once the vector has been
    // cleared. maskW and maskH keep their old values then, but are not used.
    info.mask = KImage{};
    if (!mask.empty()) {
      info.mask.format = 9;
      info.mask.width = maskW;
      info.mask.height = maskH;
      info.mask.data[0] = mask.data();
      info.mask.stride[0] = maskW;
    }
    info.words = {0, static_cast<int32_t>(wordConfs.size()), wordConfs.empty() ? nullptr : wordConfs.data(),
                  wordBoxes.empty() ? nullptr : wordBoxes.data()};
  }
  int maskW = 0, maskH = 0;
};

class SelectTest : public testing::Test {
 protected:
  // Builds the node from a real configuration file, then empties its rule and zoom lists so that a
  // test sees just what it adds. The capture values, ISO 400, lux index 100 and zoom 5.0, lie
  // inside the ranges that Rule sets.
  void SetUp() override {
    const std::string xml = std::string(KEZO_ENGINE_DATA_DIR) + "/plain.xml";
    const _KPrismCreateArg_ arg{xml.c_str(), "/data/models"};
    node = std::make_unique<KPrismFlowNode>(&arg, 0);
    ASSERT_EQ(node->GetStatus(), 0);
    // Borrowed pointer: the node owns the XML node, so xml_ is valid as long as node is.
    xml_ = Probe(*node).xmlNode.get();
    xml_->use = 1;
    xml_->specialScenes.clear();
    xml_->netSelects.clear();
    xml_->MiniTextNeglect = 0;
    in = _KPrismInArg_{};
    in.image.image.width = 1000;
    in.image.image.height = 750;
    in.iso = 400;
    in.luxIndex = 100;
    in.uiZoomRatio = 5.0f;
    in.digitalZoom = 1.0f;
  }

  // A rule that holds for the frame's capture values.
  static SpecialSceneRecord Rule(int sceneType, int procType) {
    // Sizes are left at the record's defaults; a test that depends on them sets them after pushing
    // the rule, as TextRule does.
    SpecialSceneRecord r;
    r.MinISO = 0;
    r.MaxISO = 1000;
    r.MinLuxIndex = 0;
    r.MaxLuxIndex = 1000;
    r.MinUIZoom = 1.0f;
    r.MaxUIZoom = 10.0f;
    r.SceneType = sceneType;
    r.ProcType = procType;
    r.UseCls = 0;
    return r;
  }

  // Appends, so call order is table order. That matters where ranges overlap, because the last
  // matching entry decides.
  void AddZoom(int type, float lo, float hi) {
    NetSelectRecord e;
    e.SelectType = type;
    e.MinUIZoom = lo;
    e.MaxUIZoom = hi;
    xml_->netSelects.push_back(e);
  }

  // Applies the scene right before the call, so a test can edit scene between two calls. The
  // return value is a status; the decision is read from flowType and skipCause. A skip cause from
  // an earlier call stays unless the new decision sets one, hence the resets in the tests.
  int Select() {
    scene.Apply(Probe(*node).speInfo);
    return Probe(*node).SelectFlowType(&in);
  }

  std::unique_ptr<KPrismFlowNode> node;
  KPrismXmlNode* xml_ = nullptr;
  _KPrismInArg_ in{};
  SceneResults scene;
};

TEST_F(SelectTest, SwitchOffTakesFlowZeroAndKeepsTheSkipCause) {
  xml_->use = 0;
  AddZoom(2, 0.0f, 100.0f);
  xml_->specialScenes.push_back(Rule(kSpecialSceneWater, kSpecialScenePass));
  Probe(*node).skipCause = 4;
  EXPECT_EQ(Select(), 0);
  EXPECT_EQ(Probe(*node).flowType, 0);
  EXPECT_EQ(Probe(*node).skipCause, 4);
}

// At 5.0 both [1, 10) and [4, 6) match and the later one gives 2. At 4.0 the answer is also 2
// because the lower bound belongs to the range; at 10.0 nothing matches because the upper bound
// does not. NaN fails the comparisons and ends like a zoom outside the table.
TEST_F(SelectTest, ZoomTableLastEntryWinsAndNoEntryGivesSevenWithHalfOpenBounds) {
  AddZoom(1, 1.0f, 10.0f);
  AddZoom(2, 4.0f, 6.0f);
  AddZoom(1, 6.0f, 8.0f);
  struct Case {
    float zoom;
    int flow;
    int skip;
  };
  for (const Case& c : std::vector<Case>{{5.0f, 2, 3}, {4.0f, 2, 3}, {6.0f, 1, 3}, {1.0f, 1, 3}, {9.99f, 1, 3},
                                         {10.0f, 0, 7}, {0.5f, 0, 7}, {std::nanf(""), 0, 7}}) {
    // Starts at 3 to show that a match leaves the skip cause alone, while a miss replaces it with
    // 7.
    Probe(*node).skipCause = 3;
    in.uiZoomRatio = c.zoom;
    EXPECT_EQ(Select(), 0);
    EXPECT_EQ(Probe(*node).flowType, c.flow) << c.zoom;
    EXPECT_EQ(Probe(*node).skipCause, c.skip) << c.zoom;
  }
}

TEST_F(SelectTest, RuleRangesAreHalfOpen) {
  SpecialSceneRecord water = Rule(kSpecialSceneWater, kSpecialScenePass);
  water.MinISO = 100;
  water.MaxISO = 200;
  water.MinLuxIndex = 10;
  water.MaxLuxIndex = 20;
  water.MinUIZoom = 2.0f;
  water.MaxUIZoom = 3.0f;
  xml_->specialScenes.push_back(water);
  AddZoom(2, 0.0f, 100.0f);
  // All 16 pixels hold the value that the water test counts, so the scene condition holds in each
  // case and the rule's ranges alone decide.
  scene.Mask(4, 4, 21, 16);
  struct Case {
    int iso, lux;
    float zoom;
    bool applies;
  };
  for (const Case& c : std::vector<Case>{{100, 10, 2.0f, true},   {199, 19, 2.99f, true}, {200, 10, 2.0f, false},
                                         {99, 10, 2.0f, false},   {100, 20, 2.0f, false}, {100, 9, 2.0f, false},
                                         {100, 10, 3.0f, false},  {100, 10, 1.99f, false},
                                         {100, 10, std::nanf(""), false}}) {
    Probe(*node).skipCause = 0;
    in.iso = c.iso;
    in.luxIndex = c.lux;
    in.uiZoomRatio = c.zoom;
    Select();
    // A missed rule leaves 0, since the zoom table then matches from 0 to 100. NaN misses both the
    // rule and the table, so it ends with 7 and flow type 0.
    EXPECT_EQ(Probe(*node).skipCause, c.applies ? kSpecialSceneWater : (std::isnan(c.zoom) ? 7 : 0))
        << c.iso << " " << c.lux << " " << c.zoom;
    EXPECT_EQ(Probe(*node).flowType, c.applies || std::isnan(c.zoom) ? 0 : 2);
  }
}

// A Pass rule ends the decision with flow type 0; a processing rule records its
// type and lets the zoom table decide, which may still find nothing.
TEST_F(SelectTest, PassRuleAgainstProcessingRule) {
  scene.Mask(4, 4, 21, 16);
  xml_->specialScenes.push_back(Rule(kSpecialSceneWater, kSpecialSceneProc));
  AddZoom(2, 0.0f, 100.0f);
  Select();
  EXPECT_EQ(Probe(*node).flowType, 2);
  EXPECT_EQ(Probe(*node).skipCause, kSpecialSceneWater);

  // With the table empty, the failed zoom lookup comes after the rule and overwrites the type it
  // recorded with 7.
  xml_->netSelects.clear();
  Select();
  EXPECT_EQ(Probe(*node).flowType, 0);
  EXPECT_EQ(Probe(*node).skipCause, 7);

  // Pass first: later rules and the table are not reached.
  xml_->specialScenes.clear();
  // The mask from the start of the test is still set, so the water rule would hold too. Finding
  // the flag's type as skip cause shows that the first rule ended the search.
  scene.ClassesB(54);
  scene.flagsB[53] = 1;
  xml_->specialScenes.push_back(Rule(kSpecialSceneFlag, kSpecialScenePass));
  xml_->specialScenes.push_back(Rule(kSpecialSceneWater, kSpecialSceneProc));
  AddZoom(2, 0.0f, 100.0f);
  Select();
  EXPECT_EQ(Probe(*node).flowType, 0);
  EXPECT_EQ(Probe(*node).skipCause, kSpecialSceneFlag);

  // A later processing rule overwrites the skip cause of an earlier one.
  xml_->specialScenes.clear();
  // Both rules hold and neither is a Pass rule, so the search goes on to the second. Flow type 2
  // comes from the zoom entry added above, which clearing the rules does not remove.
  xml_->specialScenes.push_back(Rule(kSpecialSceneFlag, kSpecialSceneProc));
  xml_->specialScenes.push_back(Rule(kSpecialSceneWater, kSpecialSceneCropFg));
  Select();
  EXPECT_EQ(Probe(*node).flowType, 2);
  EXPECT_EQ(Probe(*node).skipCause, kSpecialSceneWater);

  // Types without a test never apply.
  xml_->specialScenes.clear();
  // The water type left by the previous step would otherwise remain, since no rule sets the skip
  // cause here.
  Probe(*node).skipCause = 0;
  xml_->specialScenes.push_back(Rule(kSpecialSceneAll, kSpecialScenePass));
  xml_->specialScenes.push_back(Rule(kSpecialSceneNone, kSpecialScenePass));
  Select();
  EXPECT_EQ(Probe(*node).flowType, 2);
  EXPECT_EQ(Probe(*node).skipCause, 0);
}

TEST_F(SelectTest, FailedWordPassStatusIsReturned) {
  // The status is planted on the node, so no detection has to fail. With status 0 a call returns 0
  // even when it finds no flow.
  node->status = 12;
  EXPECT_EQ(Select(), 12);
}

TEST_F(SelectTest, MoonAndSun) {
  xml_->specialScenes.push_back(Rule(kSpecialSceneMoonOrSun, kSpecialScenePass));
  AddZoom(2, 0.0f, 100.0f);
  struct Case {
    int count;
    int index;
    float conf;
    bool passes;
  };
  // The limits are inclusive and depend on the index: 0.3 at index 13, 0.9 at index 14 and 0.8 at
  // index 11. An index equal to the count names no class, so nothing is set and the row expects no
  // match.
  for (const Case& c : std::vector<Case>{{14, 13, 0.3f, true},   {14, 13, 0.29f, false}, {15, 14, 0.9f, true},
                                         {15, 14, 0.89f, false}, {14, 14, 1.0f, false},  {12, 11, 0.8f, true},
                                         {12, 11, 0.79f, false}, {13, 11, 0.8f, true},   {11, 11, 1.0f, false}}) {
    scene.ClassesB(c.count);
    if (c.index < c.count) scene.confsB[c.index] = c.conf;
    Probe(*node).skipCause = 0;
    Select();
    EXPECT_EQ(Probe(*node).flowType, c.passes ? 0 : 2) << c.count << " " << c.index << " " << c.conf;
    EXPECT_EQ(Probe(*node).skipCause, c.passes ? kSpecialSceneMoonOrSun : 0);
  }
  // With 11 classes neither test runs, whatever the confidences.
  scene.ClassesB(11);
  for (float& v : scene.confsB) v = 1.0f;
  Select();
  EXPECT_EQ(Probe(*node).flowType, 2);
}

TEST_F(SelectTest, Flag) {
  scene.ClassesB(54);
  scene.flagsB[53] = 1;
  // No zoom entry exists yet, so a rule that did not hold would end with skip cause 7. Getting the
  // flag's type shows that the rule ended the decision before the table.
  EXPECT_TRUE([&] {
    xml_->specialScenes.push_back(Rule(kSpecialSceneFlag, kSpecialScenePass));
    Select();
    return Probe(*node).skipCause == kSpecialSceneFlag;
  }());
  // The value 2 does not count as set: the test is for 1, not for non-zero.
  scene.flagsB[53] = 2;
  Probe(*node).skipCause = 0;
  AddZoom(2, 0.0f, 100.0f);
  Select();
  EXPECT_EQ(Probe(*node).skipCause, 0);
  // With 53 classes the last index is 52, so the flag's index 53 lies outside the list and must
  // not be read.
  scene.ClassesB(53);
  Select();
  EXPECT_EQ(Probe(*node).skipCause, 0);
}

TEST_F(SelectTest, Water) {
  SpeInfo& spe = Probe(*node).speInfo;
  // 30 of 100 pixels hold 21, a share of 0.3. The minimum is inclusive, so 0.3 passes and 0.31
  // fails.
  scene.Mask(10, 10, 21, 30);
  scene.Apply(spe);
  EXPECT_TRUE(Probe(*node).IsWaterScene(spe, 0.3f, 0));
  EXPECT_FALSE(Probe(*node).IsWaterScene(spe, 0.31f, 0));
  // The class flag is required when asked for.
  EXPECT_FALSE(Probe(*node).IsWaterScene(spe, 0.0f, 1));
  scene.ClassesB(8);
  scene.flagsB[7] = 1;
  scene.Apply(spe);
  EXPECT_TRUE(Probe(*node).IsWaterScene(spe, 0.3f, 1));
  // Content ratio 0 without the class: any mask of non-zero width.
  scene.Mask(3, 2, 0, 0);
  scene.Apply(spe);
  EXPECT_TRUE(Probe(*node).IsWaterScene(spe, 0.0f, 0));
  scene.mask.clear();
  scene.Apply(spe);
  EXPECT_FALSE(Probe(*node).IsWaterScene(spe, 0.0f, 0));
}

TEST_F(SelectTest, PortraitByFaceSize) {
  SpeInfo& spe = Probe(*node).speInfo;
  scene.Apply(spe);
  // Corners are inclusive: width 100 from x0 = 10 gives x1 = 109, and the size is x1 - x0 + 1.
  auto face = [](int w, int h) {
    _KPrismFaceInfo_ f{};
    f.x0 = 10;
    f.y0 = 20;
    f.x1 = 10 + w - 1;
    f.y1 = 20 + h - 1;
    return f;
  };
  _KPrismFaceInfo_ f100 = face(100, 300);
  // One side inside the half-open size range is enough. For 100 x 300 the width fits [100, 200);
  // with a minimum of 101 the width is too small and the height too large.
  EXPECT_TRUE(Probe(*node).IsPortraitScene(1, &f100, 0, 100, 200, spe));
  EXPECT_FALSE(Probe(*node).IsPortraitScene(1, &f100, 0, 101, 200, spe));
  // MaxSize 100 with 100-pixel faces: not by size.
  EXPECT_FALSE(Probe(*node).IsPortraitScene(1, &f100, 0, 50, 100, spe));
  // A raw-Bayer frame doubles the rectangles.
  _KPrismFaceInfo_ f60 = face(60, 300);
  EXPECT_FALSE(Probe(*node).IsPortraitScene(1, &f60, 0, 100, 200, spe));
  EXPECT_TRUE(Probe(*node).IsPortraitScene(1, &f60, 1, 100, 200, spe));
  // The height alone also counts; no faces, or a null array, count for nothing.
  _KPrismFaceInfo_ tall = face(500, 150);
  EXPECT_TRUE(Probe(*node).IsPortraitScene(1, &tall, 0, 100, 200, spe));
  EXPECT_FALSE(Probe(*node).IsPortraitScene(0, &f100, 0, 100, 200, spe));
  // The count of 3 must not lead to a read through the null array.
  EXPECT_FALSE(Probe(*node).IsPortraitScene(3, nullptr, 0, 100, 200, spe));
}

TEST_F(SelectTest, PortraitByClassesAndMask) {
  SpeInfo& spe = Probe(*node).speInfo;
  // No faces are passed in this test, so size cannot give a match and the classes decide. Fourteen
  // classes make index 13 of A the last one, and its flag must be 1.
  scene.ClassesA(14);
  scene.Apply(spe);
  EXPECT_FALSE(Probe(*node).IsPortraitScene(0, nullptr, 0, 0, 1, spe));
  scene.flagsA[13] = 1;
  scene.Apply(spe);
  EXPECT_TRUE(Probe(*node).IsPortraitScene(0, nullptr, 0, 0, 1, spe));
  // The tourist confidence of B stands in for the flag.
  scene.ClassesA(13);
  scene.ClassesB(53);
  scene.confsB[52] = 0.7f;
  scene.Apply(spe);
  EXPECT_TRUE(Probe(*node).IsPortraitScene(0, nullptr, 0, 0, 1, spe));
  scene.confsB[52] = 0.69f;
  scene.Apply(spe);
  EXPECT_FALSE(Probe(*node).IsPortraitScene(0, nullptr, 0, 0, 1, spe));
  // With a mask, at least five people pixels are needed.
  scene.confsB[52] = 0.9f;
  scene.Mask(4, 4, 12, 4);
  scene.Apply(spe);
  EXPECT_FALSE(Probe(*node).IsPortraitScene(0, nullptr, 0, 0, 1, spe));
  scene.Mask(4, 4, 12, 5);
  scene.Apply(spe);
  EXPECT_TRUE(Probe(*node).IsPortraitScene(0, nullptr, 0, 0, 1, spe));
}

TEST_F(SelectTest, TextByDetectionBoxes) {
  SpeInfo& spe = Probe(*node).speInfo;
  scene.Apply(spe);
  // 1000 x 750 frame normalised to 500 x 375: boxes count at half size.
  Probe(*node).ocdIo.boxes = {{0, 0, 99, 9}};  // 100 x 10 -> 50 x 5
  // Either side may fall in the half-open range. At 50 x 5, [50, 60) takes the width and [5, 6)
  // the height, while [6, 50) takes neither: 5 is below it and 50 is its excluded end.
  EXPECT_TRUE(Probe(*node).IsTextScene(&in, 500, 375, 50, 60, spe));
  EXPECT_FALSE(Probe(*node).IsTextScene(&in, 500, 375, 51, 60, spe));
  EXPECT_TRUE(Probe(*node).IsTextScene(&in, 500, 375, 5, 6, spe));
  EXPECT_FALSE(Probe(*node).IsTextScene(&in, 500, 375, 6, 50, spe));
  // Without normalisation the boxes count as they are.
  EXPECT_TRUE(Probe(*node).IsTextScene(&in, 0, 0, 100, 101, spe));
  Probe(*node).ocdIo.boxes.clear();
  EXPECT_FALSE(Probe(*node).IsTextScene(&in, 0, 0, 0, 1000, spe));
}

TEST_F(SelectTest, TextByWordDetection) {
  SpeInfo& spe = Probe(*node).speInfo;
  OcdConfSelect rule;
  rule.MinUIZoom = 1.0f;
  rule.MaxUIZoom = 10.0f;
  rule.SpeWordConfTh = 0.5f;
  xml_->ocdConfig.confSelect = {rule};
  scene.Word(0.4f, 0, 0, 19, 19);  // below the threshold
  scene.Word(0.5f, 0, 0, 39, 39);  // 40 x 40
  scene.Apply(spe);
  // The 0.5 word qualifies because the threshold is inclusive. The 20 x 20 word at 0.4 is dropped,
  // so [20, 21) finds nothing although its size would fit.
  EXPECT_TRUE(Probe(*node).IsTextScene(&in, 0, 0, 40, 41, spe));
  EXPECT_FALSE(Probe(*node).IsTextScene(&in, 0, 0, 20, 21, spe));
  // Outside the rule's zoom range the threshold is 1.0: no word qualifies.
  in.uiZoomRatio = 10.0f;
  EXPECT_FALSE(Probe(*node).IsTextScene(&in, 0, 0, 40, 41, spe));
}

TEST_F(SelectTest, SmallTextNeedsTwoBoxesOrNoTextClass) {
  SpeInfo& spe = Probe(*node).speInfo;
  scene.ClassesB(3);
  scene.Apply(spe);
  EXPECT_FALSE(Probe(*node).IsSmallTextScene(&in, 0, 0, 10, 20, spe));
  // 15 x 15 lies in [10, 20) and 100 x 100 does not, so there is one small box. That is enough
  // while flag 1 of B is 0.
  Probe(*node).ocdIo.boxes = {{0, 0, 14, 14}, {0, 0, 99, 99}};
  EXPECT_TRUE(Probe(*node).IsSmallTextScene(&in, 0, 0, 10, 20, spe));
  // With this flag set, two small boxes are needed; the 12 x 12 box added below is the second.
  scene.flagsB[1] = 1;
  scene.Apply(spe);
  EXPECT_FALSE(Probe(*node).IsSmallTextScene(&in, 0, 0, 10, 20, spe));
  Probe(*node).ocdIo.boxes.push_back({5, 5, 16, 16});
  EXPECT_TRUE(Probe(*node).IsSmallTextScene(&in, 0, 0, 10, 20, spe));
  Probe(*node).ocdIo.boxes = {{0, 0, 99, 99}};
  EXPECT_FALSE(Probe(*node).IsSmallTextScene(&in, 0, 0, 10, 20, spe));
}

// The text rule: with MiniTextNeglect the small-text test comes first; the
// plain text test is tried when it does not hold.
TEST_F(SelectTest, TextRule) {
  xml_->specialScenes.push_back(Rule(kSpecialSceneText, kSpecialScenePass));
  xml_->specialScenes.back().MinSize = 10;
  xml_->specialScenes.back().MaxSize = 20;
  AddZoom(2, 0.0f, 100.0f);
  scene.ClassesB(3);
  // Index 1, the flag that makes the small-text test ask for two boxes, stays 0, so the single 15
  // x 15 box is enough.
  scene.flagsB[0] = 1;
  Probe(*node).ocdIo.boxes = {{0, 0, 14, 14}};
  xml_->MiniTextNeglect = 1;
  Select();
  EXPECT_EQ(Probe(*node).flowType, 0);
  EXPECT_EQ(Probe(*node).skipCause, kSpecialSceneText);
  // This box is too large for both text tests, so the rule does not apply and the zoom entry gives
  // 2.
  Probe(*node).ocdIo.boxes = {{0, 0, 99, 99}};
  Probe(*node).skipCause = 0;
  Select();
  EXPECT_EQ(Probe(*node).flowType, 2);
  EXPECT_EQ(Probe(*node).skipCause, 0);
}

}  // namespace
