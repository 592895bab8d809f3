// The separable bilinear template against per-pixel references, path by path.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "pxlBase/pxl_mem.h"
#include "pxlBase/pxl_resize_planes.h"
#include "pxlBase/pxl_resize_rows.h"
#include "pxlBase/pxl_row.h"
#include "resize_reference.h"

namespace {

// Runs the bilinear resize over tables of element types, channels, formats and sizes, and compares
// the output sample by sample with reference formulas. expectedPath predicts the route from type,
// format and sizes, and expectedValue picks the reference with the same rounding, so a wrong route
// shows wherever the two roundings differ. Further tests compare calls split into bands with one
// whole call, check which rows a band writes, and pin down hand-worked values, extremes, null
// planes and the two-row cache. Random samples come from generators with fixed seeds, so a failure
// repeats.
enum class Path { Copy, Down2, Down4Rounded, Down4Truncated, Up2, Up2Gray16, Up4, General };

const char* pathName(Path p) {
  switch (p) {
    case Path::Copy: return "copy";
    case Path::Down2: return "1/2";
    case Path::Down4Rounded: return "1/4 rounded";
    case Path::Down4Truncated: return "1/4 truncated";
    case Path::Up2: return "2x half-adds";
    case Path::Up2Gray16: return "2x half-adds, 16-bit grey";
    case Path::Up4: return "4x two-stage";
    case Path::General: return "general";
  }
  return "?";
}

// Which path an instance takes, as the template's routing table lists it.
template <typename T>
Path expectedPath(int32_t ch, int32_t format, int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
  constexpr bool u8 = std::is_same_v<T, uint8_t>;
  constexpr bool u16 = std::is_same_v<T, uint16_t>;
  constexpr bool s16 = std::is_same_v<T, int16_t>;
  // Signed and unsigned 32-bit samples share their routes; signedness matters only between the two
  // 16-bit types.
  constexpr bool wide = sizeof(T) == 4;
  // Order matters: equal sizes copy whatever the format is, so format 18 at equal size is Copy,
  // while at every other ratio the next test sends it to General.
  if (sw == dw && sh == dh) return Path::Copy;
  if (format == 17 || format == 18) return Path::General;
  // Both exact reductions use this: 8-bit and signed 16-bit samples need one channel, unsigned
  // 16-bit one or four, and 32-bit samples are never refused.
  const bool refused = (u8 && ch != 1) || (u16 && ch == 3) || (s16 && ch != 1);
  // Both axes must be exactly 2:1 and the source at least 16 wide: 16x6 to 8x3 is Down2, but 14x6
  // to 7x3 is General.
  if (sw == 2 * dw && sh == 2 * dh && sw >= 16) return refused ? Path::General : Path::Down2;
  if (sw == 4 * dw && sh == 4 * dh && sw >= 16) {
    if (refused) return Path::General;
    return (u8 || wide) ? Path::Down4Truncated : Path::Down4Rounded;
  }
  // Enlargements need only 8 source columns. Signed 16-bit has no case here, so its exact doubling
  // is General although its exact 4x below is Up4.
  if (dw == 2 * sw && dh == 2 * sh && sw >= 8) {
    if ((u8 && ch == 1) || wide) return Path::Up2;
    if (u16 && format == 24 && ch == 1) return Path::Up2Gray16;
    return Path::General;  // includes the four-channel 16-bit kernel, rounded once like the general path
  }
  // For one-channel 16-bit samples the format decides: 24 takes Up4, while 8193 with the same
  // sizes drops to the last return.
  if (dw == 4 * sw && dh == 4 * sh && sw >= 8) {
    if ((u8 && ch == 1) || wide || (u16 && format == 24 && ch == 1) || (s16 && format == 22 && ch == 1)) {
      return Path::Up4;
    }
  }
  return Path::General;
}

// Only the general reference needs dw and dh, since the ratio is already fixed on the other paths.
// The quarter and the doubling each come in two variants that share one reference and differ in
// its last flag.
template <typename T>
T expectedValue(Path path, const TestPlane<T>& s, int32_t dw, int32_t dh, int32_t x, int32_t y, int32_t c) {
  switch (path) {
    case Path::Copy: return s.at(x, y, c);
    case Path::Down2: return ref::down2(s, x, y, c);
    case Path::Down4Rounded: return ref::down4(s, x, y, c, true);
    case Path::Down4Truncated: return ref::down4(s, x, y, c, false);
    case Path::Up2: return ref::up2(s, x, y, c, false);
    case Path::Up2Gray16: return ref::up2(s, x, y, c, true);
    case Path::Up4: return ref::up4(s, x, y, c);
    case Path::General: return ref::bilinear(s, dw, dh, x, y, c);
  }
  return 0;
}

// The format counts as much as the channels: two one-channel instances of the same element type
// can take different paths.
struct Instance {
  int32_t channels;
  int32_t format;
};

template <typename T>
std::vector<Instance> instancesOf() {
  // Formats 9 and 18 both have one channel, but 18 is kept off the kernels, so the same sizes are
  // checked on two paths.
  if constexpr (std::is_same_v<T, uint8_t>) return {{1, 9}, {3, 1}, {3, 2}, {4, 7}, {1, 18}};
  // Formats 24 and 8193 share the reduction kernels and part at exact 2x and 4x, where only 24
  // leaves the general path.
  if constexpr (std::is_same_v<T, uint16_t>) return {{1, 24}, {3, 54}, {4, 52}, {4, 16387}, {1, 8193}};
  if constexpr (std::is_same_v<T, int16_t>) return {{1, 22}, {3, 0}, {4, 0}};
  if constexpr (std::is_same_v<T, int32_t>) return {{1, 21}, {3, 38}, {4, 39}};
  return {{1, 23}, {3, 0}, {4, 0}};
}

// The label only feeds the failure trace; the path follows from the four sizes.
struct Sizes {
  const char* ratio;
  int32_t sw, sh, dw, dh;
};

// Source and destination sizes for each ratio at one width: the width is the
// source width of enlargements and the destination width of reductions.
std::vector<Sizes> sizesFor(int32_t w) {
  // Heights are fixed and w moves a case across the kernels' width limits: w = 7 makes the 1/2
  // source 14 wide, under the 16 required, and w = 8 makes it exactly 16. The two "wide only"
  // entries have the exact ratio in width but not in height (3 to 5 instead of 6, 6 to 4 instead
  // of 3), so they must stay on the general path.
  return {
      {"equal", w, 5, w, 5},
      {"1/2", 2 * w, 6, w, 3},
      {"1/4", 4 * w, 8, w, 2},
      {"2x", w, 3, 2 * w, 6},
      {"4x", w, 3, 4 * w, 12},
      {"down", w, 7, std::max(1, w * 2 / 3), 4},
      {"up", w, 4, w * 5 / 3 + 1, 7},
      {"2x wide only", w, 3, 2 * w, 5},
      {"1/2 wide only", 2 * w, 6, w, 4},
  };
}

// Makes all 27 pairs of the sizes below. No source is wider than 5, so even the exact ratios 2x3
// to 4x6 and 5x5 to 20x20 are too narrow for a kernel; a pair is either a copy or the general
// path, with much of the output clamped at the edges.
std::vector<Sizes> tinySizes() {
  std::vector<Sizes> out;
  const int32_t srcs[][2] = {{1, 1}, {2, 3}, {5, 5}};
  const int32_t dsts[][2] = {{1, 1}, {2, 3}, {5, 5}, {3, 2}, {4, 6}, {10, 6}, {20, 20}, {8, 1}, {1, 8}};
  for (const auto& s : srcs)
    for (const auto& d : dsts) out.push_back({"tiny", s[0], s[1], d[0], d[1]});
  return out;
}

template <typename T>
std::string describe(const Instance& inst, const Sizes& sz) {
  return std::string(sz.ratio) + " " + std::to_string(sz.sw) + "x" + std::to_string(sz.sh) + " -> " +
         std::to_string(sz.dw) + "x" + std::to_string(sz.dh) + " ch " + std::to_string(inst.channels) + " fmt " +
         std::to_string(inst.format) + " elem " + std::to_string(sizeof(T)) +
         (std::is_signed_v<T> ? " signed" : "");
}

template <typename T>
void checkAgainstReference(const Instance& inst, const Sizes& sz, std::mt19937& rng) {
  SCOPED_TRACE(describe<T>(inst, sz));
  TestPlane<T> src(sz.sw, sz.sh, inst.channels, 2);
  src.fillRandom(rng);
  TestPlane<T> dst(sz.dw, sz.dh, inst.channels, 3);
  pxlImage si = src.image(inst.format);
  pxlImage di = dst.image(inst.format);
  // A failed ASSERT returns from this helper only, so the caller's loop goes on with the next
  // size.
  ASSERT_EQ(pxlResizeBilinearTp<T>(nullptr, &si, &di, 0, sz.dh, inst.channels), 0);
  const Path path = expectedPath<T>(inst.channels, inst.format, sz.sw, sz.sh, sz.dw, sz.dh);
  SCOPED_TRACE(pathName(path));
  int mismatches = 0;
  for (int32_t y = 0; y < sz.dh; ++y) {
    for (int32_t x = 0; x < sz.dw; ++x) {
      for (int32_t c = 0; c < inst.channels; ++c) {
        const T want = expectedValue(path, src, sz.dw, sz.dh, x, y, c);
        // Each mismatch is counted but only the first three are printed, so a broken kernel can't
        // flood the log; the total is checked after the loops. The unary plus makes 8-bit samples
        // print as numbers instead of characters.
        if (dst.at(x, y, c) != want && mismatches++ < 3) {
          ADD_FAILURE() << "at (" << x << ", " << y << ", " << c << "): got " << +dst.at(x, y, c) << ", want "
                        << +want;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // Correct samples alone would not reveal a vector store that runs past the end of a row; that
  // shows only in the padding.
  EXPECT_TRUE(dst.paddingIntact());
}

template <typename T>
void referenceTable(const std::vector<Sizes>& sizes) {
  // One generator runs through the whole table, so cases get different samples while the sequence
  // stays the same from run to run. Adding or removing a case changes the data of those after it.
  std::mt19937 rng(1234 + sizeof(T));
  for (const Instance& inst : instancesOf<T>())
    for (const Sizes& sz : sizes) checkAgainstReference<T>(inst, sz, rng);
}

std::vector<Sizes> allWidths() {
  std::vector<Sizes> out;
  // 7 lies just under the 8 columns that the 2x and 4x kernels need and 8 just meets it; 15, 16
  // and 17 surround a multiple of 16, and 33 leaves one column over after two steps of 16. With
  // nine sizes per width this gives 54 sizes for each instance.
  for (int32_t w : {7, 8, 15, 16, 17, 33})
    for (const Sizes& s : sizesFor(w)) out.push_back(s);
  return out;
}

TEST(BilinearTemplate, MatchesReferenceU8) { referenceTable<uint8_t>(allWidths()); }
TEST(BilinearTemplate, MatchesReferenceU16) { referenceTable<uint16_t>(allWidths()); }
TEST(BilinearTemplate, MatchesReferenceS16) { referenceTable<int16_t>(allWidths()); }
TEST(BilinearTemplate, MatchesReferenceS32) { referenceTable<int32_t>(allWidths()); }
TEST(BilinearTemplate, MatchesReferenceU32) { referenceTable<uint32_t>(allWidths()); }

TEST(BilinearTemplate, TinySourcesMatchReference) {
  referenceTable<uint8_t>(tinySizes());
  referenceTable<uint16_t>(tinySizes());
  referenceTable<int16_t>(tinySizes());
  referenceTable<int32_t>(tinySizes());
  referenceTable<uint32_t>(tinySizes());
}

// ---- bands -----------------------------------------------------------------------

template <typename T>
void contiguousBandsEqualWholeCall(const Instance& inst, const Sizes& sz, std::mt19937& rng) {
  SCOPED_TRACE(describe<T>(inst, sz));
  TestPlane<T> src(sz.sw, sz.sh, inst.channels, 1);
  src.fillRandom(rng);
  pxlImage si = src.image(inst.format);
  TestPlane<T> whole(sz.dw, sz.dh, inst.channels);
  pxlImage wi = whole.image(inst.format);
  ASSERT_EQ(pxlResizeBilinearTp<T>(nullptr, &si, &wi, 0, sz.dh, inst.channels), 0);
  for (int trial = 0; trial < 4; ++trial) {
    // The destination needs at least two rows for this range to exist. The shortest one in
    // sizesFor has two, and then both cuts are 1.
    std::uniform_int_distribution<int32_t> cut(1, sz.dh - 1);
    int32_t a = cut(rng), b = cut(rng);
    if (a > b) std::swap(a, b);
    TestPlane<T> banded(sz.dw, sz.dh, inst.channels);
    pxlImage bi = banded.image(inst.format);
    // The bands cover 0 to dh in order and without gaps, all into one plane. A kernel that works
    // between source rows writes rows shifted against the band it was asked for, and the
    // neighbouring band supplies what is left out, so only the union of all bands can be compared
    // with the whole call.
    for (auto band : {std::make_pair(0, a), std::make_pair(a, b), std::make_pair(b, sz.dh)}) {
      // Equal cuts leave the middle band empty, and it is skipped.
      if (band.first < band.second) {
        ASSERT_EQ(pxlResizeBilinearTp<T>(nullptr, &si, &bi, band.first, band.second, inst.channels), 0);
      }
    }
    SCOPED_TRACE("cuts " + std::to_string(a) + ", " + std::to_string(b));
    for (int32_t y = 0; y < sz.dh; ++y) EXPECT_TRUE(banded.rowEquals(whole, y)) << "row " << y;
    EXPECT_TRUE(banded.paddingIntact());
  }
}

template <typename T>
void bandTable() {
  // Width 8 just meets the limits of the kernels, and 17 leaves a remainder after steps of 8 or
  // 16.
  std::mt19937 rng(99 + sizeof(T));
  for (const Instance& inst : instancesOf<T>())
    for (int32_t w : {8, 17})
      for (const Sizes& sz : sizesFor(w)) contiguousBandsEqualWholeCall<T>(inst, sz, rng);
}

TEST(BilinearTemplate, ContiguousBandsEqualOneCall) {
  bandTable<uint8_t>();
  bandTable<uint16_t>();
  bandTable<int16_t>();
  bandTable<int32_t>();
  bandTable<uint32_t>();
}

// Which rows one band writes: exactly its (aligned) rows, except the 8-bit
// one-channel and 32-bit 2x and 4x kernels, which work on the rows between two
// source rows.
struct BandCase {
  const char* name;
  int32_t elem;  // 1 u8, 2 u16, -2 s16, -4 s32
  // rowStart and rowEnd are passed to the resize as they stand, before it aligns them.
  int32_t channels, format, sw, sh, dw, dh, rowStart, rowEnd;
  int32_t firstWritten, lastWritten;  // [first, last)
};

template <typename T>
void checkBandRows(const BandCase& bc) {
  SCOPED_TRACE(bc.name);
  std::mt19937 rng(5);
  TestPlane<T> src(bc.sw, bc.sh, bc.channels);
  src.fillRandom(rng);
  pxlImage si = src.image(bc.format);
  TestPlane<T> whole(bc.dw, bc.dh, bc.channels);
  pxlImage wi = whole.image(bc.format);
  ASSERT_EQ(pxlResizeBilinearTp<T>(nullptr, &si, &wi, 0, bc.dh, bc.channels), 0);
  // The band goes into a plane of its own, so a row outside the expected range must still hold the
  // plane's initial content. The whole call above supplies the final values for the other rows.
  TestPlane<T> band(bc.dw, bc.dh, bc.channels);
  pxlImage bi = band.image(bc.format);
  ASSERT_EQ(pxlResizeBilinearTp<T>(nullptr, &si, &bi, bc.rowStart, bc.rowEnd, bc.channels), 0);
  for (int32_t y = 0; y < bc.dh; ++y) {
    if (y >= bc.firstWritten && y < bc.lastWritten) {
      EXPECT_TRUE(band.rowEquals(whole, y)) << "row " << y << " should hold its final value";
    } else {
      EXPECT_TRUE(band.rowUntouched(y)) << "row " << y << " should not be written";
    }
  }
}

TEST(BilinearTemplate, BandRowsWritten) {
  // At 2x, destination rows 2k + 1 and 2k + 2 lie between source rows k and k + 1. Band 3..9 is
  // aligned to 2..8, end excluded; the general path writes just that, the pair kernel one row
  // earlier, 1..7. At 4x the rows between are 4k + 2 to 4k + 5, so 4..12 turns into 6..14. Rows
  // above the first pair or below the last have a single source row and go with the first or last
  // band. The reductions keep odd limits as given.
  const BandCase cases[] = {
      {"u8 grey 2x, band 3..9 runs as 2..7 (row pairs: 1..6)", 1, 1, 9, 16, 8, 32, 16, 3, 9, 1, 7},
      {"u8 RGB 2x, general path, band 3..9 runs as 2..7", 1, 3, 2, 16, 8, 32, 16, 3, 9, 2, 8},
      {"u8 grey 2x, first band adds row 0", 1, 1, 9, 16, 8, 32, 16, 0, 4, 0, 3},
      {"u8 grey 2x, last band adds the last row", 1, 1, 9, 16, 8, 32, 16, 12, 16, 11, 16},
      {"u16 grey 2x writes exactly its band", 2, 1, 24, 16, 8, 32, 16, 5, 11, 4, 10},
      {"u16 RGBA 2x writes exactly its band", 2, 4, 52, 16, 8, 32, 16, 4, 10, 4, 10},
      {"s32 2x row pairs", -4, 1, 21, 16, 8, 32, 16, 4, 10, 3, 9},
      {"u8 grey 4x, band 5..13 runs as 4..11 (quads: 6..13)", 1, 1, 9, 8, 6, 32, 24, 5, 13, 6, 14},
      {"u8 grey 4x, first band adds rows 0 and 1", 1, 1, 9, 8, 6, 32, 24, 0, 8, 0, 10},
      {"u8 grey 4x, last band", 1, 1, 9, 8, 6, 32, 24, 16, 24, 18, 24},
      {"s32 4x quads", -4, 1, 21, 8, 6, 32, 24, 8, 16, 10, 18},
      {"u16 grey 4x writes exactly its band", 2, 1, 24, 8, 6, 32, 24, 5, 13, 4, 12},
      {"s16 4x writes exactly its band", -2, 1, 22, 8, 6, 32, 24, 8, 16, 8, 16},
      {"u8 grey 1/2", 1, 1, 9, 32, 16, 16, 8, 3, 6, 3, 6},
      {"u8 grey 1/4", 1, 1, 9, 64, 32, 16, 8, 1, 6, 1, 6},
      {"general reduction", 1, 1, 9, 30, 20, 13, 9, 2, 7, 2, 7},
      {"NV21 luma 2x takes the general path", 1, 1, 18, 16, 8, 32, 16, 5, 11, 4, 10},
  };
  for (const BandCase& bc : cases) {
    switch (bc.elem) {
      case 1: checkBandRows<uint8_t>(bc); break;
      case 2: checkBandRows<uint16_t>(bc); break;
      case -2: checkBandRows<int16_t>(bc); break;
      default: checkBandRows<int32_t>(bc); break;
    }
  }
}

// ---- worked examples ---------------------------------------------------------

// A grey image whose 2 x 2 blocks (or 4 x 4 centres) hold given values.
template <typename T>
TestPlane<T> blocks(int32_t w, int32_t h, int32_t blockSize, const std::vector<std::array<int, 4>>& values) {
  // Pixels outside the blocks are set to zero, so that they add nothing if a kernel wrongly takes
  // them in.
  TestPlane<T> p(w, h, 1);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) p.at(x, y) = 0;
  // A 1/4 sample falls at 0.5 x 4 - 0.5 = 1.5 in its block, midway between pixels 1 and 2, so for
  // blocks of 4 the values go there. A block of 2 is filled completely.
  const int32_t o = blockSize == 4 ? 1 : 0;
  // Blocks stand side by side in the top rows, so w must be at least blockSize times the number of
  // entries.
  for (size_t i = 0; i < values.size(); ++i) {
    const int32_t bx = static_cast<int32_t>(i) * blockSize;
    p.at(bx + o, o) = static_cast<T>(values[i][0]);
    p.at(bx + o + 1, o) = static_cast<T>(values[i][1]);
    p.at(bx + o, o + 1) = static_cast<T>(values[i][2]);
    p.at(bx + o + 1, o + 1) = static_cast<T>(values[i][3]);
  }
  return p;
}

template <typename T>
TestPlane<T> resized(TestPlane<T>& src, int32_t format, int32_t dw, int32_t dh, int32_t ch = 1) {
  TestPlane<T> dst(dw, dh, ch);
  pxlImage si = src.image(format);
  pxlImage di = dst.image(format);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_EQ(pxlResizeBilinearTp<T>(nullptr, &si, &di, 0, dh, ch), 0);
  return dst;
}

TEST(BilinearTemplate, ExactHalfRoundsTheBlockMean) {
  auto src = blocks<uint8_t>(16, 2, 2, {{0, 1, 1, 1}, {0, 0, 0, 1}, {0, 0, 1, 1}});
  // The sums 3, 1 and 2 give (3 + 2) >> 2 = 1, (1 + 2) >> 2 = 0 and (2 + 2) >> 2 = 1, so an exact
  // half goes up. The source is 16 wide, the least that reaches the kernel.
  auto dst = resized(src, 9, 8, 1);
  EXPECT_EQ(dst.at(0, 0), 1);
  EXPECT_EQ(dst.at(1, 0), 0);
  EXPECT_EQ(dst.at(2, 0), 1);
}

TEST(BilinearTemplate, ExactQuarterRoundsOnlyAbove8Bit) {
  auto src8 = blocks<uint8_t>(16, 4, 4, {{0, 1, 1, 1}});
  EXPECT_EQ(resized(src8, 9, 4, 1).at(0, 0), 0);  // the 8-bit kernel has no rounding term
  auto src16 = blocks<uint16_t>(16, 4, 4, {{0, 1, 1, 1}});
  // The same sum of 3 gives 3 >> 2 = 0 without a rounding term and (3 + 2) >> 2 = 1 with it.
  EXPECT_EQ(resized(src16, 24, 4, 1).at(0, 0), 1);
}

TEST(BilinearTemplate, NarrowHalfTakesGeneralPathWithTheSameMeans) {
  auto src = blocks<uint8_t>(4, 4, 2, {{0, 1, 1, 1}, {0, 0, 1, 1}});
  // Rows 2 and 3 repeat rows 0 and 1, so both output rows must show the same means, 0.75 and 0.5,
  // each rounded to 1.
  for (int32_t y = 2; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) src.at(x, y) = src.at(x, y - 2);
  auto dst = resized(src, 9, 2, 2);
  EXPECT_EQ(dst.at(0, 0), 1);
  EXPECT_EQ(dst.at(1, 0), 1);
  EXPECT_EQ(dst.at(0, 1), 1);
}

TEST(BilinearTemplate, SignedHalfKernelFloorsWhileGeneralPathRoundsAway) {
  // The block sums are -2 and -6. Adding 2 and shifting right by 2 gives 0 and -1, so the means
  // -0.5 and -1.5 both move up, where rounding away from zero would give -1 and -2.
  auto src = blocks<int16_t>(16, 2, 2, {{-1, -1, 0, 0}, {-2, -2, -1, -1}});
  auto dst = resized(src, 22, 8, 1);
  EXPECT_EQ(dst.at(0, 0), 0);
  EXPECT_EQ(dst.at(1, 0), -1);
  // 14 wide is below the kernel's width: the general path rounds -0.5 to -1.
  auto narrow = blocks<int16_t>(14, 2, 2, {{-1, 0, -1, 0}});
  EXPECT_EQ(resized(narrow, 22, 7, 1).at(0, 0), -1);
}

TEST(BilinearTemplate, Grey2xUsesHalfAddsGeneralPathDoesNot) {
  TestPlane<uint8_t> grey(8, 2, 1);
  TestPlane<uint8_t> rgb(8, 2, 3);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 8; ++x) {
      // A single step from 0 to 1 in otherwise equal rows makes the horizontal rounding visible
      // and keeps the vertical pass out of it. Output column 1 lies at 0.25: the exact mean rounds
      // to 0, but two half-adds that each round up, (0 + 1 + 1) >> 1 twice, give 1.
      grey.at(x, y) = x == 0 ? 0 : 1;
      for (int c = 0; c < 3; ++c) rgb.at(x, y, c) = x == 0 ? 0 : 1;
    }
  auto g = resized(grey, 9, 16, 4);
  EXPECT_EQ(g.at(0, 0), 0);
  EXPECT_EQ(g.at(1, 0), 1);  // rh(0, rh(0, 1))
  EXPECT_EQ(g.at(2, 0), 1);  // rh(1, rh(0, 1))
  auto c = resized(rgb, 2, 16, 4, 3);  // three channels: general path
  EXPECT_EQ(c.at(1, 0, 0), 0);
  EXPECT_EQ(c.at(2, 0, 0), 1);
}

TEST(BilinearTemplate, EqualSizeCopiesRowsAndLeavesPadding) {
  std::mt19937 rng(3);
  TestPlane<uint8_t> src(13, 4, 3);
  src.fillRandom(rng);
  // 13 pixels of three channels are 39 samples a row, which is no multiple of a vector step, so a
  // copy that rounds up its length would touch the padding.
  auto dst = resized(src, 1, 13, 4, 3);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 13 * 3; ++x) EXPECT_EQ(dst.row(y)[x], src.row(y)[x]);
  EXPECT_TRUE(dst.paddingIntact());
}

// Worked by hand from half-pixel centres, not from the table code: column x
// sits at (x + 0.5) src / dst - 0.5; left is that position floored (0 below
// the first pixel), right the next column (the last one at most), the weight
// the fraction in 256ths.
TEST(BilinearTemplate, HandWorkedTablesAndRow) {
  struct Case {
    int32_t srcW, dstW;
    std::vector<uint16_t> weight, left, right;
  };
  // Column 0 of the first case lies at -0.25 and has weight 64, but left and right are both 0, so
  // the edge pixel comes out whatever the weight. At the other end 3.25 has left 3 and right held
  // at 3.
  const std::vector<Case> cases = {
      // -0.25, 0.25, 0.75, 1.25, 1.75, 2.25, 2.75, 3.25
      {4, 8, {64, 64, 192, 64, 192, 64, 192, 64}, {0, 0, 0, 1, 1, 2, 2, 3}, {0, 1, 1, 2, 2, 3, 3, 3}},
      // 0.75, 3.25, 5.75, 8.25
      {10, 4, {192, 64, 192, 64}, {0, 3, 5, 8}, {1, 4, 6, 9}},
  };
  for (const Case& c : cases) {
    // One allocation holds three runs of dstW entries: weights, then left columns, then right
    // columns. The caller owns it and releases it with pxlMemFree.
    uint16_t* table = pxlGetResizeLinerTableGeneric(nullptr, c.srcW, c.dstW);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(table, table + c.dstW), c.weight) << c.srcW << "->" << c.dstW;
    EXPECT_EQ(std::vector<uint16_t>(table + c.dstW, table + 2 * c.dstW), c.left) << c.srcW << "->" << c.dstW;
    EXPECT_EQ(std::vector<uint16_t>(table + 2 * c.dstW, table + 3 * c.dstW), c.right) << c.srcW << "->" << c.dstW;
    pxlMemFree(nullptr, table);
  }
  // One row 0, 100, 200, 255 doubled in width: each output is the weighted
  // mean of its two columns, rounded to nearest: 25 = 100 / 4,
  // 214 = (3 x 200 + 255) / 4 = 213.75, 241 = (200 + 3 x 255) / 4 = 241.25.
  TestPlane<uint8_t> src(4, 1, 1);
  const uint8_t row[4] = {0, 100, 200, 255};
  std::copy(row, row + 4, src.row(0));
  // The height stays 1, so this is no exact doubling and the general path runs. Half-adds would
  // differ in the seventh value: (200 + 255 + 1) >> 1 = 228, then (255 + 228 + 1) >> 1 = 242
  // instead of 241.
  auto dst = resized(src, 9, 8, 1);
  const std::vector<uint8_t> want = {0, 25, 75, 125, 175, 214, 241, 255};
  EXPECT_EQ(std::vector<uint8_t>(dst.row(0), dst.row(0) + 8), want);
}

TEST(BilinearTemplate, EnlargementFirstColumnSamplesTheEdge) {
  uint16_t* table = pxlGetResizeLinerTableGeneric(nullptr, 3, 7);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[7 + 0], 0);   // left of column 0 (fx = -2/7)
  EXPECT_EQ(table[14 + 0], 0);  // right of column 0
  pxlMemFree(nullptr, table);
  std::mt19937 rng(8);
  TestPlane<uint8_t> src(3, 3, 1);
  src.fillRandom(rng);
  auto dst = resized(src, 9, 7, 5);
  // With both columns at 0, the first output column depends on source column 0 alone, blended only
  // between rows.
  for (int32_t y = 0; y < 5; ++y) EXPECT_EQ(dst.at(0, y), ref::bilinear(src, 7, 5, 0, y, 0));
}

