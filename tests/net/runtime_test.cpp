// The host runtime itself: each layer against a plain double evaluation,
// the plan's fusion, in-place concatenation and buffer reuse, refused model
// files, session and tensor rules, and thread shares.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include "kdnn_run_hook.h"
#include "kdnn_test_support.h"
#include "latch.h"
#include "log_capture.h"

namespace {
using kdnntest::boundary;
using kdnntest::ModelBuilder;
using nlohmann::json;

std::string workPath(const std::string& name) { return std::string(KEZO_TEST_WORK_DIR) + "/" + name; }

// A model under test. The order of inputs is the order in which data is passed to the run, and the
// order of outputs is the order in which results come back.
struct Built {
  std::string path;
  ModelBuilder builder;
  std::vector<kdnn::Boundary> inputs, outputs;
};

// Runs the model on random inputs and compares every output with the
// double-precision evaluation of the same layers.
void expectMatchesReference(const Built& m) {
  kdnntest::writeFile(m.path, m.builder.pack(m.inputs, m.outputs));
  // The fixed seed gives the same inputs on every run, so a mismatch can be repeated.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-1.f, 1.f);
  std::vector<std::vector<float>> inputs;
  std::map<std::string, kdnntest::Image> images;
  for (const kdnn::Boundary& b : m.inputs) {
    std::vector<float> v(static_cast<size_t>(b.h) * b.w * b.c);
    for (float& x : v) x = value(rng);
    kdnntest::Image im = kdnntest::makeImage(b.h, b.w, b.c);
    std::copy(v.begin(), v.end(), im.v.begin());
    // The reference looks its inputs up by layer name, while the runtime takes them by position;
    // both get the same values here.
    images[b.layer] = im;
    inputs.push_back(std::move(v));
  }
  // The reference works from the builder's own document and weights, not from the file, so a
  // mistake in reading the file shows up as a mismatch too.
  const auto expected = kdnntest::Reference(m.builder.document(), m.builder.weights()).run(images);
  kdnntest::Network net(m.path, 1, 2);
  std::vector<const void*> raw;
  // Only pointers are passed on, so inputs has to stay alive and unchanged until the run is over.
  for (const auto& v : inputs) raw.push_back(v.data());
  const auto outputs = net.run(raw);
  ASSERT_EQ(outputs.size(), m.outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::vector<float> got = kdnntest::asFloats(outputs[i]);
    const kdnntest::Image& want = expected.at(m.outputs[i].layer);
    ASSERT_EQ(got.size(), want.v.size());
    // The tolerance grows with the value: 1e-4 around zero, 1e-3 for an expected 9. It leaves room
    // for float rounding against the double result.
    for (size_t j = 0; j < got.size(); ++j)
      ASSERT_NEAR(got[j], want.v[j], 1e-4 * (1 + std::abs(want.v[j]))) << m.outputs[i].layer << " element " << j;
  }
}

// make adds the layers and the declared boundaries to an empty Built; the path is set by the loop
// that calls it.
struct LayerCase {
  const char* name;
  std::function<void(Built*)> make;
};

TEST(KdnnRuntime, LayersMatchTheDoubleReference) {
  const LayerCase cases[] = {
      {"conv same relu", [](Built* m) {
         m->builder.input("in", 3);
         m->builder.conv("c", "in", 3, 5, 3, {{"activation", "relu"}});
         m->inputs = {boundary("in", 9, 11, 3)};
         m->outputs = {boundary("c", 9, 11, 5)};
       }},
      {"conv valid stride 2 no bias", [](Built* m) {
         m->builder.input("in", 4);
         // Without padding, a 5x5 kernel at stride 2 gives (13 - 5) / 2 + 1 = 5 rows and (12 - 5)
         // / 2 + 1 = 4 columns, the division rounding down.
         m->builder.conv("c", "in", 4, 6, 5, {{"padding", "valid"}, {"strides", {2, 2}}, {"use_bias", false}});
         m->inputs = {boundary("in", 13, 12, 4)};
         m->outputs = {boundary("c", 5, 4, 6)};
       }},
      {"conv same stride 2 and dilation 2", [](Built* m) {
         m->builder.input("in", 3);
         // Same padding rounds up: 11x10 at stride 2 becomes 6x5. The dilated convolution after it
         // keeps that size.
         m->builder.conv("a", "in", 3, 4, 3, {{"strides", {2, 2}}});
         m->builder.conv("b", "a", 4, 3, 3, {{"dilation_rate", {2, 2}}});
         m->inputs = {boundary("in", 11, 10, 3)};
         m->outputs = {boundary("b", 6, 5, 3)};
       }},
      {"activations fused and alone", [](Built* m) {
         m->builder.input("in", 3);
         m->builder.conv("c", "in", 3, 4, 1);
         // s and dl follow a convolution that nothing else reads, so they can be fused into it. t
         // and l read the model input and have no convolution to join.
         m->builder.add("Activation", "s", {"c"}, {{"activation", "sigmoid"}});
         m->builder.add("Activation", "t", {"in"}, {{"activation", "tanh"}});
         m->builder.add("LeakyReLU", "l", {"in"}, {{"alpha", 0.2}});
         m->builder.conv("d", "l", 3, 3, 3);
         m->builder.add("LeakyReLU", "dl", {"d"}, {{"alpha", 0.1}});
         m->inputs = {boundary("in", 6, 7, 3)};
         m->outputs = {boundary("s", 6, 7, 4), boundary("t", 6, 7, 3), boundary("dl", 6, 7, 3)};
       }},
      {"additions fused, alone and broadcast", [](Built* m) {
         m->builder.input("in", 16);
         m->builder.conv("a", "in", 16, 16, 3);
         m->builder.add("Add", "sum", {"a", "in"}, json::object());
         m->builder.add("Activation", "r", {"sum"}, {{"activation", "relu"}});
         m->builder.add("Add", "twice", {"r", "in"}, json::object());
         // g is 1x1x16 and is spread over all 7x9 positions by both bcast and mul. It is a model
         // output as well, so its buffer has to last beyond its last reader.
         m->builder.add("GlobalAveragePooling2D", "g", {"in"}, json::object());
         m->builder.add("Add", "bcast", {"twice", "g"}, json::object());
         m->builder.add("Multiply", "mul", {"bcast", "g"}, json::object());
         m->inputs = {boundary("in", 7, 9, 16)};
         m->outputs = {boundary("mul", 7, 9, 16), boundary("g", 1, 1, 16)};
       }},
      {"concatenations aligned, unaligned and repeated", [](Built* m) {
         m->builder.input("in", 3);
         m->builder.conv("a", "in", 3, 16, 3);
         m->builder.conv("b", "a", 16, 4, 3, {{"activation", "relu"}});
         // b begins at channel 16 of ab, and a belongs to both ab and aca. Axis 3 here and -1
         // below both mean the channels of a four-dimensional tensor.
         m->builder.add("Concatenate", "ab", {"a", "b"}, {{"axis", 3}});
         m->builder.conv("c", "ab", 20, 16, 1);
         // The same piece stands at both ends, 16 + 16 + 16 = 48 channels, so a single write of a
         // cannot fill both places.
         m->builder.add("Concatenate", "aca", {"a", "c", "a"}, {{"axis", -1}});
         // Here the pieces begin at channels 0, 3 and 7, in all 3 + 4 + 3 = 10, and the outer two
         // are the model input itself.
         m->builder.add("Concatenate", "odd", {"in", "b", "in"}, {{"axis", 3}});
         m->builder.conv("d", "aca", 48, 3, 1);
         m->inputs = {boundary("in", 8, 6, 3)};
         m->outputs = {boundary("d", 8, 6, 3), boundary("odd", 8, 6, 10)};
       }},
      {"upsampling nearest and bilinear", [](Built* m) {
         m->builder.input("in", 5);
         // Different factors for height and width, 5x4 to 10x12, would expose swapped axes.
         m->builder.add("UpSampling2D", "n", {"in"}, {{"size", {2, 3}}, {"interpolation", "nearest"}});
         m->builder.add("UpSampling2D", "b", {"in"}, {{"size", {2, 2}}, {"interpolation", "bilinear"}});
         m->inputs = {boundary("in", 5, 4, 5)};
         m->outputs = {boundary("n", 10, 12, 5), boundary("b", 10, 8, 5)};
       }},
      {"pooling and space-depth rearrangement", [](Built* m) {
         m->builder.input("in", 3);
         m->builder.add("AveragePooling2D", "p", {"in"}, {{"pool_size", {2, 2}}, {"padding", "valid"}});
         // Blocks of 2 turn 8x6x3 into 4x3x12; c makes that 8 channels, and DepthToSpace gives
         // back 8x6 with 8 / 4 = 2.
         m->builder.add("SpaceToDepth", "s", {"in"}, {{"block_size", 2}});
         m->builder.conv("c", "s", 12, 8, 1);
         m->builder.add("DepthToSpace", "d", {"c"}, {{"block_size", 2}});
         m->inputs = {boundary("in", 8, 6, 3)};
         m->outputs = {boundary("p", 4, 3, 3), boundary("d", 8, 6, 2)};
       }},
  };
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Built m;
    // Every case overwrites the same file, and a fresh Built keeps layers of one case out of the
    // next.
    m.path = workPath("layers.kdnn");
    c.make(&m);
    expectMatchesReference(m);
  }
}

