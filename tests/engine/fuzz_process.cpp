// libFuzzer target: random frame records and buffers through kezoPrismProcess.
// Every record must end with a status, never a crash; buffers are exactly as
// large as the records say, so a read or write outside them is caught by the
// sanitizers. A frame refused by the argument checks leaves both buffers and the output record
// as they were; any frame leaves the input as it was unless it is a 16-bit RGB
// frame that is brought up to full scale, and changes no output field but the
// pixels and the bypass flag.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kezo_log.h"
#include "kezo_prism.h"

namespace {

// Set when a frame was refused by the argument checks (their lines all come
// from "Process" with a line number of 11xx).
bool g_rejected = false;

void sink(int, const char*, const char* text, void*) {
  if (std::strncmp(text, "Process_11", 10) == 0) g_rejected = true;
}

// The input of the current run, written out by Fail: the engine's OpenCL
// driver may own the signal handlers that would otherwise save it.
std::string g_artifactPrefix = "./";
const uint8_t* g_data = nullptr;
size_t g_size = 0;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_prism_process: %s\n", what);
  const std::string path = g_artifactPrefix + "invariant-failure";
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(g_data, 1, g_size, file);
    std::fclose(file);
    std::fprintf(stderr, "fuzz_prism_process: input written to %s\n", path.c_str());
  }
  std::abort();
}

// Live for the whole run; a plain array keeps them reachable to the leak check.
void* g_handles[4] = {};
size_t g_handleCount = 0;

// Never more than this many bytes per plane.
constexpr int64_t kPlaneCap = 1 << 21;

int32_t PickFormat(FuzzedDataProvider& p) {
  static const int32_t kFormats[] = {1, 2, 9, 17, 18, 24, 25, 4100, 4102, 4103, 8193, 8194, 0, -1, 4096, 8};
  if (p.ConsumeIntegralInRange(0, 15) == 0) return p.ConsumeIntegral<int32_t>();
  return kFormats[p.ConsumeIntegralInRange<size_t>(0, sizeof(kFormats) / sizeof(kFormats[0]) - 1)];
}

int32_t PickSide(FuzzedDataProvider& p) {
  switch (p.ConsumeIntegralInRange(0, 9)) {
    case 0:
      return p.ConsumeIntegral<int32_t>();
    case 1:
      return p.PickValueInArray({-1, 0, 1, 32760, 32761, std::numeric_limits<int32_t>::max(),
                                 std::numeric_limits<int32_t>::min()});
    default:
      return p.ConsumeIntegralInRange(0, 40);
  }
}

float PickFloat(FuzzedDataProvider& p) {
  switch (p.ConsumeIntegralInRange(0, 4)) {
    case 0:
      return p.ConsumeFloatingPoint<float>();
    case 1:
      return p.PickValueInArray({std::numeric_limits<float>::quiet_NaN(), -0.5f, 0.0f, -0.0f,
                                 std::numeric_limits<float>::infinity(), 1e30f});
    default:
      return p.PickValueInArray({1.0f, 2.0f, 5.0f, 15.0f, 50.0f});
  }
}

int64_t RowBytes(int32_t format, int32_t width) {
  int64_t bytes = width;
  switch (format) {
    case 1:
    case 2:
      return bytes * 3;
    case 4100:
      return bytes * 6;
    case 4102:
    case 4103:
      return bytes * 12;
    case 8193:
    case 8194:
    case 24:
      return bytes * 2;
    case 25:
      return bytes * 4;
    default:
      return bytes;
  }
}

bool SemiPlanar(int32_t format) { return format == 17 || format == 18 || format == 8193 || format == 8194; }

// One frame image: its record fields and buffers no larger than they say.
struct Image {
  KImageEx record{};
  std::vector<uint8_t> plane0, plane1;

  void Build(FuzzedDataProvider& p) {
    KImage& im = record.image;
    im.format = PickFormat(p);
    im.width = PickSide(p);
    im.height = PickSide(p);
    const int64_t row = RowBytes(im.format, im.width);
    im.stride[0] = p.ConsumeBool() ? static_cast<int32_t>(row + p.ConsumeIntegralInRange(-4, 8))
                                   : p.ConsumeIntegral<int32_t>();
    im.stride[1] = p.ConsumeBool() ? static_cast<int32_t>(row + p.ConsumeIntegralInRange(-2, 4)) : im.stride[0];
    record.fd[0] = p.ConsumeIntegralInRange(0, 7) == 0 ? p.ConsumeIntegral<int32_t>() : 0;
    record.scanline[0] = p.ConsumeIntegral<int32_t>();
    record.datasize[0] = p.ConsumeIntegral<int32_t>();
    const bool present0 = p.ConsumeIntegralInRange(0, 15) != 0;
    const bool present1 = p.ConsumeIntegralInRange(0, 15) != 0;
    const int64_t bytes0 = static_cast<int64_t>(im.stride[0]) * im.height;
    if (present0 && im.height >= 0 && im.stride[0] >= 0 && bytes0 <= kPlaneCap) {
      plane0.resize(static_cast<size_t>(bytes0 > 0 ? bytes0 : 1));
      Fill(p, plane0);
      im.data[0] = plane0.data();
    }
    const int64_t bytes1 = static_cast<int64_t>(im.stride[1]) * ((static_cast<int64_t>(im.height) + 1) / 2);
    if (SemiPlanar(im.format) && present1 && im.height >= 0 && im.stride[1] >= 0 && bytes1 <= kPlaneCap) {
      plane1.resize(static_cast<size_t>(bytes1 > 0 ? bytes1 : 1));
      Fill(p, plane1);
      im.data[1] = plane1.data();
    }
  }

