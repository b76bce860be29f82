// Wizard and progress pages through the scripted backend: answers, options, refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/ui/ui.h"
#include "test_support.h"

namespace {

namespace ui = platform::ui;

struct PageCase {
  const char* name;
  const char* answer;
  bool cancellable;
  ui::Status status;
  size_t choice;
};

class WizardPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(WizardPage, AnswersAsScripted) {
  const PageCase& c = GetParam();
  auto dir = testsupport::freshDir("wizard");
  testsupport::writeFile(dir / "script", std::string(c.answer) + "\n");
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", (dir / "script").c_str(), 1);
  setenv("BIDHAVEN_UI_TRANSCRIPT", (dir / "transcript").c_str(), 1);
  ui::WizardPageOptions page;
  page.heading = "Welcome";
  page.choices = {"Repair", "Remove"};
  page.cancellable = c.cancellable;
  auto r = ui::ShowWizardPage(page);
  EXPECT_EQ(r.status, c.status) << r.error;
  if (c.status == ui::Status::Chosen) {
    EXPECT_EQ(r.choice, c.choice);
  }
  auto shown = nlohmann::json::parse(testsupport::readFile(dir / "transcript"));
  EXPECT_EQ(shown["dialog"], "page");
  EXPECT_EQ(shown["preselected"], "Repair");
  EXPECT_EQ(shown.contains("error"), c.status == ui::Status::Failed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WizardPage,
    ::testing::Values(PageCase{"Preselected", R"({"dialog":"page","answer":"accept"})", true, ui::Status::Chosen, 0},
                      PageCase{"OptionInOtherCase", R"({"dialog":"page","answer":"accept","choice":"REMOVE"})", true,
                               ui::Status::Chosen, 1},
                      PageCase{"OptionNotOffered", R"({"dialog":"page","answer":"accept","choice":"Modify"})", true,
                               ui::Status::Failed, 0},
                      PageCase{"Cancelled", R"({"dialog":"page","cancel":true})", true, ui::Status::Cancelled, 0},
                      PageCase{"CancelRefusedWhereNotOffered", R"({"dialog":"page","cancel":true})", false,
                               ui::Status::Failed, 0},
                      PageCase{"AnswerForAnotherDialog", R"({"dialog":"message","answer":"ok"})", true,
                               ui::Status::Failed, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressPage, RunsTheWorkAfterRecordingThePageAndTakesNoAnswer) {
  auto dir = testsupport::freshDir("progress");
  testsupport::writeFile(dir / "script", "");
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", (dir / "script").c_str(), 1);
  setenv("BIDHAVEN_UI_TRANSCRIPT", (dir / "transcript").c_str(), 1);
  ui::WizardPageOptions page;
  page.heading = "Installing";
  bool recordedFirst = false;
  ASSERT_TRUE(ui::RunWithProgressPage(page, [&] { recordedFirst = std::filesystem::exists(dir / "transcript"); }));
  EXPECT_TRUE(recordedFirst);
  EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(dir / "transcript"))["dialog"], "progress");
  // Without any user interface the page fails and the work does not run.
  setenv("BIDHAVEN_UI", "none", 1);
  bool ran = false;
  EXPECT_FALSE(ui::RunWithProgressPage(page, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
