// Plain configuration records filled from the XML configuration file.
// They live inside the configuration node; other nodes hold pointers into them
// and never change them (the flow node's frame fields excepted).
#pragma once

#include <string>
#include <vector>

// Impulse-noise removal of the GAN flow.
struct PepperSaltRecord {
  int use = 0;
  float LuxHighThr = 60.0f;
  float LuxLowThr = 160.0f;
  float HighDiffThr = 20.0f;
  float LowDiffThr = 20.0f;
};

// Colour correction of each network tile: type 1 mean and deviation transfer,
// type 2 wavelet fix.
struct ColorFixRecord {
  int type = 2;
  int use = 0;
  int levels = 5;
};

// Capture ranges (half-open: min <= v < max), tiling and value ranges of one
// model record.
struct SceneCondition {
  float MinDigitalZoom = -1000.0f;
  float MaxDigitalZoom = 1000.0f;
  float MinUIZoom = 0.0f;
  float MaxUIZoom = 1000.0f;
  float MinISO = 0.0f;
  float MaxISO = 1000000.0f;
  float MinLuxindex = 0.0f;
  float MaxLuxindex = 1000000.0f;
  int BlockXNum = 1;
  int BlockYNum = 1;
  int Overlap = 8;
  float InputMin = 0.0f;
  float InputMax = 1.0f;
  float OutputMin = -1.0f;
  float OutputMax = 1.0f;
  int FusionEnable = 0;
  // 0 kKPProcTypeNone, 1 kKPProcTypeOnlyBlock, 2 kKPProcTypeNotBlock.
  int ProcTypeType = 0;
  PepperSaltRecord pepperSalt;
  ColorFixRecord colorFix;
};

// One latent-diffusion model record ("SDInfo").
struct SDModelInfo {
  int id = -1;
  std::string Unet = "/vendor/camera3rd/pxl/tala_prism/tala_prism_base_unet_dynamic.kdnn";
  std::string UnetStatic;
  std::string Decoder = "/vendor/camera3rd/pxl/tala_prism/tala_prism_base_decoder.kdnn";
  std::string Encoder = "/vendor/camera3rd/pxl/tala_prism/tala_prism_base_encoder.kdnn";
  std::string TimestepEmbed = "/vendor/camera3rd/pxl/tala_prism/timestep_embed.bin";
  SceneCondition condition;
  int ObjectType = 0;
  float ResizeScale = 4.8f;
  float NetUpResizeScale = 4.8f;
  int reserved = 1;
  float EncoderScalingFactor = 0.18215f;
  float DecoderScalingFactor = 0.18215f;
  int UseEncoderSample = 1;
  int Timestep = 999;
  float AlphaProdT = 0.0047f;
  float AlphaProdTPrev = 1.0f;
  int EncoderIonMemSize = 75497472;
  int DecoderIonMemSize = 75497472;
  int UnetIonMemSize = 20971520;
  int IonMemSize = 549453824;
  int VarianceType = 1;
};

// One GAN model record ("GanInfo").
struct GanModelInfo {
  int id = -1;
  std::string Gan = "/vendor/camera3rd/pxl/tala_prism/tala_prism_gan.kdnn";
  float ResizeScale = 1.0f;
  float NetUpResizeScale = 1.0f;
  int AddInput = 0;
  int RawBayer = 0;
  int GanIonMemSize = 20971520;
  int IonMemSize = 549453824;
  SceneCondition condition;
};

// The frame's capture values that select a model record.
struct SceneValues {
  float uiZoom = 1.0f;
  float digitalZoom = 1.0f;
  float iso = 1.0f;
  float lux = 1.0f;
};

// One sharpening record, selected by its half-open UI-zoom range.
struct SharpParam {
  int SharpType = 1;
  int use = 0;
  int reserved = 1;
  int BlurRadius = 5;
  float UsmAlpha = 1.5f;
  float UsmBeta = -0.5f;
  float UsmGamma = 0.0f;
  float MinUIZoom = 0.0f;
  float MaxUIZoom = 90000.0f;
};

// Chroma noise reduction settings.
struct CnrParam {
  int reserved = 1;
  int use = 0;
  int BlurRadius = 5;
};

// A caller-supplied shared buffer for the diffusion runtimes; the engine never
// supplies one.
struct SharedIonBuffer {
  void* addr = nullptr;
  int fd = -1;
  int offset = 0;
  int size = 0;
};

// Parameters handed to the latent-diffusion node.
struct _KSDParam_ {
  std::vector<SDModelInfo> models;
  int InferenceType = 7;
  int sessnum = 2;
  const CnrParam* cnrParam = nullptr;
  const SharpParam* sharpParam = nullptr;
  SceneValues sceneValues;
  int reserved = 0;
  // Zeroed by the flow node before it creates the network node.
  int reservedFrame = 0;
  SharedIonBuffer* sharedIonBuffer = nullptr;
};

// Parameters handed to the GAN node.
struct GanParam {
  std::vector<GanModelInfo> models;
  int sessnum = 2;
  int netUpscale = 1;
  int InferenceType = 7;
  SceneValues sceneValues;
  int rawBayer = 0;
  // Zeroed by the flow node before it creates the network node.
  int reservedFrame = 0;
  const SharpParam* sharpParam = nullptr;
};

// One confidence rule of text detection ("ConfSelectCondition"); the defaults
// are those a rule read from an empty element gets.
struct OcdConfSelect {
  float ConfTh = 0.6f;
  float SpeWordConfTh = 0.6f;
  float MinUIZoom = 19.9f;
  float MaxUIZoom = 1000.0f;
};

// Text-detection settings.
struct OcdConfig {
  std::string ModelPath = "/vendor/camera3rd/pxl/tala_ocr";
  std::string PlatformModel = "MTK6989";
  int PlatformType = 1;
  std::vector<OcdConfSelect> confSelect;
  int EnableRotate = 0;
};

enum SpecialSceneType : int {
  kSpecialSceneNone = 0,
  kSpecialSceneAll = 1,
  kSpecialSceneText = 2,
  kSpecialScenePortrait = 3,
  kSpecialSceneMoonOrSun = 4,
  kSpecialSceneFlag = 5,
  kSpecialSceneWater = 6,
};

enum SpecialSceneProcType : int {
  kSpecialSceneProc = 0,
  kSpecialScenePass = 1,
  kSpecialSceneCropFg = 2,
  kSpecialSceneCropFgPass = 3,
};

// One special-scene rule of the flow decision ("SpecialScene" under "SpecialScenes").
struct SpecialSceneRecord {
  int MinSize = -2147483647;
  int MaxSize = 2147483647;
  int MinISO = -2147483647;
  int MaxISO = 2147483647;
  int MinLuxIndex = -2147483647;
  int MaxLuxIndex = 2147483647;
  float MinUIZoom = -1.0f;
  float MaxUIZoom = 1000.0f;
  int NormalizeWidth = 0;
  int NormalizeHeight = 0;
  float ContentRatio = 0.0f;
  int UseCls = 1;
  int SceneType = kSpecialSceneAll;
  int ProcType = kSpecialScenePass;
};

// One entry of the zoom table ("NetSelectCondition"): 1 latent diffusion, 2 GAN.
struct NetSelectRecord {
  int SelectType = 1;
  float MinUIZoom = 50.0f;
  float MaxUIZoom = 1000.0f;
};
