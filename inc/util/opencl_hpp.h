// The one way the engine includes the OpenCL C++ wrapper: every unit must see the
// same version macros, or the wrapper classes would differ between units.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 200
#endif
#define CL_HPP_TARGET_OPENCL_VERSION 200
// 2.0 as the minimum keeps the wrapper off the 1.x entry points that the engine's
// own driver table does not carry (clCreateCommandQueue and friends).
#define CL_HPP_MINIMUM_OPENCL_VERSION 200

#include <CL/opencl.hpp>
#include <CL/cl_ext.h>
