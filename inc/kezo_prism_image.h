/* Image records of the public interface: the descriptor that heads every frame record. */
#ifndef KEZO_PRISM_IMAGE_H
#define KEZO_PRISM_IMAGE_H

#include <stddef.h>
#include <stdint.h>

/* Plain record, 64 bytes: format, width, height, four plane pointers at 16,
   four row strides in bytes at 48. The engine uses planes 0 to 2. */
typedef struct KImage {
  int32_t format;
  int32_t width;
  int32_t height;
  void* data[4];
  int32_t stride[4];
} KImage;

/* 120 bytes: the image, then the buffer-sharing fields of the camera stack. */
typedef struct KImageEx {
  KImage image;
  int32_t scanline[4];
  int32_t datasize[4];
  int32_t fd[4];
  uint8_t reserved[8];
} KImageEx;

#ifdef __cplusplus
static_assert(sizeof(void*) == 8, "the frame records assume 64-bit pointers");
static_assert(sizeof(KImage) == 64, "KImage layout");
static_assert(offsetof(KImage, format) == 0 && offsetof(KImage, width) == 4 && offsetof(KImage, height) == 8,
              "KImage layout");
static_assert(offsetof(KImage, data) == 16 && offsetof(KImage, stride) == 48, "KImage layout");
static_assert(sizeof(KImageEx) == 120, "KImageEx layout");
static_assert(offsetof(KImageEx, scanline) == 64 && offsetof(KImageEx, datasize) == 80 &&
                  offsetof(KImageEx, fd) == 96 && offsetof(KImageEx, reserved) == 112,
              "KImageEx layout");
#endif

#endif /* KEZO_PRISM_IMAGE_H */
