/*
 * Runs one camera frame from argument checks to a filled output image. Process validates both
 * images, InitResource derives the NV21 and RGB work images, then scene perception and text
 * detection run side by side before GanProcess produces the result. When a step after the checks
 * returns an error code, the input is converted into the output and the code is still returned, so
 * the caller gets a picture either way. The work images are plain views: their pixels belong to
 * the caller or to the node's DMA buffers. Handles share one allocator and one OpenCL context,
 * which the last handle destroyed releases.
 */
#include "kezo_prismflow_node.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "common/kezo_cl_com_image_node.h"
#include "common/kezo_convert.h"
#include "common/kezo_dump.h"
#include "common/kezo_dump_info.h"
#include "common/kezo_heap_image.h"
#include "common/kezo_image.h"
#include "common/kezo_output_convert.h"
#include "common/kezo_property.h"
#include "kezo_log.h"
#include "kezo_prism_run_info.h"
#include "kezo_prism_xml_node.h"
#include "kezo_prismflow_internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/memory_allocator.h"
#include "util/opencl_context.h"
#include "util/task_thread_pool.h"
#include "util/trace.h"

using prism::makeMessage;
using prism::reportFailure;

namespace {

// Handles alive in the process. A constructor that throws takes its own count back, and the
// destructor that finds 1 here tears down the shared context and allocator.
std::atomic<int> g_liveFlowNodes{0};

// The RGB888 temporary of a float result bound for NV12 or NV21 output.
constexpr int kLineSemiPlanarTemporary = 1262;

// Formats the engine reads as frame input and writes as frame output.
bool IsReadableInputFormat(int32_t format) {
  switch (format) {
    case kKImageFormatBGR888:
    case kKImageFormatRGB888:
    case kKImageFormatNV12:
    case kKImageFormatNV21:
    case kKImageFormatRGBU16:
    case kKImageFormatP016:
    case kKImageFormatP016Alt:
      return true;
    default:
      return false;
  }
}

bool IsWritableOutputFormat(int32_t format) {
  switch (format) {
    case kKImageFormatBGR888:
    case kKImageFormatRGB888:
    case kKImageFormatNV12:
    case kKImageFormatNV21:
    case kKImageFormatRGBU16:
    case kKImageFormatRGBF32:
      return true;
    default:
      return false;
  }
}

// Bytes that one row of plane 0 occupies; semi-planar chroma rows are as long.
int64_t PlaneRowBytes(int32_t format, int32_t width) {
  // The 64-bit product keeps large widths from overflowing. An NV12 row of 100 pixels takes 100
  // bytes, because its 50 chroma pairs are two samples each; an RGB888 row of 100 pixels takes
  // 300.
  const uint32_t f = static_cast<uint32_t>(format);
  const int64_t samples = static_cast<int64_t>(width) * kezoFormatBytesPerElement(f);
  return kezoFormatIsSemiPlanar420(f) ? samples : samples * kezoFormatChannels(f);
}

// The smallest sides a frame image can be processed with. Every work image and
// the output need a pixel; 4:2:0 images have one chroma pair per 2 x 2 block,
// so their sides are even; an input that text detection does not read in
// place is converted into an NV21 image with sides rounded down to 4.
bool SidesProcessable(const KImage& im, bool input) {
  if (im.width < 1 || im.height < 1) return false;
  const uint32_t format = static_cast<uint32_t>(im.format);
  // The OR has its lowest bit set when either side is odd, so 640 x 481 is refused.
  if (kezoFormatIsSemiPlanar420(format) && ((im.width | im.height) & 1) != 0) return false;
  const bool readInPlace = im.format == kKImageFormatNV12 || im.format == kKImageFormatNV21;
  // InitResource computes width / 4 * 4 for converted inputs, which would give an empty image for
  // a side of 3.
  return !input || readInPlace || (im.width >= 4 && im.height >= 4);
}

// Sizes, strides and descriptor of one frame image: true when they are sound.
bool ImageLayoutValid(const KImageEx& image, bool formatKnown, bool input) {
  const KImage& im = image.image;
  // Zero sides pass this line and are refused by SidesProcessable. The format must be known before
  // the size helpers are asked about it, so the order of these tests matters.
  if (im.width < 0 || im.height < 0 || image.fd[0] < 0 || im.format < 0 || im.stride[0] < 0) return false;
  if (im.width > kMaxImageSide || im.height > kMaxImageSide || !formatKnown) return false;
  if (!SidesProcessable(im, input)) return false;
  const int64_t row = PlaneRowBytes(im.format, im.width);
  if (im.stride[0] < row) return false;
  const bool semiPlanar = kezoFormatIsSemiPlanar420(static_cast<uint32_t>(im.format)) != 0;
  if (semiPlanar && im.stride[1] < row) return false;
  // Wide samples are read in place: every plane and row must start on a whole sample.
  const int sample = kezoFormatBytesPerElement(static_cast<uint32_t>(im.format));
  // A null plane counts as aligned, since address 0 divides evenly; PlanesPresent reports missing
  // planes separately with their own message.
  auto aligned = [sample](const void* plane) { return reinterpret_cast<uintptr_t>(plane) % sample == 0; };
  if (im.stride[0] % sample != 0 || !aligned(im.data[0])) return false;
  if (semiPlanar && (im.stride[1] % sample != 0 || !aligned(im.data[1]))) return false;
  return true;
}

bool PlanesPresent(const KImage& im) {
  // Plane 1 is demanded just for semi-planar formats; packed RGB has nothing there.
  if (im.data[0] == nullptr) return false;
  return !(kezoFormatIsSemiPlanar420(static_cast<uint32_t>(im.format)) && im.data[1] == nullptr);
}

}  // namespace

