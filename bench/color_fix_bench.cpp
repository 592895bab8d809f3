// The colour node against OpenCV on tiles of 512 x 512 and 1024 x 1024 made
// from samples/astronaut.png; the network result is the tile sharpened and
// tinted. Ratios: <case>_<size>_engine / <case>_<size>_opencv, the peer always
// on one thread.
//   fix1t:   both decompositions without a pool and the clamped sum
//   fix4t:   the CPU fix as the node runs it (its four-thread pool)
//   gpu:     the GPU fix (reported, not a goal)
//   meanstd: the mean and deviation transfer
#include <map>
#include <memory>
#include <utility>

#include "bench_support.h"
#include "color/kezo_color_node.h"
#include "common/kezo_convert.h"
#include "util/memory_allocator.h"

namespace {

// Times the colour node's wavelet fix and its mean transfer against OpenCV versions built here
// from filters and matrix arithmetic. main registers each case at both sizes, and the size
// argument leads a case to its cached pair from pairOf, which the prepare step fills beforehand.
// Engine cases read the pair as KImage and peers as cv::Mat over the same memory, so both sides
// see identical pixels. The text before _engine and _opencv must stay the same within a pair,
// because the ratio report matches names by that prefix.
constexpr int kLevels = 5;

// A float RGB image in a cachable share buffer of the allocator, seen both as
// a KImage and as a cv::Mat over the same memory.
struct Tile {
  void* buffer = nullptr;
  KImage image = {};
  cv::Mat mat;
  Tile(int w, int h) {
    // Three floats a pixel and no row padding: a 512-pixel tile takes 512 * 512 * 12 = 3145728
    // bytes in rows of 6144.
    buffer = prism::MemoryAllocator::getInstance(nullptr)->allocate(w * h * 12, prism::DMA, 1, nullptr);
    kezoImageAttach(&image, w, h, kKImageFormatRGBF32, buffer);
    image.stride[0] = w * 12;
    mat = cv::Mat(h, w, CV_32FC3, buffer);
  }
  ~Tile() { prism::freeBuffer(buffer); }
  // A copy would hold the same buffer pointer, and its destructor would free the buffer a second
  // time.
  Tile(const Tile&) = delete;
  Tile& operator=(const Tile&) = delete;
};

struct Pair {
  std::unique_ptr<Tile> in, result;
};

// The input tile and the network result of one size, made once.
Pair& pairOf(int size) {
  static std::map<int, Pair> pairs;
  auto found = pairs.find(size);
  if (found != pairs.end()) return found->second;
  Pair& p = pairs[size];
  cv::Mat bgr = cv::imread(std::string(KEZO_SAMPLES_DIR) + "/astronaut.png", cv::IMREAD_COLOR);
  if (bgr.empty()) {
    std::fprintf(stderr, "cannot read astronaut.png\n");
    std::exit(1);
  }
  cv::Mat rgb, scaled, f;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::resize(rgb, scaled, cv::Size(size, size), 0, 0, cv::INTER_CUBIC);
  scaled.convertTo(f, CV_32FC3, 1.0 / 255.0);
  p.in = std::make_unique<Tile>(size, size);
  p.result = std::make_unique<Tile>(size, size);
  // Size and type already match, so copyTo fills the tile's own buffer; a mismatch would make the
  // matrix reallocate and leave the KImage behind.
  f.copyTo(p.in->mat);
  cv::Mat soft, sharp;
  cv::GaussianBlur(f, soft, cv::Size(5, 5), 1.2);
  // The weights 1.6 and -0.6 sum to 1, so flat areas only gain the 0.01 offset: a flat 0.5 becomes
  // 0.51, then about 0.551, 0.485 and 0.520 in R, G and B after the tint.
  cv::addWeighted(f, 1.6, soft, -0.6, 0.01, sharp);
  cv::multiply(sharp, cv::Scalar(1.08, 0.95, 1.02), sharp);
  cv::min(cv::max(sharp, 0.0), 1.0, p.result->mat);
  return p;
}

// ---- the OpenCV peer ----------------------------------------------------------------

void decomposeOpenCV(const cv::Mat& image, cv::Mat& high, cv::Mat& low) {
  // The clone is needed because the swap below turns cur into the next level's output, which would
  // otherwise overwrite the caller's image.
  cv::Mat cur = image.clone(), next;
  high = cv::Mat::zeros(image.size(), CV_32FC3);
  for (int level = 0; level < kLevels; ++level) {
    // The tap spacing doubles per level, 1 to 16. At level 2 the kernel has 9 entries, nonzero
    // only at 0, 4 and 8, and its weights sum to 1.
    const int r = 1 << level;
    cv::Mat k = cv::Mat::zeros(1, 2 * r + 1, CV_32F);
    k.at<float>(0) = 0.25f;
    k.at<float>(r) = 0.5f;
    k.at<float>(2 * r) = 0.25f;
    cv::sepFilter2D(cur, next, CV_32F, k, k, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    // Adding cur and subtracting its blur telescopes over the levels, so high ends as the image
    // minus the last blur, and high plus low restores the image up to rounding.
    cv::add(high, cur, high);
    cv::subtract(high, next, high);
    std::swap(cur, next);
  }
  low = cur;
}

// Joins the fine detail of the network result to the coarse colour of the input; only hr and li
// enter the sum.
void fixOpenCV(const cv::Mat& in, const cv::Mat& result, cv::Mat& dst) {
  cv::Mat hr, lr, hi, li;
  decomposeOpenCV(result, hr, lr);
  decomposeOpenCV(in, hi, li);
  cv::add(hr, li, dst);
  cv::min(cv::max(dst, 0.0), 1.0, dst);
}

void meanStdOpenCV(const cv::Mat& in, const cv::Mat& result, cv::Mat& dst) {
  cv::Scalar im, id, rm, rd;
  cv::meanStdDev(in, im, id);
  cv::meanStdDev(result, rm, rd);
  cv::Scalar ratio;
  // A flat result channel has zero deviation; the ratio 0 then avoids a division by zero and sets
  // that channel to the input's mean.
  for (int c = 0; c < 3; ++c) ratio[c] = rd[c] != 0 ? id[c] / rd[c] : 0;
  cv::subtract(result, rm, dst);
  cv::multiply(dst, ratio, dst);
  cv::add(dst, im, dst);
  cv::min(cv::max(dst, 0.0), 1.0, dst);
}

// ---- cases --------------------------------------------------------------------------

KColorNode& node() {
  static KColorNode n(nullptr, nullptr, 1);
  return n;
}

void Peer(benchmark::State& state, void (*fn)(const cv::Mat&, const cv::Mat&, cv::Mat&)) {
  cv::setNumThreads(1);
  Pair& p = pairOf(static_cast<int>(state.range(0)));
  cv::Mat dst;
  for (auto _ : state) {
    fn(p.in->mat, p.result->mat, dst);
    benchmark::DoNotOptimize(dst.data);
  }
}

void fix1t_engine(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Pair& p = pairOf(size);
  Tile h0(size, size), l0(size, size), h1(size, size), l1(size, size), dst(size, size);
  for (auto _ : state) {
    // Clearing is timed here, as the peer's zeroed matrix is; the tiles themselves are allocated
    // once, before the loop.
    std::memset(h0.buffer, 0, size_t(size) * size * 12);
    std::memset(h1.buffer, 0, size_t(size) * size * 12);
    node().WaveletDecomposition(&p.result->image, &h0.image, &l0.image, nullptr);
    node().WaveletDecomposition(&p.in->image, &h1.image, &l1.image, nullptr);
    kezoImageAddF32(&h0.image, &l1.image, &dst.image, 1, 1);
    benchmark::DoNotOptimize(dst.buffer);
  }
}

void fix4t_engine(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Pair& p = pairOf(size);
  Tile dst(size, size);
  for (auto _ : state) node().WaveletProcess(&p.in->image, &p.result->image, &dst.image);
}

void gpu_engine(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Pair& p = pairOf(size);
  Tile dst(size, size);
  for (auto _ : state) node().WaveletProcessOpt(&p.in->image, &p.result->image, &dst.image);
  // Computed from the tile size, not measured: six float RGB tiles, 18874368 bytes at 512.
  state.counters["slot_bytes"] = 6.0 * size * size * 12;
}

void meanstd_engine(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  Pair& p = pairOf(size);
  Tile dst(size, size);
  KColorNode& n = node();
  for (auto _ : state) {
    // Both measurements go into the node's fields before the transfer, whose arguments carry only
    // the result tile and the output.
    n.ComputeMeanStd(&p.in->image, n.inputDeviation, n.inputMean);
    n.ComputeMeanStd(&p.result->image, n.resultDeviation, n.resultMean);
    n.MeanStdTransfer(&p.result->image, &dst.image);
  }
}

void fix1t_opencv(benchmark::State& state) { Peer(state, fixOpenCV); }
void fix4t_opencv(benchmark::State& state) { Peer(state, fixOpenCV); }
void gpu_opencv(benchmark::State& state) { Peer(state, fixOpenCV); }
void meanstd_opencv(benchmark::State& state) { Peer(state, meanStdOpenCV); }

}  // namespace

int main(int argc, char** argv) {
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> cases[] = {
      {"fix1t_%d_engine", fix1t_engine}, {"fix1t_%d_opencv", fix1t_opencv}, {"fix4t_%d_engine", fix4t_engine},
      {"fix4t_%d_opencv", fix4t_opencv}, {"gpu_%d_engine", gpu_engine},     {"gpu_%d_opencv", gpu_opencv},
      {"meanstd_%d_engine", meanstd_engine}, {"meanstd_%d_opencv", meanstd_opencv}};
  for (int size : {512, 1024})
    for (const auto& [pattern, fn] : cases) {
      char name[64];
      std::snprintf(name, sizeof(name), pattern, size);
      // The size is both in the name, giving prefixes such as fix1t_512_, and in Arg, where the
      // case reads it through state.range(0).
      benchmark::RegisterBenchmark(name, fn)->Arg(size)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  return bench::runBenchmarks(argc, argv, [] {
    pairOf(512);
    pairOf(1024);
  });
}
