// The entry points of the host runtime: networks, sessions and tensors over
// the model parser and the oneDNN executor, with the test controls.
#include <errno.h>
#include <fcntl.h>
#include "kdnn_omp.h"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kdnn.h"
#include "kdnn_exec.h"
#include "kdnn_host.h"
#include "kdnn_model.h"
#include "kezo_log.h"

namespace {
using kdnn::Boundary;

constexpr const char* kTag = "kdnn";

// The attribute lets the compiler check the arguments against the format string.
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char* fmt, ...) {
  // A longer message is cut at 767 characters rather than written past the array.
  char text[768];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  // The finished text is passed as an argument and not as the format, since a path or layer name
  // in it may contain a percent sign.
  __k_android_log_print(6, kTag, "%s", text);
}

struct Session;
struct Net;

// Serves two roles, told apart by `session`: set, it describes an input or output of that session;
// null, it is a host tensor whose memory the application reads and writes.
struct Tensor {
  int n = 1, h = 0, w = 0, c = 0, format = KDNN_FORMAT_NHWC, type = KDNN_TYPE_F32;
  float scale = 1.f;
  int32_t zeroPoint = 0;
  // Runtime tensors belong to a session; host tensors to the caller.
  Session* session = nullptr;
  bool input = false;
  // Position in the session's input or output list, which is also the index of the executor's
  // staging buffer. It stays -1 for a host tensor.
  int index = -1;
  // Host tensors: the data.
  uint8_t* buffer = nullptr;
  size_t bufferSize = 0;
  // Storage of a tensor created with `allocate`, with `buffer` pointing into it. While it is
  // non-empty the type and shape cannot be changed; binding another buffer empties it.
  std::vector<uint8_t> own;
  // Runtime outputs of a network that does not allocate them: where a run writes.
  uint8_t* target = nullptr;
  int targetType = KDNN_TYPE_F32;
  // Set by an upload and cleared when the warm-up replaces the executor. A run leaves it set, so
  // it does not demand a new upload each time.
  bool uploaded = false;

  // The cast comes first, so the whole product is computed in size_t.
  size_t elements() const { return static_cast<size_t>(n) * h * w * c; }
  int elementBytes() const { return type == 1 || type == 2 ? 1 : (type == 3 || type == 4 ? 2 : 4); }
  size_t bytes() const { return elements() * elementBytes(); }
};

// Owned by its Net, with `net` pointing back. It shares the model and plan, so unloading the
// network's model does not take them from a session that exists.
struct Session {
  Net* net = nullptr;
  std::string name;
  std::shared_ptr<const kdnn::Model> model;
  std::shared_ptr<const kdnn::Plan> plan;
  std::vector<std::unique_ptr<Tensor>> inputs, outputs;
  // Null until the first successful warm-up; uploads of inputs and runs are refused until then.
  std::unique_ptr<kdnn::Executor> exec;
  // Claimed by exchange for a run or a rebuild, so that only one of them uses the executor at a
  // time.
  std::atomic<bool> running{false};
};

struct Net {
  std::shared_ptr<const kdnn::Model> model;
  std::shared_ptr<const kdnn::Plan> plan;
  std::vector<std::unique_ptr<Session>> sessions;
  // Thread budget for the sessions together; 0 leaves the choice to OpenMP.
  int threads = 0;
  // When false, each run writes its outputs into the buffers bound by an upload to the output
  // tensors; when true, the caller fetches them by download.
  bool allocateOutput = true;
  int inferenceType = 0;
  // Text handed out by pointer from kdnnNetGetInfoString; it is rewritten only by a successful
  // load.
  std::string info;
};

// Every live object, so that a stale or foreign handle gives a status.
struct Registry {
  // Guards the three handle sets, the call log and the injections. The atomics below are read
  // without it.
  std::mutex mutex;
  std::unordered_set<void*> nets, sessions, tensors;
  std::vector<std::string> calls;
  std::atomic<bool> recording{false};
  // `remaining` counts down with calls of the entry point, and the failure falls due when it
  // reaches 0.
  struct Injection {
    int32_t remaining;
    int32_t status;
  };
  // A multimap, so that several failures can be pending for one entry point.
  std::multimap<std::string, Injection> injections;
  std::atomic<int32_t> runDelayMs{0};
  // Runs between entry and return at this moment, and below it the highest such count since the
  // last reset.
  std::atomic<int32_t> inFlight{0};
  std::atomic<int32_t> maxInFlight{0};
};

// Built on first use, so it does not depend on the order in which static objects are initialised.
Registry& registry() {
  static Registry r;
  return r;
}

// ---- run hook ----
struct RunHook {
  std::mutex mutex;
  kdnn_host_run_hook hook = nullptr;
  void* user = nullptr;
};

RunHook& runHook() {
  static RunHook h;
  return h;
}

void callRunHook(void* session) {
  RunHook& h = runHook();
  std::unique_lock<std::mutex> lock(h.mutex);
  const kdnn_host_run_hook hook = h.hook;
  void* user = h.user;
  // Released before the call, because a hook may block for long or install another hook; holding
  // the mutex would stall other runs or deadlock.
  lock.unlock();
  if (hook != nullptr) hook(session, user);
}
// ---- end of run hook ----

void append(std::ostringstream&) {}
// Writes the arguments separated by ", ", ending in the empty overload above. A null C string is
// spelled out because streaming one is not allowed.
template <typename T, typename... Rest>
void append(std::ostringstream& out, const T& first, const Rest&... rest) {
  if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    out << (first != nullptr ? first : "(null)");
  } else if constexpr (std::is_same_v<T, bool>) {
    out << (first ? 1 : 0);
  } else {
    out << first;
  }
  if constexpr (sizeof...(rest) > 0) out << ", ";
  append(out, rest...);
}