// Loads the model and returns the runtime's one-line summary of its plan, copied into a string
// before the network goes. No session is needed, as the plan exists once the load is done.
std::string info(const std::string& path) {
  kdnn_net net = kdnnNetCreate();
  EXPECT_EQ(kdnnNetLoadModelFromPath(net, path.c_str()), 0);
  const std::string text = kdnnNetGetInfoString(net);
  kdnnNetDestroy(net);
  return text;
}

TEST(KdnnRuntime, PlanFusesWritesConcatenationsInPlaceAndReusesBuffers) {
  // Ten chained 16-channel convolutions with fused activations: two
  // activation buffers serve them all.
  ModelBuilder chain;
  chain.input("in", 16);
  std::string last = "in";
  for (int i = 0; i < 10; ++i) {
    const std::string name = "c" + std::to_string(i);
    chain.conv(name, last, 16, 16, 3);
    // Each activation is a layer of its own in the file, which makes 1 + 2 * 10 = 21 layers.
    // Fusing leaves the input and ten convolutions, 11 steps.
    chain.add("Activation", name + "r", {name}, {{"activation", "relu"}});
    last = name + "r";
  }
  const std::string path = workPath("chain.kdnn");
  kdnntest::writeFile(path, chain.pack({boundary("in", 16, 16, 16)}, {boundary(last, 16, 16, 16)}));
  // One 16x16x16 float activation is 16384 bytes. A convolution cannot overwrite the buffer it is
  // reading, so the chain swaps between two of them, 32768 bytes in all.
  const size_t one = 16 * 16 * 16 * sizeof(float);
  // The input and ten convolutions, each writing the buffer its source's source held.
  EXPECT_EQ(info(path), "layers 21, steps 11, concat copies 0, activation bytes " + std::to_string(2 * one));

  // Both pieces of an aligned concatenation are written where they belong.
  ModelBuilder cat;
  cat.input("in", 3);
  cat.conv("a", "in", 3, 16, 3);
  // b reads a, which already lies in the first 16 channels of ab's buffer, while writing its own 4
  // channels after them.
  cat.conv("b", "a", 16, 4, 3);
  cat.add("Concatenate", "ab", {"a", "b"}, {{"axis", 3}});
  kdnntest::writeFile(path, cat.pack({boundary("in", 8, 8, 3)}, {boundary("ab", 8, 8, 20)}));
  EXPECT_NE(info(path).find("concat copies 0,"), std::string::npos) << info(path);
}

