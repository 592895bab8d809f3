// Bad command lines and files: each gives its message and exit code, and no
// output file.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e_support.h"

namespace {

using e2e::runRunner;
using e2e::sampleConfig;
using e2e::samplePath;

// Feeds a table of unusable inputs to the sample runner and checks how it refuses them. A row's
// arguments have their placeholders replaced by paths in a fresh folder, the runner is started
// with them, and its exit code, standard error and missing output file are compared with the row.
// The codes separate the causes: 2 for arguments that cannot be used together or at all, 3 for
// files and folders, 4 for the engine library and its creation. A last test covers the help text,
// which must succeed.
struct BadCase {
  const char* name;
  std::vector<std::string> args;  // "@OUT" stands for the output file, "@DIR" for the test's folder
  int exitCode;
  const char* message;
};

// GoogleTest finds this overload by its name and prints the case's name in failure messages, in
// place of a dump of the struct's bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class RunnerBadInput : public ::testing::TestWithParam<BadCase> {};

// The three parts of the contract are checked with EXPECT, so one run reports a wrong code, a
// wrong message and a stray output file together.
TEST_P(RunnerBadInput, GivesItsMessageAndExitCode) {
  const BadCase& c = GetParam();
  const std::string dir = e2e::makeTempDir(c.name);
  const std::string out = dir + "/out.png";
  {
    // Ten bytes on purpose: a 4x2 NV21 frame needs 4 * 2 * 3 / 2 = 12, which is what the
    // raw_wrong_size row expects to read in the message. The inner block closes both files, and so
    // flushes them, before the runner reads them.
    std::ofstream(dir + "/short.nv21") << "0123456789";
    std::ofstream(dir + "/plain.txt") << "not a photograph";
  }
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    std::string v = a;
    // "@OUT" has to be the whole argument, as it becomes one fixed path.
    if (v == "@OUT") v = out;
    // rfind with position 0 can match just at the start, so this is a prefix test. "@DIR/none.xml"
    // becomes the folder followed by "/none.xml", and a bare "@DIR" becomes the folder itself.
    if (v.rfind("@DIR", 0) == 0) v = dir + v.substr(4);
    args.push_back(v);
  }
  const e2e::ProcessResult r = runRunner(args);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  // A part of the message is enough, so rows can leave out paths and other text that depends on
  // the machine.
  EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
  EXPECT_NE(r.err.find("kezo_prism_runner: error: "), std::string::npos);
  // For rows that name another output, such as "@DIR/out.nv21", or none at all, this still looks
  // at out.png in the test's folder.
  EXPECT_FALSE(e2e::fileExists(out));
}

// Shared by the rows below so that a row differs from a working command line in the one thing it
// tests.
const std::string kCfg = sampleConfig("no_network.xml");
const std::string kModels = KEZO_SAMPLES_DIR;
const std::string kCoffee = samplePath("coffee.png");

