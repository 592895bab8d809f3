// ESRGAN-slim x2 on a 512 x 512 tile: the host runtime (the engine's network
// runtime on this machine) against oneDNN's rate on the network's largest
// layer run alone, the limit a layer-by-layer runtime can reach, and against
// the same network built through OpenCV's dnn module from the same weights.
#include <benchmark/benchmark.h>
#include "kdnn_omp.h"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <oneapi/dnnl/dnnl.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "esrgan_opencv.h"
#include "kdnn.h"
#include "kdnn_model.h"

namespace {
// Compares speeds by turning times into floating-point operations per second, with the counts
// taken from the parsed model's convolutions. The runtime and OpenCV cases run the whole network
// on the same synthetic tile, while the oneDNN case runs just the costliest convolution. Reporter
// collects the times as the runs finish, and main prints the ratios from them afterwards. The
// benchmark names and thread arguments therefore have to agree with the strings that summary()
// looks up.
constexpr int kTile = 512;
const std::string kModel = std::string(KEZO_MODEL_DIR) + "/esrgan_slim_x2_512_f32.kdnn";

// Parsed once and shared; a parse failure ends the process, so callers need no null check.
std::shared_ptr<const kdnn::Model> model() {
  static std::shared_ptr<const kdnn::Model> m = [] {
    const std::string bytes = bench::readWhole(kModel);
    std::string error;
    auto parsed = kdnn::parseModel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &error);
    if (parsed == nullptr) {
      std::fprintf(stderr, "%s: %s\n", kModel.c_str(), error.c_str());
      std::exit(1);
    }
    return parsed;
  }();
  return m;
}

// Two operations, a multiply and an add, per weight and output value; bias is not counted. A 3 x 3
// layer from 32 to 32 channels with a 512 x 512 output gives about 4.83e9. The leading 2.0 keeps
// the whole product in double, where int would overflow.
double convFlops(const kdnn::Model& m, const kdnn::Layer& l) {
  const kdnn::Shape& in = m.values[l.inputs[0]];
  const kdnn::Shape& out = m.values[l.output];
  return 2.0 * out.h * out.w * out.c * in.c * l.kh * l.kw;
}

// Other layers add no operations though their time is measured, which lowers the network's rate
// against a lone convolution.
double networkFlops() {
  double total = 0;
  for (const kdnn::Layer& l : model()->layers)
    if (l.op == kdnn::Op::Conv) total += convFlops(*model(), l);
  return total;
}

// The first layer wins a tie. The model must hold at least one convolution, as the pointer is
// dereferenced at the end.
const kdnn::Layer& largestLayer() {
  const kdnn::Layer* best = nullptr;
  for (const kdnn::Layer& l : model()->layers)
    if (l.op == kdnn::Op::Conv && (best == nullptr || convFlops(*model(), l) > convFlops(*model(), *best))) best = &l;
  return *best;
}

// Repeatable values from 0 to 255 with the three channels interleaved. The multiplier is 177
// modulo 256, so the tile begins 0, 177, 98; being odd, it yields each value once in every 256
// entries.
std::vector<float> tile() {
  std::vector<float> v(kTile * kTile * 3);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 2654435761u) % 256);
  return v;
}

struct Session {
  kdnn_net net;
  kdnn_session session;
  kdnn_tensor in, out;
  // Both buffers are initialised before the constructor body runs, so their addresses are ready
  // for the tensors.
  std::vector<float> input = tile();
  // Twice the tile in each direction: 1024 * 1024 * 3 = 3,145,728 floats.
  std::vector<float> output = std::vector<float>(4 * kTile * kTile * 3);
  explicit Session(int threads) {
    net = kdnnNetCreate();
    kdnnNetSetThreadsNum(net, threads);
    kdnnNetSetAllocateOutput(net, false);
    if (kdnnNetLoadModelFromPath(net, kModel.c_str()) != 0) std::exit(1);
    session = kdnnNetCreateSession(net, "default0");
    kdnnSessionWarmup(session);
    // Comes after the session has been created and warmed up; keep this order.
    kdnnNetUnloadModel(net);
    in = kdnnTensorCreate(1, kTile, kTile, 3, 1, 8, false);
    out = kdnnTensorCreate(1, 2 * kTile, 2 * kTile, 3, 1, 8, false);
    kdnnTensorSetHostBuffer(in, input.data(), input.size() * 4);
    kdnnTensorSetHostBuffer(out, output.data(), output.size() * 4);
  }
  // The tensors go before the net, and the host vectors are freed only after this body, so they
  // outlast both.
  ~Session() {
    kdnnTensorDestroy(in);
    kdnnTensorDestroy(out);
    kdnnNetDestroy(net);
  }
  void run() {
    // Both tensors are handed over before each run, the output one too, because the net was told
    // not to allocate its output.
    kdnnTensorUpload(kdnnSessionGetInputTensorByIndex(session, 0), in);
    kdnnTensorUpload(kdnnSessionGetOutputTensorByIndex(session, 0), out);
    if (kdnnSessionRun(session) != 0) std::exit(1);
  }
};

// The peak resident memory of loading and running one session.
void SessionMemory(benchmark::State& state) {
  // Taken before the session exists so that loading counts; the model parsed by main is already in
  // memory by then.
  const long start = bench::resetPeak();
  for (auto _ : state) {
    Session s(8);
    s.run();
  }
  bench::reportPeak(state, start);
}
BENCHMARK(SessionMemory)->Name("esrgan_x2_512_session_memory")->Iterations(1)->Unit(benchmark::kMillisecond);

