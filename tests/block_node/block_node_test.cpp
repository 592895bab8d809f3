// The tiled base node's road, driven by the scripted node: block order, rings
// and sessions, seam fusion against an independent reference, super-resolution
// tiling, output size, aborts, and every failure a frame can meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/kezo_dump_info.h"
#include "kezo_sharebuf.h"
#include "log_capture.h"
#include "latch.h"
#include "scripted_block_node.h"
#include "util/error.h"
#include "util/log.h"
#include "util/opencl_context.h"
#include "util/opencl_symbols.h"

namespace {

// The image records hold raw pointers into the two vectors. Moving a Frame keeps them valid
// because the vectors hand over their heap buffers; a copied Frame would still point at the
// samples of the one it was copied from, and so would a frame whose vectors are resized after
// MakeFrame.
struct Frame {
  int w = 0, h = 0;
  std::vector<float> in;
  KImage inImage{};
  std::vector<float> out;
  KImageEx outRec{};
};

// A fixed pattern in 0..1 in which neighbouring pixels and channels differ, so a sample fetched
// from the wrong place shows. At (1, 1, 2) the sum is 37 + 91 + 26 = 154, 154 % 101 = 53, which
// gives 0.53. No value is negative, which leaves -1 free to mark samples nobody wrote.
float Pattern(int x, int y, int c) { return static_cast<float>((x * 37 + y * 91 + c * 13) % 101) / 100.0f; }

// An output size of 0 stands for the input size. The records are filled once the vectors have
// their final size, since a later resize could move the samples away from under them.
Frame MakeFrame(int w, int h, int outW = 0, int outH = 0) {
  Frame f;
  f.w = w;
  f.h = h;
  f.in.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) f.in[(static_cast<size_t>(y) * w + x) * 3 + c] = Pattern(x, y, c);
  f.inImage = ScriptedBlockNode::FloatImage(f.in.data(), w, h);
  outW = outW > 0 ? outW : w;
  outH = outH > 0 ? outH : h;
  f.out.assign(static_cast<size_t>(outW) * outH * 3, -1.0f);
  f.outRec.image = ScriptedBlockNode::FloatImage(f.out.data(), outW, outH);
  return f;
}

// Puts the -1 marker back before the run, so a second frame on the same buffers cannot pass on
// samples the first one left there. The size handed to Process is the one the output record holds
// at that moment.
int RunFrame(ScriptedBlockNode& node, Frame& f) {
  std::fill(f.out.begin(), f.out.end(), -1.0f);
  return node.Process(&f.inImage, &f.outRec, 0, 1, f.outRec.image.width, f.outRec.image.height);
}

float InAt(const Frame& f, int x, int y, int c) { return f.in[(static_cast<size_t>(y) * f.w + x) * 3 + c]; }

// The whole image through the network at once, at scale s.
std::vector<float> Untiled(const Frame& f, int s) {
  // At scale s, output pixel (x, y) takes input pixel (x / s, y / s) rounded down: with s = 2,
  // columns 4 and 5 both read input column 2.
  std::vector<float> e(static_cast<size_t>(f.w) * s * f.h * s * 3);
  for (int y = 0; y < f.h * s; ++y)
    for (int x = 0; x < f.w * s; ++x)
      for (int c = 0; c < 3; ++c) e[(static_cast<size_t>(y) * f.w * s + x) * 3 + c] = ScriptMap(InAt(f, x / s, y / s, c));
  return e;
}

double RefWeight(int i, int ov) {
  const double mu = -ov / 8.0, sigma = ov / 4.0;
  auto g = [&](int p) { return std::exp(-0.5 * std::pow((p - mu) / sigma, 2)); };
  return 1.0 - (0.5 / (1.0 - g(ov - 1))) * (1.0 - g(i));
}

// A band's outer half is the neighbour's prediction against its tile edge:
// kept out, the Gaussian ramp runs over the half next to the seam.
double RefSeamWeight(int i, int ov) {
  // The half next to the seam is rounded up. ov = 8 gives 1.0 for i = 0..3 and the four-step ramp
  // for i = 4..7; ov = 3 gives 1.0 for i = 0 and a two-step ramp for 1 and 2; ov = 1 leaves the
  // single value 0.5.
  const int half = (ov + 1) / 2;
  return i < ov - half ? 1.0 : RefWeight(i - (ov - half), half);
}

