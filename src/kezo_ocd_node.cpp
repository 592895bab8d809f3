/*
 * Runs text detection through functions resolved at run time from a shared library. Process
 * initialises the network from the configuration or built-in defaults, detects on the image or on
 * a turned copy, and appends the accepted boxes to the OcdIo it shares with the flow selection.
 * Once initialisation has succeeded, each way out of Process releases the network again. KOcrLib
 * loads the library once per process, and its wrappers turn a failed load into an error code or a
 * null result.
 */
#include "kezo_ocd_node.h"

#include <algorithm>
#include <string>

#include "common/kezo_convert.h"
#include "common/kezo_dump.h"
#include "common/kezo_dump_info.h"
#include "common/kezo_pxl_view.h"
#include "imgproc/pxl_filter.h"
#include "kezo_log.h"
#include "util/dynamic_lib.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/node_log.h"

namespace {
constexpr const char* kOcrLibrary = "libocr.so";
constexpr int kLibraryMissing = 6;
constexpr int kAllocationFailed = 5;
}  // namespace

// Loading is all or nothing: loaded_ is set after the four symbols resolve, and until then Get
// hands out no table, so a partly filled set of pointers is not called.
KOcrLib::KOcrLib() {
  library_ = kezoDlOpen(kOcrLibrary);
  if (library_ == nullptr) {
    __k_android_log_print(prism::kLogError, prism::kTagPrism, "Failed to dlopen  %s", kOcrLibrary);
    kezoLogSysError(1);
    return;
  }
  struct Symbol {
    const char* name;
    void** slot;
  };
  // Each export name is paired with the address of its member pointer, which the loop fills
  // through the untyped slot.
  const Symbol symbols[] = {{"KezoOCRInitNetWithPath", reinterpret_cast<void**>(&initNetWithPath_)},
                            {"KezoOCRRelease", reinterpret_cast<void**>(&release_)},
                            {"KezoOCRRunDetect", reinterpret_cast<void**>(&runDetect_)},
                            {"KezoOCRDetResultsRelease", reinterpret_cast<void**>(&detResultsRelease_)}};
  for (const Symbol& s : symbols) {
    *s.slot = kezoDlSym(library_, s.name);
    if (*s.slot == nullptr) {
      __k_android_log_print(prism::kLogError, prism::kTagPrism, "Failed to load symbol  %s", s.name);
      kezoDlClose(library_);
      // Cleared so that the destructor does not close the library a second time.
      library_ = nullptr;
      return;
    }
  }
  loaded_ = true;
}

KOcrLib::~KOcrLib() {
  if (library_ != nullptr) kezoDlClose(library_);
}

KOcrLib* KOcrLib::Get() {
  // The static is constructed once, on the first call. A failed load is therefore not tried again:
  // later calls return null as well.
  static KOcrLib table;
  return table.loaded_ ? &table : nullptr;
}

int KOcrLib::InitNetWithPath(const OcrInitParam& param) {
  KOcrLib* lib = Get();
  if (lib == nullptr) return kLibraryMissing;
  // The copy is shallow: modelDir and platformModel still point at the caller's strings, which
  // must stay alive during the call.
  OcrInitParam copy = param;
  return lib->initNetWithPath_(&copy);
}

OcrDetResult* KOcrLib::RunDetect(const KImage* image) {
  KOcrLib* lib = Get();
  return lib != nullptr ? static_cast<OcrDetResult*>(lib->runDetect_(image)) : nullptr;
}

void KOcrLib::DetResultsRelease(OcrDetResult* result) {
  if (KOcrLib* lib = Get()) lib->detResultsRelease_(result);
}

void KOcrLib::Release() {
  if (KOcrLib* lib = Get()) lib->release_();
}

KOcdNode::KOcdNode(KPrismDumpInfo* dumpInfo, OcdIo* io, int level) : io_(io) {
  logLevel = level;
  // The parameter hides the member of the same name, so this-> is required.
  this->dumpInfo = dumpInfo;
  tag = "ocd";
}

KOcdNode::~KOcdNode() { rotation_.reset(); }

