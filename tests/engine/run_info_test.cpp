// The run-info table: defaults, insert-or-assign with its quoting, and the text
// buffer that grows with the text.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kezo_prism_run_info.h"

namespace {

// ToText hands out a pointer to text that a later call may overwrite, so the bytes are copied into
// the returned string at once. The optional `buffer` receives the raw pointer for comparing
// addresses and is not for keeping or freeing. The length starts at -1, which cannot match strlen
// if ToText leaves it unset.
std::string Build(PrismRunInfo* info, char** buffer = nullptr) {
  char* text = nullptr;
  int length = -1;
  info->ToText(&text, &length);
  if (buffer != nullptr) *buffer = text;
  EXPECT_NE(text, nullptr);
  EXPECT_EQ(static_cast<size_t>(length), std::strlen(text));
  return std::string(text, static_cast<size_t>(length));
}

TEST(RunInfoTest, DefaultsInKeyOrder) {
  // The table is one object for the whole process, so this test holds only while no entry has been
  // changed. The tests below therefore put back the defaults they overwrite.
  PrismRunInfo* info = PrismRunInfo::GetInstance();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info, PrismRunInfo::GetInstance());
  const std::string text = Build(info);
  EXPECT_EQ(text,
            "{\n"
            "    \"c_pr_model\": \"\",\n"
            "    \"c_pr_skip_cause\": 0,\n"
            "    \"c_pr_spe_model\": \"-1\",\n"
            "    \"c_pr_spe_noterremoon_conf\": 0,\n"
            "    \"c_pr_spe_openset_flag\": 0,\n"
            "    \"c_pr_spe_opensetbin_flag\": 0,\n"
            "    \"c_pr_spe_portrait_ratio\": 0,\n"
            "    \"c_pr_spe_sun_conf\": 0,\n"
            "    \"c_pr_spe_terremoon_conf\": 0,\n"
            "    \"c_pr_spe_top5cls\": \"-1\",\n"
            "    \"c_pr_spe_top5conf\": \"-1\",\n"
            "    \"c_pr_spe_tourist_conf\": 0,\n"
            "    \"c_pr_spe_water_ratio\": 0,\n"
            "    \"c_pr_spe_word_conf\": 0\n"
            "}");
  EXPECT_EQ(info->entries().size(), 14u);
}

TEST(RunInfoTest, SetValueReplacesValueAndQuoting) {
  PrismRunInfo* info = PrismRunInfo::GetInstance();
  info->SetValue("c_pr_skip_cause", "7", false);
  EXPECT_NE(Build(info).find("\n    \"c_pr_skip_cause\": 7,\n"), std::string::npos);
  // Key and value stay the same and only the last argument changes, so the quotes must come from
  // that flag and must replace the earlier choice.
  info->SetValue("c_pr_skip_cause", "7", true);
  EXPECT_NE(Build(info).find("\n    \"c_pr_skip_cause\": \"7\",\n"), std::string::npos);
  info->SetValue("c_pr_skip_cause", "0", false);
  // Values are not escaped.
  info->SetValue("c_pr_model", "a\"b", true);
  EXPECT_NE(Build(info).find("\"c_pr_model\": \"a\"b\","), std::string::npos);
  info->SetValue("c_pr_model", "", true);
}

TEST(RunInfoTest, BufferGrowsForLongerTextsAndIsReusedOtherwise) {
  PrismRunInfo* info = PrismRunInfo::GetInstance();
  info->SetValue("c_pr_model", "m", true);
  char* first = nullptr;
  const std::string shortText = Build(info, &first);
  info->SetValue("c_pr_model", std::string(4096, 'x'), true);
  char* second = nullptr;
  const std::string longText = Build(info, &second);
  // The model value grows from 1 character to 4096 and nothing else changes, hence 4096 - 1 = 4095
  // more.
  EXPECT_EQ(longText.size(), shortText.size() + 4095);
  EXPECT_NE(longText.find(std::string(4096, 'x')), std::string::npos);
  info->SetValue("c_pr_model", "m", true);
  char* third = nullptr;
  EXPECT_EQ(Build(info, &third), shortText);
  // Going back to the short text must keep the enlarged buffer: the address stays that of the long
  // text, while the content and length are the short ones again.
  EXPECT_EQ(third, second);
  info->SetValue("c_pr_model", "", true);
}

}  // namespace