// The scripted tiles assembled and their bands blended, written from the
// fusion rules with double weights: block k predicts map(in) + (k + 1) offset.
std::vector<float> FusedReference(ScriptedBlockNode& node, const Frame& f, float offset, bool fuse) {
  // Works in two passes: first each block's work area is painted with that block's own prediction,
  // then the bands around each block are mixed into its neighbours' areas. The grid is read from
  // the node's handle, so this must be called after a frame has been run.
  const TileKitHandle& h = node.outHandle;
  const int W = f.w;
  std::vector<double> e(static_cast<size_t>(f.w) * f.h * 3);
  // In float, as the scripted network adds it.
  auto pred = [&](int k, int x, int y, int c) { return double(ScriptMap(InAt(f, x, y, c)) + offset * float(k + 1)); };
  auto at = [&](int x, int y, int c) -> double& { return e[(static_cast<size_t>(y) * W + x) * 3 + c]; };
  struct Work {
    int x0, y0, w, h;
  };
  std::vector<Work> work;
  for (int r = 0; r < h.blockNumY; ++r) {
    for (int col = 0; col < h.blockNumX; ++col) {
      const TileKitBlock* b = TileKitGetBlock(const_cast<TileKitHandle*>(&h), r, col);
      // offsetOut is a byte offset into the output image and a pixel takes 12 bytes, three floats.
      // With a stride of 1800 bytes, offset 90600 is row 50, and the remaining 600 bytes are
      // column 50.
      Work wk{(b->offsetOut % h.strideOut) / 12, b->offsetOut / h.strideOut, b->workW, b->workH};
      work.push_back(wk);
      const int k = r * h.blockNumX + col;
      for (int y = 0; y < wk.h; ++y)
        for (int x = 0; x < wk.w; ++x)
          for (int c = 0; c < 3; ++c) at(wk.x0 + x, wk.y0 + y, c) = pred(k, wk.x0 + x, wk.y0 + y, c);
    }
  }
  const int ovX = h.deltaX, ovY = h.deltaY;
  // Mixes block k's prediction into the current value, not into the first painted one. Where a
  // pixel near a corner lies in the bands of two blocks, the second blend works on the result of
  // the first, so the order of the loops below is part of the expected result.
  auto blend = [&](int k, int x, int y, double w) {
    for (int c = 0; c < 3; ++c) at(x, y, c) = at(x, y, c) * w + pred(k, x, y, c) * (1.0 - w);
  };
  // With fuse off the loop does not start and the hard seams of the first pass remain. The tests
  // use that image as the expected result without fusion.
  for (int r = 0; fuse && r < h.blockNumY; ++r) {
    for (int col = 0; col < h.blockNumX; ++col) {
      const int k = r * h.blockNumX + col;
      const Work& wk = work[static_cast<size_t>(k)];
      // The top band covers rows y0 - ovY to y0 - 1, inside the area of the block above. Its last
      // row touches the seam, so i serves directly as the weight position.
      if (r != 0)
        for (int i = 0; i < ovY; ++i)
          for (int x = 0; x < wk.w; ++x) blend(k, wk.x0 + x, wk.y0 + i - ovY, RefSeamWeight(i, ovY));
      for (int y = 0; y < wk.h; ++y) {
        if (col != 0)
          for (int i = 0; i < ovX; ++i) blend(k, wk.x0 + i - ovX, wk.y0 + y, RefSeamWeight(i, ovX));
        // To the right of the block the seam lies at i = 0, so the position is mirrored: i = 0
        // asks for weight ovX - 1, which is 0.5, and the far end gets 1.0. The bottom band below
        // is mirrored in the same way.
        if (col + 1 != h.blockNumX)
          for (int i = 0; i < ovX; ++i) blend(k, wk.x0 + wk.w + i, wk.y0 + y, RefSeamWeight(ovX - 1 - i, ovX));
      }
      if (r + 1 != h.blockNumY)
        for (int i = 0; i < ovY; ++i)
          for (int x = 0; x < wk.w; ++x) blend(k, wk.x0 + x, wk.y0 + wk.h + i, RefSeamWeight(ovY - 1 - i, ovY));
    }
  }
  return std::vector<float>(e.begin(), e.end());
}

// A size mismatch is recorded as a test failure, and the common length is still compared, so
// neither vector is read past its end.
double MaxDiff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(double(a[i]) - double(b[i])));
  return m;
}

std::vector<StepEvent> Only(const std::vector<StepEvent>& events, char step) {
  std::vector<StepEvent> out;
  for (const StepEvent& e : events)
    if (e.step == step) out.push_back(e);
  return out;
}

// Counts lines whose whole text is equal to the given one, unlike the looser contains used by
// other tests.
int CountLines(const LogCapture& log, const std::string& text) {
  int n = 0;
  for (const LogLine& line : log.lines()) n += line.text == text;
  return n;
}

// Fixture shared by the plain and the parameterised suites. Each suite derived from it runs the
// static set-up and tear-down for itself, so dump_ is created and deleted once per suite, and a
// node must not outlive the test that made it.
class BlockNodeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    prism::setLogLevel(2);
    dump_ = new KPrismDumpInfo();
    // The program is built before any step is timed.
    prism::opencl::getGlobalOpenclContext("")->createKernel("TalaPrism", "clImageCopyF32toF32_C3");
  }
  static void TearDownTestSuite() {
    delete dump_;
    dump_ = nullptr;
  }
  // Both switches act on the whole process. Resetting them here, and not at the end of a test
  // body, also covers a test that returns early on a failed ASSERT, so an armed failure cannot
  // reach the next test.
  void TearDown() override {
    kezoShareBufHostFailNextAllocs(0);
    prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
  }
  static KPrismDumpInfo* dump_;
};

KPrismDumpInfo* BlockNodeTest::dump_ = nullptr;

// ---- pass-through ---------------------------------------------------------------

TEST_F(BlockNodeTest, FailedConstructionPassesEveryFrameThroughShiftedOnce) {
  ScriptConfig cfg;
  ScriptedBlockNode node(dump_, cfg, 6);
  node.SetBitDepth(10);
  const int w = 13, h = 3;  // rows not a multiple of 8 samples
  std::vector<uint16_t> in(static_cast<size_t>(w) * h * 3), out(in.size());
  // The values run down from 65535 and wrap within 16 bits: sample 65 is 730 and sample 66 is
  // 65269. High and low values thus both pass through the shift.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>(65535 - 997 * i);
  KImage inImage{kKImageFormatRGBU16, w, h, {in.data()}, {w * 6}};
  KImageEx outRec{};
  outRec.image = {kKImageFormatRGBU16, w, h, {out.data()}, {w * 6}};
  // The second frame reads the same input. Had the first one shifted the samples in place, 65535
  // would arrive as 1023 and leave as 15 instead of 1023.
  for (int frame = 0; frame < 2; ++frame) {
    // After a shift by 6 no sample can exceed 1023, so an output sample still at 0xFFFF was not
    // written.
    std::fill(out.begin(), out.end(), 0xFFFF);
    EXPECT_EQ(node.Process(&inImage, &outRec, 0, 1, w, h), 6);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i] >> 6) << "sample " << i;
  }
  EXPECT_TRUE(node.events().empty());
  EXPECT_EQ(node.GetStatus(), 6);
}

