/*
 * Checks the two calls that set a thread's CPU affinity, by reading the affinity back after each
 * call. Each case runs through onFreshThread on a new thread, which inherits the affinity of the
 * test's thread, so cases cannot influence one another. Accepted input must give exactly the
 * requested CPUs, and refused input must leave the inherited set as it was.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "pool_test_util.h"
#include "pxlBase/pxl_thread_pool.h"

namespace {

using kezotest::cpuRange;
using kezotest::currentCpus;
using kezotest::onFreshThread;

TEST(BindCoreRange, AllowsExactlyTheRange) {
  const std::set<int> inherited = currentCpus();
  // The kernel leaves out CPUs that are absent or not allowed, so on a smaller machine the set
  // read back would be short and the comparison would fail.
  if (!kezotest::includes(inherited, cpuRange(0, 7))) GTEST_SKIP() << "CPUs 0 to 7 are not available";
  struct Case {
    int first, last;
  };
  for (const Case& c : {Case{0, 7}, Case{4, 7}, Case{3, 3}}) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
    onFreshThread([&] {
      EXPECT_EQ(pxlBindCoreRange(c.first, c.last), 0);
      EXPECT_EQ(currentCpus(), cpuRange(c.first, c.last));
    });
  }
}

TEST(BindCoreRange, RefusedRangesChangeNothing) {
  const std::set<int> inherited = currentCpus();
  struct Case {
    const char* what;
    int first, last;
  };
  // A cpu_set_t holds CPU numbers 0 to 1023, so 1024 is the first that does not fit.
  const Case cases[] = {
      {"empty", 5, 4},           {"negative first", -1, 3},        {"unset", -1, -1},
      {"past the set", 0, 1024}, {"far past the set", 2000, 4000}, {"valid number, no such CPU", 1023, 1023},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onFreshThread([&] {
      EXPECT_EQ(pxlBindCoreRange(c.first, c.last), -1);
      EXPECT_EQ(currentCpus(), inherited);
    });
  }
}

TEST(BindCoresByMask, BindsTheNonZeroBytes) {
  const std::set<int> inherited = currentCpus();
  if (!kezotest::includes(inherited, cpuRange(0, 7))) GTEST_SKIP() << "CPUs 0 to 7 are not available";
  struct Case {
    std::vector<unsigned char> mask;
    std::set<int> cpus;
  };
  // Byte i stands for CPU i and any non-zero value selects it: {1, 0, 7, 0, 0xff} gives CPUs 0, 2
  // and 4.
  const Case cases[] = {
      {{0, 0, 0, 0, 1, 1, 1, 1}, {4, 5, 6, 7}},
      {{1, 0, 7, 0, 0xff}, {0, 2, 4}},
      {{0, 1}, {1}},
  };
  for (const Case& c : cases) {
    onFreshThread([&] {
      EXPECT_EQ(pxlBindCoresByMask(c.mask.data(), static_cast<unsigned>(c.mask.size())), 0);
      EXPECT_EQ(currentCpus(), c.cpus);
    });
  }
}

TEST(BindCoresByMask, RefusedMasksChangeNothing) {
  const std::set<int> inherited = currentCpus();
  // One case passes length 1000 with these 65 bytes, so the length has to be refused before the
  // mask is read.
  std::vector<unsigned char> longMask(65, 1);
  const unsigned char zeros[8] = {};
  const unsigned char someCores[8] = {0, 0, 0, 0, 1, 1, 1, 1};
  struct Case {
    const char* what;
    const unsigned char* mask;
    unsigned length;
    // A mask that is too long gives 3, but a null, empty or all-zero one gives 0, so 0 alone does
    // not mean that the affinity changed.
    int result;
  };
  const Case cases[] = {
      {"65 bytes", longMask.data(), 65, 3}, {"very long", longMask.data(), 1000, 3}, {"null mask", nullptr, 8, 0},
      {"no core selected", zeros, 8, 0},    {"length 0", someCores, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    onFreshThread([&] {
      EXPECT_EQ(pxlBindCoresByMask(c.mask, c.length), c.result);
      EXPECT_EQ(currentCpus(), inherited);
    });
  }
}

TEST(BindCoresByMask, SixtyFourBytesAreAccepted) {
  const std::set<int> inherited = currentCpus();
  std::vector<unsigned char> mask(64, 0);
  // A CPU this thread may already use, so binding to it can succeed on whatever machine runs the
  // test.
  const int last = *inherited.rbegin();
  if (last >= 64) GTEST_SKIP() << "the highest CPU lies beyond a 64-byte mask";
  mask[last] = 1;
  onFreshThread([&] {
    EXPECT_EQ(pxlBindCoresByMask(mask.data(), 64), 0);
    EXPECT_EQ(currentCpus(), std::set<int>{last});
  });
}

}  // namespace
