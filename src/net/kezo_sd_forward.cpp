/*
 * Does the CPU work between the network runs of one diffusion block and loads the timestep
 * embedding. DrawLatent, ScaleLatent and ClipDecoderOutput choose their arithmetic by the tensor's
 * type code, while the scheduler step has one function per type. Within a block the order is draw,
 * scale, scheduler step, scale and clip, with a network run before the draw, the step and the
 * clip. Scheduler steps that are given no generator share one process-wide noise source, and the
 * embedding state carries its own mutex and flag.
 */
#include "net/kezo_sd_forward.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "kezo_log.h"
#include "util/log.h"
#include "util/node_log.h"
#include "util/trace.h"

namespace prism {
namespace sd {
namespace {

// Lets the unique_ptr in LoadTimestepFile close the file on whichever return is taken; unique_ptr
// skips the call for a null pointer, so a failed open needs no case here.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// One object serves the whole process, so a caller that wants noise it controls has to pass its
// own generator.
ProcessRandNoise gProcessNoise;

Schedule scheduleWithLine(const SchedulerParams& p, int logLevel) {
  const Schedule s = makeSchedule(p.alphaProdT, p.alphaProdTPrev, p.varianceType);
  if (!s.supported && logLevel >= 1) __k_android_log_print(kLogError, kTagPrism, "SdVarianceType not support!");
  return s;
}

}  // namespace

int DrawLatent(const Tensor& encoderOut, int useSample, void* latent, int count, int logLevel) {
  if (count <= 0) return 0;
  // The plain copy comes before the noise limit because it draws nothing, so a latent larger than
  // the table passes here. The byte count follows the type: 1000 elements copy 2000 bytes for type
  // 4 and 4000 for type 8.
  if (useSample == 0) {
    std::memcpy(latent, encoderOut.data, static_cast<size_t>(count) * tensorElementBytes(encoderOut.type));
    return 0;
  }
  if (count > kNoiseCount) {
    if (logLevel >= 1) {
      __k_android_log_print(kLogError, kTagPrism, "latent of %d elements needs more than %d noise values", count,
                            kNoiseCount);
    }
    return 6;
  }
  // A count of 10 would draw 2 groups and leave the last 2 elements unwritten; the node's demand
  // for four latent channels keeps its counts in whole groups.
  const int groups = count / 4;
  if (encoderOut.type == kTensorF32) {
    drawLatentF32(static_cast<const float*>(encoderOut.data), GetSdNoiseTable(), static_cast<float*>(latent), groups);
  } else if (encoderOut.type == kTensorU16) {
    drawLatentU16(static_cast<const uint16_t*>(encoderOut.data), encoderOut.quant(), GetSdNoiseTable(),
                  static_cast<uint16_t*>(latent), groups);
  }
  return 0;
}

void ScaleLatent(const Tensor& tensor, int count, float factor) {
  if (tensor.type == kTensorF32) {
    scaleLatentF32(static_cast<float*>(tensor.data), count, factor);
  } else if (tensor.type == kTensorU16) {
    scaleLatentU16(static_cast<uint16_t*>(tensor.data), count, tensor.zeroPoint, factor, tensor.scale);
  }
}

int SchedulerStepF32(const SchedulerParams& p, const float* latent, const float* predicted, float* out, int count,
                     int logLevel, UniformNoise* noise) {
  schedulerStepF32(scheduleWithLine(p, logLevel), latent, predicted, out, count,
                   noise != nullptr ? *noise : gProcessNoise);
  return 0;
}

int SchedulerStepU16(const SchedulerParams& p, const Tensor& latent, const Tensor& predicted, const Tensor& out,
                     int count, int logLevel, UniformNoise* noise) {
  schedulerStepU16(scheduleWithLine(p, logLevel), static_cast<const uint16_t*>(latent.data), latent.quant(),
                   static_cast<const uint16_t*>(predicted.data), predicted.quant(), static_cast<uint16_t*>(out.data),
                   out.quant(), count, noise != nullptr ? *noise : gProcessNoise);
  return 0;
}

int ClipDecoderOutput(const Tensor& decoderOut, float* result, int count, float outputMin, float outputMax,
                      int logLevel) {
  if (decoderOut.type == kTensorU16) {
    if (logLevel >= 1) {
      __k_android_log_print(kLogError, kTagPrism, "clipBuf U16 size %d decoderOutputZep %d decoderOutputScale %f",
                            count, decoderOut.zeroPoint, decoderOut.scale);
    }
    clipU16(static_cast<const uint16_t*>(decoderOut.data), decoderOut.quant(), result, count, outputMin, outputMax);
  } else {
    clipF32(static_cast<const float*>(decoderOut.data), result, count, outputMin, outputMax);
  }
  return 0;
}

int LoadTimestepFile(const std::string& path, void* buffer, size_t capacity, size_t neededBytes, int32_t* byteCount,
                     int logLevel) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    PRISM_LOGW(logLevel, "timestep_embed file %s not exist", path.c_str());
    return 6;
  }
  // Starting at -1 sends a failed seek the same way as a failed ftell, which also gives -1. The
  // sign is tested before the cast, since -1 as an unsigned long would be a huge size.
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (size < 0 || static_cast<unsigned long>(size) > capacity) {
    if (logLevel >= 1) {
      __k_android_log_print(kLogError, kTagPrism, "timestep_embed file %s size %ld is over %zu bytes", path.c_str(),
                            size, capacity);
    }
    return 6;
  }
  if (static_cast<unsigned long>(size) < neededBytes) {
    if (logLevel >= 1) {
      __k_android_log_print(kLogError, kTagPrism, "timestep_embed file %s size %ld is under the embedding's %zu bytes",
                            path.c_str(), size, neededBytes);
    }
    return 6;
  }
  // Measuring left the position at the end of the file, where a read would get nothing.
  std::rewind(file.get());
  // An empty file gets this far when neededBytes is 0; it is then not read and counts as loaded
  // with 0 bytes.
  if (size > 0 && std::fread(buffer, 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size)) {
    PRISM_LOGE(logLevel, "timestep_embed file %s read failed", path.c_str());
    return 6;
  }
  *byteCount = static_cast<int32_t>(size);
  PRISM_LOGD(logLevel, "timestep file %s", path.c_str());
  return 0;
}

int GetTimeStep(TimestepEmbedding& state, const std::string& path, void* buffer, size_t capacity, size_t neededBytes,
                int logLevel) {
  TimeProfier timer("---- KStableDiffusionNode GetTimeStep", logLevel);
  // Once the flag is set, `buffer` is not looked at, so callers sharing a state must pass the same
  // buffer. The acquire pairs with the release store below and makes the loaded bytes visible
  // without the lock.
  if (state.loaded.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(state.mutex);
  // A caller that waited for the lock may find the load done by the one before it. Relaxed order
  // is enough here because the mutex already orders the two.
  if (state.loaded.load(std::memory_order_relaxed)) return 0;
  const int status = LoadTimestepFile(path, buffer, capacity, neededBytes, &state.byteCount, logLevel);
  if (status == 0) state.loaded.store(true, std::memory_order_release);
  return status;
}

}  // namespace sd
}  // namespace prism
