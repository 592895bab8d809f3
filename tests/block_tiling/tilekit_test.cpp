// The block-tiling module over grids worked out by hand: every descriptor
// field is rebuilt from the expected positions of each direction.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/kezo_tilekit.h"
#include "log_capture.h"

namespace {

// One direction's expected (input start, work start, work size, inner start) per position.
struct Pos {
  // In and out are positions in the image, and inner is where the work area starts inside the
  // block, so out = in + inner: 488 + 8 = 496.
  int in, out, work, inner;
};

struct TileCase {
  const char* name;
  TileKitParams params;
  int numX, numY, blockWidth, blockHeight, deltaX, deltaY;
  // One entry per column, and ys one per row; the test checks both lengths before it indexes them.
  std::vector<Pos> xs;
  std::vector<Pos> ys;
};

// The single element size e fills all three numerators, with every denominator 1. Strides count
// bytes: 1000 pixels x 3 channels x 4 bytes = 12000.
TileKitParams P(int w, int h, int stride, int strideOut, int c, int bw, int bh, int dx, int dy, int e) {
  return {w, h, stride, strideOut, c, bw, bh, dx, dy, e, 1, e, 1, e, 1};
}

std::unique_ptr<TileKitHandle> NewHandle(int level) {
  auto handle = std::make_unique<TileKitHandle>();
  *handle = TileKitHandle{};
  // The tests take level 1 when they look at results or errors, 2 for warnings and 3 for the
  // layout lines.
  handle->logLevel = level;
  return handle;
}

const std::vector<TileCase>& Cases() {
  // A block spans its inner size plus two overlaps, and an image no larger than that gets one
  // block. Otherwise a middle block starts one overlap before its work area, and the last is
  // pulled back to end at the image edge. For 1000 with block 496 and overlap 8, the span is 512,
  // so the last starts at 1000 - 512 = 488. For 600, it starts at 88 and its work area at 496, so
  // inner is 408.
  static const std::vector<TileCase> cases = {
      // W 100, block 40, overlap 5: inputs at 0, 35, 50; work [0,40) [40,80) [80,100).
      {"WorkedExampleThree", P(100, 10, 100, 100, 1, 40, 40, 5, 5, 1), 3, 1, 40, 50, 5, 0,
       {{0, 0, 40, 0}, {35, 40, 40, 5}, {50, 80, 20, 30}},
       {{0, 0, 10, 0}}},
      // W 1000, block 496, overlap 8: the remainder 8 is absorbed, the last block 504 wide.
      {"WorkedExampleTwoFloatRgb", P(1000, 600, 12000, 12000, 3, 496, 496, 8, 8, 4), 2, 2, 496, 496, 8, 8,
       {{0, 0, 496, 0}, {488, 496, 504, 8}},
       {{0, 0, 496, 0}, {88, 496, 104, 408}}},
      {"OneRow", P(300, 50, 900, 900, 3, 100, 100, 10, 10, 1), 3, 1, 100, 120, 10, 0,
       {{0, 0, 100, 0}, {90, 100, 100, 10}, {180, 200, 100, 20}},
       {{0, 0, 50, 0}}},
      {"OneColumn", P(50, 300, 150, 150, 3, 100, 100, 10, 10, 1), 1, 3, 120, 100, 0, 10,
       {{0, 0, 50, 0}},
       {{0, 0, 100, 0}, {90, 100, 100, 10}, {180, 200, 100, 20}}},
      // Narrower and lower than the network: one block of the network size.
      {"SmallerThanBlock", P(50, 40, 600, 600, 3, 100, 100, 8, 8, 4), 1, 1, 116, 116, 0, 0,
       {{0, 0, 50, 0}},
       {{0, 0, 40, 0}}},
      {"ExactlyNetworkSize", P(116, 116, 1392, 1392, 3, 100, 100, 8, 8, 4), 1, 1, 116, 116, 0, 0,
       {{0, 0, 116, 0}},
       {{0, 0, 116, 0}}},
      // Remainders 5, 8 and 9 against an overlap of 8 (x), 16 rows (y).
      {"RemainderBelowOverlap", P(205, 16, 205, 205, 1, 100, 100, 8, 8, 1), 2, 1, 100, 116, 8, 0,
       {{0, 0, 100, 0}, {89, 100, 105, 11}},
       {{0, 0, 16, 0}}},
      {"RemainderAtOverlap", P(208, 16, 208, 208, 1, 100, 100, 8, 8, 1), 2, 1, 100, 116, 8, 0,
       {{0, 0, 100, 0}, {92, 100, 108, 8}},
       {{0, 0, 16, 0}}},
      {"RemainderAboveOverlap", P(209, 16, 209, 209, 1, 100, 100, 8, 8, 1), 3, 1, 100, 116, 8, 0,
       {{0, 0, 100, 0}, {92, 100, 100, 8}, {93, 200, 9, 107}},
       {{0, 0, 16, 0}}},
      // Input rows padded, output rows tight: each offset takes its own stride.
      {"UnequalStrides", P(209, 300, 1000, 640, 3, 100, 100, 8, 8, 1), 3, 3, 100, 100, 8, 8,
       {{0, 0, 100, 0}, {92, 100, 100, 8}, {93, 200, 9, 107}},
       {{0, 0, 100, 0}, {92, 100, 100, 8}, {184, 200, 100, 16}}},
      // An overlap of 600 is clamped to 512; the tiling test and the single size use 600.
      {"OverlapAbove512", P(5000, 100, 5000, 5000, 1, 1000, 50, 600, 600, 1), 5, 1, 1000, 1250, 512, 0,
       {{0, 0, 1000, 0}, {488, 1000, 1000, 512}, {1488, 2000, 1000, 512}, {2488, 3000, 1000, 512},
        {2976, 4000, 1000, 1024}},
       {{0, 0, 100, 0}}},
  };
  return cases;
}

class TileKitTableTest : public testing::TestWithParam<TileCase> {};

TEST_P(TileKitTableTest, EveryDescriptorField) {
  const TileCase& tc = GetParam();
  auto handle = NewHandle(1);
  // Stops the test here on failure, since the checks below read the filled grid.
  ASSERT_EQ(TileKitInit(handle.get(), &tc.params), 0);
  const TileKitParams& p = tc.params;
  EXPECT_EQ(handle->blockNumX, tc.numX);
  EXPECT_EQ(handle->blockNumY, tc.numY);
  EXPECT_EQ(handle->blockWidth, tc.blockWidth);
  EXPECT_EQ(handle->blockHeight, tc.blockHeight);
  EXPECT_EQ(handle->deltaX, tc.deltaX);
  EXPECT_EQ(handle->deltaY, tc.deltaY);
  EXPECT_EQ(handle->w, p.w);
  EXPECT_EQ(handle->h, p.h);
  EXPECT_EQ(handle->channel, p.channel);
  EXPECT_EQ(handle->strideIn, p.stride);
  EXPECT_EQ(handle->strideOut, p.strideOut);
  EXPECT_EQ(handle->reserved, 0);
  ASSERT_EQ(handle->count, tc.numX * tc.numY);
  ASSERT_EQ(static_cast<int>(tc.xs.size()), tc.numX);
  ASSERT_EQ(static_cast<int>(tc.ys.size()), tc.numY);
  const int e = p.inElemNum;
  // Holds for a single block as well: the overlap is then 0 and the block size already includes
  // both margins, as in 116 + 0.
  const int w = tc.blockWidth + 2 * tc.deltaX;
  const int h = tc.blockHeight + 2 * tc.deltaY;
  for (int row = 0; row < tc.numY; ++row) {
    for (int col = 0; col < tc.numX; ++col) {
      SCOPED_TRACE(testing::Message() << "row " << row << " col " << col);
      const TileKitBlock* b = TileKitGetBlock(handle.get(), row, col);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b, &handle->blocks[row * tc.numX + col]);
      const Pos& x = tc.xs[col];
      const Pos& y = tc.ys[row];
      // For the lower right block of the float RGB example this is 88 x 12000 + 488 x 3 x 4 =
      // 1061856 bytes.
      EXPECT_EQ(b->offsetIn, y.in * p.stride + x.in * p.channel * e);
      EXPECT_EQ(b->offsetOut, y.out * p.strideOut + x.out * p.channel * e);
      EXPECT_EQ(b->strideIn, p.stride);
      EXPECT_EQ(b->strideOut, p.strideOut);
      EXPECT_EQ(b->w, w);
      EXPECT_EQ(b->h, h);
      EXPECT_EQ(b->workW, x.work);
      EXPECT_EQ(b->workH, y.work);
      // A lone block reads only the image's own width, such as 50 of its 116 pixels; with several
      // blocks the full span always fits in the image.
      EXPECT_EQ(b->regionW, tc.numX == 1 ? p.w : w);
      EXPECT_EQ(b->regionH, tc.numY == 1 ? p.h : h);
      // Counts bytes inside a dense tile, so a row is w pixels long and the image stride plays no
      // part. In the float RGB example the lower right block gives (408 x 512 x 3 + 8 x 3) x 4 =
      // 2506848.
      EXPECT_EQ(b->innerBlockOffset, (y.inner * w * p.channel + x.inner * p.channel) * e);
      // The work regions tile the image exactly and stay inside their block.
      EXPECT_LE(x.inner + x.work, w);
      EXPECT_LE(y.inner + y.work, h);
    }
  }
  // Checks the hand-written columns themselves: each must start where the widths so far end, with
  // no gap or overlap. The first example runs 40, 80, 100.
  int covered = 0;
  for (const Pos& x : tc.xs) {
    EXPECT_EQ(x.out, covered);
    covered += x.work;
  }
  EXPECT_EQ(covered, p.w);
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Grids, TileKitTableTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<TileCase>& info) { return std::string(info.param.name); });

