// The dialog steps of the draft, attachment and certificate operations, answered by the
// platform's scripted dialogs; the transcript shows what each dialog was asked to be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "Pki/PkiUtils.h"
#include "WebPagePlugin/drafts/DraftDialogs.h"
#include "platform/win/locations.h"
#include "dialog_script.h"
#include "test_support.h"
#include "testcerts.h"

using namespace Kel::Bidhaven;
using namespace Kel::Bidhaven::WebPagePlugin;
namespace cs = platform::certstore;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Answers the draft, attachment and certificate dialogs from a script and checks both what the
// functions return and what each dialog was asked to show. A test prepares its files and calls
// script(), which writes the answers and points the dialog backend at them through environment
// variables. It then calls the functions under test and reads transcript(). Answers are used up in
// order, so the script lines must follow the order of the calls. The certificate test scripts its
// picker through the dialogscript helpers instead.
class DraftDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::freshDir("drafts");
    // Remembered folders outlast a single call, so without this reset a folder used by an earlier
    // test in the same process would show up in this one.
    ForgetDialogFolders();
  }

  // Answers the next dialogs with these script lines ("{dir}" stands for the test folder).
  void script(const std::vector<std::string>& lines) {
    std::string text;
    for (std::string line : lines) {
      // Each search starts again at the front, so the loop ends only because the folder's path
      // does not itself contain {dir}. The path is pasted into JSON unescaped and must hold no
      // quotes or backslashes.
      for (size_t p; (p = line.find("{dir}")) != std::string::npos;) line.replace(p, 5, dir_.string());
      text += line + "\n";
    }
    // A new name each time: the backend goes on where it was in a script it has seen.
    static int scripts = 0;
    // Script and transcript lie beside the test folder, not in it, so that a test can check the
    // folder's exact contents.
    fs::path file = dir_.parent_path() / ("script" + std::to_string(++scripts) + ".jsonl");
    testsupport::writeFile(file, text);
    transcript_ = dir_.string() + ".transcript.jsonl";
    // The last argument 1 replaces the values left by an earlier script() call; nothing unsets
    // them between tests.
    setenv("BIDHAVEN_UI", "scripted", 1);
    setenv("BIDHAVEN_UI_SCRIPT", file.c_str(), 1);
    setenv("BIDHAVEN_UI_TRANSCRIPT", transcript_.c_str(), 1);
  }

  // Gives one JSON object per dialog, in the order shown. A transcript that was never written
  // counts as no dialogs, while a malformed line throws and fails the test.
  std::vector<json> transcript() const {
    std::vector<json> out;
    if (!fs::exists(transcript_)) return out;
    std::istringstream lines(testsupport::readFile(transcript_));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  fs::path dir_, transcript_;
};

// Four Hebrew letters of two UTF-8 bytes each, so a save or load in another encoding would change
// the text.
const std::string kDraft = "{\"Comment\":\"\xD7\x9E\xD7\x9B\xD7\xA8\xD7\x96\"}";

TEST_F(DraftDialogTest, SaveAndLoadThroughTheirDialogs) {
  // The save answer has no extension and relies on the dialog's default one: "offer" becomes
  // offer.tender. The open dialog has no default extension, so its answer spells the name out.
  script({R"({"dialog":"file-save","answer":"{dir}/offer"})", R"({"dialog":"file-open","answer":"{dir}/offer.tender"})"});
  EXPECT_EQ(SaveDraftWithDialog(kDraft), (dir_ / "offer.tender").string());
  EXPECT_EQ(testsupport::readFile(dir_ / "offer.tender"), "\xEF\xBB\xBF" + kDraft);
  EXPECT_EQ(LoadProposalWithDialog(), kDraft);

  auto t = transcript();
  // Must stop the test on a mismatch, because t[0] and t[1] are read below without a bounds check.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["dialog"], "file-save");
  EXPECT_EQ(t[0]["title"], "Save a Tender Draft");
  EXPECT_EQ(t[0]["filter"], "Tender Files (*.tender)|*.tender|All Files (*.*)|*.*");
  EXPECT_EQ(t[0]["defaultExtension"], "tender");
  EXPECT_EQ(t[0]["overwritePrompt"], true);
  EXPECT_EQ(t[1]["dialog"], "file-open");
  EXPECT_EQ(t[1]["title"], "Load a Saved Tender Draft");
  EXPECT_EQ(t[1]["filter"], t[0]["filter"]);
  EXPECT_EQ(t[1]["mustExist"], true);
  EXPECT_EQ(t[1]["defaultExtension"], "");
}

