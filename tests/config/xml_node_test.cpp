// Parsing of the XML configuration file into its records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kezo_prism_xml_node.h"
#include "log_capture.h"
#include "util/log.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bare model file names are joined to this directory, so "enc.kdnn" becomes "/data/m/enc.kdnn".
// The tests compare only the resulting strings.
constexpr const char* kModelDir = "/data/m";

std::string fixture(const std::string& name) { return std::string(KEZO_TEST_DATA_DIR) + "/config/" + name; }

// Returned through a pointer because a node holds pointers to its own members, such as
// sdParam.cnrParam. On the heap its address stays fixed while the handle moves. Level 4 is the
// default because debug lines appear there.
std::unique_ptr<KPrismXmlNode> parse(const std::string& name, int level = 4) {
  return std::make_unique<KPrismXmlNode>(fixture(name), kModelDir, level);
}

// The first node of the process creates the allocator and the OpenCL context,
// which log lines of their own; build them before any test captures the log.
class ProcessServices : public ::testing::Environment {
 public:
  void SetUp() override { KPrismXmlNode warmUp(fixture("bypass_only.xml"), kModelDir, 1); }
};
// The variable exists only so that its initializer registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const kServices = ::testing::AddGlobalTestEnvironment(new ProcessServices);

// Keeps the order in which the lines were written, so callers can compare whole sequences.
// Filtering by both priority and tag separates the parser's messages from XML library errors and
// timer lines, which go under other tags.
std::vector<std::string> linesOf(const LogCapture& log, int priority, const char* tag) {
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (line.priority == priority && line.tag == tag) out.push_back(line.text);
  return out;
}

// ---------------------------------------------------------------------------
// Whether a file parses, and the XML error line tinyxml2's failure leaves.

struct StatusCase {
  // Also becomes the suffix of the test name, so it must be unique within the suite and hold only
  // letters, digits or underscores.
  const char* name;
  std::string file;
  bool parsed;
  std::string xmlError;  // empty: no line under LOG_TALA_COMMON
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatusCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class ParseStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ParseStatus, ParsedFlagAndXmlErrorLine) {
  const StatusCase& c = GetParam();
  // Has to exist before the node, because all parsing, and so all logging, happens in the node's
  // constructor.
  LogCapture log;
  // Level 1: the XML error line does not depend on the node's level.
  KPrismXmlNode node(c.file, kModelDir, 1);
  EXPECT_EQ(node.parsed, c.parsed);
  // Null after success as well as failure. Once the constructor returns, values come from the
  // records and not from the XML tree.
  EXPECT_EQ(node.root, nullptr);
  const auto errors = linesOf(log, prism::kLogError, prism::kTagCommon);
  if (c.xmlError.empty()) {
    EXPECT_THAT(errors, IsEmpty());
  } else {
    EXPECT_THAT(errors, ElementsAre(c.xmlError));
  }
  if (!c.parsed) {
    // Nothing was read.
    EXPECT_EQ(node.ByPass, 0);
    // A failed load leaves the defaults, and this flag defaults to true, so zero or false is not a
    // general sign of "not read". Only the parsed flag tells the two cases apart.
    EXPECT_TRUE(node.UseModifyOutSize);
    EXPECT_TRUE(node.sdParam.models.empty());
    EXPECT_TRUE(node.sharpParams.empty());
    // A file that loads but holds no element writes no line at all.
    EXPECT_EQ(log.texts().size(), c.xmlError.empty() ? 0u : 1u);
  }
}