TEST(BilinearTemplate, Gray16Quad4xEdgesAreSingleSourceRowsAndColumns) {
  std::mt19937 rng(11);
  TestPlane<uint16_t> src(100, 50, 1);
  src.fillRandom(rng);
  auto dst = resized(src, 24, 400, 200);
  std::vector<uint16_t> row0(400);
  // The first two output rows lie above the centre of source row 0 and have no second row to blend
  // with, so they must equal that row after the horizontal stage alone.
  pxlUpScale4RowHScalar<uint16_t>(src.row(0), 100, 1, row0.data());
  for (int32_t x = 0; x < 400; ++x) {
    ASSERT_EQ(dst.at(x, 0), row0[x]) << x;
    ASSERT_EQ(dst.at(x, 1), row0[x]) << x;
  }
  std::vector<uint16_t> col0(50), col0x4(200);
  for (int32_t y = 0; y < 50; ++y) col0[y] = src.at(0, y);
  // The row kernel is applied to source column 0 laid out as a row. Output columns 0 and 1 have no
  // neighbour on the left, so only the vertical stage acts on them, with the same arithmetic.
  pxlUpScale4RowHScalar<uint16_t>(col0.data(), 50, 1, col0x4.data());
  for (int32_t y = 0; y < 200; ++y) {
    ASSERT_EQ(dst.at(0, y), col0x4[y]) << y;
    ASSERT_EQ(dst.at(1, y), col0x4[y]) << y;
  }
}

