// The diffusion node's per-block CPU steps as the node calls them: dispatch by
// tensor type, their log lines, and the one-time load of the timestep file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "net/kezo_sd_forward.h"

namespace sd = prism::sd;

namespace {

// ---- latent --------------------------------------------------------------------------------------

TEST(SdDrawLatent, CopiesWithoutSamplingWhateverTheType) {
  struct Case {
    int type;
    // Element size the plain copy has to use for the type: type 3 moves two bytes an element and
    // type 2 one.
    int bytes;
  };
  for (const Case c : {Case{sd::kTensorF32, 4}, Case{sd::kTensorU16, 2}, Case{3, 2}, Case{2, 1}}) {
    SCOPED_TRACE(c.type);
    // The source holds 1 to 64, so no copied byte can equal the 0xAA fill, and a write past the
    // requested elements shows.
    std::vector<uint8_t> enc(64), latent(64, 0xAA);
    for (size_t i = 0; i < enc.size(); ++i) enc[i] = static_cast<uint8_t>(i + 1);
    sd::Tensor t;
    t.data = enc.data();
    t.type = c.type;
    // The 0 turns sampling off. Five elements are then 20 bytes for float, 10 for the two 16-bit
    // cases and 5 for the last.
    ASSERT_EQ(sd::DrawLatent(t, 0, latent.data(), 5, 1), 0);
    for (int i = 0; i < 5 * c.bytes; ++i) ASSERT_EQ(latent[i], enc[i]) << i;
    for (size_t i = 5 * c.bytes; i < latent.size(); ++i) ASSERT_EQ(latent[i], 0xAA) << i;
  }
}

TEST(SdDrawLatent, SamplesWholeGroupsByType) {
  const float* noise = sd::GetSdNoiseTable();
  // Float: 7 elements are one whole group; the rest stays.
  std::vector<float> enc(16, 0.0f), latent(8, -5.0f);
  sd::Tensor t;
  t.data = enc.data();
  // Each group of four latents takes eight encoder values, four means and four log-variances. With
  // all of them zero the deviation is exp(0) = 1, so the latent is the noise value itself and can
  // be compared exactly.
  ASSERT_EQ(sd::DrawLatent(t, 1, latent.data(), 7, 1), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(latent[i], noise[i]);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(latent[i], -5.0f);

  // 16-bit: with the encoder's zero point and scale.
  std::vector<uint16_t> enc16(16, 1000), latent16(4, 1);
  // Every encoder value sits on the zero point and so stands for 0, leaving pure noise again.
  // Storing it divides by the scale, adds the zero point and rounds to nearest: noise of 0.5 would
  // give 128 + 1000 = 1128.
  t.data = enc16.data();
  t.type = sd::kTensorU16;
  t.zeroPoint = 1000;
  t.scale = 1.0f / 256;
  ASSERT_EQ(sd::DrawLatent(t, 1, latent16.data(), 4, 1), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(latent16[i], std::floor(noise[i] * 256.0 + 1000.5)) << i;

  // Other types draw nothing.
  std::vector<uint16_t> signed16(16, 7), untouched(4, 3);
  t.data = signed16.data();
  t.type = 3;
  // With sampling on, type 3 still returns 0 but leaves the output as it was, unlike the unsampled
  // path, which copies this type.
  ASSERT_EQ(sd::DrawLatent(t, 1, untouched.data(), 4, 1), 0);
  for (uint16_t v : untouched) EXPECT_EQ(v, 3);
}

TEST(SdDrawLatent, RefusesMoreThanTheNoiseTable) {
  LogCapture log;
  // The encoder side needs two values for each latent element. Four elements over the limit is the
  // smallest excess that makes another whole group.
  std::vector<float> enc(2 * (sd::kNoiseCount + 4)), latent(sd::kNoiseCount + 4, -1.0f);
  sd::Tensor t;
  t.data = enc.data();
  EXPECT_EQ(sd::DrawLatent(t, 1, latent.data(), sd::kNoiseCount + 4, 1), 6);
  EXPECT_EQ(log.count("latent of 16388 elements needs more than 16384 noise values"), 1);
  // The refusal comes before any drawing, so not even the groups the table could have served are
  // written.
  for (float v : latent) ASSERT_EQ(v, -1.0f);
  // The table's own size draws.
  EXPECT_EQ(sd::DrawLatent(t, 1, latent.data(), sd::kNoiseCount, 1), 0);
  EXPECT_EQ(latent[sd::kNoiseCount - 1], sd::GetSdNoiseTable()[sd::kNoiseCount - 1]);
}

TEST(SdScaleLatentStep, ByType) {
  std::vector<float> f = {1.0f, -2.0f, 4.0f};
  sd::Tensor t;
  t.data = f.data();
  // The count of 2 leaves the third value outside the step; it must stay 4.0.
  sd::ScaleLatent(t, 2, 0.5f);
  EXPECT_EQ(f, (std::vector<float>{0.5f, -1.0f, 4.0f}));

  std::vector<uint16_t> q = {1010, 990, 1010};
  t.data = q.data();
  t.type = sd::kTensorU16;
  t.zeroPoint = 1000;
  t.scale = 0.125f;
  // The factor acts on the distance from the zero point: 1010 is 10 above 1000, which becomes 40
  // and is stored as 1040, while 990 goes to 960. Scaling the raw number would move the zero point
  // as well.
  sd::ScaleLatent(t, 2, 4.0f);
  EXPECT_EQ(q, (std::vector<uint16_t>{1040, 960, 1010}));

  t.type = 3;
  sd::ScaleLatent(t, 3, 4.0f);
  EXPECT_EQ(q, (std::vector<uint16_t>{1040, 960, 1010}));
}

// ---- scheduler -------------------------------------------------------------------------------------

class FixedNoise : public sd::UniformNoise {
 public:
  // A constant draw makes two scheduler runs comparable; with random noise their outputs would
  // differ whatever the variance type.
  double next() override { return 0.5; }
};

TEST(SdSchedulerStep, UnsupportedVarianceTypeWritesItsLineAndUsesTheVariance) {
  const float latent[2] = {0.4f, -0.2f}, predicted[2] = {0.1f, 0.3f};
  sd::SchedulerParams p{0.4f, 0.8f, 1};
  FixedNoise noise;
  float withOne[2], withSeven[2];
  {
    LogCapture log;
    EXPECT_EQ(sd::SchedulerStepF32(p, latent, predicted, withOne, 2, 1, &noise), 0);
    EXPECT_EQ(log.count("SdVarianceType not support!"), 0);
  }
  // Only the type changes between the two runs, so equal outputs show that an unknown type falls
  // back to the same variance as type 1, and the call still succeeds.
  p.varianceType = 7;
  LogCapture log;
  EXPECT_EQ(sd::SchedulerStepF32(p, latent, predicted, withSeven, 2, 1, &noise), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "SdVarianceType not support!");
  EXPECT_EQ(log.lines()[0].priority, 6);
  EXPECT_EQ(withSeven[0], withOne[0]);
  EXPECT_EQ(withSeven[1], withOne[1]);

  // The 16-bit step writes it too, and stores with the output's quantisation.
  log.clear();
  // The latent stands for (1100 - 1000) * 0.01 = 1.0. The prediction lies on its own zero point,
  // so it is 0 whatever its scale.
  const uint16_t lq[1] = {1100}, pq[1] = {500};
  uint16_t out[1] = {0};
  sd::Tensor lt, pt, ot;
  lt.data = const_cast<uint16_t*>(lq);
  lt.type = pt.type = ot.type = sd::kTensorU16;
  lt.zeroPoint = 1000;
  lt.scale = 0.01f;
  pt.data = const_cast<uint16_t*>(pq);
  pt.zeroPoint = 500;
  ot.data = out;
  ot.zeroPoint = 2000;
  ot.scale = 0.001f;
  // With the second value, ap, at 1 the variance is zero and the noise drops out. The weight on
  // the current latent is zero too, which leaves x0 alone: 1.0 divided by sqrt(0.25).
  sd::SchedulerParams identity{0.25f, 1.0f, 7};
  EXPECT_EQ(sd::SchedulerStepU16(identity, lt, pt, ot, 1, 1, &noise), 0);
  EXPECT_EQ(log.count("SdVarianceType not support!"), 1);
  // x0 = 1.0 / 0.5 = 2.0 -> 2000 + 2000.
  EXPECT_EQ(out[0], 4000);
}

TEST(SdSchedulerStep, DefaultNoiseIsTheProcessGenerator) {
  // at 0.4, ap 0.8 and type 3: scale sqrt(0.5); zero inputs leave the noise alone.
  std::vector<float> zeros(2048, 0.0f), out(2048, -1.0f);
  // The scale comes from 1 - at / ap = 1 - 0.4 / 0.8 = 0.5, whose root multiplies each draw from
  // [0, 1).
  sd::SchedulerParams p{0.4f, 0.8f, 3};
  EXPECT_EQ(sd::SchedulerStepF32(p, zeros.data(), zeros.data(), out.data(), 2048, 1), 0);
  double sum = 0;
  for (float v : out) {
    ASSERT_GE(v, 0.0f);
    ASSERT_LT(v, std::sqrt(0.5) + 1e-6);
    sum += v;
  }
  // The mean of 2048 uniform draws strays from 0.5 by about 0.006, so a tolerance of 0.05 does not
  // fail by chance yet catches a wrong scale.
  EXPECT_NEAR(sum / 2048 / std::sqrt(0.5), 0.5, 0.05);
}

// ---- decoder output ------------------------------------------------------------------------------

TEST(SdClipDecoderOutputStep, SixteenBitWritesItsLine) {
  LogCapture log;
  // These stand for 0, 1 and -1 at scale 0.5 and zero point 100; mapping the range -1 to 1 onto 0
  // to 1 gives 0.5, 1 and 0.
  const uint16_t q[3] = {100, 102, 98};
  float out[3];
  sd::Tensor t;
  t.data = const_cast<uint16_t*>(q);
  t.type = sd::kTensorU16;
  t.zeroPoint = 100;
  t.scale = 0.5f;
  EXPECT_EQ(sd::ClipDecoderOutput(t, out, 3, -1.0f, 1.0f, 1), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "clipBuf U16 size 3 decoderOutputZep 100 decoderOutputScale 0.500000");
  EXPECT_EQ(log.lines()[0].priority, 6);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], 0.0f);

  log.clear();
  // The 2.0 lies above the range and would map to 1.5 without the clamp.
  const float f[2] = {-1.0f, 2.0f};
  t.data = const_cast<float*>(f);
  t.type = sd::kTensorF32;
  EXPECT_EQ(sd::ClipDecoderOutput(t, out, 2, -1.0f, 1.0f, 1), 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 1.0f);
}

// ---- timestep file -------------------------------------------------------------------------------

class TimestepFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/sd_timestep_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first. A name created twice is listed
    // twice; its second removal fails without effect.
    for (const auto& f : files_) std::remove(f.c_str());
    rmdir(dir_.c_str());
  }
  // A file of `size` bytes; sparse beyond its first bytes.
  std::string file(const std::string& name, off_t size) {
    const std::string path = dir_ + "/" + name;
    // Truncating lets a test call this again with the same name to replace a file by one of
    // another size.
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    const char head[] = "embed";
    const off_t headBytes = std::min<off_t>(size, 5);
    if (headBytes > 0) {
      EXPECT_EQ(write(fd, head, headBytes), headBytes);
    }
    // Extending fills the rest with zeros without writing them, which keeps the large embedding
    // files cheap to create.
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(TimestepFileTest, FailuresGiveSixAndALine) {
  struct Case {
    const char* name;
    off_t size;       // -1: no file
    size_t capacity;
    size_t needed;
    const char* line;  // the line's start; null for a success
  };
  // A size is accepted from needed to capacity, both ends included. The last case states a
  // capacity far above the real 64-byte buffer, so it relies on the size being refused before
  // anything is read.
  const Case cases[] = {
      {"missing", -1, 64, 16, "timestep_embed file "},
      {"over", 65, 64, 16, "timestep_embed file "},
      {"short", 15, 64, 16, "timestep_embed file "},
      {"exact", 64, 64, 64, nullptr},
      {"between", 40, 64, 16, nullptr},
      {"over_the_buffer", static_cast<off_t>(sd::kEmbeddingBytes) + 1, sd::kEmbeddingBytes, 16, "timestep_embed file "},
  };
  std::vector<char> buffer(64, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.size < 0 ? dir_ + "/missing" : file(c.name, c.size);
    LogCapture log;
    // The odd start value shows that a failed load leaves the caller's byte count alone.
    int32_t bytes = -7;
    const int status = sd::LoadTimestepFile(path, buffer.data(), c.capacity, c.needed, &bytes, 2);
    if (c.line == nullptr) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(bytes, c.size);
      EXPECT_EQ(std::string(buffer.data(), 5), "embed");
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(status, 6);
      EXPECT_EQ(bytes, -7);
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].text.rfind(c.line + path, 0), 0u) << log.lines()[0].text;
    }
    // Without the refill, "embed" from an earlier success could satisfy a later case that loaded
    // nothing.
    std::memset(buffer.data(), 'x', buffer.size());
  }
  // The missing file is a warning, not written below level 2.
  LogCapture log;
  int32_t bytes = 0;
  EXPECT_EQ(sd::LoadTimestepFile(dir_ + "/missing", buffer.data(), 64, 16, &bytes, 1), 6);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(sd::LoadTimestepFile(dir_ + "/missing", buffer.data(), 64, 16, &bytes, 2), 6);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "timestep_embed file " + dir_ + "/missing not exist");
  EXPECT_EQ(log.lines()[0].priority, 5);
  // A directory does not read.
  EXPECT_EQ(sd::LoadTimestepFile(dir_, buffer.data(), 64, 0, &bytes, 1), 6);
}

