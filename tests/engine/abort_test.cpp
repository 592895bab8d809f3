// An abort from a second thread ends the running frame with "program abort!",
// and every later frame of the handle the same way.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kezo_log.h"
#include "kezo_ocr_host.h"
#include "kezo_spe_host.h"
#include "photo.h"
#include "prism_loader.h"

namespace {

PrismLibrary g_api;
void* g_handle = nullptr;
std::atomic<int> g_aborts{0};

// Runs on the processing thread while a frame is under way: the abort comes
// from another thread, which the frame waits for.
void AbortWhenTheFrameStarts(int, const char*, const char* text, void*) {
  if (g_handle == nullptr || std::strncmp(text, "in: width", 9) != 0 || g_aborts.load() != 0) return;
  std::thread caller([] {
    g_api.abort(g_handle);
    g_aborts.fetch_add(1);
  });
  caller.join();
}

std::string RunExpectingAbort(InRecord& in, OutRecord& out) {
  try {
    const int status = g_api.process(g_handle, in.data(), out.data());
    return "returned " + std::to_string(status);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(AbortTest, AbortEndsThisAndEveryLaterFrame) {
  ASSERT_TRUE(g_api.Load()) << dlerror();
  g_handle = g_api.CreateFromData("plain.xml");
  ASSERT_NE(g_handle, nullptr);
  g_api.setLogLevel(g_handle, 4);

  FrameImage src = LoadPhoto("coffee.png");
  FrameImage dst(2, src.width, src.height, src.width * 3, 0, 0);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  ASSERT_EQ(g_api.process(g_handle, in.data(), out.data()), 0);

  kezoLogHostSetSink(&AbortWhenTheFrameStarts, nullptr);
  const std::string first = RunExpectingAbort(in, out);
  kezoLogHostSetSink(nullptr, nullptr);
  EXPECT_EQ(g_aborts.load(), 1);
  EXPECT_EQ(first.rfind("program abort!", 0), 0u) << first;

  for (int frame = 0; frame < 3; ++frame) {
    const std::string later = RunExpectingAbort(in, out);
    EXPECT_EQ(later.rfind("program abort!", 0), 0u) << later;
  }
  // Frames that stop at the checks are not aborted.
  InRecord broken;
  EXPECT_EQ(g_api.process(g_handle, broken.data(), out.data()), 3);
  g_api.destroy(g_handle);
  g_handle = nullptr;
}

// A thread of its own that aborts a handle when asked, after an optional
// delay, and tells when it has.
class Aborter {
 public:
  Aborter() : thread_([this] { Run(); }) {}
  ~Aborter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Request(void* handle, std::chrono::microseconds delay = std::chrono::microseconds(0)) {
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = handle;
    delay_ = delay;
    requested_ = true;
    done_ = false;
    cv_.notify_all();
  }
  void WaitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || requested_; });
      if (stop_) return;
      requested_ = false;
      void* handle = handle_;
      const auto delay = delay_;
      lock.unlock();
      std::this_thread::sleep_for(delay);
      g_api.abort(handle);
      lock.lock();
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  void* handle_ = nullptr;
  std::chrono::microseconds delay_{0};
  bool requested_ = false, done_ = false, stop_ = false;
  std::thread thread_;
};

// Where a frame can be held until the abort has landed: a scene-perception
// call on the caller's thread, or the text detection on its pool thread.
struct Gates {
  Aborter* aborter = nullptr;
  void* handle = nullptr;
  std::string speCall;       // hold this scene-perception call
  bool holdDetection = false;
  std::atomic<bool> fired{false};
  // Text detection waits for the end of the scene-perception passes, which
  // the caller's timer line reports.
  std::mutex mutex;
  std::condition_variable cv;
  bool speDone = false;

