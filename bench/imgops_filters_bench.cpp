// Unsharp mask at radius 5 against OpenCV's boxFilter (BORDER_REFLECT_101) and
// addWeighted, and the CPU chroma noise reduction at radius 5 against OpenCV's
// cvtColor to YCrCb, blur of the two chroma planes and cvtColor back, all on
// one thread, and the GPU chroma noise reduction on the host's OpenCL driver
// against the engine's own CPU version, on a float RGB photograph scaled to
// 4000 x 3000. After the run the ratio of each pair is printed (engine /
// OpenCV, GPU / CPU; above 1: the first is slower).
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "common/kezo_cl_com_image_node.h"
#include "common/kezo_image.h"
#include "common/kezo_image_filter.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kRadius = 5;

const cv::Mat& frame() {
  static cv::Mat* f = [] {
    const cv::Mat scaled = bench::photoBGR(kWidth, kHeight);
    cv::Mat rgb;
    cv::cvtColor(scaled, rgb, cv::COLOR_BGR2RGB);
    auto* out = new cv::Mat;
    rgb.convertTo(*out, CV_32F, 1.0 / 255.0);
    return out;
  }();
  return *f;
}

KImage view(const cv::Mat& m, int format) {
  KImage image{};
  image.format = format;
  image.width = m.cols;
  image.height = m.rows;
  image.data[0] = const_cast<uchar*>(m.data);
  image.stride[0] = static_cast<int>(m.step[0]);
  return image;
}

void setBytes(benchmark::State& state, const cv::Mat& out) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.total() * out.elemSize()));
}

void Sharpen_engine(benchmark::State& state) {
  const cv::Mat& f = frame();
  cv::Mat out(kHeight, kWidth, CV_32FC3);
  const KImage src = view(f, kKImageFormatRGBF32);
  KImage dst = view(out, kKImageFormatRGBF32);
  SharpParam sharp;
  sharp.SharpType = 1;
  sharp.BlurRadius = kRadius;
  sharp.UsmAlpha = 1.5f;
  sharp.UsmBeta = -0.5f;
  sharp.UsmGamma = 0.0f;
  for (auto _ : state) {
    if (kezoImageSharp(&src, &dst, &sharp, 1) != 0) state.SkipWithError("sharpening failed");
    benchmark::DoNotOptimize(out.data);
  }
  setBytes(state, out);
}

void Sharpen_opencv(benchmark::State& state) {
  const cv::Mat& f = frame();
  cv::setNumThreads(1);
  cv::Mat mean(kHeight, kWidth, CV_32FC3), out(kHeight, kWidth, CV_32FC3);
  const cv::Size window(2 * kRadius + 1, 2 * kRadius + 1);
  for (auto _ : state) {
    cv::boxFilter(f, mean, -1, window, cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);
    cv::addWeighted(f, 1.5, mean, -0.5, 0.0, out);
    benchmark::DoNotOptimize(out.data);
  }
  setBytes(state, out);
}

void ChromaNoise_engine(benchmark::State& state) {
  const cv::Mat& f = frame();
  cv::Mat out(kHeight, kWidth, CV_32FC3);
  const KImage src = view(f, kKImageFormatRGBF32);
  KImage dst = view(out, kKImageFormatRGBF32);
  CnrParam cnr;
  cnr.BlurRadius = kRadius;
  for (auto _ : state) {
    if (kezoImageCnr(&src, &dst, &cnr, 1) != 0) state.SkipWithError("noise reduction failed");
    benchmark::DoNotOptimize(out.data);
  }
  setBytes(state, out);
}

void ChromaNoise_opencv(benchmark::State& state) {
  const cv::Mat& f = frame();
  cv::setNumThreads(1);
  cv::Mat ycrcb, out;
  std::vector<cv::Mat> planes;
  const cv::Size window(2 * kRadius + 1, 2 * kRadius + 1);
  for (auto _ : state) {
    cv::cvtColor(f, ycrcb, cv::COLOR_RGB2YCrCb);
    cv::split(ycrcb, planes);
    cv::blur(planes[1], planes[1], window, cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    cv::blur(planes[2], planes[2], window, cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    cv::merge(planes, ycrcb);
    cv::cvtColor(ycrcb, out, cv::COLOR_YCrCb2RGB);
    benchmark::DoNotOptimize(out.data);
  }
  setBytes(state, out);
}

// The frame in an allocator buffer, which the GPU node can view; both versions
// filter it in place, as the flow without a network does.
struct SharedFrame {
  SharedFrame() {
    const cv::Mat& f = frame();
    const size_t bytes = f.total() * f.elemSize();
    data = prism::MemoryAllocator::getInstance(nullptr)->allocate(static_cast<int>(bytes), prism::DMA, 1, nullptr);
    std::memcpy(data, f.data, bytes);
    image = view(f, kKImageFormatRGBF32);
    image.data[0] = data;
  }
  ~SharedFrame() { prism::freeBuffer(data); }
  void* data;
  KImage image;
};

void ChromaNoiseGpu_engine(benchmark::State& state) {
  SharedFrame shared;
  prism::opencl::getGlobalOpenclContext("");
  KCLComImageNode node(nullptr, 1);
  if (node.kezoImageCnr_GPU(&shared.image, kRadius, 1) != 0) state.SkipWithError("GPU noise reduction failed");
  for (auto _ : state) {
    if (node.kezoImageCnr_GPU(&shared.image, kRadius, 1) != 0) state.SkipWithError("GPU noise reduction failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight * 12);
}

void ChromaNoiseGpu_cpu(benchmark::State& state) {
  SharedFrame shared;
  CnrParam cnr;
  cnr.BlurRadius = kRadius;
  for (auto _ : state) {
    if (kezoImageCnr(&shared.image, &shared.image, &cnr, 1) != 0) state.SkipWithError("noise reduction failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kWidth) * kHeight * 12);
}

BENCHMARK(Sharpen_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Sharpen_opencv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ChromaNoise_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ChromaNoise_opencv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ChromaNoiseGpu_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ChromaNoiseGpu_cpu)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [] { (void)frame(); });
}