// ---- construction and parameters ----

KPrismFlowNode::KPrismFlowNode(const _KPrismCreateArg_* arg, int propertyLevel) {
  // Counted before the first step here that can throw. The destructor does not run for an object
  // whose constructor threw, so the catch block must undo the count and free the raw dumpInfo
  // pointer itself.
  g_liveFlowNodes.fetch_add(1);
  try {
    prism::ScopedTrace trace("KPrismFlowNode", prism::isTraceEnabled());
    prism::TimeProfier timer("--KPrismFlowNode", propertyLevel);
    logLevel = 4;
    if (dumpInfo == nullptr) dumpInfo = new KPrismDumpInfo();
    xmlNode = std::make_shared<KPrismXmlNode>(arg->xmlPath, arg->modelPath, propertyLevel);
    // A configuration that cannot be parsed does not throw: the handle exists with status 6 and no
    // xmlNode. Process dereferences xmlNode at once, so the creator has to look at the status
    // before sending frames.
    if (!xmlNode->parsed) {
      __k_android_log_print(prism::kLogError, prism::kTagPrism, "%s %d KPrismFlowNode construct failed",
                            "KPrismFlowNode", 37);
      status = 6;
      xmlNode.reset();
    }
    gpuNode = std::make_shared<KCLComImageNode>(dumpInfo, 4);
    name = "prism";
  } catch (...) {
    // gpuNode was given the dumpInfo pointer, so it goes before dumpInfo is deleted.
    xmlNode.reset();
    gpuNode.reset();
    delete dumpInfo;
    dumpInfo = nullptr;
    g_liveFlowNodes.fetch_sub(1);
    throw;
  }
}

KPrismFlowNode::~KPrismFlowNode() {
  // Release order matters: the processing nodes go first, because the network node holds pointers
  // into xmlNode's parameter records and into dumpInfo, both of which are freed further down.
  speClsNode.reset();
  speSegNode.reset();
  speWordNode.reset();
  ocdNode.reset();
  {
    // Abort may be using netNode from another thread, and it takes the same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    netNode.reset();
  }
  // DMA buffers go back while the allocator still exists; it may be destroyed at the end of this
  // function.
  yuvBuffer.reset();
  rgbBuffer.reset();
  rgb888Buffer.reset();
  xmlNode.reset();
  gpuNode.reset();
  delete dumpInfo;
  dumpInfo = nullptr;
  // Another live handle still uses the process-wide context and allocator.
  if (g_liveFlowNodes.fetch_sub(1) == 1) {
    // fetch_sub returns the count before the subtraction. With two handles alive the first
    // destructor sees 2 and leaves the globals alone, the second sees 1 and ends up here.
    prism::opencl::resetGlobalOpenclContext();
    prism::MemoryAllocator::destroyInstance();
  }
}

