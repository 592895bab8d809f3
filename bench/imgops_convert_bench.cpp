// 16-bit RGB Lanczos3 resize by 2 on four threads against OpenCV's Lanczos
// resize on four threads, and RGB888 to float and float to 16-bit RGB against
// OpenCV's convertTo on one thread, on a photograph scaled to 4000 x 3000.
// After the run the ratio engine / OpenCV of each pair is printed (above 1:
// the engine is slower).
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "base/kezo_prism_resize.h"
#include "common/kezo_convert.h"
#include "common/kezo_image.h"

namespace {

// Times three pixel operations in engine and OpenCV pairs that read the same shared photograph,
// held in 8-bit, 16-bit and float form. The engine's cases see the OpenCV matrices through KImage
// headers that copy no pixels, so both sides work on the same memory layout. OpenCV's thread count
// is a process-wide setting, which is why each OpenCV case sets its own before its loop.
constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

struct Frame {
  cv::Mat rgb8;   // CV_8UC3, R, G, B
  // The factor 257 maps the full 8-bit range onto the full 16-bit one: 255 * 257 = 65535.
  cv::Mat rgb16;  // CV_16UC3, v * 257
  cv::Mat rgbF;   // CV_32FC3, v / 255
};

// Built on the first call and kept until the process ends, so references to it stay valid in every
// benchmark.
const Frame& frame() {
  static Frame* f = [] {
    const cv::Mat scaled = bench::photoBGR(kWidth, kHeight);
    auto* out = new Frame;
    cv::cvtColor(scaled, out->rgb8, cv::COLOR_BGR2RGB);
    out->rgb8.convertTo(out->rgb16, CV_16U, 257.0);
    out->rgb8.convertTo(out->rgbF, CV_32F, 1.0 / 255.0);
    return out;
  }();
  return *f;
}

// Borrows the matrix's memory: the matrix must outlive the image and must not be reallocated
// meanwhile. The format is not checked against the matrix type, so the caller has to match them.
// The stride is in bytes, 12000 for a packed 4000-pixel RGB888 row.
KImage view(const cv::Mat& m, int format) {
  KImage image{};
  image.format = format;
  image.width = m.cols;
  image.height = m.rows;
  image.data[0] = const_cast<uchar*>(m.data);
  image.stride[0] = static_cast<int>(m.step[0]);
  return image;
}

// Counts output bytes only: the halved 16-bit image gives 2000 * 1500 * 6 = 18,000,000 per
// iteration.
void setBytes(benchmark::State& state, const cv::Mat& out) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.total() * out.elemSize()));
}

void RGBU16Lanczos3Half_engine(benchmark::State& state) {
  const Frame& f = frame();
  // Allocated before view() is called, since the header takes the data pointer as it is then.
  cv::Mat out(kHeight / 2, kWidth / 2, CV_16UC3);
  const KImage src = view(f.rgb16, kKImageFormatRGBU16);
  KImage dst = view(out, kKImageFormatRGBU16);
  for (auto _ : state) {
    if (KPrismResizeNode::kezoResize(&src, &dst, 2) != 0) state.SkipWithError("resize failed");
    benchmark::DoNotOptimize(out.data);
  }
  setBytes(state, out);
}

void RGBU16Lanczos3Half_opencv(benchmark::State& state) {
  const Frame& f = frame();
  cv::setNumThreads(4);
  // The first resize allocates this; later iterations reuse it because size and type stay the
  // same.
  cv::Mat out;
  for (auto _ : state) {
    cv::resize(f.rgb16, out, cv::Size(kWidth / 2, kHeight / 2), 0, 0, cv::INTER_LANCZOS4);
    benchmark::DoNotOptimize(out.data);
  }
  setBytes(state, out);
}

void RGB888ToF32_engine(benchmark::State& state) {
  const Frame& f = frame();
  cv::Mat out(kHeight, kWidth, CV_32FC3);
  const KImage src = view(f.rgb8, kKImageFormatRGB888);
  KImage dst = view(out, kKImageFormatRGBF32);
  for (auto _ : state) {
    if (kezoConvertImage(&src, &dst, 1, 2) != 0) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.data);
  }
  setBytes(state, out);
}

void RGB888ToF32_opencv(benchmark::State& state) {
  const Frame& f = frame();
  cv::setNumThreads(1);
  cv::Mat out(kHeight, kWidth, CV_32FC3);
  for (auto _ : state) {
    f.rgb8.convertTo(out, CV_32F, 1.0 / 255.0);
    benchmark::DoNotOptimize(out.data);
  }
  setBytes(state, out);
}

void F32ToRGBU16_engine(benchmark::State& state) {
  const Frame& f = frame();
  cv::Mat out(kHeight, kWidth, CV_16UC3);
  const KImage src = view(f.rgbF, kKImageFormatRGBF32);
  KImage dst = view(out, kKImageFormatRGBU16);
  for (auto _ : state) {
    if (kezoConvertImage(&src, &dst, 1, 2) != 0) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.data);
  }
  setBytes(state, out);
}

void F32ToRGBU16_opencv(benchmark::State& state) {
  const Frame& f = frame();
  cv::setNumThreads(1);
  cv::Mat out(kHeight, kWidth, CV_16UC3);
  for (auto _ : state) {
    // Scales 1.0 to 65535 and rounds, so a source byte of 128, held as 128 / 255, becomes 32896.
    f.rgbF.convertTo(out, CV_16U, 65535.0);
    benchmark::DoNotOptimize(out.data);
  }
  setBytes(state, out);
}

// Wall time is used because the main thread's CPU time would miss work done on other threads.
BENCHMARK(RGBU16Lanczos3Half_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RGBU16Lanczos3Half_opencv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RGB888ToF32_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RGB888ToF32_opencv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(F32ToRGBU16_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(F32ToRGBU16_opencv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [] { (void)frame(); });
}
