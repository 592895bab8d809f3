/*
 * Plays back scripted text-detection results and records what callers pass in. Init reads the
 * scene file unless a control has already claimed the script; detect records the image, copies the
 * script into a heap result and keeps it in g_results until the caller releases it. One mutex
 * guards script, results and record, while the detect hook has its own and runs before the main
 * one is taken.
 */
#include "kezo_ocr_host.h"

#include "scene_file.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Script {
  int32_t initStatus = 0;
  int32_t errorCode = 0;
  std::vector<int32_t> points;
  std::vector<float> scores;
  bool failNextDetect = false;
};

// `result` points into the two vectors, so they must not change once it is handed out.
struct OwnedResult {
  KezoOcrDetResult result;
  std::vector<int32_t> points;
  std::vector<float> scores;
};

std::mutex g_mutex;
// Results handed out and not yet released, by the address the caller holds.
std::map<KezoOcrDetResult*, std::unique_ptr<OwnedResult>> g_results;
Script g_script;
// Setters and reset raise this too and nothing lowers it, so after any of them the scene file is
// no longer read.
bool g_scriptLoaded = false;
KezoOcrHostRecord g_record;

// "ocr_boxes=score,x1,y1,x2,y2,x3,y3,x4,y4;score,..." in the sample runner's scene file.
void loadSceneFileLocked() {
  if (g_scriptLoaded) return;
  g_scriptLoaded = true;
  kezo_host::forEachSceneEntry([](const std::string& key, const std::string& value) {
    if (key != "ocr_boxes") return;
    std::stringstream boxes(value);
    std::string box;
    while (std::getline(boxes, box, ';')) {
      const auto v = kezo_host::parseList<double>(box);
      // "0.9,10,20,110,20,110,60,10,60" gives nine numbers: score 0.9 and four corners. Entries of
      // another length are skipped, so the lists stay at eight points per score.
      if (v.size() != 9) continue;
      g_script.scores.push_back(static_cast<float>(v[0]));
      for (size_t i = 1; i < 9; ++i) g_script.points.push_back(static_cast<int32_t>(v[i]));
    }
  });
}

void copyText(char* out, size_t size, const char* text) {
  // Clearing the whole field first removes an earlier, longer text and guarantees the terminating
  // zero.
  std::memset(out, 0, size);
  if (text != nullptr) std::strncpy(out, text, size - 1);
}

}  // namespace

extern "C" int KezoOCRInitNetWithPath(const void* record) {
  const auto* param = static_cast<const KezoOcrInitParam*>(record);
  std::lock_guard<std::mutex> lock(g_mutex);
  loadSceneFileLocked();
  ++g_record.initCalls;
  // A null record still counts as a call but leaves the last recorded parameters in place.
  if (param != nullptr) {
    copyText(g_record.modelDir, sizeof(g_record.modelDir), param->modelDir);
    copyText(g_record.platformModel, sizeof(g_record.platformModel), param->platformModel);
    g_record.platformType = param->platformType;
    g_record.threadNumsNPU = param->threadNumsNPU;
    g_record.powerNPU = param->powerNPU;
    g_record.voltageCorner = param->voltageCorner;
    g_record.threadNumsVcap = param->threadNumsVcap;
    g_record.powerVCAP = param->powerVCAP;
    g_record.reserved = param->reserved;
  }
  return g_script.initStatus;
}

extern "C" int KezoOCRRelease(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_record.releaseCalls;
  return 0;
}

namespace {
std::mutex g_hookMutex;
KezoOcrHostHook g_detectHook = nullptr;
void* g_detectHookUser = nullptr;
}  // namespace