// Logs the call while a test records them; true (with the status) when an
// injected failure is due.
template <typename... Args>
bool enter(const char* name, int* status, const Args&... args) {
  Registry& r = registry();
  std::string call;
  // The text is formatted outside the lock, and only while recording, so calls that nobody logs
  // cost little.
  if (r.recording) {
    std::ostringstream text;
    text << name << "(";
    append(text, args...);
    text << ")";
    call = text.str();
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  // Recording may have been switched on after the first test; the call then has no text and is
  // left out of the log.
  if (r.recording && !call.empty()) r.calls.push_back(std::move(call));
  auto range = r.injections.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    // An injection set up with nth 1 fires on the next call, one with nth 3 on the third. It is
    // removed as it fires, so it strikes once.
    if (--it->second.remaining == 0) {
      *status = it->second.status;
      // Returning at once matters here, since erasing has invalidated the iterator.
      r.injections.erase(it);
      logLine("%s: injected failure %d", name, *status);
      return true;
    }
  }
  return false;
}

// onFail is expanded inside the block, so an entry point that returns a status can pass injected_
// itself, while one that returns a handle passes nullptr. __func__ gives the name that injections
// and the log use, also within functions made by a macro.
#define KDNN_ENTER(onFail, ...)                            \
  do {                                                     \
    int injected_ = 0;                                     \
    if (enter(__func__, &injected_, __VA_ARGS__)) {        \
      (void)injected_;                                     \
      return onFail;                                       \
    }                                                      \
  } while (0)

// Called in a handler: logs the exception that reached entry point
// `function` and gives the status it ends in.
int caughtStatus(const char* function) {
  // The status for any exception other than a failed allocation.
  int status = KDNN_STATUS_INVALID_STATE;
  std::string what = "unknown exception";
  try {
    // Throws the current exception again to sort it by type, which works only while a handler is
    // active.
    throw;
  } catch (const std::bad_alloc&) {
    status = KDNN_STATUS_OUT_OF_MEMORY;
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // Guarded separately, so that trouble in logging does not replace the status being returned.
  try {
    logLine("kdnn: %s: %s", function, what.c_str());
  } catch (...) {
  }
  return status;
}

// The handler of an entry point's function-try-block: no exception leaves
// the runtime. `onFail` may use the status as caught_.
#define KDNN_CATCH(onFail)                      \
  catch (...) {                                 \
    const int caught_ = caughtStatus(__func__); \
    (void)caught_;                              \
    return onFail;                              \
  }

// Turns a handle into its object if the given set holds it, without ever dereferencing an unknown
// pointer. The lock covers only the search, so the caller must see to it that the object is not
// destroyed while it is in use.
template <typename T>
T* lookup(std::unordered_set<void*> Registry::*set, void* handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return (r.*set).count(handle) ? static_cast<T*>(handle) : nullptr;
}
// Each kind has its own set, so a tensor passed where a network is expected comes back as null.
Net* asNet(void* h) { return lookup<Net>(&Registry::nets, h); }
Session* asSession(void* h) { return lookup<Session>(&Registry::sessions, h); }
Tensor* asTensor(void* h) { return lookup<Tensor>(&Registry::tensors, h); }

// Makes an object's handle valid. Networks, sessions and tensors must be entered here before their
// handles are given out.
void enroll(std::unordered_set<void*> Registry::*set, void* object) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  (r.*set).insert(object);
}
// Ends a handle's validity and frees nothing. It has to come before the object is deleted, or the
// set would keep a dangling pointer.
void withdraw(std::unordered_set<void*> Registry::*set, void* object) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  (r.*set).erase(object);
}

// Withdraws the handles of the session and its tensors only; the memory goes when the owning Net
// drops its unique_ptr.
void destroySession(Session* s) {
  for (auto* list : {&s->inputs, &s->outputs})
    for (auto& t : *list) withdraw(&Registry::tensors, t.get());
  withdraw(&Registry::sessions, s);
}

// Splits the budget evenly over the network's sessions, warmed up or not, with one thread as the
// minimum: 8 threads over 3 sessions give 2 each, and 2 threads over 4 sessions give 1.
int threadsPerSession(const Net& net) {
  const int budget = net.threads > 0 ? net.threads : omp_get_max_threads();
  const int sessions = std::max<int>(1, static_cast<int>(net.sessions.size()));
  return std::max(1, budget / sessions);
}

// Reads a quantised or float value of element type `type`.
float load(const uint8_t* data, size_t i, int type, float scale, int32_t zeroPoint) {
  if (type == KDNN_TYPE_S16) {
    int16_t q;
    std::memcpy(&q, data + 2 * i, 2);
    // The difference is taken as an int before scaling: with zero point 10 and scale 0.25, a
    // stored 12 reads as 0.5.
    return static_cast<float>(q - zeroPoint) * scale;
  }
  if (type == KDNN_TYPE_U16) {
    uint16_t q;
    std::memcpy(&q, data + 2 * i, 2);
    return static_cast<float>(static_cast<int32_t>(q) - zeroPoint) * scale;
  }
  // Any other type is copied as a float, and scale and zero point are ignored. memcpy is used
  // because a caller's buffer need not be aligned.
  float v;
  std::memcpy(&v, data + 4 * i, 4);
  return v;
}

// The inverse of load, rounding to the nearest step: 0.5 with scale 0.25 and zero point 10 is
// stored as 12.
void store(uint8_t* data, size_t i, int type, float scale, int32_t zeroPoint, float v) {
  if (type == KDNN_TYPE_S16 || type == KDNN_TYPE_U16) {
    const double lo = type == KDNN_TYPE_S16 ? -32768.0 : 0.0, hi = type == KDNN_TYPE_S16 ? 32767.0 : 65535.0;
    // Worked out in double, where large quotients can still be compared with the limits. With
    // scale 0.25, 10000 becomes 40000, which U16 holds and S16 clips to 32767.
    double q = std::nearbyint(static_cast<double>(v) / scale) + zeroPoint;
    // The clamp has to precede the casts, because converting an out-of-range double to an integer
    // is undefined.
    if (!(q >= lo)) q = lo;  // NaN goes to the low end
    if (q > hi) q = hi;
    if (type == KDNN_TYPE_S16) {
      const int16_t s = static_cast<int16_t>(q);
      std::memcpy(data + 2 * i, &s, 2);
    } else {
      const uint16_t u = static_cast<uint16_t>(q);
      std::memcpy(data + 2 * i, &u, 2);
    }
    return;
  }
  std::memcpy(data + 4 * i, &v, 4);
}

