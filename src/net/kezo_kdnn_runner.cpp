/*
 * Runs a neural network model through the KDNN runtime, from loading the file to moving tensors in
 * and out. init creates the network, its sessions and, for each session, tables that pair the
 * runtime's tensors with host tensors; it must succeed before a run can. A run picks a session,
 * points its host tensors at the caller's buffers, uploads, executes and, depending on the
 * backend, downloads. The tables are indexed by session and then by tensor, and release tears
 * everything down for both the destructor and a repeated init.
 */
#include "net/kezo_kdnn_runner.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "kezo_log.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/trace.h"

namespace {
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer messages are cut to 511 characters plus the terminator.
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  return text;
}
}  // namespace

// Any type not listed counts as four bytes wide, unknown ones included.
int prism::tensorElementBytes(int type) {
  switch (type) {
    case 1:
    case 2:
      return 1;
    case 3:
    case 4:
      return 2;
    default:
      return 4;
  }
}

KDNNRunner::KDNNRunner(const std::string& path, int requestedBackend, int sessions, int hint, int level, int prio)
    : modelPath(path),
      frequencyHint(hint),
      priority(prio),
      backend(checkBackend(requestedBackend)),
      sessionCount(sessions),
      logLevel(level) {
  // checkBackend turns any value other than 5, 6 and 7 into 0. The runner then stays unusable, as
  // init refuses to start while valid is false and nothing else sets it back to true.
  if (backend == 0) {
    report(1, prism::kLogError, format("Unsupported backend %d", requestedBackend));
    valid = false;
  }
}

KDNNRunner::~KDNNRunner() { release(); }

int KDNNRunner::checkBackend(int value) { return value == 5 || value == 6 || value == 7 ? value : 0; }

void KDNNRunner::report(int threshold, int priorityLevel, const std::string& text) const {
  // The text goes through "%s" so that a percent sign in it, from a model path for instance, is
  // not taken as a format.
  if (logLevel >= threshold) __k_android_log_print(priorityLevel, prism::kTagPrism, "%s", text.c_str());
}

// Returns 0, kInvalidRunner, or the stage that failed: -1 network creation, -2 model load, -3
// session creation, -4 warm-up, -5 tensor tables. The first two stages also clear valid, which
// rules out another attempt; the later ones leave it, so init may be called again. What was built
// before a failure stays until the next release.
int KDNNRunner::init(void* sharedBuffer, int fd, int size, int offset, int ionSize, int gpuType) {
  if (!valid) {
    report(1, prism::kLogError, "Invalid KDNNRunner.");
    return kInvalidRunner;
  }
  // A second init after a failed one starts from nothing rather than leaking
  // the first network or describing its sessions twice.
  release();

  network = kdnnNetCreate();
  if (network == nullptr) {
    report(1, prism::kLogError, "kdnnNetCreate failed");
    valid = false;
    return -1;
  }
  // Only the low eight bits count: -1 becomes 255, which selects power mode 3 and a hint of 100,
  // while 300 becomes 44.
  unsigned hint = static_cast<uint8_t>(frequencyHint);
  if (hint > 100) {
    kdnnNetSetPowerMode(network, 3);
    hint = 100;
  }
  kdnnNetSetFrequencyHint(network, static_cast<int>(hint));
  // Must match the backend test in bindAndRun: where the runtime is told not to allocate outputs,
  // the run has to supply their buffers before executing.
  if (backend == 6 || backend == 7) {
    kdnnNetSetAllocateOutput(network, false);
  } else {
    kdnnNetSetGpuFloat16(network, true);
  }
  kdnnNetSetInferenceType(network, backend);
  kdnnNetSetPriority(network, priority);
  if (gpuType == 0) kdnnNetSetMmapModelFromPath(network, true, 100);

  int loaded = 0;
  {
    prism::ScopedTrace trace("ModelFromPath", prism::isTraceEnabled());
    loaded = kdnnNetLoadModelFromPath(network, modelPath.c_str());
    if (loaded != 0) {
      report(1, prism::kLogError, format("kdnnNetLoadModelFromPath failed, ret = %d", loaded));
      valid = false;
    } else {
      report(1, prism::kLogError, format("kdnnNetLoadModelFromPathSys Set OK!!! %d", ionSize));
    }
  }
  if (loaded != 0) return -2;

  if (sharedBuffer != nullptr) kdnnNetSetRuntimeSharedBuffer(network, sharedBuffer, size, fd, offset);

  // Sessions are named default0, default1 and so on, and their position in the vector is the
  // session number that run takes.
  for (int i = 0; i < sessionCount; ++i) {
    prism::ScopedTrace trace("NetCreateSess", prism::isTraceEnabled());
    const std::string name = "default" + std::to_string(i);
    KdnnSession session = kdnnNetCreateSession(network, name.c_str());
    if (session == nullptr) {
      report(1, prism::kLogError, format("kdnnNetCreateSession failed, %s", modelPath.c_str()));
      return -3;
    }
    // A session joins the list only after its warm-up succeeds. One that fails is not destroyed
    // separately; it goes with the network in release.
    const int warm = kdnnSessionWarmup(session);
    if (warm != 0) {
      report(1, prism::kLogError, format("kdnnSessionWarmup failed, ret = %d", warm));
      return -4;
    }
    sessions.push_back(session);
  }

  if (initMetaData() != 0) {
    report(1, prism::kLogError, format("initMetaData failed, ret = %d", 0));
    return -5;
  }
  // Comes after the last use of the model here: sessions are created only in init, and a later
  // init loads the file again.
  kdnnNetUnloadModel(network);
  valid = true;
  return 0;
}

