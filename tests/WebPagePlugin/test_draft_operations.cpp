// The draft, attachment and certificate-choice methods of the helper as the plug-ins call them:
// by name through IDispatch on the page thread, with scripted dialogs and the real log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "WebPagePlugin/Settings.h"
#include "helper_fixture.h"
#include "platform/certstore/certstore.h"
#include "test_support.h"
#include "testcerts.h"

using namespace helpertest;
using ::testing::HasSubstr;
namespace cs = platform::certstore;
namespace fs = std::filesystem;

namespace {

// One script line answers one message box, so a test passes kOk once for each box it expects, at
// the box's place among the other dialogs.
const std::string kOk = R"({"dialog":"message","answer":"ok"})";
// The Hebrew letters take two bytes each in UTF-8 and the check mark three, so a comparison with
// this text also catches a wrong encoding on the way to the file or back.
const std::string kDraft = "{\"Comment\":\"\xD7\x9E\xD7\x9B\xD7\xA8\xD7\x96 \xE2\x9C\x93\"}";

// Text arguments in declared order (null for nullopt).
std::vector<platform::com::UniqueVariant> texts(const std::vector<std::optional<std::string>>& values) {
  std::vector<platform::com::UniqueVariant> out;
  // A nullopt reaches Arg as it is, which keeps a null argument apart from an empty string; the
  // tests for null text and null attachment lists depend on that difference.
  for (const auto& v : values) out.push_back(Arg(v));
  return out;
}

// Script lines, one per dialog in the order they will be shown.
std::string lines(const std::vector<std::string>& answers) {
  std::string out;
  // The last answer gets its newline too. An answer must not contain a line break itself, because
  // one line stands for one dialog.
  for (const auto& a : answers) out += a + "\n";
  return out;
}

// The default page is on localhost, which is enough for the draft and attachment tests. The
// certificate tests pass their own location, since there it decides whether a picker appears.
HarnessOptions scripted(const std::vector<std::string>& answers, std::string location = "http://localhost:8080/tender") {
  HarnessOptions o;
  o.location = std::move(location);
  // Zero here leaves the message boxes to the script, so their answers keep their order among the
  // file and certificate dialogs.
  o.messageBoxAnswers = 0;
  o.extraDialogScript = lines(answers);
  return o;
}

// The kinds of every dialog shown so far ("message", "file-open", "certificate", ...).
std::vector<std::string> dialogsShown() {
  std::vector<std::string> kinds;
  // No transcript file means no dialog so far. Tests that expect silence rely on getting an empty
  // list here instead of a read error.
  if (!fs::exists(HelperHarness::TranscriptPath())) return kinds;
  std::istringstream in(testsupport::readFile(HelperHarness::TranscriptPath()));
  for (std::string line; std::getline(in, line);) {
    // A record without a "dialog" key still counts, as an empty kind. A line that is not valid
    // JSON throws and fails the test.
    if (!line.empty()) kinds.push_back(nlohmann::json::parse(line).value("dialog", ""));
  }
  return kinds;
}

bool hasErrorRecord() {
  for (const auto& line : HelperHarness::LogLines()) {
    // The pattern takes in the blank before the level and the bracket after it, so the word Error
    // elsewhere in a message does not normally match.
    if (line.find(" Error [") != std::string::npos) return true;
  }
  return false;
}

// ---- Drafts ----

TEST(DraftOperations, SavedDraftLoadsBackAsTheSameText) {
  fs::path dir = testsupport::freshDir("drafts");
  // The save dialog answers "offer" without an extension, while the load opens "offer.tender": the
  // round trip works only if SaveDraft adds the extension and returns the completed path.
  HelperHarness h(scripted({R"({"dialog":"file-save","answer":")" + (dir / "offer").string() + R"("})",
                            R"({"dialog":"file-open","answer":")" + (dir / "offer.tender").string() + R"("})"}));
  ASSERT_EQ(h.createResult(), S_OK);
  CallResult saved = h.Call("SaveDraft", texts({kDraft}));
  EXPECT_EQ(saved.hr, S_OK);
  EXPECT_EQ(saved.text, (dir / "offer.tender").string());
  EXPECT_EQ(testsupport::readFile(dir / "offer.tender"), "\xEF\xBB\xBF" + kDraft);
  EXPECT_EQ(h.Call("LoadProposal").text, kDraft);
  EXPECT_TRUE(h.MessageBoxes().empty());
}

TEST(DraftOperations, NullTextSavesTheMarkAlone) {
  fs::path dir = testsupport::freshDir("drafts");
  HelperHarness h(scripted({R"({"dialog":"file-save","answer":")" + (dir / "empty.tender").string() + R"("})"}));
  EXPECT_EQ(h.Call("SaveDraft", texts({std::nullopt})).text, (dir / "empty.tender").string());
  EXPECT_EQ(testsupport::readFile(dir / "empty.tender"), "\xEF\xBB\xBF");
}

// Cancelling, or refusing to replace a file, is no failure: null, no message box, no record.
TEST(DraftOperations, CancelledDialogsGiveNullAndNoLogRecord) {
  fs::path dir = testsupport::freshDir("drafts");
  testsupport::writeFile(dir / "kept.tender", "old draft");
  // The answers stand in the same order as the calls below, one for each. The third picks an
  // existing file and declines to overwrite it, which must end like a cancel.
  HelperHarness h(scripted({R"({"dialog":"file-open","cancel":true})", R"({"dialog":"file-save","cancel":true})",
                            R"({"dialog":"file-save","answer":")" + (dir / "kept.tender").string() +
                                R"(","overwrite":false})",
                            R"({"dialog":"file-open","cancel":true})", R"({"dialog":"certificate","cancel":true})"}));
  ASSERT_EQ(h.createResult(), S_OK);
  struct Step {
    const char* method;
    std::vector<std::optional<std::string>> args;
  } calls[] = {{"LoadProposal", {}},
               {"SaveDraft", {kDraft}},
               {"SaveDraft", {kDraft}},
               {"OpenFileDialog", {"Attach", "All|*.*"}},
               {"SelectCertificate", {}}};
  for (const Step& c : calls) {
    CallResult r = h.Call(c.method, texts(c.args));
    EXPECT_EQ(r.hr, S_OK) << c.method;
    // Null arrives at the caller as VT_EMPTY together with S_OK, so a cancel cannot be told from a
    // failure by the result; only the message box and the log record differ.
    EXPECT_EQ(r.vt, VT_EMPTY) << c.method;
  }
  EXPECT_EQ(testsupport::readFile(dir / "kept.tender"), "old draft");
  EXPECT_TRUE(h.MessageBoxes().empty());
  EXPECT_FALSE(hasErrorRecord()) << HelperHarness::LogText();
}

