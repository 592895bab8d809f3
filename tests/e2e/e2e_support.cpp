/*
 * Helps the end-to-end tests to run the runner program as a child process, to find and load test
 * files and to compare frames. The reference frames repeat the bypass path in steps, from NV21 to
 * RGB, through float and back, with the colour library called directly, so a test can hold them
 * against the engine's output. Unreadable or mismatched frames are reported as GoogleTest failures
 * without stopping the calling test.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "imgproc/pxl_color.h"
#include "pxlBase/pxl_image.h"

namespace e2e {

using runner::FrameImage;
using runner::PixelFormat;

// Output goes to files and not to pipes, so the child cannot block on a full pipe while waitpid
// waits for it. When fork or waitpid fails, the result keeps its default values.
ProcessResult runRunner(const std::vector<std::string>& args) {
  const std::string dir = makeTempDir("process");
  const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
  std::vector<std::string> argvText = {KEZO_RUNNER_PATH};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argvText, which must not change from here until execv. The null pushed
  // after them ends the list.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  ProcessResult result;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stream buffers copied from the test process. The code 127
    // covers a failed redirection as well as a failed execv.
    if (out < 0 || err < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
  // A child killed by signal 9 gives 128 + 9 = 137, as in a shell.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  rmdir(dir.c_str());
  return result;
}

// mkdtemp fills in the X characters in place, so pattern holds the real folder name on return.
// Removing the folder is left to the caller.
std::string makeTempDir(const std::string& name) {
  std::string pattern = ::testing::TempDir() + "/kezo_e2e_" + name + "_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder " << pattern << ": " << std::strerror(errno);
  }
  return pattern;
}

std::string samplePath(const std::string& file) { return std::string(KEZO_SAMPLES_DIR) + "/" + file; }
std::string sampleConfig(const std::string& file) { return std::string(KEZO_SAMPLES_DIR) + "/config/" + file; }
std::string testConfig(const std::string& file) { return std::string(KEZO_TEST_DATA_DIR) + "/config/" + file; }

FrameImage loadFrame(const std::string& path, int rawWidth, int rawHeight) {
  FrameImage frame;
  std::string error;
  if (!runner::readFrame(path, rawWidth, rawHeight, &frame, &error)) ADD_FAILURE() << error;
  return frame;
}

// A mean squared error of 1 gives about 48.1 dB. Frames of different shape give 0, which also
// fails a check against a lower limit.
double psnr(const FrameImage& a, const FrameImage& b) {
  if (a.format != b.format || a.width != b.width || a.height != b.height || a.bytes.size() != b.bytes.size()) {
    ADD_FAILURE() << "frames of different shape";
    return 0.0;
  }
  double sum = 0.0;
  for (size_t i = 0; i < a.bytes.size(); ++i) {
    const double d = static_cast<double>(a.bytes[i]) - b.bytes[i];
    sum += d * d;
  }
  // Equal frames would divide by zero below; infinity passes any finite lower limit.
  if (sum == 0.0) return INFINITY;
  const double mse = sum / static_cast<double>(a.bytes.size());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

int maxAbsDiff(const FrameImage& a, const FrameImage& b) {
  if (a.bytes.size() != b.bytes.size()) {
    ADD_FAILURE() << "frames of different size";
    // One more than the largest byte difference, so a check against an upper limit fails too.
    return 256;
  }
  int worst = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) worst = std::max(worst, std::abs(int(a.bytes[i]) - int(b.bytes[i])));
  return worst;
}

// Takes the block after the last marker up to the first closing brace at the start of a line, so
// indented braces inside do not end it. The 2 added to end keeps the line break and the brace.
// Without a marker or such a brace the result is empty.
std::string lastRunInfo(const std::string& out) {
  const size_t start = out.rfind("run info:\n");
  if (start == std::string::npos) return std::string();
  const size_t body = start + std::strlen("run info:\n");
  const size_t end = out.find("\n}", body);
  if (end == std::string::npos) return std::string();
  return out.substr(body, end + 2 - body);
}

namespace {

// The direction follows from the target format alone, so src must be in the other of the two
// formats.
FrameImage convertWithLibrary(const FrameImage& src, PixelFormat to) {
  FrameImage dst;
  dst.format = to;
  dst.width = src.width;
  dst.height = src.height;
  dst.bytes.resize(runner::frameBytes(to, src.width, src.height));
  const auto code = [](PixelFormat f) { return f == PixelFormat::kNV21 ? kPxlFormatNV21 : kPxlFormatRGB888; };
  // The attach call needs a writable pointer and src is const. The copy must live until the
  // conversion is done.
  FrameImage copy = src;
  pxlImage s = pxlImageAttach(src.width, src.height, code(src.format), 0, 0, nullptr, copy.bytes.data(),
                              static_cast<int64_t>(copy.bytes.size()));
  pxlImage d = pxlImageAttach(dst.width, dst.height, code(to), 0, 0, nullptr, dst.bytes.data(),
                              static_cast<int64_t>(dst.bytes.size()));
  const int32_t st = to == PixelFormat::kNV21 ? kezoColorRGB888toNV21u8V1(&s, &d) : kezoColorNV21toRGB888u8V1(&s, &d);
  EXPECT_EQ(st, 0) << "reference conversion failed";
  return dst;
}

}  // namespace

FrameImage referenceToNv21(const FrameImage& rgb) { return convertWithLibrary(rgb, PixelFormat::kNV21); }
FrameImage referenceToRgb(const FrameImage& nv21) { return convertWithLibrary(nv21, PixelFormat::kRGB888); }

// The cast drops the fraction, so a product just below a whole number would lose one level, and
// the reference keeps that effect. Clamping comes first because casting a float too large for the
// byte is undefined.
FrameImage floatRoundTrip(const FrameImage& rgb) {
  FrameImage out = rgb;
  for (uint8_t& v : out.bytes) {
    const float f = static_cast<float>(v) / 255.0f;
    const float back = f * 255.0f;
    v = static_cast<uint8_t>(back < 0.0f ? 0.0f : (back > 255.0f ? 255.0f : back));
  }
  return out;
}

// NV21 input asked for as NV21 still goes through RGB and float, so the result is not simply a
// copy of the input.
FrameImage bypassReference(const FrameImage& input, PixelFormat format) {
  const FrameImage rgb = input.format == PixelFormat::kNV21 ? referenceToRgb(input) : input;
  const FrameImage back = floatRoundTrip(rgb);
  return format == PixelFormat::kNV21 ? referenceToNv21(back) : back;
}

bool fileExists(const std::string& path) {
  // stat follows links, so a link without a target counts as missing, while a folder counts as
  // existing.
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace e2e