// Each kind of file has its own remembered folder; the first dialog of a kind opens in the
// user's documents; a cancelled dialog changes nothing.
TEST_F(DraftDialogTest, DialogsOpenInTheFolderLastUsedForTheirKindOfFile) {
  fs::create_directories(dir_ / "drafts");
  fs::create_directories(dir_ / "papers");
  testsupport::writeFile(dir_ / "papers" / "price.pdf", "1");
  // In call order: a cancelled load, a save into drafts, an attachment from papers, a cancelled
  // load, a cancelled attachment and, after the reset, a cancelled load.
  script({R"({"dialog":"file-open","cancel":true})", R"({"dialog":"file-save","answer":"{dir}/drafts/offer"})",
          R"({"dialog":"file-open","answer":"{dir}/papers/price.pdf"})", R"({"dialog":"file-open","cancel":true})",
          R"({"dialog":"file-open","cancel":true})", R"({"dialog":"file-open","cancel":true})"});
  EXPECT_EQ(LoadProposalWithDialog(), std::nullopt);
  EXPECT_TRUE(SaveDraftWithDialog(kDraft));
  EXPECT_TRUE(OpenFileWithDialog("Attach", ""));
  EXPECT_EQ(LoadProposalWithDialog(), std::nullopt);
  EXPECT_EQ(OpenFileWithDialog("Attach", ""), std::nullopt);
  ForgetDialogFolders();
  EXPECT_EQ(LoadProposalWithDialog(), std::nullopt);

  const std::string docs = platform::userDocumentsDir().string();
  const std::string drafts = (dir_ / "drafts").string(), papers = (dir_ / "papers").string();
  std::vector<std::string> opened;
  for (const json& t : transcript()) opened.push_back(t["folder"]);
  // The first three open in the documents folder, since the cancelled load left nothing behind and
  // the save does not affect attachments. The next load opens in drafts, because saving and
  // loading share one folder, and the next attachment in papers. The reset brings back the
  // documents folder.
  EXPECT_EQ(opened, (std::vector<std::string>{docs, docs, docs, drafts, papers, docs}));
}

