// The frame's flow after perception: the bypass, the network flows, and the
// flows without a network (denoise and sharpen of the float image only).
#include "common/kezo_cl_com_image_node.h"
#include "common/kezo_convert.h"
#include "common/kezo_dump_info.h"
#include "common/kezo_image_filter.h"
#include "kezo_prism_xml_node.h"
#include "kezo_prismflow_internal.h"
#include "kezo_prismflow_node.h"
#include "util/error.h"
#include "util/memory_allocator.h"
#include "util/trace.h"

using prism::makeMessage;
using prism::reportFailure;

int KPrismFlowNode::GanProcess(_KPrismInArg_* in, _KPrismOutArg_* out) {
  prism::ScopedTrace trace("GanProcess", prism::isTraceEnabled());

  // Value 2 skips flow selection, denoise and sharpen: the work image is converted to float and
  // straight on to the output. The perception nodes are not released on this path.
  if (xmlNode->ByPass == 2) {
    skipCause = 1;
    KImage result{};
    // The buffer owns the pixels that result points into, so it must stay in scope until
    // ConvertResultToOutput has read them.
    const prism::DmaBuffer buffer = AllocateFloatImage(&result);
    if (buffer == nullptr) {
      prism::reportAllocFailure("GanProcess", 681);
      return 5;
    }
    // The RGB work image: every input format has a float conversion from it.
    int r = kezoConvertImage(&rgbImage, &result, 4, 2);
    if (r != 0) {
      reportFailure(makeMessage("GanProcess", "_", 685, " Process Fail Ret=", r));
      return r;
    }
    r = ConvertResultToOutput(&result, in, out);
    if (r != 0) {
      reportFailure(makeMessage("GanProcess", "_", 688, " Process Fail Ret=", r));
      return r;
    }
    PRISM_LOGD(logLevel, "Prism SD/Gan flow Bypass");
    out->bypassFlag = 1;
    CheckAbort("GanProcess", 692);
    return status;
  }

  // The selection result is kept in the member status, which is also what the method returns at
  // its end. A failure leaves here, before the perception nodes are released and before the output
  // is touched.
  status = SelectFlowType(in);
  if (status != 0) {
    reportFailure(makeMessage("GanProcess", "_", 596, " Process Fail Ret=", status));
    return status;
  }
  // The flow is chosen by now, so this node gives up its references to the three perception nodes
  // before the chosen flow allocates its image or runs the network. Moving this above
  // SelectFlowType would take them away while selection may still need them.
  speClsNode.reset();
  speSegNode.reset();
  speWordNode.reset();
  dumpInfo->SetWaterValue(2, &flowType);

  // Types 1 and 2 share NetProcess, which does its own output. Any other value, including
  // kFlowTypeSkip and kFlowTypeFaceGan, takes the branch without a network.
  if (flowType == kFlowTypeGan || flowType == kFlowTypeSD) {
    const int r = NetProcess(in, out);
    if (r != 0) return r;
  } else {
    KImage result{};
    const prism::DmaBuffer buffer = AllocateFloatImage(&result);
    if (buffer == nullptr) {
      prism::reportAllocFailure("GanProcess", 644);
      return 5;
    }
    // The work image, not the input record: every input format has a float
    // conversion from it. A failed conversion would leave the float image
    // unwritten, so it ends the frame.
    int r = kezoConvertImage(&rgbImage, &result, 4, 2);
    if (r != 0) {
      reportFailure(makeMessage("GanProcess", "_", 647, " Process Fail Ret=", r));
      return r;
    }
    const CnrParam& cnr = xmlNode->cnrParam;
    if (cnr.use != 0) {
      PRISM_LOGD(logLevel, "Prism: cnr use = %d, BlurRadius = %d", cnr.use, cnr.BlurRadius);
      PRISM_LOGD(logLevel, "Prism: width = %d, height = %d, format = %d, stride = %d", rgbImage.width, rgbImage.height,
                 rgbImage.format, rgbImage.stride[0]);
      // The GPU denoise is tried first and works on the float image itself. A nonzero result is
      // not an error for the frame: the CPU version then runs in place with the full parameter
      // set, and its failure alone ends the frame.
      if (gpuNode->kezoImageCnr_GPU(&result, cnr.BlurRadius, 1) != 0) {
        r = kezoImageCnr(&result, &result, &cnr, 4);
        if (r != 0) {
          reportFailure(makeMessage("GanProcess", "_", 657, " Process Fail Ret=", r));
          return r;
        }
      }
    }
    // Sharpening follows denoise so that it does not amplify noise that was about to be removed.
    // The parameters depend on the zoom; a null pointer or a use of 0 leaves the image
    // unsharpened.
    const SharpParam* sharp = xmlNode->SelectSharpParam(in->uiZoomRatio);
    if (sharp != nullptr && sharp->use != 0) {
      PRISM_LOGD(logLevel,
                 "Prism: use = %d, SharpType = %d, BlurRadius = %d, usmAlpha = %f, usmBeta = %f, usmGamma = %f",
                 sharp->use, sharp->SharpType, sharp->BlurRadius, static_cast<double>(sharp->UsmAlpha),
                 static_cast<double>(sharp->UsmBeta), static_cast<double>(sharp->UsmGamma));
      r = kezoImageSharp(&result, &result, sharp, 4);
      if (r != 0) {
        reportFailure(makeMessage("GanProcess", "_", 664, " Process Fail Ret=", r));
        return r;
      }
    }
    ConvertResultToOutput(&result, in, out);
    // Set as on the ByPass 2 path, even when denoise or sharpen has changed the picture.
    out->bypassFlag = 1;
  }

  // Both branches meet here. An abort requested by now throws although the output conversion may
  // already have run, so a written output does not prove that the frame completed.
  CheckAbort("GanProcess", 692);
  return status;
}