// An output buffer of any frame output format, every byte `fill`.
struct OutBuffer {
  // rec points into bytes, so the vector must keep its size, and an OutBuffer is meant to be used
  // where it was built, not copied.
  std::vector<uint8_t> bytes;
  KImageEx rec{};
  OutBuffer(int format, int w, int h, uint8_t fill) {
    const bool semiPlanar = format == kKImageFormatNV12 || format == kKImageFormatNV21;
    // Rows are packed without padding, so a test may compare two whole buffers byte by byte. The
    // semi-planar formats have one luma byte per pixel and h / 2 further rows of interleaved
    // chroma: 64 x 48 takes 64 x 72 = 4608 bytes.
    const int stride = semiPlanar ? w : w * 3 * kezoFormatBytesPerElement(static_cast<uint32_t>(format));
    bytes.assign(static_cast<size_t>(stride) * (semiPlanar ? h + h / 2 : h), fill);
    rec.image.format = format;
    rec.image.width = w;
    rec.image.height = h;
    rec.image.data[0] = bytes.data();
    rec.image.stride[0] = stride;
    if (semiPlanar) {
      rec.image.data[1] = bytes.data() + static_cast<size_t>(stride) * h;
      rec.image.stride[1] = stride;
    }
  }
  // The mean brightness on a 0..255 scale: of the luma plane, else of every
  // sample, 16-bit RGB read at `bits`.
  double Mean(int bits) const {
    const KImage& im = rec.image;
    double sum = 0;
    int64_t n = 0;
    for (int y = 0; y < im.height; ++y) {
      const uint8_t* row = bytes.data() + static_cast<size_t>(y) * im.stride[0];
      if (im.format == kKImageFormatNV12 || im.format == kKImageFormatNV21) {
        for (int x = 0; x < im.width; ++x, ++n) sum += row[x];
        continue;
      }
      for (int x = 0; x < im.width * 3; ++x, ++n) {
        // Scales by the largest value of the bit depth: at 10 bits, 1023 counts as 255. Samples
        // left at 16 bits would come out about 64 times too bright.
        if (im.format == kKImageFormatRGBU16) {
          sum += reinterpret_cast<const uint16_t*>(row)[x] * 255.0 / ((1 << bits) - 1);
        } else if (im.format == kKImageFormatRGBF32) {
          sum += reinterpret_cast<const float*>(row)[x] * 255.0;
        } else {
          sum += row[x];
        }
      }
    }
    return sum / static_cast<double>(n);
  }
};

// The work images a network node receives (RGB888 or full-scale 16-bit RGB)
// into every output format at the input's size, larger and smaller: every
// byte of the output is written from the input alone, at the input's
// brightness, 16-bit samples within the bit depth and shifted only once.
TEST_F(BlockNodeTest, PassThroughWritesEveryOutputFormatAndSize) {
  const int w = 64, h = 48, bits = 10;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  // Values stay within 40..219. A row has 192 samples, so i / 192 is the row number and each row
  // is shifted by 3 against the last: sample 192 is 40 + (1344 + 3) % 180 = 127.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(40 + (i * 7 + i / 192 * 3) % 180);
  std::vector<uint16_t> wide(rgb.size());
  // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535 and the 16-bit image
  // has the same brightness as the 8-bit one.
  for (size_t i = 0; i < rgb.size(); ++i) wide[i] = static_cast<uint16_t>(rgb[i] * 257);
  double mean = 0, luma = 0;
  // mean is taken over all samples and luma over pixels, hence the two divisors. The luma weights
  // are the BT.601 ones.
  for (size_t i = 0; i < rgb.size(); i += 3) {
    mean += rgb[i] + rgb[i + 1] + rgb[i + 2];
    luma += 0.299 * rgb[i] + 0.587 * rgb[i + 1] + 0.114 * rgb[i + 2];
  }
  mean /= static_cast<double>(rgb.size());
  luma /= static_cast<double>(rgb.size() / 3);

  ScriptedBlockNode node(dump_, ScriptConfig{}, 6);
  node.SetBitDepth(bits);
  struct Size {
    int w, h;
  };
  for (int inFormat : {kKImageFormatRGB888, kKImageFormatRGBU16}) {
    KImage in{};
    in.format = inFormat;
    in.width = w;
    in.height = h;
    in.data[0] = inFormat == kKImageFormatRGB888 ? static_cast<void*>(rgb.data()) : static_cast<void*>(wide.data());
    in.stride[0] = w * 3 * (inFormat == kKImageFormatRGB888 ? 1 : 2);
    for (int outFormat : {kKImageFormatRGB888, kKImageFormatBGR888, kKImageFormatNV21, kKImageFormatNV12,
                          kKImageFormatRGBU16, kKImageFormatRGBF32}) {
      for (const Size& size : {Size{w, h}, Size{2 * w, 2 * h}, Size{w / 2, h / 2}}) {
        SCOPED_TRACE(testing::Message() << inFormat << " -> " << outFormat << " " << size.w << "x" << size.h);
        // The same frame goes into a buffer of zero bytes and one of 0xFF bytes. A byte that
        // Process leaves alone, or mixes with the old contents, differs between the two.
        OutBuffer zeros(outFormat, size.w, size.h, 0x00), ones(outFormat, size.w, size.h, 0xFF);
        ASSERT_EQ(node.Process(&in, &zeros.rec, 0, 1, size.w, size.h), 6);
        ASSERT_EQ(node.Process(&in, &ones.rec, 0, 1, size.w, size.h), 6);
        EXPECT_TRUE(zeros.bytes == ones.bytes);
        const bool semiPlanar = outFormat == kKImageFormatNV12 || outFormat == kKImageFormatNV21;
        EXPECT_NEAR(zeros.Mean(bits), semiPlanar ? luma : mean, 3.0);
        if (outFormat == kKImageFormatRGBU16) {
          const auto* s = reinterpret_cast<const uint16_t*>(zeros.bytes.data());
          EXPECT_LE(*std::max_element(s, s + zeros.bytes.size() / 2), (1 << bits) - 1);
        }
      }
    }
  }
  EXPECT_TRUE(node.events().empty());
}

// ---- order, rings and sessions -----------------------------------------------------

