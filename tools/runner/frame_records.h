// The input and output records of one frame over shareable frame buffers, as
// a camera stack fills them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "frame_buffer.h"
#include "frame_image.h"
#include "kezo_prism.h"
#include "options.h"

namespace runner {

struct CaptureValues {
  int iso = 100;
  int luxIndex = 200;
  int orientation = 0;
  float digitalZoom = 1.0f;
  float uiZoomRatio = 1.0f;
  int rawBayer = 0;
  int netUpscale = 1;
  std::vector<FaceRect> faces;
};

CaptureValues captureFromOptions(const Options& options);

class FrameRecords {
 public:
  // Fills the input record with `input` and sizes the output record; the
  // output buffer starts mid-grey, so a frame the engine leaves untouched
  // shows as grey. NV21 sides must have even width and height.
  bool prepare(const FrameImage& input, PixelFormat outFormat, int outWidth, int outHeight,
               const CaptureValues& capture, std::string* error);

  KPrismInArg* in() { return in_.get(); }
  KPrismOutArg* out() { return out_.get(); }

  // The output record's image as it stands (the engine may have lowered its
  // width and height); false when the record no longer describes our buffer.
  bool readOutput(FrameImage* image, std::string* error) const;

  // True when the engine wrote nothing outside either buffer.
  bool guardsIntact() const { return inBuffer_.guardsIntact() && outBuffer_.guardsIntact(); }

 private:
  FrameBuffer inBuffer_, outBuffer_;
  std::unique_ptr<KPrismInArg> in_;
  std::unique_ptr<KPrismOutArg> out_;
  std::vector<KPrismFaceInfo> faces_;
  PixelFormat outFormat_ = PixelFormat::kRGB888;
  int outWidth_ = 0, outHeight_ = 0;
};

}  // namespace runner