// The line number is 0 where the failure comes before any text is parsed: missing, empty or
// unreadable input. A directory can be opened for reading on Linux but not read, so it ends in a
// read error and not in "not found". The declaration-only file is valid XML without an element, so
// it fails with no XML error.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseStatus,
    ::testing::Values(
        StatusCase{"ByPassOnly", fixture("bypass_only.xml"), true, ""},
        StatusCase{"Full", fixture("full.xml"), true, ""},
        StatusCase{"DeclarationOnly", fixture("declaration_only.xml"), false, ""},
        StatusCase{"Missing", fixture("no_such_file.xml"), false,
                   "Error=XML_ERROR_FILE_NOT_FOUND ErrorID=3 (0x3) Line number=0"},
        StatusCase{"Empty", fixture("empty.xml"), false,
                   "Error=XML_ERROR_EMPTY_DOCUMENT ErrorID=13 (0xd) Line number=0"},
        StatusCase{"NotXml", fixture("not_xml.xml"), false,
                   "Error=XML_ERROR_PARSING_TEXT ErrorID=8 (0x8) Line number=1"},
        StatusCase{"Mismatched", fixture("mismatched.xml"), false,
                   "Error=XML_ERROR_MISMATCHED_ELEMENT ErrorID=14 (0xe) Line number=3"},
        StatusCase{"Directory", std::string(KEZO_TEST_DATA_DIR) + "/config", false,
                   "Error=XML_ERROR_FILE_READ_ERROR ErrorID=5 (0x5) Line number=0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseStatusLog, FailedLoadWritesItsDebugLineAtLevelFour) {
  LogCapture log;
  const std::string path = fixture("no_such_file.xml");
  // The "Parse xml" line is written before the load is tried, so it appears even for a missing
  // file. The retCode 3 in the second line is the same number as the ErrorID in the XML error
  // line.
  KPrismXmlNode node(path, kModelDir, 4);
  EXPECT_FALSE(node.parsed);
  EXPECT_THAT(linesOf(log, prism::kLogDebug, prism::kTagPrism),
              ElementsAre("Parse xml " + path, "Load xml file " + path + " not success, retCode = 3!"));
}

// ---------------------------------------------------------------------------
// What each fixture fills in.

struct ContentCase {
  const char* name;
  const char* file;
  // Runs only after the test has asserted that the file parsed, so a check may read the records
  // without testing the flag again.
  std::function<void(const KPrismXmlNode&)> check;
};

void PrintTo(const ContentCase& c, std::ostream* out) { *out << c.file; }

class ParseContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ParseContent, Records) {
  const ContentCase& c = GetParam();
  auto node = parse(c.file);
  ASSERT_TRUE(node->parsed);
  c.check(*node);
}

void checkByPassOnly(const KPrismXmlNode& n) {
  EXPECT_EQ(n.ByPass, 1);
  EXPECT_TRUE(n.UseModifyOutSize);
  EXPECT_TRUE(n.sdParam.models.empty());
  EXPECT_TRUE(n.ganParam.models.empty());
  // Without their sections the session counts keep the records' defaults.
  EXPECT_EQ(n.sdParam.sessnum, 2);
  EXPECT_EQ(n.ganParam.sessnum, 2);
  // These point into the node itself, so they are valid only as long as the node is alive and
  // stays where it is.
  EXPECT_EQ(n.sdParam.cnrParam, &n.cnrParam);
  EXPECT_EQ(n.sdParam.sharpParam, &n.defaultSharpParam);
  EXPECT_EQ(n.cnrParam.reserved, 1);
  EXPECT_EQ(n.cnrParam.use, 0);
  EXPECT_EQ(n.cnrParam.BlurRadius, 5);
  EXPECT_EQ(n.use, 0);
  // 1000 is what remains when the element is absent. A text that is present but not a number gives
  // 0 instead, as checkBadValues shows.
  EXPECT_EQ(n.UseSegZoomRatio, 1000.0f);
  EXPECT_TRUE(n.sharpParams.empty());
  // Selection falls back to the default record and does not return null, so a caller can read use
  // directly. Here use is 0.
  EXPECT_EQ(n.SelectSharpParam(1.0f), &n.defaultSharpParam);
  EXPECT_EQ(n.SelectSharpParam(1.0f)->use, 0);
  EXPECT_EQ(n.ocdConfig.ModelPath, "/vendor/camera3rd/pxl/tala_ocr");
  EXPECT_EQ(n.ocdConfig.PlatformModel, "MTK6989");
}

