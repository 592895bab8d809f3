// KDNNRunner over the host runtime: every result code of init and of the two
// runs (driven by the runtime's failure injection), the calls each backend
// makes, session choice, buffer checks and recovery after a failed init.
#include <gtest/gtest.h>

#include <sstream>

#include "kdnn_test_support.h"
#include "log_capture.h"
#include "net/kezo_kdnn_runner.h"
#include "util/log.h"
#include "util/memory_allocator.h"

namespace {
// The tiny model takes an 8x8x3 float image and gives 8x8x2, so an input is 768 bytes and an
// output 512. modelPath() packs the same channel counts, and all of these must change together.
constexpr int kSide = 8;
constexpr size_t kInBytes = kSide * kSide * 3 * 4;
constexpr size_t kOutBytes = kSide * kSide * 2 * 4;

// The model file is built and written on the first call and its path kept in a static, so later
// tests load the same file and must not alter it.
const std::string& modelPath() {
  static const std::string path = [] {
    kdnntest::ModelBuilder b;
    b.input("in", 3);
    b.conv("conv", "in", 3, 2, 3, {{"activation", "relu"}});
    const std::string p = std::string(KEZO_TEST_WORK_DIR) + "/runner_tiny.kdnn";
    kdnntest::writeFile(p, b.pack({kdnntest::boundary("in", kSide, kSide, 3)},
                                  {kdnntest::boundary("conv", kSide, kSide, 2)}));
    return p;
  }();
  return path;
}

// The call log holds handles and pointers as text, so an expected call has to print them the same
// way, through an ostream.
std::string text(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

// With recording off the runtime's count is -1, the loop does not run and the result is empty. A
// check that a call was not made would then prove nothing, which is why SetUp switches recording
// on.
std::vector<std::string> calls() {
  std::vector<std::string> out;
  char buffer[512];
  for (int i = 0; i < kdnnHostCallCount(); ++i) {
    kdnnHostGetCall(i, buffer, sizeof(buffer));
    out.push_back(buffer);
  }
  return out;
}

// The whole text has to match, arguments and handle included: a call with another value or on
// another network does not count.
bool called(const std::string& call) {
  for (const std::string& c : calls())
    if (c == call) return true;
  return false;
}

// Starting from -1 makes a count that was never filled in fail as well as a leak. Call it only
// once the runners of interest are released or out of scope.
void expectNothingAlive() {
  int32_t nets = -1, sessions = -1, tensors = -1;
  kdnnHostLiveObjects(&nets, &sessions, &tensors);
  EXPECT_EQ(nets, 0);
  EXPECT_EQ(sessions, 0);
  EXPECT_EQ(tensors, 0);
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prism::setLogLevel(4);
    // A reset empties the log but leaves the recording switch as it is, so tests can reset again
    // between cases without switching recording back on.
    kdnnHostReset();
    kdnnHostRecordCalls(1);
    modelPath();
  }
  // The test body's runners are destroyed by now. The reset does not destroy live objects (tests
  // reset in the middle of a runner's life and go on using it), so a leak still shows in the
  // counts.
  void TearDown() override {
    kdnnHostReset();
    expectNothingAlive();
  }
  LogCapture log;
};

// One injected failure: the nth call of entry, counted from when it is armed, gives status, and
// init must then return code and log each of lines. Entries that return a handle use status 0, a
// null handle.
struct InitFailure {
  const char* entry;
  int nth;
  int status;
  int code;
  std::vector<std::string> lines;
};

TEST_F(RunnerTest, EveryInitStepFailsWithItsCodeAndLine) {
  const std::string path = modelPath();
  // The runner has two sessions with one input and one output each, so nth picks the place. The
  // second kdnnNetCreateSession fails with one session already made, the second
  // kdnnSessionGetInputTensorByIndex belongs to session 1, and the first and second
  // kdnnTensorCreate are session 0's input and output.
  const InitFailure cases[] = {
      {"kdnnNetCreate", 1, 0, -1, {"kdnnNetCreate failed"}},
      {"kdnnNetLoadModelFromPath", 1, 4, -2, {"kdnnNetLoadModelFromPath failed, ret = 4"}},
      {"kdnnNetCreateSession", 2, 0, -3, {"kdnnNetCreateSession failed, " + path}},
      {"kdnnSessionWarmup", 1, 9, -4, {"kdnnSessionWarmup failed, ret = 9"}},
      {"kdnnSessionGetNumInputs", 2, 1, -5, {"kdnnSessionGetNumInputs failed", "initMetaData failed, ret = 0"}},
      {"kdnnSessionGetNumOutputs", 1, 1, -5, {"kdnnSessionGetNumOutputs failed", "initMetaData failed, ret = 0"}},
      {"kdnnSessionGetInputTensorByIndex", 2, 0, -5, {"kdnnSessionGetInputTensorByIndex failed, session = 1, 0th"}},
      {"kdnnSessionGetOutputTensorByIndex", 1, 0, -5, {"kdnnSessionGetOutputTensorByIndex failed"}},
      {"kdnnTensorCreate", 1, 0, -5, {"kdnnTensorCreate input failed"}},
      {"kdnnTensorCreate", 2, 0, -5, {"kdnnTensorCreate output failed"}},
  };
  for (const InitFailure& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " #" + std::to_string(c.nth));
    log.clear();
    kdnnHostReset();
    {
      KDNNRunner runner(path, 7, 2, 100, 4, 0);
      // Armed after the constructor, so nth counts calls of init. The failure strikes once, which
      // lets the second init below go through without disarming anything.
      kdnnHostFailCall(c.entry, c.nth, c.status);
      EXPECT_EQ(runner.init(nullptr, -1, 0, 0, 0, 1), c.code);
      for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
      // Codes -1 and -2 take this branch. From -3 on the model did load, and the runner must be
      // able to start again.
      if (c.code >= -2) {
        // The network could not be made or loaded: the runner stays invalid.
        EXPECT_FALSE(runner.valid);
        EXPECT_EQ(runner.init(nullptr, -1, 0, 0, 0, 1), KDNNRunner::kInvalidRunner);
        EXPECT_TRUE(log.contains("Invalid KDNNRunner."));
      } else {
        // A second init starts afresh: one network, two described sessions.
        ASSERT_EQ(runner.init(nullptr, -1, 0, 0, 0, 1), 0);
        int32_t nets = 0, sessions = 0;
        kdnnHostLiveObjects(&nets, &sessions, nullptr);
        // The exact counts show that nothing of the failed init is left. Where the second session
        // failed, a forgotten first one would make three sessions here instead of two.
        EXPECT_EQ(nets, 1);
        EXPECT_EQ(sessions, 2);
        ASSERT_EQ(runner.hostInputs.size(), 2u);
        // One host tensor in session 1 also shows that the second init did not add its
        // descriptions to those of the first.
        EXPECT_EQ(runner.hostInputs[1].size(), 1u);
      }
    }
    // The runner has gone out of scope, so this checks its destructor too, both for the invalid
    // runner and for the one that was set up again.
    expectNothingAlive();
  }
}

