/*
 * Imitates the scene-perception engine by serving scripted results instead of analysing images.
 * Create reads the scene file unless a control has claimed the script, init sets the engine's
 * mode, process just logs its block, and get-param copies script data into the engine and writes
 * pointers to it into the caller's block. The main mutex guards the script, the call log and the
 * live count; the hook has its own mutex and runs before the main one is taken. Callers' blocks
 * are untyped and accessed by byte offset.
 */
#include "kezo_spe_host.h"

#include "scene_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Script {
  std::vector<int32_t> flagsA, flagsB;
  std::vector<float> confsA, confsB;
  std::vector<uint8_t> mask;
  int32_t maskWidth = 0, maskHeight = 0;
  std::vector<float> wordConfs;
  std::vector<int32_t> wordBoxes;
  // (step, mode) -> status; mode -1 matches every mode.
  std::map<std::pair<int, int>, int> statuses;
};

// Holds its own copies of the results, so changing the script does not disturb pointers already
// given out. Fetching the same kind again refills the same vectors. A and B have separate storage,
// so a caller can hold both at once.
struct Engine {
  int32_t algoMode = -1;
  // Results handed out stay valid while the engine lives.
  std::vector<int32_t> flagsA, flagsB, boxes;
  std::vector<float> confsA, confsB, words;
  std::vector<uint8_t> mask;
};

std::mutex g_hookMutex;
KezoSpeHostHook g_hook = nullptr;
void* g_hookUser = nullptr;

void callHook(const char* call) {
  KezoSpeHostHook hook;
  void* user;
  {
    // The hook runs after this lock is released, so it can block for as long as a test needs, or
    // call the controls, without deadlock.
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_hook;
    user = g_hookUser;
  }
  if (hook != nullptr) hook(call, user);
}

std::mutex g_mutex;
Script g_script;
bool g_scriptLoaded = false;
std::vector<KezoSpeHostCall> g_calls;
int g_live = 0;

// Results from the sample runner's scene file, once.
void loadSceneFileLocked() {
  if (g_scriptLoaded) return;
  // Set before reading, so an absent file is not tried again by the next create.
  g_scriptLoaded = true;
  using kezo_host::parseList;
  kezo_host::forEachSceneEntry([](const std::string& key, const std::string& value) {
    if (key == "spe_a_flags") g_script.flagsA = parseList<int32_t>(value);
    if (key == "spe_a_confs") g_script.confsA = parseList<float>(value);
    if (key == "spe_b_flags") g_script.flagsB = parseList<int32_t>(value);
    if (key == "spe_b_confs") g_script.confsB = parseList<float>(value);
    if (key == "spe_word_confs") g_script.wordConfs = parseList<float>(value);
    if (key == "spe_word_boxes") g_script.wordBoxes = parseList<int32_t>(value);
    if (key == "spe_mask") {
      // width,height,class,fraction: the first `fraction` of the pixels carry the class.
      const auto v = parseList<double>(value);
      // The product is taken in double and cannot overflow an integer; 4096 by 4096 is exactly 1
      // << 24 and still passes.
      if (v.size() == 4 && v[0] > 0 && v[1] > 0 && v[0] * v[1] <= 1 << 24) {
        g_script.maskWidth = static_cast<int32_t>(v[0]);
        g_script.maskHeight = static_cast<int32_t>(v[1]);
        g_script.mask.assign(static_cast<size_t>(g_script.maskWidth) * g_script.maskHeight, 0);
        const double fraction = std::clamp(v[3], 0.0, 1.0);
        // "4,2,12,0.5" makes eight pixels, of which the first four become 12 and the rest stay 0.
        const auto marked = static_cast<size_t>(fraction * static_cast<double>(g_script.mask.size()));
        std::fill(g_script.mask.begin(), g_script.mask.begin() + std::min(marked, g_script.mask.size()),
                  static_cast<uint8_t>(v[2]));
      }
    }
  });
}

// An exact entry wins over the -1 entry even when it holds 0. With (2, -1) set to 5 and (2, 3) set
// to 0, process succeeds in mode 3 and returns 5 in other modes. Without a match the step
// succeeds.
int statusLocked(int step, int mode) {
  auto it = g_script.statuses.find({step, mode});
  if (it != g_script.statuses.end()) return it->second;
  it = g_script.statuses.find({step, -1});
  return it != g_script.statuses.end() ? it->second : 0;
}

// Needs g_mutex held. The returned reference points into g_calls and dies when the next push_back
// reallocates, so callers fill it in before letting the lock go.
KezoSpeHostCall& record(const char* name, const Engine* engine) {
  g_calls.push_back(KezoSpeHostCall{});
  KezoSpeHostCall& call = g_calls.back();
  // The new entry is zeroed, so copying at most 15 characters keeps it terminated.
  std::strncpy(call.name, name, sizeof(call.name) - 1);
  call.algoMode = engine != nullptr ? engine->algoMode : -1;
  return call;
}

