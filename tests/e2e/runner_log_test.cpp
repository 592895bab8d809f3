// What a person sees of one sample run: the platform log shows warnings and
// errors unless the command line or KEZO_LOG_PRIORITY asks for more, and the
// run information is printed once.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

// Lines of `text` that begin with `prefix`.
int linesStartingWith(const std::string& text, const std::string& prefix) {
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (text.compare(start, prefix.size(), prefix) == 0) ++count;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return count;
}

int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

struct LogCase {
  const char* name;
  std::vector<std::string> args;
  const char* environment;  // KEZO_LOG_PRIORITY before the runner starts, or null
  bool debugShown;          // priority 3 lines
  bool infoShown;           // priority 4 lines
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class RunnerLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(RunnerLog, ShowsTheAskedPriorities) {
  const LogCase& c = GetParam();
  if (c.environment != nullptr) {
    setenv("KEZO_LOG_PRIORITY", c.environment, 1);
  } else {
    unsetenv("KEZO_LOG_PRIORITY");
  }
  const std::string dir = e2e::makeTempDir(c.name);
  std::vector<std::string> args = {"--config", e2e::sampleConfig("no_network.xml"), "--models", KEZO_SAMPLES_DIR,
                                   "--cache-dir", dir + "/cache", "-o", dir + "/out.png"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back(e2e::samplePath("coffee.png"));
  const e2e::ProcessResult r = e2e::runRunner(args);
  unsetenv("KEZO_LOG_PRIORITY");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  EXPECT_EQ(linesStartingWith(r.err, "3/") > 0, c.debugShown) << r.err;
  EXPECT_EQ(linesStartingWith(r.err, "4/") > 0, c.infoShown) << r.err;
  EXPECT_EQ(linesStartingWith(r.err, "2/"), 0) << r.err;
  // The engine's own lines on standard output stay whatever the log shows.
  EXPECT_EQ(linesStartingWith(r.out, "kezoPrismCreate:"), 1) << r.out;
  // The run information once from the runner; the engine's copy is a debug line.
  EXPECT_EQ(occurrences(r.out + r.err, "\"c_pr_skip_cause\""), c.debugShown ? 2 : 1) << r.out << r.err;
  EXPECT_FALSE(e2e::lastRunInfo(r.out).empty()) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunnerLog,
    ::testing::Values(LogCase{"default", {}, nullptr, false, false},
                      LogCase{"log_level_2", {"--log-level", "2"}, nullptr, false, false},
                      LogCase{"log_level_3", {"--log-level", "3"}, nullptr, false, true},
                      LogCase{"log_level_4", {"--log-level", "4"}, nullptr, true, true},
                      LogCase{"verbose", {"--verbose"}, nullptr, true, true},
                      LogCase{"verbose_short", {"-v"}, "E", true, true},
                      LogCase{"environment_kept", {}, "I", false, true},
                      LogCase{"environment_errors_only", {"--log-level", "4"}, "E", false, false}),
    [](const ::testing::TestParamInfo<LogCase>& info) { return std::string(info.param.name); });

}  // namespace
