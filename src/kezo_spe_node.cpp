/*
 * Loads the scene-perception library at run time and drives one engine of it per node. KSpeLib
 * resolves the library's functions once for the process and gives fixed failures while they are
 * missing, so KSpeNode needs no check of its own. A node creates and initialises its engine in the
 * constructor, runs it in Process, has the requested result written into the caller's record in
 * GetResult and frees the engine in the destructor. The inherited status links these steps:
 * running and fetching are skipped once it is not 0. The record belongs to the caller and must
 * outlive the node.
 */
#include "kezo_spe_node.h"

#include <cstring>
#include <string>

#include "common/kezo_convert.h"
#include "common/kezo_dump.h"
#include "common/kezo_dump_info.h"
#include "common/kezo_heap_image.h"
#include "kezo_log.h"
#include "util/dynamic_lib.h"
#include "util/log.h"
#include "util/node_log.h"
#include "util/trace.h"

namespace {
constexpr const char* kSpeLibrary = "libkezo_spe.so";
constexpr int kLibraryMissing = 6;
constexpr int kEngineNotCreated = 8;

// Stores the symbol's address in the slot and logs a missing one by name. The cast checks nothing,
// so Fn has to match the library's real signature.
template <typename Fn>
bool resolve(void* library, const char* name, Fn* slot) {
  *slot = reinterpret_cast<Fn>(kezoDlSym(library, name));
  if (*slot != nullptr) return true;
  __k_android_log_print(prism::kLogError, prism::kTagCommon, "Failed to load symbol  %s", name);
  return false;
}
}  // namespace

KSpeLib::KSpeLib() {
  library_ = kezoDlOpen(kSpeLibrary);
  if (library_ == nullptr) {
    __k_android_log_print(prism::kLogError, prism::kTagCommon, "Failed to dlopen  %s", kSpeLibrary);
    kezoLogSysError(1);
    return;
  }
  // The chain stops at the first missing symbol. A partly filled table is of no use, so the
  // library is closed again; pointers resolved before that are dead, but loaded_ stays false and
  // Get hides the table.
  const bool all = resolve(library_, "kezoSpeCreate", &create_) &&
                   resolve(library_, "kezoSpeSetDebugLevel", &setDebugLevel_) &&
                   resolve(library_, "kezoSpeSetParam", &setParam_) &&
                   resolve(library_, "kezoSpeGetParam", &getParam_) && resolve(library_, "kezoSpeInit", &init_) &&
                   resolve(library_, "kezoSpeProcess", &process_) && resolve(library_, "kezoSpeAbort", &abort_) &&
                   resolve(library_, "kezoSpeUninit", &uninit_) && resolve(library_, "kezoSpeDestroy", &destroy_) &&
                   resolve(library_, "kezoSpeGetLastError", &getLastError_) &&
                   resolve(library_, "kezoSpeGetVersion", &getVersion_);
  if (!all) {
    kezoDlClose(library_);
    library_ = nullptr;
    return;
  }
  loaded_ = true;
}

KSpeLib::~KSpeLib() {
  if (library_ != nullptr) kezoDlClose(library_);
}

// The local static is built once, even with several threads calling at the same time. A failed
// load is kept too: later calls return null without trying again.
KSpeLib* KSpeLib::Get() {
  static KSpeLib table;
  return table.loaded_ ? &table : nullptr;
}

void* KSpeLib::Create(const void* createBlock) {
  KSpeLib* lib = Get();
  return lib != nullptr ? lib->create_(createBlock) : nullptr;
}

int KSpeLib::Init(void* handle, const void* initBlock) {
  KSpeLib* lib = Get();
  return lib != nullptr ? lib->init_(handle, initBlock) : kLibraryMissing;
}

int KSpeLib::Process(void* handle, const void* processBlock) {
  KSpeLib* lib = Get();
  return lib != nullptr ? lib->process_(handle, processBlock) : kLibraryMissing;
}

