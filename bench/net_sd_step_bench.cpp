// The diffusion step's CPU loops on a 64 x 64 x 4 latent and a 512 x 512 RGB
// decoder output: the engine's vector loops, their scalar twins and the same
// arithmetic through OpenCV, single-threaded. The ratio lines compare each
// engine loop with the others (above 1: the engine is slower).
#include <random>
#include <vector>

#include "bench_support.h"
#include "net/kezo_sd_step.h"

namespace sd = prism::sd;

namespace {

// One group is one latent position: 8 encoder floats in (4 means, then 4 log-variances) and 4
// latent floats out, so the encoder buffer holds 32768 floats and the latent 16384.
constexpr int kGroups = 64 * 64;
constexpr int kDecoderCount = 512 * 512 * 3;
constexpr float kLo = -1.0f, kHi = 1.0f;
// A code q stands for (q - 32768) / 16384, so 0 to 65535 spans -2 to just under 2. That is wider
// than kLo to kHi, so the 16-bit clip meets values beyond both limits.
const sd::Quant kQuant{32768, 1.0f / 16384};

struct Data {
  std::vector<float> encoder, latent, decoder, result;
  std::vector<uint16_t> decoder16;
};

// Built once, on the first call, from a fixed seed, so the engine, scalar and OpenCV forms of a
// loop read identical input.
const Data& data() {
  static const Data d = [] {
    Data x;
    std::mt19937 rng(7);
    // A third of the value range lies outside -1 to 1, which gives the float clip work at both
    // ends. The log-variances stay well inside the -30 to 20 clamp of the draw, so that clamp
    // costs time but changes nothing.
    std::uniform_real_distribution<float> value(-1.5f, 1.5f), logVar(-8.0f, 2.0f);
    x.encoder.resize(8 * kGroups);
    for (int g = 0; g < kGroups; ++g) {
      for (int k = 0; k < 4; ++k) {
        x.encoder[8 * g + k] = value(rng);
        x.encoder[8 * g + 4 + k] = logVar(rng);
      }
    }
    x.latent.resize(4 * kGroups);
    x.decoder.resize(kDecoderCount);
    x.decoder16.resize(kDecoderCount);
    for (int i = 0; i < kDecoderCount; ++i) {
      x.decoder[i] = value(rng);
      // The cast keeps the low 16 bits of the generator's 32-bit output, so the whole code range
      // occurs.
      x.decoder16[i] = static_cast<uint16_t>(rng());
    }
    x.result.resize(kDecoderCount);
    return x;
  }();
  return d;
}

void Draw_engine(benchmark::State& state) {
  Data& d = const_cast<Data&>(data());
  for (auto _ : state) {
    sd::drawLatentF32(d.encoder.data(), sd::GetSdNoiseTable(), d.latent.data(), kGroups);
    benchmark::DoNotOptimize(d.latent.data());
  }
}

void Draw_scalar(benchmark::State& state) {
  Data& d = const_cast<Data&>(data());
  for (auto _ : state) {
    sd::drawLatentF32Scalar(d.encoder.data(), sd::GetSdNoiseTable(), d.latent.data(), kGroups);
    benchmark::DoNotOptimize(d.latent.data());
  }
}

void Draw_opencv(benchmark::State& state) {
  Data& d = const_cast<Data&>(data());
  // Means and log-variances as two 4-column views of the 8-channel rows.
  const cv::Mat mean(kGroups, 4, CV_32F, d.encoder.data(), 8 * sizeof(float));
  // Starting 4 floats in, the last row still ends exactly at the buffer's end: 4 + 8 * 4095 + 4 =
  // 32768.
  const cv::Mat logVar(kGroups, 4, CV_32F, d.encoder.data() + 4, 8 * sizeof(float));
  const cv::Mat noise(kGroups, 4, CV_32F, const_cast<float*>(sd::GetSdNoiseTable()));
  // The header wraps d.latent; as its size and type already match the result, cv::add writes into
  // that buffer instead of allocating a new one.
  cv::Mat latent(kGroups, 4, CV_32F, d.latent.data()), t;
  for (auto _ : state) {
    cv::min(cv::max(logVar, -30.0), 20.0, t);
    // Halving before the exponential turns a log-variance into a standard deviation: 2 becomes
    // exp(1), about 2.72, which then scales the noise.
    t *= 0.5;
    cv::exp(t, t);
    cv::multiply(t, noise, t);
    cv::add(t, mean, latent);
    benchmark::DoNotOptimize(d.latent.data());
  }
}

void ClipF32_engine(benchmark::State& state) {
  Data& d = const_cast<Data&>(data());
  for (auto _ : state) {
    sd::clipF32(d.decoder.data(), d.result.data(), kDecoderCount, kLo, kHi);
    benchmark::DoNotOptimize(d.result.data());
  }
}

void ClipF32_scalar(benchmark::State& state) {
  Data& d = const_cast<Data&>(data());
  for (auto _ : state) {
    sd::clipF32Scalar(d.decoder.data(), d.result.data(), kDecoderCount, kLo, kHi);
    benchmark::DoNotOptimize(d.result.data());
  }
}

void ClipF32_opencv(benchmark::State& state) {
  Data& d = const_cast<Data&>(data());
  const cv::Mat in(1, kDecoderCount, CV_32F, d.decoder.data());
  cv::Mat out(1, kDecoderCount, CV_32F, d.result.data());
  // Maps kLo to kHi onto 0 to 1: with inv = 0.5 and an offset of 0.5, -1 gives 0, 1 gives 1, and
  // 1.5 gives 1.25, which the clamp cuts to 1.
  const double inv = 1.0 / (kHi - kLo);
  for (auto _ : state) {
    in.convertTo(out, CV_32F, inv, -kLo * inv);
    cv::min(cv::max(out, 0.0), 1.0, out);
    benchmark::DoNotOptimize(d.result.data());
  }
}

void ClipU16_engine(benchmark::State& state) {
  Data& d = const_cast<Data&>(data());
  for (auto _ : state) {
    sd::clipU16(d.decoder16.data(), kQuant, d.result.data(), kDecoderCount, kLo, kHi);
    benchmark::DoNotOptimize(d.result.data());
  }
}

void ClipU16_scalar(benchmark::State& state) {
  Data& d = const_cast<Data&>(data());
  for (auto _ : state) {
    sd::clipU16Scalar(d.decoder16.data(), kQuant, d.result.data(), kDecoderCount, kLo, kHi);
    benchmark::DoNotOptimize(d.result.data());
  }
}

void ClipU16_opencv(benchmark::State& state) {
  Data& d = const_cast<Data&>(data());
  const cv::Mat in(1, kDecoderCount, CV_16U, d.decoder16.data());
  cv::Mat out(1, kDecoderCount, CV_32F, d.result.data());
  const double inv = 1.0 / (kHi - kLo);
  // Folds dequantisation and the range map into one scale and offset, here a = 1/32768 and b =
  // -0.5: code 16384 gives 0, 32768 gives 0.5 and 49152 gives 1.
  const double a = kQuant.scale * inv, b = (-kQuant.zeroPoint * static_cast<double>(kQuant.scale) - kLo) * inv;
  for (auto _ : state) {
    in.convertTo(out, CV_32F, a, b);
    cv::min(cv::max(out, 0.0), 1.0, out);
    benchmark::DoNotOptimize(d.result.data());
  }
}

BENCHMARK(Draw_engine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Draw_scalar)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Draw_opencv)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ClipF32_engine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ClipF32_scalar)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ClipF32_opencv)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ClipU16_engine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ClipU16_scalar)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ClipU16_opencv)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::runBenchmarks(argc, argv, [] {
    // The OpenCV cases do not set the thread count themselves; without this call they could spread
    // over several threads and the ratios would no longer compare single-threaded loops.
    cv::setNumThreads(1);
    (void)data();
  });
}