// The name becomes part of the GoogleTest test name, so it must be unique and hold only letters,
// digits and underscores. An empty suggested text means that no name is proposed.
struct NameCase {
  const char* name;
  Entities::Text draft;
  std::string suggested;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class SuggestedName : public ::testing::TestWithParam<NameCase> {};

TEST_P(SuggestedName, ComesFromTheTenderAndVendorTheDraftNames) {
  EXPECT_EQ(SuggestedDraftName(GetParam().draft), GetParam().suggested);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuggestedName,
    ::testing::Values(
        NameCase{"TenderAndVendor", R"({"Tender":{"Header":{"Id":12,"Name":"Road works"}},"Vendor":{"Name":"Acme Ltd"}})",
                 "Tender 12 - Road works - Acme Ltd.tender"},
        NameCase{"IdOnly", R"({"Tender":{"Header":{"Id":7}}})", "Tender 7.tender"},
        NameCase{"NameOnlyNonAscii", "{\"Tender\":{\"Header\":{\"Name\":\"\xD7\x9B\xD7\x91\xD7\x99\xD7\xA9\"}}}",
                 "\xD7\x9B\xD7\x91\xD7\x99\xD7\xA9.tender"},
        NameCase{"SeparatorsAndHiddenDot", R"({"Tender":{"Header":{"Id":0,"Name":"../a/b:c\u0001"}}})", "a b c.tender"},
        NameCase{"VendorWithoutTender", R"({"Vendor":{"Name":"Acme Ltd"}})", ""},
        NameCase{"NotAProposal", "just some text", ""},
        NameCase{"Null", std::nullopt, ""},
        NameCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DraftDialogTest, TheSaveDialogSuggestsTheDraftsName) {
  script({R"({"dialog":"file-save","cancel":true})"});
  EXPECT_EQ(SaveDraftWithDialog(R"({"Tender":{"Header":{"Id":12,"Name":"Road works"}}})"), std::nullopt);
  // The suggestion is recorded even though the dialog was cancelled. If no dialog was shown, at(0)
  // throws and the test fails cleanly.
  EXPECT_EQ(transcript().at(0)["suggestedName"], "Tender 12 - Road works.tender");
}

TEST_F(DraftDialogTest, DecliningTheOverwriteKeepsTheFile) {
  testsupport::writeFile(dir_ / "offer.tender", "old draft");
  // The answer names a file that exists, which brings up the overwrite question; "overwrite":false
  // answers it with no.
  script({R"({"dialog":"file-save","answer":"{dir}/offer.tender","overwrite":false})"});
  EXPECT_EQ(SaveDraftWithDialog(kDraft), std::nullopt);
  EXPECT_EQ(testsupport::readFile(dir_ / "offer.tender"), "old draft");
  EXPECT_EQ(transcript().at(0)["overwriteConfirmation"], "keep");
}

TEST_F(DraftDialogTest, CancelledDialogsGiveNull) {
  script({R"({"dialog":"file-open","cancel":true})", R"({"dialog":"file-save","cancel":true})",
          R"({"dialog":"file-open","cancel":true})"});
  EXPECT_EQ(LoadProposalWithDialog(), std::nullopt);
  EXPECT_EQ(SaveDraftWithDialog(kDraft), std::nullopt);
  EXPECT_EQ(OpenFileWithDialog("Attach", "All|*.*"), std::nullopt);
  // A cancelled save must not leave even an empty file behind.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DraftDialogTest, AChosenAttachmentComesBackAsItsRecord) {
  testsupport::writeFile(dir_ / "price.pdf", "12345");
  script({R"({"dialog":"file-open","answer":"{dir}/price.pdf"})", R"({"dialog":"file-open","answer":"{dir}/price.pdf"})"});
  // The five bytes written above give Size 5. The path is pasted in as it is, so it must need no
  // JSON escaping.
  const std::string expected = "{\"Path\":\"" + (dir_ / "price.pdf").string() + "\",\"Size\":5}";
  EXPECT_EQ(OpenFileWithDialog("Attach a price list", "PDF files|*.pdf"), expected);
  EXPECT_EQ(OpenFileWithDialog(std::nullopt, ""), expected);  // an empty filter shows every file
  auto t = transcript();
  EXPECT_EQ(t.at(0)["title"], "Attach a price list");
  EXPECT_EQ(t.at(0)["filter"], "PDF files|*.pdf");
  EXPECT_EQ(t.at(0)["mustExist"], true);
}

TEST_F(DraftDialogTest, AFilterWithoutABarFailsBeforeAnythingIsShown) {
  script({R"({"dialog":"file-open","answer":"{dir}/x"})"});
  // A filter pairs a description with a pattern, as in "PDF files|*.pdf"; this one has no bar and
  // so no pattern.
  EXPECT_THROW(OpenFileWithDialog("Attach", "PDF files"), DialogError);
}

TEST_F(DraftDialogTest, TheCertificatePickerGivesTheSerialNumberText) {
  testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm"));
  // A serial whose first octet has its high bit set is encoded with a leading 00.
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, testcerts::simpleCert("First", "1234"), {});
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, testcerts::simpleCert("Chosen", "A10FB2"), {});
  // The pick uses the serial's encoded form: A1 has its high bit set and gains the 00, while 12 in
  // the other certificate would not.
  dialogscript::pick("00A10FB2");
  EXPECT_EQ(SelectCertificateWithDialog(), "00A10FB2");
  dialogscript::cancelPick();
  EXPECT_EQ(SelectCertificateWithDialog(), std::nullopt);
  // Two entries show that the cancelled pick also reached the dialog. The search is on raw text,
  // so it depends on the transcript having no space after the colon.
  EXPECT_EQ(dialogscript::count(dialogscript::transcript(), "\"dialog\":\"certificate\""), 2u);
}

}  // namespace
