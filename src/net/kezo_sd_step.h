// Arithmetic of one diffusion step and the CPU forms of the diffusion node's
// upload kernels: the latent draw, latent scaling, the one-step scheduler,
// the decoder-output normalisation and the block uploads.
//
// Nothing here depends on the engine (no logging, no allocator, no OpenCL),
// so the same unit is built and tested on Arm. Where a loop has a vector form
// (NEON, or SIMDe's translation of it on x86-64), its ...Scalar twin computes
// the very same values one element at a time; the tests hold them together.
//
// A 16-bit tensor value q stands for (q - zeroPoint) x scale.
#pragma once

#include <cstdint>

namespace prism {
namespace sd {

// Entries of the noise table: one per element of a 64 x 64 x 4 latent.
constexpr int kNoiseCount = 16384;

// Fixed standard-normal samples; entry i is the noise of latent element i of
// every block.
const float* GetSdNoiseTable();

struct Quant {
  int32_t zeroPoint = 0;
  float scale = 1.0f;
};

// trunc(clamp(v, 0, 65535)) with NaN as 0.
uint16_t saturateU16(double v);

// exp(x) in single precision from a fixed polynomial, so that the vector form
// and Arm agree with it to the bit. Within 2 ulp of exp for |x| <= 80; NaN
// stays NaN.
float expApprox(float x);

// ---- latent draw --------------------------------------------------------------
// The encoder gives per latent pixel 4 means and then 4 log-variances:
// latent[4 g + k] = mean + noise[4 g + k] x exp(0.5 clamp(lv, -30, 20)) for
// g < groups, with mean = enc[8 g + k] and lv = enc[8 g + 4 + k]. A NaN
// log-variance gives NaN. `noise` holds 4 x groups values.
void drawLatentF32(const float* encoderOut, const float* noise, float* latent, int groups);
void drawLatentF32Scalar(const float* encoderOut, const float* noise, float* latent, int groups);

// The same draw on 16-bit tensors: mean and log-variance dequantised with
// `q`, the latent drawn in float and stored with the same zero point and scale
// as saturateU16(y / scale + zeroPoint + 0.5).
void drawLatentU16(const uint16_t* encoderOut, Quant q, const float* noise, uint16_t* latent, int groups);

// ---- latent scaling -------------------------------------------------------------
// x x factor, in place.
void scaleLatentF32(float* latent, int count, float factor);
void scaleLatentF32Scalar(float* latent, int count, float factor);
// (q - zeroPoint) x factor x scale / scale + zeroPoint in single precision, then
// saturateU16; in place.
void scaleLatentU16(uint16_t* latent, int count, int32_t zeroPoint, float factor, float scale);

// ---- scheduler --------------------------------------------------------------------
// The uniform noise u in [0, 1) of the scheduler step. begin() runs once at the
// start of every step, next() once per element in order.
class UniformNoise {
 public:
  virtual ~UniformNoise() = default;
  virtual void begin() {}
  virtual double next() = 0;
};

// The process-wide generator: srand(time(NULL)) at every step, rand() x 2^-31
// per element.
class ProcessRandNoise : public UniformNoise {
 public:
  void begin() override;
  double next() override;
};

// The step's constants for at = alphaProdT and ap = alphaProdTPrev, in double:
// bt = 1 - at, cb = 1 - at / ap, v = max((1 - ap) / bt x cb, 2^-126),
// c0 = sqrt(ap) cb / bt, c1 = (1 - ap) sqrt(at / ap) / bt, and the noise
// scale by variance type: 1 sqrt(v), 2 exp(0.5 ln v), 3 sqrt(cb),
// 4 exp(0.5 ln cb), other types sqrt(v) with `supported` false.
struct Schedule {
  double sqrtAt = 1.0;
  double sqrtBt = 0.0;
  double c0 = 1.0;
  double c1 = 0.0;
  double noiseScale = 0.0;
  bool supported = true;
};
Schedule makeSchedule(float alphaProdT, float alphaProdTPrev, int varianceType);

// x0 = (x - sqrt(bt) e) / sqrt(at); out = c0 x0 + c1 x + noiseScale x u, with
// x the latent and e the predicted noise. `out` may be either input.
void schedulerStepF32(const Schedule& s, const float* latent, const float* predicted, float* out, int count,
                      UniformNoise& noise);
// The same on 16-bit tensors, each dequantised with its own Quant; the result
// is stored as saturateU16(y / outQ.scale + outQ.zeroPoint + 0.5).
void schedulerStepU16(const Schedule& s, const uint16_t* latent, Quant latentQ, const uint16_t* predicted,
                      Quant predictedQ, uint16_t* out, Quant outQ, int count, UniformNoise& noise);

// ---- decoder output ----------------------------------------------------------------
// result = clamp((v - lo) x (1 / (hi - lo)), 0, 1); a NaN stays NaN.
void clipF32(const float* decoderOut, float* result, int count, float lo, float hi);
void clipF32Scalar(const float* decoderOut, float* result, int count, float lo, float hi);
// The same with v = (q - zeroPoint) x scale (the zero point taken as a float,
// exact for any 16-bit quantisation).
void clipU16(const uint16_t* decoderOut, Quant q, float* result, int count, float lo, float hi);
void clipU16Scalar(const uint16_t* decoderOut, Quant q, float* result, int count, float lo, float hi);

// ---- block uploads -------------------------------------------------------------------
// The CPU forms of the upload kernels. The source is float RGB with rows of `ss`
// bytes of which sw x sh pixels may be read; destination pixels beyond them
// repeat the last column and row. The destination holds ow x oh pixels with
// rows of `os` bytes. Nothing is written when sw or sh is below 1.
struct BlockSource {
  const void* data;
  int ss;
  int sw;
  int sh;
};

// fmin(fmax(fma(v, hi - lo, lo), lo), hi): NaN gives lo. The source may be the
// destination when their sizes agree.
void uploadMapF32(const BlockSource& src, float* dst, int ow, int oh, int os, float lo, float hi);
// saturateU16(v / scale + zeroPoint) in single precision.
void uploadQuantU16(const BlockSource& src, uint16_t* dst, int ow, int oh, int os, float scale, float zeroPoint);
// saturateU16(65535 v).
void uploadFullRangeU16(const BlockSource& src, uint16_t* dst, int ow, int oh, int os);

}  // namespace sd
}  // namespace prism
