/*
 * Turns an XML file into the parameter fields of one node object while that object is being
 * constructed. ParseXml loads the document, points root at its first element and runs the section
 * parsers one after another; each finds its own section under root and returns at once if the
 * section is absent, leaving the field defaults in force. Repeated elements are appended to
 * vectors in file order. The section parsers read root without a check, so they can run only from
 * within ParseXml. Once parsing is done, SelectSharpParam picks a sharpening record for a frame's
 * zoom.
 */
#include "kezo_prism_xml_node.h"

#include <tinyxml2.h>

#include <cstdio>
#include <cstdlib>

#include "kezo_log.h"
#include "util/log.h"
#include "util/node_log.h"
#include "util/trace.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Equals 524 x 1024 x 1024. Stands in for IonMemSize when an SDInfo or GanInfo element does not
// give one.
constexpr int kDefaultIonMemSize = 549453824;
const char* const kProfilerLabel = "Prism  *********************************** ";

// The text of an element whose first child node is text, else null. (Newer
// tinyxml2 GetText() also looks past leading comments.)
const char* ElementText(const XMLElement* element) {
  const tinyxml2::XMLNode* first = element->FirstChild();
  // An empty element has no first child, and one that opens with a nested element or a comment has
  // a first child that is not text. Both give null, which the callers treat like a missing
  // element.
  return first != nullptr && first->ToText() != nullptr ? first->Value() : nullptr;
}

// Child texts convert like atoi/atof: a text that is not a number reads as 0.
// strtol/strtod give the same values without atoi's undefined overflow.
int ChildInt(const XMLElement* parent, const char* name, int value) {
  const XMLElement* child = parent->FirstChildElement(name);
  const char* text = child != nullptr ? ElementText(child) : nullptr;
  // A missing or empty element keeps the caller's default, whereas a text such as "abc" goes on to
  // the conversion and yields 0.
  if (text == nullptr) return value;
  // Conversion stops at the first character that does not belong to a decimal integer, so "12.7"
  // gives 12.
  return static_cast<int>(std::strtol(text, nullptr, 10));
}

// Follows the same default rule as ChildInt: only a missing element or one without leading text
// returns the passed value.
float ChildFloat(const XMLElement* parent, const char* name, float value) {
  const XMLElement* child = parent->FirstChildElement(name);
  const char* text = child != nullptr ? ElementText(child) : nullptr;
  if (text == nullptr) return value;
  return static_cast<float>(std::strtod(text, nullptr));
}

// Attributes are scanned into the default, so one that does not scan keeps it.
// (tinyxml2's own queries would also take hexadecimal.)
int AttrInt(const XMLElement* element, const char* name, int value) {
  const char* text = element->Attribute(name);
  // A failed scan writes nothing, so "on" keeps the default while "2x" gives 2. The same "on" as a
  // child text would have read as 0.
  if (text != nullptr) std::sscanf(text, "%d", &value);
  return value;
}

float AttrFloat(const XMLElement* element, const char* name, float value) {
  const char* text = element->Attribute(name);
  if (text != nullptr) std::sscanf(text, "%f", &value);
  return value;
}

}  // namespace

// The two pointers in sdParam refer to members of this very object, so the node has to stay where
// it was built and outlive whatever uses sdParam. The level is stored before ParseXml because the
// parsers log with it.
KPrismXmlNode::KPrismXmlNode(const std::string& xmlPath, const std::string& modelPath, int level) {
  sdParam.cnrParam = &cnrParam;
  sdParam.sharpParam = &defaultSharpParam;
  logLevel = level;
  ParseXml(xmlPath, modelPath);
}

KPrismXmlNode::~KPrismXmlNode() = default;

// With ranges [0, 20) and [20, 100) a zoom of 20 selects the second record; where ranges overlap,
// the earlier one wins. The result points into sharpParams or at a member, so it is valid only
// while this node lives and the vector is not changed.
const SharpParam* KPrismXmlNode::SelectSharpParam(float uiZoom) const {
  for (size_t i = 0; i < sharpParams.size(); ++i) {
    const SharpParam& record = sharpParams[i];
    if (record.MinUIZoom <= uiZoom && uiZoom < record.MaxUIZoom) {
      PRISM_LOGD(logLevel, "Use [%dth] sharp, zoom = %f, zoomrange=[%f, %f]", static_cast<int>(i), uiZoom,
                 record.MinUIZoom, record.MaxUIZoom);
      return &record;
    }
  }
  return &defaultSharpParam;
}

