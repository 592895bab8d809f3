// Scene perception: the record exchanged with the scene-perception library,
// the loader of that library and the node that runs one pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/kezo_image.h"
#include "kezo_abstract_node.h"

struct SpeClassResult {
  int32_t type;  // 2 result A, 1 result B
  int32_t count;
  int32_t* flags;
  float* confs;
};

struct SpeWordResult {
  int32_t reserved;
  int32_t count;
  float* confs;
  int32_t* boxes;  // x0, y0, x1, y1 per word
};

// Exchanged with the library in this exact layout. Blocks handed over: create
// (byte 0), init (112), process (192), words (472), segmentation (912),
// classification A (1048) and B (1136).
struct SpeInfo {
  uint64_t reserved0;
  const char* confPath;
  const char* dataDir;
  const char* moduleName;
  const char* optionString;
  int32_t logLevel;
  uint8_t reserved1[68];
  int32_t algoMode;  // 4 classification, 0 segmentation, 8 word detection
  int32_t initWidth;
  int32_t initHeight;
  int32_t initFormat;
  uint8_t reserved2[64];
  int32_t devRotation;
  int32_t procWidth;
  int32_t procHeight;
  int32_t reserved3;
  KImage image;
  uint8_t reserved4[192];
  int32_t requestMask;  // 2 classification, 32 segmentation, 1 words
  int32_t reserved5;
  SpeWordResult words;
  uint8_t reserved6[416];
  uint8_t segHead[8];
  KImage mask;  // one class byte per pixel: 12 people, 21 water
  uint8_t reserved7[64];
  SpeClassResult clsA;
  uint8_t reserved8[64];
  SpeClassResult clsB;
  uint8_t reserved9[64];
};

static_assert(sizeof(SpeInfo) == 1224, "SpeInfo layout");
static_assert(offsetof(SpeInfo, confPath) == 8 && offsetof(SpeInfo, logLevel) == 40, "SpeInfo create block");
static_assert(offsetof(SpeInfo, algoMode) == 112 && offsetof(SpeInfo, initFormat) == 124, "SpeInfo init block");
static_assert(offsetof(SpeInfo, devRotation) == 192 && offsetof(SpeInfo, image) == 208, "SpeInfo process block");
static_assert(offsetof(SpeInfo, requestMask) == 464 && offsetof(SpeInfo, words) == 472, "SpeInfo words");
static_assert(offsetof(SpeInfo, segHead) == 912 && offsetof(SpeInfo, mask) == 920, "SpeInfo segmentation");
static_assert(offsetof(SpeInfo, clsA) == 1048 && offsetof(SpeInfo, clsB) == 1136, "SpeInfo classification");

constexpr uint32_t kSpeResultClassification = 0x20100;
constexpr uint32_t kSpeResultSegmentation = 0x20101;
constexpr uint32_t kSpeResultWords = 0x20105;

// The process-wide table of "libkezo_spe.so", opened on first use. The wrappers
// give fixed failures (null, or 6) while the library is not loaded.
class KSpeLib {
 public:
  using CreateFn = void* (*)(const void*);
  using SetDebugLevelFn = int (*)(void*, int);
  using SetParamFn = int (*)(void*, uint32_t, void*);
  using GetParamFn = int (*)(void*, uint32_t, void*);
  using InitFn = int (*)(void*, const void*);
  using ProcessFn = int (*)(void*, const void*);
  using HandleFn = int (*)(void*);
  using VersionFn = const void* (*)();

  // The loaded table, or null when the library or one of its symbols is missing.
  static KSpeLib* Get();

  static void* Create(const void* createBlock);
  static int Init(void* handle, const void* initBlock);
  static int Process(void* handle, const void* processBlock);
  static int GetParam(void* handle, uint32_t id, void* block);
  static int Uninit(void* handle);
  static int Destroy(void* handle);
  // The library's version text, or null.
  static const char* GetVersion();

  ~KSpeLib();

 private:
  KSpeLib();

  CreateFn create_ = nullptr;
  SetDebugLevelFn setDebugLevel_ = nullptr;
  SetParamFn setParam_ = nullptr;
  GetParamFn getParam_ = nullptr;
  InitFn init_ = nullptr;
  ProcessFn process_ = nullptr;
  HandleFn abort_ = nullptr;
  HandleFn uninit_ = nullptr;
  HandleFn destroy_ = nullptr;
  HandleFn getLastError_ = nullptr;
  VersionFn getVersion_ = nullptr;
  void* library_ = nullptr;
  bool loaded_ = false;
};

// One pass of the library: creates and initialises an engine on construction,
// runs it, fetches the result the request mask names and destroys it again.
class KSpeNode : public AbstractPrismNode {
 public:
  KSpeNode(SpeInfo* record, KPrismDumpInfo* dumpInfo, int logLevel);
  ~KSpeNode() override;

  int Process();
  int GetResult();
  void DumpInput(const KImage* image);
  void LogResult(uint32_t id);

 private:
  SpeInfo* record_ = nullptr;
  void* handle_ = nullptr;
};
