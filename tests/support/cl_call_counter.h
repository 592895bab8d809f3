// Stand-ins for OpenCL entry points that count (or fail) the calls reaching
// the driver and pass them on. A test installs them in the entry-point table
// (OpenclSymbols::setSlotForTest) after saving the real entries here.
#pragma once

#include <atomic>

#include "util/opencl_hpp.h"

inline std::atomic<int> gLaunches{0};
inline void* gRealEnqueue = nullptr;
inline cl_int CL_API_CALL countingEnqueue(cl_command_queue queue, cl_kernel kernel, cl_uint dims,
                                          const size_t* offset, const size_t* global, const size_t* local,
                                          cl_uint events, const cl_event* wait, cl_event* event) {
  ++gLaunches;
  return reinterpret_cast<decltype(&countingEnqueue)>(gRealEnqueue)(queue, kernel, dims, offset, global, local, events,
                                                                    wait, event);
}

inline std::atomic<int> gFinishes{0};
inline void* gRealFinish = nullptr;
inline cl_int CL_API_CALL countingFinish(cl_command_queue queue) {
  ++gFinishes;
  return reinterpret_cast<decltype(&countingFinish)>(gRealFinish)(queue);
}

// A queue that reports a failure after it has really finished.
inline cl_int CL_API_CALL failingFinish(cl_command_queue queue) {
  reinterpret_cast<decltype(&failingFinish)>(gRealFinish)(queue);
  return CL_OUT_OF_RESOURCES;
}