void KPrismXmlNode::ParseXml(const std::string& xmlPath, const std::string& modelPath) {
  PRISM_LOGD(logLevel, "Parse xml %s", xmlPath.c_str());
  // PRESERVE_WHITESPACE keeps blanks and line breaks inside a text, so a model path must sit tight
  // against its tags. Numbers do not suffer, since strtol and strtod skip leading white space. The
  // first argument has entities decoded.
  XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  const tinyxml2::XMLError ret = doc.LoadFile(xmlPath.c_str());
  if (ret != tinyxml2::XML_SUCCESS) {
    __k_android_log_print(prism::kLogError, prism::kTagCommon, "Error=%s ErrorID=%d (0x%x) Line number=%d",
                          doc.ErrorName(), static_cast<int>(ret), static_cast<unsigned>(ret), doc.ErrorLineNum());
    PRISM_LOGD(logLevel, "Load xml file %s not success, retCode = %d!", xmlPath.c_str(), static_cast<int>(ret));
    // Leaves parsed false and every field at its default; the owner has to test parsed, as nothing
    // is thrown here.
    return;
  }
  // Skips the XML declaration and leading comments. The name of the root element is not checked.
  root = doc.FirstChildElement();
  if (root == nullptr) return;

  // Each timer below lives in a block of its own, so that it ends with its section and measures
  // nothing else.
  const std::string label = kProfilerLabel;
  {
    prism::TimeProfier timer(label + "ParseSDXmlInfo", logLevel);
    ParseSDXmlInfo(modelPath);
  }
  {
    prism::TimeProfier timer(label + "ParseGanXmlInfo", logLevel);
    ParseGanXmlInfo(modelPath);
  }
  {
    prism::TimeProfier timer(label + "ParseOcdXmlInfo", logLevel);
    ParseOcdXmlInfo();
  }
  {
    prism::TimeProfier timer(label + "ParseSharpXmlInfo", logLevel);
    ParseSharpXmlInfo();
  }
  {
    prism::TimeProfier timer(label + "ParseCnrXmlInfo", logLevel);
    ParseCnrXmlInfo();
  }
  {
    prism::TimeProfier timer(label + "ParseSpecialSceneXmlInfo", logLevel);
    ParseSpecialSceneXmlInfo();
  }
  ByPass = ChildInt(root, "ByPass", ByPass);
  // An absent element means true. The text must be a number: any that converts to non-zero gives
  // true, but the word "true" reads as 0 and therefore gives false.
  UseModifyOutSize = ChildInt(root, "UseModifyOutSize", 1) != 0;
  // Set last, after all sections have been visited. A file whose sections are all absent still
  // counts as parsed.
  parsed = true;
  // The document dies with this scope; no pointer into it may stay.
  root = nullptr;
}

// Joins the model directory and the element's text with a slash: "/models" and "enc.bin" become
// "/models/enc.bin". A missing or empty tag is logged and leaves target as it was, without
// stopping the parse, and whether the file exists is not looked at here.
void KPrismXmlNode::ParseModelPath(const XMLElement* element, std::string& target, const std::string& modelPath,
                                   const char* tag) {
  const XMLElement* child = element->FirstChildElement(tag);
  if (child == nullptr) {
    PRISM_LOGE(logLevel, "Tag[%s] is None!", tag);
  } else if (ElementText(child) == nullptr) {
    PRISM_LOGE(logLevel, "parse single model[%s] error!", tag);
  } else {
    target = modelPath + "/" + ElementText(child);
  }
  PRISM_LOGD(logLevel, "[%s] %s", tag, target.c_str());
}

