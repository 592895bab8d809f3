// Resizes of the in-house library against the peers a user would pick, one
// thread each, on a photograph scaled to 4000 x 3000:
//   NV21 bilinear 1/2, 1/4 and 2x against libyuv's NV12Scale (bilinear and box;
//   NV12 and NV21 share the layout), grey and RGB888 bilinear 4000 x 3000 to
//   1600 x 1200 against cv::resize INTER_LINEAR, and 16-bit grey Lanczos3 2x
//   against cv::resize INTER_LANCZOS4.
// After the run the ratio engine / peer of each pair is printed (above 1: the
// engine is slower).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "imgproc/pxl_resize.h"
#include "pxlBase/pxl_image.h"

namespace {

// Times bilinear and Lanczos resizes of one photograph, held in four pixel layouts that frames()
// builds once and every case then reads. Short named benchmarks pass a scale factor, filter or
// pixel format to shared bodies, which allocate their output before the timed loop so that only
// the resize is measured. The part of a name before _engine selects its peers: NV21Half_engine is
// compared with both the bilinear and the box run of libyuv. A case renamed without that shared
// prefix drops out of the ratios.
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

struct Frames {
  cv::Mat rgb;     // 8-bit, three channels
  cv::Mat grey;    // 8-bit luma
  cv::Mat grey16;  // 16-bit luma
  std::vector<uint8_t> nv21;
};

// The frames are allocated once and not freed, so references into them stay valid until the
// process ends. The conversion goes through I420, whose separate chroma planes are then
// interleaved by hand.
const Frames& frames() {
  static Frames* f = [] {
    auto* out = new Frames;
    const cv::Mat scaled = bench::photoBGR(kWidth, kHeight);
    cv::cvtColor(scaled, out->rgb, cv::COLOR_BGR2RGB);
    cv::Mat i420;
    cv::cvtColor(scaled, i420, cv::COLOR_BGR2YUV_I420);
    const uint8_t* y = i420.data;
    // The planes lie back to back: 12000000 bytes of luma, then U at offset 12000000 and V at
    // 15000000, each a quarter of the luma size.
    const uint8_t* u = y + kWidth * kHeight;
    const uint8_t* v = u + kWidth * kHeight / 4;
    out->nv21.resize(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    uint8_t* dy = out->nv21.data();
    std::copy(y, y + kWidth * kHeight, dy);
    uint8_t* vu = dy + kWidth * kHeight;
    // NV21 stores V before U, so the first chroma bytes are v[0], u[0], v[1], u[1]; swapping them
    // would exchange the colour channels.
    for (int i = 0; i < kWidth * kHeight / 4; ++i) {
      vu[2 * i] = v[i];
      vu[2 * i + 1] = u[i];
    }
    // The temporary header only points into the nv21 vector; clone gives grey pixels of its own.
    out->grey = cv::Mat(kHeight, kWidth, CV_8UC1, const_cast<uint8_t*>(dy)).clone();
    // 257 maps the full 8-bit range onto the full 16-bit range: 255 becomes 65535 and 128 becomes
    // 32896.
    out->grey.convertTo(out->grey16, CV_16UC1, 257.0);
    return out;
  }();
  return *f;
}

pxlImage nv21Image(std::vector<uint8_t>& buffer, int w, int h) {
  return pxlImageAttach(w, h, kPxlFormatNV21, 0, 0, nullptr, buffer.data(), static_cast<int64_t>(buffer.size()));
}

// Describes the matrix's own pixels without copying them, so the matrix must outlive the returned
// header. Only plane 0 is set, which limits this to single-plane formats, and the caller must pass
// a format that fits the matrix type. The stride is taken in bytes from the matrix.
pxlImage matImage(const cv::Mat& m, int format) {
  pxlImage im{};
  im.format = format;
  im.width = m.cols;
  im.height = m.rows;
  im.data[0] = m.data;
  im.stride[0] = static_cast<int32_t>(m.step[0]);
  return im;
}

// NV21 4000 x 3000 resized by the given factor (numerator / denominator).
void nv21Engine(benchmark::State& state, int num, int den) {
  // Multiplying before dividing keeps the integer arithmetic exact here: 1/4 gives 1000 x 750 and
  // 2/1 gives 8000 x 6000. Width and height must stay even for the half-size chroma plane.
  const int w = kWidth * num / den, h = kHeight * num / den;
  // nv21Image takes a mutable vector while frames() is const, hence this copy, made outside the
  // timed loop.
  std::vector<uint8_t> src = frames().nv21;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3 / 2);
  const pxlImage s = nv21Image(src, kWidth, kHeight);
  pxlImage d = nv21Image(out, w, h);
  for (auto _ : state) {
    // A nonzero return marks the run as failed, and the ratio report leaves failed runs out.
    if (pxlResizeBilinear(&s, &d, nullptr) != 0) state.SkipWithError("resize failed");
    benchmark::DoNotOptimize(out.data());
  }
}

// Both planes use the width as their stride, since a chroma row holds w / 2 pairs of two bytes.
// The output chroma starts at w * h, which is 3000000 for the half-size case.
void nv21Libyuv(benchmark::State& state, int num, int den, libyuv::FilterMode filter) {
  const int w = kWidth * num / den, h = kHeight * num / den;
  const std::vector<uint8_t>& src = frames().nv21;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3 / 2);
  for (auto _ : state) {
    libyuv::NV12Scale(src.data(), kWidth, src.data() + kWidth * kHeight, kWidth, kWidth, kHeight, out.data(), w,
                      out.data() + w * h, w, w, h, filter);
    benchmark::DoNotOptimize(out.data());
  }
}