int KPrismFlowNode::LiveCount() { return g_liveFlowNodes.load(); }

// The requested level goes to the process-wide logger, while the node's own level stays 4, the
// level debug lines need. The trace switch is read from the system property again on each call.
void KPrismFlowNode::SetLogLevel(int level) {
  prism::setLogLevel(level);
  logLevel = 4;
  prism::setTraceEnabled(kezoGetPropertyInt("camera.pxl.TalaHDX.traceEnable"));
}

// Unknown ids and a missing text are ignored, and the result is 0 in those cases too, so a caller
// cannot detect them from the return value.
int KPrismFlowNode::SetParam(int id, void* value) {
  switch (id) {
    case 999:
    case 1000: {
      if (dumpInfo == nullptr) break;
      if (value == nullptr) {
        __k_android_log_print(prism::kLogWarn, prism::kTagPrism, "Set Param %d without a text, ignored", id);
        break;
      }
      const std::string text(static_cast<const char*>(value));
      if (id == 999) {
        dumpInfo->SetName(text);
        // With the text "cam" and the node name "prism" the prefix becomes "cam_prism";
        // DumpInputBmp builds its file name from it.
        dumpInfo->SetPrefix(text + "_" + name);
        __k_android_log_print(prism::kLogInfo, prism::kTagPrism, "Set Param 1 : %d - %s", id, text.c_str());
      } else {
        dumpInfo->SetDir(text);
        __k_android_log_print(prism::kLogInfo, prism::kTagPrism, "Set Param 2 : %d - %s", id, text.c_str());
      }
      break;
    }
    case 4097:
      // Init passes this handle to the allocator, so it has to be set before Init is called.
      memPoolHandle = value;
      break;
    case 4099:
      param4099 = value;
      break;
    case 4101:
      param4101 = value;
      break;
    default:
      break;
  }
  return 0;
}

int KPrismFlowNode::GetParam(int id, void* value) {
  if (id == 4103 && value != nullptr) {
    PrismRunInfo* info = PrismRunInfo::GetInstance();
    if (info != nullptr) {
      // The caller receives a pointer into the run-info object's own buffer, not a copy. Process
      // renders into that same buffer on each frame it completes, for any handle, so the text must
      // be copied before another frame runs.
      auto* record = static_cast<PrismRunInfoText*>(value);
      int length = 0;
      info->ToText(&record->text, &length);
      record->length = length;
    }
  }
  // 4100 and 4102 hand nothing back.
  return 0;
}

int KPrismFlowNode::Init(void* /*reserved*/) {
  prism::ScopedTrace trace("Init", prism::isTraceEnabled());
  prism::TimeProfier timer("--KPrismFlowNodeInit", logLevel);
  prism::MemoryAllocator::getInstance(memPoolHandle);
  prism::opencl::getGlobalOpenclContext("/data/vendor/camera");
  return 0;
}

int KPrismFlowNode::Uninit() { return 0; }

int KPrismFlowNode::Abort() {
  // The mutex pairs with AdoptNetNode. Either the node is already published and AbortNetNode
  // reaches it, or the flag is set first and AdoptNetNode copies it into the new node; no abort
  // falls between the two.
  std::lock_guard<std::mutex> lock(mutex);
  abortFlag.store(true);
  AbortNetNode();
  return 0;
}

// Leaves by exception rather than by status, carrying the caller's function and line, so an abort
// unwinds through nested steps without each having to test for it.
void KPrismFlowNode::CheckAbort(const char* function, uint32_t line) const {
  if (abortFlag.load()) {
    throw prism::AbortError(prism::SourceLocation{function, kFlowUnit, line}, "program abort!");
  }
}

