// Per-instance dump settings and the overlay values nodes record per frame.
#pragma once

#include <memory>
#include <string>

#include "common/kezo_image.h"

// Dump level bits.
constexpr int kDumpSegmentation = 1;
constexpr int kDumpTextDetection = 2;
constexpr int kDumpNodeImages = 4;

class KTalaWaterInfo {
 public:
  virtual ~KTalaWaterInfo() = default;
  virtual int setValue(int key, const void* value) = 0;
  virtual int drawText(KImage* image, int bits) = 0;
};

class KPrismWaterInfo : public KTalaWaterInfo {
 public:
  // Keys 1..7 point at a 32-bit value (a float for 5 and 6), key 8 at a text;
  // other keys are ignored. Returns 0.
  int setValue(int key, const void* value) override;
  // Stamps the overlay line onto the image.
  int drawText(KImage* image, int bits) override;
  // "id=%d, ft=%d, pt=%d, dz=%.1f, ui=%.1f, lux=%d, model=%s"
  std::string formatWaterText() const;

  int level = 4;
  int id = -1;
  int ft = -1;
  int pt = -1;
  int iso = -1;
  float dz = -1.0f;
  float ui = -1.0f;
  int lux = -1;
  std::string model = "SD";
};

// Draws `text` with the built-in 8x16 font, each glyph doubled to 16x32, from
// column 2*(width/16) and row 2*(height/16); the cells are clipped to the image.
int kezoDrawText(KPrismWaterInfo* info, const char* text, KImage* image, int bits);

class KPrismDumpInfo {
 public:
  KPrismDumpInfo();
  ~KPrismDumpInfo();
  KPrismDumpInfo(const KPrismDumpInfo&) = delete;
  KPrismDumpInfo& operator=(const KPrismDumpInfo&) = delete;

  int GetLevel() const { return level_; }
  const std::string& GetDir() const { return dir_; }
  const std::string& GetPrefix() const { return prefix_; }
  const std::string& GetName() const { return name_; }
  int IsDirSet() const { return dirSet_; }

  void SetName(const std::string& name) { name_ = name; }
  void SetPrefix(const std::string& prefix) { prefix_ = prefix; }
  // Replaces the directory and creates it (one level) when dumping is on.
  void SetDir(const std::string& dir);
  void CheckDir();
  void SetWaterValue(int key, void* value);
  KPrismWaterInfo* GetWaterInfo() const { return water_.get(); }

 private:
  int level_;
  int dirSet_ = 0;
  std::string dir_ = "/data/vendor/camera/dump/";
  std::string prefix_;
  std::string name_ = "KPrismDumpInfo";
  int logLevel_ = 4;
  std::shared_ptr<KPrismWaterInfo> water_;
};
