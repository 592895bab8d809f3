// The sample runner against a misbehaving stand-in of the engine: every
// failure of a frame gives its message and exit code and writes no output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "e2e_support.h"

namespace {

// Loads a misbehaving engine library into the sample runner and checks what the runner makes of
// it. The mode travels through an environment variable that is set just around the runner's start,
// and the library reads it inside that process. Table rows cover failures, with code 1 when
// processing a frame goes wrong and 4 when setting up the engine does. The final test covers modes
// that succeed and compares the written pixels with the input photograph.
struct FakeCase {
  const char* mode;
  int exitCode;
  const char* message;
};

void PrintTo(const FakeCase& c, std::ostream* os) { *os << c.mode; }

// The variable must be set before the runner starts, since the runner inherits the test's
// environment, and it is removed afterwards so that later runs do not inherit it. The input goes
// last, after the extra options.
e2e::ProcessResult runFake(const char* mode, const std::string& out, const std::vector<std::string>& extra = {}) {
  setenv("KEZO_FAKE_ENGINE", mode, 1);
  std::vector<std::string> args = {"--library", KEZO_FAKE_ENGINE_PATH, "-c", e2e::sampleConfig("bypass2.xml"),
                                   "-m", KEZO_SAMPLES_DIR, "-o", out};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(e2e::samplePath("chelsea.png"));
  e2e::ProcessResult r = e2e::runRunner(args);
  unsetenv("KEZO_FAKE_ENGINE");
  return r;
}

class RunnerWithFakeEngine : public ::testing::TestWithParam<FakeCase> {};

TEST_P(RunnerWithFakeEngine, ReportsTheFailure) {
  const FakeCase& c = GetParam();
  const std::string dir = e2e::makeTempDir(c.mode);
  const std::string out = dir + "/out.png";
  const e2e::ProcessResult r = runFake(c.mode, out, {"--cache-dir", dir + "/cache"});
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_FALSE(e2e::fileExists(out));
}

// The numbers in the messages come from the fake library: it returns 5 from processing in "status"
// mode, and "fake failure" is the text of the exception it throws.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerWithFakeEngine,
    ::testing::Values(
        FakeCase{"status", 1, "kezoPrismProcess returned status 5 (allocation failure)"},
        FakeCase{"throw", 1, "the engine raised an exception: fake failure"},
        FakeCase{"overrun", 1, "the engine wrote outside the frame buffers"},
        FakeCase{"create_null", 4, "kezoPrismCreate failed"},
        FakeCase{"kernel_fail", 4, "kezoPrismGPUKernelCreate"}),
    [](const ::testing::TestParamInfo<FakeCase>& info) { return std::string(info.param.mode); });

TEST(RunnerWithFakeEngineOutput, WritesTheRecordAsTheEngineLeftIt) {
  const std::string dir = e2e::makeTempDir("fake_ok");
  const runner::FrameImage photo = e2e::loadFrame(e2e::samplePath("chelsea.png"));

  const e2e::ProcessResult copy = runFake("copy", dir + "/copy.png");
  ASSERT_EQ(copy.exitCode, 0) << copy.err;
  // The text is the library's run information, character for character, so this shows that the
  // runner prints it unchanged.
  EXPECT_NE(copy.out.find("run info:\n{\n    \"c_pr_fake\": 1\n}"), std::string::npos) << copy.out;
  EXPECT_EQ(e2e::loadFrame(dir + "/copy.png").bytes, photo.bytes);

  // A lowered output size is written at that size, rows read at the buffer's stride.
  const e2e::ProcessResult shrink = runFake("shrink", dir + "/shrink.png");
  ASSERT_EQ(shrink.exitCode, 0) << shrink.err;
  const runner::FrameImage small = e2e::loadFrame(dir + "/shrink.png");
  // The photograph is 451x300; half of that is 225x150, and the library rounds the width down to
  // the even 224.
  ASSERT_EQ(small.width, 224);
  ASSERT_EQ(small.height, 150);
  // The library crops and does not scale, so row y of the result must equal the first 224 * 3 =
  // 672 bytes of the photograph's row y. The photograph's rows are 451 * 3 = 1353 bytes apart,
  // which is why the two offsets differ.
  for (int y = 0; y < small.height; ++y) {
    ASSERT_EQ(0, std::memcmp(small.bytes.data() + static_cast<size_t>(y) * small.width * 3,
                             photo.bytes.data() + static_cast<size_t>(y) * photo.width * 3,
                             static_cast<size_t>(small.width) * 3))
        << "row " << y;
  }
}

}  // namespace
