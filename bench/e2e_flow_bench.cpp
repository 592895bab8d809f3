// One 4000 x 3000 NV21 frame, NV21 in and out, through the engine's flow
// without a network (samples/config/no_network.xml: chroma noise reduction of
// radius 3, unsharp mask of radius 2 with weights 1.3 and -0.3) against the
// same operations with OpenCV: NV21 to RGB, RGB to float, YCrCb with a box
// blur of the chroma and back, an unsharp mask with a box blur, back to NV21.
// Each benchmark reports the process's peak resident memory while it ran
// (peak_rss_MiB) and how far that peak rose above its start (peak_rise_MiB).
// After the run the ratio engine / OpenCV of every pair is printed (above 1:
// the engine is slower).
//
// Run from the build folder so that the engine finds the host layers:
//   LD_LIBRARY_PATH=src:platform bench/e2e_flow_bench
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "frame_image.h"
#include "frame_records.h"
#include "prism_api.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr int kCnrRadius = 3;
constexpr int kSharpRadius = 2;
constexpr float kUsmAlpha = 1.3f;
constexpr float kUsmBeta = -0.3f;

const runner::FrameImage& inputFrame() {
  static const runner::FrameImage* frame = [] {
    const cv::Mat scaled = bench::photoBGR(kWidth, kHeight);
    cv::Mat rgb;
    cv::cvtColor(scaled, rgb, cv::COLOR_BGR2RGB);
    runner::FrameImage image;
    image.width = kWidth;
    image.height = kHeight;
    image.bytes.assign(rgb.data, rgb.data + static_cast<size_t>(kWidth) * kHeight * 3);
    return new runner::FrameImage(runner::rgbToNv21(image));
  }();
  return *frame;
}

struct LoadedEngine {
  runner::PrismApi api;
  void* handle = nullptr;
  std::string error;
};

LoadedEngine& engine() {
  static LoadedEngine* loaded = [] {
    auto* e = new LoadedEngine;
    if (!runner::loadPrismApi(KEZO_PRISM_LIBRARY, &e->api, &e->error)) return e;
    const std::string cache = std::string(KEZO_BENCH_CACHE_DIR);
    KPrismGPUKernelArg kernelArg{cache.c_str()};
    e->api.gpuKernelCreate(&kernelArg);
    const std::string config = std::string(KEZO_SAMPLES_DIR) + "/config/no_network.xml";
    const KPrismCreateArg arg{config.c_str(), KEZO_SAMPLES_DIR};
    e->handle = e->api.create(&arg);
    if (e->handle == nullptr) {
      e->error = "kezoPrismCreate failed";
    } else {
      e->api.init(e->handle, nullptr);
    }
    return e;
  }();
  return *loaded;
}

void NoNetworkFlowNV21_engine(benchmark::State& state) {
  LoadedEngine& e = engine();
  const long start = bench::resetPeak();
  runner::FrameRecords records;
  std::string error;
  if (!records.prepare(inputFrame(), runner::PixelFormat::kNV21, kWidth, kHeight, runner::CaptureValues{}, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // The first frame also creates the GPU kernels; it is not timed.
  if (const int status = e.api.process(e.handle, records.in(), records.out()); status != 0) {
    state.SkipWithError(("kezoPrismProcess returned " + std::to_string(status)).c_str());
    return;
  }
  for (auto _ : state) {
    const int status = e.api.process(e.handle, records.in(), records.out());
    if (status != 0) {
      state.SkipWithError(("kezoPrismProcess returned " + std::to_string(status)).c_str());
      break;
    }
    benchmark::DoNotOptimize(records.out()->image.image.data[0]);
  }
  bench::reportPeak(state, start);
}

// NV21 with the chroma pairs V, U from OpenCV's I420 planes.
void i420ToNv21(const cv::Mat& i420, uint8_t* nv21) {
  const size_t luma = static_cast<size_t>(kWidth) * kHeight, quarter = luma / 4;
  std::memcpy(nv21, i420.data, luma);
  const uint8_t* u = i420.data + luma;
  const uint8_t* v = u + quarter;
  uint8_t* vu = nv21 + luma;
  for (size_t i = 0; i < quarter; ++i) {
    vu[2 * i] = v[i];
    vu[2 * i + 1] = u[i];
  }
}

void NoNetworkFlowNV21_opencv(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int previous = cv::getNumThreads();
  cv::setNumThreads(threads);
  const runner::FrameImage& in = inputFrame();
  const long start = bench::resetPeak();
  std::vector<uint8_t> out(in.bytes.size());
  const cv::Size cnrBox(2 * kCnrRadius + 1, 2 * kCnrRadius + 1), sharpBox(2 * kSharpRadius + 1, 2 * kSharpRadius + 1);
  for (auto _ : state) {
    cv::Mat yuv(kHeight * 3 / 2, kWidth, CV_8UC1, const_cast<uint8_t*>(in.bytes.data()));
    cv::Mat rgb8, rgb, ycrcb, rgbDenoised, mean, sharp, sharp8, i420;
    cv::cvtColor(yuv, rgb8, cv::COLOR_YUV2RGB_NV21);
    rgb8.convertTo(rgb, CV_32FC3, 1.0 / 255.0);
    cv::cvtColor(rgb, ycrcb, cv::COLOR_RGB2YCrCb);
    std::vector<cv::Mat> planes;
    cv::split(ycrcb, planes);
    cv::blur(planes[1], planes[1], cnrBox, cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    cv::blur(planes[2], planes[2], cnrBox, cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    cv::merge(planes, ycrcb);
    cv::cvtColor(ycrcb, rgbDenoised, cv::COLOR_YCrCb2RGB);
    cv::blur(rgbDenoised, mean, sharpBox, cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    cv::addWeighted(rgbDenoised, kUsmAlpha, mean, kUsmBeta, 0.0, sharp);
    sharp.convertTo(sharp8, CV_8UC3, 255.0);  // saturates to 0..255
    cv::cvtColor(sharp8, i420, cv::COLOR_RGB2YUV_I420);
    i420ToNv21(i420, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  bench::reportPeak(state, start);
  cv::setNumThreads(previous);
}

BENCHMARK(NoNetworkFlowNV21_engine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(NoNetworkFlowNV21_opencv)
    ->Arg(1)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Without the engine there is nothing to compare: say why once, not once per repetition.
  if (engine().handle == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[0], engine().error.c_str());
    return 1;
  }
  // A frame takes most of a second and each repetition two: fewer of them.
  return bench::runBenchmarks(argc, argv, [] { (void)inputFrame(); }, 12);
}
