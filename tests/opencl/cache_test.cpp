// The program-binary cache file: writer layout, reader checks, rebuild and
// rewrite, and the registry that outlives the context.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cache_test_util.h"
#include "log_capture.h"
#include "util/error.h"
#include "util/log.h"
#include "util/opencl_context.h"
#include "util/opencl_program.h"
#include "util/opencl_symbols.h"

namespace {

using prism::opencl::OpenclContext;
using prism::opencl::getProgramBinaryRegistry;

// Keeps the text before the first newline. Without a newline, find returns npos and substr gives
// the whole text.
std::string messageOf(const prism::Error& error) {
  const std::string text = error.what();
  return text.substr(0, text.find('\n'));
}

// Filled once in SetUpTestSuite, because the first creation happens once per process and its log
// lines cannot be produced again for a later test.
std::vector<LogLine> g_firstCreationLines;
std::string g_dir;
// Copy of the registry taken right after the first creation. TearDown puts it back, and validFile
// builds its entry from it.
std::map<std::string, Bytes> g_binaries;

// The suite shares one directory and one registry. SetUpTestSuite runs the real compile once, and
// the tests then damage files or the registry and rely on TearDown for repair. A test that
// overwrites the shared cache file has to restore that file itself, as TearDown handles the
// registry alone.
class CacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prism::setLogLevel(2);
    g_dir = makeTempDir("cache");
    prism::opencl::getOpenclSymbols();  // its warnings about the import symbol are not the cache's
    LogCapture capture;
    // The cache's log lines also go to standard output, so they are captured here to keep them out
    // of the test report.
    testing::internal::CaptureStdout();
    prism::opencl::getGlobalOpenclContext(g_dir);
    testing::internal::GetCapturedStdout();
    g_firstCreationLines = capture.lines();
    g_binaries = getProgramBinaryRegistry().binaries;
  }

  void SetUp() override {
    // Fetched anew for each test, because a test may have reset the global context and a pointer
    // kept from before would dangle.
    context_ = prism::opencl::getGlobalOpenclContext(g_dir);
    ASSERT_NE(context_, nullptr);
    ASSERT_TRUE(getProgramBinaryRegistry().ready);
  }

  // Every test leaves the registry as the first creation built it.
  void TearDown() override {
    // This is a reference to the process-wide object, so the two assignments below change what the
    // next context sees. Both fields are needed: a rejected file empties the map and also clears
    // the flag.
    auto& registry = getProgramBinaryRegistry();
    registry.binaries = g_binaries;
    registry.ready = true;
  }

  const std::string& sourceKey() const { return prism::opencl::kernelSourceKey(); }
  uint64_t deviceKey() const { return context_->device_info().deviceKey; }
  std::string cachePath() const { return g_dir + "/talaPrismKernel.bin"; }
  // Built from the saved binaries and not read from disk, so it stays right while a test has
  // garbage in the shared cache file. Callers change a copy and sign it again.
  Bytes validFile() const {
    return sign(buildCacheFile(sourceKey(), deviceKey(), 1, {{"TalaPrism", g_binaries.at("TalaPrism")}}));
  }

  // Loads a file from a directory of its own and returns the lines it logged.
  std::vector<LogLine> load(const std::string& name, const Bytes* file, bool* result, std::string* dir = nullptr) {
    // A directory per case keeps the shared file at cachePath() untouched and gives each expected
    // message its own path.
    const std::string caseDir = makeSubDir(g_dir, name);
    // A null pointer means that no file is written, which is different from an empty file: the
    // first gives the "Failed to open" line, the second the size line.
    if (file != nullptr) writeFile(caseDir + "/talaPrismKernel.bin", *file);
    if (dir != nullptr) *dir = caseDir;
    LogCapture capture;
    testing::internal::CaptureStdout();
    *result = context_->loadProgramBinaries(caseDir);
    testing::internal::GetCapturedStdout();
    return capture.lines();
  }

  OpenclContext* context_ = nullptr;
};

TEST_F(CacheTest, TheFirstCreationCompilesAndWritesTheFile) {
  ASSERT_EQ(g_firstCreationLines.size(), 1u);
  EXPECT_EQ(g_firstCreationLines[0].text, "Failed to open " + cachePath() + " Trying to compile from sources.");
  EXPECT_EQ(g_firstCreationLines[0].priority, prism::kLogWarn);
  ASSERT_EQ(g_binaries.size(), 1u);
  EXPECT_FALSE(g_binaries.at("TalaPrism").empty());
  EXPECT_TRUE(fileExists(cachePath()));
}