// Every value falls back to what the passed condition already holds, so the defaults are those of
// SceneCondition and a partly filled element is valid. Minimum and maximum are stored as read,
// without checking their order.
void KPrismXmlNode::ParseCondition(const XMLElement* element, SceneCondition& c) {
  c.InputMin = ChildFloat(element, "InputMin", c.InputMin);
  c.InputMax = ChildFloat(element, "InputMax", c.InputMax);
  c.OutputMin = ChildFloat(element, "OutputMin", c.OutputMin);
  c.OutputMax = ChildFloat(element, "OutputMax", c.OutputMax);
  c.MinDigitalZoom = ChildFloat(element, "MinDigitalZoom", c.MinDigitalZoom);
  c.MaxDigitalZoom = ChildFloat(element, "MaxDigitalZoom", c.MaxDigitalZoom);
  c.MinUIZoom = ChildFloat(element, "MinUIZoom", c.MinUIZoom);
  c.MaxUIZoom = ChildFloat(element, "MaxUIZoom", c.MaxUIZoom);
  c.MinISO = ChildFloat(element, "MinISO", c.MinISO);
  c.MaxISO = ChildFloat(element, "MaxISO", c.MaxISO);
  c.MinLuxindex = ChildFloat(element, "MinLuxindex", c.MinLuxindex);
  c.MaxLuxindex = ChildFloat(element, "MaxLuxindex", c.MaxLuxindex);
  c.ProcTypeType = ChildInt(element, "ProcTypeType", c.ProcTypeType);
  c.Overlap = ChildInt(element, "Overlap", c.Overlap);
  c.FusionEnable = ChildInt(element, "FusionEnable", c.FusionEnable);
  c.BlockXNum = ChildInt(element, "BlockXNum", c.BlockXNum);
  c.BlockYNum = ChildInt(element, "BlockYNum", c.BlockYNum);
  // One element feeds two fields: its text is the type and its "use" attribute the switch. An
  // element with the attribute but no text therefore changes the switch and keeps the type.
  c.colorFix.type = ChildInt(element, "ColorFixType", c.colorFix.type);
  if (const XMLElement* colorFix = element->FirstChildElement("ColorFixType")) {
    c.colorFix.use = AttrInt(colorFix, "use", c.colorFix.use);
  }
  // This element is read through its attributes alone, and its thresholds are taken over even when
  // "use" is 0.
  if (const XMLElement* pepperSalt = element->FirstChildElement("RemovePepperSalt")) {
    c.pepperSalt.use = AttrInt(pepperSalt, "use", c.pepperSalt.use);
    c.pepperSalt.LuxHighThr = AttrFloat(pepperSalt, "LuxHighThr", c.pepperSalt.LuxHighThr);
    c.pepperSalt.LuxLowThr = AttrFloat(pepperSalt, "LuxLowThr", c.pepperSalt.LuxLowThr);
    c.pepperSalt.HighDiffThr = AttrFloat(pepperSalt, "HighDiffThr", c.pepperSalt.HighDiffThr);
    c.pepperSalt.LowDiffThr = AttrFloat(pepperSalt, "LowDiffThr", c.pepperSalt.LowDiffThr);
  }
  PRISM_LOGD(logLevel, "proctype = %d, overlap = %d, fusion = %d, blockXnum = %d, blockYnum = %d", c.ProcTypeType,
             c.Overlap, c.FusionEnable, c.BlockXNum, c.BlockYNum);
  PRISM_LOGD(logLevel, "net input scale:    [%.4f, %.4f]", c.InputMin, c.InputMax);
  PRISM_LOGD(logLevel, "net output scale:   [%.4f, %.4f]", c.OutputMin, c.OutputMax);
  PRISM_LOGD(logLevel, "digitalzoom:        [%.4f, %.4f]", c.MinDigitalZoom, c.MaxDigitalZoom);
  PRISM_LOGD(logLevel, "ui-zoom:            [%.4f, %.4f]", c.MinUIZoom, c.MaxUIZoom);
  PRISM_LOGD(logLevel, "iso:                [%.4f, %.4f]", c.MinISO, c.MaxISO);
  PRISM_LOGD(logLevel, "luxindex:           [%.4f, %.4f]", c.MinLuxindex, c.MaxLuxindex);
  PRISM_LOGD(logLevel, "colorfix:           [%d, %d]", c.colorFix.use, c.colorFix.type);
}

