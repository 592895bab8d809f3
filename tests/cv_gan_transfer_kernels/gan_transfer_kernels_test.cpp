// The CPU forms of the GAN transfers against references written from their
// definitions, and each vector form against its scalar twin over widths that
// leave every tail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "net/kezo_gan_transfer_kernels.h"

namespace gan = prism::gan;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An interleaved plane in heap memory with padded rows; the padding and the
// unused bytes hold a marker so that writes outside the plane show.
class Buffer {
 public:
  // Two buffers of equal shape start out byte for byte equal, so a later sameBytes() differs just
  // where a kernel wrote something different, in the pixels or in the padding.
  static constexpr uint8_t kFill = 0xC5;
  // The stride counts bytes, not elements: 5 pixels of 3 floats take 60 bytes, and the default
  // padding makes that 72. bytes_ is sized from stride_, so stride_ has to stay declared before
  // bytes_, because members are initialised in order of declaration.
  Buffer(int width, int height, int channels, int elementBytes, int padBytes = 12)
      : width_(width),
        height_(height),
        channels_(channels),
        elementBytes_(elementBytes),
        stride_(width * channels * elementBytes + padBytes),
        bytes_(static_cast<size_t>(stride_) * height, kFill) {}

  // Both views borrow the vector's storage and carry its byte stride, so they are valid only while
  // this Buffer lives. The tests build them inside the kernel call and don't store them.
  gan::ConstPlane in() const { return {bytes_.data(), width_, height_, stride_, channels_}; }
  gan::Plane out() { return {bytes_.data(), width_, height_, stride_, channels_}; }

  // Copying through memcpy reads a T out of byte storage without breaking the aliasing or
  // alignment rules. T has to be as wide as elementBytes_, since the offset is computed from that
  // member and not from sizeof(T), and nothing checks the coordinates.
  template <typename T>
  T get(int x, int y, int c) const {
    T v;
    std::memcpy(&v, bytes_.data() + offset(x, y, c), sizeof(T));
    return v;
  }
  template <typename T>
  void set(int x, int y, int c, T v) {
    std::memcpy(bytes_.data() + offset(x, y, c), &v, sizeof(T));
  }
  // Comparing bytes is stricter than comparing floats: NaNs match when their bits do, while 0.0
  // and -0.0 differ. Padding is compared as well.
  bool sameBytes(const Buffer& other) const { return bytes_ == other.bytes_; }
  bool paddingIntact() const {
    // The bytes a row really uses; the scan runs from there to the stride. With zero padding the
    // inner loop never runs and the answer is true.
    const size_t row = static_cast<size_t>(width_) * channels_ * elementBytes_;
    for (int y = 0; y < height_; ++y)
      for (size_t b = row; b < static_cast<size_t>(stride_); ++b)
        if (bytes_[static_cast<size_t>(y) * stride_ + b] != kFill) return false;
    return true;
  }
  // Floats drawn from [-0.5, 1.5] with specials mixed in.
  void fillFloats(uint32_t seed) {
    // A fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 1.5f);
    const float specials[] = {0.0f, 1.0f, -0.0f, kNaN, kInf, -kInf, 0.5f, 1.0f / 255.0f, 0.99999f, 1e-9f};
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x)
        for (int c = 0; c < channels_; ++c) {
          const uint32_t r = rng();
          set<float>(x, y, c, r % 5 == 0 ? specials[r % 10] : dist(rng));
        }
  }

 private:
  // Rows advance by the byte stride, and pixels and channels by whole elements. In a 5-pixel float
  // image of 3 channels with stride 72, (x 2, y 1, c 1) lies at 72 + (2 * 3 + 1) * 4 = 100.
  size_t offset(int x, int y, int c) const {
    return static_cast<size_t>(y) * stride_ + (static_cast<size_t>(x) * channels_ + c) * elementBytes_;
  }
  int width_, height_, channels_, elementBytes_, stride_;
  std::vector<uint8_t> bytes_;
};

// A one-pixel float image of three values.
Buffer pixel(float r, float g, float b) {
  Buffer p(1, 1, 3, 4);
  p.set<float>(0, 0, 0, r);
  p.set<float>(0, 0, 1, g);
  p.set<float>(0, 0, 2, b);
  return p;
}

}  // namespace