// ---- wide enough arithmetic ----------------------------------------------------

template <typename T>
void flatStaysFlat(T value, int32_t format, int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
  SCOPED_TRACE(std::to_string(+value) + " " + std::to_string(sw) + "x" + std::to_string(sh) + " -> " +
               std::to_string(dw) + "x" + std::to_string(dh));
  TestPlane<T> src(sw, sh, 1);
  // Weights that do not add up to one, a sum that overflows or a biased rounding would all move a
  // constant plane off its value.
  for (int32_t y = 0; y < sh; ++y)
    for (int32_t x = 0; x < sw; ++x) src.at(x, y) = value;
  auto dst = resized(src, format, dw, dh);
  for (int32_t y = 0; y < dh; ++y)
    for (int32_t x = 0; x < dw; ++x) ASSERT_EQ(dst.at(x, y), value) << x << "," << y;
}

TEST(BilinearTemplate, SignedFlatAreasKeepTheirValue) {
  // The vertical rounding of -32768 reaches -2^31 - 32768 before the shift.
  for (int16_t v : {int16_t(-32768), int16_t(32767), int16_t(-1)}) {
    flatStaysFlat<int16_t>(v, 22, 20, 20, 13, 7);
    flatStaysFlat<int16_t>(v, 22, 10, 6, 20, 12);   // 2x: general path
    flatStaysFlat<int16_t>(v, 22, 10, 6, 40, 24);   // 4x kernel
    flatStaysFlat<int16_t>(v, 22, 32, 8, 16, 4);    // 1/2 kernel
  }
  // At 32 bits the exact doubling is a half-add kernel, unlike the 16-bit case above. Two extreme
  // samples already overflow a 32-bit sum: INT32_MIN twice is -2^32.
  for (int32_t v : {INT32_MIN, INT32_MAX, -1}) {
    flatStaysFlat<int32_t>(v, 21, 20, 20, 13, 7);
    flatStaysFlat<int32_t>(v, 21, 10, 6, 20, 12);
    flatStaysFlat<int32_t>(v, 21, 10, 6, 40, 24);  // 4x: -1 must not become 0
  }
  flatStaysFlat<uint32_t>(UINT32_MAX, 23, 10, 6, 40, 24);
  flatStaysFlat<uint16_t>(65535, 24, 20, 20, 13, 7);
  flatStaysFlat<uint8_t>(255, 9, 20, 20, 13, 7);
}