// Sized from outImage, so Process must have stored the frame's output record first. The image
// merely points into the returned buffer, which the caller has to keep as long as it uses the
// image; on failure the image is left empty.
prism::DmaBuffer KPrismFlowNode::AllocateFloatImage(KImage* image) {
  *image = KImage{};
  const int w = outImage.image.width;
  const int h = outImage.image.height;
  // Three 4-byte floats make 12 bytes per pixel: 1000 x 750 needs 9,000,000. The cast comes first
  // so that the whole product is 64-bit.
  prism::DmaBuffer buffer = prism::allocateDmaBuffer(static_cast<int64_t>(w) * h * 12);
  if (buffer == nullptr) return nullptr;
  kezoImageAttach(image, w, h, kKImageFormatRGBF32, buffer.get());
  return buffer;
}

// ---- one frame ----

int KPrismFlowNode::Process(_KPrismInArg_* in, _KPrismOutArg_* out) {
  prism::ScopedTrace trace("PrismFlowProcess", 1);
  prism::TimeProfier timer("PrismFlow", logLevel);

  // Tested ahead of the argument checks: in bypass mode even null arguments return 0, and nothing
  // is written to the output.
  if (xmlNode->ByPass == 1) {
    PRISM_LOGD(logLevel, "Prism full-flow Bypass");
    return 0;
  }

  // Argument checks: the first that fails returns 3 with the output untouched.
  if (in == nullptr) {
    reportFailure(makeMessage("Process", "_", 1107, " input arg is nullptr !!"));
    return 3;
  }
  if (out == nullptr) {
    reportFailure(makeMessage("Process", "_", 1134, " output arg is nullptr !!"));
    return 3;
  }
  const KImage& src = in->image.image;
  const KImage& dst = out->image.image;
  if (!ImageLayoutValid(in->image, IsReadableInputFormat(src.format), true)) {
    reportFailure(makeMessage("Process", "_", 1107, " input image size error !!!", " w=", src.width, " h=",
                              src.height, " fmt=", src.format, " stride=", src.stride[0], " fd=", in->image.fd[0]));
    return 3;
  }
  if (in->orientation > 360u) {
    reportFailure(makeMessage("Process", "_", 1117, " input params error !!!  orientation =", in->orientation));
    return 3;
  }
  // A bit width of 0 is accepted and means full scale. The upper limit of 16 applies to 16-bit RGB
  // alone, where the width decides a shift.
  if (in->iso < 0 || in->luxIndex < 0 || in->bitWidth < 0 || in->netUpscale < 0 || in->digitalZoom < 0.0f ||
      in->uiZoomRatio < 0.0f || (src.format == kKImageFormatRGBU16 && in->bitWidth > 16)) {
    reportFailure(makeMessage("Process", "_", 1123, " input params error !!!", " iso=", in->iso, " luxIndex=",
                              in->luxIndex, " bitWidth=", in->bitWidth, " netUpscale=", in->netUpscale,
                              " digitalZoom=", in->digitalZoom, " uiZoomRatio=", in->uiZoomRatio));
    return 3;
  }
  if (!ImageLayoutValid(out->image, IsWritableOutputFormat(dst.format), false) || out->bitWidth < 0 ||
      (dst.format == kKImageFormatRGBU16 && out->bitWidth > 16)) {
    reportFailure(makeMessage("Process", "_", 1134, " output image size error !!!", " w=", dst.width, " h=",
                              dst.height, " fmt=", dst.format, " stride=", dst.stride[0], " fd=", out->image.fd[0],
                              " bitWidth=", out->bitWidth));
    return 3;
  }
  if (!PlanesPresent(src)) {
    reportFailure(makeMessage("Process", "_", 1145, " input image buffer is nullptr !!"));
    return 3;
  }
  if (!PlanesPresent(dst)) {
    reportFailure(makeMessage("Process", "_", 1150, " output image buffer is nullptr !!"));
    return 3;
  }

  dumpInfo->SetWaterValue(4, &in->iso);
  dumpInfo->SetWaterValue(5, &in->digitalZoom);
  dumpInfo->SetWaterValue(6, &in->uiZoomRatio);
  dumpInfo->SetWaterValue(7, &in->luxIndex);
  PRISM_LOGD(logLevel, "in: width = %d, height = %d, stride = %d, fd[%d] scanline[%d] datasize[%d] ", src.width,
             src.height, src.stride[0], in->image.fd[0], in->image.scanline[0], in->image.datasize[0]);
  PRISM_LOGD(logLevel, "out: width = %d, height = %d, stride = %d,fd[%d] scanline[%d] datasize[%d]", dst.width,
             dst.height, dst.stride[0], out->image.fd[0], out->image.scanline[0], out->image.datasize[0]);

  // Copies the record, not the pixels. UpdateOutputSize later compares this copy with the caller's
  // record to see whether the result came out smaller.
  outImage = out->image;
  // For 16-bit RGB, 0 becomes 16 and 10 stays 10; for other formats the caller's value is passed
  // on as it is.
  outBitWidth = dst.format == kKImageFormatRGBU16 ? FlowEffectiveBits(out->bitWidth) : out->bitWidth;

  int r = InitResource(src.width, src.height, in->bitWidth, in);
  if (r != 0) {
    PRISM_LOGE(logLevel, "%s %d InitResource fail %d,copy srcToDst", "Process", 1175, r);
    CopySrcToDst(in, out);
    return r;
  }

  {
    prism::TimeProfier parallel("SpeOcdParallel", logLevel);
    // The task works with this node and the caller's argument by pointer, so each way out of this
    // block has to wait for it.
    std::shared_ptr<prism::Future<void, void>> ocd = prism::task_thread::launch([this, in] { ProcessOcdTask(in); });
    try {
      r = SpeProcess(in);
    } catch (...) {
      // The task reads this frame's images: it must end before the frame does.
      try {
        // A second exception, from the wait, is dropped so that the one from SpeProcess reaches
        // the caller.
        ocd->wait();
      } catch (...) {
      }
      throw;
    }
    // Waiting before either status is examined means that no return below leaves the task running,
    // and that ocdStatus is final when it is read.
    ocd->wait();
  }
  if (r != 0) {
    PRISM_LOGE(logLevel, "%s %d SpeProcess fail %d ,copy srcToDst", "Process", 1191, r);
    CopySrcToDst(in, out);
    return r;
  }
  if (ocdStatus != 0) {
    PRISM_LOGE(logLevel, "%s %d ocdProcess fail runStatus %d,copy srcToDst", "Process", 1197, ocdStatus);
    CopySrcToDst(in, out);
    return ocdStatus;
  }

  DumpInputBmp(in);
  const int L = GanProcess(in, out);

  // Recorded after the network step, because NetProcess sets modelName, and before L is tested, so
  // a failed frame leaves its values in the table too.
  if (PrismRunInfo* info = PrismRunInfo::GetInstance()) {
    info->SetValue("c_pr_model", modelName, true);
    info->SetValue("c_pr_skip_cause", std::to_string(skipCause), false);
    char* text = nullptr;
    int length = 0;
    info->ToText(&text, &length);
    PRISM_LOGD(logLevel, "prism run info:\n%s\n", text != nullptr ? text : "");
  }
  // Must come before the fallback copy: it may shrink the caller's record, and the copy then fills
  // the size that the record announces.
  UpdateOutputSize(out);
  if (L != 0) {
    CopySrcToDst(in, out);
    PRISM_LOGE(logLevel, "%s %d GanProcess fail %d,copy srcToDst", "Process", 1218, L);
  }
  return L;
}