// Returns 0, the code of a failed initialisation (6 when the library is not loaded), or 5 when the
// rotation buffer cannot be allocated. A null detection result adds no boxes and leaves the status
// at 0.
int KOcdNode::Process(const KImage* image, int enableRotate, float threshold) {
  const OcdConfig* config = io_->config;
  OcrInitParam param{};
  param.modelDir = config != nullptr ? config->ModelPath.c_str() : "/vendor/camera3rd/pxl/tala_ocr/";
  param.platformModel = config != nullptr ? config->PlatformModel.c_str() : "MTK6989";
  param.platformType = config != nullptr ? config->PlatformType : 1;
  // Platform type 0 gives 0 threads, power 0 and voltage corner 3; any other type, such as the
  // default 1, gives 1, 30 and 0.
  param.threadNumsNPU = param.platformType != 0 ? 1 : 0;
  param.powerNPU = param.platformType != 0 ? 30 : 0;
  param.voltageCorner = param.platformType != 0 ? 0 : 3;
  param.threadNumsVcap = 3;
  param.powerVCAP = 1;
  const bool debug = logLevel >= 4;
  if (debug) {
    if (config != nullptr) __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "----Set param from xml");
    __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "modelDir: %s", param.modelDir);
    __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "platformModel: %s", param.platformModel);
    __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "platformType: %d", param.platformType);
    __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "threadNumsNPU = %d, powerNPU = %d, voltageCorner = %d",
                          param.threadNumsNPU, param.powerNPU, param.voltageCorner);
    __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "threadNumsVcap = %d, powerVCAP = %d",
                          param.threadNumsVcap, param.powerVCAP);
  }

  status = KOcrLib::InitNetWithPath(param);
  if (status != 0) {
    PRISM_LOGW(logLevel, "----KezoOCRInitNet runStatus = %d", status);
    DumpInput(image);
    return status;
  }

  OcrDetResult* result;
  if (enableRotate == 1) {
    // An NV21 image takes one and a half bytes per pixel: 4000 x 3000 needs 18000000. The cast
    // comes first so that the product is formed in 64 bits. A quarter turn swaps the sides and
    // leaves the size unchanged.
    const int64_t bytes = static_cast<int64_t>(image->width) * image->height * 3 / 2;
    rotation_ = prism::allocateDmaBuffer(bytes);
    if (rotation_ == nullptr) {
      __k_android_log_print(prism::kLogError, prism::kTagPrism, "----rotation buffer of %lld bytes not allocated",
                            static_cast<long long>(bytes));
      // The network is already initialised here, so this early return has to release it too.
      KOcrLib::Release();
      status = kAllocationFailed;
      return status;
    }
    KImage rotated{};
    RotateImage(image, &rotated, io_->rotation, logLevel);
    result = KOcrLib::RunDetect(&rotated);
  } else {
    result = KOcrLib::RunDetect(image);
  }

  if (result != nullptr) {
    if (debug) __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "errorCode: %d", result->errorCode);
    // count is the number of coordinates, not of boxes: 16 means two boxes, i = 0 and 1. The null
    // tests end the loop before either array is read.
    for (int i = 0; 8 * i < result->count && result->points != nullptr && result->detScores != nullptr; ++i) {
      const int32_t* p = result->points + 8 * i;
      const float score = result->detScores[i];
      if (debug) {
        __k_android_log_print(prism::kLogDebug, prism::kTagPrism,
                              "box[%dth/%d]: x1=%d, y1=%d, x2=%d, y2=%d, x3=%d, y3=%d, x4=%d, y4=%d, detScores = %f, "
                              "confT = %f",
                              i, result->count, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7],
                              static_cast<double>(score), static_cast<double>(threshold));
      }
      if (score >= threshold) {
        // The four corners may be tilted, so the upright box around them is stored. Corners
        // (10,20), (50,22), (49,40), (9,38) become 9, 20, 50, 40. Coordinates are kept as
        // detected, with no turn back after a rotation, and are added behind boxes already in the
        // list.
        io_->boxes.push_back({std::min({p[0], p[2], p[4], p[6]}), std::min({p[1], p[3], p[5], p[7]}),
                              std::max({p[0], p[2], p[4], p[6]}), std::max({p[1], p[3], p[5], p[7]})});
      }
    }
  }
  // The boxes have been copied by now, so the result can go, and it goes before the network that
  // produced it.
  KOcrLib::DetResultsRelease(result);
  KOcrLib::Release();
  DumpInput(image);
  return status;
}

// dst receives no memory of its own: its planes point into rotation_, which must already be
// allocated for src's size and must outlive the use of dst.
int KOcdNode::RotateImage(const KImage* src, KImage* dst, int angle, int level) {
  // Any orientation but a quarter turn is detected unrotated.
  const bool quarter = angle == 90 || angle == 270;
  const bool turned = quarter || angle == 180;
  dst->format = src->format;
  dst->width = quarter ? src->height : src->width;
  dst->height = quarter ? src->width : src->height;
  auto* base = static_cast<uint8_t*>(rotation_.get());
  dst->data[0] = base;
  // Rows are packed without padding, so the chroma plane starts right after width x height luma
  // bytes. A 4000 x 3000 source turned by 90 becomes 3000 x 4000 with chroma at 12000000.
  dst->data[1] = base + static_cast<size_t>(dst->width) * dst->height;
  dst->stride[0] = dst->width;
  dst->stride[1] = dst->width;
  if (turned) {
    const pxlImage s = kezoToPxl(*src);
    pxlImage d = kezoToPxl(*dst);
    pxlRotateNV21(&s, &d, angle, nullptr, 0);
  } else {
    kezoConvertImage(src, dst, level, 2);
  }
  return 0;
}

void KOcdNode::DumpInput(const KImage* image) {
  // Writes nothing unless the text-detection bit is set in the dump level. The two files are
  // independent: a path that cannot be formatted skips just its own.
  if (dumpInfo == nullptr || (dumpInfo->GetLevel() & kDumpTextDetection) == 0) return;
  const std::string& dir = dumpInfo->GetDir();
  const std::string& prefix = dumpInfo->GetPrefix();
  std::string path;
  if (kezoFormatDumpPath(&path, "%s/%s_%s_in.bmp", dir.c_str(), prefix.c_str(), tag.c_str())) {
    kezoDumpImage(path.c_str(), const_cast<KImage*>(image), 1);
  }
  if (kezoFormatDumpPath(&path, "%s/%s_%s_in.yuv", dir.c_str(), prefix.c_str(), tag.c_str())) {
    kezoDumpImage(path.c_str(), const_cast<KImage*>(image), 0);
  }
}
