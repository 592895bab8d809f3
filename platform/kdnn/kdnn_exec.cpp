/*
 * Turns a model into an ordered list of steps and runs them as oneDNN primitives on the CPU.
 * makePlan walks the layers once, folds some into earlier convolutions, then decides where each
 * value lives and which buffers can be reused; it records sizes and allocates no tensor memory.
 * Executor::build allocates that memory and appends primitives or plain loops to a list, from
 * input staging through the steps to output staging. Executor::run replays the list in that order,
 * so build must have succeeded first. Runs of one executor share its buffers and must not overlap.
 */
#include "kdnn_exec.h"

#include "kdnn_omp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <oneapi/dnnl/dnnl.hpp>
#include <unordered_map>

namespace kdnn {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

// Work that a step does on its result before storing it, in list order. A convolution followed by
// relu, a sum with value 7 and another relu holds three entries, with addValue -1, 7 and -1.
struct PostOp {
  Act act = Act::None;  // an eltwise step when addValue < 0
  float alpha = 0.f;
  int addValue = -1;  // a binary addition of this value
};

enum class Kind { Input, Conv, Eltwise, Binary, Concat, Resample, AvgPool, GlobalPool, SpaceToDepth, DepthToSpace };

struct Step {
  Kind kind;
  // Index into the model's layers. After fusion it still names the convolution, so labels and
  // parameters come from there and not from the absorbed layers.
  int layer;
  // Summands of fused additions are not listed here; code that needs everything a step reads must
  // also look at post.
  std::vector<int> srcs;
  // The value finally written. Each fusion moves it on to the output of the absorbed layer.
  int dst;
  std::vector<PostOp> post;
  bool inPlaceConcat = false;      // pieces written into the concatenation by their producers
  std::vector<int> copiedPieces;   // piece positions copied in at this step
  int inputIndex = -1;             // Kind::Input: the model input it reads
};

// Everything here is sizes and indices, without pointers to tensor memory, so one plan can serve
// several executors. Vectors marked value or root are indexed by value id; a root is itself a
// value id.
struct Plan {
  std::shared_ptr<const Model> model;
  int block = 16;  // channel block of the activation layout
  std::vector<Step> steps;
  // One level deep: an aliased value points straight at a concatenation output, which is its own
  // root.
  std::vector<int> rootOf;          // value -> root storage
  std::vector<size_t> offsetOf;     // value -> floats into its root
  // Zero for a value stored inside another root, which keeps it from getting a buffer of its own.
  std::vector<size_t> rootFloats;   // root -> floats
  // Stays -1 for aliased values and for values that fusion removed, since no step writes those.
  std::vector<int> bufferOf;        // root -> activation buffer
  std::vector<size_t> bufferFloats;
};

namespace {
// Channels are rounded up to whole blocks, because the blocked layout stores full blocks. A 20x20
// value with 20 channels and block 16 takes 2 blocks: 20 * 20 * 32 = 12800 floats.
size_t paddedFloats(const Shape& s, int block) {
  return static_cast<size_t>(s.h) * s.w * ((s.c + block - 1) / block) * block;
}

// The choice has to match the layout tag picked in build, which maps 16 to nChw16c and anything
// else to nChw8c. Offsets and buffer sizes in the plan depend on it too.
int activationBlock() {
  const dnnl::cpu_isa isa = dnnl::get_effective_cpu_isa();
  return isa >= dnnl::cpu_isa::avx512_core ? 16 : 8;
}

// Plain and leaky relu share one algorithm and differ only in the alpha that eltwiseAlpha
// supplies; alpha 0 gives plain relu.
dnnl::algorithm eltwiseAlgorithm(Act act) {
  switch (act) {
    case Act::Relu:
    case Act::Leaky:
      return dnnl::algorithm::eltwise_relu;
    case Act::Sigmoid:
      return dnnl::algorithm::eltwise_logistic;
    case Act::Tanh:
      return dnnl::algorithm::eltwise_tanh;
    default:
      return dnnl::algorithm::eltwise_linear;
  }
}

// eltwise_linear with alpha 1 and beta 0 is the identity; relu's alpha is the leak.
float eltwiseAlpha(const PostOp& p) {
  if (p.act == Act::Leaky) return p.alpha;
  if (p.act == Act::None) return 1.f;
  return 0.f;
}
}  // namespace

std::shared_ptr<const Plan> makePlan(const std::shared_ptr<const Model>& model) {
  auto plan = std::make_shared<Plan>();
  plan->model = model;
  plan->block = activationBlock();
  const size_t values = model->values.size();
  // Counts uses and not distinct readers, so a layer that takes the same value twice adds 2 and
  // blocks fusion of that value.
  std::vector<int> consumers(values, 0);
  std::vector<bool> pinned(values, false);  // model outputs
  for (const Layer& l : model->layers)
    for (int v : l.inputs) ++consumers[v];
  for (const Boundary& b : model->outputs) pinned[b.value] = true;

  // Layers are expected in execution order: a value's entry is filled when its layer is visited,
  // and later layers look it up to find a step to fuse into.
  std::vector<int> producer(values, -1);  // value -> step
  for (size_t li = 0; li < model->layers.size(); ++li) {
    const Layer& l = model->layers[li];
    const int here = static_cast<int>(plan->steps.size());
    // Fusion makes the intermediate value vanish from memory. That is allowed only when its single
    // reader is the layer being absorbed and the caller does not get it as a model output.
    auto fusable = [&](int v) {
      const int s = producer[v];
      return s >= 0 && plan->steps[s].kind == Kind::Conv && consumers[v] == 1 && !pinned[v];
    };
    if (l.op == Op::Eltwise && fusable(l.inputs[0])) {
      Step& conv = plan->steps[producer[l.inputs[0]]];
      // Post operations run in the order they are appended, so chained fusions keep the order of
      // the layers.
      conv.post.push_back({l.act, l.alpha, -1});
      conv.dst = l.output;
      // The new output maps to the same convolution, so a following activation or sum can be fused
      // into it as well.
      producer[l.output] = producer[l.inputs[0]];
      continue;
    }
    // Sums of differing shapes are not fused and become a Binary step.
    if (l.op == Op::Add && model->values[l.inputs[0]] == model->values[l.inputs[1]]) {
      bool fused = false;
      // Either side may be the convolution. With the inputs made by steps 3 and 5, side 0 fails
      // because step 5 is not earlier than step 3; side 1 then fuses into step 5 and adds the
      // result of step 3.
      for (int side = 0; side < 2 && !fused; ++side) {
        const int a = l.inputs[side], b = l.inputs[1 - side];
        // The other summand must exist before the convolution runs.
        if (a != b && fusable(a) && producer[b] < producer[a]) {
          Step& conv = plan->steps[producer[a]];
          conv.post.push_back({Act::None, 0.f, b});
          conv.dst = l.output;
          producer[l.output] = producer[a];
          fused = true;
        }
      }
      if (fused) continue;
    }
    Step step;
    step.layer = static_cast<int>(li);
    step.srcs = l.inputs;
    step.dst = l.output;
    switch (l.op) {
      case Op::Input:
        step.kind = Kind::Input;
        for (size_t i = 0; i < model->inputs.size(); ++i)
          if (model->inputs[i].value == l.output) step.inputIndex = static_cast<int>(i);
        break;
      case Op::Conv:
        step.kind = Kind::Conv;
        if (l.act != Act::None) step.post.push_back({l.act, 0.f, -1});
        break;
      case Op::Eltwise:
        step.kind = Kind::Eltwise;
        step.post.push_back({l.act, l.alpha, -1});
        break;
      case Op::Add:
      case Op::Mul:
        step.kind = Kind::Binary;
        break;
      case Op::Concat:
        step.kind = Kind::Concat;
        break;
      case Op::Upsample:
        step.kind = Kind::Resample;
        break;
      case Op::AvgPool:
        step.kind = Kind::AvgPool;
        break;
      case Op::GlobalAvgPool:
        step.kind = Kind::GlobalPool;
        break;
      case Op::SpaceToDepth:
        step.kind = Kind::SpaceToDepth;
        break;
      case Op::DepthToSpace:
        step.kind = Kind::DepthToSpace;
        break;
    }
    producer[l.output] = here;
    plan->steps.push_back(step);
  }

  // Storage: every value its own root, except concatenation pieces written in place.
  plan->rootOf.resize(values);
  plan->offsetOf.assign(values, 0);
  for (size_t v = 0; v < values; ++v) plan->rootOf[v] = static_cast<int>(v);
  std::vector<bool> aliased(values, false);
  std::vector<bool> concatOutput(values, false);
  for (const Step& s : plan->steps)
    if (s.kind == Kind::Concat) concatOutput[s.dst] = true;
  for (Step& s : plan->steps) {
    if (s.kind != Kind::Concat) continue;
    const Shape& out = model->values[s.dst];
    // In the blocked layout a piece is a dense run of the concatenation when
    // it starts on a block boundary.
    bool aligned = true;
    // The last piece is left out because nothing starts after it. With block 16, pieces of 32, 48
    // and 20 channels qualify; 20 followed by 32 does not, as the second would start in the middle
    // of a block.
    for (size_t i = 0; i + 1 < s.srcs.size(); ++i)
      if (model->values[s.srcs[i]].c % plan->block != 0) aligned = false;
    // An unaligned concatenation keeps inPlaceConcat false, and build gives it a oneDNN concat
    // primitive over all its pieces.
    if (!aligned) continue;
    s.inPlaceConcat = true;
    int channel = 0;
    std::vector<int> seen;
    for (size_t i = 0; i < s.srcs.size(); ++i) {
      const int p = s.srcs[i];
      const bool repeated = std::find(seen.begin(), seen.end(), p) != seen.end();
      const int maker = producer[p];
      // A piece can have only one address, so a repeated piece or one already placed in another
      // concatenation is copied. Concatenation outputs are excluded because their own pieces use
      // them as root, and nesting would need a second level. The maker must also write p itself
      // and not a later value fused onto it.
      const bool eligible = !repeated && !aliased[p] && !concatOutput[p] && !pinned[p] && maker >= 0 &&
                            plan->steps[maker].kind != Kind::Input && plan->steps[maker].dst == p;
      if (eligible) {
        aliased[p] = true;
        plan->rootOf[p] = s.dst;
        // Full blocks before this piece occupy channel * h * w floats. After pieces of 32 and 48
        // channels at 20x20, the third starts at 80 * 400 = 32000.
        plan->offsetOf[p] = static_cast<size_t>(channel) * out.h * out.w;
      } else {
        s.copiedPieces.push_back(static_cast<int>(i));
      }
      seen.push_back(p);
      channel += model->values[p].c;
    }
  }

  // Liveness of each root over the steps; model outputs live to the end.
  const int end = static_cast<int>(plan->steps.size());
  // The starting values make an untouched root look never born, so it gets no buffer.
  std::vector<int> first(values, std::numeric_limits<int>::max()), last(values, -1);
  for (int t = 0; t < end; ++t) {
    const Step& s = plan->steps[t];
    // Producers of in-place pieces count towards the concatenation's root. With pieces made at
    // steps 4 and 7, the concatenation at 9 and a last read at 12, the buffer is held from 4 to
    // 12.
    const int r = plan->rootOf[s.dst];
    first[r] = std::min(first[r], t);
    last[r] = std::max(last[r], t);
    for (int v : s.srcs) last[plan->rootOf[v]] = std::max(last[plan->rootOf[v]], t);
    // Without this, a summand's buffer could be handed out again before the convolution that adds
    // it has run.
    for (const PostOp& p : s.post)
      if (p.addValue >= 0) last[plan->rootOf[p.addValue]] = std::max(last[plan->rootOf[p.addValue]], t);
  }
  // The copies to output staging run after the last step, so these roots must outlive every step.
  for (size_t v = 0; v < values; ++v)
    if (pinned[v]) last[plan->rootOf[v]] = end;

  plan->rootFloats.assign(values, 0);
  for (size_t v = 0; v < values; ++v)
    if (plan->rootOf[v] == static_cast<int>(v)) plan->rootFloats[v] = paddedFloats(model->values[v], plan->block);

  // Greedy assignment: a root takes the smallest free buffer that holds it,
  // else the largest free one (grown), else a new one.
  plan->bufferOf.assign(values, -1);
  std::vector<int> freeBuffers;
  for (int t = 0; t <= end; ++t) {
    // With free buffers of 100, 300 and 500 floats, a need of 200 takes the 300. A need of 600
    // takes the 500 and grows it to 600. Growing is harmless here because only sizes are recorded
    // until build allocates.
    for (size_t r = 0; r < values; ++r) {
      if (first[r] != t || plan->rootFloats[r] == 0) continue;
      const size_t need = plan->rootFloats[r];
      int pick = -1;
      for (int b : freeBuffers) {
        const size_t have = plan->bufferFloats[b];
        if (have >= need && (pick < 0 || have < plan->bufferFloats[pick])) pick = b;
      }
      if (pick < 0)
        for (int b : freeBuffers)
          if (pick < 0 || plan->bufferFloats[b] > plan->bufferFloats[pick]) pick = b;
      if (pick < 0) {
        pick = static_cast<int>(plan->bufferFloats.size());
        plan->bufferFloats.push_back(0);
      } else {
        freeBuffers.erase(std::find(freeBuffers.begin(), freeBuffers.end(), pick));
      }
      plan->bufferFloats[pick] = std::max(plan->bufferFloats[pick], need);
      plan->bufferOf[r] = pick;
    }
    // Buffers are released after this step's allocations. A source last read at step t therefore
    // cannot share memory with a root first written at t, and no primitive overwrites its input
    // while reading it.
    for (size_t r = 0; r < values; ++r)
      if (plan->bufferOf[r] >= 0 && last[r] == t) freeBuffers.push_back(plan->bufferOf[r]);
  }
  return plan;
}

PlanSummary summarize(const Plan& plan) {
  PlanSummary out;
  out.steps = plan.steps.size();
  // An in-place concatenation counts only the pieces it still copies; any other counts all of its
  // sources.
  for (const Step& s : plan.steps)
    if (s.kind == Kind::Concat) out.concatCopies += s.inPlaceConcat ? s.copiedPieces.size() : s.srcs.size();
  for (size_t f : plan.bufferFloats) out.activationFloats += f;
  return out;
}

namespace {
// Owns a zero-filled block aligned to 64 bytes; data is null if the allocation failed.
struct AlignedFloats {
  float* data = nullptr;
  explicit AlignedFloats(size_t floats) {
    // aligned_alloc wants a size that is a multiple of the alignment. 17 floats are 68 bytes and
    // become 128; zero floats still get 64.
    const size_t bytes = std::max<size_t>(64, (floats * sizeof(float) + 63) / 64 * 64);
    data = static_cast<float*>(std::aligned_alloc(64, bytes));
    if (data != nullptr) std::memset(data, 0, bytes);
  }
  ~AlignedFloats() { std::free(data); }
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
};

// Sets this thread's OpenMP team size for a scope: oneDNN sizes its
// parallel regions from it when primitives are made and when they run.
class ThreadScope {
 public:
  explicit ThreadScope(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ThreadScope() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};
}  // namespace

// The memory objects over buffers, staging and temporaries are views that do not own their data.
// The blocks sit behind unique_ptr so their addresses stay put while the vectors grow.
struct Executor::State {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  std::vector<std::unique_ptr<AlignedFloats>> buffers;
  std::vector<std::unique_ptr<AlignedFloats>> inputs, outputs;  // NHWC staging
  // Indexed by value id, with an empty memory for a value that has no buffer. Pieces placed in a
  // concatenation overlap its view on purpose.
  std::vector<memory> values;                                   // blocked views
  std::vector<memory> inputNhwc, outputNhwc;
  std::vector<memory> owned;  // weights and biases in the primitives' formats
  std::unique_ptr<AlignedFloats> scratch;
  std::vector<std::unique_ptr<AlignedFloats>> temps;  // NHWC temporaries of the loop-written layers
  // Holds either a primitive with its arguments or a loop; a non-null loop tells run which one to
  // use.
  struct Exec {
    dnnl::primitive primitive;
    std::unordered_map<int, memory> args;
    std::function<void()> loop;  // layers written as plain loops
    std::string label;
  };
  std::vector<Exec> execs;
  std::vector<std::string> slowLayers;  // convolutions on oneDNN's reference code
};

Executor::Executor(std::shared_ptr<const Plan> plan, int threads) : plan_(std::move(plan)), threads_(threads) {}
// Defined here because destroying the unique_ptr needs the complete State type.
Executor::~Executor() = default;

// Valid only after build has returned true, with an index below the number of model inputs. A
// later successful build replaces the buffers and makes old pointers invalid.
float* Executor::inputStaging(int index) { return state_->inputs[index]->data; }
const float* Executor::outputStaging(int index) const { return state_->outputs[index]->data; }

// Everything is gathered in a local State and moved into state_ at the end, so a failed build
// leaves the previous state as it was. The thread count is set here as well as in run, because
// primitives are shaped for it when created.
bool Executor::build(std::string* error) {
  ThreadScope scope(threads_);
  try {
    auto state = std::make_unique<State>();
    const Model& model = *plan_->model;
    const int blk = plan_->block;
    const tag blocked = blk == 16 ? tag::nChw16c : tag::nChw8c;
    for (size_t f : plan_->bufferFloats) {
      state->buffers.push_back(std::make_unique<AlignedFloats>(f));
      if (state->buffers.back()->data == nullptr) throw std::bad_alloc();
    }
    // Dimensions are given in the order batch, channels, height, width whatever the layout; only
    // the tag says how they lie in memory.
    auto desc = [&](int v) {
      const Shape& s = model.values[v];
      return memory::desc({1, s.c, s.h, s.w}, dt::f32, blocked);
    };
    auto nhwc = [&](const Shape& s) { return memory::desc({1, s.c, s.h, s.w}, dt::f32, tag::nhwc); };
    for (size_t v = 0; v < model.values.size(); ++v) {
      const int root = plan_->rootOf[v];
      const int buffer = plan_->bufferOf[root];
      if (buffer < 0) {
        // An empty entry keeps positions equal to value ids.
        state->values.emplace_back();
        continue;
      }
      float* base = state->buffers[buffer]->data + plan_->offsetOf[v];
      state->values.emplace_back(desc(static_cast<int>(v)), state->engine, base);
    }
    for (const Boundary& b : model.inputs) {
      const Shape s{b.h, b.w, b.c};
      state->inputs.push_back(std::make_unique<AlignedFloats>(s.elements()));
      state->inputNhwc.emplace_back(nhwc(s), state->engine, state->inputs.back()->data);
    }
    for (const Boundary& b : model.outputs) {
      const Shape s{b.h, b.w, b.c};
      state->outputs.push_back(std::make_unique<AlignedFloats>(s.elements()));
      state->outputNhwc.emplace_back(nhwc(s), state->engine, state->outputs.back()->data);
    }

    size_t scratchBytes = 0;
    std::string label;
    dnnl::primitive_attr plainAttr;
    // In user mode a primitive takes its scratch memory as an argument instead of keeping its own,
    // which lets all of them share one block.
    plainAttr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    auto addExec = [&](dnnl::primitive p, std::unordered_map<int, memory> args, const memory::desc& scratch) {
      // Only the largest need is kept, since the steps run one after another: needs of 4096, 65536
      // and 1024 bytes lead to one block of 65536.
      scratchBytes = std::max(scratchBytes, scratch.get_size());
      state->execs.push_back({std::move(p), std::move(args), nullptr, label});
    };
    // Appends a layout conversion at the current place in the list, so the place of the call
    // decides when it runs.
    auto addReorder = [&](const memory& from, const memory& to) {
      dnnl::reorder::primitive_desc pd(state->engine, from.get_desc(), state->engine, to.get_desc(), plainAttr);
      addExec(dnnl::reorder(pd), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}}, pd.scratchpad_desc());
    };
    // The block belongs to state->temps and lives as long as the executor's state. Convolutions
    // that need another layout use it too.
    auto tempOf = [&](const memory::desc& d) {
      state->temps.push_back(std::make_unique<AlignedFloats>(d.get_size() / sizeof(float) + 1));
      return memory(d, state->engine, state->temps.back()->data);
    };
    auto temp = [&](const Shape& s) { return tempOf(nhwc(s)); };