TEST_F(BlockNodeTest, FiveBlocksOnTwoSessionsInThePipelineOrder) {
  using N = ScriptedBlockNode;
  ScriptedBlockNode node(dump_, ScriptConfig{});
  // Pass p runs forwards 2p and 2p + 1 on the pool while the caller uploads
  // the next pass's blocks and downloads the last pass's. The forwards of a
  // pass have started when the caller's first step of the pass starts, and
  // end only after its last one: a schedule without that overlap leaves a
  // hold waiting in vain.
  const std::vector<std::vector<std::string>> forwards = {{"F0", "F1"}, {"F2", "F3"}, {"F4"}};
  const std::vector<std::vector<std::string>> callerSteps = {{"U2", "U3"}, {"D0", "D1", "U4"}, {"D2", "D3"}};
  for (size_t p = 0; p < forwards.size(); ++p) {
    // In pass 0, U2 is held until F0 and F1 have started, while F0 and F1 are held until U3 has
    // ended. In the last pass F4 waits for D3 in the same way, and D2 waits for F4 to start.
    for (const std::string& fw : forwards[p]) {
      node.hold(callerSteps[p].front(), {N::Start(fw)});
      node.hold(fw, {N::End(callerSteps[p].back())});
    }
  }
  // 5 x 1 blocks of 48 inner pixels, overlap 8.
  Frame f = MakeFrame(240, 40);
  ASSERT_EQ(RunFrame(node, f), 0);
  EXPECT_EQ(MaxDiff(f.out, Untiled(f, 1)), 0.0);
  const std::vector<StepEvent> events = node.events();
  std::vector<std::string> caller;
  // The forwards are left out of the compared sequence, because their place among the caller's
  // steps depends on thread timing. The holds above and the ticks below check that side.
  for (const StepEvent& e : events)
    if (e.step == 'U' || e.step == 'D') caller.push_back(N::Name(e.step, e.block));
  EXPECT_EQ(caller, (std::vector<std::string>{"U0", "U1", "U2", "U3", "D0", "D1", "U4", "D2", "D3", "D4"}));
  const std::thread::id self = std::this_thread::get_id();
  for (const StepEvent& e : events) {
    if (e.step == 'U' || e.step == 'D' || e.step == 'F') {
      EXPECT_EQ(e.thread == self, e.step != 'F') << N::Name(e.step, e.block);
    }
  }
  // The caller's steps of a pass, and the final download, wait for the
  // forwards of the pass before.
  for (size_t p = 1; p <= forwards.size(); ++p) {
    const std::vector<std::string> steps = p < forwards.size() ? callerSteps[p] : std::vector<std::string>{"D4"};
    for (const std::string& step : steps)
      for (const std::string& fw : forwards[p - 1])
        EXPECT_GT(node.marks.tick(N::Start(step)), node.marks.tick(N::End(fw))) << step << " after " << fw;
  }
  // Rings 0, 1, 2, 3, 0; each block's download sees the ring of its upload.
  std::map<int, const void*> upRing, downRing;
  for (const StepEvent& e : events) {
    if (e.step == 'U') upRing[e.block] = e.ring;
    if (e.step == 'D') downRing[e.block] = e.ring;
  }
  // Block 4 comes back to block 0's ring, which works because D0 has ended before U4 begins in the
  // caller's order checked above.
  EXPECT_EQ(upRing, downRing);
  EXPECT_EQ(upRing[4], upRing[0]);
  EXPECT_EQ((std::set<const void*>{upRing[0], upRing[1], upRing[2], upRing[3]}).size(), 4u);
  EXPECT_EQ(node.blockCount, 5);
}

TEST_F(BlockNodeTest, RingsServeTheNextFrameOfTheSameTensorSize) {
  ScriptedBlockNode node(dump_, ScriptConfig{});
  Frame f = MakeFrame(240, 40);
  auto ringsOf = [&node] {
    std::set<const void*> rings;
    for (const StepEvent& e : Only(node.events(), 'U')) rings.insert(e.ring);
    return rings;
  };
  ASSERT_EQ(RunFrame(node, f), 0);
  const std::set<const void*> first = ringsOf();
  EXPECT_EQ(first.size(), 4u);
  // Without clearing, the set of the second frame would still contain the first frame's rings, and
  // new rings could be told apart only by its size.
  node.clearEvents();
  ASSERT_EQ(RunFrame(node, f), 0);
  EXPECT_EQ(ringsOf(), first);
  EXPECT_EQ(MaxDiff(f.out, Untiled(f, 1)), 0.0);
}

// One session request with what the node should make of it. The instances expect two rings per
// session but at least four, and a request for 0 sessions to run as 1.
struct SessionCase {
  int sessions;
  int width;  // blocks of 48 in one row
  int effective;
  int rings;
};

class BlockNodeSessionTest : public BlockNodeTest, public testing::WithParamInterface<SessionCase> {};

TEST_P(BlockNodeSessionTest, RingsAndForwardsInFlight) {
  const SessionCase& sc = GetParam();
  // The forwards of a full batch wait for each other to start. With fewer pool workers than that,
  // one of them could not start and the holds would run out although the node is right.
  if (!kezotest::PoolHolds(static_cast<unsigned>(sc.effective))) GTEST_SKIP() << "fewer pool workers than sessions";
  ScriptConfig cfg;
  cfg.sessions = sc.sessions;
  ScriptedBlockNode node(dump_, cfg);
  // The forwards of one batch wait for each other: a batch that does not run
  // at once leaves them waiting in vain.
  const int blocks = sc.width / 48;
  // k - k % effective is the first block of k's batch. Seven blocks on three sessions form the
  // batches 0..2, 3..5 and 6, where min cuts the last one short.
  for (int k = 0; k < blocks; ++k)
    for (int j = k - k % sc.effective; j < std::min(blocks, k - k % sc.effective + sc.effective); ++j)
      node.hold(ScriptedBlockNode::Name('F', k), {ScriptedBlockNode::Start(ScriptedBlockNode::Name('F', j))});
  Frame f = MakeFrame(sc.width, 40);
  ASSERT_EQ(RunFrame(node, f), 0);
  EXPECT_EQ(MaxDiff(f.out, Untiled(f, 1)), 0.0);
  EXPECT_EQ(node.sessionCount, sc.effective);
  const std::vector<StepEvent> events = node.events();
  std::map<int, const void*> ring;
  for (const StepEvent& e : Only(events, 'U')) ring[e.block] = e.ring;
  const int n = static_cast<int>(ring.size());
  // Two blocks share a ring exactly when their distance is a multiple of the ring count. With
  // seven blocks and six rings that holds for blocks 0 and 6 alone.
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b) EXPECT_EQ(ring[a] == ring[b], (b - a) % sc.rings == 0) << a << " " << b;
  // No more forwards are in flight at once than the sessions.
  const std::vector<StepEvent> fw = Only(events, 'F');
  // The number of running forwards rises only when one starts, so looking at the start times is
  // enough to find the peak. A forward that ends at the very moment another starts is not counted
  // as running.
  int most = 0;
  for (const StepEvent& a : fw) {
    int running = 0;
    for (const StepEvent& b : fw) running += b.startAt <= a.startAt && a.startAt < b.endAt;
    most = std::max(most, running);
  }
  EXPECT_EQ(most, std::min(sc.effective, n));
}

// The session count is the test's name suffix and must differ between cases, since GoogleTest
// refuses duplicate names in a suite.
INSTANTIATE_TEST_SUITE_P(Sessions, BlockNodeSessionTest,
                         testing::Values(SessionCase{3, 7 * 48, 3, 6}, SessionCase{4, 9 * 48, 4, 8},
                                         SessionCase{1, 5 * 48, 1, 4}, SessionCase{0, 3 * 48, 1, 4}),
                         [](const testing::TestParamInfo<SessionCase>& info) {
                           return "Sessions" + std::to_string(info.param.sessions);
                         });

