// The whole GAN frame through the flow node: ESRGAN-slim x2 with float
// tensors in 512 tiles (overlap 8, seam fusion, two sessions), 1000 x 1000 in
// (a 2 x 2 grid), 2000 x 2000 RGB888 out. Beside it the same network untiled through the
// runtime on one tensor of the whole image, and the forwards alone of the
// frame's tiles on the node's two sessions, so that the time outside the
// forwards is the frame's time less theirs. The sample configuration's frame
// (colour fix and impulse-noise filter on) is measured the same way. Threads come from
// OMP_NUM_THREADS (run at 1 and at 8). Each case reports ms per input
// megapixel and the process's peak resident memory while it ran (peak_rss_MiB)
// and its rise above the case's start (peak_rise_MiB). OpenCV's dnn module
// runs the same network on the whole image as what a user would otherwise
// pick.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "esrgan_opencv.h"
#include "gan_models.h"
#include "kezo_prismflow_node.h"
#include "net/kezo_kdnn_runner.h"

namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 1000;
constexpr double kMegapixels = kWidth * kHeight / 1e6;
const std::string kWork = KEZO_BENCH_WORK_DIR;

void report(benchmark::State& state, long startKiB) {
  state.counters["ms_per_MP"] =
      benchmark::Counter(kMegapixels / 1e3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  bench::reportPeak(state, startKiB);
}

std::vector<uint8_t>& photoRgb() {
  static std::vector<uint8_t> rgb = [] {
    cv::Mat mat;
    cv::cvtColor(bench::photoBGR(kWidth, kHeight), mat, cv::COLOR_BGR2RGB);
    return std::vector<uint8_t>(mat.data, mat.data + mat.total() * 3);
  }();
  return rgb;
}

// Frames of the photograph through a flow node of configuration `xml`.
void runFrames(benchmark::State& state, const std::string& xml) {
  const long start = bench::resetPeak();
  const _KPrismCreateArg_ arg{xml.c_str(), KEZO_MODEL_DIR};
  KPrismFlowNode node(&arg, 0);
  std::vector<uint8_t>& src = photoRgb();
  std::vector<uint8_t> dst(static_cast<size_t>(4) * kWidth * kHeight * 3);
  auto frame = [&] {
    _KPrismInArg_ in{};
    kezoImageAttach(&in.image.image, kWidth, kHeight, kKImageFormatRGB888, src.data());
    in.iso = 100;
    in.luxIndex = 200;
    in.digitalZoom = 1.0f;
    in.uiZoomRatio = 1.0f;
    _KPrismOutArg_ out{};
    kezoImageAttach(&out.image.image, 2 * kWidth, 2 * kHeight, kKImageFormatRGB888, dst.data());
    return node.Process(&in, &out);
  };
  // The first frame builds the kernel program and loads the network.
  if (frame() != 0) return state.SkipWithError("the frame failed");
  for (auto _ : state) {
    if (frame() != 0) state.SkipWithError("the frame failed");
  }
  report(state, start);
}

void BM_ganFrame_engine(benchmark::State& state) {
  const std::string xml = kWork + "/gan_frame_bench.xml";
  std::ofstream(xml) << "<PrismConfig><SpecialScenes use=\"1\"><NetSelectCondition><SelectType>2</SelectType>"
                        "<MinUIZoom>0</MinUIZoom><MaxUIZoom>1000</MaxUIZoom></NetSelectCondition></SpecialScenes>"
                        "<GanModule><sessnum>2</sessnum><GanInfo><Gan>esrgan_slim_x2_512_f32.kdnn</Gan>"
                        "<InputMax>255</InputMax><OutputMin>0</OutputMin><OutputMax>255</OutputMax>"
                        "<Overlap>8</Overlap><FusionEnable>1</FusionEnable></GanInfo></GanModule></PrismConfig>";
  runFrames(state, xml);
}

// The sample configuration as it ships: 128-pixel tiles with the colour fix of
// every tile and the impulse-noise filter of the frame.
void BM_ganSampleFrame_engine(benchmark::State& state) {
  runFrames(state, std::string(KEZO_SAMPLES_DIR) + "/config/gan_x2.xml");
}

// One runner of `path` with host tensors for `sessions` sessions.
struct Network {
  KDNNRunner runner;
  std::vector<std::vector<float>> inputs, outputs;
  Network(const std::string& path, int sessions, size_t inFloats, size_t outFloats)
      : runner(path, 7, sessions, 100, 1, 0),
        inputs(sessions, std::vector<float>(inFloats, 128.0f)),
        outputs(sessions, std::vector<float>(outFloats)) {
    ok = runner.init(nullptr, -1, 0, 0, 0, 1) == 0;
  }
  int run(int session) {
    return runner.runHost({inputs[session].data()}, {outputs[session].data()}, session);
  }
  bool ok = false;
};

void BM_ganFrame_untiled(benchmark::State& state) {
  const long start = bench::resetPeak();
  const std::string path = kWork + "/esrgan_x2_whole_bench.kdnn";
  if (!gantest::writeEsrgan(KEZO_ESRGAN_DIR, path, kWidth, kHeight, 2)) return state.SkipWithError("no ESRGAN files");
  Network net(path, 1, size_t{3} * kWidth * kHeight, size_t{12} * kWidth * kHeight);
  if (!net.ok) return state.SkipWithError("the network did not load");
  for (auto _ : state) net.run(0);
  report(state, start);
}

void BM_ganFrame_opencvDnn(benchmark::State& state) {
  const long start = bench::resetPeak();
  cv::setNumThreads(std::max(1, std::atoi(std::getenv("OMP_NUM_THREADS") ? std::getenv("OMP_NUM_THREADS") : "8")));
  cv::dnn::Net net = bench::openCvEsrgan();
  cv::Mat image(kHeight, kWidth, CV_8UC3, photoRgb().data());
  const cv::Mat blob = cv::dnn::blobFromImage(image, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
  net.setInput(blob);
  cv::Mat out = net.forward();
  if (out.dims != 4 || out.size[2] != 2 * kHeight || out.size[3] != 2 * kWidth) {
    return state.SkipWithError("unexpected OpenCV output shape");
  }
  for (auto _ : state) {
    net.setInput(blob);
    out = net.forward();
  }
  // The network's output against the input photograph, nearest x2: a sanity figure.
  double diff = 0;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 2 * kHeight; y += 4)
      for (int x = 0; x < 2 * kWidth; x += 4)
        diff += std::abs(out.ptr<float>(0, c, y)[x] - image.at<cv::Vec3b>(y / 2, x / 2)[c]);
  state.counters["mean_abs_vs_input"] = diff / (3.0 * (kHeight / 2) * (kWidth / 2));
  report(state, start);
}

// The forwards alone of a frame's `tiles` tiles of `side` pixels on two sessions.
void runTileForwards(benchmark::State& state, const std::string& model, int side, int tiles) {
  const long start = bench::resetPeak();
  const size_t pixels = size_t{1} * side * side;
  Network net(std::string(KEZO_MODEL_DIR) + "/" + model, 2, 3 * pixels, 12 * pixels);
  if (!net.ok) return state.SkipWithError("the network did not load");
  for (auto _ : state) {
    std::thread second([&] {
      for (int k = 1; k < tiles; k += 2) net.run(1);
    });
    for (int k = 0; k < tiles; k += 2) net.run(0);
    second.join();
  }
  report(state, start);
}

// The frame's 2 x 2 tiles of 512 (496-pixel work regions over 1000 x 1000).
void BM_ganFrame_tileForwards(benchmark::State& state) {
  runTileForwards(state, "esrgan_slim_x2_512_f32.kdnn", 512, 4);
}

// The sample frame's 9 x 9 tiles of 128 (112-pixel work regions over 1000 x 1000).
void BM_ganSampleFrame_tileForwards(benchmark::State& state) {
  runTileForwards(state, "esrgan_slim_x2_128_f32.kdnn", 128, 81);
}

BENCHMARK(BM_ganFrame_engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ganFrame_untiled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ganFrame_opencvDnn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ganFrame_tileForwards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ganSampleFrame_engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ganSampleFrame_tileForwards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [] { photoRgb(); }, 1);
}