// ---- value-range mappings --------------------------------------------------

struct U16UploadCase {
  float v;
  uint16_t expected;
};

TEST(GanTransferMapping, UnsignedUploadScalesClampsAndTruncates) {
  // The value is clamped to [0, 1], scaled and truncated, never rounded: 0.5 gives 32767.5 and so
  // 32767, 0.99999 gives about 65534.3 and so 65534, and 1e-5 gives about 0.66 and so 0. NaN has
  // to end at 0, while the infinities end at the bounds.
  const U16UploadCase cases[] = {{1.0f, 65535}, {-0.2f, 0},    {0.5f, 32767}, {2.0f, 65535},    {1e-5f, 0},
                                 {kNaN, 0},     {kInf, 65535}, {-kInf, 0},    {0.99999f, 65534}};
  for (const U16UploadCase& c : cases) {
    SCOPED_TRACE(c.v);
    // The same value goes into all three channels, so one expected number checks each of them.
    const Buffer src = pixel(c.v, c.v, c.v);
    Buffer dst(1, 1, 3, 2);
    gan::uploadToU16(src.in(), dst.out(), 65535.0f);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(c.expected, dst.get<uint16_t>(0, 0, ch));
  }
}

struct S16UploadCase {
  float lo, hi, v;
  int16_t expected;
};

TEST(GanTransferMapping, SignedUploadMapsTheInputRangeAndSaturates) {
  // The value is mapped to v * (hi - lo) + lo, held within the range, multiplied by 32767 and
  // truncated towards zero. For 0.25 in [0, 1] that is 8191.75, so 8191. In [-1, 1] an input of -3
  // stops at the lower bound, giving -32767 and not -32768; only a bound beyond -1, as in the -2
  // rows, reaches -32768. For 0.3 in [-2, 2] the mapping gives -0.8, then -26213.6, so -26213.
  const S16UploadCase cases[] = {
      {-1.0f, 1.0f, 0.0f, -32767},
      {-1.0f, 1.0f, 0.5f, 0},
      {-1.0f, 1.0f, 1.0f, 32767},
      {-1.0f, 1.0f, 1.5f, 32767},
      {-1.0f, 1.0f, -3.0f, -32767},
      {0.0f, 1.0f, 0.25f, 8191},
      {0.0f, 1.0f, -0.1f, 0},
      {-1.0f, 1.0f, kNaN, 0},
      // Ranges beyond [-1, 1]: the bounds themselves lie outside 16 bits.
      {-2.0f, 2.0f, 0.0f, -32768},
      {-2.0f, 2.0f, 1.0f, 32767},
      {-2.0f, 2.0f, 0.5f, 0},
      {-2.0f, 2.0f, 0.3f, -26213},
      {0.0f, 4.0f, 0.3f, 32767},
  };
  for (const S16UploadCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lo << " " << c.hi << " " << c.v);
    const Buffer src = pixel(c.v, c.v, c.v);
    Buffer dst(1, 1, 3, 2);
    gan::uploadToS16(src.in(), dst.out(), c.lo, c.hi);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(c.expected, dst.get<int16_t>(0, 0, ch));
  }
}

TEST(GanTransferMapping, SignedUploadFusesTheRangeMapping) {
  // 32767 fma(v, hi - lo, lo) against the product rounded before the sum:
  // the value is chosen where the two truncate differently.
  const float lo = -0.3f, hi = 0.9f;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  int differing = 0;
  // Inputs in [0, 1) map into [-0.3, 0.9], about -9830 to 29490 after scaling. No clamp can act
  // there, so the expected value needs none and the cast to 16 bits can't overflow.
  for (int i = 0; i < 20000; ++i) {
    const float v = dist(rng);
    const Buffer src = pixel(v, v, v);
    Buffer dst(1, 1, 3, 2);
    gan::uploadToS16(src.in(), dst.out(), lo, hi);
    // std::fma rounds once, after the sum, which is the result the kernel has to reproduce to the
    // last bit before it truncates.
    const float fused = std::fma(v, hi - lo, lo) * 32767.0f;
    ASSERT_EQ(static_cast<int16_t>(std::trunc(fused)), dst.get<int16_t>(0, 0, 0)) << v;
    // volatile forces the product to be rounded to a float before lo is added. Without it a
    // compiler may contract the two operations into a fused one, and the counter could stay at
    // zero.
    volatile float product = v * (hi - lo);
    if (std::trunc((product + lo) * 32767.0f) != std::trunc(fused)) ++differing;
  }
  // This keeps the test meaningful: if both ways of computing truncated alike for every draw, the
  // equality above would also hold for a kernel that doesn't fuse.
  EXPECT_GT(differing, 0) << "no value told fused from unfused arithmetic";
}