// Compares dimensions and element type only. Scale and zero point may differ, and the conversions
// use the session tensor's.
bool sameShape(const Tensor& a, const Tensor& b) {
  return a.n == b.n && a.h == b.h && a.w == b.w && a.c == b.c && a.type == b.type;
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file or
// on an error.
size_t readAt(int fd, uint8_t* into, size_t size, uint64_t offset) {
  // pread may deliver less than asked, so the loop goes on from what has arrived.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    // A signal interrupted the read before any data came, so it is tried again and not taken for
    // an error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// A model file is read only once it is known to be a regular file whose
// size its header accounts for: no read ever runs past what the file holds.
int readModelFile(const char* path, std::vector<uint8_t>* bytes) {
  // Non-blocking, so that a FIFO does not hold the open until a writer comes.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    logLine("kdnn: cannot open model %s", path);
    return KDNN_STATUS_INVALID_ARGUMENT;
  }
  // Closes the descriptor on every way out, including an exception from the resize below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // Asked of the open descriptor and not of the path, so the file that is checked is the one that
  // is read.
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    logLine("kdnn: cannot load model %s: not a regular file", path);
    return KDNN_STATUS_BAD_MODEL;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  uint8_t header[kdnn::kModelHeaderBytes];
  // A file shorter than the header yields a smaller `got`, which checkModelHeader refuses.
  const size_t got = readAt(fd, header, static_cast<size_t>(std::min<uint64_t>(size, sizeof(header))), 0);
  std::string error;
  if (!kdnn::checkModelHeader(header, got, size, &error)) {
    logLine("kdnn: cannot load model %s: %s", path, error.c_str());
    return KDNN_STATUS_BAD_MODEL;
  }
  // Memory is taken only after the header has matched the file size, so a large file of another
  // kind is turned away without allocating for it.
  bytes->resize(static_cast<size_t>(size));
  std::memcpy(bytes->data(), header, got);
  // Continues after the header bytes already copied. A short count means that the file shrank
  // since fstat or could not be read.
  if (readAt(fd, bytes->data() + got, bytes->size() - got, got) != bytes->size() - got) {
    logLine("kdnn: cannot load model %s: the file ended before its %llu bytes", path,
            static_cast<unsigned long long>(size));
    return KDNN_STATUS_BAD_MODEL;
  }
  return KDNN_STATUS_OK;
}

// Shared by both ways of loading; `what` only names the source in messages. If the parse fails,
// the network keeps the model it had.
int loadModel(Net* net, const uint8_t* data, size_t size, const char* what) {
  // The existing sessions were built from the current model and plan, so a new one may be loaded
  // only after they are released.
  if (!net->sessions.empty()) {
    logLine("kdnn: %s: the network already has sessions", what);
    return KDNN_STATUS_INVALID_STATE;
  }
  std::string error;
  auto model = kdnn::parseModel(data, size, &error);
  if (model == nullptr) {
    logLine("kdnn: cannot load model %s: %s", what, error.c_str());
    return KDNN_STATUS_BAD_MODEL;
  }
  net->model = model;
  net->plan = kdnn::makePlan(model);
  const kdnn::PlanSummary plan = kdnn::summarize(*net->plan);
  // A printable summary of the plan, with the activation floats turned into bytes.
  net->info = "layers " + std::to_string(model->layers.size()) + ", steps " + std::to_string(plan.steps) +
              ", concat copies " + std::to_string(plan.concatCopies) + ", activation bytes " +
              std::to_string(plan.activationFloats * sizeof(float));
  return KDNN_STATUS_OK;
}
}  // namespace

