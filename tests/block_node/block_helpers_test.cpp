// The base node's helpers: the colour fix, the dumps, the model-record test,
// the kernel cache and the float RGB copy on the host's OpenCL driver.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "color/kezo_color_node.h"
#include "common/kezo_dump_info.h"
#include "log_capture.h"
#include "scripted_block_node.h"
#include "system_properties.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"

namespace {

// A float RGB image in an allocator block, rows padded by `pad` bytes.
struct BlockImage {
  // Owns the block and gives it back through freeBuffer; image and the views made from it merely
  // borrow the pointer, so this object has to outlive them.
  std::shared_ptr<void> buffer;
  KImage image{};
  BlockImage(int w, int h, int pad = 0) {
    // A pixel is three floats, 12 bytes. A width of 40 with 16 bytes of padding gives a stride of
    // 40 * 12 + 16 = 496.
    const int stride = w * 12 + pad;
    void* p = prism::MemoryAllocator::getInstance(nullptr)->allocate(stride * h, prism::DMA, 1, nullptr);
    buffer = std::shared_ptr<void>(p, prism::freeBuffer);
    image = ScriptedBlockNode::FloatImage(p, w, h);
    // FloatImage is told the width but not the padding, so the padded stride is put in afterwards.
    image.stride[0] = stride;
  }
  // Rows are found by the byte stride, not by the width: with a stride of 496, pixel (2, 1) lies
  // at byte 496 + 24 = 520.
  float* at(int x, int y) { return reinterpret_cast<float*>(static_cast<char*>(buffer.get()) + y * image.stride[0] + x * 12); }
  // Gives neighbouring pixels and channels different values, so that a shifted copy shows. The
  // value grows with x + 7 * y: pixel (1, 2) gets seed + 0.015 in channel 0. Row padding is left
  // unwritten.
  void fill(float seed) {
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x)
        for (int c = 0; c < 3; ++c) at(x, y)[c] = seed + 0.001f * static_cast<float>(x + 7 * y) + 0.0001f * c;
  }
  // A view of a w x h region at (x, y), plane 0 at the region and its byte offset.
  KImage view(int x, int y, int w, int h, int* offset) {
    *offset = y * image.stride[0] + x * 12;
    // Keeps the stride of the whole block, as the rows of the region are still that far apart. The
    // plane pointer already includes the offset, which is also returned because the copy takes it
    // as a separate argument.
    KImage v = image;
    v.data[0] = static_cast<char*>(buffer.get()) + *offset;
    v.width = w;
    v.height = h;
    return v;
  }
};

// Returns false and leaves size untouched when the path cannot be read, which the tests use to ask
// whether a dump was written at all.
bool FileSize(const std::string& path, long* size) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  *size = static_cast<long>(st.st_size);
  return true;
}

std::string TempDir() {
  // mkdtemp replaces the six X characters in place, so the name has to be a writable array and not
  // a string literal.
  char name[] = "/tmp/block_dump_XXXXXX";
  return mkdtemp(name);
}

class BlockHelpersTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    prism::setLogLevel(2);
    prism::opencl::getGlobalOpenclContext("")->createKernel("TalaPrism", "clImageCopyF32toF32_C3");
  }
};

// ---- colour fix ------------------------------------------------------------------

TEST_F(BlockHelpersTest, ColorFixOnlyForRecordsThatAskForIt) {
  ScriptedBlockNode node(nullptr, ScriptConfig{});
  BlockImage in(32, 24), out(32, 24);
  in.fill(0.2f);
  out.fill(0.6f);
  const std::vector<float> before(static_cast<float*>(out.buffer.get()), static_cast<float*>(out.buffer.get()) + 32 * 24 * 3);
  // A null record, a second value of 0 and a second value of 2 must all return 0, create no colour
  // node and leave the tile bit for bit as it was. The next test covers a second value of 1.
  const ColorFixRecord unused{1, 0, 5}, wavelet{2, 2, 5};
  const ColorFixRecord* records[] = {nullptr, &unused, &wavelet};
  for (const ColorFixRecord* record : records) {
    node.colorFixRecord = record;
    EXPECT_EQ(node.ColorFix(&in.image, &out.image, 32, 24), 0);
    EXPECT_EQ(node.colorNode, nullptr);
    EXPECT_EQ(std::memcmp(before.data(), out.buffer.get(), before.size() * 4), 0);
  }
}

