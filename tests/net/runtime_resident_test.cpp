// The runtime's OpenMP workers outlive the sessions that started them, and
// the engine closes the runtime at process exit while they may still spin:
// the library must stay mapped after its last close, whatever else the
// program holds.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

std::string kezoTestFormat(unsigned a, unsigned long b);

namespace {

TEST(KdnnResidence, TheRuntimeStaysLoadedAfterItsLastClose) {
  // A library of the program defines the C++ library's unique symbols first,
  // so the runtime's own copies do not pin it.
  ASSERT_EQ(kezoTestFormat(12, 22), "1234");

  void* handle = dlopen("libkdnn.so", RTLD_NOW);
  ASSERT_NE(handle, nullptr) << dlerror();
  ASSERT_EQ(dlclose(handle), 0);
  void* again = dlopen("libkdnn.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(again, nullptr);
  if (again != nullptr) dlclose(again);
}

}  // namespace
