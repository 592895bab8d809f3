// Hostile model files. Each is loaded through kdnnNetLoadModelFromPath in a
// child process of its own, which holds no OpenCL driver (whose signal
// handlers could hide a fault) and has little address space to spare: a
// signal, an escaping exception, a wait that never ends or a runaway
// allocation shows as that child's death, and every file must end in its
// status and log line instead.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kdnn_test_support.h"
#include "kezo_log.h"

#if defined(__SANITIZE_ADDRESS__)
#define KEZO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEZO_ASAN 1
#endif
#endif

namespace {
using kdnntest::boundary;
using kdnntest::ModelBuilder;
using nlohmann::json;

// Address space a child may add to what it holds at the fork.
constexpr uint64_t kHeadroom = uint64_t{1} << 29;

std::string workPath(const std::string& name) { return std::string(KEZO_TEST_WORK_DIR) + "/hostile_" + name; }

struct Outcome {
  bool exited = false;  // the child ended normally, having written its status
  int signal = 0;
  bool hung = false;
  std::string exception;
  int status = -1;
  std::vector<std::string> lines;
  std::string describe() const {
    if (hung) return "the load never returned";
    if (signal != 0) return std::string("the child died of signal ") + strsignal(signal);
    if (!exception.empty()) return "an exception left the entry point: " + exception;
    if (!exited) return "the child ended without a status";
    return "status " + std::to_string(status);
  }
};

int g_pipe = -1;

void writeAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(g_pipe, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void toPipe(int, const char*, const char* text, void*) { writeAll(std::string("log ") + text + "\n"); }

uint64_t addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      uint64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// Loads `path` in a child; the child reports its log lines and the status.
Outcome loadAlone(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_pipe = fds[1];
    const uint64_t inUse = addressSpaceInUse();
    if (inUse != 0) {
      const rlimit limit{inUse + kHeadroom, inUse + kHeadroom};
      setrlimit(RLIMIT_AS, &limit);
    }
    kezoLogHostSetSink(&toPipe, nullptr);
    // The child never returns into the test: whatever happens ends it here.
    try {
      kdnn_net net = kdnnNetCreate();
      const int status = kdnnNetLoadModelFromPath(net, path.c_str());
      writeAll("status " + std::to_string(status) + "\n");
    } catch (const std::exception& e) {
      writeAll(std::string("exception ") + e.what() + "\n");
    } catch (...) {
      writeAll("exception of an unknown type\n");
    }
    _exit(0);
  }
  close(fds[1]);
  Outcome out;
  std::string text;
  // A generous bound for a load that should take milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      out.hung = true;
      kill(pid, SIGKILL);
      break;
    }
    char chunk[4096];
    const ssize_t n = read(fds[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fds[0]);
  int wait = 0;
  waitpid(pid, &wait, 0);
  if (WIFSIGNALED(wait)) out.signal = WTERMSIG(wait);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.rfind("log ", 0) == 0) out.lines.push_back(line.substr(4));
    if (line.rfind("exception ", 0) == 0) out.exception = line.substr(10);
    if (line.rfind("status ", 0) == 0) {
      out.status = std::stoi(line.substr(7));
      out.exited = !out.hung && WIFEXITED(wait);
    }
  }
  return out;
}

// Writes `bytes` as the work file `name`; its path.
std::string written(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = workPath(name);
  kdnntest::writeFile(path, bytes);
  return path;
}

void putLe(std::vector<uint8_t>* file, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*file)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t documentBytes(const std::vector<uint8_t>& file) {
  return file[8] | file[9] << 8 | file[10] << 16 | static_cast<uint32_t>(file[11]) << 24;
}

std::string documentOf(const std::vector<uint8_t>& file) {
  return std::string(file.begin() + 24, file.begin() + 24 + documentBytes(file));
}

// The file with `text` as its document; the weights stay as they were.
std::vector<uint8_t> withText(const std::vector<uint8_t>& file, const std::string& text) {
  const size_t weights = 24 + documentBytes(file);
  std::vector<uint8_t> out(24 + text.size() + (file.size() - weights));
  std::copy(file.begin(), file.begin() + 24, out.begin());
  putLe(&out, 8, text.size(), 4);
  std::copy(text.begin(), text.end(), out.begin() + 24);
  std::copy(file.begin() + weights, file.end(), out.begin() + 24 + text.size());
  return out;
}

std::vector<uint8_t> withDocument(const std::vector<uint8_t>& file, const std::function<void(json*)>& edit) {
  json doc = json::parse(documentOf(file));
  edit(&doc);
  return withText(file, doc.dump());
}

// A small model that loads: one convolution.
std::vector<uint8_t> goodModel() {
  ModelBuilder b;
  b.input("in", 3);
  b.conv("c", "in", 3, 4, 3);
  return b.pack({boundary("in", 8, 8, 3)}, {boundary("c", 8, 8, 4)});
}