extern "C" {

const char* kdnnGetVersion(void) try {
  // The empty string stands for no arguments, so the call is logged as "kdnnGetVersion()".
  KDNN_ENTER(nullptr, "");
  return "kdnn-host 1.0 (oneDNN)";
} KDNN_CATCH(nullptr)

int kdnnCheckVersion(const char* version) try {
  KDNN_ENTER(injected_, version);
  // Compares the whole string with the one kdnnGetVersion returns, so the two literals must be
  // changed together. A null version counts as not supported.
  return version != nullptr && std::strcmp(version, "kdnn-host 1.0 (oneDNN)") == 0 ? KDNN_STATUS_OK
                                                                                   : KDNN_STATUS_NOT_SUPPORTED;
} KDNN_CATCH(caught_)

int kdnnBuildOpenclKernels(const char* cacheDir) try {
  KDNN_ENTER(injected_, cacheDir);
  return KDNN_STATUS_NOT_SUPPORTED;
} KDNN_CATCH(caught_)

kdnn_net kdnnNetCreate(void) try {
  KDNN_ENTER(nullptr, "");
  // Starts without a model; one has to be loaded before a session can be created.
  auto* net = new Net();
  enroll(&Registry::nets, net);
  return net;
} KDNN_CATCH(nullptr)

int kdnnNetDestroy(kdnn_net handle) try {
  KDNN_ENTER(injected_, handle);
  Net* net = asNet(handle);
  if (net == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  // Handles are withdrawn while the objects still exist; deleting the network then frees the
  // sessions and their tensors with it.
  for (auto& s : net->sessions) destroySession(s.get());
  withdraw(&Registry::nets, net);
  delete net;
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

#define KDNN_NET_SETTING(function, type, field)                  \
  int function(kdnn_net handle, type value) try {                \
    KDNN_ENTER(injected_, handle, value);                        \
    Net* net = asNet(handle);                                    \
    if (net == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;     \
    field;                                                       \
    return KDNN_STATUS_OK;                                       \
  } KDNN_CATCH(caught_)

// Settings of a phone's accelerators are accepted and have no effect here.
KDNN_NET_SETTING(kdnnNetSetInferenceType, int, net->inferenceType = value)
KDNN_NET_SETTING(kdnnNetSetThreadsNum, int, net->threads = std::max(0, value))
KDNN_NET_SETTING(kdnnNetSetGpuFloat16, bool, (void)value)
KDNN_NET_SETTING(kdnnNetSetPowerMode, int, (void)value)
KDNN_NET_SETTING(kdnnNetSetFrequencyHint, int, (void)value)
KDNN_NET_SETTING(kdnnNetSetAllocateOutput, bool, net->allocateOutput = value)
KDNN_NET_SETTING(kdnnNetSetPriority, int, (void)value)

int kdnnNetSetTuningGpuKernels(kdnn_net handle, bool enable) try {
  KDNN_ENTER(injected_, handle, enable);
  return KDNN_STATUS_NOT_SUPPORTED;
} KDNN_CATCH(caught_)

int kdnnNetSetPathToSaveTunedModel(kdnn_net handle, const char* path) try {
  KDNN_ENTER(injected_, handle, path);
  return KDNN_STATUS_NOT_SUPPORTED;
} KDNN_CATCH(caught_)

int kdnnNetSetMmapModelFromPath(kdnn_net handle, bool enable, int level) try {
  KDNN_ENTER(injected_, handle, enable, level);
  // Checks the handle and otherwise does nothing: the model is loaded in the same way whatever
  // `enable` and `level` say.
  return asNet(handle) != nullptr ? KDNN_STATUS_OK : KDNN_STATUS_INVALID_ARGUMENT;
} KDNN_CATCH(caught_)

int kdnnNetSetRuntimeSharedBuffer(kdnn_net handle, void* buffer, int size, int fd, int offset) try {
  KDNN_ENTER(injected_, handle, buffer, size, fd, offset);
  return asNet(handle) != nullptr ? KDNN_STATUS_OK : KDNN_STATUS_INVALID_ARGUMENT;
} KDNN_CATCH(caught_)

int kdnnNetLoadModelFromMemory(kdnn_net handle, const void* data, size_t size) try {
  KDNN_ENTER(injected_, handle, data, size);
  Net* net = asNet(handle);
  if (net == nullptr || data == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  // The size is checked against the header during parsing, so a block that is too short or too
  // long is refused there.
  return loadModel(net, static_cast<const uint8_t*>(data), size, "(memory)");
} KDNN_CATCH(caught_)

int kdnnNetLoadModelFromPath(kdnn_net handle, const char* path) try {
  KDNN_ENTER(injected_, handle, path);
  Net* net = asNet(handle);
  if (net == nullptr || path == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  // A temporary copy of the file, which can go on return because the parsed model keeps its own
  // weights.
  std::vector<uint8_t> bytes;
  const int status = readModelFile(path, &bytes);
  return status != KDNN_STATUS_OK ? status : loadModel(net, bytes.data(), bytes.size(), path);
} KDNN_CATCH(caught_)

int kdnnNetUnloadModel(kdnn_net handle) try {
  KDNN_ENTER(injected_, handle);
  Net* net = asNet(handle);
  if (net == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  // Sessions that exist hold their own references and keep working. Until another load, the
  // network can create no new ones.
  net->model.reset();
  net->plan.reset();
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

kdnn_session kdnnNetCreateSession(kdnn_net handle, const char* name) try {
  // Prepares the description of a session and its tensors, but no executor: that waits for
  // kdnnSessionWarmup, when the thread share is known.
  KDNN_ENTER(nullptr, handle, name);
  Net* net = asNet(handle);
  if (net == nullptr || name == nullptr) return nullptr;
  if (net->model == nullptr) {
    logLine("kdnn: session %s: the network has no model", name);
    return nullptr;
  }
  // Names are unique within a network, because kdnnNetGetSession finds a session by name.
  for (auto& s : net->sessions)
    if (s->name == name) {
      logLine("kdnn: session %s exists already", name);
      return nullptr;
    }
  auto session = std::make_unique<Session>();
  session->net = net;
  session->name = name;
  session->model = net->model;
  session->plan = net->plan;
  // Side 0 builds the inputs and side 1 the outputs, in the model's boundary order, so that tensor
  // i always matches boundary i and staging buffer i.
  for (int side = 0; side < 2; ++side) {
    const auto& list = side == 0 ? net->model->inputs : net->model->outputs;
    for (size_t i = 0; i < list.size(); ++i) {
      const Boundary& b = list[i];
      auto t = std::make_unique<Tensor>();
      t->n = b.n;
      t->h = b.h;
      t->w = b.w;
      t->c = b.c;
      t->type = b.type;
      t->scale = b.scale;
      t->zeroPoint = b.zeroPoint;
      // The pointer stays valid when the unique_ptr is moved into the network, since the Session
      // itself does not move.
      t->session = session.get();
      t->input = side == 0;
      t->index = static_cast<int>(i);
      enroll(&Registry::tensors, t.get());
      (side == 0 ? session->inputs : session->outputs).push_back(std::move(t));
    }
  }
  // Kept because `session` is empty after the move on the next line.
  Session* raw = session.get();
  net->sessions.push_back(std::move(session));
  enroll(&Registry::sessions, raw);
  return raw;
} KDNN_CATCH(nullptr)

kdnn_session kdnnNetGetSession(kdnn_net handle, const char* name) try {
  KDNN_ENTER(nullptr, handle, name);
  Net* net = asNet(handle);
  if (net == nullptr || name == nullptr) return nullptr;
  for (auto& s : net->sessions)
    if (s->name == name) return s.get();
  return nullptr;
} KDNN_CATCH(nullptr)

int kdnnNetReleaseSession(kdnn_net handle, kdnn_session sessionHandle) try {
  KDNN_ENTER(injected_, handle, sessionHandle);
  Net* net = asNet(handle);
  Session* session = asSession(sessionHandle);
  // A valid session of another network is refused too, since it would not be found in this
  // network's list.
  if (net == nullptr || session == nullptr || session->net != net) return KDNN_STATUS_INVALID_ARGUMENT;
  // A run or rebuild in progress still uses the executor, so the caller has to try again later.
  if (session->running) return KDNN_STATUS_BUSY;
  // Withdrawn first and then freed by the erase. The remaining sessions keep their thread counts
  // until the next warm-up spreads the threads again.
  destroySession(session);
  net->sessions.erase(std::find_if(net->sessions.begin(), net->sessions.end(),
                                   [&](const std::unique_ptr<Session>& s) { return s.get() == session; }));
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

const char* kdnnNetGetInfoString(kdnn_net handle) try {
  KDNN_ENTER(nullptr, handle);
  Net* net = asNet(handle);
  // The text belongs to the network: a later load or kdnnNetDestroy ends the pointer's validity.
  // Before the first load it is empty.
  return net != nullptr ? net->info.c_str() : nullptr;
} KDNN_CATCH(nullptr)

kdnn_session kdnnSessionClone(kdnn_session session, const char* name) try {
  KDNN_ENTER(nullptr, session, name);
  // Cloning is not offered; a null result tells the caller so.
  return nullptr;
} KDNN_CATCH(nullptr)

int kdnnSessionWarmup(kdnn_session handle) try {
  KDNN_ENTER(injected_, handle);
  Session* session = asSession(handle);
  if (session == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  Net* net = session->net;
  // With a budget of 8, a first session warmed up alone gets 8 threads. When a second is created
  // and warmed up, the share is 4, and the loop rebuilds the first one as well.
  const int threads = threadsPerSession(*net);
  // The sessions of a network share its threads: the earlier ones are
  // rebuilt for their smaller share, once, here rather than at a run.
  for (auto& s : net->sessions) {
    const bool self = s.get() == session;
    // Skips a session that already has the right thread count, and one never warmed up unless it
    // is the session asked for. A repeated warm-up therefore changes nothing.
    if (s->exec != nullptr ? s->exec->threads() == threads : !self) continue;
    // Held as running while it is rebuilt: a run entering meanwhile is refused, not raced.
    if (s->running.exchange(true)) {
      // Only the session asked for reports being busy. A busy sibling keeps its old executor, and
      // a later warm-up picks it up because its thread count still differs.
      if (self) return KDNN_STATUS_BUSY;
      continue;
    }
    // Built beside the old executor, which is replaced only on success, so a failed build leaves
    // the session with what it had.
    auto exec = std::make_unique<kdnn::Executor>(s->plan, threads);
    std::string error;
    const bool built = exec->build(&error);
    if (built) {
      // Tells the user which convolutions will be slow; the session works all the same.
      for (const std::string& layer : exec->slowLayers())
        logLine("kdnn: session %s: layer %s runs on oneDNN's reference code", s->name.c_str(), layer.c_str());
      s->exec = std::move(exec);
      for (auto& t : s->inputs) t->uploaded = false;  // the staged data went with the old buffers
    }
    s->running = false;
    // The first failure ends the loop, even if it concerns a sibling. Sessions already rebuilt
    // keep their new executors.
    if (!built) {
      logLine("kdnn: warm-up of session %s failed: %s", s->name.c_str(), error.c_str());
      return KDNN_STATUS_OUT_OF_MEMORY;
    }
  }
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

int kdnnSessionCooldown(kdnn_session handle) try {
  KDNN_ENTER(injected_, handle);
  // Releases nothing: the executor stays, and a later run needs no new warm-up.
  return asSession(handle) != nullptr ? KDNN_STATUS_OK : KDNN_STATUS_INVALID_ARGUMENT;
} KDNN_CATCH(caught_)

int kdnnSessionRun(kdnn_session handle) try {
  KDNN_ENTER(injected_, handle);
  Session* session = asSession(handle);
  if (session == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  // Tests and claims the flag in one step, so of two runs arriving together exactly one goes on.
  if (session->running.exchange(true)) {
    logLine("kdnn: session %s is running already; the second run is refused", session->name.c_str());
    return KDNN_STATUS_BUSY;
  }
  // Clears the flag on every return below and when an exception passes. Declared before Count, it
  // is destroyed after it, so the run has left the in-flight count before the session can be
  // entered again.
  struct Leave {
    Session* s;
    ~Leave() { s->running = false; }
  } leave{session};
  Registry& r = registry();
  struct Count {
    Registry& r;
    explicit Count(Registry& reg) : r(reg) {
      const int32_t now = ++r.inFlight;
      int32_t seen = r.maxInFlight.load();
      // Raises the maximum without a lock. When another run has changed it meanwhile, the failed
      // exchange reloads `seen`, and the loop ends once that is no lower than `now`.
      while (now > seen && !r.maxInFlight.compare_exchange_weak(seen, now)) {
      }
    }
    ~Count() { --r.inFlight; }
  } count{r};
  // Comes after the counting, so a delayed run shows up as concurrent with others.
  if (const int delay = registry().runDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // Comes ahead of the checks below, so the hook also sees runs that are about to be refused for a
  // missing warm-up or upload.
  callRunHook(handle);
  if (session->exec == nullptr) {
    logLine("kdnn: session %s runs before its warm-up", session->name.c_str());
    return KDNN_STATUS_INVALID_STATE;
  }
  // Every input must have been uploaded since the executor was built, because a rebuild starts
  // with new staging buffers.
  for (auto& t : session->inputs)
    if (!t->uploaded) {
      logLine("kdnn: session %s: input %d was never uploaded", session->name.c_str(), t->index);
      return KDNN_STATUS_INVALID_STATE;
    }
  // Missing output buffers are found before the run, so no computation is spent on results that
  // have nowhere to go.
  const bool bound = !session->net->allocateOutput;
  if (bound)
    for (auto& t : session->outputs)
      if (t->target == nullptr) {
        logLine("kdnn: session %s: output %d is not bound", session->name.c_str(), t->index);
        return KDNN_STATUS_INVALID_STATE;
      }
  std::string error;
  if (!session->exec->run(&error)) {
    logLine("kdnn: session %s failed: %s", session->name.c_str(), error.c_str());
    return KDNN_STATUS_RUN_FAILED;
  }
  if (bound) {
    // Converts from the staging floats to each output's element type in the caller's memory, so
    // these results need no download.
    for (auto& t : session->outputs) {
      const float* from = session->exec->outputStaging(t->index);
      for (size_t i = 0; i < t->elements(); ++i) store(t->target, i, t->type, t->scale, t->zeroPoint, from[i]);
    }
  }
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

#define KDNN_SESSION_TENSOR_BY_INDEX(function, list)                                              \
  kdnn_tensor function(kdnn_session handle, int index) try {                                      \
    KDNN_ENTER(nullptr, handle, index);                                                           \
    Session* s = asSession(handle);                                                               \
    if (s == nullptr || index < 0 || static_cast<size_t>(index) >= s->list.size()) return nullptr; \
    return s->list[index].get();                                                                  \
  } KDNN_CATCH(nullptr)
KDNN_SESSION_TENSOR_BY_INDEX(kdnnSessionGetInputTensorByIndex, inputs)
KDNN_SESSION_TENSOR_BY_INDEX(kdnnSessionGetOutputTensorByIndex, outputs)

#define KDNN_SESSION_TENSOR_BY_NAME(function, list, boundaries)                     \
  kdnn_tensor function(kdnn_session handle, const char* name) try {                 \
    KDNN_ENTER(nullptr, handle, name);                                              \
    Session* s = asSession(handle);                                                 \
    if (s == nullptr || name == nullptr) return nullptr;                            \
    for (size_t i = 0; i < s->model->boundaries.size(); ++i)                        \
      if (s->model->boundaries[i].layer == name) return s->list[i].get();           \
    return nullptr;                                                                 \
  } KDNN_CATCH(nullptr)
KDNN_SESSION_TENSOR_BY_NAME(kdnnSessionGetInputTensor, inputs, inputs)
KDNN_SESSION_TENSOR_BY_NAME(kdnnSessionGetOutputTensor, outputs, outputs)

#define KDNN_SESSION_COUNT(function, list)                              \
  int function(kdnn_session handle, int* count) try {                   \
    KDNN_ENTER(injected_, handle, count);                               \
    Session* s = asSession(handle);                                     \
    if (s == nullptr || count == nullptr) return KDNN_STATUS_INVALID_ARGUMENT; \
    *count = static_cast<int>(s->list.size());                          \
    return KDNN_STATUS_OK;                                              \
  } KDNN_CATCH(caught_)
KDNN_SESSION_COUNT(kdnnSessionGetNumInputs, inputs)
KDNN_SESSION_COUNT(kdnnSessionGetNumOutputs, outputs)

kdnn_tensor kdnnTensorCreate(int batch, int height, int width, int channel, int format, int type, bool allocate) try {
  KDNN_ENTER(nullptr, batch, height, width, channel, format, type, allocate);
  if (batch < 1 || height < 1 || width < 1 || channel < 1 || format != KDNN_FORMAT_NHWC ||
      (type != KDNN_TYPE_S16 && type != KDNN_TYPE_U16 && type != KDNN_TYPE_F32)) {
    logLine("kdnn: tensor %dx%dx%dx%d, format %d, type %d is not supported", batch, height, width, channel, format,
            type);
    return nullptr;
  }
  // Estimated in double, since an integer product could wrap, and with 4 bytes an element, the
  // widest size. A 1x20000x20000x3 tensor comes to 4.8e9 and is refused.
  if (static_cast<double>(batch) * height * width * channel * 4 > 4e9) return nullptr;
  auto* t = new Tensor();
  t->n = batch;
  t->h = height;
  t->w = width;
  t->c = channel;
  t->type = type;
  // Without `allocate` the tensor has no memory until a host buffer is set, and uploads and
  // downloads that use it are refused.
  if (allocate) {
    t->own.assign(t->bytes(), 0);
    t->buffer = t->own.data();
    t->bufferSize = t->own.size();
  }
  enroll(&Registry::tensors, t);
  return t;
} KDNN_CATCH(nullptr)

kdnn_tensor kdnnTensorCreateIon(int batch, int height, int width, int channel, int format, int type, int fd,
                                size_t size) try {
  KDNN_ENTER(nullptr, batch, height, width, channel, format, type, fd, size);
  return nullptr;
} KDNN_CATCH(nullptr)

int kdnnTensorGetIonDescriptor(kdnn_tensor tensor, int* fd) try {
  KDNN_ENTER(injected_, tensor, fd);
  return KDNN_STATUS_NOT_SUPPORTED;
} KDNN_CATCH(caught_)

int kdnnTensorDestroy(kdnn_tensor handle) try {
  KDNN_ENTER(injected_, handle);
  Tensor* t = asTensor(handle);
  // A session's tensors are owned by the session and go with it, so they cannot be destroyed one
  // by one.
  if (t == nullptr || t->session != nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  withdraw(&Registry::tensors, t);
  delete t;
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

int kdnnTensorUpload(kdnn_tensor handle, kdnn_tensor hostHandle) try {
  KDNN_ENTER(injected_, handle, hostHandle);
  Tensor* t = asTensor(handle);
  Tensor* host = asTensor(hostHandle);
  // The direction is fixed: the first handle must be a session's tensor and the second a host
  // tensor.
  if (t == nullptr || host == nullptr || t->session == nullptr || host->session != nullptr)
    return KDNN_STATUS_INVALID_ARGUMENT;
  if (!sameShape(*t, *host)) {
    logLine("kdnn: upload: host tensor %dx%dx%d type %d does not match %dx%dx%d type %d", host->h, host->w, host->c,
            host->type, t->h, t->w, t->c, t->type);
    return KDNN_STATUS_INVALID_ARGUMENT;
  }
  if (host->buffer == nullptr) {
    logLine("kdnn: upload: the host tensor has no buffer");
    return KDNN_STATUS_INVALID_STATE;
  }
  Session* s = t->session;
  // A run reads the staging buffers and the bound targets, so neither may change under it.
  if (s->running) return KDNN_STATUS_BUSY;
  // For an output, an upload copies nothing: it records where runs shall write. The pointer is
  // kept, so that memory must outlive the runs, and giving the host tensor another buffer later
  // does not move the target.
  if (!t->input) {
    t->target = host->buffer;
    return KDNN_STATUS_OK;
  }
  // The staging buffers belong to the executor, so inputs can be filled only after the warm-up.
  // Binding an output, handled above, does not need one.
  if (s->exec == nullptr) {
    logLine("kdnn: upload before the warm-up of session %s", s->name.c_str());
    return KDNN_STATUS_INVALID_STATE;
  }
  float* to = s->exec->inputStaging(t->index);
  // Staging is always float, so quantised input is converted here with the session tensor's scale
  // and zero point.
  for (size_t i = 0; i < t->elements(); ++i) to[i] = load(host->buffer, i, t->type, t->scale, t->zeroPoint);
  t->uploaded = true;
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

int kdnnTensorDownload(kdnn_tensor handle, kdnn_tensor hostHandle) try {
  KDNN_ENTER(injected_, handle, hostHandle);
  Tensor* t = asTensor(handle);
  Tensor* host = asTensor(hostHandle);
  // Inputs are refused here, since only outputs can be fetched.
  if (t == nullptr || host == nullptr || t->session == nullptr || t->input || host->session != nullptr)
    return KDNN_STATUS_INVALID_ARGUMENT;
  if (!sameShape(*t, *host)) return KDNN_STATUS_INVALID_ARGUMENT;
  if (host->buffer == nullptr || t->session->exec == nullptr) return KDNN_STATUS_INVALID_STATE;
  if (t->session->running) return KDNN_STATUS_BUSY;
  const float* from = t->session->exec->outputStaging(t->index);
  // Converts anew from the staging floats on each call, so one result can be downloaded into
  // several host tensors.
  for (size_t i = 0; i < t->elements(); ++i) store(host->buffer, i, t->type, t->scale, t->zeroPoint, from[i]);
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

int kdnnTensorSetFormat(kdnn_tensor handle, int format) try {
  KDNN_ENTER(injected_, handle, format);
  if (asTensor(handle) == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  // Accepts the one layout the runtime works in; there is nothing to store.
  return format == KDNN_FORMAT_NHWC ? KDNN_STATUS_OK : KDNN_STATUS_NOT_SUPPORTED;
} KDNN_CATCH(caught_)

int kdnnTensorSetType(kdnn_tensor handle, int type) try {
  KDNN_ENTER(injected_, handle, type);
  Tensor* t = asTensor(handle);
  // Refused for session tensors, whose type the model fixes, and for tensors with storage of their
  // own, which was sized for the present type.
  if (t == nullptr || t->session != nullptr || !t->own.empty()) return KDNN_STATUS_INVALID_ARGUMENT;
  if (type != KDNN_TYPE_S16 && type != KDNN_TYPE_U16 && type != KDNN_TYPE_F32) return KDNN_STATUS_NOT_SUPPORTED;
  t->type = type;
  // The bound buffer was checked against the old element size, so it has to be set again.
  t->buffer = nullptr;
  t->bufferSize = 0;
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

int kdnnTensorSetShape(kdnn_tensor handle, int batch, int height, int width, int channel) try {
  KDNN_ENTER(injected_, handle, batch, height, width, channel);
  Tensor* t = asTensor(handle);
  // The same ownership rule as for the type: only a host tensor without storage of its own can be
  // reshaped.
  if (t == nullptr || t->session != nullptr || !t->own.empty() || batch < 1 || height < 1 || width < 1 ||
      channel < 1)
    return KDNN_STATUS_INVALID_ARGUMENT;
  t->n = batch;
  t->h = height;
  t->w = width;
  t->c = channel;
  t->buffer = nullptr;  // a buffer bound for the old shape may be too small
  t->bufferSize = 0;
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

int kdnnTensorInferStride(kdnn_tensor handle) try {
  KDNN_ENTER(injected_, handle);
  // Strides are computed from the shape whenever they are asked for, so only the handle needs
  // checking.
  return asTensor(handle) != nullptr ? KDNN_STATUS_OK : KDNN_STATUS_INVALID_ARGUMENT;
} KDNN_CATCH(caught_)

namespace {
// Points a host tensor at memory the caller owns; nothing is copied, and the caller must keep that
// memory alive while the tensor uses it.
int bind(Tensor* t, void* buffer, size_t size) {
  if (t == nullptr || t->session != nullptr || buffer == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  if (size < t->bytes()) {
    logLine("kdnn: a buffer of %zu bytes is smaller than the tensor's %zu", size, t->bytes());
    return KDNN_STATUS_INVALID_ARGUMENT;
  }
  // Done only after the checks, so a refused buffer leaves the tensor as it was. With its own
  // storage given up, the tensor's type and shape can be changed again.
  t->own.clear();
  t->buffer = static_cast<uint8_t*>(buffer);
  t->bufferSize = size;
  return KDNN_STATUS_OK;
}
}  // namespace

int kdnnTensorSetHostBuffer(kdnn_tensor handle, void* buffer, size_t size) try {
  KDNN_ENTER(injected_, handle, buffer, size);
  // An unknown handle arrives in bind as null and is refused there.
  return bind(asTensor(handle), buffer, size);
} KDNN_CATCH(caught_)

int kdnnTensorSetOffsetedHostBuffer(kdnn_tensor handle, void* buffer, size_t size, int fd, size_t offset) try {
  KDNN_ENTER(injected_, handle, buffer, size, fd, offset);
  Tensor* t = asTensor(handle);
  if (t == nullptr || buffer == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  struct stat info;
  // The descriptor serves only to learn how large the shared buffer is; the data itself is reached
  // through `buffer`.
  if (fd < 0 || fstat(fd, &info) != 0) {
    logLine("kdnn: descriptor %d is not a share buffer", fd);
    return KDNN_STATUS_INVALID_ARGUMENT;
  }
  const size_t limit = static_cast<size_t>(info.st_size);
  // Testing the offset first keeps the subtraction from wrapping. In a buffer of 8192 bytes,
  // offset 4096 leaves 4096, so a tensor of 6000 bytes is refused.
  if (offset > limit || t->bytes() > limit - offset) {
    logLine("kdnn: %zu bytes at offset %zu run past the end of share buffer %d (%zu bytes)", t->bytes(), offset, fd,
            limit);
    return KDNN_STATUS_INVALID_ARGUMENT;
  }
  // The caller's stated size is checked apart from the descriptor's: size 4096 with offset 1024
  // passes 3072 bytes on to bind, which compares them with the tensor.
  if (offset > size) return KDNN_STATUS_INVALID_ARGUMENT;
  return bind(t, static_cast<uint8_t*>(buffer) + offset, size - offset);
} KDNN_CATCH(caught_)

void* kdnnTensorGetHostBuffer(kdnn_tensor handle) try {
  KDNN_ENTER(nullptr, handle);
  Tensor* t = asTensor(handle);
  // Null for an unknown handle, for a host tensor without memory and for a session's tensors,
  // whose data lives in the executor's staging.
  return t != nullptr ? t->buffer : nullptr;
} KDNN_CATCH(nullptr)

#define KDNN_TENSOR_QUERY(function, type, expression)  \
  type function(kdnn_tensor handle) try {              \
    KDNN_ENTER(0, handle);                             \
    Tensor* t = asTensor(handle);                      \
    return t != nullptr ? static_cast<type>(expression) : 0; \
  } KDNN_CATCH(0)
KDNN_TENSOR_QUERY(kdnnTensorGetFormat, int, t->format)
KDNN_TENSOR_QUERY(kdnnTensorGetType, int, t->type)
KDNN_TENSOR_QUERY(kdnnTensorGetSizeInElements, size_t, t->elements())
KDNN_TENSOR_QUERY(kdnnTensorGetElementBytes, int, t->elementBytes())
KDNN_TENSOR_QUERY(kdnnTensorGetSizeInBytes, size_t, t->bytes())
KDNN_TENSOR_QUERY(kdnnTensorGetBatch, int, t->n)
KDNN_TENSOR_QUERY(kdnnTensorGetChannel, int, t->c)
KDNN_TENSOR_QUERY(kdnnTensorGetHeight, int, t->h)
KDNN_TENSOR_QUERY(kdnnTensorGetWidth, int, t->w)
// Strides in elements of the dense NHWC layout.
KDNN_TENSOR_QUERY(kdnnTensorGetBatchStride, size_t, static_cast<size_t>(t->h) * t->w * t->c)
KDNN_TENSOR_QUERY(kdnnTensorGetChannelStride, size_t, 1)
KDNN_TENSOR_QUERY(kdnnTensorGetHeightStride, size_t, static_cast<size_t>(t->w) * t->c)
KDNN_TENSOR_QUERY(kdnnTensorGetWidthStride, size_t, t->c)

int kdnnTensorGetScale(kdnn_tensor handle, float* scale) try {
  KDNN_ENTER(injected_, handle, scale);
  Tensor* t = asTensor(handle);
  if (t == nullptr || scale == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  *scale = t->scale;
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

int kdnnTensorGetZeroPoint(kdnn_tensor handle, int32_t* zeroPoint) try {
  KDNN_ENTER(injected_, handle, zeroPoint);
  Tensor* t = asTensor(handle);
  if (t == nullptr || zeroPoint == nullptr) return KDNN_STATUS_INVALID_ARGUMENT;
  *zeroPoint = t->zeroPoint;
  return KDNN_STATUS_OK;
} KDNN_CATCH(caught_)

// ---- test controls ----

void kdnnHostReset(void) {
  // Done before the registry is locked; it takes the hook's mutex and lets it go again, so the two
  // are not held together.
  kdnnHostSetRunHook(nullptr, nullptr);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.calls.clear();
  r.injections.clear();
  r.runDelayMs = 0;
  // The count of runs in flight is left alone, since runs still in progress will lower it when
  // they end.
  r.maxInFlight = 0;
}

// Gives -1 while recording is off, which a test can tell from a log that is merely empty.
int32_t kdnnHostCallCount(void) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.recording ? static_cast<int32_t>(r.calls.size()) : -1;
}

int32_t kdnnHostGetCall(int32_t index, char* text, int32_t size) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.recording || index < 0 || static_cast<size_t>(index) >= r.calls.size()) return -1;
  const std::string& call = r.calls[index];
  // Cuts the text to fit and always ends it with a zero byte. The result is the full length, so a
  // caller can ask with null first and size its buffer as that plus one.
  if (text != nullptr && size > 0) std::snprintf(text, static_cast<size_t>(size), "%s", call.c_str());
  return static_cast<int32_t>(call.size());
}

int32_t kdnnHostCountCalls(const char* name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.recording) return -1;
  const char* prefix = name != nullptr ? name : "";
  const size_t length = std::strlen(prefix);
  return static_cast<int32_t>(std::count_if(r.calls.begin(), r.calls.end(), [&](const std::string& c) {
    // The bracket must follow directly, so counting "kdnnTensorCreate" leaves out calls of
    // "kdnnTensorCreateIon". A null name matches no logged call.
    return c.compare(0, length, prefix) == 0 && c.size() > length && c[length] == '(';
  }));
}

// Switching off keeps the calls logged so far; they can be read again once recording is back on.
void kdnnHostRecordCalls(int32_t on) { registry().recording = on != 0; }

void kdnnHostFailCall(const char* name, int32_t nth, int32_t status) try {
  // A null name or a count below 1 is ignored without notice, as there is no status to return.
  if (name == nullptr || nth < 1) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.injections.insert({name, {nth, status}});
} catch (...) {
  // Memory for the entry may run out; the failure is logged, and no exception crosses the C
  // interface.
  caughtStatus(__func__);
}

// Negative delays count as none. The value is read at the start of each run, so it also applies to
// sessions that exist already.
void kdnnHostSetRunDelayMs(int32_t milliseconds) { registry().runDelayMs = std::max(0, milliseconds); }

// Reads the three counts under one lock, so they belong to the same moment; null pointers are
// skipped. Tensors include those that sessions own.
void kdnnHostLiveObjects(int32_t* nets, int32_t* sessions, int32_t* tensors) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (nets != nullptr) *nets = static_cast<int32_t>(r.nets.size());
  if (sessions != nullptr) *sessions = static_cast<int32_t>(r.sessions.size());
  if (tensors != nullptr) *tensors = static_cast<int32_t>(r.tensors.size());
}

int32_t kdnnHostMaxConcurrentRuns(void) { return registry().maxInFlight.load(); }

int32_t kdnnHostSessionThreads(void* handle) {
  Session* s = asSession(handle);
  // 0 stands for an unknown handle as well as for a session not yet warmed up.
  return s != nullptr && s->exec != nullptr ? s->exec->threads() : 0;
}

void kdnnHostSetRunHook(kdnn_host_run_hook hook, void* user) {
  RunHook& h = runHook();
  // Sets both fields under the lock that callRunHook reads them with, so a hook is not called with
  // another hook's `user`.
  std::lock_guard<std::mutex> lock(h.mutex);
  h.hook = hook;
  h.user = user;
}

}  // extern "C"
