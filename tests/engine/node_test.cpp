// The flow node's steps: lifetime of the process-wide services, the work
// images, dump settings and the input dump.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/kezo_dump_info.h"
#include "kezo_prismflow_node.h"
#include "log_capture.h"
#include "system_properties.h"
#include "util/error.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"
#include "flow_node_probe.h"

namespace {

// The path string and argument record die when this function returns, so the pointers in the
// record are good during construction only. A node comes back even when its creation failed, so
// callers have to look at GetStatus().
std::unique_ptr<KPrismFlowNode> MakeNode(const char* config) {
  const std::string xml = std::string(KEZO_ENGINE_DATA_DIR) + "/" + config;
  const _KPrismCreateArg_ arg{xml.c_str(), "/data/models"};
  return std::make_unique<KPrismFlowNode>(&arg, 0);
}

// Owns the bytes that image points into. Do not resize bytes after construction, and do not copy a
// Buffer: the copy's image would still point into the original.
struct Buffer {
  std::vector<uint8_t> bytes;
  KImageEx image{};
  Buffer(int32_t format, int w, int h, int stride0, int stride1) {
    // Size of the first plane, and so the offset of the second, which has half the rows rounded
    // up. For 64 x 48 with both strides 64 that is 3072 + 64 * 24 = 4608 bytes. A stride1 of 0
    // adds nothing and leaves data[1] null.
    const size_t rows = static_cast<size_t>(stride0) * h;
    bytes.assign(rows + static_cast<size_t>(stride1) * ((h + 1) / 2), 0x30);
    image.image.format = format;
    image.image.width = w;
    image.image.height = h;
    image.image.data[0] = bytes.data();
    image.image.data[1] = stride1 > 0 ? bytes.data() + rows : nullptr;
    image.image.stride[0] = stride0;
    image.image.stride[1] = stride1;
  }
};

// A failed creation must not take the process-wide context and allocator away
// from a live instance; the last instance to go resets them.
TEST(NodeTest, OnlyTheLastInstanceResetsTheProcessWideServices) {
  auto live = MakeNode("plain.xml");
  ASSERT_EQ(live->GetStatus(), 0);
  prism::MemoryAllocator* allocator = prism::MemoryAllocator::getInstance(nullptr);
  prism::opencl::OpenclContext* context = prism::opencl::getGlobalOpenclContext("");
  // Equal addresses alone would not reveal an allocator that was reset in place; a block whose
  // size is still known afterwards does.
  void* block = allocator->allocate(64, prism::HEAP, 0, nullptr);

  auto failed = MakeNode("broken.xml");
  EXPECT_EQ(failed->GetStatus(), 6);
  // A node that failed to construct is counted until it is destroyed, so its destructor lowers the
  // count to 1 rather than 0.
  EXPECT_EQ(KPrismFlowNode::LiveCount(), 2);
  failed.reset();
  EXPECT_EQ(KPrismFlowNode::LiveCount(), 1);
  EXPECT_EQ(prism::MemoryAllocator::getInstance(nullptr), allocator);
  EXPECT_EQ(prism::opencl::getGlobalOpenclContext(""), context);
  EXPECT_EQ(allocator->getSize(block), 64);
  allocator->free(block);

  // The first block has been freed, so a new one is needed to show what the last reset does. It is
  // not freed here, since its allocator does not outlive the node.
  block = allocator->allocate(64, prism::HEAP, 0, nullptr);
  live.reset();
  EXPECT_EQ(KPrismFlowNode::LiveCount(), 0);
  // The allocator was rebuilt: the old block is gone with it.
  EXPECT_THROW(prism::MemoryAllocator::getInstance(nullptr)->getSize(block), prism::Error);
}

TEST(NodeTest, WorkImagesByInputFormat) {
  auto node = MakeNode("plain.xml");
  // The three flags say whether a work image shares the input's first plane instead of having
  // memory of its own.
  struct Case {
    int32_t format;
    int w, h, stride0, stride1;
    int32_t rgbFormat, speFormat;
    bool rgbIsInput, speIsInput, yuvIsInput;
  };
  // One node takes all the cases in turn, so InitResource must also replace images left by a
  // different format. The tightly packed format 2 input serves as both RGB images, format 4100 as
  // rgbImage only, and 18 and 17 as yuvImage only; 1 and 8193 are not shared at all.
  const std::vector<Case> cases = {
      {2, 4002, 3001, 4002 * 3, 0, 2, 2, true, true, false},
      {1, 64, 48, 64 * 3 + 4, 0, 2, 2, false, false, false},
      {18, 64, 48, 64, 64, 2, 2, false, false, true},
      {17, 64, 48, 80, 80, 2, 2, false, false, true},
      {4100, 64, 48, 64 * 6, 0, 4100, 2, true, false, false},
      {8193, 64, 48, 128, 128, 4100, 2, false, false, false},
  };
  for (const Case& c : cases) {
    Buffer in(c.format, c.w, c.h, c.stride0, c.stride1);
    _KPrismInArg_ arg{};
    arg.image = in.image;
    arg.bitWidth = 16;
    ASSERT_EQ(Probe(*node).InitResource(c.w, c.h, 16, &arg), 0) << c.format;
    const KImage& yuv = Probe(*node).yuvImage;
    if (c.yuvIsInput) {
      EXPECT_EQ(yuv.data[0], in.image.image.data[0]) << c.format;
      EXPECT_EQ(yuv.format, c.format);
    } else {
      // A separate YUV image has both sides cut down to multiples of four: 4002 x 3001 becomes
      // 4000 x 3000. Its stride equals its width, so the second plane starts right after the
      // first, here 12,000,000 bytes in.
      EXPECT_EQ(yuv.format, 18) << c.format;
      EXPECT_EQ(yuv.width, c.w / 4 * 4);
      EXPECT_EQ(yuv.height, c.h / 4 * 4);
      EXPECT_EQ(yuv.stride[0], c.w / 4 * 4);
      EXPECT_EQ(static_cast<uint8_t*>(yuv.data[1]), static_cast<uint8_t*>(yuv.data[0]) + yuv.width * yuv.height);
    }
    EXPECT_EQ(Probe(*node).rgbImage.format, c.rgbFormat) << c.format;
    // Unlike the YUV image, the RGB image keeps the full size of the input, 4002 x 3001 in the
    // first case.
    EXPECT_EQ(Probe(*node).rgbImage.width, c.w);
    EXPECT_EQ(Probe(*node).rgbImage.height, c.h);
    EXPECT_EQ(Probe(*node).rgbImage.data[0] == in.image.image.data[0], c.rgbIsInput) << c.format;
    EXPECT_EQ(Probe(*node).speImage.format, c.speFormat) << c.format;
    EXPECT_EQ(Probe(*node).speImage.data[0] == in.image.image.data[0], c.speIsInput) << c.format;
    if (!c.speIsInput) {
      EXPECT_EQ(Probe(*node).speImage.stride[0], c.w * 3);
    }
  }
}

TEST(NodeTest, DumpPrefixAndTheInputPictureWithoutFaces) {
  // Set around the construction only, so the node has to pick up the dump setting while it is
  // being created.
  kezoPropHostSet("camera.pxl.TalaPrism.dump", "4");
  auto node = MakeNode("plain.xml");
  kezoPropHostSet("camera.pxl.TalaPrism.dump", nullptr);
  char dir[] = "/tmp/kezo_engine_dumpXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  node->SetParam(999, const_cast<char*>("T"));
  node->SetParam(1000, dir);
  EXPECT_EQ(node->dumpInfo->GetPrefix(), "T_prism");
  EXPECT_EQ(node->dumpInfo->GetDir(), dir);

  Buffer in(2, 48, 24, 48 * 3, 0);
  _KPrismInArg_ arg{};
  arg.image = in.image;
  arg.faceCount = 3;  // with no face array: nothing to draw
  arg.faces = nullptr;
  Probe(*node).DumpInputBmp(&arg);
  const std::string path = std::string(dir) + "/T_prism__input_begin.bmp";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  // The two BMP headers take 14 + 40 = 54 bytes, so a larger file has pixel data as well.
  EXPECT_GT(st.st_size, 54);
  // The second dump uses the same name; removing this file ensures that the bytes read later come
  // from that dump.
  unlink(path.c_str());

  // Two faces, one of them reaching past the top-left corner: white outlines
  // eight pixels thick, the rest of the picture the input.
  for (int y = 0; y < 24; ++y) {
    // The values wrap at 256 and differ between neighbouring bytes and rows, so a shifted or
    // flipped picture would not match.
    for (int x = 0; x < 48 * 3; ++x) in.bytes[static_cast<size_t>(y) * 48 * 3 + x] = static_cast<uint8_t>(x + 5 * y);
  }
  _KPrismFaceInfo_ faces[2]{};
  faces[0].x0 = 2, faces[0].y0 = 2, faces[0].x1 = 30, faces[0].y1 = 20;
  // This box is smaller than its outline is thick: the bands cover x 36 to 47 and y 6 to 17 and
  // meet in the middle, so it becomes a solid block, with column 47 lost to the clipping.
  faces[1].x0 = 40, faces[1].y0 = 10, faces[1].x1 = 44, faces[1].y1 = 14;
  arg.faces = faces;
  arg.faceCount = 2;
  Probe(*node).DumpInputBmp(&arg);
  std::vector<uint8_t> file;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    // An int, because a white sample is 255 and must stay distinct from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF) file.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  // 54 + 144 * 24 = 3510 bytes. A row of 144 is already a multiple of four, so BMP adds no
  // padding. If the file could not be opened the vector is empty and the test stops here, before
  // indexing.
  ASSERT_EQ(file.size(), 54u + 48 * 3 * 24) << path;
  // Band [e - 4, e + 4) around each edge, clipped to the image less its last row and column.
  auto inBand = [](int v, int edge) { return v >= edge - 4 && v < edge + 4; };
  // Horizontal bars run four pixels past the box on both sides, and vertical bars likewise, which
  // fills the corners. For the first face the bottom edge at 20 gives rows 16 to 23, of which row
  // 23 is clipped and stays input.
  auto onOutline = [&](const _KPrismFaceInfo_& f, int x, int y) {
    const bool across = x >= f.x0 - 4 && x < f.x1 + 4, down = y >= f.y0 - 4 && y < f.y1 + 4;
    return x < 47 && y < 23 &&
           ((across && (inBand(y, f.y0) || inBand(y, f.y1))) || (down && (inBand(x, f.x0) || inBand(x, f.x1))));
  };
  for (int y = 0; y < 24; ++y) {
    const uint8_t* row = file.data() + 54 + static_cast<size_t>(23 - y) * 48 * 3;  // bottom row first
    for (int x = 0; x < 48; ++x) {
      const bool white = onOutline(faces[0], x, y) || onOutline(faces[1], x, y);
      for (int c = 0; c < 3; ++c) {
        // BMP stores blue first, so file channel 0 is compared with input byte 2 of the pixel.
        const uint8_t rgb = white ? 255 : in.bytes[static_cast<size_t>(y) * 48 * 3 + 3 * x + (2 - c)];
        ASSERT_EQ(row[3 * x + c], rgb) << x << "," << y << " channel " << c;
      }
    }
  }
  // The file goes first, as rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}

// The flags of an abort are seen by every checkpoint and never cleared.
TEST(NodeTest, AbortFlagStaysSet) {
  auto node = MakeNode("bypass2.xml");
  EXPECT_EQ(node->Abort(), 0);
  EXPECT_TRUE(Probe(*node).abortFlag.load());
  Buffer in(2, 16, 16, 48, 0);
  Buffer out(2, 16, 16, 48, 0);
  _KPrismInArg_ arg{};
  arg.image = in.image;
  _KPrismOutArg_ res{};
  res.image = out.image;
  // The steps are called directly rather than through Process, so the test prepares the work
  // images and the output image itself. The setup runs after Abort and must leave the flag alone.
  ASSERT_EQ(Probe(*node).InitResource(16, 16, 0, &arg), 0);
  Probe(*node).outImage = res.image;
  // If the first throw cleared the flag, the second call would not throw. The OCD step is then
  // tried as well, to show that it sees the same flag.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(Probe(*node).GanProcess(&arg, &res), prism::AbortError);
  EXPECT_THROW(Probe(*node).OcdProcess(&Probe(*node).yuvImage, &arg), prism::AbortError);
}

}  // namespace
