// What a file dialog's answer must be on Windows beyond the shared rules: a full path has a
// drive and a root or names a share, and a name holds none of the characters Windows refuses.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/ui/internal.h"
#include "test_support.h"

using namespace platform::ui;

namespace {

struct WindowsNameCase {
  const char* name;
  std::string answer;  // "{dir}" stands for a folder that exists
  bool ok;
  const char* part;    // of the refusal, or of the final path
};

class WindowsNames : public ::testing::TestWithParam<WindowsNameCase> {};

TEST_P(WindowsNames, AreCheckedAsTheSystemChecksThem) {
  const WindowsNameCase& c = GetParam();
  const std::string dir = detail::utf8FromPath(testsupport::freshDir("names"));
  std::string answer = c.answer;
  for (size_t p = answer.find("{dir}"); p != std::string::npos; p = answer.find("{dir}")) answer.replace(p, 5, dir);
  FileDialogOptions o;
  o.kind = FileDialogKind::Save;
  o.defaultExtension = "tender";
  const detail::FileAnswerCheck check = detail::checkFileAnswer(o, answer);
  ASSERT_EQ(check.ok, c.ok) << check.refusal.text;
  const std::string& text = c.ok ? check.path : check.refusal.text;
  EXPECT_NE(text.find(c.part), std::string::npos) << text;
  if (!c.ok) {
    EXPECT_NE(check.refusal.code, static_cast<DWORD>(ERROR_SUCCESS));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsNames,
    ::testing::Values(
        WindowsNameCase{"forward_slashes_become_backslashes", "{dir}/sub/../draft", true, "\\draft.tender"},
        WindowsNameCase{"drive_relative_refused", "C:draft.tender", false, "not a full path"},
        WindowsNameCase{"root_relative_refused", "\\draft.tender", false, "not a full path"},
        WindowsNameCase{"angle_bracket_refused", "{dir}\\a<b.tender", false, "cannot contain"},
        WindowsNameCase{"colon_in_name_refused", "{dir}\\a:b.tender", false, "cannot contain"},
        WindowsNameCase{"question_mark_refused", "{dir}\\what?.tender", false, "cannot contain"},
        WindowsNameCase{"share_is_a_full_path", "\\\\nosuchserver\\share\\draft", false,
                        "The folder \"\\\\nosuchserver\\share\" does not exist"},
        WindowsNameCase{"beyond_max_path_refused", "{dir}\\" + std::string(250, 'n'), false, "too long"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsPatterns, MatchWithoutCaseAndKeepStarDotStarForEveryName) {
  EXPECT_TRUE(detail::patternsMatch({"*.tender"}, "Offer.TENDER"));
  EXPECT_TRUE(detail::patternsMatch({"*.*"}, "README"));
  EXPECT_TRUE(detail::patternsMatch({"*.pdf", "*.doc?"}, "terms.docx"));
  EXPECT_FALSE(detail::patternsMatch({"*.tender"}, "offer.tender.bak"));
  EXPECT_FALSE(detail::patternsMatch({}, "offer.tender"));
}

}  // namespace
