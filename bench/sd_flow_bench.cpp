// A 4000 x 3000 RGB888 frame through the latent-diffusion flow
// (samples/config/diffusion.xml on the generated 512-pixel models: tiles with
// seam fusion, the colour fix of every tile, noise reduction and sharpening)
// beside the same frame through the flow without a network
// (samples/config/no_network.xml). The diffusion frame reports its per-tile
// split from the engine's own timers: the three networks' runs (summed over
// the sessions that run them at once), the colour fix, the transfers (uploads
// and downloads without their colour fix) and the seam fusion, and both
// report their peak resident memory.
//
// The block loop case gives every network run a 20 ms delay in the host
// runtime and runs six 512 tiles with one session and with two; the two-
// session loop should take at most 0.8 of the one-session time
// (loop_2_vs_1). The colour fix of the downloads runs on the calling thread
// beside the forward passes, so where it takes longer than a block's three
// runs it, not the sessions, sets the loop's pace (tile_colour_fix_ms).
//
// Run from the build folder so that the engine finds the host layers:
//   LD_LIBRARY_PATH=src:platform bench/sd_flow_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kdnn_host.h"
#include "kezo_log.h"
#include "kezo_prismflow_node.h"
#include "net/kezo_sd_node.h"
#include "flow_node_probe.h"

namespace {

constexpr int kWidth = bench::kFrameWidth;
constexpr int kHeight = bench::kFrameHeight;

// Sums the engine's timer lines ("<name> cost: <s> s") by name.
class Timers {
 public:
  Timers() { kezoLogHostSetSink(&Timers::sink, this); }
  ~Timers() { kezoLogHostSetSink(nullptr, nullptr); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seconds_.clear();
  }
  double get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return seconds_[name];
  }

 private:
  static void sink(int, const char* tag, const char* text, void* user) {
    if (std::strcmp(tag, "TimeProfier") != 0) return;
    const char* cut = std::strstr(text, " cost: ");
    if (cut == nullptr) return;
    auto* self = static_cast<Timers*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->seconds_[std::string(text, cut)] += std::strtod(cut + 7, nullptr);
  }
  std::mutex mutex_;
  std::map<std::string, double> seconds_;
};

struct Frame {
  std::vector<uint8_t> in, out;
  _KPrismInArg_ inArg{};
  _KPrismOutArg_ outArg{};
  Frame(const cv::Mat& rgb) : in(rgb.data, rgb.data + rgb.total() * 3), out(in.size()) {
    KImage& i = inArg.image.image;
    i.format = 2;
    i.width = rgb.cols;
    i.height = rgb.rows;
    i.data[0] = in.data();
    i.stride[0] = rgb.cols * 3;
    inArg.iso = 100;
    inArg.luxIndex = 200;
    inArg.digitalZoom = 1.0f;
    inArg.uiZoomRatio = 1.0f;
    outArg.image.image = i;
    outArg.image.image.data[0] = out.data();
    outArg.bitWidth = 8;
  }
  int run(KPrismFlowNode& flow) {
    _KPrismOutArg_ o = outArg;
    return flow.Process(&inArg, &o);
  }
};

const cv::Mat& photo(int w, int h) {
  static std::map<std::pair<int, int>, cv::Mat> cache;
  cv::Mat& m = cache[{w, h}];
  if (m.empty()) cv::cvtColor(bench::photoBGR(w, h), m, cv::COLOR_BGR2RGB);
  return m;
}

std::unique_ptr<KPrismFlowNode> makeFlow(const std::string& config) {
  const _KPrismCreateArg_ arg{config.c_str(), KEZO_MODEL_DIR};
  auto flow = std::make_unique<KPrismFlowNode>(&arg, 0);
  return flow->GetStatus() == 0 ? std::move(flow) : nullptr;
}

