/*
 * Keeps a sorted table of named values and renders it on request as one JSON-style object text.
 * The single instance starts with default entries, SetValue overwrites them as frames are
 * processed, and ToText formats the whole table into a buffer that the object owns and reuses.
 */
#include "kezo_prism_run_info.h"

#include <cstdlib>
#include <cstring>

PrismRunInfo* PrismRunInfo::GetInstance() {
  static PrismRunInfo instance;
  return &instance;
}

PrismRunInfo::PrismRunInfo() {
  SetValue("c_pr_model", "", true);
  SetValue("c_pr_skip_cause", "0", false);
  SetValue("c_pr_spe_model", "-1", true);
  SetValue("c_pr_spe_noterremoon_conf", "0", false);
  SetValue("c_pr_spe_openset_flag", "0", false);
  SetValue("c_pr_spe_opensetbin_flag", "0", false);
  SetValue("c_pr_spe_portrait_ratio", "0", false);
  SetValue("c_pr_spe_sun_conf", "0", false);
  SetValue("c_pr_spe_terremoon_conf", "0", false);
  SetValue("c_pr_spe_top5cls", "-1", true);
  SetValue("c_pr_spe_top5conf", "-1", true);
  SetValue("c_pr_spe_tourist_conf", "0", false);
  SetValue("c_pr_spe_water_ratio", "0", false);
  SetValue("c_pr_spe_word_conf", "0", false);
}

PrismRunInfo::~PrismRunInfo() {
  std::free(buffer_);
  buffer_ = nullptr;
  capacity_ = 0;
  entries_.clear();
}

void PrismRunInfo::SetValue(const std::string& key, const std::string& value, bool quoted) {
  RunInfoValue& entry = entries_[key];
  entry.value = value;
  entry.quoted = quoted;
}

void PrismRunInfo::ToText(char** text, int* length) {
  std::string out = "{\n";
  bool first = true;
  for (const auto& entry : entries_) {
    if (!first) out += ",\n";
    first = false;
    out += "    \"";
    out += entry.first;
    out += "\": ";
    // The flag decides only whether quotation marks are added; the value itself is copied
    // unchanged, so a quoted one must not contain a quotation mark.
    if (entry.second.quoted) {
      out += '"';
      out += entry.second.value;
      out += '"';
    } else {
      out += entry.second.value;
    }
  }
  out += "\n}";

  const size_t needed = out.size() + 1;
  if (buffer_ == nullptr || static_cast<size_t>(capacity_) < needed) {
    std::free(buffer_);
    buffer_ = static_cast<char*>(std::malloc(needed));
    // A failed allocation records capacity 0, so the next call tries again. The stored size
    // includes the terminating zero, which the reported length leaves out.
    capacity_ = buffer_ != nullptr ? static_cast<int32_t>(needed) : 0;
  }
  if (buffer_ == nullptr) {
    *text = nullptr;
    *length = 0;
    return;
  }
  std::memcpy(buffer_, out.c_str(), needed);
  *text = buffer_;
  *length = static_cast<int>(out.size());
}
