// The device key of this host's OpenCL device, computed the way the context does,
// before any context exists.
#pragma once

#include <string>
#include <vector>

#include "util/opencl_hpp.h"
#include "util/string_hash.h"

inline bool hostDeviceKey(uint64_t* key) {
  std::vector<cl::Platform> platforms;
  if (cl::Platform::get(&platforms) != CL_SUCCESS || platforms.empty()) return false;
  std::vector<cl::Device> devices;
  if (platforms[0].getDevices(CL_DEVICE_TYPE_GPU, &devices) != CL_SUCCESS || devices.empty()) {
    devices.clear();
    if (platforms[0].getDevices(CL_DEVICE_TYPE_ALL, &devices) != CL_SUCCESS || devices.empty()) return false;
  }
  std::string name, vendor, version;
  devices[0].getInfo(CL_DEVICE_NAME, &name);
  devices[0].getInfo(CL_DEVICE_VENDOR, &vendor);
  devices[0].getInfo(CL_DEVICE_VERSION, &version);
  *key = prism::stringHash64(name + vendor + version);
  return true;
}
