// Execution of a model on oneDNN: a plan made once per model (fused
// activations and additions, concatenations written in place, activation
// buffers shared by liveness) and, per session, the primitives and buffers
// that carry it out.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kdnn_model.h"

namespace kdnn {

struct Plan;

std::shared_ptr<const Plan> makePlan(const std::shared_ptr<const Model>& model);
// What a plan does: its steps (after fusion), the concatenation pieces it
// copies rather than writes in place, and the activation floats a session holds.
struct PlanSummary {
  size_t steps = 0;
  size_t concatCopies = 0;
  size_t activationFloats = 0;
};
PlanSummary summarize(const Plan& plan);

class Executor {
 public:
  Executor(std::shared_ptr<const Plan> plan, int threads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Builds the primitives and buffers; false with the reason in `error`.
  bool build(std::string* error);
  int threads() const { return threads_; }
  // Convolutions for which oneDNN has only its reference code here.
  const std::vector<std::string>& slowLayers() const { return slowLayers_; }
  // Staging buffers in NHWC float, one per model input and output.
  float* inputStaging(int index);
  const float* outputStaging(int index) const;
  // Runs the plan over the staged inputs into the staged outputs.
  bool run(std::string* error);

 private:
  struct State;
  std::shared_ptr<const Plan> plan_;
  int threads_;
  std::unique_ptr<State> state_;
  std::vector<std::string> slowLayers_;
};

}  // namespace kdnn
