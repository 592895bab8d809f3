// An abort from a second thread ends the running frame with "program abort!",
// and every later frame of the handle the same way.
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kezo_log.h"
#include "photo.h"
#include "prism_loader.h"

namespace {

PrismLibrary g_api;
void* g_handle = nullptr;
std::atomic<int> g_aborts{0};

// Runs on the processing thread while a frame is under way: the abort comes
// from another thread, which the frame waits for.
void AbortWhenTheFrameStarts(int, const char*, const char* text, void*) {
  if (g_handle == nullptr || std::strncmp(text, "in: width", 9) != 0 || g_aborts.load() != 0) return;
  std::thread caller([] {
    g_api.abort(g_handle);
    g_aborts.fetch_add(1);
  });
  caller.join();
}

std::string RunExpectingAbort(InRecord& in, OutRecord& out) {
  try {
    const int status = g_api.process(g_handle, in.data(), out.data());
    return "returned " + std::to_string(status);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(AbortTest, AbortEndsThisAndEveryLaterFrame) {
  ASSERT_TRUE(g_api.Load()) << dlerror();
  g_handle = g_api.CreateFromData("plain.xml");
  ASSERT_NE(g_handle, nullptr);
  g_api.setLogLevel(g_handle, 4);

  FrameImage src = LoadPhoto("coffee.png");
  FrameImage dst(2, src.width, src.height, src.width * 3, 0, 0);
  InRecord in;
  OutRecord out;
  src.Describe(in);
  dst.Describe(out);
  ASSERT_EQ(g_api.process(g_handle, in.data(), out.data()), 0);

  kezoLogHostSetSink(&AbortWhenTheFrameStarts, nullptr);
  const std::string first = RunExpectingAbort(in, out);
  kezoLogHostSetSink(nullptr, nullptr);
  EXPECT_EQ(g_aborts.load(), 1);
  EXPECT_EQ(first.rfind("program abort!", 0), 0u) << first;

  for (int frame = 0; frame < 3; ++frame) {
    const std::string later = RunExpectingAbort(in, out);
    EXPECT_EQ(later.rfind("program abort!", 0), 0u) << later;
  }
  // Frames that stop at the checks are not aborted.
  InRecord broken;
  EXPECT_EQ(g_api.process(g_handle, broken.data(), out.data()), 3);
  g_api.destroy(g_handle);
  g_handle = nullptr;
}

}  // namespace
