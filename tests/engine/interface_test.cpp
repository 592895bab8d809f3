// The exported functions without frames: version, missing handles and
// arguments at each property level, creation from good and bad configurations.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "prism_loader.h"
#include "system_properties.h"

namespace {

constexpr const char* kLevelProperty = "camera.pxl.TalaPrism.loglevel";
constexpr int kError = 6;
constexpr int kWarn = 5;

// The library is loaded once for the suite and shared by its tests, while the host properties are
// cleared after each test, so a log level set in one test cannot change the lines counted in the
// next.
class InterfaceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(api().Load()) << dlerror(); }
  void TearDown() override { kezoPropHostClear(); }

  // A function-local static: built on the first call, which SetUpTestSuite makes, and the same
  // object from then on.
  static PrismLibrary& api() {
    static PrismLibrary library;
    return library;
  }
};

TEST_F(InterfaceTest, VersionNumbersAndTexts) {
  // Laid over the returned pointer by a plain cast, so the order and types of the fields must
  // match the library's record: four 32-bit numbers, then two text pointers.
  struct Version {
    int32_t major, minor, patch, build;
    const char* versionText;
    const char* buildTime;
  };
  const auto* version = static_cast<const Version*>(api().getVersion());
  ASSERT_NE(version, nullptr);
  // A second call has to return the same address, not merely equal contents.
  EXPECT_EQ(version, api().getVersion());
  EXPECT_EQ(version->major, 1);
  EXPECT_EQ(version->minor, 0);
  EXPECT_EQ(version->patch, 2);
  EXPECT_EQ(version->build, 51);
  // Kept as a string because it is used twice: for the pattern, where a day below ten may be
  // padded with a space, and as the tail of the expected version text.
  const std::string buildTime = version->buildTime;
  // "Dec 21 2026/12:57:03": month, day, year, then the time of day.
  EXPECT_TRUE(std::regex_match(buildTime, std::regex(R"([A-Z][a-z]{2} [ 123][0-9] [0-9]{4}/[0-9]{2}:[0-9]{2}:[0-9]{2})")))
      << buildTime;
  EXPECT_EQ(std::string(version->versionText), "libkezo_prism_alg 1.0.2.51_" + buildTime);
}

// Every function given a null handle (or argument), at the property levels
// unset, 0, 1 and 2: the result and the one line it may write.
TEST_F(InterfaceTest, NullHandleTable) {
  struct Row {
    const char* name;
    std::function<int()> call;
    int result;
    int minLevel;  // the line appears from this property level on; -1 never, 0 always
    int priority;
    const char* text;
  };
  // Handed to both SetParam and GetParam with a null handle; the check for 7 after the loops shows
  // that neither wrote through the pointer.
  int value = 7;
  // The lambdas hold value by reference and run only inside this test. Destroy returns nothing, so
  // its lambda supplies the 0 itself and that row really tests just the log line.
  const std::vector<Row> rows = {
      {"SetParam", [&] { return api().setParam(nullptr, 999, &value); }, 0, 1, kError, "Please call kezoPrismCreate First"},
      {"GetParam", [&] { return api().getParam(nullptr, 4103, &value); }, 0, 1, kError, "Please call kezoPrismCreate First"},
      {"Init", [&] { return api().init(nullptr, nullptr); }, 0, 1, kError, "Please call kezoPrismCreate First"},
      {"Process", [&] { return api().process(nullptr, nullptr, nullptr); }, 0, 1, kError, "Please call kezoPrismCreate First"},
      {"Uninit", [&] { return api().uninit(nullptr); }, 0, 1, kError, "Please call kezoPrismCreate First"},
      {"Destroy", [&] { api().destroy(nullptr); return 0; }, 0, 2, kWarn, "Please call kezoPrismCreate First"},
      {"SetLogLevel", [&] { return api().setLogLevel(nullptr, 4); }, 0, -1, 0, ""},
      {"Abort", [&] { return api().abort(nullptr); }, 0, -1, 0, ""},
      {"GPUKernelCreate", [&] { return api().gpuKernelCreate(nullptr); }, 3, 1, kError, "Input PKPrismGPUKernelArg is nullptr!!"},
      {"GetLastError", [&] { return api().getLastError(); }, 0, 0, kError, "Please comply kezoPrismGetLastError"},
  };
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char* level : {static_cast<const char*>(nullptr), "0", "1", "2"}) {
    // The library stays loaded across the passes, so a changed property has to take effect on the
    // next call without a reload.
    kezoPropHostSet(kLevelProperty, level);
    const int numeric = level != nullptr ? std::atoi(level) : 0;
    for (const Row& row : rows) {
      // One capture per call, so the line count below belongs to a single row.
      LogCapture log;
      EXPECT_EQ(row.call(), row.result) << row.name;
      const auto lines = log.lines();
      // The first condition is needed for rows with -1, since 0 >= -1 would otherwise expect a
      // line. Destroy, with 2, expects none at level "1" (1 >= 2 is false) and one at level "2".
      const bool expectLine = row.minLevel >= 0 && numeric >= row.minLevel;
      // Fatal on a mismatch, because lines[0] is read next and must exist.
      ASSERT_EQ(lines.size(), expectLine ? 1u : 0u) << row.name << " at level " << (level ? level : "unset");
      if (expectLine) {
        EXPECT_EQ(lines[0].text, row.text) << row.name;
        EXPECT_EQ(lines[0].priority, row.priority) << row.name;
        EXPECT_EQ(lines[0].tag, "LOG_TALA_PRISM") << row.name;
      }
    }
  }
  EXPECT_EQ(value, 7);
}

