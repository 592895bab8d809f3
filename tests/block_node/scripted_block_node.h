// A block node whose "network" is a CPU function, for driving the base node's
// road: a per-pixel map (optionally an x2 nearest upscale) plus a per-block
// offset that makes seams visible. Every step is logged (block, thread, the
// ticks of its start and end, ring), can be held at its start until marks of
// other steps are reached, and can be made to fail with a status or an
// exception.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/kezo_block_node.h"
#include "common/kezo_image.h"
#include "common/kezo_convert.h"
#include "latch.h"

struct ScriptConfig {
  int netW = 64;
  int netH = 64;
  int scale = 1;          // output tensor = scale x input tensor
  int netOutScale = -1;   // network-output image = working size x this (-1: scale)
  int overlap = 8;
  int sessions = 2;
  bool fusion = false;
  bool ring = true;
  float blockOffset = 0.0f;  // block k adds (k + 1) x this
  // Added to the outer half of each margin a block shares with a neighbour,
  // as a network distorts its output against the tile's padding.
  float edgeSpoil = 0.0f;
  int workW = 0;  // working size; 0 keeps the input's
  int workH = 0;
};

struct StepEvent {
  char step;  // B backup, I init, U upload, F forward, D download, P post, X uninit
  int block;
  std::thread::id thread;
  int64_t startAt;  // ticks of the node's marks
  int64_t endAt;
  // The ring image's data pointer, kept only to tell rings apart; null when the step got no ring.
  const void* ring;
  // A copy taken when a D step starts, so changes made to the info during the step do not show
  // here; other steps hold -1 fields.
  _KBlockPrcInfo_ info;
};

struct StepFailure {
  char step;
  int block;  // -1: any block
  // The entry matches even when this is 0 and throws is false; the step then goes on, and later
  // entries for it are not looked at.
  int status;
  bool throws;
};

// The map of the network, per channel value.
inline float ScriptMap(float v) { return 0.5f * v + 0.25f; }

class ScriptedBlockNode : public KBlockNode {
 public:
  ScriptedBlockNode(KPrismDumpInfo* dump, const ScriptConfig& config, int construction = 0) {
    dumpInfo = dump;
    tag = "blk";
    modelName = "scripted";
    reconfigure(config);
    SetConstructionStatus(construction);
  }
  // A new network for the next frames.
  void reconfigure(const ScriptConfig& config) {
    // Tiles already in the pool keep their old size, so call this between frames, after UnInit has
    // emptied the pool. Failures and logged events stay as they are.
    cfg_ = config;
    sessionCount = config.sessions;
    ringFlag = config.ring ? 1 : 0;
    inTensor = {config.netW, config.netH, 3, 8};
    outTensor = {config.netW * config.scale, config.netH * config.scale, 3, 8};
  }
  ~ScriptedBlockNode() override = default;

