// The CPU steps of the diffusion node's per-block pass as the node calls them:
// typed by the networks' tensor codes, with their log lines, and the one-time
// load of the timestep embedding. The arithmetic itself is net/kezo_sd_step.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "net/kezo_kdnn_runner.h"
#include "net/kezo_sd_step.h"

namespace prism {
namespace sd {

// The runtime's tensor types (net/kezo_kdnn_runner.h).
using prism::kTensorF32;
using prism::kTensorU16;

// Capacity of the embedding buffer, and so the largest timestep file.
constexpr size_t kEmbeddingBytes = 20971520;

// One network tensor: type 4 (16-bit, q stands for (q - zeroPoint) x scale) or
// 8 (float). The latent steps leave tensors of other types untouched.
struct Tensor {
  void* data = nullptr;
  int type = kTensorF32;
  int32_t zeroPoint = 0;
  float scale = 1.0f;

  Quant quant() const { return Quant{zeroPoint, scale}; }
};

struct SchedulerParams {
  float alphaProdT = 0.0f;
  float alphaProdTPrev = 1.0f;
  int varianceType = 1;
};

// The latent of `count` elements from the encoder output. Without sampling
// the first count elements are copied whatever the type; with it, count / 4
// groups are drawn with the noise table (float and 16-bit encoder outputs).
// 6 with a line when a draw needs more noise than the table holds.
int DrawLatent(const Tensor& encoderOut, int useSample, void* latent, int count, int logLevel);

// The tensor's elements x factor in place, 16-bit ones with the tensor's zero
// point and scale.
void ScaleLatent(const Tensor& tensor, int count, float factor);

// One scheduler step over count elements. An unsupported variance type writes
// "SdVarianceType not support!" and keeps the clipped variance. `noise` null
// draws from the process-wide generator. Return 0.
int SchedulerStepF32(const SchedulerParams& p, const float* latent, const float* predicted, float* out, int count,
                     int logLevel, UniformNoise* noise = nullptr);
int SchedulerStepU16(const SchedulerParams& p, const Tensor& latent, const Tensor& predicted, const Tensor& out,
                     int count, int logLevel, UniformNoise* noise = nullptr);

// The decoder output normalised into [0, 1]; a 16-bit output first writes its
// "clipBuf U16 ..." line, any type but 4 is read as float. Returns 0.
int ClipDecoderOutput(const Tensor& decoderOut, float* result, int count, float outputMin, float outputMax,
                      int logLevel);

// Reads the whole timestep file into `buffer`. 0 with the file's size in
// *byteCount; 6 with a line when the file does not open, does not read whole,
// is larger than `capacity` or smaller than `neededBytes` (the unet's
// embedding input). *byteCount is left alone on failure.
int LoadTimestepFile(const std::string& path, void* buffer, size_t capacity, size_t neededBytes, int32_t* byteCount,
                     int logLevel);

// The node's embedding state: loaded by the first block that needs it and
// forgotten with the frame's buffers.
struct TimestepEmbedding {
  std::mutex mutex;
  std::atomic<bool> loaded{false};
  int32_t byteCount = 0;

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    loaded.store(false, std::memory_order_relaxed);
    byteCount = 0;
  }
};

// Loads the file once: concurrent first callers wait for one load, and a
// failed load is tried again by the next call. 0 when the embedding is
// loaded, else the load's result.
int GetTimeStep(TimestepEmbedding& state, const std::string& path, void* buffer, size_t capacity, size_t neededBytes,
                int logLevel);

}  // namespace sd
}  // namespace prism