void KPrismXmlNode::ParseSDXmlInfo(const std::string& modelPath) {
  const XMLElement* section = root->FirstChildElement("SDModule");
  if (section == nullptr) return;
  // These two defaults apply only when the section exists; without it sdParam keeps its own
  // initial values.
  sdParam.InferenceType = ChildInt(section, "InferenceType", 7);
  sdParam.sessnum = ChildInt(section, "sessnum", 1);
  for (const XMLElement* e = section->FirstChildElement("SDInfo"); e != nullptr; e = e->NextSiblingElement("SDInfo")) {
    SDModelInfo m;
    // The fallback id is the record's position, so a third record without an id gets 2. Duplicates
    // are not detected: if the first record says 1 and the second says nothing, both end up with
    // 1.
    m.id = AttrInt(e, "id", static_cast<int>(sdParam.models.size()));
    m.ObjectType = ChildInt(e, "ObjectType", 0);
    m.AlphaProdT = ChildFloat(e, "AlphaProdT", m.AlphaProdT);
    m.AlphaProdTPrev = ChildFloat(e, "AlphaProdTPrev", m.AlphaProdTPrev);
    m.Timestep = ChildInt(e, "Timestep", m.Timestep);
    m.EncoderScalingFactor = ChildFloat(e, "EncoderScalingFactor", m.EncoderScalingFactor);
    m.DecoderScalingFactor = ChildFloat(e, "DecoderScalingFactor", m.DecoderScalingFactor);
    m.ResizeScale = ChildFloat(e, "ResizeScale", m.ResizeScale);
    // Falls back to the ResizeScale read on the line before, so these two must stay in this order.
    // A ResizeScale of 2.0 with no NetUpResizeScale gives 2.0 for both.
    m.NetUpResizeScale = ChildFloat(e, "NetUpResizeScale", m.ResizeScale);
    m.UseEncoderSample = ChildInt(e, "UseEncoderSample", m.UseEncoderSample);
    m.VarianceType = ChildInt(e, "VarianceType", m.VarianceType);
    m.EncoderIonMemSize = ChildInt(e, "EncoderIonMemSize", m.EncoderIonMemSize);
    m.DecoderIonMemSize = ChildInt(e, "DecoderIonMemSize", m.DecoderIonMemSize);
    m.UnetIonMemSize = ChildInt(e, "UnetIonMemSize", m.UnetIonMemSize);
    m.IonMemSize = ChildInt(e, "IonMemSize", kDefaultIonMemSize);
    // Has to run before the colour-fix switch is forced on, because it reads the "use" attribute
    // of ColorFixType and would otherwise overwrite the forced value.
    ParseCondition(e, m.condition);
    // The diffusion flow always colour-fixes its tiles.
    m.condition.colorFix.use = 1;
    PRISM_LOGD(logLevel, "SD Open colorfix:        [%d, %d]", 1, m.condition.colorFix.type);
    PRISM_LOGD(logLevel, "SD id = %d, timestep : %d, alpha_prod_t = %f, alpha_prod_t_prev = %f", m.id, m.Timestep,
               m.AlphaProdT, m.AlphaProdTPrev);
    PRISM_LOGD(logLevel, "SD encoder_scaling_factor = %f, variance_type = %d", m.EncoderScalingFactor, m.VarianceType);
    PRISM_LOGD(logLevel, "SD decoder_scaling_factor = %f, variance_type = %d", m.DecoderScalingFactor, m.VarianceType);
    PRISM_LOGD(logLevel, "SD use_encoder_sample = %d, variance_type = %d, resizeScale = %f, netUpResizeScale = %f",
               m.UseEncoderSample, m.VarianceType, m.ResizeScale, m.NetUpResizeScale);
    // A missing path is only logged, and the record is still appended with that path unset.
    ParseModelPath(e, m.Encoder, modelPath, "Encoder");
    ParseModelPath(e, m.Unet, modelPath, "Unet");
    ParseModelPath(e, m.UnetStatic, modelPath, "UnetStatic");
    ParseModelPath(e, m.Decoder, modelPath, "Decoder");
    ParseModelPath(e, m.TimestepEmbed, modelPath, "TimestepEmbed");
    sdParam.models.push_back(m);
    PRISM_LOGD(logLevel, "inferenceType = %d, ION: encoder = %d, decoder = %d, unet = %d, share = %d, sessnum = %d",
               sdParam.InferenceType, m.EncoderIonMemSize, m.DecoderIonMemSize, m.UnetIonMemSize, m.IonMemSize,
               sdParam.sessnum);
  }
}

