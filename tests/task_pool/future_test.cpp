/*
 * Checks the completion rules of a future that carries no value: it can be finished once, either
 * by completion or by an error, and waiting then returns or rethrows. Refused second attempts are
 * run through a helper that turns the raised error into text, and another helper compares that
 * text with the expected message and raising function. The last test finishes the future from a
 * second thread to show that waiting blocks until then.
 */
#include "util/future.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/error.h"

namespace {

using FutureVoid = prism::Future<void, void>;

const char* const kSecondCompletion =
    "Attempting to mark a completed Future as complete again. Note that a Future can only be marked completed once.";

// True when `text` is the what text of an error with `message` raised from
// `function` in the future's header, at whatever line.
testing::AssertionResult raisedFrom(const std::string& text, const std::string& message, const std::string& function) {
  const std::string head = message + "\nException raised from " + function + " at inc/util/future:";
  const std::string tail = " (most recent call first):\n(no backtrace available)";
  // The size test comes first because the subtraction below it would wrap on a text shorter than
  // the tail. Being strict, it also leaves at least one character for the line number between head
  // and tail.
  const bool framed = text.size() > head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
                      text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  // What remains between head and tail is the line number: "future:87 (most recent" leaves "87".
  // Only digits are accepted, so edits to the header that move its lines don't break the tests.
  const std::string line = framed ? text.substr(head.size(), text.size() - head.size() - tail.size()) : "";
  if (framed && line.find_first_not_of("0123456789") == std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "what text:\n" << text;
}

// Only prism::Error is turned into text; another exception type escapes and fails the calling
// test. If nothing is thrown, the returned text lacks the expected frame, so raisedFrom rejects
// it.
template <typename F>
std::string errorText(F fn) {
  try {
    fn();
  } catch (const prism::Error& e) {
    return e.what();
  }
  return "no prism::Error";
}

std::exception_ptr stdError(const char* text) { return std::make_exception_ptr(std::runtime_error(text)); }
// An int has no what text, which is how the cases below reach "Unknown Exception Type".
std::exception_ptr intError(int value) { return std::make_exception_ptr(value); }

TEST(Future, SecondCompletionIsRefused) {
  FutureVoid future;
  future.markCompleted();
  const std::string text = errorText([&] { future.markCompleted(); });
  EXPECT_TRUE(raisedFrom(text, kSecondCompletion, "markCompleted"));
  EXPECT_NO_THROW(future.wait());
}

TEST(Future, CompletionAfterAnErrorIsRefused) {
  FutureVoid future;
  future.setError(stdError("first"));
  // A stored error already counts as completion, so the message is the same as for a second
  // markCompleted.
  const std::string text = errorText([&] { future.markCompleted(); });
  EXPECT_TRUE(raisedFrom(text, kSecondCompletion, "markCompleted"));
}

TEST(Future, SecondErrorNamesBothErrors) {
  struct Case {
    std::exception_ptr first, second;
    const char* message;
  };
  const Case cases[] = {
      {stdError("first"), stdError("second"), "Error already set on this Future: first, trying to set error: second"},
      {intError(1), stdError("second"),
       "Error already set on this Future: Unknown Exception Type, trying to set error: second"},
      {stdError("first"), intError(2),
       "Error already set on this Future: first, trying to set error: Unknown Exception Type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FutureVoid future;
    future.setError(c.first);
    const std::string text = errorText([&] { future.setError(c.second); });
    EXPECT_TRUE(raisedFrom(text, c.message, "setErrorInternal"));
  }
}

TEST(Future, ErrorAfterCompletionIsRefused) {
  FutureVoid future;
  future.markCompleted();
  const std::string text = errorText([&] { future.setError(stdError("late")); });
  EXPECT_TRUE(raisedFrom(text, "Future is already marked completed", "setErrorInternal"));
  // The refused error is not stored.
  EXPECT_NO_THROW(future.wait());
}

TEST(Future, WaitRethrowsTheStoredErrorEveryTime) {
  FutureVoid future;
  const std::exception_ptr error = stdError("stored");
  future.setError(error);
  // Two rounds show that wait leaves the error stored. Comparing exception pointers asks for the
  // very same exception object, not just an equal text.
  for (int i = 0; i < 2; ++i) {
    try {
      future.wait();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "stored");
      EXPECT_EQ(std::current_exception(), error);
    }
  }
}

TEST(Future, WaitBlocksUntilAnotherThreadCompletes) {
  for (bool withError : {false, true}) {
    SCOPED_TRACE(withError);
    auto future = std::make_shared<FutureVoid>();
    std::atomic<bool> completing{false};
    std::thread completer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Set before the future is finished, so a wait that returned too early would most likely
      // read false below. The sleep gives the main thread time to be blocked in wait first.
      completing = true;
      if (withError) {
        future->setError(intError(9));
      } else {
        future->markCompleted();
      }
    });
    if (withError) {
      EXPECT_THROW(future->wait(), int);
    } else {
      EXPECT_NO_THROW(future->wait());
    }
    EXPECT_TRUE(completing.load());
    // The thread uses this round's locals by reference and must be joined before they go out of
    // scope.
    completer.join();
  }
}

}  // namespace
