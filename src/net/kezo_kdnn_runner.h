// One network model on the neural-network runtime: the network, its sessions
// and, per session, host tensors that mirror the runtime's inputs and outputs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/kezo_kdnn_symbols.h"

namespace prism {

// Tensor element types of the network runtime, as the nodes handle them.
constexpr int kTensorS16 = 3;
constexpr int kTensorU16 = 4;
constexpr int kTensorF32 = 8;

// Bytes per element of a tensor type: 1 for 1 and 2, 2 for 3 and 4, else 4.
int tensorElementBytes(int type);

}  // namespace prism

class KDNNRunner {
 public:
  // Result codes of init and the runs.
  static constexpr int kInvalidRunner = -1000;

  KDNNRunner(const std::string& modelPath, int backend, int sessions, int frequencyHint, int logLevel, int priority);
  ~KDNNRunner();
  KDNNRunner(const KDNNRunner&) = delete;
  KDNNRunner& operator=(const KDNNRunner&) = delete;

  // 5, 6 and 7 are kept; anything else gives 0.
  static int checkBackend(int backend);

  // Creates the network, loads the model, creates and warms up the sessions
  // and describes their tensors. 0, -1000, or -1 to -5 for the failing step.
  int init(void* sharedBuffer, int fd, int size, int offset, int ionSize, int gpuType);
  // Inputs are allocator share buffers, outputs plain addresses; serialised
  // on the runner's mutex.
  int runShared(const std::vector<void*>& inputs, const std::vector<void*>& outputs, int session);
  // Plain addresses on both sides; no lock: one caller per session.
  int runHost(const std::vector<void*>& inputs, const std::vector<void*>& outputs, int session);

  // Shape and type of host tensor `index` of session 0; null pointers are skipped.
  void getInputInfo(int index, int* width, int* height, int* channel, int* type) const;
  void getOutputInfo(int index, int* width, int* height, int* channel, int* type) const;
  void getInputQuantParams(int index, float* scale, int* zeroPoint) const;
  void getOutputQuantParams(int index, float* scale, int* zeroPoint) const;

  // Destroys the host tensors and the network.
  void release();

  std::string modelPath;
  int32_t frequencyHint;
  int32_t priority;
  int32_t backend;
  std::mutex mutex;
  KdnnNet network = nullptr;
  std::vector<KdnnSession> sessions;
  int32_t sessionCount;
  std::vector<std::vector<KdnnTensor>> hostInputs;
  std::vector<std::vector<KdnnTensor>> hostOutputs;
  std::vector<std::vector<KdnnTensor>> runtimeInputs;
  std::vector<std::vector<KdnnTensor>> runtimeOutputs;
  bool valid = true;
  int32_t logLevel;

 private:
  int initMetaData();
  int run(const std::vector<void*>& inputs, const std::vector<void*>& outputs, int session, bool shared);
  int bindAndRun(const std::vector<void*>& inputs, const std::vector<void*>& outputs, int s, bool shared);
  void report(int threshold, int priority, const std::string& text) const;
};