// `offset` is where the block stores a char pointer, not the text itself. A null pointer leaves
// `out` as it was, which is empty for a fresh record.
void copyText(char* out, size_t size, const void* block, size_t offset) {
  const char* text;
  std::memcpy(&text, static_cast<const uint8_t*>(block) + offset, sizeof(text));
  if (text != nullptr) std::strncpy(out, text, size - 1);
}

int32_t readInt(const void* block, size_t offset) {
  int32_t v;
  // memcpy reads the value without asking for alignment or a matching type at that address.
  std::memcpy(&v, static_cast<const uint8_t*>(block) + offset, sizeof(v));
  return v;
}

void writeInt(void* block, size_t offset, int32_t v) { std::memcpy(static_cast<uint8_t*>(block) + offset, &v, sizeof(v)); }

void writePtr(void* block, size_t offset, const void* p) {
  std::memcpy(static_cast<uint8_t*>(block) + offset, &p, sizeof(p));
}

struct Version {
  int64_t major, minor;
  const char* text;
};
const Version kVersion = {1, 0, "kezo_spe host 1.0"};

}  // namespace

extern "C" void* kezoSpeCreate(const void* createBlock) {
  callHook("create");
  std::lock_guard<std::mutex> lock(g_mutex);
  loadSceneFileLocked();
  KezoSpeHostCall& call = record("create", nullptr);
  if (createBlock != nullptr) {
    // Four 8-byte pointers sit at offsets 8 to 39, followed by the log level at 40.
    copyText(call.confPath, sizeof(call.confPath), createBlock, 8);
    copyText(call.dataDir, sizeof(call.dataDir), createBlock, 16);
    copyText(call.moduleName, sizeof(call.moduleName), createBlock, 24);
    copyText(call.optionString, sizeof(call.optionString), createBlock, 32);
    call.logLevel = readInt(createBlock, 40);
  }
  // No mode exists before init, so the lookup uses -1, and a create status stored under a specific
  // mode has no effect. The call is already logged, so a failed create is visible in the record.
  if (statusLocked(0, -1) != 0) return nullptr;
  ++g_live;
  return new Engine;
}

extern "C" int kezoSpeSetDebugLevel(void*, int) { return 0; }
extern "C" int kezoSpeSetParam(void*, uint32_t, void*) { return 0; }
extern "C" int kezoSpeAbort(void*) { return 0; }
extern "C" int kezoSpeGetLastError(void*) { return 0; }

extern "C" int kezoSpeInit(void* handle, const void* initBlock) {
  callHook("init");
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* engine = static_cast<Engine*>(handle);
  if (engine == nullptr || initBlock == nullptr) return -1;
  // Stored before recording, so the log entry shows the new mode; it stays set even if the
  // scripted status reports failure.
  engine->algoMode = readInt(initBlock, 0);
  KezoSpeHostCall& call = record("init", engine);
  call.width = readInt(initBlock, 4);
  call.height = readInt(initBlock, 8);
  call.format = readInt(initBlock, 12);
  return statusLocked(1, engine->algoMode);
}

extern "C" int kezoSpeProcess(void* handle, const void* processBlock) {
  callHook("process");
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* engine = static_cast<Engine*>(handle);
  if (engine == nullptr || processBlock == nullptr) return -1;
  // A null handle or block returns earlier and leaves no entry, although the hook has already run.
  KezoSpeHostCall& call = record("process", engine);
  call.rotation = readInt(processBlock, 0);
  call.width = readInt(processBlock, 4);
  call.height = readInt(processBlock, 8);
  call.format = readInt(processBlock, 16);
  return statusLocked(2, engine->algoMode);
}

extern "C" int kezoSpeGetParam(void* handle, uint32_t id, void* block) {
  callHook("getparam");
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* engine = static_cast<Engine*>(handle);
  if (engine == nullptr || block == nullptr) return -1;
  KezoSpeHostCall& call = record("getparam", engine);
  call.id = id;
  // A non-zero status returns with the caller's block untouched, but the request and its id are
  // already in the log.
  const int status = statusLocked(3, engine->algoMode);
  if (status != 0) return status;
  if (id == 0x20100) {
    // The block is input as well as output: the caller writes the wanted type at offset 0 before
    // the call.
    const bool isA = readInt(block, 0) == 2;
    auto& flags = isA ? engine->flagsA : engine->flagsB;
    auto& confs = isA ? engine->confsA : engine->confsB;
    flags = isA ? g_script.flagsA : g_script.flagsB;
    confs = isA ? g_script.confsA : g_script.confsB;
    // Both arrays are padded to the longer length, so one count fits both: three flags and two
    // confidences give a count of 3, with a third confidence of 0.
    const size_t count = std::max(flags.size(), confs.size());
    flags.resize(count, 0);
    confs.resize(count, 0.0f);
    writeInt(block, 4, static_cast<int32_t>(count));
    // Pointers are taken after the resizes, which may move the storage.
    writePtr(block, 8, flags.data());
    writePtr(block, 16, confs.data());
  } else if (id == 0x20101) {
    engine->mask = g_script.mask;
    // Without mask bytes the size is reported as 0 by 0, even if the script holds dimensions.
    const int32_t w = engine->mask.empty() ? 0 : g_script.maskWidth, h = engine->mask.empty() ? 0 : g_script.maskHeight;
    // The mask is a KImage at byte 8 of the block: format, width, height, plane 0, stride.
    writeInt(block, 8, 9);
    writeInt(block, 12, w);
    writeInt(block, 16, h);
    writePtr(block, 24, engine->mask.empty() ? nullptr : engine->mask.data());
    // The stride equals the width, as mask rows are stored without padding.
    writeInt(block, 56, w);
  } else if (id == 0x20105) {
    engine->words = g_script.wordConfs;
    engine->boxes = g_script.wordBoxes;
    // Forces four values per word: two words with one box get zeros for the second, and a surplus
    // box is dropped.
    engine->boxes.resize(engine->words.size() * 4, 0);
    writeInt(block, 4, static_cast<int32_t>(engine->words.size()));
    writePtr(block, 8, engine->words.data());
    writePtr(block, 16, engine->boxes.data());
  } else {
    return -2;
  }
  return 0;
}