TEST_F(InterfaceTest, CreateRefusesMissingPaths) {
  const std::string xml = std::string(KEZO_ENGINE_DATA_DIR) + "/plain.xml";
  const char* noModel[2] = {xml.c_str(), nullptr};
  const char* noXml[2] = {nullptr, "/data/models"};
  // A null in either slot and a null record must all be refused with the same text; the casts give
  // the three one type for the list.
  for (const void* record : {static_cast<const void*>(noModel), static_cast<const void*>(noXml),
                             static_cast<const void*>(nullptr)}) {
    LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(api().create(record), nullptr);
    // Ends the capture before any fatal check can leave the loop body; googletest allows one
    // stdout capture at a time, so an open one would break the next. The message is expected in
    // both places, with a newline only on stdout.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(log.texts(), std::vector<std::string>{"KPrismFlowNode input modelPath||xmlPath is nullptr"});
    EXPECT_EQ(log.lines()[0].priority, kError);
    EXPECT_EQ(out, "KPrismFlowNode input modelPath||xmlPath is nullptr\n");
  }
}

TEST_F(InterfaceTest, CreateFailsOnAConfigurationThatDoesNotParse) {
  // Each name must give a null handle, the construction failure exactly once, and no success line.
  for (const char* name : {"broken.xml", "no_such_file.xml"}) {
    LogCapture log;
    EXPECT_EQ(api().CreateFromData(name), nullptr) << name;
    EXPECT_EQ(log.count("KPrismFlowNode 37 KPrismFlowNode construct failed"), 1) << name;
    EXPECT_EQ(log.count("OK!!!"), 0) << name;
  }
}

TEST_F(InterfaceTest, CreateWritesExactlyOneOkLine) {
  LogCapture log;
  testing::internal::CaptureStdout();
  void* handle = api().CreateFromData("plain.xml");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(handle, nullptr);
  // The same record as in the version test with the numbers as an array; only versionText is used,
  // but the fields before it must keep its offset right.
  struct Version {
    int32_t n[4];
    const char* versionText;
    const char* buildTime;
  };
  // Built from the library's own version text, so a new version number needs no change here.
  const std::string line =
      std::string("kezoPrismCreate:") + static_cast<const Version*>(api().getVersion())->versionText + " OK!!!";
  // The two counts together mean that there is one success line and that it is this one. Stdout is
  // only searched, so other output may surround it.
  EXPECT_EQ(log.count("OK!!!"), 1);
  EXPECT_EQ(log.count(line), 1);
  EXPECT_NE(out.find(line + "\n"), std::string::npos);

  // Init must accept a null argument and a repeated call, and Abort must still return 0 after
  // Uninit; Destroy comes last because it ends the handle.
  EXPECT_EQ(api().init(handle, nullptr), 0);
  EXPECT_EQ(api().init(handle, nullptr), 0);
  EXPECT_EQ(api().setLogLevel(handle, 2), 0);
  EXPECT_EQ(api().uninit(handle), 0);
  EXPECT_EQ(api().abort(handle), 0);
  api().destroy(handle);
}

// After the first instance the OpenCL context exists: a cache directory named
// now changes nothing and no cache file is written.
TEST_F(InterfaceTest, KernelCacheDirectoryAfterCreateHasNoEffect) {
  void* handle = api().CreateFromData("plain.xml");
  ASSERT_NE(handle, nullptr);
  // A writable array, not a pointer to a literal, since mkdtemp replaces the X characters in
  // place.
  char dir[] = "/tmp/kezo_engine_cacheXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const void* record[1] = {dir};
  EXPECT_EQ(api().gpuKernelCreate(record), 0);
  struct stat st {};
  // A non-zero stat result means that the file does not exist.
  EXPECT_NE(stat((std::string(dir) + "/talaPrismKernel.bin").c_str(), &st), 0);
  rmdir(dir);

  // A record whose directory is null is refused like a null record.
  const void* empty[1] = {nullptr};
  EXPECT_EQ(api().gpuKernelCreate(empty), 3);
  api().destroy(handle);
}

TEST_F(InterfaceTest, ParametersOutsideTheTableChangeNothing) {
  void* handle = api().CreateFromData("plain.xml");
  ASSERT_NE(handle, nullptr);
  uint8_t value[32];
  // A known pattern makes a stray write visible. GetParam returns 0 for these ids too, so the
  // result alone cannot tell whether the buffer was touched.
  std::memset(value, 0xA5, sizeof(value));
  for (int id : {4100, 4102, 12345, -1}) {
    EXPECT_EQ(api().getParam(handle, id, value), 0) << id;
    for (uint8_t b : value) ASSERT_EQ(b, 0xA5) << id;
  }
  EXPECT_EQ(api().getParam(handle, 4103, nullptr), 0);
  EXPECT_EQ(api().setParam(handle, 12345, value), 0);
  // Dump texts that are missing are ignored rather than read.
  EXPECT_EQ(api().setParam(handle, 999, nullptr), 0);
  EXPECT_EQ(api().setParam(handle, 1000, nullptr), 0);
  // Only the return value is checked here; what the call does with the 0xA5 bytes is not.
  EXPECT_EQ(api().setParam(handle, 4097, value), 0);
  api().destroy(handle);
}

}  // namespace