// corrupt gets its own copy of the good file and returns the damaged one; line is a part of the
// message the load must log.
struct BadModel {
  const char* name;
  std::function<std::vector<uint8_t>(std::vector<uint8_t>)> corrupt;
  std::string line;
};

// Applies edit to a model file's JSON and rebuilds the file around it. The layout is a 24-byte
// header, with the length of the text in bytes 8 to 11, then the text, then the weights. The
// edited text may differ in length, so the length is rewritten and the weights move along.
std::vector<uint8_t> withDocument(const std::vector<uint8_t>& file, const std::function<void(json*)>& edit) {
  // Little-endian. The top byte is widened to unsigned first, because shifting a byte of 128 or
  // more by 24 would not fit an int.
  const uint32_t length = file[8] | file[9] << 8 | file[10] << 16 | static_cast<uint32_t>(file[11]) << 24;
  json doc = json::parse(file.begin() + 24, file.begin() + 24 + length);
  edit(&doc);
  const std::string text = doc.dump();
  std::vector<uint8_t> out(24 + text.size() + (file.size() - 24 - length));
  std::copy(file.begin(), file.begin() + 24, out.begin());
  // Writes the new length lowest byte first: 300 becomes 44, 1, 0, 0.
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(text.size() >> (8 * i));
  std::copy(text.begin(), text.end(), out.begin() + 24);
  std::copy(file.begin() + 24 + length, file.end(), out.begin() + 24 + text.size());
  return out;
}