extern "C" int kezoSpeUninit(void* handle) {
  callHook("uninit");
  std::lock_guard<std::mutex> lock(g_mutex);
  // Just logged; the engine and the results it handed out remain usable until destroy.
  record("uninit", static_cast<Engine*>(handle));
  return 0;
}

extern "C" int kezoSpeDestroy(void* handle) {
  callHook("destroy");
  std::lock_guard<std::mutex> lock(g_mutex);
  auto* engine = static_cast<Engine*>(handle);
  // Must come before the delete, because record reads the engine's mode. The delete also frees the
  // vectors behind result pointers handed out earlier.
  record("destroy", engine);
  if (engine == nullptr) return -1;
  delete engine;
  --g_live;
  return 0;
}

extern "C" const void* kezoSpeGetVersion(void) { return &kVersion; }

extern "C" void kezoSpeHostSetClassification(const int32_t* flagsA, const float* confsA, int32_t countA,
                                             const int32_t* flagsB, const float* confsB, int32_t countB) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_scriptLoaded = true;
  // A null array or a count of 0 or less empties that list alone; missing confidences then come
  // out as zeros at fetch time.
  auto fill = [](auto& out, const auto* in, int32_t count) {
    out.clear();
    if (in != nullptr && count > 0) out.assign(in, in + count);
  };
  fill(g_script.flagsA, flagsA, countA);
  fill(g_script.confsA, confsA, countA);
  fill(g_script.flagsB, flagsB, countB);
  fill(g_script.confsB, confsB, countB);
}

extern "C" void kezoSpeHostSetMask(const uint8_t* mask, int32_t width, int32_t height) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_scriptLoaded = true;
  g_script.mask.clear();
  g_script.maskWidth = width;
  g_script.maskHeight = height;
  // Widening before the multiplication keeps a large width times height from overflowing 32 bits.
  if (mask != nullptr && width > 0 && height > 0) g_script.mask.assign(mask, mask + static_cast<size_t>(width) * height);
}

extern "C" void kezoSpeHostSetWords(const float* confs, const int32_t* boxes, int32_t count) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_scriptLoaded = true;
  g_script.wordConfs.clear();
  g_script.wordBoxes.clear();
  if (count > 0 && confs != nullptr) g_script.wordConfs.assign(confs, confs + count);
  if (count > 0 && boxes != nullptr) g_script.wordBoxes.assign(boxes, boxes + 4 * count);
}

extern "C" void kezoSpeHostSetStatus(int32_t step, int32_t algoMode, int32_t status) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Leaves g_scriptLoaded alone, unlike the result setters, so a scripted status can be combined
  // with results from the scene file.
  g_script.statuses[{step, algoMode}] = status;
}

extern "C" void kezoSpeHostReset(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_script = Script{};
  // Keeps the scene file from refilling the cleared script. Live engines, their count and the hook
  // are not touched.
  g_scriptLoaded = true;
  g_calls.clear();
}

extern "C" int32_t kezoSpeHostCallCount(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int32_t>(g_calls.size());
}

extern "C" int32_t kezoSpeHostGetCall(int32_t index, KezoSpeHostCall* call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (call == nullptr || index < 0 || static_cast<size_t>(index) >= g_calls.size()) return -1;
  *call = g_calls[static_cast<size_t>(index)];
  return 0;
}

extern "C" int32_t kezoSpeHostLiveEngines(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_live;
}

extern "C" void kezoSpeHostSetHook(KezoSpeHostHook hook, void* user) {
  // A call that copied the old pair just before this can still run the old hook afterwards, so its
  // `user` data must outlive such calls.
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_hook = hook;
  g_hookUser = user;
}
