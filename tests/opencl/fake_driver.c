/* A stand-in OpenCL driver for the loader tests: it only has to provide (or lack)
 * the entry-point names. Nothing calls these functions. */

#define FAKE_ENTRY(name) \
  int name(void) { return -1; }

#ifndef FAKE_NO_CORE
/* Builds a shared library whose exported names are all a loader can find: each entry is a C
   function taking nothing and returning -1, so a lookup by name yields an address that is good for
   comparing, not for real OpenCL calls. Build macros choose the variant. FAKE_NO_CORE drops the
   core names, FAKE_NO_FINISH drops just clFinish, and FAKE_IMPORT adds clImportMemoryARM
   independently, so a library holding that one name alone is possible. */
FAKE_ENTRY(clReleaseDevice)
FAKE_ENTRY(clReleaseContext)
FAKE_ENTRY(clReleaseCommandQueue)
FAKE_ENTRY(clCreateImage)
FAKE_ENTRY(clReleaseMemObject)
FAKE_ENTRY(clRetainMemObject)
FAKE_ENTRY(clRetainDevice)
FAKE_ENTRY(clGetDeviceInfo)
FAKE_ENTRY(clCreateContext)
FAKE_ENTRY(clCreateCommandQueue)
FAKE_ENTRY(clCreateCommandQueueWithProperties)
FAKE_ENTRY(clGetPlatformIDs)
FAKE_ENTRY(clGetDeviceIDs)
FAKE_ENTRY(clReleaseProgram)
FAKE_ENTRY(clGetProgramBuildInfo)
FAKE_ENTRY(clGetKernelWorkGroupInfo)
FAKE_ENTRY(clEnqueueNDRangeKernel)
FAKE_ENTRY(clWaitForEvents)
FAKE_ENTRY(clReleaseEvent)
FAKE_ENTRY(clCreateProgramWithSource)
FAKE_ENTRY(clBuildProgram)
FAKE_ENTRY(clCreateProgramWithBinary)
FAKE_ENTRY(clRetainProgram)
FAKE_ENTRY(clCreateKernel)
FAKE_ENTRY(clReleaseKernel)
FAKE_ENTRY(clCreateBuffer)
FAKE_ENTRY(clGetProgramInfo)
FAKE_ENTRY(clSetKernelArg)
FAKE_ENTRY(clEnqueueReadBuffer)
FAKE_ENTRY(clEnqueueWriteBuffer)
FAKE_ENTRY(clRetainKernel)
FAKE_ENTRY(clGetEventProfilingInfo)
#ifndef FAKE_NO_FINISH
FAKE_ENTRY(clFinish)
#endif
FAKE_ENTRY(clCreateKernelsInProgram)
FAKE_ENTRY(clFlush)
FAKE_ENTRY(clEnqueueMapImage)
FAKE_ENTRY(clEnqueueUnmapMemObject)
FAKE_ENTRY(clEnqueueMapBuffer)
FAKE_ENTRY(clEnqueueReadImage)
FAKE_ENTRY(clEnqueueWriteImage)
FAKE_ENTRY(clCreateSubBuffer)
#endif

#ifdef FAKE_IMPORT
FAKE_ENTRY(clImportMemoryARM)
#endif
