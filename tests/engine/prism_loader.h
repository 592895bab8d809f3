// Drives libkezo_prism.so as a camera stack does: the library is opened with
// dlopen, its functions are looked up by name and the frame records are plain
// byte blocks filled field by field at their documented offsets.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct PrismLibrary {
  using CreateFn = void* (*)(const void*);
  using HandleFn = int (*)(void*);
  using LevelFn = int (*)(void*, int);
  using ParamFn = int (*)(void*, int, void*);
  using ProcessFn = int (*)(void*, void*, void*);
  using InitFn = int (*)(void*, void*);
  using KernelFn = int (*)(const void*);
  using DestroyFn = void (*)(void*);
  using VersionFn = const void* (*)();
  using ErrorFn = int (*)();

  void* library = nullptr;
  VersionFn getVersion = nullptr;
  CreateFn create = nullptr;
  LevelFn setLogLevel = nullptr;
  ParamFn setParam = nullptr;
  ParamFn getParam = nullptr;
  KernelFn gpuKernelCreate = nullptr;
  InitFn init = nullptr;
  ProcessFn process = nullptr;
  HandleFn uninit = nullptr;
  DestroyFn destroy = nullptr;
  HandleFn abort = nullptr;
  ErrorFn getLastError = nullptr;

  // Opens the library from the search path; true when all twelve resolve.
  bool Load() {
    library = dlopen("libkezo_prism.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    return Sym("kezoPrismGetVersion", &getVersion) && Sym("kezoPrismCreate", &create) &&
           Sym("kezoPrismSetLogLevel", &setLogLevel) && Sym("kezoPrismSetParam", &setParam) &&
           Sym("kezoPrismGetParam", &getParam) && Sym("kezoPrismGPUKernelCreate", &gpuKernelCreate) &&
           Sym("kezoPrismInit", &init) && Sym("kezoPrismProcess", &process) && Sym("kezoPrismUninit", &uninit) &&
           Sym("kezoPrismDestroy", &destroy) && Sym("kezoPrismAbort", &abort) &&
           Sym("kezoPrismGetLastError", &getLastError);
  }

  // A handle for a configuration file of tests/engine/data.
  void* CreateFromData(const std::string& name) const {
    const std::string xml = std::string(KEZO_ENGINE_DATA_DIR) + "/" + name;
    const char* record[2] = {xml.c_str(), "/data/models"};
    return create(record);
  }

 private:
  template <typename Fn>
  bool Sym(const char* name, Fn* slot) {
    *slot = reinterpret_cast<Fn>(dlsym(library, name));
    return *slot != nullptr;
  }
};

// A record as a block of bytes.
class ByteRecord {
 public:
  explicit ByteRecord(size_t size) : bytes_(size, 0) {}
  template <typename T>
  void Put(size_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));
  }
  template <typename T>
  T Get(size_t offset) const {
    T value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  void* data() { return bytes_.data(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Offsets of the image record that heads both frame records.
namespace rec {
constexpr size_t kFormat = 0, kWidth = 4, kHeight = 8, kPlane0 = 16, kPlane1 = 24, kStride0 = 48, kStride1 = 52;
constexpr size_t kScanline0 = 64, kDataSize0 = 80, kFd0 = 96;
// Input record.
constexpr size_t kInBitWidth = 120, kIso = 124, kLux = 128, kOrientation = 136, kFaces = 4320, kFaceCount = 4328,
                 kRawBayer = 4332, kNetUpscale = 4336, kDigitalZoom = 4340, kUiZoom = 4344;
constexpr size_t kInSize = 4352;
// Output record.
constexpr size_t kOutBitWidth = 120, kBypass = 124;
constexpr size_t kOutSize = 128;
}  // namespace rec

// An image buffer with the planes of one frame image; plane 1 follows plane 0.
struct FrameImage {
  int32_t format = 0, width = 0, height = 0, stride0 = 0, stride1 = 0;
  std::vector<uint8_t> bytes;

  FrameImage() = default;
  FrameImage(int32_t f, int32_t w, int32_t h, int32_t s0, int32_t s1, uint8_t fill)
      : format(f), width(w), height(h), stride0(s0), stride1(s1) {
    const size_t chromaRows = s1 > 0 ? static_cast<size_t>(h + 1) / 2 : 0;
    bytes.assign(static_cast<size_t>(s0) * h + static_cast<size_t>(s1) * chromaRows, fill);
  }
  uint8_t* plane0() { return bytes.data(); }
  uint8_t* plane1() { return stride1 > 0 ? bytes.data() + static_cast<size_t>(stride0) * height : nullptr; }

  // Writes the image part of a record.
  void Describe(ByteRecord& r) {
    r.Put<int32_t>(rec::kFormat, format);
    r.Put<int32_t>(rec::kWidth, width);
    r.Put<int32_t>(rec::kHeight, height);
    r.Put<void*>(rec::kPlane0, plane0());
    r.Put<void*>(rec::kPlane1, plane1());
    r.Put<int32_t>(rec::kStride0, stride0);
    r.Put<int32_t>(rec::kStride1, stride1);
    r.Put<int32_t>(rec::kScanline0, height);
    r.Put<int32_t>(rec::kDataSize0, static_cast<int32_t>(bytes.size()));
    r.Put<int32_t>(rec::kFd0, 0);
  }
};

// An output buffer for `format`, every byte `fill`: formats 17 and 18 carry a
// luma plane and an interleaved chroma plane of half the rows, 4100 six bytes
// a pixel, the others three.
inline FrameImage OutputImage(int32_t format, int32_t w, int32_t h, uint8_t fill = 0x5A) {
  if (format == 17 || format == 18) return FrameImage(format, w, h, w, w, fill);
  return FrameImage(format, w, h, w * (format == 4100 ? 6 : 3), 0, fill);
}

struct InRecord : ByteRecord {
  InRecord() : ByteRecord(rec::kInSize) {
    Put<float>(rec::kDigitalZoom, 1.0f);
    Put<float>(rec::kUiZoom, 1.0f);
    Put<int32_t>(rec::kIso, 100);
    Put<int32_t>(rec::kLux, 200);
  }
};

struct OutRecord : ByteRecord {
  OutRecord() : ByteRecord(rec::kOutSize) {}
};