INSTANTIATE_TEST_SUITE_P(
    Table, RunnerBadInput,
    ::testing::Values(
        BadCase{"nothing", {}, 2, "no configuration: give --config FILE"},
        BadCase{"unknown", {"--config", kCfg, "--bogus", "1"}, 2, "unknown option --bogus"},
        BadCase{"missing_value", {"--config"}, 2, "option --config needs a value"},
        BadCase{"no_models", {"--config", kCfg, "-o", "@OUT", kCoffee}, 2, "no model directory"},
        BadCase{"no_input", {"-c", kCfg, "-m", kModels, "-o", "@OUT"}, 2, "no input"},
        BadCase{"no_output", {"-c", kCfg, "-m", kModels, kCoffee}, 2, "no output"},
        BadCase{"two_outputs", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--output-dir", "@DIR", kCoffee}, 2,
                "not both"},
        BadCase{"output_two_inputs", {"-c", kCfg, "-m", kModels, "-o", "@OUT", kCoffee, kCoffee}, 2,
                "use --output-dir"},
        BadCase{"negative_iso", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--iso", "-1", kCoffee}, 2,
                "option --iso: '-1' is not valid"},
        BadCase{"orientation_361", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--orientation", "361", kCoffee}, 2,
                "option --orientation"},
        BadCase{"zoom_nan", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--zoom", "nan", kCoffee}, 2, "option --zoom"},
        BadCase{"zoom_text", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--zoom", "2x", kCoffee}, 2, "option --zoom"},
        BadCase{"face_reversed", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--face", "10,10,5,20", kCoffee}, 2,
                "option --face"},
        BadCase{"face_short", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--face", "1,2,3", kCoffee}, 2,
                "option --face"},
        BadCase{"size_zero", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--out-size", "0x10", kCoffee}, 2,
                "option --out-size"},
        BadCase{"size_huge", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--out-size", "40000x10", kCoffee}, 2,
                "option --out-size"},
        BadCase{"format", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--out-format", "yuv420", kCoffee}, 2,
                "expected rgb or nv21"},
        BadCase{"log_level", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--log-level", "9", kCoffee}, 2,
                "option --log-level"},
        BadCase{"raw_output_rgb", {"-c", kCfg, "-m", kModels, "-o", "@DIR/out.nv21", kCoffee}, 2,
                "needs an NV21 output record"},
        BadCase{"nv21_odd_input", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--in-format", "nv21",
                                   samplePath("chelsea.png")},
                2, "needs an even width and height"},
        BadCase{"nv21_odd_output", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--out-format", "nv21", "--out-size",
                                    "301x200", kCoffee},
                2, "needs an even width and height"},
        BadCase{"config_missing", {"-c", "@DIR/none.xml", "-m", kModels, "-o", "@OUT", kCoffee}, 3,
                "configuration file"},
        BadCase{"models_not_folder", {"-c", kCfg, "-m", kCoffee, "-o", "@OUT", kCoffee}, 3, "is not a folder"},
        BadCase{"input_missing", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "@DIR/none.png"}, 3,
                "cannot open input file"},
        BadCase{"input_not_image", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "@DIR/plain.txt"}, 3,
                "cannot decode"},
        BadCase{"raw_without_size", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "@DIR/short.nv21"}, 3,
                "needs its size: --size"},
        BadCase{"raw_wrong_size", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--size", "4x2", "@DIR/short.nv21"}, 3,
                "holds 10 bytes; 4x2 needs 12"},
        BadCase{"cache_is_file", {"-c", kCfg, "-m", kModels, "-o", "@OUT", "--cache-dir", kCoffee, kCoffee}, 3,
                "exists and is not a folder"},
        BadCase{"output_folder_missing", {"-c", kCfg, "-m", kModels, "-o", "@DIR/no/such/out.png", kCoffee}, 3,
                "cannot create output file"},
        BadCase{"library_missing", {"--library", "@DIR/libnone.so", "-c", kCfg, "-m", kModels, "-o", "@OUT",
                                    kCoffee},
                4, "cannot load the engine library"},
        BadCase{"library_not_engine", {"--library", "libkezolog.so", "-c", kCfg, "-m", kModels, "-o", "@OUT",
                                       kCoffee},
                4, "the engine library has no function kezoPrismGetVersion"},
        BadCase{"config_not_xml", {"-c", e2e::testConfig("not_xml.xml"), "-m", kModels, "-o", "@OUT", kCoffee}, 4,
                "kezoPrismCreate failed"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Help needs no configuration, models or input, and its text is expected on standard output,
// whereas the error messages above go to standard error.
TEST(RunnerHelp, PrintsUsageAndSucceeds) {
  const e2e::ProcessResult r = runRunner({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("usage: kezo_prism_runner --config FILE --models DIR"), std::string::npos);
  EXPECT_NE(r.out.find("exit status:"), std::string::npos);
}

}  // namespace