int KSpeLib::GetParam(void* handle, uint32_t id, void* block) {
  KSpeLib* lib = Get();
  return lib != nullptr ? lib->getParam_(handle, id, block) : kLibraryMissing;
}

int KSpeLib::Uninit(void* handle) {
  KSpeLib* lib = Get();
  return lib != nullptr ? lib->uninit_(handle) : kLibraryMissing;
}

int KSpeLib::Destroy(void* handle) {
  KSpeLib* lib = Get();
  return lib != nullptr ? lib->destroy_(handle) : kLibraryMissing;
}

const char* KSpeLib::GetVersion() {
  KSpeLib* lib = Get();
  if (lib == nullptr) return nullptr;
  // The version record's third 8-byte field points at its text.
  const void* record = lib->getVersion_();
  if (record == nullptr) return nullptr;
  // Copies the pointer stored in the record, not the text; the caller gets the library's own
  // pointer.
  const char* text;
  std::memcpy(&text, static_cast<const uint8_t*>(record) + 16, sizeof(text));
  return text;
}

// A null record leaves the node without an engine, and Process and GetResult then return the
// inherited status. A constructor can't return a failure, so it waits in status until Process
// returns it.
KSpeNode::KSpeNode(SpeInfo* record, KPrismDumpInfo* dumpInfo, int level) {
  prism::TimeProfier timer("--KSpeNode::new", logLevel);
  this->dumpInfo = dumpInfo;
  tag = "spe";
  if (record == nullptr) return;
  record_ = record;
  logLevel = level;
  const char* version = KSpeLib::GetVersion();
  if (version != nullptr && logLevel >= 4) {
    __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "----spe version: %s", version);
  }
  handle_ = KSpeLib::Create(record_);
  if (handle_ != nullptr) {
    // Create takes the record from its start, Init the part that begins at algoMode; the offsets
    // asserted in the header must hold for both.
    status = KSpeLib::Init(handle_, &record_->algoMode);
  } else {
    status = kEngineNotCreated;
    if (logLevel >= 1) {
      __k_android_log_print(prism::kLogError, prism::kTagPrism, "----[Error] KSpeNode CreaterunStatus = %d", status);
    }
  }
}

// An engine whose Init failed still has a handle and is taken down here too, Uninit before
// Destroy.
KSpeNode::~KSpeNode() {
  if (handle_ != nullptr) {
    status = KSpeLib::Uninit(handle_);
    status = KSpeLib::Destroy(handle_);
    handle_ = nullptr;
  }
}

int KSpeNode::Process() {
  prism::TimeProfier timer("--KSpeNode::Process", logLevel);
  if (record_ == nullptr) return status;
  PRISM_LOGD(logLevel, "----devRotation = %d", record_->devRotation);
  // Runs only while nothing has failed before; a failed node gives the same code again when called
  // again, so a retry needs a new node.
  if (status == 0) {
    DumpInput(&record_->image);
    status = KSpeLib::Process(handle_, &record_->devRotation);
  }
  return status;
}

int KSpeNode::GetResult() {
  prism::TimeProfier timer("--KSpeNode::GetResult", logLevel);
  if (status != 0 || record_ == nullptr) return status;
  // A result call that fails leaves its block empty, so no later test reads
  // whatever the library may have half-written.
  auto fetch = [this](uint32_t id, void* block, auto clear) {
    status = KSpeLib::GetParam(handle_, id, block);
    if (status != 0) clear();
  };
  // Chooses by the mask in the record, not by a field of the node. As several passes can share one
  // record, it must still hold this pass's values when the result is fetched.
  switch (record_->requestMask) {
    case 2:
      fetch(kSpeResultClassification, &record_->clsA, [this] { record_->clsA = {2, 0, nullptr, nullptr}; });
      fetch(kSpeResultClassification, &record_->clsB, [this] { record_->clsB = {1, 0, nullptr, nullptr}; });
      LogResult(kSpeResultClassification);
      break;
    case 32:
      fetch(kSpeResultSegmentation, record_->segHead, [this] {
        std::memset(record_->segHead, 0, sizeof(record_->segHead));
        record_->mask = KImage{};
      });
      LogResult(kSpeResultSegmentation);
      break;
    case 1:
      fetch(kSpeResultWords, &record_->words, [this] { record_->words = {0, 0, nullptr, nullptr}; });
      LogResult(kSpeResultWords);
      break;
    default:
      break;
  }
  return status;
}