// The layers stand in the order in which the builder added them: in the bad-model test 0 is in, 1
// is c and 2 is cat.
json& layersOf(json* doc) { return (*doc)["modelTopology"]["model_config"]["config"]["layers"]; }

TEST(KdnnRuntime, BadModelFilesFailTheLoadWithALine) {
  ModelBuilder b;
  b.input("in", 3);
  b.conv("c", "in", 3, 4, 3);
  b.add("Concatenate", "cat", {"c", "in"}, {{"axis", 3}});
  const std::vector<uint8_t> good = b.pack({boundary("in", 8, 8, 3)}, {boundary("cat", 8, 8, 7)});
  const BadModel cases[] = {
      {"not a model", [](std::vector<uint8_t> f) { f[0] = 'X'; return f; }, "not a kdnn model file"},
      {"truncated", [](std::vector<uint8_t> f) { f.resize(f.size() - 5); return f; }, "truncated"},
      {"header only", [](std::vector<uint8_t> f) { f.resize(20); return f; }, "not a kdnn model file"},
      {"padded", [](std::vector<uint8_t> f) { f.insert(f.end(), 4, 0); return f; }, "truncated or padded"},
      {"wrong weight count",
       [](std::vector<uint8_t> f) {
         // Weight 0 is the kernel of c and weight 1 its bias. The bias has 4 values, one per
         // filter, so a shape of 5 asks for more data than the file holds.
         return withDocument(f, [](json* d) { (*d)["weightsManifest"][0]["weights"][1]["shape"] = {5}; });
       },
       "does not match the manifest"},
      {"kernel of the wrong shape",
       [](std::vector<uint8_t> f) {
         // The right shape is 3x3x3x4. With the last two swapped the count is still 108, so the
         // size check passes and only a check of the shape itself can catch it.
         return withDocument(f, [](json* d) {
           (*d)["weightsManifest"][0]["weights"][0]["shape"] = {3, 3, 4, 3};
         });
       },
       "weight c/kernel has the wrong shape"},
      {"declared output does not chain",
       [](std::vector<uint8_t> f) { return withDocument(f, [](json* d) { (*d)["outputs"][0]["c"] = 8; }); },
       "not the declared 8x8x8"},
      {"concatenation of unequal sizes",
       [](std::vector<uint8_t> f) {
         return withDocument(f, [](json* d) {
           // Stride 2 shrinks c to 4x4, which cannot be joined along the channels to the 8x8
           // input.
           layersOf(d)[1]["config"]["strides"] = {2, 2};
         });
       },
       "the shapes of its inputs do not match"},
      {"NaN scale (written as null)",
       [](std::vector<uint8_t> f) {
         // JSON has no NaN: the library writes null, and the loader has to refuse that in place of
         // a number.
         return withDocument(f, [](json* d) { (*d)["inputs"][0]["scale"] = std::nan(""); });
       },
       "input in: bad scale"},
      {"zero scale",
       [](std::vector<uint8_t> f) { return withDocument(f, [](json* d) { (*d)["outputs"][0]["scale"] = 0; }); },
       "output cat: bad scale"},
      {"unknown layer",
       [](std::vector<uint8_t> f) {
         return withDocument(f, [](json* d) { layersOf(d)[1]["class_name"] = "BatchNormalization"; });
       },
       "unsupported layer BatchNormalization (c)"},
      {"unknown type",
       [](std::vector<uint8_t> f) { return withDocument(f, [](json* d) { (*d)["outputs"][0]["type"] = 2; }); },
       "unsupported type"},
      {"reference to a later layer",
       [](std::vector<uint8_t> f) {
         // Layer 1 now reads layer 2, which in turn reads layer 1. Layers may use only those
         // listed before them.
         return withDocument(f, [](json* d) { layersOf(d)[1]["inbound_nodes"][0][0][0] = "cat"; });
       },
       "reads cat before it is made"},
      {"broken text", [](std::vector<uint8_t> f) { f[24] = '#'; return f; }, "parse error"},
      {"weight not finite",
       [](std::vector<uint8_t> f) {
         const float nan = std::nanf("");
         // The weights end the file, so its last four bytes are the last bias value. They are
         // copied bytewise because that place need not be aligned for a float.
         std::memcpy(f.data() + f.size() - 4, &nan, 4);
         return f;
       },
       "not finite"},
  };
  LogCapture log;
  const std::string path = workPath("bad.kdnn");
  for (const BadModel& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    kdnntest::writeFile(path, c.corrupt(good));
    kdnn_net net = kdnnNetCreate();
    EXPECT_EQ(kdnnNetLoadModelFromPath(net, path.c_str()), KDNN_STATUS_BAD_MODEL);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    // After a refused load the network is still a handle that must be destroyed, but it makes no
    // sessions.
    EXPECT_EQ(kdnnNetCreateSession(net, "default0"), nullptr);
    kdnnNetDestroy(net);
  }
  // Random damage anywhere never brings the loader down.
  std::mt19937 rng(11);
  // Three random bytes are replaced each time. Damage in a weight may leave a model that still
  // loads, so 0 is as good an answer as KDNN_STATUS_BAD_MODEL; the seed is fixed so that a crash
  // can be repeated.
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> f = good;
    for (int k = 0; k < 3; ++k) f[rng() % f.size()] = static_cast<uint8_t>(rng());
    kdnn_net net = kdnnNetCreate();
    const int r = kdnnNetLoadModelFromMemory(net, f.data(), f.size());
    EXPECT_TRUE(r == 0 || r == KDNN_STATUS_BAD_MODEL);
    kdnnNetDestroy(net);
  }
}

