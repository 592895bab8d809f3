// The sample runner: drives libkezo_prism.so through its twelve exported
// functions in the order a camera stack calls them.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "frame_image.h"
#include "frame_records.h"
#include "options.h"
#include "prism_api.h"

namespace runner {
namespace {

// Returns the code it was given, so a caller can print the message and leave, or set its exit
// code, in one statement.
int fail(int code, const std::string& message) {
  std::fprintf(stderr, "kezo_prism_runner: error: %s\n", message.c_str());
  return code;
}

bool isDirectory(const std::string& path) {
  // stat follows symbolic links, so a link to a folder counts as one; a path that cannot be
  // examined counts as no folder.
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that the runner may create: an existing folder, or one it makes.
bool ensureDirectory(const std::string& path, const char* what, std::string* error) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *error = std::string(what) + " " + path + " exists and is not a folder";
    return false;
  }
  // Creates only the last component: for "a/b" the folder "a" must already exist. A stat that
  // failed for another reason also ends up here, and mkdir's errno then explains it.
  if (mkdir(path.c_str(), 0755) != 0) {
    *error = std::string("cannot create ") + what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool checkReadableFile(const std::string& path, const char* what, std::string* error) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    *error = std::string(what) + " " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = std::string(what) + " " + path + " is not a file";
    return false;
  }
  // Opening the file tests the actual read permission, which the stat result alone does not
  // settle. The type check comes first because fopen in read mode can succeed on a folder.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = std::string("cannot read ") + what + " " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

// The folder of an output file must exist and take new files.
bool checkOutputFolder(const std::string& file, std::string* error) {
  const size_t slash = file.find_last_of('/');
  // "out/a.png" gives "out", "/a.png" gives "/", and a bare "a.png" gives the current folder.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  if (!isDirectory(folder) || access(folder.c_str(), W_OK) != 0) {
    *error = "cannot create output file " + file + ": its folder " + folder + " is missing or not writable";
    return false;
  }
  return true;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  // Only the last extension goes: "in/shot.01.jpg" becomes "shot.01". A leading dot is kept, so
  // ".raw" stays ".raw" instead of becoming an empty name.
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

// One input, converted and with its output settled before the engine loads. The frame loop takes
// it as const and reuses it for every repeat.
struct Job {
  std::string input;
  std::string output;
  FrameImage frame;  // in the input record's format
  PixelFormat outFormat = PixelFormat::kRGB888;
  int outWidth = 0, outHeight = 0;
};

// Works in two stages. The first checks options and paths and reads every input into a Job, so a
// bad last input ends the run before any frame is processed. The second loads the engine, creates
// and initialises one handle, and sends all frames through it. Failures before the handle exists
// return directly; later ones set exitCode and leave the loops, so that uninit and destroy still
// run.
int run(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parseOptions(argc, argv, &o, &error)) return fail(kExitUsage, error);
  if (o.help) {
    std::fputs(usageText(), stdout);
    return kExitOk;
  }

  // Every file and folder is checked before the engine is loaded.
  if (!checkReadableFile(o.config, "configuration file", &error)) return fail(kExitFile, error);
  if (!isDirectory(o.models)) return fail(kExitFile, "model directory " + o.models + " is not a folder");
  if (!o.cacheDir.empty() && !ensureDirectory(o.cacheDir, "cache folder", &error)) return fail(kExitFile, error);
  if (!o.dumpDir.empty() && !ensureDirectory(o.dumpDir, "dump folder", &error)) return fail(kExitFile, error);
  if (!o.outputDir.empty() && !ensureDirectory(o.outputDir, "output folder", &error)) return fail(kExitFile, error);
  if (!o.output.empty() && !checkOutputFolder(o.output, &error)) return fail(kExitFile, error);

