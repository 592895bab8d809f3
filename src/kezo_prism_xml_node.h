// The engine instance's XML configuration, parsed once when the node is built.
#pragma once

#include <string>
#include <vector>

#include "kezo_abstract_node.h"
#include "kezo_prism_config.h"

namespace tinyxml2 {
class XMLElement;
}

class KPrismXmlNode : public AbstractPrismNode {
 public:
  // Both paths are required; the caller checks them. `logLevel` becomes the
  // node's own level: debug lines need 4, errors 1. A file that cannot be
  // loaded or has no root element leaves `parsed` false.
  KPrismXmlNode(const std::string& xmlPath, const std::string& modelPath, int logLevel);
  ~KPrismXmlNode() override;

  // The first sharpening record, in file order, whose half-open UI-zoom range
  // holds `uiZoom`; otherwise the default record, whose `use` is 0.
  const SharpParam* SelectSharpParam(float uiZoom) const;

  // Set only while the file is parsed.
  tinyxml2::XMLElement* root = nullptr;
  CnrParam cnrParam{1, 0, 5};
  // The "use" attribute of "Sharp": logged, read by no decision.
  int sharpUse = 0;
  std::vector<SharpParam> sharpParams;
  const SharpParam defaultSharpParam{};
  std::vector<SpecialSceneRecord> specialScenes;
  // The special-scene switch: the "use" attribute of "SpecialScenes".
  int use = 0;
  int MiniTextNeglect = 0;
  int UseSeg = 0;
  float UseSegZoomRatio = 1000.0f;
  int UseWordDetect = 0;
  float UseWordDetectZoomRatio = 1000.0f;
  std::vector<NetSelectRecord> netSelects;
  _KSDParam_ sdParam;
  GanParam ganParam;
  int ByPass = 0;
  bool UseModifyOutSize = true;
  OcdConfig ocdConfig;
  bool parsed = false;

 private:
  void ParseXml(const std::string& xmlPath, const std::string& modelPath);
  void ParseSDXmlInfo(const std::string& modelPath);
  void ParseGanXmlInfo(const std::string& modelPath);
  void ParseOcdXmlInfo();
  void ParseSharpXmlInfo();
  void ParseCnrXmlInfo();
  void ParseSpecialSceneXmlInfo();
  void ParseModelPath(const tinyxml2::XMLElement* element, std::string& target, const std::string& modelPath,
                      const char* tag);
  void ParseCondition(const tinyxml2::XMLElement* element, SceneCondition& condition);
};