TEST_F(CacheTest, TheWrittenFileHasTheExactLayout) {
  const Bytes file = readFile(cachePath());
  const Bytes& binary = g_binaries.at("TalaPrism");
  // An entry has a fixed part of 72 bytes, 8 for the binary's size and 64 for its name, followed
  // by the binary itself.
  ASSERT_EQ(file.size(), 144 + 72 + binary.size());

  const std::string digest(file.begin(), file.begin() + 64);
  // The digest covers everything from byte 64 to the end and therefore not itself.
  EXPECT_EQ(digest, prism::sha3Hex(file.data() + 64, file.size() - 64));
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::string(file.begin() + 64, file.begin() + 128), sourceKey());
  EXPECT_EQ(getU64(file, 128), deviceKey());
  EXPECT_EQ(getU64(file, 136), 1u);
  EXPECT_EQ(getU64(file, 144), binary.size());
  const std::string name(file.begin() + 152, file.begin() + 216);
  // The name has 9 characters, so 55 zero bytes fill the rest of its 64-byte field.
  EXPECT_EQ(name, std::string("TalaPrism") + std::string(64 - 9, '\0'));
  EXPECT_EQ(Bytes(file.begin() + 216, file.end()), binary);
}

TEST_F(CacheTest, TheWriterPutsEntriesInNameOrderWithFullLengthNames) {
  // A name of 64 characters fills the field completely and leaves no room for a terminating zero,
  // so a reader must stop at the field's end.
  const std::string longName(64, 'n');
  // The map sorts by name, so "a" comes out before "b" although it is listed second. The empty
  // binary of "a" checks that an entry of size 0 is written as well.
  const std::map<std::string, Bytes> binaries = {{"b", {1, 2, 3}}, {"a", {}}, {longName, {9}}};
  const Bytes file = prism::opencl::serializeProgramCache(binaries, sourceKey(), 0x0102030405060708ULL);
  const Bytes expected = sign(buildCacheFile(sourceKey(), 0x0102030405060708ULL, 3,
                                             {{"a", {}}, {"b", {1, 2, 3}}, {longName, {9}}}));
  EXPECT_EQ(file, expected);
  // The binaries have 0, 3 and 1 bytes, so the file has 144 + 216 + 4 = 364 bytes.
  EXPECT_EQ(file.size(), 144u + 3 * 72 + 4);
  EXPECT_EQ(file[128], 0x08);  // little-endian
}

TEST_F(CacheTest, ItsOwnFileReadsBack) {
  bool loaded = false;
  const Bytes file = readFile(cachePath());
  const auto lines = load("read_back", &file, &loaded);
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(getProgramBinaryRegistry().ready);
  EXPECT_EQ(getProgramBinaryRegistry().binaries, g_binaries);
}

// One way to spoil a valid file, with the log line it must cause. The message is a function
// because most of the lines contain the path, which is known after load has made the directory.
struct Rejection {
  const char* name;
  std::function<Bytes(const Bytes& valid)> make;  // null: no file at all
  std::function<std::string(const std::string& path)> message;
};