// Appends one row per session to each of the four tables, so it relies on release having emptied
// them; otherwise row s would no longer belong to sessions[s]. On failure it returns -1 and leaves
// the rows built so far, which release can still clean up.
int KDNNRunner::initMetaData() {
  for (size_t s = 0; s < sessions.size(); ++s) {
    hostInputs.emplace_back();
    hostOutputs.emplace_back();
    runtimeInputs.emplace_back();
    runtimeOutputs.emplace_back();
    // Side 0 fills the input tables and side 1 the output tables, by the same steps.
    for (int side = 0; side < 2; ++side) {
      const bool input = side == 0;
      int count = 0;
      const int r = input ? kdnnSessionGetNumInputs(sessions[s], &count) : kdnnSessionGetNumOutputs(sessions[s], &count);
      if (r != 0) {
        report(1, prism::kLogError, input ? "kdnnSessionGetNumInputs failed" : "kdnnSessionGetNumOutputs failed");
        return -1;
      }
      for (int j = 0; j < count; ++j) {
        KdnnTensor tensor = input ? kdnnSessionGetInputTensorByIndex(sessions[s], j)
                                  : kdnnSessionGetOutputTensorByIndex(sessions[s], j);
        if (tensor == nullptr) {
          report(1, prism::kLogError,
                 input ? format("kdnnSessionGetInputTensorByIndex failed, session = %d, %dth", static_cast<int>(s), j)
                       : std::string("kdnnSessionGetOutputTensorByIndex failed"));
          return -1;
        }
        const int n = kdnnTensorGetBatch(tensor);
        const int h = kdnnTensorGetHeight(tensor);
        const int w = kdnnTensorGetWidth(tensor);
        const int c = kdnnTensorGetChannel(tensor);
        const int type = kdnnTensorGetType(tensor);
        report(4, prism::kLogDebug,
               format("session = %d, in = %dth, n = %d, h = %d, w = %d, c = %d, type = %d", static_cast<int>(s), j, n,
                      h, w, c, type));
        // The host tensor copies the shape and type of its runtime partner and gets its buffer
        // anew on each run. It belongs to this runner, which destroys it in release, while the
        // runtime tensor belongs to the network.
        KdnnTensor host = kdnnTensorCreate(n, h, w, c, 1, type, false);
        if (host == nullptr) {
          report(1, prism::kLogError, input ? "kdnnTensorCreate input failed" : "kdnnTensorCreate output failed");
          return -1;
        }
        (input ? runtimeInputs : runtimeOutputs)[s].push_back(tensor);
        (input ? hostInputs : hostOutputs)[s].push_back(host);
      }
    }
  }
  return 0;
}

// The inputs should be buffers of the process's MemoryAllocator, as their size and file descriptor
// are looked up there by address.
int KDNNRunner::runShared(const std::vector<void*>& inputs, const std::vector<void*>& outputs, int session) {
  return run(inputs, outputs, session, true);
}