struct F32UploadCase {
  float lo, hi, v, expected;
};

TEST(GanTransferMapping, FloatUploadMapsAndClampsToTheInputRange) {
  // The mapped value is kept as a float, with no scaling or truncation after it. For 1.2 in [0,
  // 255] the mapping gives 306, which the clamp brings down to 255; for 0.25 in [-1, 1] it gives
  // 0.25 * 2 - 1 = -0.5. The comparison below is exact, so the rounding of the mapping counts too.
  const F32UploadCase cases[] = {{0.0f, 255.0f, 0.5f, 127.5f}, {0.0f, 255.0f, 1.2f, 255.0f},
                                 {0.0f, 255.0f, -0.1f, 0.0f},  {-1.0f, 1.0f, 0.25f, -0.5f},
                                 {0.0f, 1.0f, 0.3f, 0.3f},     {-1.0f, 1.0f, 2.0f, 1.0f}};
  for (const F32UploadCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lo << " " << c.hi << " " << c.v);
    // Eight pixels, so that the four-pixel groups are used too.
    Buffer src(8, 1, 3, 4);
    for (int x = 0; x < 8; ++x)
      for (int ch = 0; ch < 3; ++ch) src.set<float>(x, 0, ch, c.v);
    Buffer dst(8, 1, 3, 4);
    gan::uploadToF32(src.in(), dst.out(), c.lo, c.hi);
    for (int x = 0; x < 8; ++x)
      for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(c.expected, dst.get<float>(x, 0, ch));
  }
  // The integer uploads turn NaN into 0, but here it must survive, so the order of operands in the
  // clamp matters. A single pixel is too short for a group of four, so this checks the path for
  // leftover pixels.
  const Buffer nan = pixel(kNaN, 0.0f, 1.0f);
  Buffer dst(1, 1, 3, 4);
  gan::uploadToF32(nan.in(), dst.out(), 0.0f, 1.0f);
  EXPECT_TRUE(std::isnan(dst.get<float>(0, 0, 0))) << "a NaN passes the float clamp";
}

// One stored integer and the value it should become. type selects how q is stored, 3 as signed and
// otherwise as unsigned 16-bit; outputMin and outputMax serve as the stretch range or as the clip
// range, depending on addInput.
struct DownloadCase {
  const char* name;
  int type;
  int addInput;
  float outputMin, outputMax, scale, zeroPoint;
  int q;
  float expected;
};