// Mirrors the SD section with a single model path per record. Here the colour-fix switch stays as
// ParseCondition read it instead of being forced to 1.
void KPrismXmlNode::ParseGanXmlInfo(const std::string& modelPath) {
  const XMLElement* section = root->FirstChildElement("GanModule");
  if (section == nullptr) return;
  ganParam.InferenceType = ChildInt(section, "InferenceType", 7);
  ganParam.sessnum = ChildInt(section, "sessnum", 1);
  for (const XMLElement* e = section->FirstChildElement("GanInfo"); e != nullptr;
       e = e->NextSiblingElement("GanInfo")) {
    GanModelInfo m;
    m.id = AttrInt(e, "id", static_cast<int>(ganParam.models.size()));
    m.AddInput = ChildInt(e, "AddInput", m.AddInput);
    m.RawBayer = ChildInt(e, "RawBayer", m.RawBayer);
    m.ResizeScale = ChildFloat(e, "ResizeScale", m.ResizeScale);
    // Uses the scale just read as its default, so ResizeScale must be read first.
    m.NetUpResizeScale = ChildFloat(e, "NetUpResizeScale", m.ResizeScale);
    m.IonMemSize = ChildInt(e, "IonMemSize", kDefaultIonMemSize);
    m.GanIonMemSize = ChildInt(e, "GanIonMemSize", m.GanIonMemSize);
    ParseCondition(e, m.condition);
    PRISM_LOGD(logLevel,
               "id = %d, ResizeScale = %f, netUpResizeScale = %f, addInput = %d, rawBayer = %d, ion: %d, share: %d",
               m.id, m.ResizeScale, m.NetUpResizeScale, m.AddInput, m.RawBayer, m.GanIonMemSize, m.IonMemSize);
    ParseModelPath(e, m.Gan, modelPath, "Gan");
    ganParam.models.push_back(m);
  }
  PRISM_LOGD(logLevel, "inferenceType = %d, model num = %d, sessnum = %d", ganParam.InferenceType,
             static_cast<int>(ganParam.models.size()), ganParam.sessnum);
}

void KPrismXmlNode::ParseOcdXmlInfo() {
  const XMLElement* section = root->FirstChildElement("Ocd");
  if (section == nullptr) return;
  OcdConfig& ocd = ocdConfig;
  ocd.PlatformType = ChildInt(section, "PlatformType", ocd.PlatformType);
  ocd.EnableRotate = ChildInt(section, "EnableRotate", ocd.EnableRotate);
  for (const XMLElement* e = section->FirstChildElement("ConfSelectCondition"); e != nullptr;
       e = e->NextSiblingElement("ConfSelectCondition")) {
    OcdConfSelect rule;
    rule.MinUIZoom = ChildFloat(e, "MinUIZoom", 19.9f);
    rule.MaxUIZoom = ChildFloat(e, "MaxUIZoom", 1000.0f);
    rule.ConfTh = ChildFloat(e, "ConfTh", 0.6f);
    // The word threshold follows the general one unless given: a rule with only ConfTh 0.5 gets
    // 0.5 for both, and a rule with neither gets 0.6 for both.
    rule.SpeWordConfTh = ChildFloat(e, "SpeWordConfTh", rule.ConfTh);
    ocd.confSelect.push_back(rule);
  }
  // Taken as written, without the model directory: the model path names a directory of its own.
  auto readText = [&](const char* tag, std::string& target) {
    const XMLElement* child = section->FirstChildElement(tag);
    if (child == nullptr) {
      PRISM_LOGE(logLevel, "Tag[%s] is None!", tag);
    } else if (ElementText(child) == nullptr) {
      PRISM_LOGE(logLevel, "parse single model[%s] error!", tag);
    } else {
      target = ElementText(child);
    }
  };
  readText("ModelPath", ocd.ModelPath);
  readText("PlatformModel", ocd.PlatformModel);
  PRISM_LOGD(logLevel, "PlatformType = %d, PlatformModel = %s, ModelPath = %s", ocd.PlatformType,
             ocd.PlatformModel.c_str(), ocd.ModelPath.c_str());
  for (size_t i = 0; i < ocd.confSelect.size(); ++i) {
    const OcdConfSelect& rule = ocd.confSelect[i];
    PRISM_LOGD(logLevel, "%dth, confTh: %f, UIZoom [%f, %f]", static_cast<int>(i), rule.ConfTh, rule.MinUIZoom,
               rule.MaxUIZoom);
  }
}