TEST(DraftOperations, AFailedSaveIsReportedAndReturnsNull) {
  // A folder in which nobody, not even root, can create a file.
  HelperHarness h(scripted({R"({"dialog":"file-save","answer":"/proc/self/offer.tender"})", kOk}));
  CallResult r = h.Call("SaveDraft", texts({kDraft}));
  // The failure does not show in the HRESULT: the call succeeds with an empty result, and the user
  // learns the reason from the box.
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.vt, VT_EMPTY);
  auto boxes = h.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_THAT(boxes[0].text, ::testing::StartsWith("Failed on: SaveDraft\r\n"));
  EXPECT_EQ(boxes[0].caption, "Error on client component");
  EXPECT_TRUE(hasErrorRecord());
}

// Drafts past the DraftMaxMiB setting are refused through the methods' failure report: the
// load before reading the chosen file, the save before its dialog shows.
TEST(DraftOperations, DraftsPastTheSetLimitAreRefusedWithTheMessageBox) {
  fs::path dir = testsupport::freshDir("drafts");
  // The text alone is exactly 1 MiB, 1048576 bytes, and would fit. The three bytes of the mark
  // count as well, giving 1048579, so both the load and the save are past the limit.
  const std::string mib(1024 * 1024, 'm');
  testsupport::writeFile(dir / "big.tender", "\xEF\xBB\xBF" + mib);  // 3 bytes past 1 MiB
  const std::string open = R"({"dialog":"file-open","answer":")" + (dir / "big.tender").string() + R"("})";
  // There is no file-save answer, because SaveDraft must refuse before asking for a name. The last
  // file-open answer serves the second load, after the limit is raised.
  HelperHarness h(scripted({open, kOk, kOk, open}));
  ASSERT_EQ(h.createResult(), S_OK);
  // The settings change while the helper already exists, and the calls that follow must obey them;
  // the rewrite further down is picked up in the same way.
  testsupport::writeFile(HelperHarness::SettingsPath(), "TrustedDomain = tenders.example\nDraftMaxMiB = 1\n");
  EXPECT_EQ(h.Call("LoadProposal").vt, VT_EMPTY);
  EXPECT_EQ(h.Call("SaveDraft", texts({mib})).vt, VT_EMPTY);
  // 1048579 bytes round to 1.0 MiB, which would look like the limit itself, so the message gives
  // the exact byte count too.
  const std::string limit = "; a draft may be at most 1 MiB (setting DraftMaxMiB in Kel.Bidhaven.WebPagePlugin.settings).";
  auto boxes = h.MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "Failed on: LoadProposal\r\nThe draft \"" + (dir / "big.tender").string() +
                               "\" is 1.0 MiB (1048579 bytes)" + limit);
  EXPECT_EQ(boxes[1].text, "Failed on: SaveDraft\r\nThe draft is 1.0 MiB (1048579 bytes)" + limit);
  EXPECT_THAT(dialogsShown(), ::testing::ElementsAre("file-open", "message", "message"));  // no save dialog
  EXPECT_TRUE(hasErrorRecord());

  // At the default limit the same draft goes through.
  testsupport::writeFile(HelperHarness::SettingsPath(), "TrustedDomain = tenders.example\n");
  // The file now has no DraftMaxMiB line, so the default of 64 MiB applies.
  EXPECT_EQ(h.Call("LoadProposal").text, mib);
}