// Takes no lock. Binding changes the session's host tensors, so calls that use the same session
// must not overlap; remember that an out-of-range number also means session 0.
int KDNNRunner::runHost(const std::vector<void*>& inputs, const std::vector<void*>& outputs, int session) {
  return run(inputs, outputs, session, false);
}

int KDNNRunner::run(const std::vector<void*>& inputs, const std::vector<void*>& outputs, int session, bool shared) {
  if (!valid) {
    report(1, prism::kLogError, "Invalid KDNNRunner.\n");
    return kInvalidRunner;
  }
  // Out of range on either side, including below zero, runs on session 0.
  const int s = session >= 0 && session < sessionCount ? session : 0;
  // A runner whose init failed part-way may lack the tables of a session.
  const bool described = static_cast<size_t>(s) < hostInputs.size();
  // A session without tables expects zero tensors, so a call with buffers fails the count check,
  // and one with empty lists gets past it to the -4 return below.
  const size_t expectedIn = described ? hostInputs[s].size() : 0;
  const size_t expectedOut = described ? hostOutputs[s].size() : 0;
  // bindAndRun walks the caller's lists and indexes the tables with the same i, so the counts must
  // agree before it starts.
  if (inputs.size() != expectedIn) {
    report(1, prism::kLogError, format("Got inputs num %lu, but expected %lu", static_cast<unsigned long>(inputs.size()),
                                       static_cast<unsigned long>(expectedIn)));
    return -1;
  }
  if (outputs.size() != expectedOut) {
    report(1, prism::kLogError, format("Got outputs num %lu, but expected %lu",
                                       static_cast<unsigned long>(outputs.size()),
                                       static_cast<unsigned long>(expectedOut)));
    return -1;
  }
  if (!described) {
    report(1, prism::kLogError, format("kdnnSessionRun failed ret = %d", kKdnnNotLoaded));
    return -4;
  }
  if (!shared) return bindAndRun(inputs, outputs, s, false);
  // The runner's mutex comes before the allocator's (the fd lookups).
  std::lock_guard<std::mutex> lock(mutex);
  return bindAndRun(inputs, outputs, s, true);
}

// Every host buffer is bound before the first upload, so a refused buffer ends the call before any
// data moves. Returns -2 for binding, -3 for upload, -4 for execution and -5 for download; buffers
// bound before a failure stay bound until the next run replaces them.
int KDNNRunner::bindAndRun(const std::vector<void*>& inputs, const std::vector<void*>& outputs, int s, bool shared) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    KdnnTensor host = hostInputs[s][i];
    size_t bytes = kdnnTensorGetSizeInBytes(host);
    int r = 0;
    if (shared) {
      prism::MemoryAllocator* allocator = prism::MemoryAllocator::getInstance(nullptr);
      // A share buffer smaller than the tensor is bound at its own size, which
      // the runtime refuses, so nothing reads past its end.
      const int known = allocator->getSize(inputs[i]);
      // A negative size leaves the tensor's full size in place. A tensor of 1000 bytes with a
      // buffer of 600 is bound at 600.
      if (known >= 0 && static_cast<size_t>(known) < bytes) bytes = static_cast<size_t>(known);
      r = kdnnTensorSetOffsetedHostBuffer(host, inputs[i], bytes, allocator->getFd(inputs[i]), 0);
    } else {
      r = kdnnTensorSetHostBuffer(host, inputs[i], bytes);
    }
    if (r != 0) {
      report(1, prism::kLogError, "kdnnTensorSetHostBuffer input failed");
      return -2;
    }
  }
  // Outputs are bound as plain host memory in both modes; the shared mode changes only how inputs
  // are bound.
  for (size_t i = 0; i < outputs.size(); ++i) {
    KdnnTensor host = hostOutputs[s][i];
    if (kdnnTensorSetHostBuffer(host, outputs[i], kdnnTensorGetSizeInBytes(host)) != 0) {
      report(1, prism::kLogError, "kdnnTensorSetHostBuffer output failed");
      return -2;
    }
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (kdnnTensorUpload(runtimeInputs[s][i], hostInputs[s][i]) != 0) {
      report(1, prism::kLogError, "kdnnTensorUpload inputs failed");
      return -3;
    }
  }
  // Backends 6 and 7 were set up in init without outputs of their own, so the output tensors are
  // handed over before the run and nothing is copied afterwards. Backend 5 takes the other path
  // and downloads its results once the session has run.
  const bool boundOutputs = backend == 6 || backend == 7;
  if (boundOutputs) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (kdnnTensorUpload(runtimeOutputs[s][i], hostOutputs[s][i]) != 0) {
        report(1, prism::kLogError, "kdnnTensorUpload outputs failed");
        return -3;
      }
    }
  }
  const int ran = kdnnSessionRun(sessions[s]);
  if (ran != 0) {
    report(1, prism::kLogError, format("kdnnSessionRun failed ret = %d", ran));
    return -4;
  }
  if (!boundOutputs) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (kdnnTensorDownload(runtimeOutputs[s][i], hostOutputs[s][i]) != 0) {
        report(1, prism::kLogError, "kdnnTensorDownload failed");
        return -5;
      }
    }
  }
  return 0;
}