// Returns 5 at once when a buffer cannot be allocated; conversion failures are collected instead,
// and the first one is returned at the end.
int KPrismFlowNode::InitResource(int width, int height, int bitWidth, _KPrismInArg_* in) {
  prism::TimeProfier timer("--InitResource", logLevel);
  KImage& src = in->image.image;
  PRISM_LOGD(logLevel, "prism-Initresource-format = %d, bit = %d", src.format, bitWidth);

  // Bring 16-bit RGB up to full scale in place; 0 bits means it is already.
  if (src.format == kKImageFormatRGBU16 && bitWidth > 0 && bitWidth < 16) {
    // Ten-bit samples move up by 6, so 1023 becomes 65472. This rewrites the caller's pixels, and
    // the later conversions, the dump and the fallback copy all read the scaled values; handing in
    // the same pixels again would shift them twice.
    const int shift = 16 - bitWidth;
    const int samples = width * 3;
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(src.data[0]) +
                                              static_cast<ptrdiff_t>(y) * src.stride[0]);
      for (int x = 0; x < samples; ++x) row[x] = static_cast<uint16_t>(row[x] << shift);
    }
  }

  // Empty until this frame's image is built: a failed frame must not read the last one's.
  rgbImage = KImage{};
  int result = 0;
  // Keeps the first failure, so a later conversion that succeeds cannot hide it.
  auto note = [&result](int st) {
    if (result == 0) result = st;
  };

  if (src.format == kKImageFormatNV12 || src.format == kKImageFormatNV21) {
    // No copy is made: the view points at the caller's planes and is good for this frame only.
    yuvImage = src;
  } else {
    yuvBuffer = prism::allocateDmaBuffer(static_cast<int64_t>(width) * height * 3 / 2, "InitResource", 265);
    if (yuvBuffer == nullptr) return 5;
    // The sides are cut, not scaled: 1001 x 751 gives 1000 x 748. The view keeps the source's
    // pointer and stride, so just the right and bottom edges are left out.
    const int w4 = width / 4 * 4;
    const int h4 = height / 4 * 4;
    yuvImage = KImage{};
    kezoImageAttachPlanes(&yuvImage, w4, h4, kKImageFormatNV21, yuvBuffer.get());
    KImage view = src;
    view.width = w4;
    view.height = h4;
    note(GetYuv(&view, &yuvImage));
  }

  // A new RGB image over a new buffer of the input's size.
  auto newRgb = [&](prism::DmaBuffer& holder, KImage& image, uint32_t format, int line) -> bool {
    // Assigning the holder lets go of the previous frame's buffer, so any image that viewed it
    // must be set again before use.
    holder = prism::allocateDmaBuffer(kezoImageBufferSize(width, height, format), "InitResource", line);
    if (holder == nullptr) return false;
    image = KImage{};
    kezoImageAttach(&image, width, height, format, holder.get());
    return true;
  };
  // A work image whose conversion failed holds nothing of the frame.
  auto fillRgb = [&](const KImage* from) {
    const int st = GetRgb(from, &rgbImage);
    note(st);
    if (st != 0) rgbImage = KImage{};
  };

  switch (src.format) {
    case kKImageFormatP016:
    case kKImageFormatP016Alt:
      if (!newRgb(rgbBuffer, rgbImage, kKImageFormatRGBU16, 316)) return 5;
      fillRgb(&src);
      // Scene perception is told format 2, so it gets an 8-bit copy.
      if (!newRgb(rgb888Buffer, speImage, kKImageFormatRGB888, 295)) return 5;
      // fillRgb empties rgbImage when its conversion fails; there is then nothing to reduce to 8
      // bits, and the failure is already noted.
      if (rgbImage.data[0] != nullptr) note(GetRgb(&rgbImage, &speImage));
      break;
    case kKImageFormatRGBU16:
      // The caller's pixels serve directly, already at full scale after the shift above.
      rgbImage = src;
      if (!newRgb(rgb888Buffer, speImage, kKImageFormatRGB888, 295)) return 5;
      note(GetRgb(&src, &speImage));
      break;
    case kKImageFormatRGB888:
      rgbImage = src;
      speImage = src;
      break;
    default:
      if (src.format != kKImageFormatBGR888 && src.format != kKImageFormatNV12 && src.format != kKImageFormatNV21) {
        PRISM_LOGW(logLevel, "format = %d, not support", src.format);
      }
      if (!newRgb(rgbBuffer, rgbImage, kKImageFormatRGB888, 316)) return 5;
      fillRgb(&src);
      // Shares rgbBuffer's pixels instead of converting twice. Taken after fillRgb, so a failed
      // conversion leaves both views empty.
      speImage = rgbImage;
      break;
  }

  if (result != 0) reportFailure(makeMessage("InitResource", "_", 326, " Process Fail Ret=", result));
  return result;
}

