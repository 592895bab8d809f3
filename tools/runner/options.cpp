/*
 * Turns the command line into an Options value and picks the platform-log priority. parseOptions
 * looks each valued option up in a table that pairs a setter, bound to a field of the Options,
 * with the wording for its error message. Once the arguments are read, it checks that the required
 * ones are present and that the output choices fit together. Parsing stops at the first error, so
 * a failed call can leave the Options partly filled. A help request returns success before those
 * final checks, so `help` has to be looked at before the other fields are relied on.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

namespace runner {
namespace {

// Accepts only text that is a number to its last character: "12" passes, "12px" does not. The
// limits are long but the result is int, so callers must pass limits that fit an int.
bool parseInt(const std::string& text, long min, long max, int* out) {
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parseFloat(const std::string& text, float min, float max, float* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  // The finite test is needed for "nan", which would pass both range comparisons because each is
  // false for NaN; it also refuses "inf".
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < min || v > max) return false;
  *out = v;
  return true;
}

// Splits at the first x, so "640x480x3" fails because "480x3" is no integer. The width is stored
// before the height is parsed: "640x" returns false but leaves 640 in `width`.
bool parseSize(const std::string& text, int* width, int* height) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  return parseInt(text.substr(0, x), 1, kMaxSide, width) && parseInt(text.substr(x + 1), 1, kMaxSide, height);
}

// Matching is case-sensitive, so "RGB" is refused. On failure the target keeps its earlier state.
bool parseFormat(const std::string& text, std::optional<PixelFormat>* out) {
  if (text == "rgb" || text == "rgb888") {
    *out = PixelFormat::kRGB888;
  } else if (text == "nv21") {
    *out = PixelFormat::kNV21;
  } else {
    return false;
  }
  return true;
}

bool parseFace(const std::string& text, FaceRect* face) {
  int v[4];
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = text.find(',', start);
    // Demands a comma after each of the first three numbers and none after the fourth. "1,2,3"
    // fails on the third pass, "1,2,3,4,5" on the fourth.
    if ((i < 3) != (comma != std::string::npos)) return false;
    const std::string part = text.substr(start, i < 3 ? comma - start : std::string::npos);
    if (!parseInt(part, 0, kMaxSide, &v[i])) return false;
    // On the last pass `comma` is npos and the sum wraps to 0, which does no harm because the loop
    // ends there.
    start = comma + 1;
  }
  // Equal corners are allowed, because they are inclusive: 5,5,5,5 is a face of one pixel.
  if (v[2] < v[0] || v[3] < v[1]) return false;
  *face = FaceRect{v[0], v[1], v[2], v[3]};
  return true;
}

}  // namespace

// Names, ranges and defaults are written out by hand here, so a change to the table in
// parseOptions or to a default needs the same change in this text.
const char* usageText() {
  return "usage: kezo_prism_runner --config FILE --models DIR [options] INPUT...\n"
         "\n"
         "Drives libkezo_prism.so like a camera stack: loads it with dlopen, creates an\n"
         "engine, processes every INPUT as one frame, prints the run information and\n"
         "destroys the engine.\n"
         "\n"
         "INPUT is a PNG, JPEG or BMP photograph, or raw NV21 bytes in a file ending in\n"
         ".nv21 or .yuv (give its size with --size).\n"
         "\n"
         "  -c, --config FILE       XML configuration of the engine (required)\n"
         "  -m, --models DIR        model directory of the configuration (required)\n"
         "  -o, --output FILE       output of the one INPUT: .png, or .nv21/.yuv for raw NV21\n"
         "      --output-dir DIR    one output per INPUT, named after it: NAME.png for an\n"
         "                          RGB888 output record, NAME.nv21 for an NV21 one\n"
         "      --size WxH          size of raw NV21 inputs\n"
         "      --in-format F       format of the input record: rgb or nv21\n"
         "                          (default: rgb for photographs, nv21 for raw files)\n"
         "      --out-format F      format of the output record (default: the input's)\n"
         "      --out-size WxH      size of the output record (default: the input's)\n"
         "      --repeat N          process each input N times (default 1)\n"
         "      --cache-dir DIR     OpenCL program-binary cache folder (created if missing)\n"
         "      --dump-dir DIR      folder of the engine's debug dumps\n"
         "      --dump-name NAME    prefix of the engine's debug dumps\n"
         "      --log-level N       raise the engine's log level to N (1 to 4); the platform\n"
         "                          log then shows informational lines (3) or debug lines (4)\n"
         "  -v, --verbose           show every platform-log line (default: warnings and\n"
         "                          errors, unless KEZO_LOG_PRIORITY names another level)\n"
         "      --library PATH      engine library (default libkezo_prism.so, found on\n"
         "                          LD_LIBRARY_PATH)\n"
         "capture values of every frame:\n"
         "      --iso N             sensor ISO (default 100)\n"
         "      --lux N             lux index (default 200)\n"
         "      --orientation DEG   device orientation, 0 to 360 (default 0)\n"
         "      --zoom F            zoom ratio shown in the camera's interface (default 1)\n"
         "      --digital-zoom F    digital zoom (default 1)\n"
         "      --net-upscale N     network upscale factor (default 1)\n"
         "      --raw-bayer 0|1     raw-Bayer flag (default 0)\n"
         "      --face X0,Y0,X1,Y1  a detected face, inclusive corners (repeatable)\n"
         "  -h, --help              this text\n"
         "\n"
         "exit status: 0 success, 1 a frame failed (the engine's status is printed),\n"
         "2 bad option, 3 missing or unusable file, 4 the engine could not be loaded or created\n";
}

// Arguments apply from left to right: a repeated single-value option keeps its last value, while
// --face and inputs accumulate.
bool parseOptions(int argc, const char* const* argv, Options* o, std::string* error) {
  using Setter = std::function<bool(const std::string&)>;
  // The returned lambda copies the pointer, not a reference to the parameter, so it stays usable
  // after this helper returns. Empty text is stored but reported as invalid, which makes
  // "--output=" an error.
  const auto text = [](std::string* target) { return [target](const std::string& v) { *target = v; return !v.empty(); }; };
  const auto integer = [](int* target, long min, long max) {
    return [=](const std::string& v) { return parseInt(v, min, max, target); };
  };
  const auto real = [](float* target, float min, float max) {
    return [=](const std::string& v) { return parseFloat(v, min, max, target); };
  };
  // Each option with a value: its setter and what a valid value looks like.
  const std::map<std::string, std::pair<Setter, const char*>> withValue = {
      {"--library", {text(&o->library), "a path"}},
      {"--config", {text(&o->config), "a file"}},
      {"--models", {text(&o->models), "a folder"}},
      {"--output", {text(&o->output), "a file"}},
      {"--output-dir", {text(&o->outputDir), "a folder"}},
      {"--size", {[o](const std::string& v) { return parseSize(v, &o->rawWidth, &o->rawHeight); },
                  "WIDTHxHEIGHT, each 1 to 32760"}},
      {"--in-format", {[o](const std::string& v) { return parseFormat(v, &o->inFormat); }, "rgb or nv21"}},
      {"--out-format", {[o](const std::string& v) { return parseFormat(v, &o->outFormat); }, "rgb or nv21"}},
      {"--out-size", {[o](const std::string& v) { return parseSize(v, &o->outWidth, &o->outHeight); },
                      "WIDTHxHEIGHT, each 1 to 32760"}},
      {"--repeat", {integer(&o->repeat, 1, 100000), "an integer from 1 to 100000"}},
      {"--cache-dir", {text(&o->cacheDir), "a folder"}},
      {"--dump-dir", {text(&o->dumpDir), "a folder"}},
      {"--dump-name", {text(&o->dumpName), "a name"}},
      {"--log-level", {integer(&o->logLevel, 1, 4), "an integer from 1 to 4"}},
      {"--iso", {integer(&o->iso, 0, 2147483647), "a non-negative integer"}},
      {"--lux", {integer(&o->luxIndex, 0, 2147483647), "a non-negative integer"}},
      {"--orientation", {integer(&o->orientation, 0, 360), "an integer from 0 to 360"}},
      {"--zoom", {real(&o->uiZoomRatio, 0.0f, 1e6f), "a non-negative number"}},
      {"--digital-zoom", {real(&o->digitalZoom, 0.0f, 1e6f), "a non-negative number"}},
      {"--net-upscale", {integer(&o->netUpscale, 0, 64), "an integer from 0 to 64"}},
      {"--raw-bayer", {integer(&o->rawBayer, 0, 1), "0 or 1"}},
      {"--face", {[o](const std::string& v) {
                    // Parsed into a local first, so a malformed face is not added to the list.
                    FaceRect face;
                    if (!parseFace(v, &face)) return false;
                    o->faces.push_back(face);
                    return true;
                  },
                  "X0,Y0,X1,Y1 with X0 <= X1 and Y0 <= Y1, each 0 to 32760"}},
  };
  // Short names are looked up whole: "-c FILE" works, but "-cFILE" and "-c=FILE" match nothing and
  // end as unknown options.
  const std::map<std::string, std::string> shortNames = {
      {"-c", "--config"}, {"-m", "--models"}, {"-o", "--output"}, {"-h", "--help"}, {"-v", "--verbose"}};

  bool onlyInputs = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" and an empty argument count as inputs. After "--" everything does, which allows
    // file names that begin with a dash.
    if (onlyInputs || arg.empty() || arg[0] != '-' || arg == "-") {
      o->inputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyInputs = true;
      continue;
    }
    std::string name = arg, value;
    bool inlineValue = false;
    const size_t eq = arg.find('=');
    // Cuts at the first equals sign only, so "--output=a=b.png" gives the value "a=b.png".
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    if (auto s = shortNames.find(name); s != shortNames.end()) name = s->second;
    // Returns at once, leaving later arguments unread; an error in an earlier argument has already
    // been reported by then.
    if (name == "--help") {
      o->help = true;
      return true;
    }
    // Given with an inline value, as in "--verbose=1", it falls through to the table, which has no
    // such entry, and is reported as unknown.
    if (name == "--verbose" && !inlineValue) {
      o->verbose = true;
      continue;
    }
    const auto it = withValue.find(name);
    if (it == withValue.end()) {
      *error = "unknown option " + name + " (see --help)";
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        *error = "option " + name + " needs a value: " + it->second.second;
        return false;
      }
      // Takes the next argument whatever it looks like, so negative numbers reach the setter and
      // get its range message. Advancing i keeps the loop from reading the value again as an
      // option or input.
      value = argv[++i];
    }
    if (!it->second.first(value)) {
      *error = "option " + name + ": '" + value + "' is not valid; expected " + it->second.second;
      return false;
    }
  }

  if (o->config.empty()) {
    *error = "no configuration: give --config FILE";
    return false;
  }
  if (o->models.empty()) {
    *error = "no model directory: give --models DIR";
    return false;
  }
  if (o->inputs.empty()) {
    *error = "no input: name at least one photograph or raw NV21 file";
    return false;
  }
  // The two flags are equal when both outputs are missing or both are given; the message then
  // tells the cases apart.
  if (o->output.empty() == o->outputDir.empty()) {
    *error = o->output.empty() ? "no output: give --output FILE or --output-dir DIR"
                               : "give either --output or --output-dir, not both";
    return false;
  }
  if (!o->output.empty() && o->inputs.size() != 1) {
    *error = "--output names one file but " + std::to_string(o->inputs.size()) + " inputs were given; use --output-dir";
    return false;
  }
  if (!o->output.empty() && isRawPath(o->output)) {
    // Works out the input record's format by the defaults in the usage text, since the output
    // format falls back to it. A photograph with "-o out.nv21" and no format options resolves to
    // RGB888 and is refused; adding "--out-format nv21" makes it pass. This is the same rule
    // writeFrame applies to raw paths.
    const PixelFormat in = o->inFormat.value_or(isRawPath(o->inputs[0]) ? PixelFormat::kNV21 : PixelFormat::kRGB888);
    if (o->outFormat.value_or(in) != PixelFormat::kNV21) {
      *error = "raw output " + o->output + " needs an NV21 output record: add --out-format nv21";
      return false;
    }
  }
  return true;
}

// --verbose wins over everything. Otherwise a non-null `environment`, even an empty string, yields
// null, so --log-level does not override it. Without either, level 4 gives "D", 3 gives "I" and
// lower levels give "W".
const char* logPriorityFor(const Options& o, const char* environment) {
  if (o.verbose) return "V";
  if (environment != nullptr) return nullptr;
  return o.logLevel >= 4 ? "D" : o.logLevel == 3 ? "I" : "W";
}

}  // namespace runner
