// Command line of the sample runner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame_image.h"

namespace runner {

// Exit codes of the runner.
enum ExitCode : int {
  kExitOk = 0,
  kExitFrameFailed = 1,   // the engine returned a non-zero status or raised an exception
  kExitUsage = 2,         // bad option or option value
  kExitFile = 3,          // an input, configuration, folder or output file is missing or unusable
  kExitEngine = 4,        // the library did not load, or the engine could not be created
};

struct FaceRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct Options {
  bool help = false;
  std::string library = "libkezo_prism.so";
  std::string config;
  std::string models;
  std::vector<std::string> inputs;
  std::string output;     // one file, for exactly one input
  std::string outputDir;  // one file per input
  int rawWidth = 0, rawHeight = 0;
  std::optional<PixelFormat> inFormat;   // default: RGB888 for photographs, NV21 for raw files
  std::optional<PixelFormat> outFormat;  // default: the input record's format
  int outWidth = 0, outHeight = 0;       // 0: the input's size
  int repeat = 1;
  std::string cacheDir;
  std::string dumpDir;
  std::string dumpName;
  int logLevel = 0;  // 0: kezoPrismSetLogLevel is not called
  bool verbose = false;  // every platform-log line, not only warnings and errors

  // Capture values of every frame.
  int iso = 100;
  int luxIndex = 200;
  int orientation = 0;
  float digitalZoom = 1.0f;
  float uiZoomRatio = 1.0f;
  int rawBayer = 0;
  int netUpscale = 1;
  std::vector<FaceRect> faces;
};

// Parses and checks the command line (argv[0] is skipped). On failure returns
// false with a one-line message in `error`.
bool parseOptions(int argc, const char* const* argv, Options* options, std::string* error);

const char* usageText();

// The lowest platform-log priority the run shows (KEZO_LOG_PRIORITY): every
// line for --verbose, else what the environment already names, else debug
// lines for --log-level 4, informational ones for 3 and warnings otherwise.
// Null: leave the environment as it is.
const char* logPriorityFor(const Options& options, const char* environment);

}  // namespace runner