void checkSdModels(const KPrismXmlNode& n) {
  // Only the first "SDModule" counts; its "sessnum" defaults to 1 when absent.
  EXPECT_EQ(n.sdParam.sessnum, 1);
  EXPECT_EQ(n.sdParam.InferenceType, 6);
  const auto& m = n.sdParam.models;
  ASSERT_EQ(m.size(), 5u);  // the nested "SDInfo" is not a direct child
  // Position, position, attribute, position again for a value that does not
  // scan, and a hexadecimal value scans only its leading 0.
  EXPECT_EQ(m[0].id, 0);
  EXPECT_EQ(m[1].id, 1);
  EXPECT_EQ(m[2].id, 7);
  EXPECT_EQ(m[3].id, 3);
  // Ids need not be unique: this model and the first both end up with 0. Code that looks a model
  // up by id has to allow for duplicates.
  EXPECT_EQ(m[4].id, 0);

  // A name from the file is joined to the model directory. A missing or empty element falls back
  // to a complete vendor path, which is not joined to it.
  EXPECT_EQ(m[0].Encoder, "/data/m/enc.kdnn");
  EXPECT_EQ(m[0].Decoder, "/vendor/camera3rd/pxl/tala_prism/tala_prism_base_decoder.kdnn");  // empty element
  EXPECT_EQ(m[0].Unet, "/vendor/camera3rd/pxl/tala_prism/tala_prism_base_unet_dynamic.kdnn");
  // The static Unet is the one path without a fallback, so an empty string means the file did not
  // name one.
  EXPECT_EQ(m[0].UnetStatic, "");
  EXPECT_EQ(m[0].TimestepEmbed, "/vendor/camera3rd/pxl/tala_prism/timestep_embed.bin");
  EXPECT_EQ(m[1].Unet, "/data/m/unet_a.kdnn");
  EXPECT_EQ(m[1].TimestepEmbed, "/data/m/  ts two.bin");  // whitespace is preserved
  EXPECT_EQ(m[1].Encoder, "/vendor/camera3rd/pxl/tala_prism/tala_prism_base_encoder.kdnn");

  // The diffusion colour fix is always on; the type is the file's.
  EXPECT_EQ(m[0].condition.colorFix.use, 1);
  EXPECT_EQ(m[0].condition.colorFix.type, 1);
  EXPECT_EQ(m[3].condition.colorFix.use, 1);
  EXPECT_EQ(m[3].condition.colorFix.type, 2);

  // The two scales are equal in both models checked here but are stored separately: full.xml fills
  // them with 2.5 and 1.25.
  EXPECT_EQ(m[0].ResizeScale, 4.8f);
  EXPECT_EQ(m[0].NetUpResizeScale, 4.8f);
  EXPECT_EQ(m[2].ResizeScale, 3.0f);
  EXPECT_EQ(m[2].NetUpResizeScale, 3.0f);
  EXPECT_EQ(m[0].IonMemSize, 549453824);
  EXPECT_EQ(m[0].Timestep, 999);
  // Exact comparison works because parser and literal both round to the nearest float. Without the
  // f suffix the right side would be a double and the check would fail.
  EXPECT_EQ(m[0].AlphaProdT, 0.0047f);
  EXPECT_EQ(m[0].EncoderScalingFactor, 0.18215f);
  EXPECT_EQ(m[0].condition.MaxISO, 1000000.0f);
  EXPECT_EQ(m[0].condition.Overlap, 8);
}

void checkGanModels(const KPrismXmlNode& n) {
  EXPECT_EQ(n.ganParam.sessnum, 3);
  EXPECT_EQ(n.ganParam.InferenceType, 7);
  EXPECT_EQ(n.sdParam.sessnum, 2);
  const auto& m = n.ganParam.models;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, 0);
  EXPECT_EQ(m[0].ResizeScale, 2.0f);
  EXPECT_EQ(m[0].NetUpResizeScale, 2.0f);
  EXPECT_EQ(m[0].Gan, "/data/m/gan_x2.kdnn");
  // 549453824 is 524 x 1024 x 1024, and the 20971520 below is 20 x 1024 x 1024. The two sizes are
  // independent: the next model sets them to 2048 and 1024.
  EXPECT_EQ(m[0].IonMemSize, 549453824);
  EXPECT_EQ(m[0].GanIonMemSize, 20971520);
  // The GAN keeps the file's colour-fix switch.
  EXPECT_EQ(m[0].condition.colorFix.use, 0);
  EXPECT_EQ(m[0].condition.colorFix.type, 2);
  EXPECT_EQ(m[0].condition.pepperSalt.use, 0);

  EXPECT_EQ(m[1].id, 4);
  EXPECT_EQ(m[1].NetUpResizeScale, 1.5f);
  EXPECT_EQ(m[1].AddInput, 1);
  EXPECT_EQ(m[1].RawBayer, 1);
  EXPECT_EQ(m[1].GanIonMemSize, 1024);
  EXPECT_EQ(m[1].IonMemSize, 2048);
  EXPECT_EQ(m[1].Gan, "/vendor/camera3rd/pxl/tala_prism/tala_prism_gan.kdnn");
  EXPECT_EQ(m[1].condition.colorFix.use, 1);
  EXPECT_EQ(m[1].condition.colorFix.type, 1);
  const PepperSaltRecord& ps = m[1].condition.pepperSalt;
  EXPECT_EQ(ps.use, 1);
  // The "high" threshold is the smaller number, here 70.5 against 150 and in full.xml 61 against
  // 161. Do not assume an order from the names.
  EXPECT_EQ(ps.LuxHighThr, 70.5f);
  EXPECT_EQ(ps.LuxLowThr, 150.0f);
  EXPECT_EQ(ps.HighDiffThr, 20.0f);  // "x" keeps the default
  EXPECT_EQ(ps.LowDiffThr, 22.5f);
}

