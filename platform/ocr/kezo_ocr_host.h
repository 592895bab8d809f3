// Host stand-in of the text-detection library: scripted boxes and statuses (or
// the scene file named in KEZO_SCENE_FILE), and a record of the init
// parameters and images it received.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records as the library defines them (little-endian, 64-bit pointers).
typedef struct KezoOcrInitParam {
  const char* modelDir;
  const char* platformModel;
  int32_t platformType;
  int32_t threadNumsNPU;
  int32_t powerNPU;
  int32_t voltageCorner;
  int32_t threadNumsVcap;
  int32_t powerVCAP;
  int32_t reserved;
} KezoOcrInitParam;

typedef struct KezoOcrDetResult {
  int32_t errorCode;
  int32_t count;     // coordinate values: eight per box
  int32_t* points;   // x1, y1, x2, y2, x3, y3, x4, y4 per box
  float* detScores;  // one per box
} KezoOcrDetResult;

// The records cross the boundary as untyped pointers, as the library's callers
// declare them with their own record types.
// `param` is a KezoOcrInitParam.
int KezoOCRInitNetWithPath(const void* param);
int KezoOCRRelease(void);
// `image` is a semi-planar 4:2:0 image descriptor (format, width, height, planes,
// strides); the result is a KezoOcrDetResult.
void* KezoOCRRunDetect(const void* image);
int KezoOCRDetResultsRelease(void* result);

// ---- test controls ----
void kezoOcrHostSetInitStatus(int32_t status);
// `points` holds eight int32 per box.
void kezoOcrHostSetBoxes(const int32_t* points, const float* scores, int32_t boxes, int32_t errorCode);
// Makes the next RunDetect return null.
void kezoOcrHostFailNextDetect(void);
void kezoOcrHostReset(void);
// Called on the detecting thread at the start of every RunDetect, outside the
// library's lock (null: none).
typedef void (*KezoOcrHostHook)(void* user);
void kezoOcrHostSetDetectHook(KezoOcrHostHook hook, void* user);

typedef struct KezoOcrHostRecord {
  int32_t initCalls, detectCalls, releaseCalls, resultReleases;
  char modelDir[256];
  char platformModel[64];
  int32_t platformType, threadNumsNPU, powerNPU, voltageCorner, threadNumsVcap, powerVCAP, reserved;
  int32_t imageFormat, imageWidth, imageHeight, imageStride0, imageStride1;
  uint32_t lumaChecksum;  // sum of the luma samples of the last image
  uint8_t lumaCorners[4];  // its top-left, top-right, bottom-left and bottom-right samples
  int32_t liveResults;
} KezoOcrHostRecord;

void kezoOcrHostGetRecord(KezoOcrHostRecord* record);

#ifdef __cplusplus
}
#endif
