// Text detection: the loader of the text-detection library and the node that
// runs one detection on the NV21 work image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/kezo_image.h"
#include "kezo_abstract_node.h"
#include "kezo_prism_config.h"
#include "util/memory_allocator.h"

struct OcdBox {
  int32_t x0, y0, x1, y1;  // inclusive corners
};

// Shared by the text-detection task and the flow selection.
struct OcdIo {
  const OcdConfig* config = nullptr;
  std::vector<OcdBox> boxes;
  int32_t rotation = 0;
};

struct OcrInitParam {
  const char* modelDir;
  const char* platformModel;
  int32_t platformType;
  int32_t threadNumsNPU;
  int32_t powerNPU;
  int32_t voltageCorner;
  int32_t threadNumsVcap;
  int32_t powerVCAP;
  int32_t reserved;
};
static_assert(sizeof(OcrInitParam) == 48 && offsetof(OcrInitParam, platformType) == 16 &&
                  offsetof(OcrInitParam, reserved) == 40,
              "OcrInitParam layout");

struct OcrDetResult {
  int32_t errorCode;
  int32_t count;
  int32_t* points;  // eight per box: x1, y1, x2, y2, x3, y3, x4, y4
  float* detScores;
};
static_assert(sizeof(OcrDetResult) == 24 && offsetof(OcrDetResult, points) == 8 &&
                  offsetof(OcrDetResult, detScores) == 16,
              "OcrDetResult layout");

// The process-wide table of "libocr.so", opened on first use; the wrappers
// give fixed failures while it is not loaded.
class KOcrLib {
 public:
  static KOcrLib* Get();
  static int InitNetWithPath(const OcrInitParam& param);
  static OcrDetResult* RunDetect(const KImage* image);
  static void DetResultsRelease(OcrDetResult* result);
  static void Release();
  ~KOcrLib();

 private:
  KOcrLib();
  // The library declares its records with types of its own: untyped pointers
  // cross the boundary.
  int (*initNetWithPath_)(const void*) = nullptr;
  int (*release_)() = nullptr;
  void* (*runDetect_)(const void*) = nullptr;
  int (*detResultsRelease_)(void*) = nullptr;
  void* library_ = nullptr;
  bool loaded_ = false;
};

class KOcdNode : public AbstractPrismNode {
 public:
  KOcdNode(KPrismDumpInfo* dumpInfo, OcdIo* io, int logLevel);
  ~KOcdNode() override;

  // Initialises the network, detects on `image` (rotated by io->rotation when
  // enableRotate is 1), keeps boxes scoring at least `threshold`, releases it.
  int Process(const KImage* image, int enableRotate, float threshold);
  // Into the rotation buffer; orientations other than 90, 180 and 270 copy.
  int RotateImage(const KImage* src, KImage* dst, int angle, int logLevel);
  void DumpInput(const KImage* image);

 private:
  OcdIo* io_ = nullptr;
  prism::DmaBuffer rotation_;
};