TEST_F(BlockNodeTest, MoreSessionsThanBlocksWarnsOnceAndStaysLowered) {
  LogCapture log;
  ScriptConfig cfg;
  cfg.sessions = 4;
  ScriptedBlockNode node(dump_, cfg);
  Frame f = MakeFrame(96, 40);  // two blocks
  ASSERT_EQ(RunFrame(node, f), 0);
  // The second frame starts with sessionCount already at 2, so nothing is lowered again and the
  // warning count stays at one.
  ASSERT_EQ(RunFrame(node, f), 0);
  EXPECT_EQ(CountLines(log, "BlockNum is less than sessionNum, adjust sessionNum to 2"), 1);
  EXPECT_EQ(node.sessionCount, 2);
  EXPECT_EQ(MaxDiff(f.out, Untiled(f, 1)), 0.0);
}

TEST_F(BlockNodeTest, SingleBlockFrameRunsOnTheCallingThreadWithItsRecord) {
  ScriptedBlockNode node(dump_, ScriptConfig{});
  Frame f = MakeFrame(50, 40);  // smaller than the 64 x 64 network
  ASSERT_EQ(RunFrame(node, f), 0);
  EXPECT_EQ(node.blockMode, 0);
  EXPECT_EQ(node.blockCount, 1);
  EXPECT_EQ(MaxDiff(f.out, Untiled(f, 1)), 0.0);
  const std::vector<StepEvent> events = node.events();
  std::string order;
  for (const StepEvent& e : events) {
    order += e.step;
    if (e.step == 'U' || e.step == 'F' || e.step == 'D') {
      EXPECT_EQ(e.thread, std::this_thread::get_id());
    }
  }
  // Backup, resource set-up, upload, forward and download must come in this order. The letters
  // recorded after them, for post-processing and release, are not compared here.
  EXPECT_EQ(order.substr(0, 5), "BIUFD");
  const StepEvent down = Only(events, 'D').at(0);
  EXPECT_EQ(down.info.row, 0);
  EXPECT_EQ(down.info.col, 0);
  EXPECT_EQ(down.info.index, 0);
  EXPECT_EQ(down.info.overlapX, 8);
  EXPECT_EQ(down.info.overlapY, 8);
  EXPECT_EQ(down.info.fusionArea, nullptr);
  EXPECT_NE(down.ring, nullptr);
}

// ---- fusion -----------------------------------------------------------------------------

struct FusionCase {
  const char* name;
  int w, h;
  int numX, numY;
};

class BlockNodeFusionTest : public BlockNodeTest, public testing::WithParamInterface<FusionCase> {};

TEST_P(BlockNodeFusionTest, MatchesTheIndependentBlend) {
  const FusionCase& fc = GetParam();
  ScriptConfig cfg;
  cfg.fusion = true;
  // Shifts block k's prediction by (k + 1) x 0.01. Without it neighbouring blocks would predict
  // the same values and a missing or wrong blend would not show.
  cfg.blockOffset = 0.01f;
  ScriptedBlockNode node(dump_, cfg);
  Frame f = MakeFrame(fc.w, fc.h);
  ASSERT_EQ(RunFrame(node, f), 0);
  ASSERT_EQ(node.inHandle.blockNumX, fc.numX);
  ASSERT_EQ(node.inHandle.blockNumY, fc.numY);
  ASSERT_NE(node.fusionBuffer, nullptr);
  const std::vector<float> fused = FusedReference(node, f, cfg.blockOffset, true);
  EXPECT_LE(MaxDiff(f.out, fused), 1e-6);
  // The seams were really blended.
  EXPECT_GT(MaxDiff(f.out, FusedReference(node, f, cfg.blockOffset, false)), 1e-3);
}

// A neighbour's prediction next to its own tile edge is far off; the blend
// takes only the half of each band next to the seam, so the spoilt samples
// leave the image as it would be without them.
TEST_P(BlockNodeFusionTest, TileEdgesNeverReachTheImage) {
  const FusionCase& fc = GetParam();
  ScriptConfig cfg;
  cfg.fusion = true;
  cfg.blockOffset = 0.01f;
  // Infinity shows even the smallest share of a spoilt sample. A weight of zero would not hide it
  // either, because 0 x infinity is NaN, so the fusion has to leave these samples out of the sum
  // altogether.
  cfg.edgeSpoil = std::numeric_limits<float>::infinity();
  ScriptedBlockNode node(dump_, cfg);
  Frame f = MakeFrame(fc.w, fc.h);
  ASSERT_EQ(RunFrame(node, f), 0);
  // Checked before the comparison, because MaxDiff does not report NaN: std::max keeps its first
  // argument when the second is NaN.
  for (float v : f.out) ASSERT_TRUE(std::isfinite(v));
  EXPECT_LE(MaxDiff(f.out, FusedReference(node, f, cfg.blockOffset, true)), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Grids, BlockNodeFusionTest,
                         testing::Values(FusionCase{"ThreeByThree", 150, 140, 3, 3}, FusionCase{"OneRow", 150, 50, 3, 1},
                                         FusionCase{"OneColumn", 50, 140, 1, 3}),
                         [](const testing::TestParamInfo<FusionCase>& info) { return std::string(info.param.name); });

TEST_F(BlockNodeTest, FusionBandsLieWhereTheLayoutSays) {
  ScriptConfig cfg;
  cfg.fusion = true;
  cfg.blockOffset = 0.01f;
  ScriptedBlockNode node(dump_, cfg);
  Frame f = MakeFrame(150, 140);
  ASSERT_EQ(RunFrame(node, f), 0);
  const int ov = 8;
  const TileKitHandle& h = node.outHandle;
  // Two horizontal bands of ov x (width + 2 ov) pixels and two vertical ones of ov x (height + 2
  // ov), with three channels of four bytes; the 8 is two bands times four bytes. For 48 x 48
  // blocks and ov = 8 this is 8 x 128 x 24 = 24576 bytes.
  EXPECT_EQ(node.fusionBlockBytes, ov * (h.blockWidth + h.blockHeight + 4 * ov) * 3 * 8);
  EXPECT_EQ(node.fusionTotalBytes, 9 * node.fusionBlockBytes);
  // Block (1, 1), index 4: all four bands.
  const TileKitBlock* b = node.GetOutBlock(1, 1);
  const int x0 = (b->offsetOut % h.strideOut) / 12, y0 = b->offsetOut / h.strideOut;
  const int workW = b->workW, workH = b->workH;
  // The areas lie one after another in row-major block order, so block (1, 1) of three columns
  // starts at 1 x 3 + 1 = 4 areas.
  const float* area = reinterpret_cast<const float*>(static_cast<char*>(node.fusionBuffer.get()) + 4 * node.fusionBlockBytes);
  // Offsets in floats, with the bands in the order top, left, right, bottom. A work area of 48 x
  // 48 puts them at 0, 1536, 3072 and 4608. The slots have room for 2 ov more pixels of length
  // than is read below, where rows are packed at workW pixels for top and bottom and at ov pixels
  // for left and right.
  const size_t left = 3 * ov * (workW + 2 * ov), right = left + 3 * ov * (workH + 2 * ov), bottom = right + 3 * ov * (workH + 2 * ov);
  // The factor 5 is index 4 plus one. The bands are compared for exact equality, so they must hold
  // the block's raw prediction, not a blended value.
  auto pred = [&](int x, int y, int c) { return ScriptMap(InAt(f, x, y, c)) + cfg.blockOffset * 5.0f; };
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < ov; ++i) {
      for (int x = 0; x < workW; ++x) {
        ASSERT_EQ(area[(i * workW + x) * 3 + c], pred(x0 + x, y0 - ov + i, c));
        ASSERT_EQ(area[bottom + (i * workW + x) * 3 + c], pred(x0 + x, y0 + workH + i, c));
      }
      for (int r = 0; r < workH; ++r) {
        ASSERT_EQ(area[left + (r * ov + i) * 3 + c], pred(x0 - ov + i, y0 + r, c));
        ASSERT_EQ(area[right + (r * ov + i) * 3 + c], pred(x0 + workW + i, y0 + r, c));
      }
    }
  }
}