  std::vector<Job> jobs;
  // Maps each generated output path to the input that claimed it first.
  std::map<std::string, std::string> outputOwners;
  for (const std::string& input : o.inputs) {
    Job job;
    job.input = input;
    FrameImage read;
    if (!readFrame(input, o.rawWidth, o.rawHeight, &read, &error)) return fail(kExitFile, error);
    const PixelFormat inFormat = o.inFormat.value_or(read.format);
    // NV21 holds one chroma pair for each 2x2 block of pixels, so a 641x480 photograph cannot be
    // converted. Only the RGB888 to NV21 conversion is tested here.
    if (inFormat == PixelFormat::kNV21 && read.format == PixelFormat::kRGB888 &&
        (read.width % 2 != 0 || read.height % 2 != 0)) {
      return fail(kExitUsage, "an NV21 input record needs an even width and height; " + input + " is " +
                                  std::to_string(read.width) + "x" + std::to_string(read.height));
    }
    job.frame = convertFrame(read, inFormat);
    job.outFormat = o.outFormat.value_or(inFormat);
    // Width and height fall back to the input's size separately.
    job.outWidth = o.outWidth > 0 ? o.outWidth : job.frame.width;
    job.outHeight = o.outHeight > 0 ? o.outHeight : job.frame.height;
    // Tests the final size, so an odd-sized RGB888 input without an output size is also refused
    // when NV21 output is asked for.
    if (job.outFormat == PixelFormat::kNV21 && (job.outWidth % 2 != 0 || job.outHeight % 2 != 0)) {
      return fail(kExitUsage, "an NV21 output record needs an even width and height, not " +
                                  std::to_string(job.outWidth) + "x" + std::to_string(job.outHeight) +
                                  " (set one with --out-size)");
    }
    if (!o.output.empty()) {
      job.output = o.output;
    } else {
      job.output = o.outputDir + "/" + baseName(input) + (job.outFormat == PixelFormat::kNV21 ? ".nv21" : ".png");
      // emplace leaves an existing entry alone, so on a clash owner.first still names the earlier
      // input. With output folder "out" and RGB888 output, "a/x.jpg" and "b/x.png" both lead to
      // "out/x.png"; listing one input twice clashes as well.
      const auto owner = outputOwners.emplace(job.output, input);
      if (!owner.second) {
        return fail(kExitUsage, "inputs " + owner.first->second + " and " + input + " would both write " + job.output);
      }
    }
    jobs.push_back(std::move(job));
  }

  // Before the engine and the host layers load: the platform log reads it at every line.
  if (const char* priority = logPriorityFor(o, std::getenv("KEZO_LOG_PRIORITY")); priority != nullptr) {
    // The last argument, 1, replaces a value that is already set; without it the chosen priority
    // would lose to the environment.
    setenv("KEZO_LOG_PRIORITY", priority, 1);
  }

  PrismApi api;
  if (!loadPrismApi(o.library, &api, &error)) return fail(kExitEngine, error);
  const PrismVersion* version = api.getVersion();
  std::printf("engine: %s\n", version != nullptr && version->versionText != nullptr ? version->versionText : "?");

  // The cache folder only counts before the first engine of the process.
  if (!o.cacheDir.empty()) {
    KPrismGPUKernelArg kernelArg{o.cacheDir.c_str()};
    const int st = api.gpuKernelCreate(&kernelArg);
    if (st != 0) {
      return fail(kExitEngine, "kezoPrismGPUKernelCreate(" + o.cacheDir + ") returned " + std::to_string(st) +
                                   " (no usable OpenCL driver?)");
    }
  }
  // Holds pointers into the strings of o, which stay valid because o lives until run returns.
  const KPrismCreateArg createArg{o.config.c_str(), o.models.c_str()};
  void* handle = api.create(&createArg);
  if (handle == nullptr) {
    return fail(kExitEngine, "kezoPrismCreate failed for configuration " + o.config +
                                 ": it does not parse, or no OpenCL driver loads (see the log above)");
  }
  // These settings need the handle, so they follow create, and they are made before init and the
  // first frame.
  if (o.logLevel > 0) api.setLogLevel(handle, o.logLevel);
  if (!o.dumpName.empty()) api.setParam(handle, KEZO_PRISM_PARAM_DUMP_NAME, const_cast<char*>(o.dumpName.c_str()));
  if (!o.dumpDir.empty()) api.setParam(handle, KEZO_PRISM_PARAM_DUMP_DIR, const_cast<char*>(o.dumpDir.c_str()));
  api.init(handle, nullptr);