TEST_F(BlockHelpersTest, ColorFixWithUse1FixesInPlaceThroughOneColourNode) {
  ScriptedBlockNode node(nullptr, ScriptConfig{});
  ColorFixRecord record{1, 1, 5};
  node.colorFixRecord = &record;
  // The colour node takes an array of record pointers and a count, so a single record is passed as
  // the address of a pointer to it.
  const ColorFixRecord* refRecord = &record;
  KColorNode reference(nullptr, &refRecord, 1);
  std::shared_ptr<KColorNode> first;
  for (int call = 0; call < 2; ++call) {
    BlockImage in(32, 24), out(32, 24), expected(32, 24);
    in.fill(0.2f);
    // The second call has other pixels, so a result kept from the first call would not match the
    // reference.
    out.fill(0.6f + 0.1f * call);
    expected.fill(0.6f + 0.1f * call);
    // The reference reads and writes the same image, as ColorFix does with the tile, so the two
    // outputs can be compared byte by byte.
    const int want = reference.Process(&in.image, &expected.image, &expected.image);
    EXPECT_EQ(node.ColorFix(&in.image, &out.image, 32, 24), want);
    EXPECT_EQ(node.GetStatus(), want);
    EXPECT_EQ(std::memcmp(out.buffer.get(), expected.buffer.get(), 32 * 24 * 12), 0);
    ASSERT_NE(node.colorNode, nullptr);
    // Holding the shared pointer keeps the first node alive, so a newly created one could not get
    // the same address and pass for it.
    if (call == 0) first = node.colorNode;
    EXPECT_EQ(node.colorNode, first);
  }
}

// ---- dumps ------------------------------------------------------------------------

class BlockDumpTest : public BlockHelpersTest {
 protected:
  // The level property is set just around the constructor, which is where the dump object has to
  // pick it up, and is then cleared so that objects made later do not inherit it.
  std::unique_ptr<KPrismDumpInfo> MakeDump(const char* level, const std::string& dir) {
    kezoPropHostSet("camera.pxl.TalaPrism.dump", level);
    auto dump = std::make_unique<KPrismDumpInfo>();
    kezoPropHostSet("camera.pxl.TalaPrism.dump", nullptr);
    dump->SetDir(dir);
    dump->SetPrefix("p");
    return dump;
  }
};

TEST_F(BlockDumpTest, FrameDumpsOnlyWithTheNodeImageBit) {
  // Level 4 is binary 100 and level 3 is binary 011, so the two have no bit in common.
  for (const char* level : {"4", "3"}) {
    SCOPED_TRACE(level);
    const std::string dir = TempDir();
    auto dump = MakeDump(level, dir);
    ScriptedBlockNode node(dump.get(), ScriptConfig{});
    std::vector<float> pixels(150 * 100 * 3, 0.5f), out(pixels.size());
    KImage in = ScriptedBlockNode::FloatImage(pixels.data(), 150, 100);
    KImageEx rec{};
    rec.image = ScriptedBlockNode::FloatImage(out.data(), 150, 100);
    ASSERT_EQ(node.Process(&in, &rec, 0, 1, 150, 100), 0);
    const bool on = level[0] == '4';
    const char* names[] = {"p_blk_originin_0x0.bmp", "p_blk_originin_150x100.bin", "p_blk_out_150x100.bin",
                           "p_blk_Net_Out_150x100.bmp", "p_blk_out_end_150x100.bmp"};
    for (const char* name : names) {
      long size = 0;
      // Compared with the flag rather than expected to be true: at level 4 all five files must
      // exist, at level 3 none may.
      EXPECT_EQ(FileSize(dir + "/" + name, &size), on) << name;
      if (on && std::string(name).find(".bin") != std::string::npos) {
        // 150 * 100 * 12 = 180000 bytes, which leaves no room for a header or row padding.
        EXPECT_EQ(size, 150 * 100 * 12) << name;
      }
    }
  }
}

TEST_F(BlockDumpTest, ColorFixDumpsTheTileAndItsFix) {
  const std::string dir = TempDir();
  auto dump = MakeDump("4", dir);
  ScriptedBlockNode node(dump.get(), ScriptConfig{});
  ColorFixRecord record{1, 1, 5};
  node.colorFixRecord = &record;
  BlockImage in(32, 24), out(32, 24);
  in.fill(0.2f);
  out.fill(0.6f);
  node.ColorFix(&in.image, &out.image, 32, 24);
  long size = 0;
  EXPECT_TRUE(FileSize(dir + "/p_blk_colorstyle_32x24.bmp", &size));
  EXPECT_TRUE(FileSize(dir + "/p_blk_colorfix_32x24.bmp", &size));
}

