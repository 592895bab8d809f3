// Writes the seed models of the model loader's fuzz target into a folder:
// small files that between them use every layer kind and option the loader
// knows, so that mutation starts from each of them.
#include <cstdio>
#include <string>

#include "kdnn_test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  using kdnntest::boundary;
  kdnntest::ModelBuilder b;
  b.input("in", 4);
  b.conv("a", "in", 4, 8, 3, {{"dilation_rate", {2, 2}}, {"activation", "relu"}});
  b.add("LeakyReLU", "l", {"a"}, {{"alpha", 0.2}});
  b.add("SpaceToDepth", "s", {"l"}, {{"block_size", 2}});
  b.add("DepthToSpace", "d", {"s"}, {{"block_size", 2}});
  b.add("UpSampling2D", "u", {"d"}, {{"size", {2, 2}}, {"interpolation", "bilinear"}});
  b.add("AveragePooling2D", "p", {"u"}, {{"pool_size", {2, 2}}, {"padding", "valid"}});
  b.add("Concatenate", "cat", {"p", "a"}, {{"axis", 3}});
  b.add("GlobalAveragePooling2D", "g", {"cat"}, nlohmann::json::object());
  b.add("Multiply", "m", {"cat", "g"}, nlohmann::json::object());
  b.add("Add", "sum", {"m", "cat"}, nlohmann::json::object());
  b.add("Activation", "t", {"sum"}, {{"activation", "tanh"}});
  b.add("ReLU", "r", {"t"}, nlohmann::json::object());
  b.conv("out", "r", 16, 3, 3, {{"padding", "valid"}, {"strides", {1, 1}}, {"activation", "sigmoid"}});
  const struct {
    const char* name;
    int inType, outType;
  } variants[] = {{"layers_f32.kdnn", 8, 8}, {"layers_u16_s16.kdnn", 4, 3}};
  for (const auto& v : variants) {
    kdnntest::writeFile(dir + "/" + v.name, b.pack({boundary("in", 8, 8, 4, v.inType, 1.f / 4096, v.inType == 4 ? 32768 : 0)},
                                                   {boundary("out", 6, 6, 3, v.outType, 1.f / 8192),
                                                    boundary("g", 1, 1, 16)}));
  }
  return 0;
}