TEST(DraftSettings, TheDraftLimitIsAWholeNumberOfMiB) {
  const fs::path file = testsupport::freshDir("settings") / Kel::Bidhaven::WebPagePlugin::HelperSettings::FileName;
  struct Case {
    const char* value;
    // Zero can mark refusal because it is itself outside the accepted range of 1 to 1024.
    size_t mib;  // 0: refused
  } cases[] = {{"1", 1}, {"64", 64}, {" 1024 ", 1024}, {"0", 0}, {"1025", 0}, {"1.5", 0},
               {"-1", 0}, {"64M", 0}, {"", 0},          {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    // The value is written as given: blanks around 1024 are accepted, a fraction, sign or unit is
    // not, and the twenty nines, too large for 64 bits, must be refused and not wrap round to some
    // smaller number.
    testsupport::writeFile(file, std::string("DraftMaxMiB = ") + c.value + "\n");
    if (c.mib == 0) {
      try {
        Kel::Bidhaven::WebPagePlugin::HelperSettings::ReadFrom(file);
        ADD_FAILURE() << "accepted \"" << c.value << "\"";
      } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("DraftMaxMiB must be a whole number of MiB from 1 to 1024")) << c.value;
      }
    } else {
      EXPECT_EQ(Kel::Bidhaven::WebPagePlugin::HelperSettings::ReadFrom(file).DraftMaxMiB, c.mib) << c.value;
    }
  }
  // A missing line gives the default, unlike the empty value above, which is an error.
  testsupport::writeFile(file, "TrustedDomain = tenders.example\n");
  EXPECT_EQ(Kel::Bidhaven::WebPagePlugin::HelperSettings::ReadFrom(file).DraftMaxMiB, 64u);
}

// ---- Attachments ----

TEST(AttachmentOperations, SizesAndChosenFiles) {
  fs::path dir = testsupport::freshDir("files");
  testsupport::writeFile(dir / "price.pdf", "12345");
  // The single answer belongs to OpenFileDialog at the end; refreshing sizes shows no dialog.
  HelperHarness h(scripted({R"({"dialog":"file-open","answer":")" + (dir / "price.pdf").string() + R"("})"}));
  EXPECT_EQ(h.Call("UpdateAttachmentInfos", texts({"[]"})).text, "[]");
  const std::string path = (dir / "price.pdf").string(), gone = (dir / "gone.pdf").string();
  // Three outcomes in one call: the file of five bytes gets 5, while the missing file and the
  // folder both get -1 in place of the 3 sent in.
  EXPECT_EQ(h.Call("UpdateAttachmentInfos", texts({R"([{"Path":")" + path + R"(","Size":0},{"Path":")" + gone +
                                                    R"(","Size":3},{"Path":")" + dir.string() + R"(","Size":3}])"}))
                .text,
            R"([{"Path":")" + path + R"(","Size":5},{"Path":")" + gone + R"(","Size":-1},{"Path":")" + dir.string() +
                R"(","Size":-1}])");
  EXPECT_EQ(h.Call("OpenFileDialog", texts({"Attach a file", "PDF|*.pdf"})).text,
            R"({"Path":")" + path + R"(","Size":5})");
  EXPECT_TRUE(h.MessageBoxes().empty());
}