int KPrismFlowNode::GetYuv(const KImage* src, KImage* dst) {
  prism::TimeProfier timer("--GetYuv", logLevel);
  // The member status holds the latest conversion's result and is overwritten by the next one,
  // which is why InitResource keeps its own.
  status = kezoConvertImage(src, dst, 4, 2);
  return status;
}

int KPrismFlowNode::GetRgb(const KImage* in, KImage* dst) {
  prism::TimeProfier timer("--GetRgb", logLevel);
  status = kezoConvertImage(in, dst, 4, 2);
  return status;
}

int KPrismFlowNode::CopySrcToDst(_KPrismInArg_* in, _KPrismOutArg_* out) {
  // Empty when the frame failed before its RGB work image was built.
  const KImage* rgb = rgbImage.data[0] != nullptr ? &rgbImage : nullptr;
  // With no RGB image the copy has the original input alone to work from. The effective width is
  // passed, so a stored 0 arrives as 16.
  return kezoCopyInputToOutput(&in->image.image, rgb, &out->image.image, FlowEffectiveBits(out->bitWidth), logLevel);
}

int KPrismFlowNode::ConvertResultToOutput(KImage* floatImage, _KPrismInArg_* in, _KPrismOutArg_* out) {
  KImage& dst = out->image.image;
  int st = kezoFloatToOutput(floatImage, &dst, "ConvertResultToOutput", kLineSemiPlanarTemporary);
  if (st != 0) {
    // A failed conversion is replaced by the input picture, and the status becomes that of the
    // copy: the caller sees 0 when the fallback worked.
    st = CopySrcToDst(in, out);
  } else if (dst.format == kKImageFormatRGBU16 && FlowEffectiveBits(out->bitWidth) <= 15) {
    PRISM_LOGD(logLevel, "prism-output-bitWidth = %d", out->bitWidth);
    // Reached for widths 1 to 15 only, since 0 counts as 16 and needs no shift. The fallback
    // branch skips this because CopySrcToDst hands the bit width to its own conversion.
    kezoShiftRGBU16(&dst, out->bitWidth);
  }
  status = st;
  return st;
}

