// A path without a dot that leads to a folder. The engine names a model after
// the characters between its path's last separator and its first dot, so a
// dot in the folder that holds the checkout or the build would change the name
// a test expects; tests that check a name hand the engine this path instead.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kezotest {

// A link to `target` in a fresh folder of the temporary folder (or of /tmp
// when that path holds a dot), removed at exit.
class DotFreeLink {
 public:
  explicit DotFreeLink(const std::string& target) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp != '\0' && std::strchr(tmp, '.') == nullptr ? tmp : "/tmp";
    std::string dir = base + "/kezo_models_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) fail("cannot create " + dir);
    dir_ = dir;
    path_ = dir + "/models";
    if (symlink(target.c_str(), path_.c_str()) != 0) fail("cannot link " + path_ + " to " + target);
  }
  ~DotFreeLink() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  DotFreeLink(const DotFreeLink&) = delete;
  DotFreeLink& operator=(const DotFreeLink&) = delete;
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
  }
  std::string dir_, path_;
};

// The dot-free path of `folder`, made once per process.
inline const std::string& DotFreePath(const std::string& folder) {
  static std::mutex lock;
  static std::map<std::string, DotFreeLink> links;
  std::lock_guard<std::mutex> hold(lock);
  return links.try_emplace(folder, folder).first->second.path();
}

}  // namespace kezotest