TEST_F(BlockNodeTest, FusionOffOrWithoutSeamsTakesNoBuffer) {
  struct Case {
    bool fusion;
    int overlap;
  };
  for (const Case c : {Case{false, 8}, Case{true, 0}}) {
    ScriptConfig cfg;
    cfg.fusion = c.fusion;
    cfg.overlap = c.overlap;
    cfg.blockOffset = 0.01f;
    ScriptedBlockNode node(dump_, cfg);
    Frame f = MakeFrame(150, 140);
    ASSERT_EQ(RunFrame(node, f), 0);
    EXPECT_EQ(node.fusionBuffer, nullptr);
    const std::vector<StepEvent> downs = Only(node.events(), 'D');
    ASSERT_FALSE(downs.empty());
    for (const StepEvent& e : downs) EXPECT_EQ(e.info.fusionArea, nullptr);
    // The seams stay as the blocks left them.
    EXPECT_EQ(MaxDiff(f.out, FusedReference(node, f, cfg.blockOffset, false)), 0.0);
  }
}

TEST_F(BlockNodeTest, FusionWeightsAndSizes) {
  for (int ov : {1, 2, 8, 16}) {
    // At the seam both blocks count equally, so the weight there must be one half for every
    // overlap, even for a band one pixel wide.
    EXPECT_FLOAT_EQ(KBlockNode::FusionWeight(ov - 1, ov), 0.5f);
    for (int i = 0; i < ov; ++i) EXPECT_NEAR(KBlockNode::FusionWeight(i, ov), RefWeight(i, ov), 1e-6);
  }
  EXPECT_NEAR(KBlockNode::FusionWeight(0, 8), 0.94, 0.01);
  for (int ov : {1, 2, 3, 8, 16}) {
    SCOPED_TRACE(ov);
    EXPECT_FLOAT_EQ(KBlockNode::SeamWeight(ov - 1, ov), 0.5f);
    for (int i = 0; i < ov; ++i) EXPECT_NEAR(KBlockNode::SeamWeight(i, ov), RefSeamWeight(i, ov), 1e-6);
    // The band's outer half never reaches the image.
    for (int i = 0; i < ov / 2; ++i) EXPECT_EQ(KBlockNode::SeamWeight(i, ov), 1.0f) << i;
  }
  // Computed in 64 bits: three of these areas exceed int32.
  TileKitHandle h{};
  // One area takes 512 x 62048 x 24 = 762445824 bytes, which still fits 32 bits, while three take
  // 2287337472, which does not.
  h.deltaX = h.deltaY = 512;
  h.blockWidth = h.blockHeight = 30000;
  h.channel = 3;
  EXPECT_EQ(KBlockNode::FusionAreaBytes(h), int64_t{512} * (60000 + 4 * 512) * 24);
  h.deltaY = 0;  // one row: left and right bands only
  EXPECT_EQ(KBlockNode::FusionAreaBytes(h), int64_t{512} * 30000 * 24);
}

// ---- super-resolution and tiling limits ------------------------------------------------

TEST_F(BlockNodeTest, TwiceNetworkTiledEqualsTheWholeImage) {
  for (bool fusion : {false, true}) {
    ScriptConfig cfg;
    cfg.scale = 2;
    cfg.fusion = fusion;
    ScriptedBlockNode node(dump_, cfg);
    Frame f = MakeFrame(150, 100, 300, 200);
    ASSERT_EQ(RunFrame(node, f), 0);
    // The overlap of 8 input pixels doubles with the scale, while the number of blocks must stay
    // the same in both grids, because each input block yields one output block.
    EXPECT_EQ(node.outHandle.deltaX, 16);
    EXPECT_EQ(node.outHandle.blockNumX, node.inHandle.blockNumX);
    EXPECT_GE(node.inHandle.blockNumX * node.inHandle.blockNumY, 4);
    // All blocks predict the same value for a pixel here, so fusion can add no more than float
    // rounding; without it the tiles must match the whole image exactly.
    EXPECT_LE(MaxDiff(f.out, Untiled(f, 2)), fusion ? 1e-6 : 0.0);
  }
}