// Each test gets a freshly written model, one linear 3x3 convolution from 8x8x3 to 8x8x2, and an
// input of 192 floats.
class SessionRules : public ::testing::Test {
 protected:
  void SetUp() override {
    kdnnHostReset();
    ModelBuilder b;
    b.input("in", 3);
    b.conv("c", "in", 3, 2, 3);
    kdnntest::writeFile(path, b.pack({boundary("in", 8, 8, 3)}, {boundary("c", 8, 8, 2)}));
  }
  void TearDown() override { kdnnHostReset(); }
  std::string path = workPath("rules.kdnn");
  std::vector<float> in = std::vector<float>(8 * 8 * 3, 0.5f);
  LogCapture log;
};

TEST_F(SessionRules, ASecondRunIntoARunningSessionIsRefused) {
  kdnntest::Network net(path, 1, 1);
  // This run leaves the input uploaded in the session, so the bare kdnnSessionRun calls below are
  // refused or accepted for being busy and not for missing data.
  net.run({in.data()});
  kdnnHostReset();
  {
    // The first run stays inside the session until the second is refused.
    kezotest::Marks marks;
    kezotest::ScopedRunHook hook([&](void*) {
      marks.reach("running");
      marks.await({"refused"}, "the first run");
    });
    std::thread first([&] { EXPECT_EQ(kdnnSessionRun(net.sessions[0]), 0); });
    marks.await({"running"}, "the second run");
    // A run that wrongly got in would enter the hook and wait there for "refused", which is
    // reached only after this call returns.
    EXPECT_EQ(kdnnSessionRun(net.sessions[0]), KDNN_STATUS_BUSY);
    marks.reach("refused");
    first.join();
  }
  EXPECT_TRUE(log.contains("session s0 is running already; the second run is refused"));
  // The session is free again, and the refused run took nothing away: the input uploaded before is
  // still in place.
  EXPECT_EQ(kdnnSessionRun(net.sessions[0]), 0);
}

