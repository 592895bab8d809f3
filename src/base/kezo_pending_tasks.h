// Pool tasks of one stage of a network node's block loop. Every task is
// waited for before the holder goes, also when an exception leaves the
// stage; waitAll rethrows the first error once all of them have ended.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "util/task_thread_pool.h"

class PendingTasks {
 public:
  PendingTasks() = default;
  PendingTasks(const PendingTasks&) = delete;
  PendingTasks& operator=(const PendingTasks&) = delete;
  ~PendingTasks() {
    for (auto& task : tasks_) {
      try {
        task->wait();
      } catch (...) {
        // The exception already leaving the stage is the one reported.
      }
    }
  }

  void launch(std::function<void()> fn) { tasks_.push_back(prism::task_thread::launch(std::move(fn))); }

  void waitAll() {
    std::exception_ptr first;
    for (auto& task : tasks_) {
      try {
        task->wait();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    tasks_.clear();
    if (first) std::rethrow_exception(first);
  }

 private:
  std::vector<std::shared_ptr<prism::Future<void, void>>> tasks_;
};