void runFrames(benchmark::State& state, const std::string& config, bool diffusion) {
  Timers timers;
  auto flow = makeFlow(config);
  if (flow == nullptr) {
    state.SkipWithError("the flow node was not created");
    return;
  }
  Frame frame(photo(kWidth, kHeight));
  const long start = bench::resetPeak();
  // The first frame creates the node and the GPU kernels; it is not timed.
  if (frame.run(*flow) != 0) {
    state.SkipWithError("the first frame failed");
    return;
  }
  timers.clear();
  for (auto _ : state) {
    if (frame.run(*flow) != 0) {
      state.SkipWithError("a frame failed");
      break;
    }
  }
  bench::reportPeak(state, start);
  if (!diffusion || Probe(*flow).netNode == nullptr) return;
  const double tiles = static_cast<double>(state.iterations()) * Probe(*flow).netNode->blockCount;
  const double runtime = timers.get("------vaeEncoderRunner Forward") + timers.get("------unetRunner Forward") +
                         timers.get("------vaeDecoderRunner Forward");
  const double colour = timers.get("-------KColorNode::Process");
  const double transfers = timers.get("----UpLoadImage") + timers.get("----DownLoadImage") - colour;
  state.counters["tiles"] = static_cast<double>(Probe(*flow).netNode->blockCount);
  state.counters["tile_runtime_ms"] = 1000.0 * runtime / tiles;
  state.counters["tile_colour_fix_ms"] = 1000.0 * colour / tiles;
  state.counters["tile_transfers_ms"] = 1000.0 * transfers / tiles;
  state.counters["tile_fusion_ms"] = 1000.0 * timers.get("PrismBlockFusion") / tiles;
}

void DiffusionFrame_engine(benchmark::State& state) {
  runFrames(state, std::string(KEZO_SAMPLES_DIR) + "/config/diffusion.xml", true);
}

void NoNetworkFrame_engine(benchmark::State& state) {
  runFrames(state, std::string(KEZO_SAMPLES_DIR) + "/config/no_network.xml", false);
}

// Six 512 tiles of a fixed 3 x 2 grid, colour fix on, CNR and sharpening off.
std::string blockLoopConfig(int sessions) {
  const std::string path = std::string(KEZO_BENCH_WORK_DIR) + "/sd_loop_" + std::to_string(sessions) + ".xml";
  std::ofstream out(path);
  out << "<PrismConfig><ByPass>0</ByPass><SpecialScenes use=\"1\"><NetSelectCondition><SelectType>1</SelectType>"
      << "<MinUIZoom>0</MinUIZoom><MaxUIZoom>1000</MaxUIZoom></NetSelectCondition></SpecialScenes>"
      << "<SDModule><InferenceType>7</InferenceType><sessnum>" << sessions << "</sessnum><SDInfo id=\"1\">"
      << "<Encoder>sd_encoder_512.kdnn</Encoder><Unet>sd_unet_64.kdnn</Unet><Decoder>sd_decoder_512.kdnn</Decoder>"
      << "<TimestepEmbed>timestep_embed.bin</TimestepEmbed><ProcTypeType>1</ProcTypeType><BlockXNum>3</BlockXNum>"
      << "<BlockYNum>2</BlockYNum><Overlap>8</Overlap><FusionEnable>1</FusionEnable>"
      << "<ColorFixType use=\"1\">2</ColorFixType></SDInfo></SDModule></PrismConfig>\n";
  return path;
}

// Both loops in every iteration, so that they share the machine's load.
void BlockLoopSessions(benchmark::State& state) {
  Timers timers;
  auto one = makeFlow(blockLoopConfig(1));
  auto two = makeFlow(blockLoopConfig(2));
  if (one == nullptr || two == nullptr) {
    state.SkipWithError("the flow nodes were not created");
    return;
  }
  Frame frame(photo(1488, 992));
  if (frame.run(*one) != 0 || frame.run(*two) != 0) {
    state.SkipWithError("the first frames failed");
    return;
  }
  kdnnHostSetRunDelayMs(20);
  double loops[2] = {0, 0};
  for (auto _ : state) {
    KPrismFlowNode* flows[2] = {one.get(), two.get()};
    for (int i = 0; i < 2; ++i) {
      timers.clear();
      if (frame.run(*flows[i]) != 0) {
        state.SkipWithError("a frame failed");
        break;
      }
      loops[i] += timers.get("----NetParallelProcess");
    }
  }
  kdnnHostSetRunDelayMs(0);
  const double n = static_cast<double>(state.iterations());
  state.counters["tiles"] = static_cast<double>(Probe(*two).netNode->blockCount);
  state.counters["loop_1_session_ms"] = 1000.0 * loops[0] / n;
  state.counters["loop_2_sessions_ms"] = 1000.0 * loops[1] / n;
  state.counters["loop_2_vs_1"] = loops[0] > 0 ? loops[1] / loops[0] : 0.0;
  state.counters["tile_colour_fix_ms"] = 1000.0 * timers.get("-------KColorNode::Process") / 6.0;
}

BENCHMARK(DiffusionFrame_engine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(NoNetworkFrame_engine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BlockLoopSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Each case runs at least two seconds a repetition and no peer shares its
  // name to compare against: a few repetitions.
  return bench::runBenchmarks(argc, argv, [] { (void)photo(kWidth, kHeight); }, 3);
}