// The reader checks in order: open, size, digest, source key, device key, entries. A case that
// aims at a check behind the digest has to sign its file again, or it would end at the digest line
// instead.
TEST_F(CacheTest, EveryFailedCheckRejectsTheFileWithItsLine) {
  const std::string binaryName = "TalaPrism";
  const std::vector<Rejection> cases = {
      {"missing", nullptr, [](const std::string& p) { return "Failed to open " + p + " Trying to compile from sources."; }},
      {"size135", [](const Bytes& v) { return Bytes(v.begin(), v.begin() + 135); },
       [](const std::string& p) { return "Try to read file with illeagal size " + p + " Need to recompile."; }},
      {"size136", [](const Bytes& v) { return Bytes(v.begin(), v.begin() + 136); },
       [](const std::string& p) { return "Try to read file with illeagal size " + p + " Need to recompile."; }},
      {"size143", [](const Bytes& v) { return Bytes(v.begin(), v.begin() + 143); },
       [](const std::string& p) { return "Try to read file with illeagal size " + p + " Need to recompile."; }},
      {"empty", [](const Bytes&) { return Bytes(); },
       [](const std::string& p) { return "Try to read file with illeagal size " + p + " Need to recompile."; }},
      {"upper_case_digest",
       [](const Bytes& v) {
         Bytes f = v;
         // Digits stay as they are and the letters a to f become capitals. The digest then has the
         // same value but other characters, which shows that the comparison is by character.
         for (int i = 0; i < 64; ++i) f[i] = static_cast<unsigned char>(std::toupper(f[i]));
         return f;
       },
       [](const std::string& p) { return "Try to read file with illeagal hash " + p + " Need to recompile."; }},
      {"changed_binary_byte",
       [](const Bytes& v) {
         Bytes f = v;
         // Left unsigned on purpose, so that the stored digest no longer fits the content.
         f[f.size() - 1] ^= 1;
         return f;
       },
       [](const std::string& p) { return "Try to read file with illeagal hash " + p + " Need to recompile."; }},
      {"old_sources",
       [](const Bytes& v) {
         Bytes f = v;
         // Picks whichever of two letters is not there already, so the source key is sure to
         // change.
         f[64] = f[64] == 'a' ? 'b' : 'a';
         return sign(f);
       },
       [](const std::string& p) { return "Try to read file with old sources" + p + " Need to recompile."; }},
      {"other_device",
       [](const Bytes& v) {
         Bytes f = v;
         // Flips the highest and the lowest bit of the key.
         putU64(f, 128, getU64(f, 128) ^ 0x8000000000000001ULL);
         return sign(f);
       },
       [](const std::string&) { return std::string("Binary key does not match, Need to recompile."); }},
      {"count_past_end",
       [](const Bytes& v) {
         Bytes f = v;
         // The header promises two entries but the bytes end after the first, so the second would
         // start exactly at the end of the file.
         putU64(f, 136, 2);
         return sign(f);
       },
       [](const std::string& p) { return "Try to read file with illeagal entries " + p + " Need to recompile."; }},
      {"huge_count",
       [](const Bytes& v) {
         Bytes f = v;
         // The largest 64-bit count. Multiplied by 72 it would wrap, so the reader cannot rely on
         // a plain product to find out whether the entries fit.
         putU64(f, 136, ~0ULL);
         return sign(f);
       },
       [](const std::string& p) { return "Try to read file with illeagal entries " + p + " Need to recompile."; }},
      {"entry_past_end",
       [](const Bytes& v) {
         Bytes f = v;
         // One byte more than the file has left after the entry's fixed part.
         putU64(f, 144, getU64(f, 144) + 1);
         return sign(f);
       },
       [](const std::string& p) { return "Try to read file with illeagal entries " + p + " Need to recompile."; }},
      {"entry_size_wraps",
       [](const Bytes& v) {
         Bytes f = v;
         // The size is 2^64 - 101. Added to the binary's offset of 216 it wraps to 115, which
         // looks like a position inside the file, so the bound has to be checked against the bytes
         // left.
         putU64(f, 144, ~0ULL - 100);
         return sign(f);
       },
       [](const std::string& p) { return "Try to read file with illeagal entries " + p + " Need to recompile."; }},
      {"duplicate_name",
       [this](const Bytes&) {
         const Bytes& b = g_binaries.at("TalaPrism");
         // Both entries are well formed and the count is right, so nothing fails until the second
         // insertion under the same name.
         return sign(buildCacheFile(sourceKey(), deviceKey(), 2, {{"TalaPrism", b}, {"TalaPrism", b}}));
       },
       [](const std::string&) { return std::string("XYZ ---- Failed to insert program binariy TalaPrism"); }},
  };
  const Bytes valid = validFile();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true so that the check below passes only if load has really stored false.
    bool loaded = true;
    std::string dir;
    Bytes file;
    if (c.make) file = c.make(valid);
    const auto lines = load(c.name, c.make ? &file : nullptr, &loaded, &dir);
    EXPECT_FALSE(loaded);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.message(dir + "/talaPrismKernel.bin"));
    EXPECT_EQ(lines[0].priority, prism::kLogWarn);
    EXPECT_FALSE(getProgramBinaryRegistry().ready);
    // A rejected file leaves nothing behind, not even the first entry of the duplicate_name case,
    // which could be read without trouble.
    EXPECT_TRUE(getProgramBinaryRegistry().binaries.empty());
  }
}