TEST(GanTransferMapping, DownloadsStretchOrClipByAddInput) {
  const float s = 1.0f / 32767.0f;
  // The stored value first becomes g = (q - zeroPoint) * scale. Without addInput, g is stretched
  // from the output range to [0, 1]: for 151 with zero point 100, g is 51, and 51 / 255 = 0.2.
  // With addInput, g keeps its size and is only clipped to the output range: 95 * 0.01 = 0.95
  // becomes 0.9, and 3 * 0.01 = 0.03 becomes 0.1.
  const DownloadCase cases[] = {
      {"s16 top", 3, 0, -1.0f, 1.0f, s, 0.0f, 32767, 1.0f},
      {"s16 middle", 3, 0, -1.0f, 1.0f, s, 0.0f, 0, 0.5f},
      {"s16 bottom", 3, 0, -1.0f, 1.0f, s, 0.0f, -32767, 0.0f},
      {"s16 zero point", 3, 0, -1.0f, 1.0f, s, 10.0f, 10, 0.5f},
      {"s16 zero point top", 3, 0, -1.0f, 1.0f, s, 10.0f, 32767, ((32757.0f * s) + 1.0f) / 2.0f},
      {"s16 below clip", 3, 0, 0.0f, 1.0f, s, 0.0f, -5, 0.0f},
      {"u16 stretch", 4, 0, 0.0f, 255.0f, 1.0f, 0.0f, 51, 0.2f},
      {"u16 zero point", 4, 0, 0.0f, 255.0f, 1.0f, 100.0f, 151, 0.2f},
      {"u16 above clip", 4, 0, 0.0f, 255.0f, 1.0f, 0.0f, 400, 1.0f},
      {"u16 residual clipped", 4, 1, 0.1f, 0.9f, 0.01f, 0.0f, 95, 0.9f},
      {"u16 residual low clip", 4, 1, 0.1f, 0.9f, 0.01f, 0.0f, 3, 0.1f},
      {"u16 residual kept", 4, 1, 0.1f, 0.9f, 0.01f, 0.0f, 50, 0.5f},
      {"s16 residual negative", 3, 1, -0.5f, 0.5f, 0.001f, 0.0f, -200, -0.2f},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const gan::OutputMap map = gan::outputMapFor(c.addInput, c.outputMin, c.outputMax, c.scale, c.zeroPoint);
    Buffer src(1, 1, 3, 2);
    for (int ch = 0; ch < 3; ++ch) {
      // Negative test values appear only in the signed rows; as unsigned integers they would wrap
      // to large positive ones.
      if (c.type == 3) {
        src.set<int16_t>(0, 0, ch, static_cast<int16_t>(c.q));
      } else {
        src.set<uint16_t>(0, 0, ch, static_cast<uint16_t>(c.q));
      }
    }
    Buffer dst(1, 1, 3, 4);
    ASSERT_TRUE(gan::downloadTensor(c.type, src.in(), dst.out(), map));
    // The reference repeats the steps in single precision and in a fixed order. The near
    // comparison ties the result to the numbers in the table, and the exact one then pins the
    // rounding of each step.
    const float g = (static_cast<float>(c.q) - c.zeroPoint) * c.scale;
    const float lo = c.addInput == 1 ? 0.0f : c.outputMin, hi = c.addInput == 1 ? 1.0f : c.outputMax;
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(c.expected, dst.get<float>(0, 0, ch), 1e-6f);
      // The exact single-precision form.
      const float clipLo = c.addInput == 1 ? c.outputMin : 0.0f, clipHi = c.addInput == 1 ? c.outputMax : 1.0f;
      EXPECT_EQ(std::fmin(std::fmax((g - lo) / (hi - lo), clipLo), clipHi), dst.get<float>(0, 0, ch));
    }
  }
}

TEST(GanTransferMapping, AddInputSelectsTheRanges) {
  // With addInput 0 the output range becomes the stretch range and the clip is [0, 1]; with 1 the
  // two swap roles, which makes the stretch an identity. Scale and zero point pass through
  // unchanged.
  const gan::OutputMap stretch = gan::outputMapFor(0, -1.0f, 1.0f, 0.5f, 3.0f);
  EXPECT_EQ(0.5f, stretch.scale);
  EXPECT_EQ(3.0f, stretch.zeroPoint);
  EXPECT_EQ(-1.0f, stretch.lo);
  EXPECT_EQ(1.0f, stretch.hi);
  EXPECT_EQ(0.0f, stretch.clipLo);
  EXPECT_EQ(1.0f, stretch.clipHi);
  const gan::OutputMap residual = gan::outputMapFor(1, 0.1f, 0.9f, 1.0f, 0.0f);
  EXPECT_EQ(0.0f, residual.lo);
  EXPECT_EQ(1.0f, residual.hi);
  EXPECT_EQ(0.1f, residual.clipLo);
  EXPECT_EQ(0.9f, residual.clipHi);
}

