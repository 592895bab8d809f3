/*
 * Pins down the exact text of the engine's errors and of the message builder beneath them. An
 * error's text is its message, a line naming function, file and line number, and a closing
 * backtrace line. The tests build errors directly, through throwError and through PRISM_CHECK, and
 * then compare the text. The final table checks how values of different types are joined into one
 * message.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorTest, WhatTextHasMessageLocationAndBacktraceLines) {
  const prism::Error error(prism::SourceLocation{"f", "x", 7}, "m");
  EXPECT_STREQ(error.what(), "m\nException raised from f at x:7 (most recent call first):\n(no backtrace available)");
}

TEST(ErrorTest, EmptyMessageKeepsLeadingLineFeed) {
  // The line feed after the message is written even when the message is empty, so the text starts
  // with it.
  const prism::Error error(prism::SourceLocation{"g", "src/util/y", 12}, "");
  EXPECT_STREQ(error.what(), "\nException raised from g at src/util/y:12 (most recent call first):\n(no backtrace available)");
}

TEST(ErrorTest, AbortErrorIsCaughtAsErrorWithSameLayout) {
  try {
    throw prism::AbortError(prism::SourceLocation{"Process", "src/a", 3}, "program abort!");
  } catch (const prism::Error& e) {
    EXPECT_STREQ(e.what(),
                 "program abort!\nException raised from Process at src/a:3 (most recent call first):\n"
                 "(no backtrace available)");
    return;
  }
  FAIL() << "not caught as prism::Error";
}

TEST(ErrorTest, ThrowErrorNarrowsLineAndThrowsError) {
  // The line number 0x100000005 is 2^32 + 5; kept in 32 bits it becomes 5, as the text shows. Both
  // rounds expect the same result, one passing a std::string and the other a literal.
  for (const bool useString : {false, true}) {
    try {
      if (useString) {
        prism::throwError("fn", "file", 0x100000005ULL, std::string("text"));
      } else {
        prism::throwError("fn", "file", 0x100000005ULL, "text");
      }
      FAIL();
    } catch (const prism::Error& e) {
      EXPECT_STREQ(e.what(), "text\nException raised from fn at file:5 (most recent call first):\n(no backtrace available)");
    }
  }
}

constexpr const char* kUnit = "tests/util/error_test";

int checkPositive(int value) {
  // The macro quotes the condition as written, so rewording it, or renaming this function, changes
  // the text expected below.
  PRISM_CHECK(value > 0);
  return value;
}

TEST(ErrorTest, PreconditionQuotesTheCondition) {
  EXPECT_EQ(checkPositive(2), 2);
  try {
    checkPositive(0);
    FAIL();
  } catch (const prism::Error& e) {
    const std::string what = e.what();
    // Only the text before the first line feed is compared in full. The location is checked up to
    // the colon, so the test does not depend on the line number.
    EXPECT_EQ(what.substr(0, what.find('\n')), "Expected value > 0 to be True, but got False.");
    EXPECT_NE(what.find("Exception raised from checkPositive at tests/util/error_test:"), std::string::npos);
  }
}

TEST(MakeMessageTest, ArgumentKinds) {
  const char* text = "abc";
  const std::string str = "def";
  // The address is only printed, never read through.
  int* pointer = reinterpret_cast<int*>(0x1234);
  struct Case {
    std::string built;
    std::string expected;
  };
  // The values print as a default output stream would print them: bools as 1 and 0, and floats
  // with six significant digits, so 1234567 becomes 1.23457e+06 and 2.0 becomes 2. The value 1 <<
  // 40 needs a 64-bit size_t.
  const Case cases[] = {
      {prism::makeMessage(text, str), "abcdef"},
      {prism::makeMessage("allocate", "_", 165, "_", "kezoShareBufAllocWithCache failed=", -12),
       "allocate_165_kezoShareBufAllocWithCache failed=-12"},
      {prism::makeMessage("Process", "_", 1107, " Process Fail Ret=", 3), "Process_1107 Process Fail Ret=3"},
      {prism::makeMessage("u=", 4294967295u, " s=", static_cast<size_t>(1) << 40), "u=4294967295 s=1099511627776"},
      {prism::makeMessage("b=", true, false), "b=10"},
      {prism::makeMessage(0.5f, " ", 1e-05f, " ", 123456.0f, " ", 1234567.0f, " ", 2.0f),
       "0.5 1e-05 123456 1.23457e+06 2"},
      {prism::makeMessage("p=", static_cast<const void*>(pointer)), "p=0x1234"},
      {prism::makeMessage("Exception raised from ", prism::SourceLocation{"f", "src/util/future", 9u},
                          " (most recent call first):\n", std::string("bt")),
       "Exception raised from f at src/util/future:9 (most recent call first):\nbt"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

}  // namespace
