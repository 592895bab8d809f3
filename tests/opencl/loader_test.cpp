// The driver table over small fake drivers, and the real one of this host.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "util/log.h"
#include "util/opencl_symbols.h"

namespace {

using prism::opencl::OpenclSymbols;

// Exercises the OpenCL symbol table by building it from two lists of library paths, one for the
// core driver and one for the import symbol, then comparing its slots with addresses looked up
// separately and its messages with captured log lines. Most cases use fake libraries under this
// directory; the last uses the shared table and this host's driver. The log level carries over
// between tests: the fixture raises it to 2 and nothing lowers it, so the level 1 test has to come
// first.
const std::string kFakeDir = OPENCL_FAKE_DIR;
// These paths are built from kFakeDir, which must stay defined above them: globals in one source
// file are initialized in order.
const std::string kNoFinish = kFakeDir + "/no_finish/libOpenCL.so";
const std::string kCore = kFakeDir + "/core/libOpenCL.so";
const std::string kCoreArm = kFakeDir + "/core_arm/libOpenCL.so";
const std::string kMali = kFakeDir + "/mali/libGLES_mali.so";
const std::string kMissing1 = kFakeDir + "/absent/libOpenCL.so";
const std::string kMissing2 = kFakeDir + "/absent/vendor/libOpenCL.so";
const std::string kMissingMali = kFakeDir + "/absent/libGLES_mali.so";

// The address a library gives for a name, opened and closed around the lookup.
void* symbolIn(const std::string& path, const char* name) {
  // Opening a library that is already loaded returns the same mapping and only raises its
  // reference count, so the address equals the table's while the table holds that library. After
  // dlclose the result is for comparing, not calling.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) return nullptr;
  void* symbol = dlsym(handle, name);
  dlclose(handle);
  return symbol;
}

// Keeps the captured order and returns copies; the match is a case-sensitive substring.
std::vector<LogLine> linesWith(const LogCapture& capture, const std::string& text) {
  std::vector<LogLine> found;
  for (const auto& line : capture.lines()) {
    if (line.text.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Runs first, while the level is still the initial 1.
TEST(OpenclLoader, AtLevelOneAMissingImportSymbolIsSilent) {
  if (prism::getLogLevel() != 1) GTEST_SKIP() << "log level already raised";
  LogCapture capture;
  // kMali does export the import symbol, yet the slot is expected to stay null: once a core
  // library is held, the import candidates are not opened.
  OpenclSymbols symbols({kCore}, {kMissingMali, kMali});
  EXPECT_TRUE(symbols.loaded());
  EXPECT_EQ(symbols.slot(prism::opencl::kSlotImportMemoryARM), nullptr);
  EXPECT_TRUE(linesWith(capture, "Failed to load symbol").empty());
}

class OpenclLoaderAtLevel2 : public ::testing::Test {
 protected:
  // Set before each test in the fixture, so these tests do not depend on which ran earlier.
  void SetUp() override { prism::setLogLevel(2); }
};

TEST_F(OpenclLoaderAtLevel2, FallsBackToTheNextCoreCandidateAfterOneMissingSymbol) {
  LogCapture capture;
  // Capturing has to begin before construction, because the loader prints while it is being built.
  testing::internal::CaptureStdout();
  // kNoFinish opens but lacks clFinish, so it is given up as a whole; even the names it does have
  // must come from kCore.
  OpenclSymbols symbols({kNoFinish, kCore, kMissing1}, {kMissingMali});
  // Ends the capture before the first ASSERT, which could otherwise leave the test with stdout
  // still redirected.
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(symbols.loaded());
  EXPECT_NE(symbols.handle(), nullptr);
  // Every core slot comes from the second library.
  for (int slot = 0; slot < prism::opencl::kSlotCount; ++slot) {
    if (slot == prism::opencl::kSlotImportMemoryARM) continue;
    EXPECT_EQ(symbols.slot(slot), symbolIn(kCore, prism::opencl::kOpenclSlotNames[slot]))
        << prism::opencl::kOpenclSlotNames[slot];
  }
  const auto missing = linesWith(capture, "Failed to load symbol  clFinish");
  // Stops here unless there is exactly one line, which also makes missing[0] valid.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].text, "Failed to load symbol  clFinish");
  EXPECT_EQ(missing[0].priority, prism::kLogError);
  EXPECT_EQ(missing[0].tag, "LOG_TALA_PRISM");
  // The symbol line goes to the platform log only.
  EXPECT_EQ(out.find("Failed to load symbol"), std::string::npos);
}

TEST_F(OpenclLoaderAtLevel2, ACoreLibraryWithoutTheImportSymbolWarnsOncePerCandidate) {
  LogCapture capture;
  OpenclSymbols symbols({kCore}, OpenclSymbols::defaultImportCandidates());
  EXPECT_TRUE(symbols.loaded());
  EXPECT_EQ(symbols.slot(prism::opencl::kSlotImportMemoryARM), nullptr);
  const auto warnings = linesWith(capture, "Failed to load symbol");
  // One warning per default import candidate, so this number must follow the length of that list.
  ASSERT_EQ(warnings.size(), 4u);
  for (const auto& line : warnings) {
    EXPECT_EQ(line.text, "Failed to load symbol  clImportMemoryARM");
    // A warning, whereas a core symbol such as clFinish is logged as an error: the table still
    // counts as loaded without the import symbol.
    EXPECT_EQ(line.priority, prism::kLogWarn);
  }
  // The held library answers for every candidate: none of them is opened.
  EXPECT_TRUE(linesWith(capture, "Failed to dlopen").empty());
}

TEST_F(OpenclLoaderAtLevel2, TheImportSymbolComesFromTheCoreLibraryWhenItHasOne) {
  LogCapture capture;
  OpenclSymbols symbols({kCoreArm}, {kMissingMali, kMali});
  EXPECT_TRUE(symbols.loaded());
  EXPECT_EQ(symbols.slot(prism::opencl::kSlotImportMemoryARM), symbolIn(kCoreArm, "clImportMemoryARM"));
  // An attempt to open kMissingMali would have logged a line, so an empty log shows the import
  // list was left alone.
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(OpenclLoaderAtLevel2, WithoutACoreLibraryTheTableStaysUnloadedEvenWithTheImportSymbol) {
  LogCapture capture;
  testing::internal::CaptureStdout();
  OpenclSymbols symbols({kMissing1, kMissing2}, {kMissingMali, kMali});
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(symbols.loaded());
  // Null is ruled out first because symbolIn also returns null on failure, and two nulls would
  // compare equal.
  EXPECT_NE(symbols.slot(prism::opencl::kSlotImportMemoryARM), nullptr);
  EXPECT_EQ(symbols.slot(prism::opencl::kSlotImportMemoryARM), symbolIn(kMali, "clImportMemoryARM"));
  // Core candidates are tried before import ones, each in list order. kMali opens, so it adds no
  // line.
  const std::vector<std::string> expected = {"Failed to dlopen " + kMissing1, "Failed to dlopen " + kMissing2,
                                             "Failed to dlopen " + kMissingMali};
  EXPECT_EQ(capture.texts(), expected);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.priority, prism::kLogError);
  // Failures to open a library also go to stdout, one per line, unlike the symbol messages.
  EXPECT_EQ(out, expected[0] + "\n" + expected[1] + "\n" + expected[2] + "\n");
}

TEST_F(OpenclLoaderAtLevel2, NothingLoadableLeavesEverySlotEmpty) {
  LogCapture capture;
  testing::internal::CaptureStdout();
  OpenclSymbols symbols({kMissing1}, {kMissingMali});
  // The text is dropped; the call is needed to restore stdout.
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(symbols.loaded());
  EXPECT_EQ(symbols.handle(), nullptr);
  for (int slot = 0; slot < prism::opencl::kSlotCount; ++slot) EXPECT_EQ(symbols.slot(slot), nullptr);
}

TEST(OpenclLoaderHost, TheHostDriverLoadsWithoutTheImportExtension) {
  auto& symbols = prism::opencl::getOpenclSymbols();
  ASSERT_TRUE(symbols.loaded());
  // Repeated calls must return the same object, not a fresh table.
  EXPECT_EQ(&symbols, &prism::opencl::getOpenclSymbols());
  for (int slot = 0; slot < prism::opencl::kSlotCount; ++slot) {
    if (slot == prism::opencl::kSlotImportMemoryARM) continue;
    EXPECT_NE(symbols.slot(slot), nullptr) << prism::opencl::kOpenclSlotNames[slot];
  }
  // Holds only on a host whose driver does not export clImportMemoryARM.
  EXPECT_EQ(symbols.slot(prism::opencl::kSlotImportMemoryARM), nullptr);

  // The engine's forwarders reach the driver.
  cl_uint platforms = 0;
  // Zero entries with a null list asks only for the number of platforms.
  EXPECT_EQ(clGetPlatformIDs(0, nullptr, &platforms), CL_SUCCESS);
  EXPECT_GE(platforms, 1u);

  // Without the extension the import entry point fails cleanly.
  cl_int error = CL_SUCCESS;
  int fd = -1;
  EXPECT_EQ(clImportMemoryARM(nullptr, CL_MEM_READ_WRITE, nullptr, &fd, 16, &error), nullptr);
  EXPECT_EQ(error, CL_INVALID_OPERATION);
}

}  // namespace