TEST(GanTransferMapping, FloatDownloadStretchesAndClips) {
  // Eleven pixels: two whole groups of four, then three single pixels.
  const int w = 11;
  const gan::OutputMap map = gan::outputMapFor(0, 0.0f, 255.0f, 9.0f, 7.0f);  // scale, zero point unused
  Buffer src(w, 2, 3, 4);
  // The values run from -20 to 394, so both clip bounds of [0, 255] are reached as well as the
  // range between them.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) src.set<float>(x, y, c, -20.0f + 30.0f * x + 7.0f * c + 100.0f * y);
  Buffer dst(w, 2, 3, 4);
  gan::downloadFromF32(src.in(), dst.out(), map);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // The reference is computed in double, and the tolerance is wide enough to accept either a
        // division or a multiplication by the reciprocal in single precision.
        const double q = -20.0 + 30.0 * x + 7.0 * c + 100.0 * y;
        const double expected = std::fmin(std::fmax(q / 255.0, 0.0), 1.0);
        EXPECT_NEAR(expected, dst.get<float>(x, y, c), 1e-7) << x << "," << y << "," << c;
      }
  // The whole groups take the reciprocal, the rest the quotient.
  const float q = 0.7f * 3.0f;
  Buffer one(w, 1, 3, 4);
  for (int x = 0; x < w; ++x)
    for (int c = 0; c < 3; ++c) one.set<float>(x, 0, c, q);
  Buffer out(w, 1, 3, 4);
  const gan::OutputMap odd = gan::outputMapFor(0, 0.0f, 3.0f, 1.0f, 0.0f);
  gan::downloadFromF32(one.in(), out.out(), odd);
  // Pixel 0 belongs to the first group of four and pixel 10 to the three left over. Exact
  // comparison ties each path to its own rounding, so moving the boundary between them or unifying
  // the arithmetic shows here.
  EXPECT_EQ(q * (1.0f / 3.0f), out.get<float>(0, 0, 0));
  EXPECT_EQ(q / 3.0f, out.get<float>(w - 1, 0, 2));
}

// ---- channel counts and edges ---------------------------------------------

TEST(GanTransferChannels, UploadsWriteTheTensorsChannelsAndZeroPastThree) {
  // Fewer than three channels drop the later source channels, and more than three have to be
  // filled with zeros. Five pixels per row leave one beyond a group of four.
  for (int oc : {1, 2, 3, 4, 6}) {
    SCOPED_TRACE(oc);
    Buffer src(5, 2, 3, 4);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 5; ++x)
        for (int c = 0; c < 3; ++c) src.set<float>(x, y, c, 0.1f * (c + 1) + 0.01f * x);
    // The fill marker isn't zero, so an extra channel the kernel forgot to write would be read
    // back as marker bytes and fail the comparison with 0.
    Buffer u16(5, 2, oc, 2), s16(5, 2, oc, 2), f32(5, 2, oc, 4), f32s(5, 2, oc, 4);
    ASSERT_TRUE(gan::uploadTensor(gan::kTensorU16, src.in(), u16.out(), 0.0f, 1.0f));
    ASSERT_TRUE(gan::uploadTensor(gan::kTensorS16, src.in(), s16.out(), 0.0f, 1.0f));
    ASSERT_TRUE(gan::uploadTensor(gan::kTensorF32, src.in(), f32.out(), 0.0f, 2.0f));
    gan::uploadToF32Scalar(src.in(), f32s.out(), 0.0f, 2.0f);
    EXPECT_TRUE(f32.sameBytes(f32s));
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 5; ++x)
        for (int c = 0; c < oc; ++c) {
          // The source has just three channels, so for c >= 3 the read has to be skipped: it would
          // land in the next pixel or in the padding.
          const float v = c < 3 ? src.get<float>(x, y, c) : 0.0f;
          EXPECT_EQ(c < 3 ? static_cast<uint16_t>(v * 65535.0f) : 0, u16.get<uint16_t>(x, y, c));
          EXPECT_EQ(c < 3 ? static_cast<int16_t>(v * 32767.0f) : 0, s16.get<int16_t>(x, y, c));
          EXPECT_EQ(c < 3 ? std::fma(v, 2.0f, 0.0f) : 0.0f, f32.get<float>(x, y, c));
        }
    EXPECT_TRUE(u16.paddingIntact());
    EXPECT_TRUE(s16.paddingIntact());
    EXPECT_TRUE(f32.paddingIntact());
  }
}