TEST_F(CacheTest, TheRejectionLineAlsoGoesToStandardOutput) {
  // The new directory has no cache file in it, so the open fails and gives a line with a known
  // path.
  const std::string dir = makeSubDir(g_dir, "stdout");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(context_->loadProgramBinaries(dir));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to open " + dir + "/talaPrismKernel.bin Trying to compile from sources.\n");
}

TEST_F(CacheTest, AnEmptyFileOfRightHeaderIsAcceptedAndLeavesNoProgram) {
  bool loaded = false;
  const Bytes file = sign(buildCacheFile(sourceKey(), deviceKey(), 0, {}));
  ASSERT_EQ(file.size(), 144u);
  EXPECT_TRUE(load("count0", &file, &loaded).empty());
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(getProgramBinaryRegistry().ready);
  EXPECT_TRUE(getProgramBinaryRegistry().binaries.empty());

  // A context created now has nothing to build its program from.
  prism::opencl::resetGlobalOpenclContext();
  // The registry is ready, though empty, so this call neither compiles nor reads the intact file
  // in g_dir. The context_ pointer is stale after the reset, which is why the test goes on with
  // its own.
  OpenclContext* fresh = prism::opencl::getGlobalOpenclContext(g_dir);
  try {
    fresh->createKernel("TalaPrism", "clImageRGBF32Sub");
    ADD_FAILURE() << "kernel created without a binary";
  } catch (const prism::Error& error) {
    EXPECT_EQ(messageOf(error), "Failed to find program binary TalaPrism");
  }
  // Once the registry has its binary again the same context recovers.
  auto& registry = getProgramBinaryRegistry();
  // Works without another reset because createKernel looks the binary up when it is asked, and the
  // failed request above left nothing in the context that would block it.
  registry.binaries = g_binaries;
  EXPECT_NE(fresh->createKernel("TalaPrism", "clImageRGBF32Sub")(), nullptr);
}

TEST_F(CacheTest, AFileFromAnotherDeviceIsRebuiltAndRewritten) {
  const std::string dir = makeSubDir(g_dir, "rewrite_device");
  Bytes file = validFile();
  // The key is changed before sign runs in the next step, so the digest covers the new key and the
  // device check is reached.
  putU64(file, 128, deviceKey() + 1);
  writeFile(dir + "/talaPrismKernel.bin", sign(file));

  // Empties the registry that SetUp found ready, so what it holds afterwards comes from this
  // build.
  getProgramBinaryRegistry().clear();
  LogCapture capture;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(context_->buildProgramBinaries(dir));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(capture.texts(), std::vector<std::string>{"Binary key does not match, Need to recompile."});
  EXPECT_TRUE(getProgramBinaryRegistry().ready);

  const Bytes rewritten = readFile(dir + "/talaPrismKernel.bin");
  EXPECT_EQ(rewritten, prism::opencl::serializeProgramCache(getProgramBinaryRegistry().binaries, sourceKey(),
                                                            deviceKey()));
  EXPECT_EQ(getU64(rewritten, 128), deviceKey());
  bool loaded = false;
  // Loading the rewritten file without a log line shows that the writer's output passes all the
  // reader's checks.
  EXPECT_TRUE(load("rewrite_device_again", &rewritten, &loaded).empty());
  EXPECT_TRUE(loaded);
}

// A binary that passes every check of the file but that the driver no longer
// builds (a driver update) is compiled again and the file rewritten.
TEST_F(CacheTest, ACachedBinaryThatDoesNotBuildIsRebuiltAndRewritten) {
  const std::string dir = makeSubDir(g_dir, "rewrite_binary");
  Bytes junk(4096);
  // A fixed pattern, 7, 38, 69 and so on modulo 256, that is no program the driver could build.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<unsigned char>(i * 31 + 7);
  writeFile(dir + "/talaPrismKernel.bin", sign(buildCacheFile(sourceKey(), deviceKey(), 1, {{"TalaPrism", junk}})));

  getProgramBinaryRegistry().clear();
  LogCapture capture;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(context_->buildProgramBinaries(dir));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(capture.lines().size(), 1u);
  // rfind with position 0 asks whether the text starts with these words. The rest of the line is
  // left open.
  EXPECT_EQ(capture.lines()[0].text.rfind("Cached program binary TalaPrism does not build", 0), 0u)
      << capture.lines()[0].text;
  EXPECT_NE(getProgramBinaryRegistry().binaries.at("TalaPrism"), junk);

  const Bytes rewritten = readFile(dir + "/talaPrismKernel.bin");
  EXPECT_EQ(rewritten, prism::opencl::serializeProgramCache(getProgramBinaryRegistry().binaries, sourceKey(),
                                                            deviceKey()));
  // A new context has to build its program from the registry, which proves that the replaced
  // binary is usable and not merely different.
  prism::opencl::resetGlobalOpenclContext();
  EXPECT_NE(prism::opencl::getGlobalOpenclContext(dir)->createKernel("TalaPrism", "clImageRGBF32Sub")(), nullptr);
}