namespace {
// Describes the tensors of session 0. Before a successful init, or for an index out of range, the
// targets are left untouched, so callers should set them beforehand. A null pointer skips that
// value.
void tensorInfo(const std::vector<std::vector<KdnnTensor>>& table, int index, int* width, int* height, int* channel,
                int* type) {
  if (table.empty() || index < 0 || static_cast<size_t>(index) >= table[0].size()) return;
  KdnnTensor tensor = table[0][index];
  if (width != nullptr) *width = kdnnTensorGetWidth(tensor);
  if (height != nullptr) *height = kdnnTensorGetHeight(tensor);
  if (channel != nullptr) *channel = kdnnTensorGetChannel(tensor);
  if (type != nullptr) *type = kdnnTensorGetType(tensor);
}
}  // namespace

// The host tensors can answer because they were created with the runtime tensors' shape and type.
void KDNNRunner::getInputInfo(int index, int* width, int* height, int* channel, int* type) const {
  tensorInfo(hostInputs, index, width, height, channel, type);
}

void KDNNRunner::getOutputInfo(int index, int* width, int* height, int* channel, int* type) const {
  tensorInfo(hostOutputs, index, width, height, channel, type);
}

// Asks the runtime tensor, since the host tensor was created from shape and type alone, with no
// scale or zero point. As with the shape queries, an unknown index leaves the targets as they
// were.
void KDNNRunner::getInputQuantParams(int index, float* scale, int* zeroPoint) const {
  if (runtimeInputs.empty() || index < 0 || static_cast<size_t>(index) >= runtimeInputs[0].size()) return;
  KdnnTensor tensor = runtimeInputs[0][index];
  if (scale != nullptr && kdnnTensorGetScale(tensor, scale) != 0)
    report(2, prism::kLogWarn, "kdnnTensorGetInputScale failed");
  if (zeroPoint != nullptr && kdnnTensorGetZeroPoint(tensor, zeroPoint) != 0)
    report(2, prism::kLogWarn, "kdnnTensorGetInputZeroPoint failed");
}

void KDNNRunner::getOutputQuantParams(int index, float* scale, int* zeroPoint) const {
  if (runtimeOutputs.empty() || index < 0 || static_cast<size_t>(index) >= runtimeOutputs[0].size()) return;
  KdnnTensor tensor = runtimeOutputs[0][index];
  if (scale != nullptr && kdnnTensorGetScale(tensor, scale) != 0) report(2, prism::kLogWarn, "kdnnTensorGetScale failed");
  if (zeroPoint != nullptr && kdnnTensorGetZeroPoint(tensor, zeroPoint) != 0)
    report(2, prism::kLogWarn, "kdnnTensorGetZeroPoint failed");
}

// Can be called repeatedly: emptied tables and a null network leave nothing to destroy. It does
// not touch valid, so a run after it is stopped by the missing tables instead.
void KDNNRunner::release() {
  for (auto* table : {&hostInputs, &hostOutputs}) {
    for (auto& perSession : *table)
      for (KdnnTensor tensor : perSession) kdnnTensorDestroy(tensor);
    table->clear();
  }
  if (network != nullptr) {
    kdnnNetDestroy(network);
    network = nullptr;
  }
  // The sessions and runtime tensors went with the network.
  sessions.clear();
  // These handles died with the network, so they are only dropped here and must not be destroyed
  // one by one.
  runtimeInputs.clear();
  runtimeOutputs.clear();
}
