/*
 * Runs queued closures on a fixed set of worker threads, and offers one shared pool, built on
 * first use, to callers that want a Future back. run() appends to a queue under one mutex and
 * wakes a worker; workerLoop takes tasks from the front and runs them unlocked. The same mutex
 * guards the queue and the idle count. Tasks still queued at shutdown are dropped, because a
 * worker checks the running flag before it takes one. launch() wraps a function so that its
 * completion or its exception reaches the Future.
 */
#include "util/task_thread_pool.h"

#include <pthread.h>

#include <cstdint>
#include <exception>
#include <utility>

#include "pxlBase/pxl_thread_pool.h"
#include "util/error.h"
#include "util/log.h"

namespace prism {
namespace {
// The unit path that error locations of this file carry.
constexpr const char* kUnit = "src/util/task_thread_pool";
}  // namespace

TaskThreadPool::TaskThreadPool(int numThreads, std::function<void()> threadInit) {
  const size_t count = numThreads > 0 ? static_cast<size_t>(numThreads) : std::thread::hardware_concurrency();
  running_.store(true);
  idle_ = count;
  threadCount_ = count;
  threads_.reserve(count);
  try {
    for (size_t index = 0; index < count; ++index) {
      threads_.emplace_back([this, index, threadInit] {
        if (threadInit) threadInit();
        workerLoop(index);
      });
    }
  } catch (...) {
    // The destructor will not run: end the workers already started, or their
    // joinable threads would terminate the process.
    stopAndJoin();
    throw;
  }
}

TaskThreadPool::~TaskThreadPool() { stopAndJoin(); }

void TaskThreadPool::stopAndJoin() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the mutex, so that a worker between testing its wait condition and falling
    // asleep cannot miss the wake-up.
    running_.store(false);
    taskCv_.notify_all();
  }
  for (auto& thread : threads_) {
    try {
      if (thread.joinable()) thread.join();
    } catch (const std::exception&) {
    }
  }
}

void TaskThreadPool::run(std::function<void()> task) {
  // Without workers the task would stay in the queue for good, so the call fails at once.
  if (threadCount_ == 0) throwError(__func__, kUnit, __LINE__, "No threads to run a task");
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(PoolTask{false, std::move(task), nullptr});
  taskCv_.notify_one();
}

size_t TaskThreadPool::threadCount() const { return threadCount_; }

size_t TaskThreadPool::idleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

bool TaskThreadPool::isPoolThread() const {
  const std::thread::id self = std::this_thread::get_id();
  for (const auto& thread : threads_) {
    if (thread.get_id() == self) return true;
  }
  return false;
}

void TaskThreadPool::workerLoop(size_t index) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    taskCv_.wait(lock, [this] { return !running_.load() || !tasks_.empty(); });
    if (!running_.load()) return;

    PoolTask task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    // The task runs unlocked so that other workers and callers of run() can go on; the lock is
    // taken again before idle_ changes and the loop waits.
    lock.unlock();
    try {
      if (task.withIndex) {
        task.indexedFn(index);
      } else {
        task.fn();
      }
    } catch (const std::exception& e) {
      reportFailure(makeMessage("Exception in thread pool task: ", e.what()));
    } catch (...) {
      reportFailure(makeMessage("Exception in thread pool task: ", "unknown"));
    }
    lock.lock();
    ++idle_;
  }
}

// Linux thread names hold 15 characters plus the terminator; a longer name would be refused, not
// shortened.
void setThreadName(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

namespace task_thread {
namespace {
std::mutex g_poolMutex;
std::shared_ptr<TaskThreadPool> g_pool;
// -1: no request, so one worker per hardware thread; -2 once the pool exists.
int32_t g_threadRequest = -1;
// The workers' CPU range; -1 means unset until the first get_pool.
int32_t g_cpuFirst = -1;
int32_t g_cpuLast = -1;
std::once_flag g_cpuRangeOnce;

void initPoolThread() {
  setThreadName("TaskThreadPool");
  pxlBindCoreRange(g_cpuFirst, g_cpuLast);
}
}  // namespace

TaskThreadPool& get_pool() {
  // The CPU range must be settled before the pool exists, since its workers read it without a
  // lock.
  std::call_once(g_cpuRangeOnce, [] {
    if (g_cpuFirst == -1 && g_cpuLast == -1) {
      g_cpuFirst = 0;
      g_cpuLast = 7;
    }
  });
  std::lock_guard<std::mutex> lock(g_poolMutex);
  if (!g_pool) {
    // If construction throws, g_pool stays empty and the request is kept, so a later call tries
    // again.
    g_pool = std::make_shared<TaskThreadPool>(g_threadRequest, initPoolThread);
    g_threadRequest = -2;
  }
  return *g_pool;
}

std::shared_ptr<Future<void, void>> launch(std::function<void()> fn) {
  auto future = std::make_shared<Future<void, void>>();
  // The task holds the future so that it outlives a caller that stops waiting.
  get_pool().run([fn = std::move(fn), future] {
    try {
      fn();
      future->markCompleted();
    } catch (...) {
      future->setError(std::current_exception());
    }
  });
  return future;
}

}  // namespace task_thread
}  // namespace prism
