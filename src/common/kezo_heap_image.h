// A zero-filled, tightly packed temporary image on the heap.
#pragma once

#include <cstdlib>

#include "common/kezo_image.h"

class HeapImage {
 public:
  HeapImage(int width, int height, int format) {
    image_ = KImage{};
    image_.format = format;
    image_.width = width;
    image_.height = height;
    // Non-positive dimensions give a size of 0, which leaves buffer_ null and ok() false.
    const int64_t size = width > 0 && height > 0 ? kezoImageBufferSize(width, height, static_cast<uint32_t>(format)) : 0;
    if (size <= 0) return;
    buffer_ = std::calloc(static_cast<size_t>(size), 1);
    if (buffer_ != nullptr) kezoImageAttachPlanes(&image_, width, height, static_cast<uint32_t>(format), buffer_);
  }
  ~HeapImage() { std::free(buffer_); }
  // A copy would hold the same buffer_ and free it a second time.
  HeapImage(const HeapImage&) = delete;
  HeapImage& operator=(const HeapImage&) = delete;

  // To be asked before the planes are used, since a failed allocation leaves their pointers null.
  bool ok() const { return buffer_ != nullptr; }
  KImage* get() { return &image_; }

 private:
  KImage image_;
  void* buffer_ = nullptr;
};