TEST_F(BlockNodeTest, FramesTheGridsRefuseFailWith3BeforeAnyBlock) {
  struct Case {
    const char* name;
    ScriptConfig cfg;
    int w, h;
  };
  // The three configurations fail for different reasons. 500 x 410 in tiles of 10 makes 50 x 41 =
  // 2050 blocks, above the limit of 2000, and an overlap of 40 on both sides of a 64-pixel tile
  // leaves 64 - 80, less than nothing.
  ScriptConfig differ;
  differ.scale = 2;
  differ.netOutScale = 1;  // a 2x network on an image of the working size
  ScriptConfig many;
  many.netW = many.netH = 10;
  many.overlap = 0;  // 50 x 41 blocks
  ScriptConfig wide;
  wide.overlap = 40;  // no inner block left
  const Case cases[] = {{"grids differ", differ, 200, 150}, {"over 2000 blocks", many, 500, 410},
                        {"tiling fails", wide, 200, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedBlockNode node(dump_, c.cfg);
    Frame f = MakeFrame(c.w, c.h, c.w * c.cfg.scale, c.h * c.cfg.scale);
    EXPECT_EQ(RunFrame(node, f), 3);
    EXPECT_TRUE(log.contains("Process_99 Process Fail Ret=3"));
    const std::vector<StepEvent> events = node.events();
    // The frame stops before the first upload, yet the release step still has to run once for what
    // the earlier steps set up.
    EXPECT_TRUE(Only(events, 'U').empty());
    EXPECT_EQ(Only(events, 'X').size(), 1u);
    // The next frame of a sound node is not held back by it.
    node.reconfigure(ScriptConfig{});
    Frame g = MakeFrame(150, 140);
    EXPECT_EQ(RunFrame(node, g), 0);
  }
}

TEST_F(BlockNodeTest, OverlapAbove512KeepsNetworkSizedBlocks) {
  ScriptedBlockNode node(dump_, ScriptConfig{});
  // The address is a dummy that cannot be read. Laying out the blocks must work from sizes and
  // strides without touching a pixel.
  KImage in = ScriptedBlockNode::FloatImage(reinterpret_cast<void*>(16), 3000, 20);
  KImage out = in;
  ASSERT_EQ(node.InitBlockHandles(&in, &out, 1600, 1600, 1600, 1600, 600, 1), 0);
  // The requested 600 is cut to 512, so the inner block is 1600 - 2 x 512 = 576 wide and the block
  // with its borders has the network's 1600 again. Had the inner size been worked out from 600,
  // the blocks would no longer fill the network input.
  EXPECT_EQ(node.inHandle.deltaX, 512);
  EXPECT_EQ(node.inHandle.blockWidth, 1600 - 1024);
  EXPECT_GE(node.inHandle.blockNumX, 2);
  EXPECT_EQ(node.GetInBlock(0, 1)->w, 1600);
  EXPECT_EQ(node.GetOutBlock(0, 0)->w, 1600);
  EXPECT_EQ(node.GetInBlock(1, 0), nullptr);
  // Either handle's failure is returned.
  EXPECT_EQ(node.InitBlockHandles(&in, &out, 1600, 1600, 1600, 1600, -1, 1), 3);
}

// ---- output size --------------------------------------------------------------------------

TEST_F(BlockNodeTest, OutputSizeLoweredOnlyWhenSmallerBothWaysAndKept) {
  struct Case {
    int workW, workH;
    int keep;
    int expectW, expectH;
  };
  // The output is 150 x 120. It is lowered to the working size only if both sides are smaller, so
  // 100 x 120 and 150 x 80 change nothing, and a keepOutputSize of 0 switches the lowering off.
  const Case cases[] = {{100, 80, 1, 100, 80}, {100, 120, 1, 150, 120}, {150, 80, 1, 150, 120}, {100, 80, 0, 150, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workW << "x" << c.workH << " keep " << c.keep);
    ScriptConfig cfg;
    cfg.workW = c.workW;
    cfg.workH = c.workH;
    ScriptedBlockNode node(dump_, cfg);
    node.keepOutputSize = static_cast<uint8_t>(c.keep);
    Frame f = MakeFrame(150, 120);
    ASSERT_EQ(RunFrame(node, f), 0);
    EXPECT_EQ(f.outRec.image.width, c.expectW);
    EXPECT_EQ(f.outRec.image.height, c.expectH);
    // PostImage filled the whole record it was left with.
    const size_t last = (static_cast<size_t>(c.expectH - 1) * 150 + c.expectW - 1) * 3;
    // The buffer keeps rows of 150 pixels after the record has been lowered. For 100 x 80 the last
    // pixel is 79 x 150 + 99 = 11949 and its first sample 35847; a value still at -1 means the
    // image was not filled to its end.
    EXPECT_GE(f.out[last], 0.0f);
    f.outRec.image = ScriptedBlockNode::FloatImage(f.out.data(), 150, 120);
  }
}

// ---- abort ------------------------------------------------------------------------------------

TEST_F(BlockNodeTest, AbortDuringAFrameEndsItAfterItsWork) {
  ScriptConfig cfg;
  ScriptedBlockNode node(dump_, cfg);
  // The flag is raised from inside a forward, in the middle of the frame. The frame must still
  // download its nine blocks, post-process and release before it throws, so the output compared at
  // the end is complete. The test does not lower the flag, and the second frame has to end the
  // same way.
  node.hook = [&node](char step, int block) {
    if (step == 'F' && block == 2) node.abortFlag = true;
  };
  Frame f = MakeFrame(150, 140);
  for (int frame = 0; frame < 2; ++frame) {
    node.clearEvents();
    try {
      RunFrame(node, f);
      FAIL() << "no abort";
    } catch (const prism::AbortError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("program abort!", 0), 0u);
      EXPECT_NE(what.find("Process at src/base/kezo_block_node:216"), std::string::npos);
    }
    const std::vector<StepEvent> events = node.events();
    EXPECT_EQ(Only(events, 'D').size(), 9u);
    EXPECT_EQ(Only(events, 'P').size(), 1u);
    EXPECT_EQ(Only(events, 'X').size(), 1u);
  }
  EXPECT_EQ(MaxDiff(f.out, Untiled(f, 1)), 0.0);
}

// ---- failures ----------------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  std::vector<StepFailure> failures;
  int expected;
  bool blocksRun;
};