int KPrismFlowNode::UpdateOutputSize(_KPrismOutArg_* out) {
  // Clears whatever an earlier step of the frame left here; Process returns its own local result
  // instead.
  status = 0;
  KImage& record = out->image.image;
  // Both sides must be smaller. A 2000 x 1500 result in a 4000 x 3000 record changes it to 2000 x
  // 1500, while 4000 x 1500 leaves it alone. The stride is not touched, so rows keep the caller's
  // spacing.
  if (xmlNode->UseModifyOutSize && outImage.image.width < record.width && outImage.image.height < record.height) {
    record.width = outImage.image.width;
    record.height = outImage.image.height;
  }
  PRISM_LOGD(logLevel,
             "out width = %d, height = %d, stride = %d,  outputArg width = %d, height = %d, stride = %d, format = %d",
             outImage.image.width, outImage.image.height, outImage.image.stride[0], record.width, record.height,
             record.stride[0], record.format);
  return 0;
}

void KPrismFlowNode::DumpInputBmp(_KPrismInArg_* in) {
  // Dumping is a diagnostic: each failure in this function just ends it or is ignored, and the
  // frame goes on.
  if (dumpInfo == nullptr || (dumpInfo->GetLevel() & kDumpNodeImages) == 0) return;
  std::string path;
  if (!kezoFormatDumpPath(&path, "%s/%s_%s_input_begin.bmp", dumpInfo->GetDir().c_str(),
                          dumpInfo->GetPrefix().c_str(), tag.c_str())) {
    return;
  }
  const KImage& src = in->image.image;
  // A separate image, so that the face boxes are drawn on a copy and not into the frame.
  // InitResource has run by now, so 16-bit input is already at full scale.
  HeapImage image(src.width, src.height, kKImageFormatRGB888);
  if (!image.ok()) return;
  kezoConvertImage(&src, image.get(), 4, 2);
  if (in->faces != nullptr) {
    for (int i = 0; i < in->faceCount; ++i) {
      const _KPrismFaceInfo_& face = in->faces[i];
      const int32_t rect[4] = {face.x0, face.y0, face.x1, face.y1};
      kezoDrawBox(image.get(), rect, 0);
    }
  }
  kezoDumpImage(path.c_str(), image.get(), 1);
}