void checkSharpInherit(const KPrismXmlNode& n) {
  EXPECT_EQ(n.sharpUse, 1);
  ASSERT_EQ(n.sharpParams.size(), 2u);
  // References, not copies, because the checks below compare addresses: SelectSharpParam returns a
  // pointer into this vector. Changing the vector afterwards could leave such a pointer dangling.
  const SharpParam& a = n.sharpParams[0];
  const SharpParam& b = n.sharpParams[1];
  EXPECT_EQ(a.use, 1);
  EXPECT_EQ(a.BlurRadius, 3);
  EXPECT_EQ(a.UsmAlpha, 2.5f);
  EXPECT_EQ(a.UsmBeta, -1.5f);
  EXPECT_EQ(a.MinUIZoom, 0.0f);
  EXPECT_EQ(a.MaxUIZoom, 5.0f);
  // The second record inherits everything it does not name.
  EXPECT_EQ(b.use, 1);
  EXPECT_EQ(b.SharpType, 1);
  EXPECT_EQ(b.BlurRadius, 3);
  EXPECT_EQ(b.UsmAlpha, 2.5f);
  EXPECT_EQ(b.UsmBeta, -1.5f);
  EXPECT_EQ(b.UsmGamma, 0.0f);
  // The ranges meet at 5, and each includes its lower end only. So 5 selects this record, while 10
  // already lies past the last range and gets the default.
  EXPECT_EQ(b.MinUIZoom, 5.0f);
  EXPECT_EQ(b.MaxUIZoom, 10.0f);

  EXPECT_EQ(n.SelectSharpParam(3.0f), &a);
  EXPECT_EQ(n.SelectSharpParam(5.0f), &b);  // half-open: 5 is past the first range
  EXPECT_EQ(n.SelectSharpParam(7.0f), &b);
  EXPECT_EQ(n.SelectSharpParam(12.0f), &n.defaultSharpParam);
  EXPECT_EQ(n.SelectSharpParam(10.0f), &n.defaultSharpParam);
  // Every comparison with NaN is false, so no range can match and the default is returned.
  EXPECT_EQ(n.SelectSharpParam(std::nanf("")), &n.defaultSharpParam);
  // A zoom outside all ranges therefore yields a record with use 0, not the nearest range.
  EXPECT_EQ(n.defaultSharpParam.use, 0);
  EXPECT_EQ(n.defaultSharpParam.MaxUIZoom, 90000.0f);
}

void checkSharpNoRecords(const KPrismXmlNode& n) {
  EXPECT_EQ(n.sharpUse, 1);
  // A section without records of its own still produces one, built from the section's values and
  // reaching from 0 to 90000. Selection then returns this record and not defaultSharpParam.
  ASSERT_EQ(n.sharpParams.size(), 1u);
  const SharpParam& s = n.sharpParams[0];
  // The section's switch is 1 while the record's is 0, so the two are separate. SelectSharpParam
  // hands out the record, and its use is the one a caller sees.
  EXPECT_EQ(s.use, 0);
  EXPECT_EQ(s.SharpType, 1);
  EXPECT_EQ(s.BlurRadius, 7);
  EXPECT_EQ(s.UsmAlpha, 1.5f);
  EXPECT_EQ(s.UsmGamma, 0.25f);
  EXPECT_EQ(s.MinUIZoom, 0.0f);
  EXPECT_EQ(s.MaxUIZoom, 90000.0f);
  EXPECT_EQ(n.SelectSharpParam(2.0f), &s);
  EXPECT_EQ(n.SelectSharpParam(2.0f)->use, 0);
}

void checkOcdRules(const KPrismXmlNode& n) {
  const OcdConfig& o = n.ocdConfig;
  EXPECT_EQ(o.PlatformType, 2);
  EXPECT_EQ(o.EnableRotate, 0);
  EXPECT_EQ(o.ModelPath, "/x/ocr");  // a directory, without the model directory
  // This file has no PlatformModel element. The parser logs an error for it, as a log test below
  // shows, but keeps the default and still reports success.
  EXPECT_EQ(o.PlatformModel, "MTK6989");
  ASSERT_EQ(o.confSelect.size(), 2u);
  EXPECT_EQ(o.confSelect[0].ConfTh, 0.5f);
  EXPECT_EQ(o.confSelect[0].SpeWordConfTh, 0.5f);
  EXPECT_EQ(o.confSelect[0].MinUIZoom, 19.9f);
  EXPECT_EQ(o.confSelect[0].MaxUIZoom, 1000.0f);
  EXPECT_EQ(o.confSelect[1].ConfTh, 0.6f);
  EXPECT_EQ(o.confSelect[1].SpeWordConfTh, 0.6f);
}

