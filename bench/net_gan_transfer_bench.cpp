// The CPU forms of the GAN tile transfers against OpenCV's convertTo followed
// by the clamp to the same range, on one thread, on a 512 x 512 float RGB tile
// cut from a sample photograph: the float upload onto the network's 0 to 255
// range and the float download back (the one that always runs on the CPU),
// and the 16-bit forms that run when the GPU step is refused. After the run
// the ratio of each pair is printed (engine / OpenCV; above 1: the engine is
// slower).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "net/kezo_gan_transfer_kernels.h"

namespace gan = prism::gan;

namespace {

constexpr int kTile = 512;

// The tile (values 0 to 1), and the network's tensors of it: float on the 0 to
// 255 range and unsigned 16-bit.
struct Frames {
  cv::Mat tile, tensor, tensorU16;
};

const Frames& frames() {
  static Frames* f = [] {
    auto* out = new Frames;
    bench::photoBGR(kTile, kTile).convertTo(out->tile, CV_32FC3, 1.0 / 255.0);
    out->tile.convertTo(out->tensor, CV_32FC3, 255.0);
    out->tile.convertTo(out->tensorU16, CV_16UC3, 65535.0);
    return out;
  }();
  return *f;
}

gan::ConstPlane in(const cv::Mat& m) { return {m.data, m.cols, m.rows, static_cast<int>(m.step[0]), m.channels()}; }
gan::Plane out(cv::Mat& m) { return {m.data, m.cols, m.rows, static_cast<int>(m.step[0]), m.channels()}; }

void clampInPlace(cv::Mat& m, double lo, double hi) {
  cv::max(m, lo, m);
  cv::min(m, hi, m);
}

// Times `step(dst)` into a tile of the given type on one thread.
template <typename Step>
void timeTile(benchmark::State& state, int type, Step step) {
  cv::setNumThreads(1);
  cv::Mat dst(kTile, kTile, type);
  for (auto _ : state) {
    step(dst);
    benchmark::DoNotOptimize(dst.data);
  }
  state.SetBytesProcessed(state.iterations() * kTile * kTile * 12);
}

void UploadF32_engine(benchmark::State& state) {
  timeTile(state, CV_32FC3, [](cv::Mat& d) { gan::uploadToF32(in(frames().tile), out(d), 0.0f, 255.0f); });
}

void UploadF32_opencv(benchmark::State& state) {
  timeTile(state, CV_32FC3, [](cv::Mat& d) {
    frames().tile.convertTo(d, CV_32FC3, 255.0, 0.0);
    clampInPlace(d, 0.0, 255.0);
  });
}

void DownloadF32_engine(benchmark::State& state) {
  const gan::OutputMap map = gan::outputMapFor(0, 0.0f, 255.0f, 1.0f, 0.0f);
  timeTile(state, CV_32FC3, [&](cv::Mat& d) { gan::downloadFromF32(in(frames().tensor), out(d), map); });
}

void DownloadF32_opencv(benchmark::State& state) {
  timeTile(state, CV_32FC3, [](cv::Mat& d) {
    frames().tensor.convertTo(d, CV_32FC3, 1.0 / 255.0, 0.0);
    clampInPlace(d, 0.0, 1.0);
  });
}

void UploadU16_engine(benchmark::State& state) {
  timeTile(state, CV_16UC3, [](cv::Mat& d) { gan::uploadToU16(in(frames().tile), out(d), 65535.0f); });
}

void UploadU16_opencv(benchmark::State& state) {
  timeTile(state, CV_16UC3, [](cv::Mat& d) { frames().tile.convertTo(d, CV_16UC3, 65535.0); });
}

void DownloadU16_engine(benchmark::State& state) {
  const gan::OutputMap map = gan::outputMapFor(0, 0.0f, 1.0f, 1.0f / 65535.0f, 0.0f);
  timeTile(state, CV_32FC3, [&](cv::Mat& d) { gan::downloadFromU16(in(frames().tensorU16), out(d), map); });
}

void DownloadU16_opencv(benchmark::State& state) {
  timeTile(state, CV_32FC3, [](cv::Mat& d) {
    frames().tensorU16.convertTo(d, CV_32FC3, 1.0 / 65535.0);
    clampInPlace(d, 0.0, 1.0);
  });
}

}  // namespace

BENCHMARK(UploadF32_engine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(UploadF32_opencv)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(DownloadF32_engine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(DownloadF32_opencv)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(UploadU16_engine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(UploadU16_opencv)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(DownloadU16_engine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(DownloadU16_opencv)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [] { (void)frames(); });
}
