/*
 * Tests pools built locally, covering thread counts, task order, shutdown, idle tracking, worker
 * initializers, escaping exceptions and failed thread starts. Tasks signal the test through
 * promises and atomics, so most steps wait for a known state instead of a fixed time. Several
 * tests use a single worker, because its strict order makes a later task proof that the earlier
 * one is over. Thread names are read back from the system to check how they are set and cut.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <future>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "thread_start_fault.h"
#include "util/error.h"
#include "util/log.h"
#include "util/task_thread_pool.h"

namespace {

std::string threadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Blocks pool workers until released.
class Gate {
 public:
  // May be called once per gate: setting the promise a second time throws.
  void open() { opened_.set_value(); }
  void pass() const { released_.wait(); }

 private:
  std::promise<void> opened_;
  // Initialized from opened_, which must therefore stay declared before it. The shared future lets
  // several workers wait on the same gate.
  std::shared_future<void> released_ = opened_.get_future().share();
};

TEST(TaskThreadPool, CountsItsThreads) {
  const size_t hardware = std::thread::hardware_concurrency();
  struct Case {
    int requested;
    size_t expected;
  };
  // Zero and negative requests give one worker per hardware thread. Workers count as idle as soon
  // as the constructor returns.
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{0, hardware}, Case{-1, hardware}, Case{-7, hardware}}) {
    SCOPED_TRACE(c.requested);
    prism::TaskThreadPool pool(c.requested);
    EXPECT_EQ(pool.threadCount(), c.expected);
    EXPECT_EQ(pool.idleCount(), c.expected);
  }
}

TEST(TaskThreadPool, OneWorkerTakesTasksInOrderOfSubmission) {
  // Needs no lock: only the single worker writes it, and the test reads it after the pool is gone.
  std::vector<int> order;
  std::promise<void> done;
  {
    prism::TaskThreadPool pool(1);
    for (int i = 0; i < 200; ++i) pool.run([&order, i] { order.push_back(i); });
    // Waiting for this last task is needed because destroying the pool drops tasks still in the
    // queue.
    pool.run([&done] { done.set_value(); });
    done.get_future().wait();
  }
  std::vector<int> expected(200);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

// Destroying the pool ends its workers after their running tasks; tasks still
// queued are dropped, never run, and what they hold is released.
TEST(TaskThreadPool, DestructionDropsQueuedTasksWithoutRunningThem) {
  std::atomic<int> ran{0};
  std::atomic<bool> deleting{false};
  std::promise<void> started;
  auto token = std::make_shared<int>(0);
  auto* pool = new prism::TaskThreadPool(1);
  pool->run([&] {
    started.set_value();
    // Return only once the destructor has begun, so that the worker finds the
    // pool stopping when it comes back for the next task.
    while (!deleting.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran.fetch_add(100);
  });
  // Makes sure that the only worker is busy, so the five tasks below stay queued.
  started.get_future().wait();
  for (int i = 0; i < 5; ++i) pool->run([&ran, token] { ran.fetch_add(1); });
  // Five queued copies plus the local one make 6. After the pool is deleted only the local one is
  // left, which shows that the dropped tasks were destroyed as well.
  EXPECT_EQ(token.use_count(), 6);
  deleting.store(true);
  delete pool;
  EXPECT_EQ(ran.load(), 100);  // the running task finished; none of the queued ones ran
  EXPECT_EQ(token.use_count(), 1);
}

TEST(TaskThreadPool, TracksIdleWorkersAndItsOwnThreads) {
  prism::TaskThreadPool pool(3);
  EXPECT_FALSE(pool.isPoolThread());
  Gate gate;
  std::promise<bool> insidePool;
  std::promise<void> started;
  pool.run([&] {
    insidePool.set_value(pool.isPoolThread());
    started.set_value();
    gate.pass();
  });
  // Once the task has signalled, its worker is held at the gate, so the idle count stays at 3 - 1
  // = 2 until the gate opens.
  started.get_future().wait();
  EXPECT_TRUE(insidePool.get_future().get());
  EXPECT_EQ(pool.idleCount(), 2u);
  gate.open();
  // The worker counts itself idle again once its task has returned.
  while (pool.idleCount() != 3u) std::this_thread::yield();
}

TEST(TaskThreadPool, RunsTheInitializerOnEveryWorkerBeforeItsTasks) {
  std::atomic<int> initialized{0};
  prism::TaskThreadPool pool(4, [&] {
    prism::setThreadName("InitializedPoolWorker");
    initialized.fetch_add(1);
  });
  const int tasks = 4;
  std::vector<std::promise<std::string>> names(tasks);
  std::atomic<int> arrived{0};
  for (int i = 0; i < tasks; ++i) {
    pool.run([&, i] {
      // Hold each worker until all four have a task, so every worker runs one.
      arrived.fetch_add(1);
      while (arrived.load() < tasks) std::this_thread::yield();
      names[i].set_value(threadName());
    });
  }
  // The initializer sets "InitializedPoolWorker", which is cut to its first 15 characters.
  for (auto& name : names) EXPECT_EQ(name.get_future().get(), "InitializedPool");
  EXPECT_EQ(initialized.load(), 4);
}

TEST(TaskThreadPool, LogsAnEscapingExceptionAndGoesOn) {
  struct Case {
    std::function<void()> task;
    const char* line;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "Exception in thread pool task: boom"},
      {[] { throw 42; }, "Exception in thread pool task: unknown"},
      {[] { prism::throwError("f", "x", 7, "m"); },
       "Exception in thread pool task: m\nException raised from f at x:7 (most recent call first):\n"
       "(no backtrace available)"},
  };
  prism::TaskThreadPool pool(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    testing::internal::CaptureStdout();
    std::promise<void> next;
    pool.run(c.task);
    // With one worker, this task runs only after the failing one has been reported, so the
    // captured output is complete. That it runs at all shows that the worker survived.
    pool.run([&next] { next.set_value(); });
    next.get_future().wait();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(c.line) + "\n");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, prism::kLogError);
    EXPECT_EQ(lines[0].tag, "LOG_TALA_PRISM");
    EXPECT_EQ(lines[0].text, c.line);
  }
}

TEST(TaskThreadPool, FailedThreadStartEndsTheWorkersAlreadyStarted) {
  // The counters go on across tests, so the checks compare differences from these starting values.
  const int started = kezotest::threadsStarted();
  const int finished = kezotest::threadsFinished();
  std::atomic<int> initialized{0};
  // Three starts succeed and the fourth of the five fails. The finished count is read right after
  // the throw, so the constructor has to end its three workers before the exception leaves it.
  kezotest::failThreadStartAfter(3);
  EXPECT_THROW(prism::TaskThreadPool(5, [&] { initialized.fetch_add(1); }), std::system_error);
  EXPECT_EQ(kezotest::threadsStarted() - started, 3);
  EXPECT_EQ(kezotest::threadsFinished() - finished, 3);
  EXPECT_EQ(initialized.load(), 3);
}

TEST(SetThreadName, KeepsTheFirstFifteenCharacters) {
  struct Case {
    std::string given, readBack;
  };
  const Case cases[] = {
      {"TaskThreadPool", "TaskThreadPool"},
      {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"},
      {"exactly15chars_", "exactly15chars_"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::string name;
    // Uses a short-lived thread so that the name of the test's own thread stays as it was. Linux
    // holds 16 bytes per name with the terminator, which leaves 15 characters:
    // "ABCDEFGHIJKLMNOPQRST" reads back as "ABCDEFGHIJKLMNO".
    std::thread([&] {
      prism::setThreadName(c.given);
      name = threadName();
    }).join();
    EXPECT_EQ(name, c.readBack);
  }
}

}  // namespace
