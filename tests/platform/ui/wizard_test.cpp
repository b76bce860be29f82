// Wizard and progress pages through the scripted backend: answers, options, refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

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

// Each row runs the whole round trip: one script line goes in, one page is shown, then both the
// returned result and the transcript record are checked. The environment variables are set before
// the page call because they choose the scripted backend and name its two files.
TEST_P(WizardPage, AnswersAsScripted) {
  const PageCase& c = GetParam();
  auto dir = testsupport::freshDir("wizard");
  // The script holds one JSON answer per line, so the row's answer gets a closing newline.
  testsupport::writeFile(dir / "script", std::string(c.answer) + "\n");
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", (dir / "script").string().c_str(), 1);
  setenv("BIDHAVEN_UI_TRANSCRIPT", (dir / "transcript").string().c_str(), 1);
  ui::WizardPageOptions page;
  page.heading = "Welcome";
  // The position in this list is what the result reports. An accept without a "choice" gives
  // "Repair", index 0, while "REMOVE" matches "Remove" regardless of letter case and gives index
  // 1. "Modify" matches neither, so the page fails instead of falling back to the first option.
  page.choices = {"Repair", "Remove"};
  page.cancellable = c.cancellable;
  auto r = ui::ShowWizardPage(page);
  EXPECT_EQ(r.status, c.status) << r.error;
  // The choice means something only after an accepted page, so the 0 in the failed and cancelled
  // rows is never compared.
  if (c.status == ui::Status::Chosen) {
    EXPECT_EQ(r.choice, c.choice);
  }
  // The whole transcript is parsed as a single JSON value. A second record would make the parse
  // throw, so this also proves that one page writes exactly one record.
  auto shown = nlohmann::json::parse(testsupport::readFile(dir / "transcript"));
  EXPECT_EQ(shown["dialog"], "page");
  EXPECT_EQ(shown["preselected"], "Repair");
  // A refused answer still leaves a record of the page, and only then does it carry an "error"
  // key.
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
  // The script is empty on purpose: a progress page that tried to read an answer would find none.
  testsupport::writeFile(dir / "script", "");
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", (dir / "script").string().c_str(), 1);
  setenv("BIDHAVEN_UI_TRANSCRIPT", (dir / "transcript").string().c_str(), 1);
  ui::WizardPageOptions page;
  page.heading = "Installing";
  bool recordedFirst = false;
  ASSERT_TRUE(ui::RunWithProgressPage(page, [&](ui::ProgressReport& report) {
    // The file is checked inside the callback, since after the call it would exist whichever came
    // first, the record or the work.
    recordedFirst = std::filesystem::exists(dir / "transcript");
    report.report(0.1, "Unpacking");
    report.report(0.4, "Unpacking");  // the same step is written once
    report.report(0.9, "Registering");
  }));
  EXPECT_TRUE(recordedFirst);
  std::vector<std::string> shown;
  std::istringstream lines(testsupport::readFile(dir / "transcript"));
  for (std::string line; std::getline(lines, line);) {
    auto r = nlohmann::json::parse(line);
    // The opening record has no "step" and becomes just "progress". A step record becomes, for
    // example, "progress-step Unpacking".
    shown.push_back(r["dialog"].get<std::string>() + (r.contains("step") ? " " + r["step"].get<std::string>() : ""));
  }
  // One page and three reports give three entries, because the report at 0.4 repeats the step text
  // of the one at 0.1.
  EXPECT_EQ(shown, (std::vector<std::string>{"progress", "progress-step Unpacking", "progress-step Registering"}));
  // Without any user interface the page fails and the work does not run.
  setenv("BIDHAVEN_UI", "none", 1);
  bool ran = false;
  EXPECT_FALSE(ui::RunWithProgressPage(page, [&](ui::ProgressReport&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// The pages of one wizard go to one window until it ends; Back is an answer only where the
// page offers it; a Cancel that the user takes back at the question stays on the page.
TEST(Wizard, PagesShareOneWindowGoBackAndAskBeforeCancelling) {
  auto dir = testsupport::freshDir("wizard-window");
  // Six answers serve five page calls. The third call uses two lines: the cancel withdrawn by
  // "confirm":false, and the accept that follows it. Adding or removing a line shifts the answers
  // of all later pages.
  testsupport::writeFile(dir / "script", std::string(R"({"dialog":"page","answer":"accept"})") + "\n" +
                                             R"({"dialog":"page","answer":"back"})" + "\n" +
                                             R"({"dialog":"page","cancel":true,"confirm":false})" + "\n" +
                                             R"({"dialog":"page","answer":"accept"})" + "\n" +
                                             R"({"dialog":"page","answer":"back"})" + "\n" +
                                             R"({"dialog":"page","cancel":true})" + "\n");
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", (dir / "script").string().c_str(), 1);
  setenv("BIDHAVEN_UI_TRANSCRIPT", (dir / "transcript").string().c_str(), 1);
  ui::WizardPageOptions welcome, confirm;
  welcome.heading = "Welcome";
  welcome.cancelQuestion = "Are you sure you want to cancel?";
  // The copy carries the cancel question over, so the second page differs only in its heading and
  // in offering Back.
  confirm = welcome;
  confirm.heading = "Ready";
  confirm.backAllowed = true;

  EXPECT_EQ(ui::ShowWizardPage(welcome).status, ui::Status::Chosen);
  auto r = ui::ShowWizardPage(confirm);
  EXPECT_EQ(r.status, ui::Status::Chosen);
  // Back comes with the status Chosen, so a caller has to look at this flag as well as the status
  // to tell it from a plain accept.
  EXPECT_TRUE(r.back);
  r = ui::ShowWizardPage(welcome);  // cancel, "no", then accept: still the same page
  EXPECT_EQ(r.status, ui::Status::Chosen) << r.error;
  EXPECT_FALSE(r.back);
  // This call is the only thing that separates the two windows checked below: three pages come
  // before it and two after it.
  ui::EndWizard();
  r = ui::ShowWizardPage(welcome);  // Back where the page has none is a broken script
  EXPECT_EQ(r.status, ui::Status::Failed);
  EXPECT_EQ(ui::ShowWizardPage(welcome).status, ui::Status::Cancelled);  // "yes" when not said

  std::vector<nlohmann::json> shown;
  std::istringstream lines(testsupport::readFile(dir / "transcript"));
  for (std::string line; std::getline(lines, line);) shown.push_back(nlohmann::json::parse(line));
  // This stops the test on a wrong count, because the checks below index the records directly.
  ASSERT_EQ(shown.size(), 5u);
  std::vector<int> windows;
  for (const auto& s : shown) windows.push_back(s["window"].get<int>());
  EXPECT_EQ(windows[0], windows[1]);
  EXPECT_EQ(windows[1], windows[2]);
  EXPECT_NE(windows[3], windows[2]) << "a new wizard gets a new window";
  // The fourth page failed, yet the fifth is still in its window: a failed page does not end the
  // wizard.
  EXPECT_EQ(windows[3], windows[4]);
  EXPECT_EQ(shown[1]["answer"], "back");
  // Answers to the cancel question are collected in the record of the page that asked. The
  // withdrawn cancel therefore shows up as "no" next to that page's final "accept", not as a
  // record of its own.
  EXPECT_EQ(shown[2]["cancelAnswers"], nlohmann::json({"no"}));
  EXPECT_EQ(shown[2]["answer"], "accept");
  EXPECT_EQ(shown[4]["cancelAnswers"], nlohmann::json({"yes"}));
  EXPECT_EQ(shown[4]["cancelQuestion"], "Are you sure you want to cancel?");
}

}  // namespace