TEST_F(CacheTest, ALaterContextUsesTheRegistryAndLeavesTheFileAlone) {
  context_->createKernel("TalaPrism", "clImageRGBF32Sub");
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'a', 'c', 'h', 'e'};
  // Garbage at the real path reveals both kinds of access: reading it would log a rejection, and
  // saving would replace it.
  writeFile(cachePath(), garbage);

  // The reset logs a line of its own, so it runs before the LogCapture exists. The check for an
  // empty log then covers just the new context.
  testing::internal::CaptureStdout();
  prism::opencl::resetGlobalOpenclContext();
  testing::internal::GetCapturedStdout();
  LogCapture capture;
  OpenclContext* fresh = prism::opencl::getGlobalOpenclContext(g_dir);
  context_ = fresh;
  EXPECT_NE(fresh->createKernel("TalaPrism", "clImageRGBF32ConvertRGBU16_Bit")(), nullptr);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(readFile(cachePath()), garbage);
  // Puts a valid file back for the tests that read cachePath(), whatever order they run in.
  writeFile(cachePath(), validFile());
}

TEST_F(CacheTest, AFileThatCannotBeWrittenOnlyLogs) {
  LogCapture capture;
  testing::internal::CaptureStdout();
  // The parent directories do not exist and saving does not create them. It has to return
  // normally, since a missing cache costs a compile at the next start and nothing more.
  context_->saveProgramBinaries(g_dir + "/no/such/dir");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "Failed to open " + g_dir + "/no/such/dir/talaPrismKernel.bin. Cannot write program files";
  EXPECT_EQ(capture.texts(), std::vector<std::string>{line});
  EXPECT_EQ(capture.lines()[0].priority, prism::kLogWarn);
  EXPECT_EQ(out, line + "\n");
}

// Driver failures while compiling, injected one entry point at a time.
cl_program CL_API_CALL failCreateWithSource(cl_context, cl_uint, const char**, const size_t*, cl_int* error) {
  *error = CL_OUT_OF_HOST_MEMORY;
  return nullptr;
}
// These replacements are called through untyped slots, so nothing checks their signatures at the
// call. Parameters and calling convention have to match the OpenCL entry points exactly.
cl_int CL_API_CALL failBuild(cl_program, cl_uint, const cl_device_id*, const char*, void(CL_CALLBACK*)(cl_program, void*),
                             void*) {
  return CL_BUILD_PROGRAM_FAILURE;
}
cl_int CL_API_CALL failCreateKernels(cl_program, cl_uint, cl_kernel*, cl_uint*) { return CL_INVALID_PROGRAM_EXECUTABLE; }
cl_int CL_API_CALL failProgramInfo(cl_program, cl_program_info, size_t, void*, size_t*) { return CL_INVALID_VALUE; }
cl_program CL_API_CALL failCreateWithBinary(cl_context, cl_uint, const cl_device_id*, const size_t*,
                                            const unsigned char**, cl_int*, cl_int* error) {
  *error = CL_INVALID_BINARY;
  return nullptr;
}

// Replaces one driver entry point for the length of a scope. The destructor puts the old one back
// even when an exception or a failed assertion leaves the scope early. The table is shared by the
// process, so a swap also affects other contexts.
class SlotSwap {
 public:
  SlotSwap(int slot, void* function) : slot_(slot) {
    auto& symbols = prism::opencl::getOpenclSymbols();
    // Read before the slot is overwritten, or the original pointer would be lost.
    saved_ = symbols.slot(slot);
    symbols.setSlotForTest(slot, function);
  }
  ~SlotSwap() { prism::opencl::getOpenclSymbols().setSlotForTest(slot_, saved_); }

