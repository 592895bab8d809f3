// 1000 frames of mixed sizes, formats and flows on two handles, one per
// network flow (a handle keeps the first network it builds): every frame
// succeeds, on its network or without one, and after the first 50 frames
// resident memory grows by at most 1 MiB.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kezo_log.h"
#include "kezo_spe_host.h"
#include "photo.h"
#include "prism_loader.h"

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The photograph at another size (nearest sample), in one of the input formats.
FrameImage Scene(FrameImage& photo, int w, int h, int32_t format) {
  FrameImage rgb(2, w, h, w * 3, 0, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = photo.plane0() + (y * photo.height / h) * photo.stride0 + 3 * (x * photo.width / w);
      std::memcpy(rgb.plane0() + y * rgb.stride0 + 3 * x, p, 3);
    }
  }
  switch (format) {
    case 1:  // the same bytes read as BGR
      rgb.format = 1;
      return rgb;
    case 17:
    case 18: {
      FrameImage nv = ToNV21(rgb);
      if (format == 17) {
        nv.format = 17;
        for (int y = 0; y < h / 2; ++y) {
          uint8_t* row = nv.plane1() + y * nv.stride1;
          for (int x = 0; x < w; x += 2) std::swap(row[x], row[x + 1]);
        }
      }
      return nv;
    }
    case 4100: {
      FrameImage out(4100, w, h, w * 6, 0, 0);
      for (int y = 0; y < h; ++y) {
        for (int i = 0; i < w * 3; ++i) {
          const uint16_t v = static_cast<uint16_t>(rgb.plane0()[y * rgb.stride0 + i] * 257);
          std::memcpy(out.plane0() + y * out.stride0 + 2 * i, &v, 2);
        }
      }
      return out;
    }
    case 8193:
      return SemiPlanar16(rgb, 8193, 0);
    default:
      return rgb;
  }
}

struct Plan {
  int32_t inFormat, w, h, outFormat, outW, outH;
  float zoom;  // below 1 no network; 1 to 10 GAN; 10 to 20 latent diffusion
  bool face;   // a large face: the portrait rule ends the frame without a network
};

// One cycle of frames; the first 50 frames run it twice, so that every
// buffer size has been met before memory is measured.
const std::vector<Plan> kCycle = {
    {2, 320, 240, 2, 320, 240, 0.5f, false},    {18, 320, 240, 18, 320, 240, 0.5f, false},
    {17, 250, 130, 17, 250, 130, 2.0f, true},   {1, 100, 76, 2, 50, 38, 0.5f, false},
    {4100, 128, 96, 4100, 128, 96, 0.5f, false}, {8193, 128, 96, 2, 128, 96, 0.5f, false},
    {2, 640, 480, 18, 320, 240, 15.0f, true},   {18, 320, 240, 2, 320, 240, 2.0f, false},
    {2, 128, 96, 4100, 128, 96, 15.0f, false},  {4100, 96, 64, 4100, 48, 32, 0.5f, false},
    {1, 333, 211, 1, 333, 211, 2.0f, false},    {18, 96, 64, 17, 96, 64, 15.0f, false},
    {8193, 64, 64, 4100, 64, 64, 2.0f, false},  {2, 201, 99, 4100, 201, 99, 2.0f, false},
    {17, 160, 120, 18, 80, 60, 0.5f, false},    {2, 48, 48, 18, 48, 48, 0.5f, false},
    {18, 4, 4, 2, 4, 4, 0.5f, false},           {2, 512, 384, 2, 512, 384, 0.5f, false},
    {1, 77, 55, 2, 77, 55, 15.0f, false},       {4100, 64, 48, 2, 64, 48, 2.0f, false},
};

void Quiet(int, const char*, const char*, void*) {}

TEST(Soak, ThousandFramesOnAHandlePerNetworkFlow) {
  // The OpenCL driver runs kernels on a worker thread per core, and each
  // worker's own malloc arena grows for about a thousand frames before it
  // settles. Shared arenas keep that out of the figure, which is the engine's.
  mallopt(M_ARENA_MAX, 2);
  PrismLibrary api;
  ASSERT_TRUE(api.Load()) << dlerror();
  kezoLogHostSetSink(&Quiet, nullptr);
  const std::string xml = std::string(KEZO_ENGINE_DATA_DIR) + "/soak.xml";
  const char* record[2] = {xml.c_str(), KEZO_MODEL_DIR};
  void* gan = api.create(record);
  void* sd = api.create(record);
  ASSERT_NE(gan, nullptr);
  ASSERT_NE(sd, nullptr);
  FrameImage photo = LoadPhoto("coffee.png");
  ASSERT_FALSE(photo.bytes.empty());
  std::vector<FrameImage> inputs;
  for (const Plan& p : kCycle) inputs.push_back(Scene(photo, p.w, p.h, p.inFormat));
  // A face record: 192 bytes, the rectangle as four int32 at bytes 4 to 19.
  std::vector<uint8_t> face(192, 0);
  const int32_t rect[4] = {10, 10, 60, 60};
  std::memcpy(face.data() + 4, rect, sizeof(rect));

  std::map<std::string, int> frames;
  long settled = 0, highest = 0;
  for (int frame = 0; frame < 1000; ++frame) {
    const size_t i = static_cast<size_t>(frame) % kCycle.size();
    const Plan& p = kCycle[i];
    const bool network = p.zoom >= 1.0f && !p.face;
    const bool ganFrame = network && p.zoom < 10.0f;
    if (ganFrame && KEZO_HAVE_ESRGAN == 0) {
      ++frames["GAN skipped: ESRGAN-slim not fetched (scripts/setup.sh)"];
      continue;
    }
    // Frames without a network alternate between the handles.
    void* handle = network ? (ganFrame ? gan : sd) : (frame % 2 == 0 ? gan : sd);
    FrameImage out = OutputImage(p.outFormat, p.outW, p.outH, 0);
    InRecord in;
    OutRecord res;
    inputs[i].Describe(in);
    out.Describe(res);
    in.Put<float>(rec::kUiZoom, p.zoom);
    if (p.face) {
      in.Put<void*>(rec::kFaces, face.data());
      in.Put<int32_t>(rec::kFaceCount, 1);
    }
    const int status = api.process(handle, in.data(), res.data());
    // The host layer keeps a record of every call it gets; it is not the engine's.
    kezoSpeHostReset();
    ++frames[network ? (ganFrame ? "GAN" : "diffusion") : "no network"];
    ASSERT_EQ(status, 0) << "frame " << frame;
    ASSERT_EQ(res.Get<int32_t>(rec::kBypass), network ? 0 : 1) << "frame " << frame;
    // Within a cycle the resident size rises and falls with the frame sizes:
    // the highest value of the first cycle after 50 frames is the reference.
    const int settledUntil = 50 + static_cast<int>(kCycle.size());
    if (frame >= 50) {
      long& peak = frame < settledUntil ? settled : highest;
      peak = std::max(peak, residentKiB());
    }
  }
  api.destroy(gan);
  api.destroy(sd);
  kezoLogHostSetSink(nullptr, nullptr);
  for (const auto& [flow, count] : frames) std::printf("%s: %d frames\n", flow.c_str(), count);
  std::printf("resident after 50 frames: %ld KiB, highest later: %ld KiB (+%ld KiB)\n", settled, highest,
              highest - settled);
  EXPECT_LE(highest - settled, 1024);
}

}  // namespace