TEST_F(TimestepFileTest, TheFullBufferSizeLoads) {
  const std::string path = file("full", static_cast<off_t>(sd::kEmbeddingBytes));
  std::vector<char> buffer(sd::kEmbeddingBytes, 'x');
  int32_t bytes = 0;
  EXPECT_EQ(sd::LoadTimestepFile(path, buffer.data(), buffer.size(), 1024, &bytes, 1), 0);
  EXPECT_EQ(bytes, static_cast<int32_t>(sd::kEmbeddingBytes));
  EXPECT_EQ(std::string(buffer.data(), 5), "embed");
  // The last byte lies in the zero-filled tail, so a 0 here in place of 'x' shows the read reached
  // the end.
  EXPECT_EQ(buffer.back(), 0);
}

TEST_F(TimestepFileTest, LoadsOnceAndRetriesAfterAFailure) {
  sd::TimestepEmbedding state;
  std::vector<char> buffer(64, 'x');
  const std::string path = dir_ + "/later";
  // The file does not exist yet. The failure must leave the state unloaded, or the calls below
  // would never try again.
  EXPECT_EQ(sd::GetTimeStep(state, path, buffer.data(), buffer.size(), 16, 1), 6);
  EXPECT_FALSE(state.loaded.load());
  file("later", 32);

  LogCapture log;
  std::vector<std::thread> threads;
  std::vector<int> results(8, -1);
  for (int i = 0; i < 8; ++i) {
    // Eight threads race on one state and one buffer. Each must return 0, yet the load line may
    // appear only once, so one thread loads and the others find the result. The index is captured
    // by value because the loop goes on changing it.
    threads.emplace_back([&, i] { results[i] = sd::GetTimeStep(state, path, buffer.data(), buffer.size(), 16, 4); });
  }
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  EXPECT_TRUE(state.loaded.load());
  EXPECT_EQ(state.byteCount, 32);
  EXPECT_EQ(log.count("timestep file " + path), 1);

  // Loaded: the file is not read again.
  file("later", 8);
  // The file now has 8 bytes, under the 16 needed, so reading it again would return 6 instead of
  // 0.
  EXPECT_EQ(sd::GetTimeStep(state, path, buffer.data(), buffer.size(), 16, 4), 0);
  EXPECT_EQ(state.byteCount, 32);
  EXPECT_EQ(log.count("timestep file " + path), 1);

  // A new frame reads the file again.
  state.reset();
  EXPECT_FALSE(state.loaded.load());
  // The needed size drops to 4 here so that the 8-byte file is accepted.
  EXPECT_EQ(sd::GetTimeStep(state, path, buffer.data(), buffer.size(), 4, 4), 0);
  EXPECT_EQ(state.byteCount, 8);
  EXPECT_EQ(log.count("timestep file " + path), 2);
}

// Every call is timed, the ones that find the embedding loaded too.
TEST_F(TimestepFileTest, EveryCallIsTimedFromLevelThree) {
  sd::TimestepEmbedding state;
  std::vector<char> buffer(64, 'x');
  const std::string path = file("timed", 32);
  const std::string cost = "---- KStableDiffusionNode GetTimeStep cost: ";
  LogCapture log;
  // The three calls take different paths: a failed load, a real load and an embedding already
  // present. Each adds one cost line.
  EXPECT_EQ(sd::GetTimeStep(state, dir_ + "/absent", buffer.data(), buffer.size(), 16, 3), 6);
  EXPECT_EQ(sd::GetTimeStep(state, path, buffer.data(), buffer.size(), 16, 3), 0);
  EXPECT_EQ(sd::GetTimeStep(state, path, buffer.data(), buffer.size(), 16, 3), 0);
  EXPECT_EQ(log.count(cost), 3);
  EXPECT_EQ(sd::GetTimeStep(state, path, buffer.data(), buffer.size(), 16, 2), 0);
  EXPECT_EQ(log.count(cost), 3);
}

}  // namespace