TEST_F(SessionRules, RunsNeedTheirInputsAndBoundOutputs) {
  kdnntest::Network allocating(path, 1, 1);
  EXPECT_EQ(kdnnSessionRun(allocating.sessions[0]), KDNN_STATUS_INVALID_STATE);
  EXPECT_TRUE(log.contains("input 0 was never uploaded"));

  // The last argument turns output allocation off, so this session has nowhere to write until an
  // output is bound.
  kdnntest::Network bound(path, 1, 1, false);
  kdnn_tensor host = kdnnTensorCreate(1, 8, 8, 3, 1, 8, false);
  ASSERT_EQ(kdnnTensorSetHostBuffer(host, in.data(), in.size() * 4), 0);
  ASSERT_EQ(kdnnTensorUpload(kdnnSessionGetInputTensorByIndex(bound.sessions[0], 0), host), 0);
  EXPECT_EQ(kdnnSessionRun(bound.sessions[0]), KDNN_STATUS_INVALID_STATE);
  EXPECT_TRUE(log.contains("output 0 is not bound"));
  std::vector<float> out(8 * 8 * 2, -1.f);
  kdnn_tensor outHost = kdnnTensorCreate(1, 8, 8, 2, 1, 8, false);
  ASSERT_EQ(kdnnTensorSetHostBuffer(outHost, out.data(), out.size() * 4), 0);
  // Uploading to an output tensor copies no data in; it tells the session to write to the host
  // tensor's memory.
  ASSERT_EQ(kdnnTensorUpload(kdnnSessionGetOutputTensorByIndex(bound.sessions[0], 0), outHost), 0);
  ASSERT_EQ(kdnnSessionRun(bound.sessions[0]), 0);
  EXPECT_EQ(kdnntest::asFloats(allocating.run({in.data()})[0]), out);  // written in place

  // A host tensor of another shape or type is refused.
  kdnn_tensor wrong = kdnnTensorCreate(1, 8, 8, 3, 1, 3, true);
  // The shape is right and only the type differs, 3 in place of 8, which is enough for a refusal.
  // The next line offers one byte less than the 768 the tensor needs.
  EXPECT_EQ(kdnnTensorUpload(kdnnSessionGetInputTensorByIndex(bound.sessions[0], 0), wrong), 1);
  EXPECT_EQ(kdnnTensorSetHostBuffer(host, in.data(), in.size() * 4 - 1), 1);
  for (kdnn_tensor t : {host, outHost, wrong}) EXPECT_EQ(kdnnTensorDestroy(t), 0);
  // Tensors got from a session belong to it, so the caller cannot destroy them; those made with
  // kdnnTensorCreate it must destroy itself.
  EXPECT_EQ(kdnnTensorDestroy(kdnnSessionGetInputTensorByIndex(bound.sessions[0], 0)), 1);
}

