// The program-binary cache across processes: the first run writes
// "talaPrismKernel.bin", a second run loads it (a run that compiles rewrites
// the file), and a damaged file is replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "e2e_support.h"

namespace {

time_t modificationTime(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

TEST(ProgramBinaryCache, WrittenOnceThenLoaded) {
  const std::string dir = e2e::makeTempDir("kernel_cache");
  const std::string cache = dir + "/cache";  // the runner creates it
  const std::string file = cache + "/talaPrismKernel.bin";
  const auto run = [&](const char* out) {
    return e2e::runRunner({"--config", e2e::sampleConfig("no_network.xml"), "--models", KEZO_SAMPLES_DIR,
                           "--cache-dir", cache, "-o", dir + "/" + out, e2e::samplePath("chelsea.png")});
  };

  const e2e::ProcessResult first = run("first.png");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_TRUE(e2e::fileExists(file));
  const std::string written = e2e::readFile(file);
  ASSERT_GT(written.size(), 144u) << "header and at least one program";

  // Date the file back: a run that compiled would write it anew.
  struct utimbuf old{1000000000, 1000000000};
  ASSERT_EQ(utime(file.c_str(), &old), 0);
  const e2e::ProcessResult second = run("second.png");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(modificationTime(file), 1000000000) << "the second run rewrote the cache file";
  EXPECT_EQ(e2e::readFile(file), written);
  EXPECT_EQ(e2e::readFile(dir + "/second.png"), e2e::readFile(dir + "/first.png"));

  // One flipped byte fails the digest: the programs are compiled and the file rewritten.
  std::string damaged = written;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5A);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
  ASSERT_EQ(utime(file.c_str(), &old), 0);
  const e2e::ProcessResult third = run("third.png");
  ASSERT_EQ(third.exitCode, 0) << third.err;
  EXPECT_NE(modificationTime(file), 1000000000);
  EXPECT_NE(e2e::readFile(file), damaged);

  // The rewritten file is valid: the next run leaves it alone.
  ASSERT_EQ(utime(file.c_str(), &old), 0);
  const e2e::ProcessResult fourth = run("fourth.png");
  ASSERT_EQ(fourth.exitCode, 0) << fourth.err;
  EXPECT_EQ(modificationTime(file), 1000000000);
}

}  // namespace
