/*
 * Exercises the process-wide pool through launch, which queues a callable and returns a shared
 * future for it. The tests follow a task from launch to wait: its side effects are visible after
 * the wait, and what it throws comes out of the wait with its type intact. The last test holds one
 * task on each worker at once to read the thread names and CPU sets, and compares the latter with
 * the set recorded before the pool existed.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pool_test_util.h"
#include "util/error.h"
#include "util/task_thread_pool.h"

namespace {

using prism::task_thread::get_pool;
using prism::task_thread::launch;

std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Set before the pool exists: the workers inherit it before they bind.
const std::set<int> g_inherited = kezotest::currentCpus();

TEST(GlobalTaskPool, NormalTaskCompletesItsFuture) {
  std::atomic<int> calls{0};
  auto future = launch([&] { calls.fetch_add(1); });
  future->wait();
  EXPECT_EQ(calls.load(), 1);
  // A second wait returns at once and does not run the task again, so the count stays at 1.
  EXPECT_NO_THROW(future->wait());
  EXPECT_EQ(calls.load(), 1);
}

TEST(GlobalTaskPool, WaitRethrowsWhatTheTaskRaised) {
  auto error = launch([] { prism::throwError("Forward", "src/net/runner", 12, "forward failed"); });
  try {
    error->wait();
    ADD_FAILURE() << "no exception";
  } catch (const prism::Error& e) {
    EXPECT_STREQ(e.what(),
                 "forward failed\nException raised from Forward at src/net/runner:12 (most recent call first):\n"
                 "(no backtrace available)");
  }

  auto abort = launch([] { throw prism::AbortError({"Ocd", "src/x", 1}, "program abort!"); });
  EXPECT_THROW(abort->wait(), prism::AbortError);

  // A type unrelated to std::exception shows that the exception itself is carried over, not just
  // its text. Waiting twice shows that it stays stored.
  struct NotAnException {
    int code;
  };
  auto other = launch([] { throw NotAnException{17}; });
  for (int i = 0; i < 2; ++i) {
    try {
      other->wait();
      ADD_FAILURE() << "no exception";
    } catch (const NotAnException& e) {
      EXPECT_EQ(e.code, 17);
    }
  }
}

TEST(GlobalTaskPool, WaitReturnsOnlyAfterTheTask) {
  std::atomic<bool> finished{false};
  auto future = launch([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    finished = true;
  });
  future->wait();
  EXPECT_TRUE(finished.load());
}

TEST(GlobalTaskPool, ManyTasksAllComplete) {
  std::atomic<int> sum{0};
  std::vector<std::shared_ptr<prism::Future<void, void>>> futures;
  for (int i = 1; i <= 500; ++i) futures.push_back(launch([&sum, i] { sum.fetch_add(i); }));
  for (auto& future : futures) future->wait();
  // The sum of 1 to 500 is 125250; a task lost or run twice would change it.
  EXPECT_EQ(sum.load(), 500 * 501 / 2);
}

TEST(GlobalTaskPool, OneWorkerPerHardwareThreadNamedAndBound) {
  prism::TaskThreadPool& pool = get_pool();
  EXPECT_EQ(&pool, &get_pool());
  EXPECT_EQ(pool.threadCount(), static_cast<size_t>(std::thread::hardware_concurrency()));
  EXPECT_FALSE(pool.isPoolThread());

  // One task per worker, each held until all have started.
  const int count = static_cast<int>(pool.threadCount());
  // The barrier opens only when count tasks have arrived, so no worker can take two of them. With
  // fewer workers than tasks the waits below would hang.
  auto barrier = std::make_shared<kezotest::Barrier>(count);
  std::vector<std::string> names(count);
  std::vector<std::set<int>> cpus(count);
  std::vector<int> onPool(count);  // not vector<bool>: workers write neighbouring elements
  std::vector<std::shared_ptr<prism::Future<void, void>>> futures;
  for (int i = 0; i < count; ++i) {
    futures.push_back(launch([&, i, barrier] {
      // Each task writes only its own element, so the vectors need no lock; they are read after
      // the waits.
      names[i] = threadName();
      cpus[i] = kezotest::currentCpus();
      onPool[i] = get_pool().isPoolThread();
      barrier->arriveAndWait();
    }));
  }
  for (auto& future : futures) future->wait();

  const bool haveCpus = kezotest::includes(g_inherited, kezotest::cpuRange(0, 7));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(names[i], "TaskThreadPool") << i;
    EXPECT_EQ(onPool[i], 1) << i;
    if (haveCpus) {
      EXPECT_EQ(cpus[i], kezotest::cpuRange(0, 7)) << i;
    }
  }
  // The skip comes last so that names and pool membership are checked on machines with fewer CPUs
  // too.
  if (!haveCpus) GTEST_SKIP() << "CPUs 0 to 7 are not available: affinity not checked";
}

}  // namespace
