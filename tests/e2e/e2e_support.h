// Helpers of the end-to-end tests: running the sample runner, temporary
// folders, image comparisons and reference conversions.
#pragma once

#include <string>
#include <vector>

#include "frame_image.h"

namespace e2e {

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the sample runner with `args` (its environment is the test's).
ProcessResult runRunner(const std::vector<std::string>& args);

// A new empty folder below the test's temporary folder.
std::string makeTempDir(const std::string& name);

std::string samplePath(const std::string& file);
std::string sampleConfig(const std::string& file);
std::string testConfig(const std::string& file);

runner::FrameImage loadFrame(const std::string& path, int rawWidth = 0, int rawHeight = 0);

// Over all bytes of two frames of the same format and size.
double psnr(const runner::FrameImage& a, const runner::FrameImage& b);
int maxAbsDiff(const runner::FrameImage& a, const runner::FrameImage& b);

// The text after the last "run info:" line of the runner's output, up to the
// first line that is "}".
std::string lastRunInfo(const std::string& out);

// The engine's 8-bit conversions (the in-house library), as references.
runner::FrameImage referenceToNv21(const runner::FrameImage& rgb);
runner::FrameImage referenceToRgb(const runner::FrameImage& nv21);
// RGB888 -> float RGB -> RGB888 as the engine's float steps do it.
runner::FrameImage floatRoundTrip(const runner::FrameImage& rgb);
// What "ByPass" 2 makes of `input` in `format` at the same size.
runner::FrameImage bypassReference(const runner::FrameImage& input, runner::PixelFormat format);

bool fileExists(const std::string& path);
std::string readFile(const std::string& path);

}  // namespace e2e