    for (const Step& s : plan_->steps) {
      const Layer& l = model.layers[s.layer];
      label = l.name;
      const memory& dst = state->values[s.dst];
      switch (s.kind) {
        case Kind::Input:
          addReorder(state->inputNhwc[s.inputIndex], dst);
          break;
        case Kind::Conv: {
          const Shape& in = model.values[s.srcs[0]];
          dnnl::post_ops ops;
          // One oneDNN entry per PostOp, in the same order. The summand arguments further down are
          // addressed by this index, so the two loops must stay in step.
          for (const PostOp& p : s.post) {
            if (p.addValue >= 0)
              ops.append_binary(dnnl::algorithm::binary_add, desc(p.addValue));
            else
              ops.append_eltwise(1.f, eltwiseAlgorithm(p.act), eltwiseAlpha(p), 0.f);
          }
          dnnl::primitive_attr attr;
          attr.set_post_ops(ops);
          attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
          // The any tag lets the implementation choose its weight format; the weights are
          // converted to that choice below.
          const memory::desc weightsAny({l.filters, in.c, l.kh, l.kw}, dt::f32, tag::any);
          const memory::desc biasDesc({l.filters}, dt::f32, tag::a);
          auto make = [&](const memory::desc& from, const memory::desc& to) {
            // oneDNN counts dilation as the gaps between kernel points, hence the minus one: a
            // model dilation of 1 becomes 0, and 2 becomes 1.
            dnnl::convolution_forward::desc cd(dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::convolution_direct, from, weightsAny, biasDesc, to,
                                               {l.sh, l.sw}, {l.dh - 1, l.dw - 1}, {l.padTop, l.padLeft},
                                               {l.padBottom, l.padRight});
            return dnnl::convolution_forward::primitive_desc(cd, attr, state->engine);
          };
          auto slow = [](const dnnl::convolution_forward::primitive_desc& pd) {
            return std::strncmp(pd.impl_info_str(), "ref", 3) == 0;
          };
          dnnl::convolution_forward::primitive_desc pd = make(desc(s.srcs[0]), desc(s.dst));
          bool summed = false;
          for (const PostOp& p : s.post) summed = summed || p.addValue >= 0;
          // Few channels on a side (the network's first and last layers) may
          // have fast code only in another layout: convert around the layer.
          const Shape& outShape = model.values[s.dst];
          const memory::desc anySrc({1, in.c, in.h, in.w}, dt::f32, tag::any);
          const memory::desc anyDst({1, outShape.c, outShape.h, outShape.w}, dt::f32, tag::any);
          const std::pair<memory::desc, memory::desc> layouts[] = {
              {anySrc, desc(s.dst)}, {nhwc(in), nhwc(outShape)}, {anySrc, anyDst}};
          // The first layout pair with an implementation other than the reference one wins and
          // ends the search. A convolution with a fused sum keeps the activation layout, in which
          // its summand is described. A pair that oneDNN rejects throws and is passed over, while
          // a failure of the first attempt above ends the build.
          for (const auto& [from, to] : layouts) {
            if (!slow(pd) || summed) break;
            try {
              auto other = make(from, to);
              if (!slow(other)) pd = other;
            } catch (const dnnl::error&) {
            }
          }
          memory src = state->values[s.srcs[0]];
          // The conversion is queued before the convolution, which then reads the converted copy.
          if (pd.src_desc() != src.get_desc()) {
            memory converted = tempOf(pd.src_desc());
            addReorder(src, converted);
            src = converted;
          }
          const memory out = pd.dst_desc() != dst.get_desc() ? tempOf(pd.dst_desc()) : dst;
          // Weights: the file's [kh][kw][cin][filters] is oneDNN's hwio.
          std::vector<float> kernel(model.weights.begin() + l.kernelOffset,
                                    model.weights.begin() + l.kernelOffset +
                                        static_cast<size_t>(l.kh) * l.kw * in.c * l.filters);
          // Wraps the kernel vector without copying it, so the vector must live until the wait
          // below has finished the reorder.
          memory userWeights({{l.filters, in.c, l.kh, l.kw}, dt::f32, tag::hwio}, state->engine, kernel.data());
          memory weights(pd.weights_desc(), state->engine);
          dnnl::reorder(userWeights, weights).execute(state->stream, userWeights, weights);
          memory bias(biasDesc, state->engine);
          auto* b = static_cast<float*>(bias.get_data_handle());
          // The primitive is created with a bias in any case, so a layer without one gets zeros.
          for (int f = 0; f < l.filters; ++f) b[f] = l.hasBias ? model.weights[l.biasOffset + f] : 0.f;
          state->stream.wait();
          state->owned.push_back(weights);
          state->owned.push_back(bias);
          std::unordered_map<int, memory> args{
              {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_BIAS, bias}, {DNNL_ARG_DST, out}};
          for (size_t i = 0; i < s.post.size(); ++i)
            if (s.post[i].addValue >= 0)
              args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(static_cast<int>(i)) | DNNL_ARG_SRC_1] =
                  state->values[s.post[i].addValue];
          if (slow(pd)) state->slowLayers.push_back(l.name);
          addExec(dnnl::convolution_forward(pd), std::move(args), pd.scratchpad_desc());
          // This compares handles, so it holds just when a temporary destination was made; the
          // result is then brought back to the activation layout.
          if (out != dst) addReorder(out, dst);
          break;
        }
        case Kind::Eltwise: {
          // Only convolutions absorb further work, so a standalone activation has exactly one
          // entry.
          const PostOp& p = s.post[0];
          dnnl::eltwise_forward::desc ed(dnnl::prop_kind::forward_inference, eltwiseAlgorithm(p.act),
                                         desc(s.srcs[0]), eltwiseAlpha(p), 0.f);
          dnnl::eltwise_forward::primitive_desc pd(ed, plainAttr, state->engine);
          addExec(dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, state->values[s.srcs[0]]}, {DNNL_ARG_DST, dst}},
                  pd.scratchpad_desc());
          break;
        }
        // Products come here without exception, as only additions are fused.
        case Kind::Binary: {
          const auto algorithm = l.op == Op::Add ? dnnl::algorithm::binary_add : dnnl::algorithm::binary_mul;
          dnnl::binary::desc bd(algorithm, desc(s.srcs[0]), desc(s.srcs[1]), desc(s.dst));
          dnnl::binary::primitive_desc pd(bd, plainAttr, state->engine);
          addExec(dnnl::binary(pd),
                  {{DNNL_ARG_SRC_0, state->values[s.srcs[0]]}, {DNNL_ARG_SRC_1, state->values[s.srcs[1]]},
                   {DNNL_ARG_DST, dst}},
                  pd.scratchpad_desc());
          break;
        }
        case Kind::Concat: {
          if (s.inPlaceConcat) {
            // Pieces made elsewhere are copied into their runs; both sides
            // are dense blocked tensors of the piece's shape.
            const Shape& out = model.values[s.dst];
            // Pieces written in place need no work here; if all of them were, the concatenation
            // adds nothing to the list.
            for (int position : s.copiedPieces) {
              int channel = 0;
              for (int i = 0; i < position; ++i) channel += model.values[s.srcs[i]].c;
              // The same offset rule as in the plan, counted from the start of the concatenation's
              // view.
              auto* base = static_cast<float*>(dst.get_data_handle()) + static_cast<size_t>(channel) * out.h * out.w;
              memory run(desc(s.srcs[position]), state->engine, base);
              addReorder(state->values[s.srcs[position]], run);
            }
            break;
          }
          std::vector<memory::desc> pieces;
          std::unordered_map<int, memory> args{{DNNL_ARG_DST, dst}};
          for (size_t i = 0; i < s.srcs.size(); ++i) {
            pieces.push_back(desc(s.srcs[i]));
            args[DNNL_ARG_MULTIPLE_SRC + static_cast<int>(i)] = state->values[s.srcs[i]];
          }
          // Axis 1 is channels. The order of pieces must agree with the argument numbers assigned
          // above.
          dnnl::concat::primitive_desc pd(desc(s.dst), 1, pieces, state->engine, plainAttr);
          addExec(dnnl::concat(pd), std::move(args), pd.scratchpad_desc());
          break;
        }
        case Kind::Resample: {
          // No scale factors are passed; oneDNN derives them from the two shapes.
          dnnl::resampling_forward::desc rd(
              dnnl::prop_kind::forward_inference,
              l.bilinear ? dnnl::algorithm::resampling_linear : dnnl::algorithm::resampling_nearest,
              desc(s.srcs[0]), desc(s.dst));
          dnnl::resampling_forward::primitive_desc pd(rd, plainAttr, state->engine);
          addExec(dnnl::resampling_forward(pd), {{DNNL_ARG_SRC, state->values[s.srcs[0]]}, {DNNL_ARG_DST, dst}},
                  pd.scratchpad_desc());
          break;
        }
        case Kind::AvgPool:
        case Kind::GlobalPool: {
          const Shape& in = model.values[s.srcs[0]];
          const bool global = s.kind == Kind::GlobalPool;
          // Global pooling is average pooling with a window as large as the input, leaving one
          // value per channel.
          const memory::dims kernel = global ? memory::dims{in.h, in.w} : memory::dims{l.poolH, l.poolW};
          const memory::dims strides = global ? memory::dims{1, 1} : memory::dims{l.poolSH, l.poolSW};
          dnnl::pooling_v2_forward::desc pdsc(dnnl::prop_kind::forward_inference,
                                              dnnl::algorithm::pooling_avg_exclude_padding, desc(s.srcs[0]),
                                              desc(s.dst), strides, kernel, {0, 0}, {0, 0}, {0, 0});
          dnnl::pooling_v2_forward::primitive_desc pd(pdsc, plainAttr, state->engine);
          addExec(dnnl::pooling_v2_forward(pd), {{DNNL_ARG_SRC, state->values[s.srcs[0]]}, {DNNL_ARG_DST, dst}},
                  pd.scratchpad_desc());
          break;
        }
        case Kind::SpaceToDepth:
        case Kind::DepthToSpace: {
          // Rearrangements run as loops over NHWC copies of both sides.
          const Shape in = model.values[s.srcs[0]];
          const Shape out = model.values[s.dst];
          memory a = temp(in), b = temp(out);
          addReorder(state->values[s.srcs[0]], a);
          const int block = l.block;
          const bool toDepth = s.kind == Kind::SpaceToDepth;
          auto* from = static_cast<const float*>(a.get_data_handle());
          auto* to = static_cast<float*>(b.get_data_handle());
          // The loop captures shapes by value and raw pointers into temps, which outlive it. It
          // sits between two conversions that fill its source and store its result.
          state->execs.push_back({dnnl::primitive(), {}, [=] {
                                    // Channel order of the block: row, column, then channel.
                                    const Shape& small = toDepth ? out : in;
                                    const Shape& large = toDepth ? in : out;
                                    for (int y = 0; y < small.h; ++y)
                                      for (int x = 0; x < small.w; ++x)
                                        for (int by = 0; by < block; ++by)
                                          for (int bx = 0; bx < block; ++bx)
                                            for (int c = 0; c < large.c; ++c) {
                                              // With block 2, a 4x4x3 large side and a 2x2x12
                                              // small side, take y=1, x=0, by=1, bx=0, c=2. The
                                              // deep index is 2 * 12 + 2 * 3 + 2 = 32 and the wide
                                              // index is 3 * 4 * 3 + 2 = 38. Both directions use
                                              // the same pair and only swap source and
                                              // destination.
                                              const size_t deep = (static_cast<size_t>(y) * small.w + x) * small.c +
                                                                  (by * block + bx) * large.c + c;
                                              const size_t wide =
                                                  ((static_cast<size_t>(y) * block + by) * large.w + x * block + bx) *
                                                      large.c + c;
                                              if (toDepth)
                                                to[deep] = from[wide];
                                              else
                                                to[wide] = from[deep];
                                            }
                                  }, l.name});
          addReorder(b, dst);
          break;
        }
      }
    }
    // These conversions carry the label of the last step, so a profile lists their time under that
    // name.
    for (size_t i = 0; i < model.outputs.size(); ++i) addReorder(state->values[model.outputs[i].value], state->outputNhwc[i]);

    state->scratch = std::make_unique<AlignedFloats>(scratchBytes / sizeof(float) + 1);
    memory scratch(memory::desc({static_cast<memory::dim>(scratchBytes)}, dt::u8, tag::a), state->engine,
                   state->scratch->data);
    // Attached only now because the final size is known once all primitives exist. Loops take no
    // arguments.
    for (auto& e : state->execs)
      if (e.loop == nullptr) e.args[DNNL_ARG_SCRATCHPAD] = scratch;
    slowLayers_ = state->slowLayers;
    state_ = std::move(state);
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

// Replays the list built earlier over whatever the input staging holds. On failure the staged
// outputs may be old or partly written.
bool Executor::run(std::string* error) {
  ThreadScope scope(threads_);
  try {
    // KDNN_PROFILE in the environment prints each step's time to standard error.
    static const bool profile = std::getenv("KDNN_PROFILE") != nullptr;
    for (auto& e : state_->execs) {
      const auto t0 = std::chrono::steady_clock::now();
      if (e.loop != nullptr) {
        // The loop touches memory directly, so the primitives submitted before it must have
        // finished.
        state_->stream.wait();
        e.loop();
      } else {
        e.primitive.execute(state_->stream, e.args);
      }
      if (profile) {
        // Without this wait the time could cover only the submission and not the work.
        state_->stream.wait();
        std::fprintf(stderr, "%-40s %8.2f ms\n", e.label.c_str(),
                     std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    }
    // The staged outputs are complete only after this wait.
    state_->stream.wait();
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

}  // namespace kdnn
