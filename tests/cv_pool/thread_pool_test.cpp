/*
 * Tests the worker pool from outside through pxlAddTask and its futures, and from inside through a
 * probe that refers to the pool's private fields. onEachWorker queues as many tasks as there are
 * workers and makes them meet at a barrier, so each worker has to take one; onEachBoundWorker does
 * this twice where the binding must be finished first. The tests cover constructor arguments,
 * field layout, task order, delivery of results, shutdown with tasks still queued, binding,
 * priority and a thread start that fails halfway.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pool_test_util.h"
#include "pxlBase/pxl_thread_pool.h"
#include "thread_start_fault.h"

// The pool's private state, read-only.
class KezoThreadPoolProbe {
 public:
  using Pool = kezoCV_3_1_38_KezoThreadPool;
  // The members are references, so a read sees the pool's present state and a probe must not
  // outlive its pool. The vector and the maps are plain containers: read them only when no worker
  // can be changing them, as the registration test does after onEachWorker has returned.
  explicit KezoThreadPoolProbe(const Pool& pool)
      : workers(pool.workers),
        threadIndexById(pool.threadIndexById),
        threadIdByIndex(pool.threadIdByIndex),
        stop(pool.stop),
        mode(pool.mode),
        taskCount(pool.taskCount),
        spinLock(pool.spinLock),
        threadCount(pool.threadCount),
        maskLength(pool.maskLength),
        bindPending(pool.bindPending),
        name(pool.name),
        coreMask(pool.coreMask) {}

  const std::vector<std::thread>& workers;
  const std::map<int32_t, int32_t>& threadIndexById;
  const std::map<int32_t, int32_t>& threadIdByIndex;
  const std::atomic<int32_t>& stop;
  const int32_t& mode;
  const std::atomic<int32_t>& taskCount;
  const std::atomic<uint8_t>& spinLock;
  const int32_t& threadCount;
  const int32_t& maskLength;
  const std::atomic<uint8_t> (&bindPending)[Pool::kMaxThreads];
  const char (&name)[Pool::kNameLength];
  const unsigned char (&coreMask)[Pool::kMaxMaskLength];
};

namespace {

using Pool = kezoCV_3_1_38_KezoThreadPool;
using kezotest::Barrier;

const unsigned char kBigCores[8] = {0, 0, 0, 0, 1, 1, 1, 1};

// Runs fn once on every worker of the pool and returns the results by task.
template <typename F>
auto onEachWorker(Pool& pool, F fn) -> std::vector<decltype(fn())> {
  const int count = pool.GetThreadNum();
  // The barrier's count has to equal the number of workers. With a smaller count one worker could
  // take two tasks; with a larger one the workers would all block for an arrival that no free
  // worker can make.
  auto barrier = std::make_shared<Barrier>(count);
  std::vector<std::future<decltype(fn())>> pending;
  for (int i = 0; i < count; ++i) {
    pending.push_back(pool.pxlAddTask([barrier, fn] {
      // fn must return normally. A throw here skips the barrier, and the other workers would then
      // wait for good, as would get on their futures.
      auto result = fn();
      barrier->arriveAndWait();
      return result;
    }));
  }
  std::vector<decltype(fn())> results;
  for (auto& future : pending) results.push_back(future.get());
  return results;
}

// Binding happens on a worker's first pass after every worker registered. Once
// each worker has run a task, each has passed that point before its next one.
template <typename F>
auto onEachBoundWorker(Pool& pool, F fn) -> std::vector<decltype(fn())> {
  onEachWorker(pool, [] { return 0; });
  return onEachWorker(pool, fn);
}

std::string threadName() {
  // PR_GET_NAME writes at most 16 bytes including the terminator, so the last byte stays zero.
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

TEST(KezoThreadPool, ThrowsTheCountOutsideOneToThirtyTwo) {
  // 0 and 33 are the nearest values outside the accepted range. The constructor throws the count
  // itself, so the handler below catches an int and not a std::exception.
  for (int count : {0, 33, -1, -32, 1000}) {
    SCOPED_TRACE(count);
    try {
      Pool pool(count, kBigCores, 8, "x", 0, 0, 0);
      ADD_FAILURE() << "no exception";
    } catch (int thrown) {
      EXPECT_EQ(thrown, count);
    }
  }
}

TEST(KezoThreadPool, StartsAndRegistersEachWorker) {
  for (int count : {1, 2, 32}) {
    SCOPED_TRACE(count);
    Pool pool(count, nullptr, 0, nullptr, 0, 0, 0);
    EXPECT_EQ(pool.GetThreadNum(), count);
    EXPECT_EQ(KezoThreadPoolProbe(pool).workers.size(), static_cast<size_t>(count));
    const std::vector<int32_t> tids = onEachWorker(pool, [] { return static_cast<int32_t>(gettid()); });
    // A set drops repeated ids, so its size equals the count only if each task ran on a different
    // thread.
    EXPECT_EQ(std::set<int32_t>(tids.begin(), tids.end()).size(), static_cast<size_t>(count));
    ASSERT_EQ(KezoThreadPoolProbe(pool).threadIdByIndex.size(), static_cast<size_t>(count));
    ASSERT_EQ(KezoThreadPoolProbe(pool).threadIndexById.size(), static_cast<size_t>(count));
    // The two maps have to be inverses: the id stored for an index must lead back to that index,
    // and it must belong to a thread that ran one of the tasks.
    for (const auto& [index, tid] : KezoThreadPoolProbe(pool).threadIdByIndex) {
      EXPECT_EQ(KezoThreadPoolProbe(pool).threadIndexById.at(tid), index);
      EXPECT_NE(std::find(tids.begin(), tids.end(), tid), tids.end());
    }
  }
}

TEST(KezoThreadPool, NamesItsWorkers) {
  struct Case {
    const char* given;
    const char* readBack;
  };
  // Linux keeps 15 characters of a thread name. PrismColorThPR510 has 17 and loses its last two,
  // while MultiThreadPool has exactly 15 and stays whole. A null name gives the default, but an
  // empty name is kept as empty.
  const Case cases[] = {
      {nullptr, "kezoCvDefault"},
      {"TalaPrismThP", "TalaPrismThP"},
      {"PrismColorThPR510", "PrismColorThPR5"},
      {"MultiThreadPool", "MultiThreadPool"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readBack);
    Pool pool(3, kBigCores, 8, c.given, 0, 0, 0);
    for (const std::string& name : onEachWorker(pool, threadName)) EXPECT_EQ(name, c.readBack);
  }
}

TEST(KezoThreadPool, StoresNameAndMaskWithinTheirFields) {
  // Longer than the 128 bytes the pool keeps, so the cases with length 200 and length -1, both cut
  // to 128, still read inside this buffer.
  std::vector<unsigned char> mask(300, 0);
  const std::string longName(400, 'n');
  {
    Pool pool(1, mask.data(), 200, longName.c_str(), 0, 0, 0);
    EXPECT_EQ(KezoThreadPoolProbe(pool).maskLength, 128);
    // 255 characters and the terminator fill the name field.
    EXPECT_EQ(std::string(KezoThreadPoolProbe(pool).name), std::string(255, 'n'));
  }
  {
    Pool pool(1, nullptr, 8, nullptr, 0, 0, 0);
    // A null mask sets the length to 0 although 8 was passed. The stored name also stays empty for
    // a null name, so the default name that the workers show is not kept in this field.
    EXPECT_EQ(KezoThreadPoolProbe(pool).maskLength, 0);
    EXPECT_EQ(KezoThreadPoolProbe(pool).name[0], '\0');
  }
  {
    // A negative length taken as unsigned is the largest length.
    Pool pool(1, mask.data(), -1, nullptr, 0, 0, 0);
    EXPECT_EQ(KezoThreadPoolProbe(pool).maskLength, 128);
  }
  {
    Pool pool(2, kBigCores, 8, "p", 3, 0, 0);
    EXPECT_EQ(KezoThreadPoolProbe(pool).maskLength, 8);
    EXPECT_EQ(KezoThreadPoolProbe(pool).mode, 3);
    EXPECT_TRUE(std::equal(kBigCores, kBigCores + 8, KezoThreadPoolProbe(pool).coreMask));
    // The workers clear their own bytes as they bind; the others stay set.
    for (int i = 2; i < Pool::kMaxThreads; ++i) EXPECT_EQ(KezoThreadPoolProbe(pool).bindPending[i].load(), 1) << i;
  }
}

TEST(KezoThreadPool, SpinLockHasACacheLineOfItsOwn) {
  static_assert(alignof(Pool) == 64, "the pool is cache-line aligned");
  // The lock begins a 64-byte line, threadCount begins the next one, and taskCount ends at or
  // before the lock. Threads that spin on the lock therefore do not take away the line that holds
  // either of these fields from other cores.
  auto check = [](const Pool& pool) {
    const auto lock = reinterpret_cast<uintptr_t>(&KezoThreadPoolProbe(pool).spinLock);
    EXPECT_EQ(lock % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&KezoThreadPoolProbe(pool).threadCount), lock + 64);
    EXPECT_LE(reinterpret_cast<uintptr_t>(&KezoThreadPoolProbe(pool).taskCount + 1), lock);
  };
  Pool onStack(1, nullptr, 0, nullptr, 0, 0, 0);
  check(onStack);
  // The users hold their pools in shared pointers.
  auto shared = std::make_shared<Pool>(1, nullptr, 0, nullptr, 0, 0, 0);
  check(*shared);
}

TEST(KezoThreadPool, DeliversResultsAndExceptionsThroughFutures) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    Pool pool(2, nullptr, 0, nullptr, mode, 0, 100);
    std::future<int> sum = pool.pxlAddTask([](int a, int b) { return a | b; }, 1, 4);
    // An exception that left a worker's thread function would call std::terminate, so it has to
    // travel through the future. The task queued after it shows that the pool still serves.
    std::future<int> failing = pool.pxlAddTask([]() -> int { throw std::runtime_error("band failed"); });
    std::future<int> after = pool.pxlAddTask([] { return 7; });
    EXPECT_EQ(sum.get(), 5);
    try {
      failing.get();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "band failed");
    }
    EXPECT_EQ(after.get(), 7);
  }
}

TEST(KezoThreadPool, OneWorkerRunsTasksInOrderOfQueuing) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    // With a single worker no two tasks touch this vector at once, so it needs no lock. Waiting on
    // each future makes the entries visible to this thread before they are compared.
    std::vector<int> order;
    {
      Pool pool(1, nullptr, 0, nullptr, mode, 0, 0);
      for (int i = 0; i < 200; ++i) {
        pool.futures.push_back(pool.pxlAddTask([&order, i] {
          order.push_back(i);
          return 0;
        }));
      }
      for (auto& future : pool.futures) future.get();
    }
    std::vector<int> expected(200);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
  }
}

TEST(KezoThreadPool, RunsEveryTaskOfABurst) {
  struct Case {
    int threads, mode, spinUs;
  };
  // The last case passes a mode other than 0 and 1 together with a negative spin time; its tasks
  // must all run too.
  for (const Case& c : {Case{4, 0, 0}, Case{4, 0, 2000}, Case{4, 1, 0}, Case{8, 1, 2000}, Case{3, 2, -5}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, mode " << c.mode << ", spin " << c.spinUs);
    Pool pool(c.threads, nullptr, 0, nullptr, c.mode, 0, c.spinUs);
    const int count = 3000;
    pool.futures.reserve(count);
    for (int i = 0; i < count; ++i) pool.futures.push_back(pool.pxlAddTask([](int v) { return v; }, i));
    int64_t sum = 0;
    for (auto& future : pool.futures) sum += future.get();
    // The tasks return 0 to 2999, which add up to 3000 * 2999 / 2 = 4498500. The int64_t factor
    // comes first so that the product is computed in 64 bits.
    EXPECT_EQ(sum, int64_t{count} * (count - 1) / 2);
  }
}

TEST(KezoThreadPool, DestructorRunsTheTasksStillQueued) {
  struct Case {
    int threads, mode;
  };
  for (const Case& c : {Case{1, 0}, Case{3, 0}, Case{1, 1}, Case{3, 1}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, mode " << c.mode);
    std::atomic<int> ran{0};
    std::vector<std::future<int>> queued;
    auto pool = std::make_unique<Pool>(c.threads, nullptr, 0, nullptr, c.mode, 0, 0);
    // The tasks need the pool's address while it is being destroyed. unique_ptr clears its own
    // pointer before it deletes the object, so pool.get() would give null by then.
    Pool* raw = pool.get();
    // Keep every worker busy until the destructor has set stop, so the rest
    // is certainly still queued when it does.
    for (int i = 0; i < c.threads; ++i) {
      // The returned future is dropped, which must not wait for the task: the task ends only once
      // the reset below has begun.
      raw->pxlAddTask([raw] {
        while (KezoThreadPoolProbe(*raw).stop.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
      });
    }
    for (int i = 0; i < 64; ++i) {
      queued.push_back(raw->pxlAddTask([&ran, i] {
        ran.fetch_add(1);
        return i;
      }));
    }
    // The destructor has to empty the queue and end the workers before it returns, so the checks
    // below can expect all 64 tasks to be done.
    pool.reset();
    EXPECT_EQ(ran.load(), 64);
    for (int i = 0; i < 64; ++i) {
      // A zero wait only polls, so a result still outstanding fails here and does not block in
      // get.
      ASSERT_EQ(queued[i].wait_for(std::chrono::seconds(0)), std::future_status::ready) << i;
      EXPECT_EQ(queued[i].get(), i);
    }
  }
}

TEST(KezoThreadPool, DestroysAnIdlePoolInEveryMode) {
  for (int mode : {0, 1, 5}) {
    for (int threads : {1, 4}) {
      // Nothing is queued, so the destructor can meet workers that are still starting as well as
      // ones already waiting, and it has to end both.
      Pool pool(threads, kBigCores, 8, "idle", mode, 0, 0);
      EXPECT_EQ(pool.GetThreadNum(), threads);
    }
  }
}

TEST(KezoThreadPool, BindsWorkersToTheMaskOnceAllRegistered) {
  const std::set<int> inherited = kezotest::currentCpus();
  if (!kezotest::includes(inherited, kezotest::cpuRange(4, 7))) GTEST_SKIP() << "CPUs 4 to 7 are not available";
  Pool pool(4, kBigCores, 8, "TalaPrismThP", 0, 0, 0);
  // Each worker may run on the whole set 4 to 7; the workers are not spread out one to a CPU.
  for (const std::set<int>& cpus : onEachBoundWorker(pool, kezotest::currentCpus)) {
    EXPECT_EQ(cpus, kezotest::cpuRange(4, 7));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(KezoThreadPoolProbe(pool).bindPending[i].load(), 0) << i;
}

TEST(KezoThreadPool, KeepsInheritedAffinityWhenTheMaskIsRefused) {
  const std::set<int> inherited = kezotest::currentCpus();
  // If the inherited set were already 4 to 7, a mask applied by mistake would look the same as a
  // refused one.
  if (!kezotest::includes(inherited, kezotest::cpuRange(4, 7)) || inherited == kezotest::cpuRange(4, 7)) {
    GTEST_SKIP() << "needs CPUs 4 to 7 and at least one other";
  }
  std::vector<unsigned char> longMask(65, 0);
  // The selected CPUs are 4 to 7 as in kBigCores, so the length is the only reason to refuse this
  // mask.
  std::copy(kBigCores, kBigCores + 8, longMask.begin());
  struct Case {
    const char* what;
    const unsigned char* mask;
    int length;
  };
  const Case cases[] = {
      {"longer than 64", longMask.data(), 65},
      {"null mask", nullptr, 8},
      {"length 0", kBigCores, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool pool(2, c.mask, c.length, nullptr, 0, 0, 0);
    for (const std::set<int>& cpus : onEachBoundWorker(pool, kezotest::currentCpus)) EXPECT_EQ(cpus, inherited);
    // A worker clears its flag even when the mask is refused and nothing was bound.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(KezoThreadPoolProbe(pool).bindPending[i].load(), 0) << i;
  }
}

TEST(KezoThreadPool, TwelveWorkersReportTheirBinding) {
  // The report appears with exactly 12 workers, so 11 and 13 check the counts on either side.
  for (int threads : {11, 12, 13}) {
    SCOPED_TRACE(threads);
    testing::internal::CaptureStdout();
    {
      Pool pool(threads, nullptr, 0, nullptr, 0, 0, 0);
      onEachBoundWorker(pool, [] { return 0; });
    }
    // The pool is already destroyed here, so no worker can still print once the capture ends.
    const std::string out = testing::internal::GetCapturedStdout();
    std::set<int> reported;
    size_t lines = 0;
    bool onlyBindLines = true;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) {
      int index = -1;
      // sscanf only extracts the number and ignores what follows it. Comparing with the rebuilt
      // line also rejects extra text and lines that two workers have mixed together.
      if (std::sscanf(line.c_str(), "s32ThdId %d", &index) == 1 &&
          line == "s32ThdId " + std::to_string(index) + " bind cores") {
        reported.insert(index);
        ++lines;
      } else {
        onlyBindLines = false;
      }
    }
    if (threads == 12) {
      EXPECT_EQ(lines, 12u);
      EXPECT_EQ(reported, kezotest::cpuRange(0, 11));
      EXPECT_TRUE(onlyBindLines) << out;
      // getline accepts a last line without a newline, so the ending is checked separately. The
      // assertion stops the test before back is called on an empty string.
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back(), '\n');
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(KezoThreadPool, AppliesANonZeroPriorityToEachWorker) {
  // Raising the nice value needs no privilege, whereas lowering it usually does. On Linux
  // getpriority with 0 reads the value of the calling thread, so each worker reports its own.
  Pool pool(2, nullptr, 0, nullptr, 0, 5, 0);
  for (int nice : onEachWorker(pool, [] { return getpriority(PRIO_PROCESS, 0); })) EXPECT_EQ(nice, 5);
  // Priority 0 means that the value is left alone: the workers keep what they inherit from this
  // thread, even if that is not 0.
  Pool unchanged(2, nullptr, 0, nullptr, 0, 0, 0);
  const int own = getpriority(PRIO_PROCESS, 0);
  for (int nice : onEachWorker(unchanged, [] { return getpriority(PRIO_PROCESS, 0); })) EXPECT_EQ(nice, own);
}

TEST(KezoThreadPool, FailedThreadStartEndsTheWorkersAlreadyStarted) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    // The counters run for the whole process, so the test compares differences.
    const int started = kezotest::threadsStarted();
    const int finished = kezotest::threadsFinished();
    // The third of four starts fails. The constructor must end and join the two running workers
    // before the exception leaves it, because destroying a std::thread that is still joinable
    // calls std::terminate.
    kezotest::failThreadStartAfter(2);
    EXPECT_THROW(Pool(4, kBigCores, 8, "partial", mode, 0, 0), std::system_error);
    EXPECT_EQ(kezotest::threadsStarted() - started, 2);
    EXPECT_EQ(kezotest::threadsFinished() - finished, 2);
  }
  // Thread creation works again afterwards.
  Pool pool(2, nullptr, 0, nullptr, 0, 0, 0);
  EXPECT_EQ(onEachWorker(pool, [] { return 1; }).size(), 2u);
}

}  // namespace