  const CaptureValues capture = captureFromOptions(o);
  // Three inputs with a repeat of 2 give a total of 6; frameNumber counts on across inputs and is
  // not reset for each one.
  const int total = static_cast<int>(jobs.size()) * o.repeat;
  int frameNumber = 0;
  int exitCode = kExitOk;
  for (const Job& job : jobs) {
    for (int r = 0; r < o.repeat && exitCode == kExitOk; ++r) {
      ++frameNumber;
      // Built anew for each repeat, so no buffer contents or output fields carry over from the
      // previous frame.
      FrameRecords records;
      if (!records.prepare(job.frame, job.outFormat, job.outWidth, job.outHeight, capture, &error)) {
        exitCode = fail(kExitFile, job.input + ": " + error);
        break;
      }
      std::printf("frame %d of %d: %s, %dx%d %s -> %dx%d %s\n", frameNumber, total, job.input.c_str(),
                  job.frame.width, job.frame.height, formatName(job.frame.format), job.outWidth, job.outHeight,
                  formatName(job.outFormat));
      // Flushed before the engine runs, so the log shows which frame was being processed even if
      // the process dies inside the call.
      std::fflush(stdout);
      int status = 0;
      // An exception becomes a failed frame here. If it left run, the uninit and destroy calls at
      // the end would be skipped.
      try {
        status = api.process(handle, records.in(), records.out());
      } catch (const std::exception& e) {
        exitCode = fail(kExitFrameFailed, "frame " + std::to_string(frameNumber) + " (" + job.input +
                                              "): the engine raised an exception: " + e.what());
        break;
      } catch (...) {
        exitCode = fail(kExitFrameFailed, "frame " + std::to_string(frameNumber) + " (" + job.input +
                                              "): the engine raised an exception");
        break;
      }
      // Tested before the status and the output are used: a frame that damaged the guards fails
      // even with status 0, and its image is not written.
      if (!records.guardsIntact()) {
        exitCode = fail(kExitFrameFailed, "frame " + std::to_string(frameNumber) + " (" + job.input +
                                              "): the engine wrote outside the frame buffers");
        break;
      }
      // Status and run info are printed before the status is judged, so a failed frame still
      // leaves its diagnostics in the log.
      std::printf("status %d (%s), bypass flag %d\n", status, statusMeaning(status), records.out()->bypassFlag);
      std::printf("run info:\n%s\n", fetchRunInfo(api, handle).c_str());
      std::fflush(stdout);
      if (status != 0) {
        exitCode = fail(kExitFrameFailed, "frame " + std::to_string(frameNumber) + " (" + job.input +
                                              "): kezoPrismProcess returned status " + std::to_string(status) + " (" +
                                              statusMeaning(status) + ")");
        break;
      }
      FrameImage result;
      if (!records.readOutput(&result, &error)) {
        exitCode = fail(kExitFrameFailed, "frame " + std::to_string(frameNumber) + ": " + error);
        break;
      }
      // Every repeat of a job writes to the same path, so the repeats do not produce separate
      // files.
      if (!writeFrame(job.output, result, &error)) {
        exitCode = fail(kExitFile, error);
        break;
      }
      std::printf("wrote %s (%dx%d %s)\n", job.output.c_str(), result.width, result.height,
                  formatName(result.format));
      std::fflush(stdout);
    }
    // The breaks above leave only the repeat loop; this one stops the remaining inputs after a
    // failure.
    if (exitCode != kExitOk) break;
  }

  // Reached after success and after a failed frame alike. uninit must come first, since destroy
  // ends the use of the handle.
  api.uninit(handle);
  api.destroy(handle);
  return exitCode;
}

}  // namespace
}  // namespace runner

// The value from run becomes the exit status of the process, so scripts can tell the ExitCode
// cases apart.
int main(int argc, char** argv) { return runner::run(argc, argv); }