TEST(GanTransferChannels, DownloadsReadTheTensorsChannelsAndZeroTheMissing) {
  // The largest stored value is 10 * 3 + 5 + 20 * 2 = 75, so nothing is clipped. Scale 1 and zero
  // point 0 let the integer tensors and the float tensor, which ignores both, share one expected
  // result.
  const gan::OutputMap map = gan::outputMapFor(0, 0.0f, 100.0f, 1.0f, 0.0f);
  for (int sc : {1, 2, 3, 4}) {
    SCOPED_TRACE(sc);
    Buffer u16(6, 3, sc, 2), s16(6, 3, sc, 2), f32(6, 3, sc, 4);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 6; ++x)
        for (int c = 0; c < sc; ++c) {
          const int q = 10 * c + x + 20 * y;
          u16.set<uint16_t>(x, y, c, static_cast<uint16_t>(q));
          s16.set<int16_t>(x, y, c, static_cast<int16_t>(q));
          f32.set<float>(x, y, c, static_cast<float>(q));
        }
    for (int type : {gan::kTensorU16, gan::kTensorS16, gan::kTensorF32}) {
      SCOPED_TRACE(type);
      Buffer dst(6, 3, 3, 4);
      const Buffer& src = type == gan::kTensorU16 ? u16 : (type == gan::kTensorS16 ? s16 : f32);
      ASSERT_TRUE(gan::downloadTensor(type, src.in(), dst.out(), map));
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x)
          for (int c = 0; c < 3; ++c) {
            // Channels beyond those of the tensor come out as 0. With four channels the last one
            // isn't read into the image, and the three before it must not shift.
            const float expected = c < sc ? (10.0f * c + x + 20.0f * y) / 100.0f : 0.0f;
            EXPECT_NEAR(expected, dst.get<float>(x, y, c), 1e-7f) << x << "," << y << "," << c;
          }
      EXPECT_TRUE(dst.paddingIntact());
    }
  }
}

// A tile larger than the region it is cut from repeats the region's last
// column and row, and reads nothing beyond it.
TEST(GanTransferChannels, UploadsRepeatTheSourcesEdge) {
  const int sw = 5, sh = 3, ow = 9, oh = 6;
  // Zero padding makes the rows contiguous, so a single memcpy can move the whole image into the
  // tightly packed vector below.
  Buffer src(sw, sh, 3, 4, 0);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x)
      for (int c = 0; c < 3; ++c) src.set<float>(x, y, c, 0.01f * x + 0.1f * y + 0.3f * c);
  // The source's buffer ends with its last pixel: reading past it would be seen
  // by the address sanitizer.
  std::vector<float> exact(sw * sh * 3);
  std::memcpy(exact.data(), src.in().data, exact.size() * sizeof(float));
  const gan::ConstPlane region = {exact.data(), sw, sh, sw * 12, 3};
  for (int type : {gan::kTensorU16, gan::kTensorS16, gan::kTensorF32}) {
    SCOPED_TRACE(type);
    const int bytes = type == gan::kTensorF32 ? 4 : 2;
    Buffer tile(ow, oh, 3, bytes), single(1, 1, 3, bytes);
    ASSERT_TRUE(gan::uploadTensor(type, region, tile.out(), 0.0f, 1.0f));
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        // The reference clamps the coordinates and uploads that one source pixel alone. For x 7, y
        // 5 the source pixel is (4, 2), which starts at float (2 * 5 + 4) * 3 = 42, the last pixel
        // of the 45 floats.
        const int sx = std::min(x, sw - 1), sy = std::min(y, sh - 1);
        const gan::ConstPlane one = {exact.data() + (sy * sw + sx) * 3, 1, 1, 12, 3};
        ASSERT_TRUE(gan::uploadTensor(type, one, single.out(), 0.0f, 1.0f));
        for (int c = 0; c < 3; ++c) {
          if (bytes == 4) {
            ASSERT_EQ(single.get<float>(0, 0, c), tile.get<float>(x, y, c)) << x << "," << y;
          } else {
            // Signed results are read as unsigned here too; that is enough, as only equality of
            // the bits matters.
            ASSERT_EQ(single.get<uint16_t>(0, 0, c), tile.get<uint16_t>(x, y, c)) << x << "," << y;
          }
        }
      }
    EXPECT_TRUE(tile.paddingIntact());
  }
}

