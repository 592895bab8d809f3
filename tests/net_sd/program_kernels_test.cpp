// The program "TalaPrism" holds exactly the kernels of the engine's kernel
// table, including those no step launches.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "util/opencl_context.h"

namespace {

// Asks the OpenCL driver which kernels the built program contains and compares that list with a
// fixed one. The comparison is exact, so a kernel missing from the program fails, and so does one
// added to it without an entry here. Both lists are sorted first, which makes the order of the
// names irrelevant. Afterwards each listed name must also yield a kernel through the context.
TEST(ProgramKernels, AreTheKernelTable) {
  std::vector<std::string> table = {
      "clWaveletBlurAddSubF32_C3",
      "clWaveletAddSubF32_C3",
      "clImageCopyF32_C3",
      "clImageResizeRGBF32ConvertRGBU16_Bit",
      "clImageRGBF32ConvertRGBU16_Bit",
      "clImageRGBF32Add_C3",
      "clImageRGBF32Sub",
      "clImageRGBF32ToYCrCbF32",
      "clImageYCrCbF32ToRGBF32",
      "clImageUVMeanBlurF32_HOR",
      "clImageUVMeanBlurF32_VER",
      "clImageBilinearResize",
      "clImageNearestResize",
      "clLanczos3ResizeRGBU16ToRGBF32",
      "clLanczos3ResizeRGBU8ToRGBF32",
      "clImageCopyF32toF32_C3",
      "clImageGetOverlapRoiInfo_C3",
      "clSdUploadRGBF32ToU16_C3",
      "clSdUploadRGBF32toF32_C3",
      "clGanUploadRGBF32toF32_C3",
      "clGanUploadRGBF32toUInt16_C3",
      "clGanUploadRGBF32toS16_C3",
      "clGanUploadBackF32ToInputF32",
      "clGanDownloadMapRGBU16toF32_C3",
      "clGanDownloadMapRGBS16toF32_C3",
      "clGanDownloadIAddRGBF32ToF32_C3",
      "clGanDownloadMapRGBF32ToF32_C3",
      "clGanDownloadCopyF32toF32_C3",
      "clImageRemovePepperSalt_C3",
  };
  prism::opencl::OpenclContext* context = prism::opencl::getGlobalOpenclContext("");
  cl::Program program = context->createProgram("TalaPrism");
  size_t size = 0;
  ASSERT_EQ(clGetProgramInfo(program(), CL_PROGRAM_KERNEL_NAMES, 0, nullptr, &size), CL_SUCCESS);
  std::string names(size, '\0');
  ASSERT_EQ(clGetProgramInfo(program(), CL_PROGRAM_KERNEL_NAMES, size, &names[0], nullptr), CL_SUCCESS);
  // The reported size counts the terminating null, so without this cut the last name would end in
  // '\0' and never equal its table entry.
  names.resize(names.find('\0') == std::string::npos ? names.size() : names.find('\0'));
  std::vector<std::string> found;
  std::stringstream list(names);
  // The names come as one string separated by semicolons: "a;b" gives "a" and "b".
  for (std::string name; std::getline(list, name, ';');) found.push_back(name);
  std::sort(found.begin(), found.end());
  std::sort(table.begin(), table.end());
  EXPECT_EQ(found, table);
  // Each of them can be created by name.
  for (const std::string& name : table) EXPECT_NO_THROW(context->createKernel("TalaPrism", name)) << name;
}

}  // namespace