  std::vector<StepEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void clearEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    marks.clear();
  }
  // Step names: the step's letter, then the block for block steps ("F2", "P").
  static std::string Name(char step, int block) {
    return std::string(1, step) + (block >= 0 ? std::to_string(block) : "");
  }
  // Each step reaches "start <name>" when it starts and "end <name>" when it
  // ends.
  static std::string Start(const std::string& name) { return "start " + name; }
  static std::string End(const std::string& name) { return "end " + name; }
  // Step `name` waits at its start until every one of `marks` is reached.
  void hold(const std::string& name, std::vector<std::string> until) {
    std::vector<std::string>& all = holds_[name];
    all.insert(all.end(), until.begin(), until.end());
  }
  kezotest::Marks marks;
  void fail(StepFailure failure) { failures_.push_back(failure); }
  void clearFailures() { failures_.clear(); }
  // Called at the start of every step (on the thread that runs it), before
  // its holds.
  std::function<void(char step, int block)> hook;
  // Called when InitResource has allocated the frame's buffers.
  std::function<void()> afterInit;

  // ---- slots ----
  void DumpBlockInput(KImage*, int, int, int) override {}
  void DumpBlockOutput(KImage*, int, int, int) override {}

  int BackupImage(KImage* in, int, int, int, int) override {
    Scope scope(this, 'B', -1, nullptr, nullptr);
    if (int st = injected('B', -1)) return st;
    const int w = cfg_.workW > 0 ? cfg_.workW : in->width;
    const int h = cfg_.workH > 0 ? cfg_.workH : in->height;
    const int k = cfg_.netOutScale > 0 ? cfg_.netOutScale : cfg_.scale;
    // 12 bytes are three float channels. The product starts as int64_t so that a large frame does
    // not overflow int; 64 x 64 needs 49152 bytes.
    backupBuffer = prism::allocateDmaBuffer(int64_t{w} * h * 12);
    // The factor applies to both sides: a 64 x 64 working size with k = 2 gives 128 x 128 pixels,
    // 196608 bytes.
    netOutBuffer = prism::allocateDmaBuffer(int64_t{w} * k * h * k * 12);
    if (backupBuffer == nullptr || netOutBuffer == nullptr) return 5;
    backupImage = FloatImage(backupBuffer.get(), w, h);
    netOutImage = FloatImage(netOutBuffer.get(), w * k, h * k);
    // A pixel that no block writes then reads as 0 instead of leftover memory.
    std::memset(netOutBuffer.get(), 0, static_cast<size_t>(w) * k * h * k * 12);
    kezoConvertImage(in, &backupImage, logLevel, 2);
    return status;
  }

  int InitResource(KImage*, KImageEx*) override {
    Scope scope(this, 'I', -1, nullptr, nullptr);
    if (int st = injected('I', -1)) return st;
    InitBlockHandles(&backupImage, &netOutImage, inTensor.width, inTensor.height, outTensor.width, outTensor.height,
                     cfg_.overlap, logLevel);
    // Two or more cells switch block mode on, which Forward needs before it spoils margins; a
    // single cell leaves the mode as it was.
    if (int64_t{inHandle.blockNumX} * inHandle.blockNumY >= 2) blockMode = 1;
    fusionFlag = cfg_.fusion ? 1 : 0;
    // With 2 sessions there are 4 pairs, so blocks 0 and 4 share pair 0. Block 4 must not be
    // uploaded before block 0 has been downloaded. A session count of 0 still gives 2 pairs.
    const int pairs = 2 * std::max(1, sessionCount);
    for (int p = 0; p < pairs; ++p) {
      inputs_.push_back(prism::allocateDmaBuffer(int64_t{inTensor.width} * inTensor.height * 12));
      outputs_.push_back(prism::allocateDmaBuffer(int64_t{outTensor.width} * outTensor.height * 12));
      if (inputs_.back() == nullptr || outputs_.back() == nullptr) return 5;
    }
    if (afterInit) afterInit();
    return status;
  }

  int UpLoadImage(KImage* backup, KImage* ring, TileKitBlock* inBlock, int row, int col, int index) override {
    Scope scope(this, 'U', index, ring, nullptr);
    if (int st = injected('U', index)) return st;
    // A null block means the whole working image is one tile. The offset counts bytes, as the char
    // pointer below shows.
    const int offset = inBlock != nullptr ? inBlock->offsetIn : 0;
    KImage region = *backup;
    region.data[0] = static_cast<char*>(backup->data[0]) + offset;
    // Clamping to the tensor keeps Cut inside its tile. A 50-pixel-wide image under a 64-pixel
    // network copies 50 columns and leaves 14 at zero.
    region.width = std::min(inBlock != nullptr ? inBlock->regionW : backup->width, inTensor.width);
    region.height = std::min(inBlock != nullptr ? inBlock->regionH : backup->height, inTensor.height);
    if (ring != nullptr) {
      // The GPU copy when the region fills the ring, else a padded CPU cut.
      if (region.width != ring->width || region.height != ring->height ||
          clImageCopyF32toF32_C3(&region, ring, offset, 0, 1) != 0) {
        Cut(region, static_cast<float*>(ring->data[0]));
      }
    }
    // Done whether or not a ring was filled, because Forward reads this tile and never the ring.
    Cut(region, static_cast<float*>(inputs_[static_cast<size_t>(index) % inputs_.size()].get()));
    (void)row;
    (void)col;
    return status;
  }

  int Forward(int index) override {
    Scope scope(this, 'F', index, nullptr, nullptr);
    if (int st = injected('F', index)) return st;
    const float* in = static_cast<const float*>(inputs_[static_cast<size_t>(index) % inputs_.size()].get());
    float* out = static_cast<float*>(outputs_[static_cast<size_t>(index) % outputs_.size()].get());
    const float offset = cfg_.blockOffset * static_cast<float>(index + 1);
    const int ow = outTensor.width, iw = inTensor.width, s = cfg_.scale;
    for (int y = 0; y < outTensor.height; ++y) {
      for (int x = 0; x < ow; ++x) {
        for (int c = 0; c < 3; ++c) {
          out[(int64_t{y} * ow + x) * 3 + c] = ScriptMap(in[(int64_t{y / s} * iw + x / s) * 3 + c]) + offset;
        }
      }
    }
    if (cfg_.edgeSpoil != 0.0f && blockMode != 0) {
      const int col = index % outHandle.blockNumX, row = index / outHandle.blockNumX;
      const int ex = outHandle.deltaX / 2, ey = outHandle.deltaY / 2, oh = outTensor.height;
      for (int y = 0; y < oh; ++y) {
        for (int x = 0; x < ow; ++x) {
          const bool spoilt = (col != 0 && x < ex) || (col + 1 != outHandle.blockNumX && x >= ow - ex) ||
                              (row != 0 && y < ey) || (row + 1 != outHandle.blockNumY && y >= oh - ey);
          for (int c = 0; spoilt && c < 3; ++c) out[(int64_t{y} * ow + x) * 3 + c] += cfg_.edgeSpoil;
        }
      }
    }
    return 0;
  }

  int DownLoadImage(KImage* netOut, KImage* ring, TileKitBlock* outBlock, _KBlockPrcInfo_* info) override {
    Scope scope(this, 'D', info->index, ring, info);
    if (int st = injected('D', info->index)) return st;
    KImage result = FloatImage(outputs_[static_cast<size_t>(info->index) % outputs_.size()].get(), outTensor.width,
                               outTensor.height);
    // The first non-zero status of ColorFix and GetOverlapRoiInfo is what the step returns, but
    // the copy below still runs in either case.
    int first = ColorFix(ring, &result, result.width, result.height);
    KImage src = result, dst = *netOut;
    int srcOffset = 0, dstOffset = 0;
    if (outBlock != nullptr) {
      const int roi = GetOverlapRoiInfo(&result, outBlock, inHandle.blockNumX, inHandle.blockNumY, info);
      if (first == 0) first = roi;
      // The inner offset skips the margin inside the tile and offsetOut finds the block's place in
      // the output image, so only the work area is copied.
      srcOffset = outBlock->innerBlockOffset;
      dstOffset = outBlock->offsetOut;
      src.data[0] = static_cast<char*>(result.data[0]) + srcOffset;
      dst.data[0] = static_cast<char*>(netOut->data[0]) + dstOffset;
      src.width = dst.width = outBlock->workW;
      src.height = dst.height = outBlock->workH;
    } else {
      src.width = dst.width = std::min(result.width, netOut->width);
      src.height = dst.height = std::min(result.height, netOut->height);
    }
    // Both data pointers are already moved by these offsets, so the fallback loop uses the
    // pointers alone. It copies row by row because tile and image have different strides.
    if (clImageCopyF32toF32_C3(&src, &dst, srcOffset, dstOffset, 1) != 0) {
      for (int y = 0; y < src.height; ++y) {
        std::memcpy(static_cast<char*>(dst.data[0]) + int64_t{y} * dst.stride[0],
                    static_cast<char*>(src.data[0]) + int64_t{y} * src.stride[0], static_cast<size_t>(src.width) * 12);
      }
    }
    return first;
  }

  int PostImage(KImageEx* out) override {
    Scope scope(this, 'P', -1, nullptr, nullptr);
    if (int st = injected('P', -1)) return st;
    return kezoConvertImage(&netOutImage, &out->image, logLevel, 2);
  }

  int UnInit() override {
    Scope scope(this, 'X', -1, nullptr, nullptr);
    // InitResource appends to these lists, so without clearing, the next frame would pick up tiles
    // of the old size at the front.
    inputs_.clear();
    outputs_.clear();
    return 0;
  }

  // Only a view: the image does not own the buffer, which must outlive it.
  static KImage FloatImage(void* buffer, int w, int h) {
    KImage image{};
    kezoImageAttach(&image, w, h, kKImageFormatRGBF32, buffer);
    return image;
  }

 private:
  // Logs one step from its start to its end, on whichever thread runs it.
  class Scope {
   public:
    Scope(ScriptedBlockNode* node, char step, int block, const KImage* ring, const _KBlockPrcInfo_* info)
        : node_(node),
          name_(Name(step, block)),
          event_{step, block, std::this_thread::get_id(), node->marks.reach(Start(name_)), -1,
                 ring != nullptr ? ring->data[0] : nullptr,
                 info != nullptr ? *info : _KBlockPrcInfo_{-1, -1, -1, -1, -1, nullptr}} {
      if (node_->hook) node_->hook(step, block);
      const auto held = node_->holds_.find(name_);
      if (held != node_->holds_.end()) node_->marks.await(held->second, name_);
    }
    ~Scope() {
      event_.endAt = node_->marks.reach(End(name_));
      std::lock_guard<std::mutex> lock(node_->mutex_);
      node_->events_.push_back(event_);
    }

   private:
    ScriptedBlockNode* node_;
    std::string name_;
    StepEvent event_;
  };

  int injected(char step, int block) {
    for (const StepFailure& f : failures_) {
      // Whole-frame steps ask with block -1, so only an entry with block -1 can hit them. The
      // first match in the list wins.
      if (f.step == step && (f.block == -1 || f.block == block)) {
        if (f.throws) throw std::runtime_error(std::string("scripted failure ") + step);
        return f.status;
      }
    }
    return 0;
  }

  // The region into a dense network-sized tile, zero outside the region.
  void Cut(const KImage& region, float* tile) const {
    // Tiles are reused by later blocks, so a smaller region would otherwise keep an earlier
    // block's pixels around it.
    std::memset(tile, 0, static_cast<size_t>(inTensor.width) * inTensor.height * 12);
    for (int y = 0; y < region.height; ++y) {
      std::memcpy(tile + int64_t{y} * inTensor.width * 3,
                  static_cast<const char*>(region.data[0]) + int64_t{y} * region.stride[0],
                  static_cast<size_t>(region.width) * 12);
    }
  }

  ScriptConfig cfg_;
  std::vector<StepFailure> failures_;
  std::map<std::string, std::vector<std::string>> holds_;
  std::vector<std::shared_ptr<void>> inputs_;
  std::vector<std::shared_ptr<void>> outputs_;
  // Guards events_ only; mutable so that the const events() can lock it.
  mutable std::mutex mutex_;
  std::vector<StepEvent> events_;
};