TEST_F(BlockDumpTest, BlockInputBinByTensorType) {
  const std::string dir = TempDir();
  auto dump = MakeDump("4", dir);
  ScriptedBlockNode node(dump.get(), ScriptConfig{});
  node.SetLogLevel(2);
  std::vector<float> tensor(64 * 64 * 3, 0.25f);
  struct Case {
    int type;
    long bytes;
  };
  // The tensor has 64 * 64 * 3 = 12288 samples. Types 3 and 4 take two bytes a sample, 24576 in
  // all, and type 8 takes four, 49152. A size of -1 marks the type for which no file may appear.
  for (const Case c : {Case{3, 64 * 64 * 3 * 2}, Case{4, 64 * 64 * 3 * 2}, Case{8, 64 * 64 * 3 * 4}, Case{6, -1}}) {
    SCOPED_TRACE(c.type);
    LogCapture log;
    node.inTensor.type = c.type;
    const std::string name = "t" + std::to_string(c.type);
    node.DumpBlockInputBin(tensor.data(), 1, 2, 5, name);
    long size = 0;
    const bool written = FileSize(dir + "/p_" + name + "_w64xh64xc3_1x2_in.bin", &size);
    EXPECT_EQ(written, c.bytes > 0);
    if (written) {
      EXPECT_EQ(size, c.bytes);
    }
    // An equality, so the message must also be absent for the three types that are written.
    EXPECT_EQ(log.contains("encoderInType = 6 not support"), c.type == 6);
  }
}

// ---- model record -------------------------------------------------------------------

TEST_F(BlockHelpersTest, SceneRangesAreHalfOpenAndRefuseNaN) {
  ScriptedBlockNode node(nullptr, ScriptConfig{});
  SceneCondition cond;
  cond.MinUIZoom = 1.0f;
  cond.MaxUIZoom = 2.0f;
  cond.MinDigitalZoom = 3.0f;
  cond.MaxDigitalZoom = 4.0f;
  cond.MinLuxindex = 100.0f;
  cond.MaxLuxindex = 200.0f;
  cond.MinISO = 50.0f;
  cond.MaxISO = 800.0f;
  // The values stand in the order uiZoom, digitalZoom, iso, lux: 50 is the lowest ISO and 100 the
  // lowest lux index. All four sit exactly on their minimum, which counts as inside.
  const SceneValues atMin{1.0f, 3.0f, 50.0f, 100.0f};
  EXPECT_TRUE(node.IsSceneInRange(&atMin, &cond));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Paired by index with the maxima below, so the two lists must keep the same order: lux with
  // 200, iso with 800.
  float SceneValues::*fields[] = {&SceneValues::uiZoom, &SceneValues::digitalZoom, &SceneValues::lux, &SceneValues::iso};
  const float maxima[] = {2.0f, 4.0f, 200.0f, 800.0f};
  for (int f = 0; f < 4; ++f) {
    SceneValues v = atMin;
    v.*fields[f] = maxima[f];
    EXPECT_FALSE(node.IsSceneInRange(&v, &cond)) << "max of field " << f;
    // Comparisons with NaN are false, so a test that looks for values below the minimum or at the
    // maximum would let NaN pass as inside the range.
    v.*fields[f] = nan;
    EXPECT_FALSE(node.IsSceneInRange(&v, &cond)) << "NaN in field " << f;
  }
}

// ---- kernel cache and copy -------------------------------------------------------------

TEST_F(BlockHelpersTest, CacheKernelCreatesOncePerKeyFromTwoThreads) {
  ScriptedBlockNode node(nullptr, ScriptConfig{});
  cl::Kernel* seen[2] = {nullptr, nullptr};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The thread number is captured by value because the loop changes it; the rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      ++ready;
      // Each thread waits here until the other has arrived, so that both ask for the missing
      // kernel at nearly the same moment.
      while (ready.load() < 2) {
      }
      seen[t] = &node.CacheKernel("TalaPrism", "clImageCopyF32toF32_C3");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(node.kernels.size(), 1u);
  EXPECT_EQ(node.kernels.count("TalaPrism_clImageCopyF32toF32_C3"), 1u);
}