TEST(GanTransferChannels, UnsupportedTypesWriteNothing) {
  Buffer src(4, 2, 3, 4);
  src.fillFloats(1);
  // These are type numbers other than the three named constants. Both dispatchers must return
  // false for them before touching the destination, which is compared with a buffer that was never
  // written.
  for (int type : {0, 1, 2, 5, 6, 7, 9}) {
    SCOPED_TRACE(type);
    Buffer dst(4, 2, 3, 4), untouched(4, 2, 3, 4);
    EXPECT_FALSE(gan::uploadTensor(type, src.in(), dst.out(), 0.0f, 1.0f));
    EXPECT_FALSE(gan::downloadTensor(type, src.in(), dst.out(), gan::outputMapFor(0, 0.0f, 1.0f, 1.0f, 0.0f)));
    EXPECT_TRUE(dst.sameBytes(untouched));
  }
}

TEST(GanTransferChannels, ResidualAddClampsTheSumOverTheCommonArea) {
  // The network's value 0.95 clipped to 0.9 by the download, plus the input.
  Buffer tensor(3, 2, 3, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) tensor.set<uint16_t>(x, y, c, 95);
  Buffer scratch(3, 2, 3, 4);
  ASSERT_TRUE(
      gan::downloadTensor(gan::kTensorU16, tensor.in(), scratch.out(), gan::outputMapFor(1, 0.1f, 0.9f, 0.01f, 0.0f)));
  EXPECT_FLOAT_EQ(0.9f, scratch.get<float>(1, 1, 1));
  Buffer ring(3, 2, 3, 4);
  // Added to 0.9, these reach every branch of the clamp: -0.95 and -2.0 end at 0, 0.3 gives 1.2
  // and ends at 1, and -0.5, 0.05 and 0.0 stay inside as 0.4, 0.95 and 0.9.
  const float inputs[] = {-0.95f, -0.5f, 0.05f, 0.3f, -2.0f, 0.0f};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) ring.set<float>(x, y, c, inputs[x + 3 * y]);
  // The second plane is both operand and result, so the download has to fill scratch before the
  // sum is taken.
  gan::residualAdd(ring.in(), scratch.out(), 0.0f, 1.0f);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(std::fmin(std::fmax(inputs[x + 3 * y] + 0.9f, 0.0f), 1.0f), scratch.get<float>(x, y, c));
      }
  // A smaller input image: only the area both hold changes.
  Buffer out(4, 3, 3, 4);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) out.set<float>(x, y, c, 0.25f);
  // The ring is 3 by 2 and the target 4 by 3, so column 3 and row 2 must keep 0.25.
  gan::residualAdd(ring.in(), out.out(), 0.0f, 1.0f);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const float expected = x < 3 && y < 2 ? std::fmin(std::fmax(inputs[x + 3 * y] + 0.25f, 0.0f), 1.0f) : 0.25f;
      EXPECT_EQ(expected, out.get<float>(x, y, 0)) << x << "," << y;
    }
  EXPECT_TRUE(out.paddingIntact());
}

// ---- vector forms against their scalar twins ----------------------------------

struct TwinCase {
  // lo and hi serve twice, as the input range of the uploads and as the stretch range of the
  // downloads.
  float lo, hi, clipLo, clipHi, scale, zeroPoint;
};

// Integers over the whole 16-bit range, extremes often.
template <typename T>
void fillIntegers(Buffer& b, int width, int height, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const uint32_t r = rng();
        // The tests run in order, so a multiple of 77 takes the first value. Read as signed, the
        // three patterns are 32767, -32768 and -1; read as unsigned, 32767, 32768 and 65535.
        // Otherwise the low 16 bits of r >> 8 are kept.
        const uint16_t bits = r % 7 == 0 ? 0x7FFF : (r % 11 == 0 ? 0x8000 : (r % 13 == 0 ? 0xFFFF : r >> 8));
        T v;
        // The bits are copied, not converted, so T must be a 16-bit type.
        std::memcpy(&v, &bits, 2);
        b.set<T>(x, y, c, v);
      }
}