  static void Fill(FuzzedDataProvider& p, std::vector<uint8_t>& bytes) {
    const uint8_t seed = p.ConsumeIntegral<uint8_t>();
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 37u);
  }
};

// Every field of the output record but the bypass flag.
bool SameFields(const KPrismOutArg& a, const KPrismOutArg& b) {
  const KImage& x = a.image.image;
  const KImage& y = b.image.image;
  if (x.format != y.format || x.width != y.width || x.height != y.height || a.bitWidth != b.bitWidth) return false;
  for (int i = 0; i < 4; ++i) {
    if (x.data[i] != y.data[i] || x.stride[i] != y.stride[i] || a.image.scanline[i] != b.image.scanline[i] ||
        a.image.datasize[i] != b.image.datasize[i] || a.image.fd[i] != b.image.fd[i]) {
      return false;
    }
  }
  return std::memcmp(a.image.reserved, b.image.reserved, sizeof(a.image.reserved)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) g_artifactPrefix = (*argv)[i] + 17;
  }
  // Lines are still formatted, only not printed.
  kezoLogHostSetSink(&sink, nullptr);
  for (const char* name : {"plain.xml", "zoom.xml", "bypass2.xml", "finish.xml"}) {
    const std::string xml = std::string(KEZO_ENGINE_DATA_DIR) + "/" + name;
    const KPrismCreateArg arg{xml.c_str(), "/data/models"};
    void* handle = kezoPrismCreate(&arg);
    if (handle == nullptr) Fail("no handle");
    g_handles[g_handleCount++] = handle;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_data = data;
  g_size = size;
  FuzzedDataProvider p(data, size);
  void* handle = g_handles[p.ConsumeIntegralInRange<size_t>(0, g_handleCount - 1)];

  Image src, dst;
  src.Build(p);
  dst.Build(p);
  KPrismInArg in{};
  in.image = src.record;
  in.bitWidth = p.ConsumeBool() ? p.ConsumeIntegralInRange(-1, 17) : p.ConsumeIntegral<int32_t>();
  in.iso = p.ConsumeIntegralInRange(-2, 7000);
  in.luxIndex = p.ConsumeIntegralInRange(-2, 1000);
  in.orientation = p.ConsumeBool() ? p.PickValueInArray<uint32_t>({0, 90, 180, 270, 360, 361, 0xFFFFFFFFu})
                                   : p.ConsumeIntegral<uint32_t>();
  std::vector<KPrismFaceInfo> faces(static_cast<size_t>(p.ConsumeIntegralInRange(0, 3)));
  for (KPrismFaceInfo& f : faces) {
    f.x0 = p.ConsumeIntegral<int32_t>();
    f.y0 = p.ConsumeIntegral<int32_t>();
    f.x1 = p.ConsumeIntegral<int32_t>();
    f.y1 = p.ConsumeIntegral<int32_t>();
  }
  // A count without an array, or an array of exactly the count.
  in.faceCount = faces.empty() ? p.ConsumeIntegralInRange(-1, 5) : static_cast<int32_t>(faces.size());
  in.faces = faces.empty() ? nullptr : faces.data();
  in.rawBayer = p.ConsumeIntegralInRange(-1, 2);
  in.netUpscale = p.ConsumeIntegralInRange(-1, 4);
  in.digitalZoom = PickFloat(p);
  in.uiZoomRatio = PickFloat(p);

  KPrismOutArg out{};
  out.image = dst.record;
  out.bitWidth = p.ConsumeBool() ? p.ConsumeIntegralInRange(-1, 17) : p.ConsumeIntegral<int32_t>();

  const std::vector<uint8_t> srcBefore = src.plane0;
  const std::vector<uint8_t> src1Before = src.plane1;
  const std::vector<uint8_t> dstBefore = dst.plane0;
  const std::vector<uint8_t> dst1Before = dst.plane1;
  KPrismOutArg outBefore = out;

  g_rejected = false;
  const int status = kezoPrismProcess(handle, &in, &out);
  const bool rejected = status == 3 && g_rejected;

  const bool shifted = src.record.image.format == 4100 && in.bitWidth > 0 && in.bitWidth < 16;
  if ((!shifted || rejected) && (src.plane0 != srcBefore || src.plane1 != src1Before)) Fail("input changed");
  if (rejected && (dst.plane0 != dstBefore || dst.plane1 != dst1Before || out.bypassFlag != 0)) {
    Fail("output of a rejected frame changed");
  }
  if (out.bypassFlag != 0 && out.bypassFlag != 1) Fail("bypass flag neither 0 nor 1");
  if (!SameFields(outBefore, out)) Fail("output record changed");
  return 0;
}
