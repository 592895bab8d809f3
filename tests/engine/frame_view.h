// Frame images of the tests as engine images, and their comparison.
#pragma once

#include <algorithm>
#include <cstdlib>

#include "common/kezo_image.h"
#include "kezo_prism.h"
#include "prism_loader.h"

// An engine image over a frame's planes.
inline KImage View(FrameImage& f) {
  KImage image{};
  image.format = f.format;
  image.width = f.width;
  image.height = f.height;
  image.data[0] = f.plane0();
  image.data[1] = f.plane1();
  image.stride[0] = f.stride0;
  image.stride[1] = f.stride1;
  return image;
}

// An input record over a frame, with the capture values of the engine's tests.
inline _KPrismInArg_ FrameInArg(FrameImage& f, float zoom = 1.0f) {
  _KPrismInArg_ in{};
  in.image.image = View(f);
  in.iso = 100;
  in.luxIndex = 200;
  in.digitalZoom = 1.0f;
  in.uiZoomRatio = zoom;
  return in;
}

// The largest difference of two frames' bytes.
inline int MaxDifference(const FrameImage& a, const FrameImage& b) {
  int worst = 0;
  for (size_t i = 0; i < a.bytes.size(); ++i) worst = std::max(worst, std::abs(a.bytes[i] - b.bytes[i]));
  return worst;
}