TEST(TileKitTest, OverlapAbove512WarnsForEachDirection) {
  LogCapture log;
  auto handle = NewHandle(2);
  const TileKitParams p = P(5000, 100, 5000, 5000, 1, 1000, 50, 600, 600, 1);
  ASSERT_EQ(TileKitInit(handle.get(), &p), 0);
  EXPECT_TRUE(log.contains("Set X overlap 600 > 512"));
  // The Y warning is expected although this image ends up with a single row and a Y overlap of 0.
  EXPECT_TRUE(log.contains("Set Y overlap 600 > 512"));
}

TEST(TileKitTest, SixtyBySixtyKeepsTheFirst2000) {
  LogCapture log;
  auto handle = NewHandle(2);
  // Blocks of 10 without overlap cut 600 x 600 into 60 x 60 = 3600 cells, more than the handle
  // keeps.
  const TileKitParams p = P(600, 600, 600, 600, 1, 10, 10, 0, 0, 1);
  ASSERT_EQ(TileKitInit(handle.get(), &p), 0);
  EXPECT_EQ(handle->blockNumX, 60);
  EXPECT_EQ(handle->blockNumY, 60);
  // The grid size still reports 60 x 60 while count stops at 2000, so here count is not columns x
  // rows.
  EXPECT_EQ(handle->count, 2000);
  int full = 0;
  for (const LogLine& line : log.lines()) {
    if (line.text == "image has already full size = 2000") {
      EXPECT_EQ(line.tag, "LOG_TALA_COMMON");
      ++full;
    }
  }
  // One line for each cell that found no room: 3600 - 2000.
  EXPECT_EQ(full, 1600);
  // Cell (33, 19) has index 33 x 60 + 19 = 1999, the last one kept; (33, 20) is on the grid but
  // would be index 2000.
  const TileKitBlock* last = TileKitGetBlock(handle.get(), 33, 19);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->offsetIn, 33 * 10 * 600 + 19 * 10);
  // Drops the lines from the init, so the match below can come only from the lookup.
  log.clear();
  EXPECT_EQ(TileKitGetBlock(handle.get(), 33, 20), nullptr);
  // The text must match the module's output letter for letter, spelling included.
  EXPECT_TRUE(log.contains("dex = 2000, szie = 2000"));
}