TEST(GanTransferTwins, VectorFormsMatchTheirScalarTwins) {
  // The last rows are degenerate on purpose. With the clip bounds inverted to 1 and 0, taking the
  // maximum first ends at 0 and taking the minimum first ends at 1, so the twins must clamp in the
  // same order. With lo equal to hi the download divides by zero, and the resulting infinities or
  // NaNs have to be treated alike.
  const TwinCase ranges[] = {{0.0f, 1.0f, 0.0f, 1.0f, 1.0f / 65535.0f, 0.0f},
                             {-1.0f, 1.0f, 0.0f, 1.0f, 1.0f / 32767.0f, 10.0f},
                             {0.0f, 255.0f, 0.1f, 0.9f, 1.0f, 0.0f},
                             {0.3f, 0.7f, -0.5f, 1.5f, 3e-5f, -1234.0f},
                             {-2.0f, 2.0f, 0.0f, 1.0f, 1.0f / 16384.0f, 7.0f},  // beyond 16 bits
                             {1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f},              // inverted ranges
                             {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f}};
  const int widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 16, 17, 31, 33};
  uint32_t seed = 1;
  for (const TwinCase& r : ranges) {
    // The fields are filled by position, and the map begins with scale and zero point while
    // TwinCase begins with the bounds.
    const gan::OutputMap map = {r.scale, r.zeroPoint, r.lo, r.hi, r.clipLo, r.clipHi};
    for (int ow : widths) {
      // Sources as wide as the tile, and narrower ones whose edge repeats.
      for (int sw : {ow, (ow + 1) / 2, 1}) {
        SCOPED_TRACE(testing::Message() << "lo " << r.lo << " hi " << r.hi << " ow " << ow << " sw " << sw);
        Buffer src(sw, 3, 3, 4);
        src.fillFloats(seed++);
        Buffer u16(sw, 3, 3, 2), s16(sw, 3, 3, 2);
        fillIntegers<uint16_t>(u16, sw, 3, seed++);
        fillIntegers<int16_t>(s16, sw, 3, seed++);
        const auto agree = [&](auto vector, auto scalar, int bytes, const char* name) {
          // Both tiles have four rows over a source of three, so the last row lies below the
          // source. As both start with the same marker, a pixel that only one form writes, or a
          // write into the padding by one form, makes the bytes differ.
          Buffer a(ow, 4, 3, bytes), b(ow, 4, 3, bytes);
          vector(a.out());
          scalar(b.out());
          EXPECT_TRUE(a.sameBytes(b)) << name;
        };
        agree([&](gan::Plane d) { gan::uploadToU16(src.in(), d, 65535.0f); },
              [&](gan::Plane d) { gan::uploadToU16Scalar(src.in(), d, 65535.0f); }, 2, "upload u16");
        agree([&](gan::Plane d) { gan::uploadToS16(src.in(), d, r.lo, r.hi); },
              [&](gan::Plane d) { gan::uploadToS16Scalar(src.in(), d, r.lo, r.hi); }, 2, "upload s16");
        agree([&](gan::Plane d) { gan::uploadToF32(src.in(), d, r.lo, r.hi); },
              [&](gan::Plane d) { gan::uploadToF32Scalar(src.in(), d, r.lo, r.hi); }, 4, "upload f32");
        agree([&](gan::Plane d) { gan::downloadFromU16(u16.in(), d, map); },
              [&](gan::Plane d) { gan::downloadFromU16Scalar(u16.in(), d, map); }, 4, "download u16");
        agree([&](gan::Plane d) { gan::downloadFromS16(s16.in(), d, map); },
              [&](gan::Plane d) { gan::downloadFromS16Scalar(s16.in(), d, map); }, 4, "download s16");
        agree([&](gan::Plane d) { gan::downloadFromF32(src.in(), d, map); },
              [&](gan::Plane d) { gan::downloadFromF32Scalar(src.in(), d, map); }, 4, "download f32");
      }
    }
  }
}