// Converts into an RGB copy for the file, so the engine's input is not changed. Without the dump
// bit, or if the copy or the path fails, it returns and the pass goes on.
void KSpeNode::DumpInput(const KImage* image) {
  if (dumpInfo == nullptr || (dumpInfo->GetLevel() & kDumpNodeImages) == 0) return;
  HeapImage rgb(image->width, image->height, kKImageFormatRGB888);
  std::string path;
  if (!rgb.ok() || !kezoFormatDumpPath(&path, "%s/%s_%s_spein.bmp", dumpInfo->GetDir().c_str(),
                                       dumpInfo->GetPrefix().c_str(), tag.c_str())) {
    return;
  }
  kezoConvertImage(image, rgb.get(), 4, 2);
  kezoDumpImage(path.c_str(), rgb.get(), 1);
}

// The mask is written to a file at whatever log level; the class and word results are just log
// lines and need level 4.
void KSpeNode::LogResult(uint32_t id) {
  if (dumpInfo == nullptr || (dumpInfo->GetLevel() & kDumpSegmentation) == 0 || record_ == nullptr) return;
  const bool debug = logLevel >= 4;
  if (id == kSpeResultSegmentation) {
    KImage& mask = record_->mask;
    if (debug) __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "seg mask h = %d, w = %d", mask.height, mask.width);
    std::string path;
    if (mask.data[0] != nullptr && kezoFormatDumpPath(&path, "%s/%s_%s_seg.bin", dumpInfo->GetDir().c_str(),
                                                      dumpInfo->GetPrefix().c_str(), tag.c_str())) {
      // The format is changed in a copy of the descriptor, so the record's mask keeps its own; the
      // pixels are shared.
      KImage view = mask;
      view.format = kKImageFormatGray8;
      kezoDumpRaw(path.c_str(), &view);
    }
    return;
  }
  if (!debug) return;
  if (id == kSpeResultClassification) {
    auto logClasses = [](const SpeClassResult& r) {
      for (int i = 0; i < r.count && r.flags != nullptr && r.confs != nullptr; ++i) {
        __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "[%dth] flags = %d, confs = %f", i, r.flags[i],
                              static_cast<double>(r.confs[i]));
      }
    };
    __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "XGB boost: type = %d, cls num = %d", record_->clsA.type,
                          record_->clsA.count);
    logClasses(record_->clsA);
    __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "base36 + select from 4k: type = %d, cls num = %d",
                          record_->clsB.type, record_->clsB.count);
    logClasses(record_->clsB);
  } else if (id == kSpeResultWords) {
    const SpeWordResult& w = record_->words;
    __k_android_log_print(prism::kLogDebug, prism::kTagPrism, "spe wordDetect result: word num = %d", w.count);
    // Four box values belong to a word: word 2 starts at boxes[8].
    for (int i = 0; i < w.count && w.confs != nullptr && w.boxes != nullptr; ++i) {
      __k_android_log_print(prism::kLogDebug, prism::kTagPrism,
                            "spe wordDetect result: word pos = [%d, %d, %d, %d], conf = %.3f", w.boxes[4 * i],
                            w.boxes[4 * i + 1], w.boxes[4 * i + 2], w.boxes[4 * i + 3], static_cast<double>(w.confs[i]));
    }
  }
}