 private:
  int slot_;
  void* saved_;
};

// Each case lets the steps before the swapped one run on the real driver, so the message tells
// which step stopped the compile.
TEST_F(CacheTest, EveryCompileStepFailureLeavesTheRegistryNotReady) {
  struct Case {
    int slot;
    void* function;
    std::string message;
  };
  const std::vector<Case> cases = {
      {prism::opencl::kSlotCreateProgramWithSource, reinterpret_cast<void*>(&failCreateWithSource),
       "Failed to create program from source: TalaPrism"},
      {prism::opencl::kSlotBuildProgram, reinterpret_cast<void*>(&failBuild),
       "Failed to build program TalaPrism, build log: "},
      {prism::opencl::kSlotCreateKernelsInProgram, reinterpret_cast<void*>(&failCreateKernels),
       "Failed to create kernel TalaPrism"},
      {prism::opencl::kSlotGetProgramInfo, reinterpret_cast<void*>(&failProgramInfo),
       "Failed to get program binarie TalaPrism"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture capture;
    testing::internal::CaptureStdout();
    {
      // The inner block restores the entry point before the results are checked.
      SlotSwap swap(c.slot, c.function);
      EXPECT_FALSE(context_->buildProgramsFromSources());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text.rfind(c.message, 0), 0u) << capture.lines()[0].text;
    // A failed compile is logged as an error, while a rejected cache file is a warning, since the
    // latter can still be rebuilt.
    EXPECT_EQ(capture.lines()[0].priority, prism::kLogError);
    EXPECT_NE(out.find(c.message), std::string::npos);
    EXPECT_FALSE(getProgramBinaryRegistry().ready);
  }
}

TEST_F(CacheTest, AFailedCreationLeavesNoContextAndTheNextCallStartsOver) {
  testing::internal::CaptureStdout();
  prism::opencl::resetGlobalOpenclContext();
  // With binaries left in the registry the creation would not compile and the swapped build
  // function would not be reached.
  getProgramBinaryRegistry().clear();
  {
    SlotSwap swap(prism::opencl::kSlotBuildProgram, reinterpret_cast<void*>(&failBuild));
    try {
      prism::opencl::getGlobalOpenclContext("");
      ADD_FAILURE() << "context created without programs";
    } catch (const prism::Error& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Failed to build OPENCL program sources\n\nException raised from init at ", 0),
                0u)
          << error.what();
    }
  }
  testing::internal::GetCapturedStdout();
  // The failed attempt must not leave a half-made global context. This call runs with the real
  // build function again and has to compile from the start.
  OpenclContext* created = prism::opencl::getGlobalOpenclContext("");
  EXPECT_TRUE(getProgramBinaryRegistry().ready);
  EXPECT_NE(created->createKernel("TalaPrism", "clImageRGBF32Sub")(), nullptr);
}

TEST_F(CacheTest, ProgramCreationFailuresRaiseFromCreateProgram) {
  struct Case {
    int slot;
    void* function;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {prism::opencl::kSlotCreateProgramWithBinary, reinterpret_cast<void*>(&failCreateWithBinary),
       "Failed to create program from binary, name: \nTalaPrism\n"},
      {prism::opencl::kSlotBuildProgram, reinterpret_cast<void*>(&failBuild),
       "Failed to build program binary TalaPrism, build log: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    testing::internal::CaptureStdout();
    // A context that has already built the program would not call the swapped function, and the
    // last check of the loop builds it, so each case begins with a fresh context.
    prism::opencl::resetGlobalOpenclContext();
    testing::internal::GetCapturedStdout();
    // Created before the swap. The registry is ready, so no program is compiled here and the
    // failure comes from createKernel alone.
    OpenclContext* fresh = prism::opencl::getGlobalOpenclContext("");
    {
      SlotSwap swap(c.slot, c.function);
      try {
        fresh->createKernel("TalaPrism", "clImageRGBF32Sub");
        ADD_FAILURE() << "kernel created";
      } catch (const prism::Error& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_NE(text.find("Exception raised from createProgram at "), std::string::npos);
      }
    }
    // Nothing was kept: the next request builds the program.
    EXPECT_NE(fresh->createKernel("TalaPrism", "clImageRGBF32Sub")(), nullptr);
  }
}

}  // namespace