void NV21Half_engine(benchmark::State& s) { nv21Engine(s, 1, 2); }
void NV21Half_libyuvBilinear(benchmark::State& s) { nv21Libyuv(s, 1, 2, libyuv::kFilterBilinear); }
void NV21Half_libyuvBox(benchmark::State& s) { nv21Libyuv(s, 1, 2, libyuv::kFilterBox); }
void NV21Quarter_engine(benchmark::State& s) { nv21Engine(s, 1, 4); }
void NV21Quarter_libyuvBilinear(benchmark::State& s) { nv21Libyuv(s, 1, 4, libyuv::kFilterBilinear); }
void NV21Quarter_libyuvBox(benchmark::State& s) { nv21Libyuv(s, 1, 4, libyuv::kFilterBox); }
void NV21Double_engine(benchmark::State& s) { nv21Engine(s, 2, 1); }
void NV21Double_libyuvBilinear(benchmark::State& s) { nv21Libyuv(s, 2, 1, libyuv::kFilterBilinear); }
void NV21Double_libyuvBox(benchmark::State& s) { nv21Libyuv(s, 2, 1, libyuv::kFilterBox); }

// From 4000 x 3000 this is a step of 2.5 source pixels on both axes, so the aspect ratio is kept
// but the factor is not a whole number.
constexpr int kSmallW = 1600;
constexpr int kSmallH = 1200;

// The output takes the source's type, so one format value describes both images.
void bilinearEngine(benchmark::State& state, const cv::Mat& src, int format) {
  cv::Mat out(kSmallH, kSmallW, src.type());
  const pxlImage s = matImage(src, format);
  pxlImage d = matImage(out, format);
  for (auto _ : state) {
    if (pxlResizeBilinear(&s, &d, nullptr) != 0) state.SkipWithError("resize failed");
    benchmark::DoNotOptimize(out.data);
  }
}

// The thread limit keeps OpenCV to one thread. Because out already has the requested size and
// type, cv::resize writes into it without allocating, and the zero factors make it derive the
// scale from the size.
void opencvResize(benchmark::State& state, const cv::Mat& src, cv::Size size, int interpolation) {
  cv::setNumThreads(1);
  cv::Mat out(size, src.type());
  for (auto _ : state) {
    cv::resize(src, out, size, 0, 0, interpolation);
    benchmark::DoNotOptimize(out.data);
  }
}

void GreyBilinear_engine(benchmark::State& s) { bilinearEngine(s, frames().grey, kPxlFormatGray8); }
void GreyBilinear_opencv(benchmark::State& s) {
  opencvResize(s, frames().grey, cv::Size(kSmallW, kSmallH), cv::INTER_LINEAR);
}
void RGB888Bilinear_engine(benchmark::State& s) { bilinearEngine(s, frames().rgb, kPxlFormatRGB888); }
void RGB888Bilinear_opencv(benchmark::State& s) {
  opencvResize(s, frames().rgb, cv::Size(kSmallW, kSmallH), cv::INTER_LINEAR);
}

void Grey16Lanczos3Double_engine(benchmark::State& state) {
  const cv::Mat& src = frames().grey16;
  // The cv::Mat constructor takes rows first, giving 6000 rows of 8000 pixels, whereas the peer's
  // cv::Size below takes the width first.
  cv::Mat out(2 * kHeight, 2 * kWidth, CV_16UC1);
  const pxlImage s = matImage(src, kPxlFormatGray16);
  pxlImage d = matImage(out, kPxlFormatGray16);
  for (auto _ : state) {
    if (pxlResizeLanczos3(&s, &d, nullptr) != 0) state.SkipWithError("resize failed");
    benchmark::DoNotOptimize(out.data);
  }
}
// INTER_LANCZOS4 reads an 8 x 8 neighbourhood, so this ratio compares different kernels as well as
// different implementations.
void Grey16Lanczos3Double_opencvLanczos4(benchmark::State& s) {
  opencvResize(s, frames().grey16, cv::Size(2 * kWidth, 2 * kHeight), cv::INTER_LANCZOS4);
}

}  // namespace

BENCHMARK(NV21Half_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NV21Half_libyuvBilinear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NV21Half_libyuvBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NV21Quarter_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NV21Quarter_libyuvBilinear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NV21Quarter_libyuvBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NV21Double_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NV21Double_libyuvBilinear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NV21Double_libyuvBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GreyBilinear_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GreyBilinear_opencv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RGB888Bilinear_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RGB888Bilinear_opencv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Grey16Lanczos3Double_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Grey16Lanczos3Double_opencvLanczos4)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace {

}  // namespace

int main(int argc, char** argv) {
  // Only the construction matters here, so the returned reference is discarded; otherwise the
  // first case to run would decode and convert the photograph itself.
  return bench::runBenchmarks(argc, argv, [] { (void)frames(); });
}
