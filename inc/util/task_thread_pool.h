// The engine's process-wide pool of worker threads for background tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/future.h"

namespace prism {

class TaskThreadPoolBase {
 public:
  virtual void run(std::function<void()> task) = 0;
  virtual size_t threadCount() const = 0;
  virtual size_t idleCount() const = 0;
  virtual bool isPoolThread() const = 0;
  virtual ~TaskThreadPoolBase() = default;
};

class TaskThreadPool : public TaskThreadPoolBase {
 public:
  // A count of 0 or less means one thread per hardware thread. Each worker runs
  // threadInit (when set) before it takes tasks.
  explicit TaskThreadPool(int numThreads, std::function<void()> threadInit = nullptr);
  TaskThreadPool(const TaskThreadPool&) = delete;
  TaskThreadPool& operator=(const TaskThreadPool&) = delete;

  // Queues a task; tasks are taken in order of submission.
  void run(std::function<void()> task) override;
  size_t threadCount() const override;
  size_t idleCount() const override;
  bool isPoolThread() const override;
  // Ends the workers; tasks still queued are dropped without running.
  ~TaskThreadPool() override;

 private:
  struct PoolTask {
    bool withIndex;
    std::function<void()> fn;
    std::function<void(size_t)> indexedFn;
  };

  void workerLoop(size_t index);
  void stopAndJoin();

  std::deque<PoolTask> tasks_;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::condition_variable taskCv_;
  std::atomic<bool> running_{false};
  size_t idle_ = 0;
  size_t threadCount_ = 0;
};

// Names the calling thread; the system keeps the first 15 characters.
void setThreadName(const std::string& name);

namespace task_thread {

// The process-wide pool, created on first use: one worker per hardware thread,
// each named "TaskThreadPool" and bound to CPUs 0 to 7. It lives until exit.
TaskThreadPool& get_pool();

// Runs fn on the pool. Waiting on the returned future rethrows what fn raised.
std::shared_ptr<Future<void, void>> launch(std::function<void()> fn);

}  // namespace task_thread
}  // namespace prism