// Builds the list that SelectSharpParam searches. A single working record is filled from the
// section, changed by each SpecialScene in turn and copied into the list after each change.
void KPrismXmlNode::ParseSharpXmlInfo() {
  const XMLElement* section = root->FirstChildElement("Sharp");
  if (section == nullptr) return;
  sharpUse = AttrInt(section, "use", sharpUse);
  SharpParam w;
  w.SharpType = ChildInt(section, "SharpType", 1);
  // Sharpening starts switched off; a SpecialScene has to set "use" itself to turn it on.
  w.use = 0;
  w.reserved = 1;
  w.BlurRadius = ChildInt(section, "BlurRadius", 5);
  w.UsmAlpha = ChildFloat(section, "UsmAlpha", 1.5f);
  w.UsmBeta = ChildFloat(section, "UsmBeta", -0.5f);
  w.UsmGamma = ChildFloat(section, "UsmGamma", 0.0f);
  w.MinUIZoom = 0.0f;
  w.MaxUIZoom = 90000.0f;
  PRISM_LOGD(logLevel, "use = %d, SharpType = %d, BlurRadius = %d, usmAlpha = %f, usmBeta = %f, usmGamma = %f",
             sharpUse, w.SharpType, w.BlurRadius, w.UsmAlpha, w.UsmBeta, w.UsmGamma);
  // Each record starts from the one before it.
  for (const XMLElement* e = section->FirstChildElement("SpecialScene"); e != nullptr;
       e = e->NextSiblingElement("SpecialScene")) {
    w.use = ChildInt(e, "use", w.use);
    w.SharpType = ChildInt(e, "SharpType", w.SharpType);
    w.BlurRadius = ChildInt(e, "BlurRadius", w.BlurRadius);
    w.UsmAlpha = ChildFloat(e, "UsmAlpha", w.UsmAlpha);
    w.UsmBeta = ChildFloat(e, "UsmBeta", w.UsmBeta);
    w.UsmGamma = ChildFloat(e, "UsmGamma", w.UsmGamma);
    // Because values carry over, a scene should state both ends of its range. If the first ends at
    // 20 and the second gives only MinUIZoom 20, the second becomes [20, 20), which matches no
    // zoom.
    w.MinUIZoom = ChildFloat(e, "MinUIZoom", w.MinUIZoom);
    w.MaxUIZoom = ChildFloat(e, "MaxUIZoom", w.MaxUIZoom);
    PRISM_LOGD(logLevel,
               "use = %d, SharpType = %d, Zoom=[%f, %f], BlurRadius = %d, usmAlpha = %f, usmBeta = %f, usmGamma = %f",
               w.use, w.SharpType, w.MinUIZoom, w.MaxUIZoom, w.BlurRadius, w.UsmAlpha, w.UsmBeta, w.UsmGamma);
    sharpParams.push_back(w);
  }
  // With no SpecialScene the working record still holds the section's values, so one record with
  // "use" 0 covers zooms from 0 up to 90000.
  if (sharpParams.empty()) sharpParams.push_back(w);
}