void checkBadValues(const KPrismXmlNode& n) {
  // A first child that is not text gives the default.
  EXPECT_EQ(n.ByPass, 0);
  // Attributes that do not scan keep their defaults; texts that are not
  // numbers read as 0.
  EXPECT_EQ(n.cnrParam.use, 0);
  EXPECT_EQ(n.cnrParam.BlurRadius, 0);
  EXPECT_EQ(n.use, 0);
  EXPECT_EQ(n.UseSeg, 0);
  // Present but not numeric, so it reads as 0 and replaces the default of 1000. Only an absent
  // element would have kept that default.
  EXPECT_EQ(n.UseSegZoomRatio, 0.0f);
  EXPECT_EQ(n.UseWordDetect, 0);  // decimal only
  EXPECT_EQ(n.UseWordDetectZoomRatio, 2.5f);
  ASSERT_EQ(n.specialScenes.size(), 1u);
  const SpecialSceneRecord& r = n.specialScenes[0];
  EXPECT_EQ(r.SceneType, 3);
  // The lower default is the negated largest int, one above the smallest int. Together with the
  // upper default it leaves a limit practically open.
  EXPECT_EQ(r.MinSize, -2147483647);
  EXPECT_EQ(r.MaxSize, 2147483647);
  EXPECT_EQ(r.MinISO, -2147483647);
  EXPECT_EQ(r.MaxISO, 2147483647);
  EXPECT_EQ(r.MinLuxIndex, -2147483647);
  EXPECT_EQ(r.MaxLuxIndex, 2147483647);
  EXPECT_EQ(r.MinUIZoom, -1.0f);
  EXPECT_EQ(r.MaxUIZoom, 1000.0f);
  EXPECT_EQ(r.UseCls, 1);
  EXPECT_EQ(r.ProcType, 1);
  ASSERT_EQ(n.netSelects.size(), 1u);
  EXPECT_EQ(n.netSelects[0].SelectType, 1);
  EXPECT_EQ(n.netSelects[0].MinUIZoom, 50.0f);
  EXPECT_EQ(n.netSelects[0].MaxUIZoom, 1000.0f);
}