// A model of `layers` after an input, whose weights are the builder's with
// the manifest entries `before` and `after` around them (entries only: they
// add no floats of their own to the file).
std::vector<uint8_t> withManifest(const ModelBuilder& b, const std::vector<kdnn::Boundary>& in,
                                  const std::vector<kdnn::Boundary>& out, const json& before, const json& after) {
  json doc = b.document();
  json& weights = doc["weightsManifest"][0]["weights"];
  json all = before;
  for (const json& w : weights) all.push_back(w);
  for (const json& w : after) all.push_back(w);
  weights = all;
  return kdnn::packModel(doc.dump(), b.weights(), in, out);
}

// A header that announces `floats` weights after `document`, on a sparse file
// of exactly that size: its bytes exist only as the file's length.
std::string sparseModel(const std::string& name, const std::string& document, uint64_t floats) {
  std::vector<uint8_t> head = kdnn::packModel(document, {}, {boundary("in", 1, 1, 1)}, {boundary("in", 1, 1, 1)});
  putLe(&head, 16, floats * 4, 8);
  const std::string path = written(name, head);
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(head.size() + floats * 4)), 0);
  return path;
}

struct Hostile {
  const char* name;
  std::function<std::string()> make;  // writes the file, gives the path to load
  int status;
  const char* line;
  bool plainAllocator = false;  // an allocation failure must reach the code as an exception
};

