// NV21 <-> RGB888 and NV21 rotation by 90 degrees: the in-house library against
// libyuv, one thread each, on a photograph scaled to 4000 x 3000. After the run
// the ratio engine / libyuv of each pair is printed (above 1: the engine is slower).
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <libyuv.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "imgproc/pxl_color.h"
#include "imgproc/pxl_filter.h"
#include "pxlBase/pxl_image.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

struct Frame {
  std::vector<uint8_t> rgb;   // R, G, B per pixel
  std::vector<uint8_t> nv21;  // luma, then V/U pairs
  pxlImage rgbImage{};
  pxlImage nv21Image{};
};

const Frame& frame() {
  static Frame* f = [] {
    const cv::Mat scaled = bench::photoBGR(kWidth, kHeight);
    cv::Mat rgb;
    cv::cvtColor(scaled, rgb, cv::COLOR_BGR2RGB);
    auto* out = new Frame;
    out->rgb.assign(rgb.data, rgb.data + static_cast<size_t>(kWidth) * kHeight * 3);
    out->nv21.resize(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    out->rgbImage = pxlImageAttach(kWidth, kHeight, kPxlFormatRGB888, 0, 0, nullptr, out->rgb.data(), out->rgb.size());
    out->nv21Image =
        pxlImageAttach(kWidth, kHeight, kPxlFormatNV21, 0, 0, nullptr, out->nv21.data(), out->nv21.size());
    if (kezoColorRGB888toNV21u8V1(&out->rgbImage, &out->nv21Image) != 0) std::exit(1);
    return out;
  }();
  return *f;
}

void setBytes(benchmark::State& state, int64_t bytesPerFrame) {
  state.SetBytesProcessed(state.iterations() * bytesPerFrame);
}

void NV21ToRGB888_engine(benchmark::State& state) {
  const Frame& f = frame();
  std::vector<uint8_t> out(f.rgb.size());
  pxlImage dst = pxlImageAttach(kWidth, kHeight, kPxlFormatRGB888, 0, 0, nullptr, out.data(), out.size());
  for (auto _ : state) {
    if (kezoColorNV21toRGB888u8V1(&f.nv21Image, &dst) != 0) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, static_cast<int64_t>(out.size()));
}

void NV21ToRGB888_libyuv(benchmark::State& state) {
  const Frame& f = frame();
  std::vector<uint8_t> out(f.rgb.size());
  const uint8_t* y = f.nv21.data();
  const uint8_t* vu = y + kWidth * kHeight;
  for (auto _ : state) {
    libyuv::NV21ToRGB24Matrix(y, kWidth, vu, kWidth, out.data(), kWidth * 3, &libyuv::kYuvJPEGConstants, kWidth,
                              kHeight);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, static_cast<int64_t>(out.size()));
}

void RGB888ToNV21_engine(benchmark::State& state) {
  const Frame& f = frame();
  std::vector<uint8_t> out(f.nv21.size());
  pxlImage dst = pxlImageAttach(kWidth, kHeight, kPxlFormatNV21, 0, 0, nullptr, out.data(), out.size());
  for (auto _ : state) {
    if (kezoColorRGB888toNV21u8V1(&f.rgbImage, &dst) != 0) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, static_cast<int64_t>(f.rgb.size()));
}

// libyuv's RAW is R, G, B in memory, like RGB888; JNV21 is its full-range NV21.
void RGB888ToNV21_libyuv(benchmark::State& state) {
  const Frame& f = frame();
  std::vector<uint8_t> out(f.nv21.size());
  for (auto _ : state) {
    libyuv::RAWToJNV21(f.rgb.data(), kWidth * 3, out.data(), kWidth, out.data() + kWidth * kHeight, kWidth, kWidth,
                       kHeight);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, static_cast<int64_t>(f.rgb.size()));
}

void RotateNV21_90_engine(benchmark::State& state) {
  const Frame& f = frame();
  std::vector<uint8_t> out(f.nv21.size());
  pxlImage dst = pxlImageAttach(kHeight, kWidth, kPxlFormatNV21, 0, 0, nullptr, out.data(), out.size());
  for (auto _ : state) {
    if (pxlRotateNV21(&f.nv21Image, &dst, 90, nullptr, 0) != 0) state.SkipWithError("rotation failed");
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, static_cast<int64_t>(out.size()));
}

// libyuv's NV12 rotation writes three planes (I420).
void RotateNV21_90_libyuv(benchmark::State& state) {
  const Frame& f = frame();
  std::vector<uint8_t> out(f.nv21.size());
  uint8_t* y = out.data();
  uint8_t* u = y + kWidth * kHeight;
  uint8_t* v = u + kWidth * kHeight / 4;
  for (auto _ : state) {
    libyuv::NV12ToI420Rotate(f.nv21.data(), kWidth, f.nv21.data() + kWidth * kHeight, kWidth, y, kHeight, u,
                             kHeight / 2, v, kHeight / 2, kWidth, kHeight, libyuv::kRotate90);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, static_cast<int64_t>(out.size()));
}

// The same result layout as the engine's (luma plane and interleaved pairs):
// libyuv's plane rotation of the luma and of the chroma pairs as 16-bit samples.
void RotateNV21_90_libyuvPlanes(benchmark::State& state) {
  const Frame& f = frame();
  std::vector<uint8_t> out(f.nv21.size());
  const auto* srcUV = reinterpret_cast<const uint16_t*>(f.nv21.data() + kWidth * kHeight);
  auto* dstUV = reinterpret_cast<uint16_t*>(out.data() + kWidth * kHeight);
  for (auto _ : state) {
    libyuv::RotatePlane(f.nv21.data(), kWidth, out.data(), kHeight, kWidth, kHeight, libyuv::kRotate90);
    libyuv::RotatePlane_16(srcUV, kWidth / 2, dstUV, kHeight / 2, kWidth / 2, kHeight / 2, libyuv::kRotate90);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, static_cast<int64_t>(out.size()));
}

BENCHMARK(NV21ToRGB888_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NV21ToRGB888_libyuv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RGB888ToNV21_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RGB888ToNV21_libyuv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RotateNV21_90_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RotateNV21_90_libyuv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RotateNV21_90_libyuvPlanes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Each side streams about 54 MB a run, so memory traffic from elsewhere on the
// machine moves single repetitions a lot: the medians take more of them.
constexpr int kRepetitions = 100;

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [] { (void)frame(); }, kRepetitions);
}
