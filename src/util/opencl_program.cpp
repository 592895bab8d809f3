// The program-binary registry and cache: build once per process from the cache
// file or from the embedded source, write the file back.
#include "util/opencl_program.h"

#include <fstream>
#include <iterator>

#include "util/error.h"
#include "util/log.h"
#include "util/opencl_context.h"
#include "util/sha3.h"

namespace prism {
namespace opencl {

// Generated at build time from kernels/*.cl (see src/util/embed_kernels.cmake).
namespace embedded {
// The length comes separately in kKernelSourceSize, so the source needs no terminator.
extern const unsigned char kKernelSource[];
extern const size_t kKernelSourceSize;
// Has to be 64 characters long, or loadProgramBinaries refuses any cache file.
extern const char kKernelSourceKey[];
}  // namespace embedded

// Maps program names to source text. The static is built once, on the first call, and its names
// become the registry keys that createKernel looks up.
const std::map<std::string, std::string>& kernelSourceRegistry() {
  static const std::map<std::string, std::string> registry = {
      {kPrismProgramName,
       std::string(reinterpret_cast<const char*>(embedded::kKernelSource), embedded::kKernelSourceSize)}};
  return registry;
}

const std::string& kernelSourceKey() {
  static const std::string key(embedded::kKernelSourceKey);
  return key;
}

// Returns false for a name already present and keeps the earlier binary; the load and build paths
// treat that as failure.
bool ProgramBinaryRegistry::insert(const std::string& name, std::vector<unsigned char> binary) {
  return binaries.emplace(name, std::move(binary)).second;
}

void ProgramBinaryRegistry::clear() {
  // A set flag promises a filled map, so it is dropped before the map is emptied.
  ready = false;
  binaries.clear();
}

ProgramBinaryRegistry& getProgramBinaryRegistry() {
  static ProgramBinaryRegistry registry;
  return registry;
}

std::string programCachePath(const std::string& cacheDir) { return cacheDir + "/" + kProgramCacheFileName; }

namespace {

// Writes the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 followed by
// six zero bytes.
void putU64(unsigned char* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t getU64(const unsigned char* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

void rejectFile(const std::string& text) { reportLine(2, kLogWarn, text); }

// Always returns false, so callers can log and fail in one return statement.
bool failBuild(const std::string& text) {
  reportLine(1, kLogError, text);
  return false;
}

}  // namespace

// Layout: hex digest at byte 0, source key at 64, device key at 128, entry count at 136, and the
// entries from kCacheHeaderSize on. An entry is an 8-byte size, a fixed-width name and the raw
// binary, so a 1000-byte binary takes 1072 bytes. loadProgramBinaries reads the same offsets, and
// the two must change together.
std::vector<unsigned char> serializeProgramCache(const std::map<std::string, std::vector<unsigned char>>& binaries,
                                                 const std::string& sourceKey, uint64_t deviceKey) {
  size_t total = kCacheHeaderSize;
  for (const auto& entry : binaries) total += kCacheEntryHeaderSize + entry.second.size();
  // The zero fill pads short names, and the reader relies on that to find where a name ends.
  std::vector<unsigned char> file(total, 0);

  sourceKey.copy(reinterpret_cast<char*>(file.data() + 64), 64);
  putU64(file.data() + 128, deviceKey);
  putU64(file.data() + 136, binaries.size());
  size_t offset = kCacheHeaderSize;
  for (const auto& entry : binaries) {
    putU64(file.data() + offset, entry.second.size());
    entry.first.copy(reinterpret_cast<char*>(file.data() + offset + 8), kCacheNameSize);
    offset += kCacheEntryHeaderSize;
    std::copy(entry.second.begin(), entry.second.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    offset += entry.second.size();
  }
  // Computed last because it covers everything after its own 64 bytes, keys and count included.
  const std::string digest = sha3Hex(file.data() + 64, file.size() - 64);
  digest.copy(reinterpret_cast<char*>(file.data()), 64);
  return file;
}

// The registry is shared by the whole process, so only the first successful call does the work.
// The cache file is tried first, then the sources; the file is written only after a source build,
// and a failed write does not change the result.
bool OpenclContext::buildProgramBinaries(const std::string& cacheDir) {
  ProgramBinaryRegistry& registry = getProgramBinaryRegistry();
  if (registry.ready) return true;
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Another thread may have filled the registry while this one waited for the lock.
  if (registry.ready) return true;
  if (!cacheDir.empty() && loadProgramBinaries(cacheDir)) return true;
  if (buildProgramsFromSources() && !cacheDir.empty()) saveProgramBinaries(cacheDir);
  return registry.ready;
}

// Expects registry.mutex to be held. A refusal returns false with the registry empty, and
// buildProgramBinaries then compiles from source.
bool OpenclContext::loadProgramBinaries(const std::string& cacheDir) {
  ProgramBinaryRegistry& registry = getProgramBinaryRegistry();
  registry.clear();
  const std::string path = programCachePath(cacheDir);

  std::ifstream in(path, std::ios::binary);
  if (!in) {
    rejectFile("Failed to open " + path + " Trying to compile from sources.");
    return false;
  }
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();

  // Comes before any fixed offset is read and keeps the subtraction of 64 below from wrapping.
  if (file.size() < kCacheHeaderSize) {
    rejectFile("Try to read file with illeagal size " + path + " Need to recompile.");
    return false;
  }
  const std::string digest = sha3Hex(file.data() + 64, file.size() - 64);
  if (digest.compare(0, 64, reinterpret_cast<const char*>(file.data()), 64) != 0) {
    rejectFile("Try to read file with illeagal hash " + path + " Need to recompile.");
    return false;
  }
  const std::string& sourceKey = kernelSourceKey();
  if (sourceKey.size() != 64 || sourceKey.compare(0, 64, reinterpret_cast<const char*>(file.data() + 64), 64) != 0) {
    rejectFile("Try to read file with old sources" + path + " Need to recompile.");
    return false;
  }
  if (getU64(file.data() + 128) != deviceInfo_.deviceKey) {
    rejectFile("Binary key does not match, Need to recompile.");
    return false;
  }

  const uint64_t count = getU64(file.data() + 136);
  size_t offset = kCacheHeaderSize;
  // Every entry takes at least its 72-byte header, so a count beyond the file ends
  // the loop at the first entry that does not fit.
  for (uint64_t i = 0; i < count; ++i) {
    // offset never passes the end of the file, because both size checks in this loop compare
    // against what remains; the subtraction therefore cannot wrap.
    if (file.size() - offset < kCacheEntryHeaderSize) {
      rejectFile("Try to read file with illeagal entries " + path + " Need to recompile.");
      registry.clear();
      return false;
    }
    const uint64_t binarySize = getU64(file.data() + offset);
    const char* nameField = reinterpret_cast<const char*>(file.data() + offset + 8);
    // A name that fills the whole field has no terminator, so the scan is bounded by the field
    // width.
    size_t nameLength = 0;
    while (nameLength < kCacheNameSize && nameField[nameLength] != '\0') ++nameLength;
    const std::string name(nameField, nameLength);
    offset += kCacheEntryHeaderSize;
    // Comparing with the remainder avoids adding a 64-bit size from the file to offset, which
    // could overflow.
    if (binarySize > file.size() - offset) {
      rejectFile("Try to read file with illeagal entries " + path + " Need to recompile.");
      registry.clear();
      return false;
    }
    const auto begin = file.begin() + static_cast<std::ptrdiff_t>(offset);
    if (!registry.insert(name, std::vector<unsigned char>(begin, begin + static_cast<std::ptrdiff_t>(binarySize)))) {
      rejectFile("XYZ ---- Failed to insert program binariy " + name);
      registry.clear();
      return false;
    }
    offset += static_cast<size_t>(binarySize);
  }

  // A driver update can leave a binary that passes every check above but no longer
  // builds; such a file is treated like any other stale one and rebuilt.
  std::map<std::string, cl::Program> verified;
  // Programs collect in a local map until all have built, so a failure on a later one leaves
  // programs_ untouched.
  for (const auto& entry : registry.binaries) {
    cl_int error = CL_SUCCESS;
    cl::Program program(*context_, {*device_}, cl::Program::Binaries{entry.second}, nullptr, &error);
    if (error == CL_SUCCESS) error = program.build({*device_}, buildOptions_.c_str());
    if (error != CL_SUCCESS) {
      rejectFile("Cached program binary " + entry.first + " does not build, err " + std::to_string(error) +
                 ", Need to recompile.");
      registry.clear();
      return false;
    }
    verified.emplace(entry.first, program);
  }
  {
    // Taken while registry.mutex is held. Code that holds programMutex_ must not then wait for
    // registry.mutex, or the two could deadlock.
    std::lock_guard<std::mutex> lock(programMutex_);
    for (auto& entry : verified) programs_.emplace(entry.first, entry.second);
  }
  registry.ready = true;
  return true;
}

// Keeps only the binaries; createKernel later builds its programs from them. A failure midway
// leaves ready false, and the next attempt starts by clearing the registry.
bool OpenclContext::buildProgramsFromSources() {
  ProgramBinaryRegistry& registry = getProgramBinaryRegistry();
  registry.clear();
  for (const auto& entry : kernelSourceRegistry()) {
    const std::string& name = entry.first;
    cl_int error = CL_SUCCESS;
    cl::Program program(*context_, entry.second, false, &error);
    if (error != CL_SUCCESS || program() == nullptr) return failBuild("Failed to create program from source: " + name);

    if (program.build({*device_}, buildOptions_.c_str()) != CL_SUCCESS) {
      std::string log;
      program.getBuildInfo(*device_, CL_PROGRAM_BUILD_LOG, &log);
      return failBuild("Failed to build program " + name + ", build log: " + log);
    }

    // The kernels are discarded; creating them shows that the program yields usable ones before
    // its binary is stored.
    std::vector<cl::Kernel> kernels;
    if (program.createKernels(&kernels) != CL_SUCCESS) return failBuild("Failed to create kernel " + name);

    // One device per context, so one binary.
    size_t binarySize = 0;
    error = clGetProgramInfo(program(), CL_PROGRAM_BINARY_SIZES, sizeof(binarySize), &binarySize, nullptr);
    std::vector<unsigned char> binary(binarySize);
    unsigned char* binaries[1] = {binary.data()};
    if (error == CL_SUCCESS && binarySize > 0) {
      // The query fills an array of pointers, one per device, so the size passed is that of the
      // pointer array and not of the binary.
      error = clGetProgramInfo(program(), CL_PROGRAM_BINARIES, sizeof(binaries), binaries, nullptr);
    }
    if (error != CL_SUCCESS || binarySize == 0) return failBuild("Failed to get program binarie " + name);

    if (!registry.insert(name, std::move(binary))) return failBuild("Failed to save program binarie " + name);
  }
  registry.ready = true;
  return true;
}

// Best effort: if the file cannot be opened, the binaries in memory still serve this process. A
// file cut short is refused at the next load by the size or digest check.
void OpenclContext::saveProgramBinaries(const std::string& cacheDir) {
  const std::vector<unsigned char> file =
      serializeProgramCache(getProgramBinaryRegistry().binaries, kernelSourceKey(), deviceInfo_.deviceKey);
  const std::string path = programCachePath(cacheDir);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    reportLine(2, kLogWarn, "Failed to open " + path + ". Cannot write program files");
    return;
  }
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

}  // namespace opencl
}  // namespace prism