TEST(HostileModelFiles, EachEndsInItsStatusAndLine) {
  const Hostile cases[] = {
      {"a depth-to-space block whose area does not fit an int",
       [] {
         ModelBuilder b;
         b.input("in", 4);
         b.add("DepthToSpace", "d", {"in"}, {{"block_size", 65536}});
         return written("d2s.kdnn", b.pack({boundary("in", 8, 8, 4)}, {boundary("d", 8, 8, 4)}));
       },
       KDNN_STATUS_BAD_MODEL, "channels not a multiple of the block area"},
      {"an upsampling beyond the side bound, pooled back",
       [] {
         ModelBuilder b;
         b.input("in", 1);
         b.add("UpSampling2D", "u", {"in"}, {{"size", {65535, 1}}});
         b.add("AveragePooling2D", "p", {"u"}, {{"pool_size", {65535, 1}}});
         return written("upsample.kdnn", b.pack({boundary("in", 32768, 1, 1)}, {boundary("p", 32768, 1, 1)}));
       },
       KDNN_STATUS_BAD_MODEL, "layer u is 2147450880x1x1, beyond 65536 a side or 2147483648 elements"},
      {"space-to-depth channels beyond the side bound, rearranged back",
       [] {
         ModelBuilder b;
         b.input("in", 2);
         b.add("SpaceToDepth", "s", {"in"}, {{"block_size", 256}});
         b.add("DepthToSpace", "d", {"s"}, {{"block_size", 256}});
         return written("s2d.kdnn", b.pack({boundary("in", 256, 256, 2)}, {boundary("d", 256, 256, 2)}));
       },
       KDNN_STATUS_BAD_MODEL, "layer s is 1x1x131072, beyond"},
      {"a dilated kernel whose span does not fit an int",
       [] {
         ModelBuilder b;
         b.input("in", 1);
         b.conv("c", "in", 1, 1, 1, {{"kernel_size", {65536, 1}}, {"dilation_rate", {65536, 1}}, {"use_bias", false}});
         return written("span.kdnn", b.pack({boundary("in", 8, 1, 1)}, {boundary("c", 8, 1, 1)}));
       },
       KDNN_STATUS_BAD_MODEL, "layer c: the dilated kernel spans 4294901761, beyond 65536"},
      {"an input tensor beyond the element bound",
       [] {
         ModelBuilder b;
         b.input("in", 2);
         return written("input.kdnn", b.pack({boundary("in", 65536, 65536, 2)}, {boundary("in", 65536, 65536, 2)}));
       },
       KDNN_STATUS_BAD_MODEL, "layer in is 65536x65536x2, beyond"},
      {"weight counts that wrap past 2^64 to the file's count",
       [] {
         // 2^64 - 2^40 floats before the kernel and 2^40 after it: modulo
         // 2^64 the manifest holds exactly the kernel and bias.
         ModelBuilder b;
         b.input("in", 3);
         b.conv("c", "in", 3, 4, 3);
         const json before = json::array({{{"name", "pad"}, {"shape", {65536, 65536, 256, 4095, 4097}}, {"dtype", "float32"}}});
         const json after = json::array({{{"name", "rest"}, {"shape", {65536, 65536, 256}}, {"dtype", "float32"}}});
         return written("wrap.kdnn", withManifest(b, {boundary("in", 8, 8, 3)}, {boundary("c", 8, 8, 4)}, before, after));
       },
       KDNN_STATUS_BAD_MODEL, "does not match the manifest"},
      {"a type that is no int",
       [] {
         return written("type.kdnn", withDocument(goodModel(), [](json* d) { (*d)["outputs"][0]["type"] = 1e300; }));
       },
       KDNN_STATUS_BAD_MODEL, "bad type"},
      {"a document nested a million deep",
       [] {
         // Built as text: printing or copying such a value recurses once a level.
         const std::vector<uint8_t> f = goodModel();
         std::string text = documentOf(f);
         const size_t at = text.find("\"linear\"");
         EXPECT_NE(at, std::string::npos);
         const int depth = 1000000;
         text.replace(at, 8, std::string(depth, '[') + std::string(depth, ']'));
         return written("deep.kdnn", withText(f, text));
       },
       KDNN_STATUS_BAD_MODEL, "the document nests deeper than 64"},
      {"an endless device", [] { return std::string("/dev/zero"); }, KDNN_STATUS_BAD_MODEL,
       "cannot load model /dev/zero: not a regular file"},
      {"a FIFO with no writer",
       [] {
         const std::string path = workPath("fifo");
         unlink(path.c_str());
         EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
         return path;
       },
       KDNN_STATUS_BAD_MODEL, "not a regular file"},
      {"a sparse file announcing weights beyond the bound",
       [] { return sparseModel("sparse_huge.kdnn", "{}", (uint64_t{1} << 31) + 1); }, KDNN_STATUS_BAD_MODEL,
       "the weights hold 2147483649 floats, beyond 2147483648"},
      {"a sparse file whose weights do not fit the address space",
       [] {
         // 384 MiB of weights: read whole, their copy exceeds the child's headroom.
         ModelBuilder b;
         b.input("in", 1);
         json doc = b.document();
         doc["weightsManifest"][0]["weights"] = json::array({{{"name", "w"}, {"shape", {65536, 1536}}, {"dtype", "float32"}}});
         return sparseModel("sparse_big.kdnn", doc.dump(), uint64_t{65536} * 1536);
       },
       KDNN_STATUS_OUT_OF_MEMORY, "kdnnNetLoadModelFromPath: out of memory", true},
      {"an empty file", [] { return written("empty.kdnn", {}); }, KDNN_STATUS_BAD_MODEL, "not a kdnn model file"},
      {"a header alone",
       [] {
         std::vector<uint8_t> f = goodModel();
         f.resize(24);
         return written("header.kdnn", f);
       },
       KDNN_STATUS_BAD_MODEL, "truncated or padded model file (24 bytes)"},
      {"a cut inside the document",
       [] {
         std::vector<uint8_t> f = goodModel();
         f.resize(24 + documentBytes(f) / 2);
         return written("cut_document.kdnn", f);
       },
       KDNN_STATUS_BAD_MODEL, "truncated or padded"},
      {"a cut inside the weights",
       [] {
         std::vector<uint8_t> f = goodModel();
         f.resize(f.size() - 6);
         return written("cut_weights.kdnn", f);
       },
       KDNN_STATUS_BAD_MODEL, "truncated or padded"},
      {"a document longer than the file",
       [] {
         std::vector<uint8_t> f = goodModel();
         putLe(&f, 8, 0xFFFFFFFFu, 4);
         return written("long_document.kdnn", f);
       },
       KDNN_STATUS_BAD_MODEL, "truncated or padded"},
      {"weights of 2^64 - 4 bytes",
       [] {
         std::vector<uint8_t> f = goodModel();
         putLe(&f, 16, ~uint64_t{3}, 8);
         return written("long_weights.kdnn", f);
       },
       KDNN_STATUS_BAD_MODEL, "truncated or padded"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef KEZO_ASAN
    // AddressSanitizer's allocator ends the process on a failed allocation
    // rather than throwing.
    if (c.plainAllocator) continue;
#endif
    const Outcome out = loadAlone(c.make());
    EXPECT_TRUE(out.exited) << out.describe();
    if (!out.exited) continue;
    EXPECT_EQ(out.status, c.status);
    bool found = false;
    for (const std::string& line : out.lines) found = found || line.find(c.line) != std::string::npos;
    EXPECT_TRUE(found) << "no line holds \"" << c.line << "\"; the lines:\n"
                       << ::testing::PrintToString(out.lines);
  }
  // The same machinery loads a sound model.
  const Outcome out = loadAlone(written("good.kdnn", goodModel()));
  ASSERT_TRUE(out.exited) << out.describe();
  EXPECT_EQ(out.status, KDNN_STATUS_OK);
}

}  // namespace
