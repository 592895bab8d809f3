/*
 * Lays out a memfd mapping as guard band, page-rounded body and second guard band, then checks the
 * bytes around the payload on request. A successful allocate has to come before data() is of use,
 * and the destructor releases whatever allocate managed to acquire.
 */
#include "frame_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runner {

FrameBuffer::~FrameBuffer() {
  if (base_ != nullptr) munmap(base_, mapped_);
  if (fd_ >= 0) close(fd_);
}

bool FrameBuffer::allocate(size_t bytes, uint8_t fill, std::string* error) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t pageSize = page > 0 ? static_cast<size_t>(page) : 4096;
  const size_t body = (bytes + pageSize - 1) / pageSize * pageSize;
  // With 4096-byte pages, 5000 bytes round up to a body of 8192, so 16384 are mapped.
  mapped_ = kGuard + body + kGuard;
  fd_ = memfd_create("kezo_prism_frame", MFD_CLOEXEC);
  if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(mapped_)) != 0) {
    *error = std::string("cannot create a frame buffer of ") + std::to_string(bytes) + " bytes: " + std::strerror(errno);
    return false;
  }
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    *error = std::string("cannot map a frame buffer of ") + std::to_string(bytes) + " bytes: " + std::strerror(errno);
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  // Fill order matters: the guard value also covers the slack after the payload, which
  // guardsIntact checks too.
  std::memset(base_, kGuardByte, mapped_);
  data_ = base_ + kGuard;
  size_ = bytes;
  std::memset(data_, fill, size_);
  return true;
}

bool FrameBuffer::guardsIntact() const {
  if (base_ == nullptr) return true;
  for (const uint8_t* p = base_; p < data_; ++p) {
    if (*p != kGuardByte) return false;
  }
  for (const uint8_t* p = data_ + size_; p < base_ + mapped_; ++p) {
    if (*p != kGuardByte) return false;
  }
  return true;
}

}  // namespace runner
