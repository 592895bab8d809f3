// The sample runner's scene file, shared by the scene-perception and
// text-detection host layers: "key=comma,separated,values" lines, '#' comments,
// named by the environment variable KEZO_SCENE_FILE.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kezo_host {

// Calls visit(key, value) for every key=value line; nothing without the variable.
template <typename Visit>
void forEachSceneEntry(Visit visit) {
  const char* path = std::getenv("KEZO_SCENE_FILE");
  if (path == nullptr) return;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) visit(line.substr(0, eq), line.substr(eq + 1));
  }
}

// The numbers of a comma-separated list.
template <typename T>
std::vector<T> parseList(const std::string& text) {
  std::vector<T> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(static_cast<T>(std::strtod(item.c_str(), nullptr)));
  }
  return out;
}

}  // namespace kezo_host