extern "C" void* KezoOCRRunDetect(const void* image) {
  {
    KezoOcrHostHook hook;
    void* user;
    {
      // The pair is copied and the lock dropped before the call, so a hook may use these controls
      // without deadlock, and boxes it sets are returned by this same detect.
      std::lock_guard<std::mutex> hookLock(g_hookMutex);
      hook = g_detectHook;
      user = g_detectHookUser;
    }
    if (hook != nullptr) hook(user);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_record.detectCalls;
  if (image != nullptr) {
    // The descriptor's layout: format, width, height, pad, data[4], stride[4].
    const auto* bytes = static_cast<const uint8_t*>(image);
    std::memcpy(&g_record.imageFormat, bytes, 4);
    std::memcpy(&g_record.imageWidth, bytes + 4, 4);
    std::memcpy(&g_record.imageHeight, bytes + 8, 4);
    std::memcpy(&g_record.imageStride0, bytes + 48, 4);
    std::memcpy(&g_record.imageStride1, bytes + 52, 4);
    const uint8_t* luma;
    std::memcpy(&luma, bytes + 16, sizeof(luma));
    uint32_t sum = 0;
    if (luma != nullptr && g_record.imageWidth > 0 && g_record.imageHeight > 0) {
      // Rows are a stride apart, but just `width` samples of each are summed, so padding has no
      // effect. Width 4, height 2 and stride 8 read offsets 0-3 and 8-11, with corners at 0, 3, 8
      // and 11.
      for (int32_t y = 0; y < g_record.imageHeight; ++y)
        for (int32_t x = 0; x < g_record.imageWidth; ++x) sum += luma[static_cast<size_t>(y) * g_record.imageStride0 + x];
    }
    g_record.lumaChecksum = sum;
    if (luma != nullptr && g_record.imageWidth > 0 && g_record.imageHeight > 0) {
      const size_t right = static_cast<size_t>(g_record.imageWidth) - 1;
      const size_t bottom = static_cast<size_t>(g_record.imageHeight - 1) * g_record.imageStride0;
      g_record.lumaCorners[0] = luma[0];
      g_record.lumaCorners[1] = luma[right];
      g_record.lumaCorners[2] = luma[bottom];
      g_record.lumaCorners[3] = luma[bottom + right];
    }
  }
  // Tested after the image is recorded, so a failed detect still shows up in the record.
  if (g_script.failNextDetect) {
    g_script.failNextDetect = false;
    return nullptr;
  }
  auto owned = std::make_unique<OwnedResult>();
  owned->points = g_script.points;
  owned->scores = g_script.scores;
  owned->result.errorCode = g_script.errorCode;
  owned->result.count = static_cast<int32_t>(owned->points.size());
  owned->result.points = owned->points.data();
  owned->result.detScores = owned->scores.data();
  ++g_record.liveResults;
  // The address is taken before the move empties `owned`; the object itself stays put on the heap,
  // so it can serve as the map key.
  KezoOcrDetResult* handed = &owned->result;
  g_results[handed] = std::move(owned);
  return handed;
}

extern "C" int KezoOCRDetResultsRelease(void* result) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_record.resultReleases;
  // The pointer is used as a key and not dereferenced, so a null, unknown or already released one
  // changes just the resultReleases counter.
  if (g_results.erase(static_cast<KezoOcrDetResult*>(result)) == 1) --g_record.liveResults;
  return 0;
}

extern "C" void kezoOcrHostSetInitStatus(int32_t status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_scriptLoaded = true;
  g_script.initStatus = status;
}

extern "C" void kezoOcrHostSetBoxes(const int32_t* points, const float* scores, int32_t boxes, int32_t errorCode) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_scriptLoaded = true;
  g_script.points.clear();
  g_script.scores.clear();
  if (boxes > 0 && points != nullptr && scores != nullptr) {
    // Three boxes read 24 coordinates and 3 scores, copied here, so the caller's arrays may go
    // away afterwards.
    g_script.points.assign(points, points + 8 * boxes);
    g_script.scores.assign(scores, scores + boxes);
  }
  g_script.errorCode = errorCode;
}

extern "C" void kezoOcrHostFailNextDetect(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_script.failNextDetect = true;
}

extern "C" void kezoOcrHostReset(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_script = Script{};
  g_scriptLoaded = true;
  // Results still held by callers survive a reset, so their count must too; zeroing it would make
  // a later release take it to -1.
  const int32_t live = g_record.liveResults;
  g_record = KezoOcrHostRecord{};
  g_record.liveResults = live;
}

extern "C" void kezoOcrHostGetRecord(KezoOcrHostRecord* record) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (record != nullptr) *record = g_record;
}

extern "C" void kezoOcrHostSetDetectHook(KezoOcrHostHook hook, void* user) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_detectHook = hook;
  g_detectHookUser = user;
}