void checkFull(const KPrismXmlNode& n) {
  EXPECT_EQ(n.ByPass, 2);
  EXPECT_FALSE(n.UseModifyOutSize);

  EXPECT_EQ(n.sdParam.InferenceType, 5);
  EXPECT_EQ(n.sdParam.sessnum, 4);
  ASSERT_EQ(n.sdParam.models.size(), 1u);
  const SDModelInfo& sd = n.sdParam.models[0];
  EXPECT_EQ(sd.id, 3);
  EXPECT_EQ(sd.ObjectType, 2);
  EXPECT_EQ(sd.AlphaProdT, 0.25f);
  EXPECT_EQ(sd.AlphaProdTPrev, 0.75f);
  EXPECT_EQ(sd.Timestep, 501);
  EXPECT_EQ(sd.EncoderScalingFactor, 0.5f);
  EXPECT_EQ(sd.DecoderScalingFactor, 0.125f);
  EXPECT_EQ(sd.ResizeScale, 2.5f);
  EXPECT_EQ(sd.NetUpResizeScale, 1.25f);
  EXPECT_EQ(sd.UseEncoderSample, 0);
  EXPECT_EQ(sd.VarianceType, 3);
  // Four different numbers, so a size stored in the wrong field fails the check. The last one is
  // the shared size, printed as "share" in the log.
  EXPECT_EQ(sd.EncoderIonMemSize, 1001);
  EXPECT_EQ(sd.DecoderIonMemSize, 1002);
  EXPECT_EQ(sd.UnetIonMemSize, 1003);
  EXPECT_EQ(sd.IonMemSize, 1004);
  EXPECT_EQ(sd.reserved, 1);
  EXPECT_EQ(sd.Encoder, "/data/m/enc&v2.kdnn");  // entities are processed
  EXPECT_EQ(sd.Unet, "/data/m/unet.kdnn");
  EXPECT_EQ(sd.UnetStatic, "/data/m/unet_static.bin");
  EXPECT_EQ(sd.Decoder, "/data/m/dec.kdnn");
  EXPECT_EQ(sd.TimestepEmbed, "/data/m/ts.bin");
  const SceneCondition& c = sd.condition;
  EXPECT_EQ(c.InputMin, -0.5f);
  EXPECT_EQ(c.InputMax, 0.5f);
  EXPECT_EQ(c.OutputMin, -2.0f);
  EXPECT_EQ(c.OutputMax, 2.0f);
  EXPECT_EQ(c.MinDigitalZoom, 1.5f);
  EXPECT_EQ(c.MaxDigitalZoom, 8.5f);
  EXPECT_EQ(c.MinUIZoom, 10.0f);
  EXPECT_EQ(c.MaxUIZoom, 30.0f);
  EXPECT_EQ(c.MinISO, 100.0f);
  EXPECT_EQ(c.MaxISO, 3200.0f);
  EXPECT_EQ(c.MinLuxindex, 50.0f);
  EXPECT_EQ(c.MaxLuxindex, 500.0f);
  EXPECT_EQ(c.ProcTypeType, 2);
  EXPECT_EQ(c.Overlap, 16);
  EXPECT_EQ(c.FusionEnable, 1);
  EXPECT_EQ(c.BlockXNum, 3);
  EXPECT_EQ(c.BlockYNum, 4);
  EXPECT_EQ(c.colorFix.type, 1);
  // The file's switch is 0, which the log line "[0, 1]" shows. The parser forces it to 1 for
  // diffusion models after reading the condition.
  EXPECT_EQ(c.colorFix.use, 1);
  EXPECT_EQ(c.colorFix.levels, 5);
  EXPECT_EQ(c.pepperSalt.use, 1);
  EXPECT_EQ(c.pepperSalt.LuxHighThr, 61.0f);
  EXPECT_EQ(c.pepperSalt.LuxLowThr, 161.0f);
  EXPECT_EQ(c.pepperSalt.HighDiffThr, 21.0f);
  EXPECT_EQ(c.pepperSalt.LowDiffThr, 22.0f);

  EXPECT_EQ(n.ganParam.InferenceType, 6);
  EXPECT_EQ(n.ganParam.sessnum, 5);
  EXPECT_EQ(n.ganParam.netUpscale, 1);
  // Unlike sdParam, this pointer is not set by parsing. Code that goes through ganParam has to set
  // it or test it before use.
  EXPECT_EQ(n.ganParam.sharpParam, nullptr);
  ASSERT_EQ(n.ganParam.models.size(), 1u);
  const GanModelInfo& gan = n.ganParam.models[0];
  EXPECT_EQ(gan.id, 8);
  EXPECT_EQ(gan.AddInput, 1);
  EXPECT_EQ(gan.RawBayer, 1);
  EXPECT_EQ(gan.ResizeScale, 3.0f);
  EXPECT_EQ(gan.NetUpResizeScale, 1.5f);
  EXPECT_EQ(gan.IonMemSize, 2001);
  EXPECT_EQ(gan.GanIonMemSize, 2002);
  EXPECT_EQ(gan.Gan, "/data/m/gan.kdnn");
  EXPECT_EQ(gan.condition.MinUIZoom, 2.0f);
  EXPECT_EQ(gan.condition.MaxUIZoom, 9.0f);
  EXPECT_EQ(gan.condition.BlockXNum, 2);
  EXPECT_EQ(gan.condition.BlockYNum, 1);
  EXPECT_EQ(gan.condition.colorFix.use, 1);
  EXPECT_EQ(gan.condition.colorFix.type, 1);

  const OcdConfig& o = n.ocdConfig;
  EXPECT_EQ(o.PlatformType, 3);
  EXPECT_EQ(o.EnableRotate, 1);
  EXPECT_EQ(o.ModelPath, "/odm/ocr");
  EXPECT_EQ(o.PlatformModel, "SM8650");
  ASSERT_EQ(o.confSelect.size(), 1u);
  EXPECT_EQ(o.confSelect[0].MinUIZoom, 1.0f);
  EXPECT_EQ(o.confSelect[0].MaxUIZoom, 20.0f);
  EXPECT_EQ(o.confSelect[0].ConfTh, 0.7f);
  EXPECT_EQ(o.confSelect[0].SpeWordConfTh, 0.8f);

  EXPECT_EQ(n.sharpUse, 1);
  ASSERT_EQ(n.sharpParams.size(), 1u);
  const SharpParam& s = n.sharpParams[0];
  EXPECT_EQ(s.use, 1);
  EXPECT_EQ(s.SharpType, 1);
  EXPECT_EQ(s.reserved, 1);
  // The section itself has type 2 and radius 4, as the log test shows, and the record overrides
  // them with 1 and 6. The three Usm values are the same in both.
  EXPECT_EQ(s.BlurRadius, 6);
  EXPECT_EQ(s.UsmAlpha, 1.75f);
  EXPECT_EQ(s.UsmBeta, -0.75f);
  EXPECT_EQ(s.UsmGamma, 0.125f);
  EXPECT_EQ(s.MinUIZoom, 1.0f);
  EXPECT_EQ(s.MaxUIZoom, 15.0f);

  EXPECT_EQ(n.cnrParam.use, 1);
  EXPECT_EQ(n.cnrParam.BlurRadius, 9);

  EXPECT_EQ(n.use, 1);
  EXPECT_EQ(n.MiniTextNeglect, 1);
  EXPECT_EQ(n.UseSeg, 1);
  EXPECT_EQ(n.UseSegZoomRatio, 12.5f);
  EXPECT_EQ(n.UseWordDetect, 1);
  EXPECT_EQ(n.UseWordDetectZoomRatio, 14.5f);
  ASSERT_EQ(n.specialScenes.size(), 1u);
  const SpecialSceneRecord& r = n.specialScenes[0];
  EXPECT_EQ(r.MinSize, 10);
  EXPECT_EQ(r.MaxSize, 200);
  EXPECT_EQ(r.MinISO, 100);
  EXPECT_EQ(r.MaxISO, 6400);
  EXPECT_EQ(r.MinLuxIndex, 20);
  EXPECT_EQ(r.MaxLuxIndex, 400);
  EXPECT_EQ(r.NormalizeWidth, 1000);
  EXPECT_EQ(r.NormalizeHeight, 750);
  EXPECT_EQ(r.ContentRatio, 0.3f);
  EXPECT_EQ(r.UseCls, 0);
  EXPECT_EQ(r.MinUIZoom, 5.0f);
  EXPECT_EQ(r.MaxUIZoom, 50.0f);
  EXPECT_EQ(r.SceneType, 2);
  EXPECT_EQ(r.ProcType, 0);
  ASSERT_EQ(n.netSelects.size(), 1u);
  EXPECT_EQ(n.netSelects[0].SelectType, 2);
  EXPECT_EQ(n.netSelects[0].MinUIZoom, 10.0f);
  EXPECT_EQ(n.netSelects[0].MaxUIZoom, 100.0f);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ParseContent,
                         ::testing::Values(ContentCase{"ByPassOnly", "bypass_only.xml", checkByPassOnly},
                                           ContentCase{"SdModels", "sd_models.xml", checkSdModels},
                                           ContentCase{"GanModels", "gan_models.xml", checkGanModels},
                                           ContentCase{"SharpInherit", "sharp_inherit.xml", checkSharpInherit},
                                           ContentCase{"SharpNoRecords", "sharp_no_records.xml", checkSharpNoRecords},
                                           ContentCase{"OcdRules", "ocd_rules.xml", checkOcdRules},
                                           ContentCase{"BadValues", "bad_values.xml", checkBadValues},
                                           ContentCase{"Full", "full.xml", checkFull}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Log lines.

TEST(ParseLog, DebugLinesOfEverySectionAtLevelFour) {
  LogCapture log;
  const std::string path = fixture("full.xml");
  KPrismXmlNode node(path, kModelDir, 4);
  ASSERT_TRUE(node.parsed);
  EXPECT_THAT(linesOf(log, prism::kLogError, prism::kTagPrism), IsEmpty());
  // ElementsAre wants these lines and no others, in this order: diffusion, GAN, text detection,
  // sharpening, chroma, special scenes, net selection. Adding, dropping or moving a debug line in
  // the parser means changing this list too.
  EXPECT_THAT(
      linesOf(log, prism::kLogDebug, prism::kTagPrism),
      ElementsAre(
          "Parse xml " + path,
          // The condition line shows the file's colour-fix switch, the next one the forced value.
          "proctype = 2, overlap = 16, fusion = 1, blockXnum = 3, blockYnum = 4",
          "net input scale:    [-0.5000, 0.5000]", "net output scale:   [-2.0000, 2.0000]",
          "digitalzoom:        [1.5000, 8.5000]", "ui-zoom:            [10.0000, 30.0000]",
          "iso:                [100.0000, 3200.0000]", "luxindex:           [50.0000, 500.0000]",
          "colorfix:           [0, 1]", "SD Open colorfix:        [1, 1]",
          "SD id = 3, timestep : 501, alpha_prod_t = 0.250000, alpha_prod_t_prev = 0.750000",
          "SD encoder_scaling_factor = 0.500000, variance_type = 3",
          "SD decoder_scaling_factor = 0.125000, variance_type = 3",
          "SD use_encoder_sample = 0, variance_type = 3, resizeScale = 2.500000, netUpResizeScale = 1.250000",
          "[Encoder] /data/m/enc&v2.kdnn", "[Unet] /data/m/unet.kdnn", "[UnetStatic] /data/m/unet_static.bin",
          "[Decoder] /data/m/dec.kdnn", "[TimestepEmbed] /data/m/ts.bin",
          "inferenceType = 5, ION: encoder = 1001, decoder = 1002, unet = 1003, share = 1004, sessnum = 4",
          "proctype = 0, overlap = 8, fusion = 0, blockXnum = 2, blockYnum = 1",
          "net input scale:    [0.0000, 1.0000]", "net output scale:   [-1.0000, 1.0000]",
          "digitalzoom:        [-1000.0000, 1000.0000]", "ui-zoom:            [2.0000, 9.0000]",
          "iso:                [0.0000, 1000000.0000]", "luxindex:           [0.0000, 1000000.0000]",
          "colorfix:           [1, 1]",
          "id = 8, ResizeScale = 3.000000, netUpResizeScale = 1.500000, addInput = 1, rawBayer = 1, ion: 2002, "
          "share: 2001",
          "[Gan] /data/m/gan.kdnn", "inferenceType = 6, model num = 1, sessnum = 5",
          "PlatformType = 3, PlatformModel = SM8650, ModelPath = /odm/ocr",
          "0th, confTh: 0.700000, UIZoom [1.000000, 20.000000]",
          "use = 1, SharpType = 2, BlurRadius = 4, usmAlpha = 1.750000, usmBeta = -0.750000, usmGamma = 0.125000",
          "use = 1, SharpType = 1, Zoom=[1.000000, 15.000000], BlurRadius = 6, usmAlpha = 1.750000, "
          "usmBeta = -0.750000, usmGamma = 0.125000",
          "use = 1, BlurRadius = 9",
          "0th, obj: 2, proc: 0, size[10, 200], iso[100, 6400], luxindex[20, 400] uizoom[5.000000, 50.000000]",
          "0th, selectType: 2, UIZoom [10.000000, 100.000000]"));

  // Compared character by character, so the spelling, the spaces and the row of asterisks have to
  // match what the timer prints.
  const std::string label = "timeProfier: Prism  *********************************** ";
  std::vector<std::string> starts;
  for (const auto& text : linesOf(log, prism::kLogInfo, prism::kTagProfiler))
    if (text.rfind("timeProfier: ", 0) == 0) starts.push_back(text);
  EXPECT_THAT(starts, ElementsAre(label + "ParseSDXmlInfo", label + "ParseGanXmlInfo", label + "ParseOcdXmlInfo",
                                  label + "ParseSharpXmlInfo", label + "ParseCnrXmlInfo",
                                  label + "ParseSpecialSceneXmlInfo"));
}

TEST(ParseLog, ModelPathErrorsAtLevelOneWithoutDebugOrTimerLines) {
  LogCapture log;
  KPrismXmlNode node(fixture("sd_models.xml"), kModelDir, 1);
  ASSERT_TRUE(node.parsed);
  const auto errors = linesOf(log, prism::kLogError, prism::kTagPrism);
  // An assertion, because the next check takes the first eight elements and would run past the end
  // of a shorter list.
  ASSERT_EQ(errors.size(), 22u);  // 4 + 3 + 3 x 5 missing or empty paths
  // A missing element gives "is None!", one without text gives "parse single model". Paths are
  // read in the order Encoder, Unet, UnetStatic, Decoder, TimestepEmbed. The first model sets only
  // Encoder and gives four lines, the second sets Unet and TimestepEmbed and gives three, and the
  // eighth line opens the third model, which sets none.
  EXPECT_THAT(std::vector<std::string>(errors.begin(), errors.begin() + 8),
              ElementsAre("Tag[Unet] is None!", "Tag[UnetStatic] is None!", "parse single model[Decoder] error!",
                          "Tag[TimestepEmbed] is None!", "Tag[Encoder] is None!", "Tag[UnetStatic] is None!",
                          "Tag[Decoder] is None!", "Tag[Encoder] is None!"));
  // The error lines are the whole log, so level 1 writes no debug or timer line under any tag.
  EXPECT_EQ(log.lines().size(), errors.size());
}

TEST(ParseLog, TextDetectionStringsReportMissingElements) {
  LogCapture log;
  KPrismXmlNode node(fixture("ocd_rules.xml"), kModelDir, 1);
  ASSERT_TRUE(node.parsed);
  EXPECT_THAT(linesOf(log, prism::kLogError, prism::kTagPrism), ElementsAre("Tag[PlatformModel] is None!"));
}

TEST(ParseLog, TimersPrintFromLevelThree) {
  LogCapture log;
  // Level 3 lies between the two: timers print but debug lines do not. All six sections are timed
  // even though this file leaves sections out.
  KPrismXmlNode node(fixture("bypass_only.xml"), kModelDir, 3);
  ASSERT_TRUE(node.parsed);
  EXPECT_THAT(linesOf(log, prism::kLogDebug, prism::kTagPrism), IsEmpty());
  EXPECT_EQ(linesOf(log, prism::kLogInfo, prism::kTagProfiler).size(), 12u);  // six starts, six costs
}

TEST(SelectSharpParamLog, MatchIsLoggedAtLevelFourOnly) {
  // Both nodes are built before the capture starts, so their parsing lines stay out of it and only
  // the selection is recorded. They differ in level alone.
  auto quiet = parse("sharp_inherit.xml", 3);
  auto verbose = parse("sharp_inherit.xml", 4);
  LogCapture log;
  quiet->SelectSharpParam(7.0f);
  EXPECT_THAT(log.texts(), IsEmpty());
  verbose->SelectSharpParam(7.0f);
  verbose->SelectSharpParam(12.0f);  // no match: no line
  // The index counts from 0, so "1th" is the second record, whose range of 5 to 10 holds 7.
  EXPECT_THAT(log.texts(), ElementsAre("Use [1th] sharp, zoom = 7.000000, zoomrange=[5.000000, 10.000000]"));
}

}  // namespace
