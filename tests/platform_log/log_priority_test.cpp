// The host log's priority filter: KEZO_LOG_PRIORITY names the lowest priority
// written, to the sink as to standard error; unset or unknown writes all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kezo_log.h"
#include "log_capture.h"

namespace {

// Sets or clears the variable for one test and restores it afterwards.
class PriorityEnv {
 public:
  explicit PriorityEnv(const char* value) {
    if (value != nullptr) {
      setenv("KEZO_LOG_PRIORITY", value, 1);
    } else {
      unsetenv("KEZO_LOG_PRIORITY");
    }
  }
  ~PriorityEnv() { unsetenv("KEZO_LOG_PRIORITY"); }
};

// The priorities of the lines that pass, out of one line at each of 2 to 8.
std::vector<int> passing(const char* value) {
  PriorityEnv env(value);
  LogCapture capture;
  for (int priority = 2; priority <= 8; ++priority) __k_android_log_print(priority, "T", "line %d", priority);
  std::vector<int> out;
  for (const LogLine& line : capture.lines()) {
    EXPECT_EQ(line.text, "line " + std::to_string(line.priority));
    out.push_back(line.priority);
  }
  return out;
}

}  // namespace

TEST(LogPriority, VariableNamesTheLowestPriorityWritten) {
  struct Case {
    const char* value;
    std::vector<int> written;
  };
  const std::vector<int> all = {2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {nullptr, all},
      {"", all},
      {"V", all},
      {"D", {3, 4, 5, 6, 7, 8}},
      {"i", {4, 5, 6, 7, 8}},
      {"W", {5, 6, 7, 8}},
      {"w", {5, 6, 7, 8}},
      {"E", {6, 7, 8}},
      {"F", {7, 8}},
      {"S", {8}},
      {"5", {5, 6, 7, 8}},
      {"8", {8}},
      // Not a priority: every line, as without the variable.
      {"X", all},
      {"9", all},
      {"1", all},
      {"WE", all},
      {"warn", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? std::string("KEZO_LOG_PRIORITY=") + c.value : "unset");
    EXPECT_EQ(passing(c.value), c.written);
  }
}

TEST(LogPriority, StandardErrorIsFilteredAlike) {
  PriorityEnv env("W");
  testing::internal::CaptureStderr();
  __k_android_log_print(3, "LOG_TALA_PRISM", "debug %s", "line");
  __k_android_log_print(6, "LOG_DBG", "src/imgproc/pxl_filter %d ret=%d", 3623, 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "6/LOG_DBG: src/imgproc/pxl_filter 3623 ret=5\n");
}

TEST(LogPriority, ReadAtEveryLine) {
  LogCapture capture;
  {
    PriorityEnv env("E");
    __k_android_log_print(4, "T", "hidden");
  }
  __k_android_log_print(4, "T", "shown");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].text, "shown");
}