TEST(BilinearTemplate, NullPlanesGive3) {
  TestPlane<uint8_t> src(4, 4, 1), dst(2, 2, 1);
  pxlImage si = src.image(9), di = dst.image(9);
  // A copy of the image header with only its first plane pointer cleared, so the null plane is the
  // one difference from a valid call.
  pxlImage none = si;
  none.data[0] = nullptr;
  EXPECT_EQ(pxlResizeBilinearTp<uint8_t>(nullptr, &none, &di, 0, 2, 1), 3);
  EXPECT_EQ(pxlResizeBilinearTp<uint8_t>(nullptr, &si, nullptr, 0, 2, 1), 3);
  // A fresh handle has no rows cached, which 65535 marks in both fields, and its vertical scale is
  // source height over destination height, 4 / 2.
  pxlResizeBilinearGenericHandle* h = pxlResizeBilinearGenericInit<uint8_t>(nullptr, 4, 4, 7, 2, 2, 5, 9, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->cachedTop, 65535);
  EXPECT_EQ(h->cachedBottom, 65535);
  EXPECT_EQ(h->srcStride, 7);
  EXPECT_FLOAT_EQ(h->verticalScale, 2.0f);
  EXPECT_EQ(pxlResizeBilinearGenericRun<uint8_t>(h, nullptr, dst.row(0), 0, 2), 3);
  EXPECT_EQ(pxlResizeBilinearGenericRun<uint8_t>(h, src.row(0), nullptr, 0, 2), 3);
  pxlResizeBilinearGenericFree(h);
  // The failing calls must return before they write anything.
  EXPECT_TRUE(dst.rowUntouched(0));
}

