// A one-shot completion with an optional stored error, shared between a task
// of the global pool and the thread that waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "util/error.h"

namespace prism {

template <typename T = void, typename E = void>
class Future;

template <>
class Future<void, void> {
 public:
  Future() = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  // Blocks until completed, then rethrows the task's error when it had one.
  void wait() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      completedCv_.wait(lock, [this] { return completed_.load(); });
    }
    if (error_) std::rethrow_exception(error_);
  }

  void markCompleted() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (completed_.load()) {
      throwError(__func__, kUnit, __LINE__,
                 "Attempting to mark a completed Future as complete again. Note that a Future can only be marked "
                 "completed once.");
    }
    completed_.store(true);
    lock.unlock();
    completedCv_.notify_all();
  }

  // Completes the future with an error; takes its mutex.
  void setError(std::exception_ptr error) {
    std::unique_lock<std::mutex> lock(mutex_);
    setErrorInternal(std::move(error), lock);
  }

  // Called with the future's mutex held through `lock`.
  void setErrorInternal(std::exception_ptr error, std::unique_lock<std::mutex>& lock) {
    if (error_) {
      throwError(__func__, kUnit, __LINE__,
                 makeMessage("Error already set on this Future: ", describe(error_),
                             ", trying to set error: ", describe(error)));
    }
    if (completed_.load()) throwError(__func__, kUnit, __LINE__, "Future is already marked completed");
    completed_.store(true);
    error_ = std::move(error);
    lock.unlock();
    completedCv_.notify_all();
  }

 private:
  // The unit path that error locations of this header carry.
  static constexpr const char* kUnit = "inc/util/future";

  static std::string describe(const std::exception_ptr& error) {
    if (!error) return "Unknown Exception Type";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "Unknown Exception Type";
    }
  }

  std::exception_ptr error_;
  std::mutex mutex_;
  std::atomic<bool> completed_{false};
  std::condition_variable completedCv_;
};

}  // namespace prism