TEST(TileKitTest, InfoLinesNameTheLayoutCase) {
  struct LayoutCase {
    TileKitParams params;
    const char* prefix;
  };
  // A is a single block, B one row, C one column and D a full grid. Each expected line describes
  // the last block, as in D, where 209 - 200 leaves a work width of 9.
  const LayoutCase cases[] = {
      {P(50, 40, 50, 50, 1, 100, 100, 8, 8, 1), "A:i = 0, j = 0, h = 116, w = 116, workH = 40, workW = 50"},
      {P(300, 50, 300, 300, 1, 100, 100, 10, 10, 1), "B:i = 0, j = 2, h = 120, w = 120, workH = 50, workW = 100"},
      {P(50, 300, 50, 50, 1, 100, 100, 10, 10, 1), "C:i = 2, j = 0, h = 120, w = 120, workH = 100, workW = 50"},
      {P(209, 300, 209, 209, 1, 100, 100, 8, 8, 1), "D:i = 2, j = 2, h = 116, w = 116, workH = 100, workW = 9"},
  };
  for (const LayoutCase& c : cases) {
    LogCapture log;
    auto handle = NewHandle(3);
    ASSERT_EQ(TileKitInit(handle.get(), &c.params), 0);
    EXPECT_TRUE(log.contains(c.prefix)) << c.prefix;
  }
  LogCapture log;
  auto handle = NewHandle(3);
  ASSERT_EQ(TileKitInit(handle.get(), &cases[3].params), 0);
  // The offset is the last block's inner start: its work area begins at 200 and its input at 209 -
  // 116 = 93, which gives 107. For the rows it is 200 - 184 = 16.
  EXPECT_TRUE(log.contains("j = 2, deltaOffW = 107, block_w = 100, w = 209"));
  EXPECT_TRUE(log.contains("i = 2, deltaOffH = 16, block_h = 100, h = 300"));
  // This counts blocks, 3 x 3, not pixels.
  EXPECT_TRUE(log.contains("image size = 9"));
  // Below level 3 the layout is not described.
  LogCapture quiet;
  auto silent = NewHandle(2);
  ASSERT_EQ(TileKitInit(silent.get(), &cases[3].params), 0);
  EXPECT_TRUE(quiet.lines().empty());
}