// sdParam.cnrParam points at this same structure, so values read here reach the SD parameters
// without a copy.
void KPrismXmlNode::ParseCnrXmlInfo() {
  const XMLElement* section = root->FirstChildElement("CNR");
  if (section == nullptr) return;
  cnrParam.use = AttrInt(section, "use", cnrParam.use);
  cnrParam.BlurRadius = ChildInt(section, "BlurRadius", cnrParam.BlurRadius);
  PRISM_LOGD(logLevel, "use = %d, BlurRadius = %d", cnrParam.use, cnrParam.BlurRadius);
}

void KPrismXmlNode::ParseSpecialSceneXmlInfo() {
  const XMLElement* section = root->FirstChildElement("SpecialScenes");
  if (section == nullptr) return;
  use = AttrInt(section, "use", use);
  MiniTextNeglect = ChildInt(section, "MiniTextNeglect", MiniTextNeglect);
  UseSeg = ChildInt(section, "UseSeg", UseSeg);
  UseSegZoomRatio = ChildFloat(section, "UseSegZoomRatio", UseSegZoomRatio);
  UseWordDetect = ChildInt(section, "UseWordDetect", UseWordDetect);
  UseWordDetectZoomRatio = ChildFloat(section, "UseWordDetectZoomRatio", UseWordDetectZoomRatio);

  // The index serves the log lines only; the position in the vector is what keeps file order.
  int index = 0;
  for (const XMLElement* e = section->FirstChildElement("SpecialScene"); e != nullptr;
       e = e->NextSiblingElement("SpecialScene"), ++index) {
    // A fresh record for each element: unlike the sharpening scenes, nothing carries over from the
    // one before.
    SpecialSceneRecord r;
    r.MinSize = ChildInt(e, "MinSize", r.MinSize);
    r.MaxSize = ChildInt(e, "MaxSize", r.MaxSize);
    r.MinISO = ChildInt(e, "MinISO", r.MinISO);
    r.MaxISO = ChildInt(e, "MaxISO", r.MaxISO);
    r.MinLuxIndex = ChildInt(e, "MinLuxIndex", r.MinLuxIndex);
    r.MaxLuxIndex = ChildInt(e, "MaxLuxIndex", r.MaxLuxIndex);
    r.NormalizeWidth = ChildInt(e, "NormalizeWidth", r.NormalizeWidth);
    r.NormalizeHeight = ChildInt(e, "NormalizeHeight", r.NormalizeHeight);
    r.ContentRatio = ChildFloat(e, "ContentRatio", r.ContentRatio);
    r.UseCls = ChildInt(e, "UseCls", r.UseCls);
    r.MinUIZoom = ChildFloat(e, "MinUIZoom", r.MinUIZoom);
    r.MaxUIZoom = ChildFloat(e, "MaxUIZoom", r.MaxUIZoom);
    r.SceneType = ChildInt(e, "SceneType", r.SceneType);
    r.ProcType = ChildInt(e, "ProcType", r.ProcType);
    PRISM_LOGD(logLevel, "%dth, obj: %d, proc: %d, size[%d, %d], iso[%d, %d], luxindex[%d, %d] uizoom[%f, %f]", index,
               r.SceneType, r.ProcType, r.MinSize, r.MaxSize, r.MinISO, r.MaxISO, r.MinLuxIndex, r.MaxLuxIndex,
               r.MinUIZoom, r.MaxUIZoom);
    specialScenes.push_back(r);
  }

  index = 0;
  for (const XMLElement* e = section->FirstChildElement("NetSelectCondition"); e != nullptr;
       e = e->NextSiblingElement("NetSelectCondition"), ++index) {
    NetSelectRecord r;
    // A condition that names no range applies to zooms from 50 to 1000 with select type 1. If the
    // section has no such element, netSelects stays empty.
    r.MinUIZoom = ChildFloat(e, "MinUIZoom", 50.0f);
    r.MaxUIZoom = ChildFloat(e, "MaxUIZoom", 1000.0f);
    r.SelectType = ChildInt(e, "SelectType", 1);
    PRISM_LOGD(logLevel, "%dth, selectType: %d, UIZoom [%f, %f]", index, r.SelectType, r.MinUIZoom, r.MaxUIZoom);
    netSelects.push_back(r);
  }
}
