/*
 * Fills the engine's input and output records for one frame and later copies the result out of the
 * output buffer. prepare must succeed before readOutput, since it allocates both buffers and
 * creates the records. The records hold raw pointers into the buffers and the face list owned by
 * the same object, so they are usable only while it lives. The promised output format and size are
 * remembered separately, because the engine may change the record.
 */
#include "frame_records.h"

#include <cstring>

namespace runner {
namespace {

constexpr int32_t kFormatRGB888 = 2;
constexpr int32_t kFormatNV21 = 18;

// Describes a tightly packed frame at `data` in `image`.
void describe(KImageEx* image, PixelFormat format, int width, int height, uint8_t* data, size_t bytes, int fd) {
  // Clearing first leaves the fields not set below at zero, such as the second plane of an RGB888
  // frame.
  std::memset(image, 0, sizeof(*image));
  image->image.width = width;
  image->image.height = height;
  if (format == PixelFormat::kNV21) {
    image->image.format = kFormatNV21;
    image->image.data[0] = data;
    // Chroma follows the luma plane directly: at 640x480 it starts at byte 307200. Its stride
    // equals the width because each two-byte pair serves two pixels across.
    image->image.data[1] = data + static_cast<size_t>(width) * height;
    image->image.stride[0] = width;
    image->image.stride[1] = width;
  } else {
    image->image.format = kFormatRGB888;
    image->image.data[0] = data;
    image->image.stride[0] = width * 3;
  }
  image->scanline[0] = height;
  // Both planes are counted in this one entry, since `bytes` is the size of the whole frame.
  image->datasize[0] = static_cast<int32_t>(bytes);
  image->fd[0] = fd;
}

}  // namespace

CaptureValues captureFromOptions(const Options& o) {
  CaptureValues c;
  c.iso = o.iso;
  c.luxIndex = o.luxIndex;
  c.orientation = o.orientation;
  c.digitalZoom = o.digitalZoom;
  c.uiZoomRatio = o.uiZoomRatio;
  c.rawBayer = o.rawBayer;
  c.netUpscale = o.netUpscale;
  c.faces = o.faces;
  return c;
}

bool FrameRecords::prepare(const FrameImage& input, PixelFormat outFormat, int outWidth, int outHeight,
                           const CaptureValues& capture, std::string* error) {
  const size_t inBytes = frameBytes(input.format, input.width, input.height);
  const size_t outBytes = frameBytes(outFormat, outWidth, outHeight);
  // Guards the memcpy below, which reads inBytes from the input vector and would run past a
  // shorter one.
  if (inBytes == 0 || inBytes != input.bytes.size()) {
    *error = "the input frame has no valid size";
    return false;
  }
  if (outBytes == 0) {
    *error = "the output size " + std::to_string(outWidth) + "x" + std::to_string(outHeight) + " is not valid";
    return false;
  }
  // Odd sides would break the chroma layout: 5x5 gives 25 * 3 / 2 = 37 bytes, which is not 25 luma
  // bytes plus whole rows of five.
  if (input.format == PixelFormat::kNV21 && (input.width % 2 != 0 || input.height % 2 != 0)) {
    *error = "an NV21 input needs an even width and height; the input is " + std::to_string(input.width) + "x" +
             std::to_string(input.height);
    return false;
  }
  if (outFormat == PixelFormat::kNV21 && (outWidth % 2 != 0 || outHeight % 2 != 0)) {
    *error = "an NV21 output needs an even width and height; the output is " + std::to_string(outWidth) + "x" +
             std::to_string(outHeight);
    return false;
  }
  // Filling with 128 gives mid-grey in both formats, as 128 is also the neutral chroma value in
  // NV21. If the input buffer fails, the output buffer is not attempted and the first message
  // stands.
  if (!inBuffer_.allocate(inBytes, 0, error) || !outBuffer_.allocate(outBytes, 128, error)) return false;
  std::memcpy(inBuffer_.data(), input.bytes.data(), inBytes);

  in_.reset(new KPrismInArg());
  out_.reset(new KPrismOutArg());
  std::memset(in_.get(), 0, sizeof(KPrismInArg));
  std::memset(out_.get(), 0, sizeof(KPrismOutArg));
  describe(&in_->image, input.format, input.width, input.height, inBuffer_.data(), inBytes, inBuffer_.fd());
  describe(&out_->image, outFormat, outWidth, outHeight, outBuffer_.data(), outBytes, outBuffer_.fd());
  in_->bitWidth = 8;
  in_->iso = capture.iso;
  in_->luxIndex = capture.luxIndex;
  in_->orientation = static_cast<uint32_t>(capture.orientation);
  in_->digitalZoom = capture.digitalZoom;
  in_->uiZoomRatio = capture.uiZoomRatio;
  in_->rawBayer = capture.rawBayer;
  in_->netUpscale = capture.netUpscale;
  // Sized in full before its address goes into the record; growing the vector afterwards could
  // move the storage and leave in_->faces dangling.
  faces_.assign(capture.faces.size(), KPrismFaceInfo{});
  for (size_t i = 0; i < capture.faces.size(); ++i) {
    std::memset(&faces_[i], 0, sizeof(KPrismFaceInfo));
    faces_[i].x0 = capture.faces[i].x0;
    faces_[i].y0 = capture.faces[i].y0;
    faces_[i].x1 = capture.faces[i].x1;
    faces_[i].y1 = capture.faces[i].y1;
  }
  // With no faces the record gets a null pointer and a count of 0.
  in_->faces = faces_.empty() ? nullptr : faces_.data();
  in_->faceCount = static_cast<int32_t>(faces_.size());
  out_->bitWidth = 8;
  out_->bypassFlag = 0;
  // Kept apart from the record so that readOutput can compare what the engine left with what was
  // allocated.
  outFormat_ = outFormat;
  outWidth_ = outWidth;
  outHeight_ = outHeight;
  return true;
}

bool FrameRecords::readOutput(FrameImage* image, std::string* error) const {
  const int w = out_->image.image.width, h = out_->image.image.height;
  // A smaller size is accepted, but a larger one would make the row copies read beyond the rows
  // laid out in the buffer.
  if (w <= 0 || h <= 0 || w > outWidth_ || h > outHeight_ ||
      (outFormat_ == PixelFormat::kNV21 && (w % 2 != 0 || h % 2 != 0))) {
    *error = "the engine left an output size of " + std::to_string(w) + "x" + std::to_string(h) + " in a record of " +
             std::to_string(outWidth_) + "x" + std::to_string(outHeight_);
    return false;
  }
  // Rows keep the buffer's own strides when the engine lowered the size.
  image->format = outFormat_;
  image->width = w;
  image->height = h;
  image->bytes.resize(frameBytes(outFormat_, w, h));
  const uint8_t* src = outBuffer_.data();
  uint8_t* dst = image->bytes.data();
  if (outFormat_ == PixelFormat::kRGB888) {
    // Source rows step by the original width and target rows by the new one. If 640x480 was
    // lowered to 320x240, each row copies 960 bytes while the source advances 1920.
    for (int y = 0; y < h; ++y) std::memcpy(dst + static_cast<size_t>(y) * w * 3, src + static_cast<size_t>(y) * outWidth_ * 3, static_cast<size_t>(w) * 3);
  } else {
    for (int y = 0; y < h; ++y) std::memcpy(dst + static_cast<size_t>(y) * w, src + static_cast<size_t>(y) * outWidth_, w);
    // Chroma stays where prepare placed it, after the original luma plane: for a 640x480 record
    // that is byte 307200, even when the reported height is now 240.
    const uint8_t* chroma = src + static_cast<size_t>(outWidth_) * outHeight_;
    uint8_t* dstChroma = dst + static_cast<size_t>(w) * h;
    for (int y = 0; y < h / 2; ++y) std::memcpy(dstChroma + static_cast<size_t>(y) * w, chroma + static_cast<size_t>(y) * outWidth_, w);
  }
  return true;
}

}  // namespace runner