// The two-row cache that the bilinear, nearest, RGBA-to-BGR and corner-aligned
// paths share: after each request both buffers hold the rows asked for, and
// only rows not held already are filled.
TEST(RowPairCache, HoldsTheRowsAskedForAndFillsOnlyNewOnes) {
  struct Step {
    int32_t top, bottom;
    int fills;
  };
  // State carries over from step to step, so the order counts. At {2, 2} the old bottom becomes
  // the top, yet row 2 is filled once more, because top and bottom need a buffer each.
  const Step steps[] = {
      {0, 1, 2},  // empty cache
      {0, 1, 0},  // same rows
      {1, 2, 1},  // one row down: the old bottom becomes the top
      {2, 2, 1},  // clamped at the last row
      {2, 2, 0},
      {0, 1, 2},  // back to the top
      {5, 6, 2},  // a jump shares no row
      {6, 6, 1},
  };
  int a = -1, b = -1;
  int fills = 0;
  // Storing the row number as the buffer's content lets the checks below tell which row a buffer
  // holds and whether it was filled at all.
  auto fill = [&](int* buffer, int32_t row) {
    *buffer = row;
    ++fills;
  };
  pxlRowPairCache<int> cache{&a, &b};
  // The handle's form: 16-bit rows, 65535 for none.
  int c = -1, d = -1;
  int* top16 = &c;
  int* bottom16 = &d;
  uint16_t topRow16 = 65535, bottomRow16 = 65535;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.top << ", " << step.bottom);
    fills = 0;
    cache.load(step.top, step.bottom, fill);
    EXPECT_EQ(fills, step.fills);
    EXPECT_EQ(*cache.top, step.top);
    EXPECT_EQ(*cache.bottom, step.bottom);
    // The cache may swap its pointers but must never let both refer to one buffer, or the next
    // fill would overwrite a row still in use.
    EXPECT_NE(cache.top, cache.bottom);
    fills = 0;
    // The same steps run through the free function, whose pointers and row numbers live in the
    // caller's variables and must be updated there for the fill counts to agree.
    pxlLoadRowPair(top16, bottom16, topRow16, bottomRow16, step.top, step.bottom, fill);
    EXPECT_EQ(fills, step.fills);
    EXPECT_EQ(*top16, step.top);
    EXPECT_EQ(*bottom16, step.bottom);
  }
}

}  // namespace
