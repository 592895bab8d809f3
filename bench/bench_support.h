// Shared by the benchmarks: the photograph every frame is made from, and the
// report of engine / peer ratios.
#pragma once

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace bench {

constexpr int kFrameWidth = 4000;
constexpr int kFrameHeight = 3000;

// The sample photograph (or the file KEZO_BENCH_IMAGE names) scaled to a camera
// frame, in OpenCV's BGR order. Exits when it cannot be read.
inline cv::Mat photoBGR(int width = kFrameWidth, int height = kFrameHeight) {
  const char* env = std::getenv("KEZO_BENCH_IMAGE");
  const std::string path = env != nullptr ? env : std::string(KEZO_SAMPLES_DIR) + "/coffee.png";
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  cv::Mat scaled;
  cv::resize(bgr, scaled, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
  return scaled;
}

// The process's peak resident memory: resetPeak sets it to the current
// resident size (Linux 4.0 and later) and returns that size; reportPeak adds
// the peak (peak_rss_MiB) and its rise above `startKiB` (peak_rise_MiB).
inline long statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return 0;
}

inline long resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusKiB("VmRSS:");
}

inline void reportPeak(benchmark::State& state, long startKiB) {
  const long peak = statusKiB("VmHWM:");
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["peak_rise_MiB"] = static_cast<double>(peak - startKiB) / 1024.0;
}

// Console output, then one "ratio" line for every benchmark named
// <case>_engine... against each other benchmark named <case>_... . With
// repetitions (the default) the medians are compared.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) times_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    for (const auto& [name, time] : times_) {
      const auto cut = name.find("_engine");
      if (cut == std::string::npos) continue;
      const std::string prefix = name.substr(0, cut) + "_";
      for (const auto& [other, otherTime] : times_) {
        if (other != name && other.rfind(prefix, 0) == 0 && otherTime > 0) {
          std::printf("ratio %s / %s = %.3f\n", name.c_str(), other.c_str(), time / otherTime);
        }
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

// The run unless the command line says otherwise: many short repetitions of
// every benchmark, those of all benchmarks interleaved at random, so that a
// change in the machine's load falls on both sides of a ratio alike; only the
// aggregates are printed, and the ratios compare medians. Benchmarks that set
// their own minimum time keep it.
constexpr int kDefaultRepetitions = 40;

inline std::vector<std::string> defaultArguments(int repetitions) {
  return {"--benchmark_enable_random_interleaving=true", "--benchmark_repetitions=" + std::to_string(repetitions),
          "--benchmark_min_time=0.05", "--benchmark_report_aggregates_only=true"};
}

// Google Benchmark's main with the ratio report; `prepare` runs first, so that
// building the frames is not timed. Arguments given on the command line
// override the defaults above.
inline int runBenchmarks(int argc, char** argv, const std::function<void()>& prepare,
                         int repetitions = kDefaultRepetitions) {
  std::vector<std::string> defaults = defaultArguments(repetitions);
  std::vector<char*> args{argv[0]};
  for (std::string& a : defaults) args.push_back(a.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  prepare();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