class BlockNodeFaultTest : public BlockNodeTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(BlockNodeFaultTest, FirstFailureFailsTheFrameOnly) {
  const FaultCase& fc = GetParam();
  ScriptedBlockNode node(dump_, ScriptConfig{});
  for (const StepFailure& failure : fc.failures) node.fail(failure);
  Frame f = MakeFrame(150, 100);  // 3 x 2 blocks
  EXPECT_EQ(RunFrame(node, f), fc.expected);
  EXPECT_EQ(node.GetStatus(), fc.expected);
  const std::vector<StepEvent> events = node.events();
  // A failing upload, forward or download does not cut the frame short: the other blocks go on and
  // the first code seen is returned at the end.
  EXPECT_EQ(Only(events, 'D').size(), fc.blocksRun ? 6u : 0u);
  EXPECT_EQ(Only(events, 'X').size(), fc.name[0] == 'B' || fc.name[0] == 'I' ? 0u : 1u);
  // The next frame is free of it.
  node.clearFailures();
  EXPECT_EQ(RunFrame(node, f), 0);
  EXPECT_EQ(MaxDiff(f.out, Untiled(f, 1)), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BlockNodeFaultTest,
    testing::Values(FaultCase{"Backup", {{'B', -1, 7, false}}, 7, false},
                    FaultCase{"InitResource", {{'I', -1, 7, false}}, 7, false},
                    FaultCase{"Upload", {{'U', 3, 8, false}}, 8, true},
                    FaultCase{"Forward", {{'F', 1, 9, false}}, 9, true},
                    FaultCase{"Download", {{'D', 4, 10, false}}, 10, true},
                    FaultCase{"Post", {{'P', -1, 11, false}}, 11, true},
                    // Upload 4 is seen before forward 3's result is collected.
                    FaultCase{"FirstOfTwo", {{'F', 3, 9, false}, {'U', 4, 8, false}}, 8, true}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(BlockNodeTest, ExceptionsWaitForEveryLaunchedTask) {
  using N = ScriptedBlockNode;
  struct Case {
    StepFailure failure;
    const char* failing;
    const char* inFlight;  // a pool step that runs while the failing step throws
  };
  // 3 x 2 blocks on two sessions: forwards 2 and 3 run while download 0 does,
  // and the release runs while the post-processing does.
  const Case cases[] = {{{'D', 0, 0, true}, "D0", "F2"}, {{'F', 2, 0, true}, "F2", "F3"}, {{'P', -1, 0, true}, "P", "X"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    ScriptedBlockNode node(dump_, ScriptConfig{});
    node.fail(c.failure);
    // The step in flight goes on only once the failure has been thrown, and
    // then once the test holds the exception or after a grace: a frame that
    // throws before its tasks are over leaves it still held.
    node.hook = [&node, &c](char step, int block) {
      // The hook is called for every step; all but the one meant to be in flight pass straight
      // through.
      if (N::Name(step, block) != c.inFlight) return;
      node.marks.await({N::End(c.failing)}, c.inFlight);
      // In a correct run this wait uses up its 200 ms: the test can reach the mark only after
      // Process has thrown, and Process must not throw until this step is over.
      node.marks.awaitWithin("thrown", std::chrono::milliseconds(200));
    };
    Frame f = MakeFrame(150, 100);
    EXPECT_THROW(RunFrame(node, f), std::runtime_error);
    // The tick has to be read before the mark below is reached. Reaching it lets a step that is
    // still held go on, and its end could then be recorded in time to hide the early throw.
    EXPECT_GE(node.marks.tick(N::End(c.inFlight)), 0) << c.inFlight << " was still running";
    node.marks.reach("thrown");
    const std::vector<StepEvent> events = node.events();
    EXPECT_GE(Only(events, 'F').size(), 2u);
    if (c.failure.step == 'P') {
      EXPECT_EQ(Only(events, 'X').size(), 1u);
    }
    node.hook = nullptr;
    node.clearFailures();
    EXPECT_EQ(RunFrame(node, f), 0);
  }
}

TEST_F(BlockNodeTest, FailedAllocationsGive5AndTheNextFrameRuns) {
  struct Case {
    const char* name;
    bool fusion;
    int w, h;
    const char* line;
  };
  const Case cases[] = {{"fusion buffer", true, 150, 100, "Process_124malloc memory fail !!"},
                        {"single-block ring", false, 50, 40, "SingleBlockProcess_610malloc memory fail !!"},
                        {"block rings", false, 150, 100, "NetParallelProcess_610malloc memory fail !!"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptConfig cfg;
    cfg.fusion = c.fusion;
    ScriptedBlockNode node(dump_, cfg);
    // Arming the failure after initialisation makes it hit the first allocation that follows: the
    // fusion buffer when fusion is on, otherwise the rings of the single-block or the parallel
    // road.
    node.afterInit = [] { kezoShareBufHostFailNextAllocs(1); };
    Frame f = MakeFrame(c.w, c.h);
    EXPECT_EQ(RunFrame(node, f), 5);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(Only(node.events(), 'X').size(), 1u);
    // The hook has to go before the second run, or it would arm another failure and that frame
    // would fail too.
    node.afterInit = nullptr;
    EXPECT_EQ(RunFrame(node, f), 0);
    EXPECT_LE(MaxDiff(f.out, Untiled(f, 1)), c.fusion ? 1e-6 : 0.0);
  }
}

// ---- the copy ----------------------------------------------------------------------------------

TEST_F(BlockNodeTest, DownloadsFallBackToTheCpuWhenTheCopyIsRefused) {
  // TearDown lifts the refusal. The block offset gives each tile its own values, so a tile that
  // the CPU copy puts in the wrong place also shows in the exact comparison.
  prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("clImageCopyF32toF32_C3", CL_INVALID_ARG_VALUE);
  ScriptConfig cfg;
  cfg.blockOffset = 0.01f;
  ScriptedBlockNode node(dump_, cfg);
  Frame f = MakeFrame(150, 100);
  ASSERT_EQ(RunFrame(node, f), 0);
  EXPECT_EQ(MaxDiff(f.out, FusedReference(node, f, cfg.blockOffset, false)), 0.0);
  KImage a = ScriptedBlockNode::FloatImage(node.backupImage.data[0], 8, 8);
  KImage b = ScriptedBlockNode::FloatImage(node.netOutImage.data[0], 8, 8);
  // Calls the copy directly to show that it really is refused. Without this the frame above could
  // have passed through the normal copy and proved nothing about the fallback.
  EXPECT_NE(node.clImageCopyF32toF32_C3(&a, &b, 0, 0, 1), 0);
}

}  // namespace