TEST(AttachmentOperations, FailuresShowTheMessageBoxAndGiveNull) {
  // Only message boxes are scripted, so the bad filter has to fail before a file dialog opens.
  HelperHarness h(scripted({kOk, kOk, kOk}));
  struct Case {
    const char* method;
    std::vector<std::optional<std::string>> args;
  } cases[] = {
      {"UpdateAttachmentInfos", {R"([{"Path":null,"Size":0}])"}},
      {"UpdateAttachmentInfos", {std::nullopt}},
      {"OpenFileDialog", {"Attach", "PDF files"}},  // a filter without a bar
  };
  for (const Case& c : cases) {
    CallResult r = h.Call(c.method, texts(c.args));
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.vt, VT_EMPTY) << c.method;
  }
  auto boxes = h.MessageBoxes();
  // One box for each failed call, in call order, so the box index matches the case index.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_THAT(boxes[0].text, ::testing::StartsWith("Failed on: UpdateAttachmentInfos\r\n"));
  EXPECT_THAT(boxes[2].text, ::testing::StartsWith("Failed on: OpenFileDialog\r\n"));
}

// ---- Certificate choice ----

class CertificateChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm"));
    // A serial whose first octet has its high bit set is encoded with a leading 00.
    cs::addCertificate("My", cs::StoreLocation::CurrentUser, testcerts::simpleCert("Other", "1234"), {});
    // A1 is 10100001 in binary, so its high bit is set and the serial reads 00A10FB2 in the tests;
    // 12 is 00010010 and needs no extra octet.
    cs::addCertificate("My", cs::StoreLocation::CurrentUser, testcerts::simpleCert("Chosen", "A10FB2"), {});
  }
};

TEST_F(CertificateChoice, AFilePageGetsThePickerAndTheSerialNumberText) {
  // The picker is answered by serial number, so with two certificates in the store the result
  // shows that the chosen one came back, leading 00 included.
  HelperHarness h(scripted({R"({"dialog":"certificate","serial":"00A10FB2"})"}, "file:///home/vendor/tenders/offer.html"));
  ASSERT_EQ(h.createResult(), S_OK);
  EXPECT_EQ(h.Call("SelectCertificate").text, "00A10FB2");
  EXPECT_THAT(dialogsShown(), ::testing::ElementsAre("certificate"));
}

TEST_F(CertificateChoice, APageOfTheTrustedSiteGetsNullWithoutAnyDialog) {
  // An answer for the picker is ready although none should open: if the page check let this page
  // through, the call would return a serial and the test would fail.
  HelperHarness h(scripted({R"({"dialog":"certificate","serial":"00A10FB2"})"}, "https://www.tenders.example/bid"));
  ASSERT_EQ(h.createResult(), S_OK);
  CallResult r = h.Call("SelectCertificate");
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.vt, VT_EMPTY);
  EXPECT_TRUE(dialogsShown().empty());
  EXPECT_FALSE(hasErrorRecord());
}

TEST_F(CertificateChoice, TheLocationIsReadAgainAtEachCall) {
  // One helper serves all the locations below. The only answer is for the box of the last call, as
  // the first two refusals must be silent.
  HelperHarness h(scripted({kOk}));  // accepted as a localhost page
  ASSERT_EQ(h.createResult(), S_OK);
  h.Page().Run([&] { h.Host().SetLocation("https://www.tenders.example/bid"); });
  EXPECT_EQ(h.Call("SelectCertificate").vt, VT_EMPTY);
  EXPECT_TRUE(dialogsShown().empty());
  // Another program of this machine, on a port the administrator did not list.
  h.Page().Run([&] { h.Host().SetLocation("http://127.0.0.1:9999/bid"); });
  EXPECT_EQ(h.Call("SelectCertificate").vt, VT_EMPTY);
  EXPECT_TRUE(dialogsShown().empty());
  h.Page().Run([&] { h.Host().SetLocation("not a url"); });
  EXPECT_EQ(h.Call("SelectCertificate").vt, VT_EMPTY);
  auto boxes = h.MessageBoxes();
  // A location that cannot be parsed is a failure and is reported, whereas a page that is merely
  // not allowed gets a quiet null. Exactly one box proves both.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_THAT(boxes[0].text, ::testing::StartsWith("Failed on: SelectCertificate\r\n"));
}

}  // namespace