TEST_F(SessionRules, OffsetHostBuffersStayInsideTheirDescriptor) {
  const int fd = memfd_create("kdnn-test", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1000), 0);
  void* map = mmap(nullptr, 1000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  kdnn_tensor t = kdnnTensorCreate(1, 8, 8, 3, 1, 8, false);  // 768 bytes
  // The tensor takes 768 of 1000 bytes, so 232 is the last offset that fits and 233 runs one byte
  // over. Offset 5000 lies past the buffer altogether, where 1000 - 5000 in size_t would wrap to a
  // huge remainder. The last three cases have a size below 768, no descriptor, and one that is not
  // open.
  struct Case {
    size_t size;
    int fd;
    size_t offset;
    int status;
  } cases[] = {{1000, fd, 0, 0}, {1000, fd, 232, 0}, {1000, fd, 233, 1}, {1000, fd, 5000, 1},
               {700, fd, 0, 1},  {1000, -1, 0, 1},   {1000, 999, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " fd " + std::to_string(c.fd));
    EXPECT_EQ(kdnnTensorSetOffsetedHostBuffer(t, map, c.size, c.fd, c.offset), c.status);
    if (c.status == 0) {
      // The pointer passed in is the start of the mapping, and the runtime adds the offset itself.
      EXPECT_EQ(kdnnTensorGetHostBuffer(t), static_cast<uint8_t*>(map) + c.offset);
    }
  }
  EXPECT_TRUE(log.contains("run past the end of share buffer"));
  kdnnTensorDestroy(t);
  munmap(map, 1000);
  close(fd);
}

// The network's 4 threads are divided among its warmed sessions, rounding down: 4 for one, 2 each
// for two, 1 each for three. Warming a new session therefore changes the ones already there.
TEST_F(SessionRules, SessionsShareTheNetworksThreads) {
  kdnn_net net = kdnnNetCreate();
  kdnnNetSetThreadsNum(net, 4);
  ASSERT_EQ(kdnnNetLoadModelFromPath(net, path.c_str()), 0);
  kdnn_session a = kdnnNetCreateSession(net, "a");
  ASSERT_EQ(kdnnSessionWarmup(a), 0);
  EXPECT_EQ(kdnnHostSessionThreads(a), 4);
  kdnn_tensor host = kdnnTensorCreate(1, 8, 8, 3, 1, 8, false);
  ASSERT_EQ(kdnnTensorSetHostBuffer(host, in.data(), in.size() * 4), 0);
  // Uploaded before b exists, so that the run after b's warmup can show what the new division does
  // to it.
  ASSERT_EQ(kdnnTensorUpload(kdnnSessionGetInputTensorByIndex(a, 0), host), 0);
  kdnn_session b = kdnnNetCreateSession(net, "b");
  EXPECT_EQ(kdnnNetCreateSession(net, "b"), nullptr);  // names are unique
  ASSERT_EQ(kdnnSessionWarmup(b), 0);
  EXPECT_EQ(kdnnHostSessionThreads(a), 2);
  EXPECT_EQ(kdnnHostSessionThreads(b), 2);
  // Rebuilding dropped what was staged for the old buffers: it must come again.
  EXPECT_EQ(kdnnSessionRun(a), KDNN_STATUS_INVALID_STATE);
  ASSERT_EQ(kdnnTensorUpload(kdnnSessionGetInputTensorByIndex(a, 0), host), 0);
  EXPECT_EQ(kdnnSessionRun(a), 0);
  kdnnTensorDestroy(host);
  kdnn_session c = kdnnNetCreateSession(net, "c");
  ASSERT_EQ(kdnnSessionWarmup(c), 0);
  for (kdnn_session s : {a, b, c}) EXPECT_EQ(kdnnHostSessionThreads(s), 1);
  // Unloading keeps the sessions running; no new ones can be made.
  ASSERT_EQ(kdnnNetUnloadModel(net), 0);
  EXPECT_EQ(kdnnNetCreateSession(net, "d"), nullptr);
  // The sessions go with their network, so they are not destroyed one by one; the host tensor
  // belongs to neither and was destroyed above.
  kdnnNetDestroy(net);
  int32_t nets = -1, sessions = -1, tensors = -1;
  kdnnHostLiveObjects(&nets, &sessions, &tensors);
  EXPECT_EQ(nets + sessions + tensors, 0);
}