void Runtime(benchmark::State& state) {
  Session s(static_cast<int>(state.range(0)));
  // An untimed run keeps first-run costs out of the loop.
  s.run();
  for (auto _ : state) s.run();
  state.counters["FLOP/s"] = benchmark::Counter(networkFlops(), benchmark::Counter::kIsIterationInvariantRate);
}

void LargestLayer(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int saved = omp_get_max_threads();
  // Set before the primitive is created, so that oneDNN's choice of implementation and the
  // execution see the same thread count.
  omp_set_num_threads(threads);
  using dnnl::memory;
  const kdnn::Layer& l = largestLayer();
  const kdnn::Shape in = model()->values[l.inputs[0]], out = model()->values[l.output];
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  // oneDNN picks every layout itself: its best case for this layer.
  const memory::desc src({1, in.c, in.h, in.w}, memory::data_type::f32, memory::format_tag::any);
  const memory::desc dst({1, out.c, out.h, out.w}, memory::data_type::f32, memory::format_tag::any);
  const memory::desc weights({out.c, in.c, l.kh, l.kw}, memory::data_type::f32, memory::format_tag::any);
  const memory::desc bias({out.c}, memory::data_type::f32, memory::format_tag::a);
  dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src,
                                    weights, bias, dst, {1, 1}, {l.padTop, l.padLeft}, {l.padBottom, l.padRight});
  dnnl::convolution_forward::primitive_desc pd(d, engine);
  // Made from the layouts the descriptor chose, with no weights or pixels copied in: only the time
  // matters and the result is not read.
  memory s(pd.src_desc(), engine), w(pd.weights_desc(), engine), b(pd.bias_desc(), engine), o(pd.dst_desc(), engine);
  dnnl::convolution_forward conv(pd);
  const std::unordered_map<int, memory> args{{DNNL_ARG_SRC, s}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_BIAS, b},
                                             {DNNL_ARG_DST, o}};
  conv.execute(stream, args);
  // Execution may be asynchronous, so the time is complete only after the wait.
  stream.wait();
  for (auto _ : state) {
    conv.execute(stream, args);
    stream.wait();
  }
  state.counters["FLOP/s"] =
      benchmark::Counter(convFlops(*model(), l), benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(l.name + " " + pd.impl_info_str());
  omp_set_num_threads(saved);
}

void OpenCv(benchmark::State& state) {
  cv::setNumThreads(static_cast<int>(state.range(0)));
  cv::dnn::Net net = bench::openCvEsrgan();
  const std::vector<float> in = tile();
  cv::Mat blob(std::vector<int>{1, 3, kTile, kTile}, CV_32F);
  // Interleaved to planar: channel 1 of pixel 2 moves from index 7 to 262146.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < kTile * kTile; ++i) blob.ptr<float>()[c * kTile * kTile + i] = in[i * 3 + c];
  net.setInput(blob);
  net.forward();
  for (auto _ : state) {
    net.setInput(blob);
    benchmark::DoNotOptimize(net.forward());
  }
  state.counters["FLOP/s"] = benchmark::Counter(networkFlops(), benchmark::Counter::kIsIterationInvariantRate);
  // A negative count returns OpenCV to its default number of threads.
  cv::setNumThreads(-1);
}

// The arguments become part of the run names, as in esrgan_x2_512_engine/8/real_time.
void threads(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime(); }
BENCHMARK(Runtime)->Name("esrgan_x2_512_engine")->Apply(threads);
BENCHMARK(LargestLayer)->Name("esrgan_x2_512_largest_layer_onednn")->Apply(threads);
BENCHMARK(OpenCv)->Name("esrgan_x2_512_opencv")->Apply(threads);

// Keeps each run's time; prints the runtime's share of the layer's rate and
// the time ratio to OpenCV per thread count.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Skips failed runs and aggregates such as means; with repetitions the last one's time stays.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) times_[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void summary() const {
    for (const char* t : {"1", "8"}) {
      const std::string suffix = std::string("/") + t + "/real_time";
      auto find = [&](const std::string& name) {
        auto it = times_.find(name + suffix);
        // Zero marks a run that was filtered out or failed, and the ratios that need it are not
        // printed.
        return it == times_.end() ? 0.0 : it->second;
      };
      const double engine = find("esrgan_x2_512_engine"), layer = find("esrgan_x2_512_largest_layer_onednn"),
                   opencv = find("esrgan_x2_512_opencv");
      // Both times are in milliseconds, so the unit cancels. For example, 10e9 operations in 50 ms
      // against 2e9 in 5 ms gives 0.5.
      if (engine > 0 && layer > 0)
        std::printf("threads %s: runtime rate / largest layer's oneDNN rate = %.3f\n", t,
                    (networkFlops() / engine) / (convFlops(*model(), largestLayer()) / layer));
      if (engine > 0 && opencv > 0)
        std::printf("threads %s: ratio esrgan_x2_512_engine / esrgan_x2_512_opencv = %.3f\n", t, engine / opencv);
    }
  }

 private:
  std::map<std::string, double> times_;
};
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Loads the model up front, so a bad file ends the program before a benchmark starts and parsing
  // stays out of the timings.
  model();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