struct InvalidCase {
  const char* name;
  TileKitParams params;
  // Only a part of the expected message; the test searches for it inside the last logged line.
  const char* line;
};

TEST(TileKitTest, InvalidInputsReturn3WithTheirLine) {
  TileKitParams denominator = P(100, 100, 100, 100, 1, 40, 40, 5, 5, 1);
  // Set by hand because P fixes every denominator at 1.
  denominator.innerElemDen = 0;
  // In the int32 case, row 2 starts its input at 2 x 2 - 1 = 3, and 3 x 2^30 is past the int32
  // limit of 2^31 - 1. Row 1 starts at 1 and still fits, so the message names i = 2.
  const InvalidCase cases[] = {
      {"zero width", P(0, 10, 10, 10, 1, 4, 4, 0, 0, 1), "w = 0, h = 10, stride = 10, strideOut = 10, channel = 1"},
      {"stride below width", P(10, 10, 9, 10, 1, 4, 4, 0, 0, 1), "w = 10, h = 10, stride = 9, strideOut = 10"},
      {"out stride below width", P(10, 10, 10, 9, 1, 4, 4, 0, 0, 1), "stride = 10, strideOut = 9"},
      {"zero channels", P(10, 10, 10, 10, 0, 4, 4, 0, 0, 1), "channel = 0"},
      {"zero block", P(10, 10, 10, 10, 1, 0, 4, 0, 0, 1), "block_w = 0, block_h = 4"},
      {"negative overlap", P(10, 10, 10, 10, 1, 4, 4, -1, 0, 1), "deltaX = -1, deltaY = 0"},
      {"denominator", denominator, "inElemDen = 1, innerElemDen = 0, outElemDen = 1"},
      // A 4-pixel inner block under an overlap of 5 starts its second block before the image.
      {"inner block below overlap", P(100, 100, 100, 100, 1, 4, 4, 5, 5, 1),
       "block_w = 4, block_h = 4 smaller than deltaX = 5, deltaY = 5"},
      {"offsets past int32", P(100, 10, 1 << 30, 100, 1, 40, 2, 1, 1, 1), "offset past int32: i = 2, j = 0"},
  };
  for (const InvalidCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto handle = NewHandle(1);
    EXPECT_EQ(TileKitInit(handle.get(), &c.params), 3);
    // Must stop the test when nothing was logged, because back() on an empty list is undefined.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().priority, 6);
    EXPECT_EQ(log.lines().back().tag, "LOG_TALA_COMMON");
    EXPECT_NE(log.lines().back().text.find(c.line), std::string::npos) << log.lines().back().text;
  }
  LogCapture log;
  const TileKitParams ok = P(10, 10, 10, 10, 1, 4, 4, 0, 0, 1);
  // The parameters are valid here, so the null handle alone causes the 3.
  EXPECT_EQ(TileKitInit(nullptr, &ok), 3);
  EXPECT_TRUE(log.contains("PKBlockHandle handle is null"));
}

TEST(TileKitTest, GetBlockRefusesCellsOffTheGrid) {
  auto handle = NewHandle(1);
  const TileKitParams p = P(209, 300, 209, 209, 1, 100, 100, 8, 8, 1);
  ASSERT_EQ(TileKitInit(handle.get(), &p), 0);
  LogCapture log;
  EXPECT_EQ(TileKitGetBlock(nullptr, 0, 0), nullptr);
  EXPECT_TRUE(log.contains("handle is null"));
  // (0, 3) would alias (1, 0) on a three-column grid.
  const int cells[][2] = {{-1, 0}, {0, -1}, {0, 3}, {3, 0}, {1, 3}};
  // The row and column must each be checked, not just the flat index: (1, 3) would give 6, which
  // is the valid cell (2, 0).
  for (const auto& cell : cells) EXPECT_EQ(TileKitGetBlock(handle.get(), cell[0], cell[1]), nullptr);
  EXPECT_NE(TileKitGetBlock(handle.get(), 2, 2), nullptr);
}

TEST(TileKitTest, VersionRecord) {
  const TileKitVersion* v = TileKitGetVersion();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->major, 1);
  EXPECT_EQ(v->minor, 0);
  EXPECT_EQ(v->patch, 3);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(v->text).rfind(" libtilekit 1.0.3_", 0), 0u);
  // The prefix is 18 characters long, leading space included, and the rest must equal the build
  // time.
  EXPECT_EQ(std::string(v->text).substr(18), std::string(v->buildTime));
}

}  // namespace