TEST_F(BlockHelpersTest, CopyIsExactAtOffsetsAndPaddedStrides) {
  ScriptedBlockNode node(nullptr, ScriptConfig{});
  // The strides are 40 * 12 + 16 = 496 and 50 * 12 + 8 = 608. They differ so that a copy using one
  // stride for both sides lands on wrong pixels.
  BlockImage src(40, 30, 16), dst(50, 35, 8);
  src.fill(0.1f);
  dst.fill(-1.0f);
  BlockImage before(50, 35, 8);
  std::memcpy(before.buffer.get(), dst.buffer.get(), 35 * dst.image.stride[0]);
  int so = 0, doff = 0;
  // The source region starts at byte 7 * 496 + 5 * 12 = 3532, the target region at 3 * 608 + 9 *
  // 12 = 1932.
  KImage s = src.view(5, 7, 17, 11, &so);
  KImage d = dst.view(9, 3, 17, 11, &doff);
  ASSERT_EQ(node.clImageCopyF32toF32_C3(&s, &d, so, doff, 1), 0);
  for (int y = 0; y < 35; ++y) {
    for (int x = 0; x < 50; ++x) {
      // The target covers columns 9 to 25 and rows 3 to 13. Pixel (9, 3) must equal source pixel
      // (5, 7), and pixels outside must still hold what they had before the copy.
      const bool inside = x >= 9 && x < 26 && y >= 3 && y < 14;
      const float* want = inside ? src.at(x - 9 + 5, y - 3 + 7) : before.at(x, y);
      ASSERT_EQ(std::memcmp(dst.at(x, y), want, 12), 0) << x << "," << y;
    }
  }
}

TEST_F(BlockHelpersTest, CopyRefusesWhatItCannotViewWhole) {
  ScriptedBlockNode node(nullptr, ScriptConfig{});
  BlockImage src(40, 30), dst(40, 30);
  int so = 0, doff = 0;
  KImage past = src.view(0, 20, 40, 11, &so);  // one row beyond the block
  KImage d = dst.view(0, 0, 40, 11, &doff);
  EXPECT_NE(node.clImageCopyF32toF32_C3(&past, &d, so, doff, 1), 0);
  KImage s = src.view(0, 0, 40, 10, &so);
  EXPECT_NE(node.clImageCopyF32toF32_C3(&s, &d, so, doff, 1), 0);  // unequal sizes
  std::vector<float> heap(40 * 11 * 3);
  KImage h = ScriptedBlockNode::FloatImage(heap.data(), 40, 11);
  KImage s11 = src.view(0, 0, 40, 11, &so);
  EXPECT_NE(node.clImageCopyF32toF32_C3(&s11, &h, so, 0, 1), 0);  // not an allocator block
  KImage odd = s11;
  // Two bytes in is half a float. The offset passed below is 2 as well, so pointer and offset
  // agree and the alignment alone is at fault.
  odd.data[0] = static_cast<char*>(odd.data[0]) + 2;
  EXPECT_NE(node.clImageCopyF32toF32_C3(&odd, &d, 2, doff, 1), 0);  // misaligned
  // The same source and target without a fault must still copy, which shows that the refusals
  // above did not spoil the node.
  EXPECT_EQ(node.clImageCopyF32toF32_C3(&s11, &d, so, doff, 1), 0);
}

TEST_F(BlockHelpersTest, CopyFromTwoThreadsAtOnce) {
  ScriptedBlockNode node(nullptr, ScriptConfig{});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // The threads share the node but not the blocks. One copies 20 x 9 pixels and the other 33 x
      // 14, so kernel arguments mixed up between them would give wrong rows or an error.
      const int w = 20 + 13 * t, h = 9 + 5 * t;
      BlockImage src(w, h, 4 * t), dst(w, h, 8);
      for (int round = 0; round < 40; ++round) {
        // The values change with each round, so a copy that was skipped would leave the last
        // round's rows and be counted as a failure.
        src.fill(0.01f * round + t);
        int so = 0, doff = 0;
        KImage s = src.view(0, 0, w, h, &so), d = dst.view(0, 0, w, h, &doff);
        if (node.clImageCopyF32toF32_C3(&s, &d, so, doff, 1) != 0) ++failures;
        for (int y = 0; y < h; ++y)
          if (std::memcmp(src.at(0, y), dst.at(0, y), static_cast<size_t>(w) * 12) != 0) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