TEST_F(RunnerTest, RefusedBackendsNeverReachTheRuntime) {
  // 4 and 8 lie just outside the accepted 5 to 7. The reset comes before the constructor, so the
  // zero call count at the end covers construction as well as init.
  for (int backend : {4, 8, 0, -7}) {
    log.clear();
    kdnnHostReset();
    KDNNRunner runner(modelPath(), backend, 1, 100, 4, 0);
    EXPECT_EQ(runner.backend, 0);
    EXPECT_TRUE(log.contains("Unsupported backend " + std::to_string(backend)));
    EXPECT_EQ(runner.init(nullptr, -1, 0, 0, 0, 1), KDNNRunner::kInvalidRunner);
    EXPECT_TRUE(log.contains("Invalid KDNNRunner."));
    EXPECT_EQ(kdnnHostCallCount(), 0);
  }
  for (int backend : {5, 6, 7}) EXPECT_EQ(KDNNRunner::checkBackend(backend), backend);
}

// The runtime gets the hint capped at 100: 150 and 356 become 100, and 30 stays. Power mode is set
// for 150 on backend 7, but not for exactly 100 there, nor for 356 on backend 6.
TEST_F(RunnerTest, InitCallsFollowHintBackendAndGpu) {
  struct Case {
    int backend, hint, gpuType;
    bool powerMode;
    int hinted;
  } cases[] = {{7, 150, 1, true, 100}, {7, 100, 1, false, 100}, {6, 356, 0, false, 100}, {5, 30, 0, false, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE("backend " + std::to_string(c.backend) + " hint " + std::to_string(c.hint));
    kdnnHostReset();
    KDNNRunner runner(modelPath(), c.backend, 1, c.hint, 4, 3);
    ASSERT_EQ(runner.init(nullptr, -1, 0, 0, 0, c.gpuType), 0);
    const std::string net = text(runner.network);
    EXPECT_EQ(called("kdnnNetSetPowerMode(" + net + ", 3)"), c.powerMode);
    EXPECT_EQ(kdnnHostCountCalls("kdnnNetSetPowerMode"), c.powerMode ? 1 : 0);
    EXPECT_TRUE(called("kdnnNetSetFrequencyHint(" + net + ", " + std::to_string(c.hinted) + ")"));
    // Backends 6 and 7 switch output allocation off, so each run has to bind the caller's output
    // buffer. Backend 5 leaves it on and asks for GpuFloat16 instead; its results are downloaded
    // after the run.
    const bool bound = c.backend != 5;
    EXPECT_EQ(called("kdnnNetSetAllocateOutput(" + net + ", 0)"), bound);
    EXPECT_EQ(called("kdnnNetSetGpuFloat16(" + net + ", 1)"), !bound);
    EXPECT_TRUE(called("kdnnNetSetInferenceType(" + net + ", " + std::to_string(c.backend) + ")"));
    EXPECT_TRUE(called("kdnnNetSetPriority(" + net + ", 3)"));
    EXPECT_EQ(called("kdnnNetSetMmapModelFromPath(" + net + ", 1, 100)"), c.gpuType == 0);
    // init was given a null shared buffer, so the call must be absent;
    // TwoSessionsNamedAndWarmedOnceEach covers the other case.
    EXPECT_EQ(kdnnHostCountCalls("kdnnNetSetRuntimeSharedBuffer"), 0);
    // The runtime makes no new sessions after an unload, so this single call has to follow the
    // creation of the sessions.
    EXPECT_EQ(kdnnHostCountCalls("kdnnNetUnloadModel"), 1);
  }
}

TEST_F(RunnerTest, TwoSessionsNamedAndWarmedOnceEach) {
  KDNNRunner runner(modelPath(), 7, 2, 100, 4, 0);
  char shared[16];
  // The numbers all differ so that a mix-up shows. init takes 5, 16, 4, and the runtime must get
  // 16, 5, 4 after the pointer; 77 turns up only in the log line.
  ASSERT_EQ(runner.init(shared, 5, 16, 4, 77, 1), 0);
  const std::string net = text(runner.network);
  EXPECT_TRUE(called("kdnnNetCreateSession(" + net + ", default0)"));
  EXPECT_TRUE(called("kdnnNetCreateSession(" + net + ", default1)"));
  EXPECT_EQ(kdnnHostCountCalls("kdnnNetCreateSession"), 2);
  ASSERT_EQ(runner.sessions.size(), 2u);
  EXPECT_TRUE(called("kdnnSessionWarmup(" + text(runner.sessions[0]) + ")"));
  EXPECT_TRUE(called("kdnnSessionWarmup(" + text(runner.sessions[1]) + ")"));
  EXPECT_EQ(kdnnHostCountCalls("kdnnSessionWarmup"), 2);
  EXPECT_TRUE(called("kdnnNetSetRuntimeSharedBuffer(" + net + ", " + text(shared) + ", 16, 5, 4)"));
  EXPECT_TRUE(called("kdnnTensorCreate(1, 8, 8, 3, 1, 8, 0)"));
  EXPECT_TRUE(log.contains("kdnnNetLoadModelFromPathSys Set OK!!! 77"));
  EXPECT_TRUE(log.contains("session = 1, in = 0th, n = 1, h = 8, w = 8, c = 2, type = 8"));

  int w = 0, h = 0, c = 0, type = 0;
  runner.getInputInfo(0, &w, &h, &c, &type);
  EXPECT_EQ(std::vector<int>({w, h, c, type}), std::vector<int>({8, 8, 3, 8}));
  // Null pointers stand for values the caller does not want and must be skipped.
  runner.getOutputInfo(0, &w, nullptr, &c, nullptr);
  EXPECT_EQ(std::vector<int>({w, c}), std::vector<int>({8, 2}));
  // w is set to a value no tensor has, to show that an index out of range leaves the caller's
  // variables untouched.
  w = -1;
  runner.getInputInfo(1, &w, &h, &c, &type);  // no second input
  EXPECT_EQ(w, -1);
  float scale = 0;
  int zero = -1;
  runner.getOutputQuantParams(0, &scale, &zero);
  EXPECT_EQ(scale, 1.f);
  EXPECT_EQ(zero, 0);
}

// Scale and zero point are two separate runtime queries, and one failing must not stop the other.
// With the scale query failing, scale keeps its 42 and zero still becomes 0; with the zero point
// failing, scale becomes 1 and zero keeps 42.
TEST_F(RunnerTest, QuantisationQueriesWarnAndKeepTheValueOnFailure) {
  KDNNRunner runner(modelPath(), 7, 1, 100, 4, 0);
  ASSERT_EQ(runner.init(nullptr, -1, 0, 0, 0, 1), 0);
  struct Case {
    bool input;
    const char* entry;
    const char* line;
  } cases[] = {{true, "kdnnTensorGetScale", "kdnnTensorGetInputScale failed"},
               {true, "kdnnTensorGetZeroPoint", "kdnnTensorGetInputZeroPoint failed"},
               {false, "kdnnTensorGetScale", "kdnnTensorGetScale failed"},
               {false, "kdnnTensorGetZeroPoint", "kdnnTensorGetZeroPoint failed"}};
  for (const Case& c : cases) {
    log.clear();
    kdnnHostFailCall(c.entry, 1, 1);
    float scale = 42.f;
    int zero = 42;
    if (c.input)
      runner.getInputQuantParams(0, &scale, &zero);
    else
      runner.getOutputQuantParams(0, &scale, &zero);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    const bool scaleFailed = std::string(c.entry) == "kdnnTensorGetScale";
    EXPECT_EQ(scale, scaleFailed ? 42.f : 1.f);
    EXPECT_EQ(zero, scaleFailed ? 0 : 42);
  }
}

// A float input tile and what the tiny network gives for it.
struct Tile {
  std::vector<float> in, want;
};

// The inputs run over eleven values from -0.3 to about 0.61, so both signs occur. The expected
// output comes from running the same file without KDNNRunner, which makes the tests check how the
// runner moves data, not the layer arithmetic.
Tile tile() {
  Tile t;
  t.in.resize(kInBytes / 4);
  for (size_t i = 0; i < t.in.size(); ++i) t.in[i] = static_cast<float>((i * 37) % 11) / 11.f - 0.3f;
  kdnntest::Network net(modelPath(), 1, 1);
  t.want = kdnntest::asFloats(net.run({t.in.data()})[0]);
  return t;
}

// The input is DMA memory because runShared hands its descriptor to the runtime, while the output
// is plain host memory. It starts at -9, which the model's final relu cannot give, so an element
// left unwritten shows.
struct Buffers {
  prism::MemoryAllocator* allocator = prism::MemoryAllocator::getInstance(nullptr);
  void* in = nullptr;
  std::vector<float> out;
  explicit Buffers(int inBytes = kInBytes) : out(kOutBytes / 4, -9.f) {
    in = allocator->allocate(inBytes, prism::DMA, 1, nullptr);
  }
  ~Buffers() { prism::freeBuffer(in); }
};

TEST_F(RunnerTest, RunsGiveTheNetworkResultOnEveryBackendAndSessionIndex) {
  const Tile t = tile();
  for (int backend : {5, 6, 7}) {
    KDNNRunner runner(modelPath(), backend, 2, 100, 4, 0);
    ASSERT_EQ(runner.init(nullptr, -1, 0, 0, 0, 1), 0);
    for (bool shared : {true, false}) {
      // Only 0 and 1 are sessions of this runner; 2, 7, -1 and -5 must fall back to session 0
      // rather than fail or index out of range.
      for (int session : {0, 1, 2, 7, -1, -5}) {
        SCOPED_TRACE("backend " + std::to_string(backend) + (shared ? " shared" : " host") + " session " +
                     std::to_string(session));
        Buffers b;
        std::memcpy(b.in, t.in.data(), kInBytes);
        // Drops the calls of init and of earlier runs, so that the counts below belong to a single
        // run.
        kdnnHostReset();
        const int r = shared ? runner.runShared({b.in}, {b.out.data()}, session)
                             : runner.runHost({b.in}, {b.out.data()}, session);
        ASSERT_EQ(r, 0);
        EXPECT_EQ(b.out, t.want);
        const int s = session == 1 ? 1 : 0;
        EXPECT_TRUE(called("kdnnSessionRun(" + text(runner.sessions[s]) + ")"));
        // Backend 5 uploads its input and downloads the result. The others upload twice, the
        // second time to bind the output tensor to the caller's memory, and need no download.
        EXPECT_EQ(kdnnHostCountCalls("kdnnTensorDownload"), backend == 5 ? 1 : 0);
        EXPECT_EQ(kdnnHostCountCalls("kdnnTensorUpload"), backend == 5 ? 1 : 2);
        // Only the input goes in by descriptor. The output is bound with kdnnTensorSetHostBuffer
        // in both kinds of run.
        EXPECT_EQ(kdnnHostCountCalls("kdnnTensorSetOffsetedHostBuffer"), shared ? 1 : 0);
        if (shared) {
          const int fd = b.allocator->getFd(b.in);
          EXPECT_TRUE(called("kdnnTensorSetOffsetedHostBuffer(" + text(runner.hostInputs[s][0]) + ", " + text(b.in) +
                             ", " + std::to_string(kInBytes) + ", " + std::to_string(fd) + ", 0)"));
        }
      }
    }
  }
}

struct RunFailure {
  const char* entry;
  int nth;  // in a shared run; -1: not reached there
  int nthHost;
  int backend;
  int code;
  std::string line;
};

TEST_F(RunnerTest, EveryRunStepFailsWithItsCodeAndLineAndLeavesTheRunnerUsable) {
  const Tile t = tile();
  // nth differs between the two runs because a shared run binds its input through another entry.
  // Its first kdnnTensorSetHostBuffer is therefore the output, where a host run's first is the
  // input and its second the output.
  const RunFailure cases[] = {
      {"kdnnTensorSetOffsetedHostBuffer", 1, -1, 7, -2, "kdnnTensorSetHostBuffer input failed"},
      {"kdnnTensorSetHostBuffer", -1, 1, 7, -2, "kdnnTensorSetHostBuffer input failed"},
      {"kdnnTensorSetHostBuffer", 1, 2, 7, -2, "kdnnTensorSetHostBuffer output failed"},
      {"kdnnTensorUpload", 1, 1, 7, -3, "kdnnTensorUpload inputs failed"},
      {"kdnnTensorUpload", 2, 2, 7, -3, "kdnnTensorUpload outputs failed"},
      {"kdnnSessionRun", 1, 1, 7, -4, "kdnnSessionRun failed ret = 8"},
      {"kdnnSessionRun", 1, 1, 5, -4, "kdnnSessionRun failed ret = 8"},
      {"kdnnTensorDownload", 1, 1, 5, -5, "kdnnTensorDownload failed"},
  };
  for (const RunFailure& c : cases) {
    KDNNRunner runner(modelPath(), c.backend, 1, 100, 4, 0);
    ASSERT_EQ(runner.init(nullptr, -1, 0, 0, 0, 1), 0);
    // Both kinds of run use one runner, so the host run also starts from a runner that has already
    // been through a failure.
    for (bool shared : {true, false}) {
      const int nth = shared ? c.nth : c.nthHost;
      if (nth < 0) continue;
      SCOPED_TRACE(std::string(c.entry) + (shared ? " shared" : " host") + " backend " + std::to_string(c.backend));
      Buffers b;
      std::memcpy(b.in, t.in.data(), kInBytes);
      log.clear();
      kdnnHostFailCall(c.entry, nth, 8);
      auto run = [&] {
        return shared ? runner.runShared({b.in}, {b.out.data()}, 0) : runner.runHost({b.in}, {b.out.data()}, 0);
      };
      EXPECT_EQ(run(), c.code);
      EXPECT_TRUE(log.contains(c.line)) << c.line;
      // The mutex was released and the next run works.
      ASSERT_TRUE(runner.mutex.try_lock());
      // Given back at once, since run() takes the mutex itself.
      runner.mutex.unlock();
      EXPECT_EQ(run(), 0);
      EXPECT_EQ(b.out, t.want);
    }
  }
}

TEST_F(RunnerTest, BufferCountsAreCheckedBeforeAnyRuntimeCall) {
  KDNNRunner runner(modelPath(), 7, 1, 100, 4, 0);
  ASSERT_EQ(runner.init(nullptr, -1, 0, 0, 0, 1), 0);
  Buffers b;
  struct Case {
    std::vector<void*> in, out;
    std::string line;
  } cases[] = {{{}, {b.out.data()}, "Got inputs num 0, but expected 1"},
               {{b.in, b.in}, {b.out.data()}, "Got inputs num 2, but expected 1"},
               {{b.in}, {}, "Got outputs num 0, but expected 1"},
               {{b.in}, {b.out.data(), b.out.data()}, "Got outputs num 2, but expected 1"}};
  for (const Case& c : cases) {
    for (bool shared : {true, false}) {
      log.clear();
      // The reset follows init, so a count of 0 means that the refused run made no runtime call at
      // all.
      kdnnHostReset();
      EXPECT_EQ(shared ? runner.runShared(c.in, c.out, 0) : runner.runHost(c.in, c.out, 0), -1);
      EXPECT_TRUE(log.contains(c.line)) << c.line;
      EXPECT_EQ(kdnnHostCallCount(), 0);
    }
  }
}

TEST_F(RunnerTest, ShareBufferSmallerThanTheTensorIsNeverReadPast) {
  KDNNRunner runner(modelPath(), 7, 1, 100, 4, 0);
  ASSERT_EQ(runner.init(nullptr, -1, 0, 0, 0, 1), 0);
  // 704 bytes where the input tensor needs 768. Binding must fail before anything reads the
  // buffer; as nothing was reset since SetUp, the zero counts also say that init neither uploads
  // nor runs.
  Buffers small(kInBytes - 64);
  EXPECT_EQ(runner.runShared({small.in}, {small.out.data()}, 0), -2);
  EXPECT_TRUE(log.contains("kdnnTensorSetHostBuffer input failed"));
  EXPECT_EQ(kdnnHostCountCalls("kdnnTensorUpload"), 0);
  EXPECT_EQ(kdnnHostCountCalls("kdnnSessionRun"), 0);
}

TEST_F(RunnerTest, RunsOfAnInvalidRunnerAreRefused) {
  // Backend 4 is refused in the constructor, so the runs must turn back without init ever being
  // called.
  KDNNRunner runner(modelPath(), 4, 1, 100, 4, 0);
  Buffers b;
  EXPECT_EQ(runner.runShared({b.in}, {b.out.data()}, 0), KDNNRunner::kInvalidRunner);
  EXPECT_EQ(runner.runHost({b.in}, {b.out.data()}, 0), KDNNRunner::kInvalidRunner);
  EXPECT_TRUE(log.contains("Invalid KDNNRunner.\n"));
}

TEST_F(RunnerTest, ReleaseLeavesNothingAndMayBeRepeated) {
  KDNNRunner runner(modelPath(), 5, 2, 100, 4, 0);
  ASSERT_EQ(runner.init(nullptr, -1, 0, 0, 0, 1), 0);
  runner.release();
  EXPECT_EQ(runner.network, nullptr);
  EXPECT_TRUE(runner.hostInputs.empty());
  expectNothingAlive();
  runner.release();
  // valid says whether the runner can be used, not whether a network is loaded: release leaves it
  // true, unlike a failed create or load.
  EXPECT_TRUE(runner.valid);
}

}  // namespace