  void Fire() {
    if (fired.exchange(true)) return;
    aborter->Request(handle);
    aborter->WaitDone();
  }
  static void OnSpe(const char* call, void* user) {
    auto* g = static_cast<Gates*>(user);
    if (g->speCall == call) g->Fire();
  }
  static void OnDetect(void* user) {
    auto* g = static_cast<Gates*>(user);
    if (!g->holdDetection) return;
    std::unique_lock<std::mutex> lock(g->mutex);
    // Bounded, so that a missing timer line fails the frame's checks instead
    // of hanging the test.
    g->cv.wait_for(lock, std::chrono::seconds(30), [g] { return g->speDone; });
    lock.unlock();
    g->Fire();
  }
  static void OnLog(int, const char*, const char* text, void* user) {
    auto* g = static_cast<Gates*>(user);
    if (std::strncmp(text, "SpeFlow cost", 12) != 0) return;
    std::lock_guard<std::mutex> lock(g->mutex);
    g->speDone = true;
    g->cv.notify_all();
  }
};

struct SmallFrame {
  FrameImage src{2, 64, 48, 64 * 3, 0, 0x30};
  FrameImage dst{2, 64, 48, 64 * 3, 0, 0};
  InRecord in;
  OutRecord out;
  SmallFrame() {
    for (size_t i = 0; i < src.bytes.size(); ++i) src.bytes[i] = static_cast<uint8_t>(i * 7);
    src.Describe(in);
    dst.Describe(out);
  }
  std::string Run(void* handle) { return RunExpectingAbort(handle, in, out); }
  static std::string RunExpectingAbort(void* handle, InRecord& in, OutRecord& out) {
    try {
      return "returned " + std::to_string(g_api.process(handle, in.data(), out.data()));
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

std::string Location(const char* function, int line) {
  return std::string("Exception raised from ") + function + " at src/kezo_prismflow_node:" + std::to_string(line);
}

bool IsAbort(const std::string& what) { return what.rfind("program abort!\n", 0) == 0; }

// A handle whose frames were aborted is gone for good; a new one works.
void ExpectNewHandleWorks(SmallFrame& frame) {
  void* fresh = g_api.CreateFromData("plain.xml");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(frame.Run(fresh), "returned 0");
  g_api.destroy(fresh);
}

// The abort lands while the frame is held at one place, with the other side
// of the frame (scene perception or text detection) running; the frame ends at
// the first checkpoint after it.
TEST(AbortCheckpoints, EachCheckpointEndsTheFrameItIsReachedIn) {
  ASSERT_TRUE(g_api.Load()) << dlerror();
  struct Row {
    const char* name;
    std::string speCall;
    bool holdDetection;
    std::string location;
  };
  const std::vector<Row> rows = {
      {"during scene perception", "process", false, Location("SpeProcess", 507)},
      {"during text detection, after scene perception", "", true, Location("OcdProcess", 537)},
      {"after both, in the flow step", "destroy", false, Location("GanProcess", 692)},
  };
  Aborter aborter;
  for (const Row& row : rows) {
    void* handle = g_api.CreateFromData("plain.xml");
    ASSERT_NE(handle, nullptr);
    SmallFrame frame;
    ASSERT_EQ(frame.Run(handle), "returned 0") << row.name;

    Gates gates;
    gates.aborter = &aborter;
    gates.handle = handle;
    gates.speCall = row.speCall;
    gates.holdDetection = row.holdDetection;
    kezoSpeHostSetHook(&Gates::OnSpe, &gates);
    kezoOcrHostSetDetectHook(&Gates::OnDetect, &gates);
    kezoLogHostSetSink(&Gates::OnLog, &gates);
    const std::string what = frame.Run(handle);
    kezoLogHostSetSink(nullptr, nullptr);
    kezoOcrHostSetDetectHook(nullptr, nullptr);
    kezoSpeHostSetHook(nullptr, nullptr);

    EXPECT_TRUE(gates.fired.load()) << row.name;
    EXPECT_TRUE(IsAbort(what)) << row.name << ": " << what;
    EXPECT_NE(what.find(row.location), std::string::npos) << row.name << ": " << what;
    // The flags stay set: the next frame of this handle ends too.
    EXPECT_TRUE(IsAbort(frame.Run(handle))) << row.name;
    g_api.destroy(handle);
    ExpectNewHandleWorks(frame);
  }
}

// Aborts at moments that are not arranged: each frame either finishes before
// the abort or ends at one of the checkpoints, and the handle's next frame
// ends too.
TEST(AbortCheckpoints, UnarrangedAbortsEndAtACheckpoint) {
  ASSERT_TRUE(g_api.Load()) << dlerror();
  SmallFrame frame;
  void* probe = g_api.CreateFromData("plain.xml");
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(frame.Run(probe), "returned 0");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(frame.Run(probe), "returned 0");
  const auto frameTime =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  g_api.destroy(probe);

  const std::vector<std::string> checkpoints = {Location("SpeProcess", 507), Location("OcdProcess", 537),
                                                Location("GanProcess", 692)};
  std::mt19937 rng(5);
  Aborter aborter;
  for (int round = 0; round < 24; ++round) {
    void* handle = g_api.CreateFromData("plain.xml");
    ASSERT_NE(handle, nullptr);
    const auto delay = std::chrono::microseconds(rng() % (frameTime.count() / 2 + 1));
    aborter.Request(handle, delay);
    const std::string what = frame.Run(handle);
    aborter.WaitDone();
    if (what != "returned 0") {
      EXPECT_TRUE(IsAbort(what)) << what;
      bool atCheckpoint = false;
      for (const std::string& c : checkpoints) atCheckpoint = atCheckpoint || what.find(c) != std::string::npos;
      EXPECT_TRUE(atCheckpoint) << what;
    }
    EXPECT_TRUE(IsAbort(frame.Run(handle)));
    g_api.destroy(handle);
  }
  ExpectNewHandleWorks(frame);
}

}  // namespace
