// The tiled base node's own work on a 4000 x 3000 float RGB frame in 512-pixel
// tiles with an overlap of 16 and seam fusion, through a network that costs
// nothing (its result is its input): cutting each tile into its ring, saving
// its overlap bands, placing its work region and blending the seams. Beside it
// the same cut, place and blend in OpenCV (ROI copyTo, and a linear blend of
// the bands with addWeighted) on 8 threads. A second case gives the network a
// 20 ms forward on 2 sessions and reports the block loop against
// 1.1 x ceil(n / 2) x 20 ms. Peak memory of the first frame is reported
// against the rings plus the fusion buffer: the resident memory at the last
// download of the first frame, beyond that before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/kezo_block_node.h"
#include "bench_support.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"
#include "util/opencl_symbols.h"

namespace {

constexpr int kTile = 512;
constexpr int kOverlap = 16;

struct Frame {
  prism::DmaBuffer in;
  prism::DmaBuffer out;
  KImage inImage{};
  KImage outImage{};
};

KImage floatImage(void* data, int w, int h, int stride) {
  KImage image{};
  image.format = kKImageFormatRGBF32;
  image.width = w;
  image.height = h;
  image.data[0] = data;
  image.stride[0] = stride;
  return image;
}

const cv::Mat& photo() {
  static cv::Mat* mat = [] {
    cv::Mat rgb;
    cv::cvtColor(bench::photoBGR(), rgb, cv::COLOR_BGR2RGB);
    auto* f = new cv::Mat;
    rgb.convertTo(*f, CV_32FC3, 1.0 / 255.0);
    return f;
  }();
  return *mat;
}

Frame& frame() {
  static Frame* f = [] {
    auto* fr = new Frame;
    const cv::Mat& p = photo();
    const int64_t bytes = int64_t{p.cols} * p.rows * 12;
    fr->in = prism::allocateDmaBuffer(bytes);
    fr->out = prism::allocateDmaBuffer(bytes);
    std::memcpy(fr->in.get(), p.data, static_cast<size_t>(bytes));
    std::memset(fr->out.get(), 0, static_cast<size_t>(bytes));
    fr->inImage = floatImage(fr->in.get(), p.cols, p.rows, p.cols * 12);
    fr->outImage = floatImage(fr->out.get(), p.cols, p.rows, p.cols * 12);
    return fr;
  }();
  return *f;
}

// Identity network: a block's result is its ring.
class BenchNode : public KBlockNode {
 public:
  BenchNode(int sessions, int forwardMs) : forwardMs_(forwardMs) {
    tag = "bench";
    modelName = "bench";
    sessionCount = sessions;
    ringFlag = 1;
    inTensor = outTensor = {kTile, kTile, 3, 8};
  }
  void DumpBlockInput(KImage*, int, int, int) override {}
  void DumpBlockOutput(KImage*, int, int, int) override {}
  int BackupImage(KImage*, int, int, int, int) override {
    backupImage = frame().inImage;
    netOutImage = frame().outImage;
    return 0;
  }
  int InitResource(KImage*, KImageEx*) override {
    InitBlockHandles(&backupImage, &netOutImage, kTile, kTile, kTile, kTile, kOverlap, logLevel);
    blockMode = inHandle.blockNumX * inHandle.blockNumY >= 2 ? 1 : 0;
    fusionFlag = 1;
    return 0;
  }
  int UpLoadImage(KImage* backup, KImage* ring, TileKitBlock* block, int, int, int) override {
    KImage view = floatImage(static_cast<char*>(backup->data[0]) + block->offsetIn, kTile, kTile, backup->stride[0]);
    copy(&view, ring, block->offsetIn, 0);
    return 0;
  }
  int Forward(int) override {
    if (forwardMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(forwardMs_));
    return 0;
  }
  int DownLoadImage(KImage* netOut, KImage* ring, TileKitBlock* block, _KBlockPrcInfo_* info) override {
    GetOverlapRoiInfo(ring, block, inHandle.blockNumX, inHandle.blockNumY, info);
    KImage src = floatImage(static_cast<char*>(ring->data[0]) + block->innerBlockOffset, block->workW, block->workH,
                            ring->stride[0]);
    KImage dst = floatImage(static_cast<char*>(netOut->data[0]) + block->offsetOut, block->workW, block->workH,
                            netOut->stride[0]);
    copy(&src, &dst, block->innerBlockOffset, block->offsetOut);
    // The last download still holds every ring and the fusion buffer.
    if (info->index + 1 == blockCount) lastDownloadMB = std::max(lastDownloadMB, bench::statusKiB("VmRSS:") / 1024.0);
    return 0;
  }
  int PostImage(KImageEx*) override { return 0; }
  int UnInit() override { return 0; }
  int NetParallelProcess(std::vector<_KBlockPrcInfo_> infos) override {
    const auto start = std::chrono::steady_clock::now();
    const int r = KBlockNode::NetParallelProcess(std::move(infos));
    loopMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return r;
  }
  double loopMs = 0;
  double lastDownloadMB = 0;