TEST_F(SessionRules, QuantisedBoundariesConvert) {
  // One identity convolution between an unsigned 16-bit input and a signed
  // 16-bit output with their own scales and zero points.
  ModelBuilder b;
  b.input("in", 1);
  b.conv("c", "in", 1, 1, 1, {{"use_bias", false}});
  std::vector<uint8_t> file = b.pack({boundary("in", 2, 3, 1, 4, 0.5f, 100)}, {boundary("c", 2, 3, 1, 3, 0.25f, -8)});
  const float one = 1.f;
  // Without a bias the single kernel value is the file's only weight, its last four bytes. Setting
  // it to 1 makes the convolution pass values through, leaving only the two conversions to test.
  std::memcpy(file.data() + file.size() - 4, &one, 4);
  const std::string q = workPath("quantised.kdnn");
  kdnntest::writeFile(q, file);
  kdnntest::Network net(q, 1, 1);
  const uint16_t in[6] = {100, 0, 65535, 101, 200, 50};
  const auto raw = net.run({in})[0];
  int16_t out[6];
  std::memcpy(out, raw.data(), sizeof(out));
  // real = (q - 100) / 2; stored = real / 0.25 - 8, rounded and saturated
  const int16_t want[6] = {-8, -208, 32767, -6, 192, -108};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

// A process that never switches recording on keeps no call log, however many
// calls it makes; failure injection works either way.
TEST(KdnnCallLog, RecordsOnlyWhileSwitchedOn) {
  kdnnHostReset();
  kdnnHostRecordCalls(0);
  kdnn_net net = kdnnNetCreate();
  for (int i = 0; i < 100; ++i) kdnnNetSetPriority(net, i);
  EXPECT_EQ(kdnnHostCallCount(), -1);  // reading while off says so rather than 0
  EXPECT_EQ(kdnnHostCountCalls("kdnnNetSetPriority"), -1);
  // Armed after a hundred calls of the same entry, it strikes the very next one, so the count
  // starts at arming.
  kdnnHostFailCall("kdnnNetSetPriority", 1, 9);
  EXPECT_EQ(kdnnNetSetPriority(net, 1), 9);

  kdnnHostRecordCalls(1);
  // The log starts empty: the calls made while recording was off are not added afterwards.
  EXPECT_EQ(kdnnHostCallCount(), 0);
  kdnnNetSetPriority(net, 2);
  EXPECT_EQ(kdnnHostCountCalls("kdnnNetSetPriority"), 1);
  kdnnHostRecordCalls(0);
  kdnnNetDestroy(net);
  // Reading needs the switch on. The entry from before is still there, and the destroy made in
  // between is missing, so the count is 1.
  kdnnHostRecordCalls(1);
  ASSERT_EQ(kdnnHostCallCount(), 1);
  char call[64];
  kdnnHostGetCall(0, call, sizeof(call));
  std::ostringstream handle;
  handle << net;
  EXPECT_EQ(std::string(call), "kdnnNetSetPriority(" + handle.str() + ", 2)");
  kdnnHostReset();  // empties the log and leaves the switch on
  EXPECT_EQ(kdnnHostCallCount(), 0);
  EXPECT_NE(kdnnGetVersion(), nullptr);
  EXPECT_EQ(kdnnHostCountCalls("kdnnGetVersion"), 1);
  // The switch belongs to the whole process, so it is put back for the tests that follow.
  kdnnHostRecordCalls(0);
}

}  // namespace
