/*
 * Checks the logging and tracing helpers by what they write. Trace sections go to a temporary file
 * that stands in for the system's trace marker, while log lines are gathered by a capture object
 * and, for the report functions, from standard output too. The process log level and the trace
 * switch are global state: the level can't be lowered again, so its whole sequence sits in one
 * test, while the trace tests and the switch test put back what they change.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "util/dynamic_lib.h"
#include "util/log.h"
#include "util/node_log.h"
#include "util/trace.h"

namespace {

// Gives an empty string for a file that can't be opened as well as for an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the X characters in place, so the name must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/kezo_trace_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Only the path is needed; the descriptor would otherwise stay open for each test.
    close(fd);
    path_ = name;
    prism::ScopedTrace::setMarkerPathForTest(path_.c_str());
  }
  void TearDown() override {
    // The marker path is reset before the file is removed, so later sections don't write to this
    // test's path.
    prism::ScopedTrace::setMarkerPathForTest(nullptr);
    std::remove(path_.c_str());
  }
  std::string pid() const { return std::to_string(getpid()); }
  std::string path_;
};

TEST_F(TraceTest, BeginAndEndLinesCarryPidAndName) {
  prism::ScopedTrace section;
  prism::ScopedTrace::Begin(&section, "ignored", "PrismFlowProcess", 1);
  EXPECT_TRUE(section.isOpen());
  prism::ScopedTrace::End(&section);
  prism::ScopedTrace::End(&section);  // ended at most once
  // The two records follow each other directly, with no line feed between them. The name comes
  // from the third argument of Begin; the second one leaves no trace in the output.
  EXPECT_EQ(readFile(path_), "B|" + pid() + "|PrismFlowProcess" + "E|" + pid() + "|PrismFlowProcess");
}

TEST_F(TraceTest, LongNameIsCutTo63Characters) {
  const std::string name(100, 'n');
  { prism::ScopedTrace section(name.c_str(), 1); }
  const std::string cut(63, 'n');
  EXPECT_EQ(readFile(path_), "B|" + pid() + "|" + cut + "E|" + pid() + "|" + cut);
}

TEST_F(TraceTest, DisabledSectionOpensNothing) {
  prism::ScopedTrace section("Off", 0);
  EXPECT_FALSE(section.isOpen());
  prism::ScopedTrace::End(&section);
  // An empty file shows that neither the constructor nor the explicit End wrote a record.
  EXPECT_EQ(readFile(path_), "");
}

TEST_F(TraceTest, SectionLeftByExceptionEndsOnce) {
  try {
    prism::ScopedTrace section("Throwing", 1);
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  // Unwinding runs the section's destructor, which writes the one end record before the handler is
  // entered.
  EXPECT_EQ(readFile(path_), "B|" + pid() + "|ThrowingE|" + pid() + "|Throwing");
}

TEST(TraceMissingMarkerTest, UnopenableMarkerIsANoOp) {
  prism::ScopedTrace::setMarkerPathForTest("/nonexistent-dir/trace_marker");
  prism::ScopedTrace section("X", 1);
  EXPECT_FALSE(section.isOpen());
  prism::ScopedTrace::setMarkerPathForTest(nullptr);
}

TEST(TimeProfierTest, LinesOnlyFromLevelThree) {
  // The timer lives in its own braces, so its closing line is written before the capture is read.
  // Level 2 gives no lines, while 3 and 4 give a start line and a cost line.
  for (const int level : {2, 3, 4}) {
    LogCapture log;
    { prism::TimeProfier timer("stage", level); }
    const auto lines = log.lines();
    if (level < 3) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].tag, "TimeProfier");
    EXPECT_EQ(lines[0].priority, 4);
    EXPECT_EQ(lines[0].text, "timeProfier: stage");
    // The measured time differs from run to run, so only the prefix and the unit at the end are
    // compared.
    EXPECT_EQ(lines[1].text.rfind("stage cost: ", 0), 0u) << lines[1].text;
    EXPECT_EQ(lines[1].text.substr(lines[1].text.size() - 2), " s");
  }
}

TEST(TimeProfierTest, CostFormatting) {
  char text[64];
  // The input is in microseconds: 1500000 gives 1.5, printed with six decimals.
  std::snprintf(text, sizeof(text), "%f", prism::TimeProfier::costSeconds(1500000.0));
  EXPECT_STREQ(text, "1.500000");
  // Truncated to whole microseconds before the single-precision step.
  EXPECT_DOUBLE_EQ(prism::TimeProfier::costSeconds(2.9), 0.000002);
  // Single precision keeps 24 bits: 16777217 us reads as 16.777216 s.
  EXPECT_DOUBLE_EQ(prism::TimeProfier::costSeconds(16777217.0), 16.777216);
}

TEST(DynamicLibTest, SysErrorLineOnlyAboveLevelZero) {
  EXPECT_EQ(kezoDlOpen("/nonexistent/libnothing.so"), nullptr);
  {
    LogCapture log;
    kezoLogSysError(0);
    EXPECT_TRUE(log.lines().empty());
  }
  // The failing open is repeated so that a fresh error is pending, whether or not the call at
  // level 0 used up the first one.
  EXPECT_EQ(kezoDlOpen("/nonexistent/libnothing.so"), nullptr);
  LogCapture log;
  kezoLogSysError(1);
  const auto lines = log.lines();
  // Stops the test here if the count is wrong, because the checks below index the first line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, 6);
  EXPECT_EQ(lines[0].tag, "LOG_TALA_COMMON");
  EXPECT_EQ(lines[0].text.rfind("SysError -", 0), 0u);
  EXPECT_NE(lines[0].text.find("libnothing.so"), std::string::npos);
  EXPECT_EQ(lines[0].text.back(), 'n');
}

TEST(DynamicLibTest, OpenSymbolClose) {
  void* handle = kezoDlOpen("libkezolog.so");
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(kezoDlSym(handle, "__k_android_log_print"), nullptr);
  EXPECT_EQ(kezoDlSym(handle, "noSuchSymbol"), nullptr);
  EXPECT_EQ(kezoDlClose(handle), 0);
}

// The level only rises, so the whole sequence lives in one test.
TEST(LogLevelTest, ClampedAndNeverLowered) {
  // Expects the starting level, so the test fails if something earlier in the same process has
  // raised it.
  EXPECT_EQ(prism::getLogLevel(), 1);
  {
    LogCapture log;
    testing::internal::CaptureStdout();
    // A line of level 2 is hidden while the process level is 1, but reportFailure still writes.
    // That leaves exactly one line in both outputs.
    prism::reportLine(2, prism::kLogWarn, "warning hidden");
    prism::reportFailure("alloc_12 malloc memory fail !!");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "alloc_12 malloc memory fail !!\n");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 6);
    EXPECT_EQ(lines[0].tag, "LOG_TALA_PRISM");
  }
  struct Step {
    int set;
    int expected;
  };
  // The level becomes the larger of the current one and the request, with 4 as the upper limit: 0
  // and -5 leave it at 1, 3 raises it, 2 leaves it at 3, and 9 ends at 4.
  for (const Step& s : {Step{0, 1}, Step{-5, 1}, Step{1, 1}, Step{3, 3}, Step{2, 3}, Step{9, 4}, Step{1, 4}}) {
    prism::setLogLevel(s.set);
    EXPECT_EQ(prism::getLogLevel(), s.expected) << "after setLogLevel(" << s.set << ")";
  }
  LogCapture log;
  testing::internal::CaptureStdout();
  // The process level is 4 by now, so both lines pass, each with its own priority: 3 for debug and
  // 5 for warning.
  prism::reportLine(4, prism::kLogDebug, "debug shown");
  prism::reportLine(2, prism::kLogWarn, "warning shown");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "debug shown\nwarning shown\n");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].priority, 3);
  EXPECT_EQ(log.lines()[1].priority, 5);
}

// A node's own level gates its lines, whatever the process level; each
// macro writes at its own priority under the engine's tag.
TEST(NodeLogTest, OwnLevelGatesEachPriority) {
  struct Case {
    int level;
    std::vector<int> priorities;  // written, in call order D, I, W, E
  };
  const Case cases[] = {
      {0, {}},
      {1, {prism::kLogError}},
      {2, {prism::kLogWarn, prism::kLogError}},
      {3, {prism::kLogInfo, prism::kLogWarn, prism::kLogError}},
      {4, {prism::kLogDebug, prism::kLogInfo, prism::kLogWarn, prism::kLogError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    LogCapture log;
    int evaluated = 0;
    const int level = c.level;
    // The increment sits in the arguments so that evaluated counts the macros that really
    // formatted a line. At level 2 only W and E do, giving 2.
    PRISM_LOGD(level, "d %d", ++evaluated);
    PRISM_LOGI(level, "i %d", ++evaluated);
    PRISM_LOGW(level, "w %d", ++evaluated);
    PRISM_LOGE(level, "e %d", ++evaluated);
    std::vector<int> priorities;
    for (const LogLine& line : log.lines()) {
      EXPECT_EQ(line.tag, prism::kTagPrism);
      priorities.push_back(line.priority);
    }
    EXPECT_EQ(priorities, c.priorities);
    // Arguments of a line that is not written are not evaluated.
    EXPECT_EQ(evaluated, static_cast<int>(c.priorities.size()));
  }
  LogCapture log;
  // The first argument is the node's level and the second the level the line needs: 3 reaches 3
  // and is written, 2 does not. The tag is passed in here instead of being fixed by the macro.
  PRISM_LOG_GATED(3, 3, prism::kLogInfo, prism::kTagCommon, "tiles %d", 4);
  PRISM_LOG_GATED(2, 3, prism::kLogInfo, prism::kTagCommon, "tiles %d", 5);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].tag, prism::kTagCommon);
  EXPECT_EQ(log.lines()[0].text, "tiles 4");
}

TEST(TraceSwitchTest, StoredUnchanged) {
  EXPECT_EQ(prism::isTraceEnabled(), 0);
  // Uses 7 and not 1 to show that the value is kept as given and not reduced to a flag.
  prism::setTraceEnabled(7);
  EXPECT_EQ(prism::isTraceEnabled(), 7);
  prism::setTraceEnabled(0);
  EXPECT_EQ(prism::isTraceEnabled(), 0);
}

}  // namespace
