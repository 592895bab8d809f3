/* Public interface of libkezo_prism.so: twelve functions with C linkage and the
   records that cross the boundary (little-endian, 64-bit pointers). */
#ifndef KEZO_PRISM_H
#define KEZO_PRISM_H

#include <stddef.h>
#include <stdint.h>

#include "kezo_prism_image.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KEZO_PRISM_API __attribute__((visibility("default")))

/* Status codes. */
#define KEZO_PRISM_OK 0
#define KEZO_PRISM_INVALID_ARGUMENT 3
#define KEZO_PRISM_UNSUPPORTED 4
#define KEZO_PRISM_NO_MEMORY 5
#define KEZO_PRISM_INIT_FAILED 6
#define KEZO_PRISM_SPE_FAILED 8

/* Parameter ids. */
#define KEZO_PRISM_PARAM_DUMP_NAME 999
#define KEZO_PRISM_PARAM_DUMP_DIR 1000
#define KEZO_PRISM_PARAM_MEMPOOL 4097
#define KEZO_PRISM_PARAM_4099 4099
#define KEZO_PRISM_PARAM_GAN_ION_SIZE 4100
#define KEZO_PRISM_PARAM_4101 4101
#define KEZO_PRISM_PARAM_SD_ION_SIZE 4102
#define KEZO_PRISM_PARAM_RUN_INFO 4103

typedef struct _KPrismCreateArg_ {
  const char* xmlPath;   /* XML configuration file; required */
  const char* modelPath; /* directory that relative model paths are joined to; required */
} KPrismCreateArg;

typedef struct _KPrismGPUKernelArg_ {
  const char* cacheDir; /* directory of the OpenCL program-binary cache */
} KPrismGPUKernelArg, *PKPrismGPUKernelArg;

typedef struct PrismVersion {
  int32_t major;
  int32_t minor;
  int32_t patch;
  int32_t build;
  const char* versionText; /* "libkezo_prism_alg 1.0.2.51_<date>/<time>" */
  const char* buildTime;   /* "<date>/<time>" */
} PrismVersion;

/* One detected face; the rectangle has inclusive corners. */
typedef struct _KPrismFaceInfo_ {
  int32_t reserved0;
  int32_t x0;
  int32_t y0;
  int32_t x1;
  int32_t y1;
  uint8_t reserved[172];
} KPrismFaceInfo;

typedef struct _KPrismInArg_ {
  KImageEx image;
  int32_t bitWidth; /* significant bits of 16-bit RGB input (0 reads as 16) */
  int32_t iso;
  int32_t luxIndex;
  int32_t reserved0;
  uint32_t orientation; /* degrees, 0 to 360 */
  uint8_t reserved1[4180];
  KPrismFaceInfo* faces; /* may be null */
  int32_t faceCount;
  int32_t rawBayer;
  int32_t netUpscale;
  float digitalZoom;
  float uiZoomRatio;
  uint8_t reserved2[4];
} KPrismInArg;

typedef struct _KPrismOutArg_ {
  KImageEx image;
  int32_t bitWidth;   /* significant bits wanted in 16-bit RGB output (0 reads as 16) */
  int32_t bypassFlag; /* set to 1 when the frame was produced without a network result */
} KPrismOutArg;

/* Value record of kezoPrismGetParam(4103); the text belongs to the engine. */
typedef struct PrismRunInfoText {
  char* text;
  int32_t length;
} PrismRunInfoText;

KEZO_PRISM_API const PrismVersion* kezoPrismGetVersion(void);
KEZO_PRISM_API void* kezoPrismCreate(const KPrismCreateArg* arg);
KEZO_PRISM_API int kezoPrismSetLogLevel(void* handle, int level);
KEZO_PRISM_API int kezoPrismSetParam(void* handle, int id, void* value);
KEZO_PRISM_API int kezoPrismGetParam(void* handle, int id, void* value);
KEZO_PRISM_API int kezoPrismGPUKernelCreate(PKPrismGPUKernelArg arg);
KEZO_PRISM_API int kezoPrismInit(void* handle, void* reserved);
KEZO_PRISM_API int kezoPrismProcess(void* handle, KPrismInArg* in, KPrismOutArg* out);
KEZO_PRISM_API int kezoPrismUninit(void* handle);
KEZO_PRISM_API void kezoPrismDestroy(void* handle);
KEZO_PRISM_API int kezoPrismAbort(void* handle);
KEZO_PRISM_API int kezoPrismGetLastError(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(KPrismCreateArg) == 16, "_KPrismCreateArg_ layout");
static_assert(offsetof(KPrismCreateArg, xmlPath) == 0 && offsetof(KPrismCreateArg, modelPath) == 8,
              "_KPrismCreateArg_ layout");
static_assert(sizeof(KPrismGPUKernelArg) == 8 && offsetof(KPrismGPUKernelArg, cacheDir) == 0,
              "_KPrismGPUKernelArg_ layout");
static_assert(sizeof(PrismVersion) == 32, "PrismVersion layout");
static_assert(offsetof(PrismVersion, major) == 0 && offsetof(PrismVersion, minor) == 4 &&
                  offsetof(PrismVersion, patch) == 8 && offsetof(PrismVersion, build) == 12 &&
                  offsetof(PrismVersion, versionText) == 16 && offsetof(PrismVersion, buildTime) == 24,
              "PrismVersion layout");
static_assert(sizeof(KPrismFaceInfo) == 192, "_KPrismFaceInfo_ layout");
static_assert(offsetof(KPrismFaceInfo, x0) == 4 && offsetof(KPrismFaceInfo, y0) == 8 &&
                  offsetof(KPrismFaceInfo, x1) == 12 && offsetof(KPrismFaceInfo, y1) == 16,
              "_KPrismFaceInfo_ layout");
static_assert(offsetof(KPrismInArg, image) == 0 && offsetof(KPrismInArg, bitWidth) == 120 &&
                  offsetof(KPrismInArg, iso) == 124 && offsetof(KPrismInArg, luxIndex) == 128 &&
                  offsetof(KPrismInArg, orientation) == 136 && offsetof(KPrismInArg, reserved1) == 140,
              "_KPrismInArg_ layout");
static_assert(offsetof(KPrismInArg, faces) == 4320 && offsetof(KPrismInArg, faceCount) == 4328 &&
                  offsetof(KPrismInArg, rawBayer) == 4332 && offsetof(KPrismInArg, netUpscale) == 4336 &&
                  offsetof(KPrismInArg, digitalZoom) == 4340 && offsetof(KPrismInArg, uiZoomRatio) == 4344,
              "_KPrismInArg_ layout");
static_assert(sizeof(KPrismInArg) == 4352, "_KPrismInArg_ layout");
static_assert(sizeof(KPrismOutArg) == 128 && offsetof(KPrismOutArg, bitWidth) == 120 &&
                  offsetof(KPrismOutArg, bypassFlag) == 124,
              "_KPrismOutArg_ layout");
static_assert(sizeof(PrismRunInfoText) == 16 && offsetof(PrismRunInfoText, text) == 0 &&
                  offsetof(PrismRunInfoText, length) == 8,
              "PrismRunInfoText layout");
#endif

#endif /* KEZO_PRISM_H */
