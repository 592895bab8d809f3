// A frame buffer as a camera stack hands it to the engine: shareable memory
// with a real file descriptor, here a memfd mapping. Guard bytes on both sides
// show whether the engine wrote outside the buffer it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace runner {

class FrameBuffer {
 public:
  FrameBuffer() = default;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer();

  // Maps `bytes` bytes filled with `fill`; false with a message on failure.
  bool allocate(size_t bytes, uint8_t fill, std::string* error);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  int fd() const { return fd_; }

  // True when no byte of either guard band changed since `allocate`.
  bool guardsIntact() const;

 private:
  static constexpr size_t kGuard = 4096;
  static constexpr uint8_t kGuardByte = 0xA5;
  int fd_ = -1;
  uint8_t* base_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace runner