 private:
  // The GPU copy, or row copies when its arguments are refused.
  void copy(KImage* src, KImage* dst, int srcOffset, int dstOffset) {
    if (clImageCopyF32toF32_C3(src, dst, srcOffset, dstOffset, 1) == 0) return;
    for (int y = 0; y < src->height; ++y) {
      std::memcpy(static_cast<char*>(dst->data[0]) + int64_t{y} * dst->stride[0],
                  static_cast<char*>(src->data[0]) + int64_t{y} * src->stride[0], static_cast<size_t>(src->width) * 12);
    }
  }
  int forwardMs_;
};


void runEngine(benchmark::State& state, int sessions, int forwardMs) {
  Frame& f = frame();
  BenchNode node(sessions, forwardMs);
  KImageEx out{};
  out.image = f.outImage;
  const double before = bench::statusKiB("VmRSS:") / 1024.0;
  if (node.Process(&f.inImage, &out, 0, 1, out.image.width, out.image.height) != 0) {
    state.SkipWithError("frame failed");
    return;
  }
  const double growth = node.lastDownloadMB - before;
  double loop = 0;
  for (auto _ : state) {
    node.Process(&f.inImage, &out, 0, 1, out.image.width, out.image.height);
    loop += node.loopMs;
  }
  const int n = node.blockCount;
  state.counters["blocks"] = n;
  state.counters["loop_ms"] = loop / static_cast<double>(state.iterations());
  if (forwardMs > 0) {
    const double bound = 1.1 * std::ceil(n / 2.0) * forwardMs;
    state.counters["loop_bound_ms"] = bound;
    state.counters["loop_over_bound"] = state.counters["loop_ms"] / bound;
  } else {
    const double rings = 4.0 * kTile * kTile * 12 / (1024.0 * 1024.0);
    state.counters["frame_growth_MB"] = growth;
    state.counters["rings_fusion_MB"] = rings + node.fusionTotalBytes / (1024.0 * 1024.0);
  }
}

void Tiling_engine(benchmark::State& state) { runEngine(state, 2, 0); }

// The same with the copy kernel's arguments refused, so the node copies rows on the CPU.
void Tiling_engineCpuCopy(benchmark::State& state) {
  prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("clImageCopyF32toF32_C3", CL_INVALID_ARG_VALUE);
  runEngine(state, 2, 0);
  prism::opencl::getOpenclSymbols().setKernelArgFailureForTest("", CL_SUCCESS);
}

// The same grid, cut, placed and blended with OpenCV on 8 threads: tile by
// tile as the node's loop goes, or (tilesParallel) the tiles spread over the
// threads with parallel_for_.
void runOpencv(benchmark::State& state, bool tilesParallel) {
  cv::setNumThreads(8);
  const cv::Mat& in = photo();
  cv::Mat out(in.size(), CV_32FC3, cv::Scalar::all(0));
  TileKitHandle* grid = new TileKitHandle{};
  const TileKitParams p = {in.cols, in.rows, in.cols * 12, in.cols * 12, 3, kTile - 2 * kOverlap, kTile - 2 * kOverlap,
                           kOverlap, kOverlap, 4, 1, 4, 1, 4, 1};
  TileKitInit(grid, &p);
  const int nx = grid->blockNumX, ny = grid->blockNumY, ov = grid->deltaX;
  struct Tile {
    cv::Rect in, work, inner;
    cv::Mat top, left, right, bottom;
  };
  std::vector<Tile> tiles(static_cast<size_t>(nx * ny));
  for (int r = 0; r < ny; ++r) {
    for (int c = 0; c < nx; ++c) {
      const TileKitBlock& b = grid->blocks[r * nx + c];
      Tile& t = tiles[static_cast<size_t>(r * nx + c)];
      const int ix = (b.offsetIn % b.strideIn) / 12, iy = b.offsetIn / b.strideIn;
      const int ox = (b.offsetOut % b.strideOut) / 12, oy = b.offsetOut / b.strideOut;
      const int kx = (b.innerBlockOffset % (b.w * 12)) / 12, ky = b.innerBlockOffset / (b.w * 12);
      t.in = cv::Rect(ix, iy, b.w, b.h);
      t.work = cv::Rect(ox, oy, b.workW, b.workH);
      t.inner = cv::Rect(kx, ky, b.workW, b.workH);
    }
  }
  std::vector<float> weights(static_cast<size_t>(ov));
  for (int i = 0; i < ov; ++i) weights[static_cast<size_t>(i)] = 1.0f - 0.5f * static_cast<float>(i + 1) / ov;
  auto over = [&](const std::function<void(const cv::Range&)>& body) {
    if (tilesParallel) {
      cv::parallel_for_(cv::Range(0, nx * ny), body);
    } else {
      body(cv::Range(0, nx * ny));
    }
  };
  for (auto _ : state) {
    over([&](const cv::Range& range) {
      cv::Mat tile;
      for (int k = range.start; k < range.end; ++k) {
        Tile& t = tiles[static_cast<size_t>(k)];
        const int r = k / nx, c = k % nx;
        in(t.in).copyTo(tile);
        const cv::Rect& w = t.inner;
        if (r != 0) tile(cv::Rect(w.x, w.y - ov, w.width, ov)).copyTo(t.top);
        if (c != 0) tile(cv::Rect(w.x - ov, w.y, ov, w.height)).copyTo(t.left);
        if (c + 1 != nx) tile(cv::Rect(w.x + w.width, w.y, ov, w.height)).copyTo(t.right);
        if (r + 1 != ny) tile(cv::Rect(w.x, w.y + w.height, w.width, ov)).copyTo(t.bottom);
        tile(w).copyTo(out(t.work));
      }
    });
    // Vertical seams, then horizontal ones: each pass writes disjoint pixels.
    for (int pass = 0; pass < 2; ++pass) {
      over([&](const cv::Range& range) {
        for (int k = range.start; k < range.end; ++k) {
          const Tile& t = tiles[static_cast<size_t>(k)];
          const int r = k / nx, c = k % nx;
          const cv::Rect& w = t.work;
          for (int i = 0; i < ov; ++i) {
            const double wt = weights[static_cast<size_t>(i)];
            if (pass == 0 && c != 0) {
              cv::Mat dst = out(cv::Rect(w.x - ov + i, w.y, 1, w.height));
              cv::addWeighted(dst, wt, t.left.col(i), 1.0 - wt, 0.0, dst);
            }
            if (pass == 0 && c + 1 != nx) {
              cv::Mat dst = out(cv::Rect(w.x + w.width + i, w.y, 1, w.height));
              cv::addWeighted(dst, wt, t.right.col(i), 1.0 - wt, 0.0, dst);
            }
            if (pass == 1 && r != 0) {
              cv::Mat dst = out(cv::Rect(w.x, w.y - ov + i, w.width, 1));
              cv::addWeighted(dst, wt, t.top.row(i), 1.0 - wt, 0.0, dst);
            }
            if (pass == 1 && r + 1 != ny) {
              cv::Mat dst = out(cv::Rect(w.x, w.y + w.height + i, w.width, 1));
              cv::addWeighted(dst, wt, t.bottom.row(i), 1.0 - wt, 0.0, dst);
            }
          }
        }
      });
    }
    benchmark::DoNotOptimize(out.data);
  }
  delete grid;
}

void Tiling_opencv(benchmark::State& state) { runOpencv(state, false); }
void Tiling_opencvTilesParallel(benchmark::State& state) { runOpencv(state, true); }

void Forward20ms_engine(benchmark::State& state) { runEngine(state, 2, 20); }

BENCHMARK(Tiling_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Tiling_engineCpuCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Tiling_opencv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Tiling_opencvTilesParallel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Forward20ms_engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [] {
    prism::opencl::getGlobalOpenclContext("")->createKernel("TalaPrism", "clImageCopyF32toF32_C3");
    frame();
  });
}
