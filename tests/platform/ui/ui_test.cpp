// Dialogs without a screen: filter parsing, the rules of the file dialogs, the scripted backend
// (order, exhaustion, wrong answers, transcript) and the failure when no interface exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/internal.h"
#include "platform/ui/ui.h"
#include "test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace platform::ui;

namespace {

// The text alternates descriptions and pattern lists between vertical bars, so its four parts make
// two entries. The parser case "draft", both draft option builders and the transcript check share
// it; a change here must be matched by that case's expected entries.
const char* kDraftFilter = "Tender Files (*.tender)|*.tender|All Files (*.*)|*.*";

// Replaces every occurrence in one pass. The search resumes behind the inserted text, so a
// replacement that itself contains the searched text is not expanded again. The searched text must
// not be empty: an empty string is found at any position and the loop would never end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// ---- filter parsing ----

struct FilterCase {
  // Also becomes the last part of the generated test name, so it has to be unique and made of
  // letters, digits and underscores, as googletest demands.
  const char* name;
  const char* filter;
  bool ok;
  // Compared only when ok is true.
  std::vector<FilterEntry> entries;
  // A piece of the expected message, looked at only when ok is false; successful cases leave it
  // empty.
  const char* errorPart;
};

// googletest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of a dump of its bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterParse : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterParse, GivesEntriesOrAnError) {
  const FilterCase& c = GetParam();
  // Both outputs start with leftovers, so success also proves that the parser clears them. In the
  // "empty" case a parser that merely appended would leave one entry where none is expected.
  std::vector<FilterEntry> out{{"stale", {"x"}}};
  std::string error = "stale";
  ASSERT_EQ(parseFilter(c.filter, out, error), c.ok) << error;
  if (c.ok) {
    EXPECT_EQ(error, "");
    // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(out.size(), c.entries.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].description, c.entries[i].description);
      EXPECT_EQ(out[i].patterns, c.entries[i].patterns);
    }
  } else {
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    EXPECT_NE(error.find(c.filter), std::string::npos) << "the error names the filter: " << error;
  }
}

// A bar at the end still opens a part: "Text|*.txt|" counts as three parts, just like
// "Text|*.txt|All", and is refused as odd. A filter without any bar gets its own message rather
// than "odd number of parts (1)". In "*.png; *.JPG;;*.gif " the blanks around patterns are
// trimmed, the empty piece between the two semicolons is dropped, and the letter case is kept. An
// empty filter is valid and gives no entries, and an empty description is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterParse,
    ::testing::Values(
        FilterCase{"draft", kDraftFilter, true,
                   {{"Tender Files (*.tender)", {"*.tender"}}, {"All Files (*.*)", {"*.*"}}}, ""},
        FilterCase{"empty", "", true, {}, ""},
        FilterCase{"no_bar", "Tender Files (*.tender)", false, {}, "no vertical bar"},
        FilterCase{"odd_three", "Text|*.txt|All", false, {}, "odd number of parts (3)"},
        FilterCase{"trailing_bar", "Text|*.txt|", false, {}, "odd number of parts (3)"},
        FilterCase{"semicolons", "Images|*.png; *.JPG;;*.gif |Any|*", true,
                   {{"Images", {"*.png", "*.JPG", "*.gif"}}, {"Any", {"*"}}}, ""},
        FilterCase{"empty_description", "|*.txt", true, {{"", {"*.txt"}}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A name matches when at least one pattern of the list covers it.
TEST(FilterMatch, IgnoresCaseAndStarDotStarTakesEveryName) {
  using detail::patternsMatch;
  EXPECT_TRUE(patternsMatch({"*.tender"}, "Draft.TENDER"));
  // A pattern has to cover the whole name: ".tender" in the middle is not enough.
  EXPECT_FALSE(patternsMatch({"*.tender"}, "draft.tender.bak"));
  // Read literally, "*.*" would need a dot; here it has to accept names without one too.
  EXPECT_TRUE(patternsMatch({"*.*"}, "README"));
  EXPECT_TRUE(patternsMatch({"*.png", "*.jpg"}, "photo.JPG"));
  EXPECT_FALSE(patternsMatch({"*.png", "*.jpg"}, "photo.gif"));
  // An empty list matches nothing, so a caller that means "no filter" has to handle that case
  // before matching.
  EXPECT_FALSE(patternsMatch({}, "anything"));
}

// The look-up works on whole attribute names and yields the bare value, or an empty string when
// the attribute is absent.
TEST(DistinguishedName, FindsAttributesAlsoQuotedOnes) {
  using detail::dnAttribute;
  EXPECT_EQ(dnAttribute("CN=Dana Levi, OU=Sales, O=Acme, C=IL", "CN"), "Dana Levi");
  // "OU=Sales" comes before "O=Acme", so a plain search for a leading "O" would stop at the wrong
  // attribute.
  EXPECT_EQ(dnAttribute("CN=Dana Levi, OU=Sales, O=Acme, C=IL", "O"), "Acme");
  // Inside quotes the comma belongs to the value and does not end it; the quotes themselves are
  // not returned.
  EXPECT_EQ(dnAttribute("CN=\"Acme, Ltd\", O=Acme", "CN"), "Acme, Ltd");
  EXPECT_EQ(dnAttribute("OU=No Name Here, O=Acme", "CN"), "");
}

// ---- scripted backend ----

class Scripted : public ::testing::Test {
 protected:
  // With BIDHAVEN_UI cleared, naming a script is enough to select the scripted backend. The script
  // file itself does not exist until a test calls script(). All tests ask for the same folder name
  // and then count transcript records exactly, so the folder must not bring along an earlier
  // test's transcript.
  void SetUp() override {
    dir_ = testsupport::freshDir("ui");
    script_ = dir_ / "script.jsonl";
    transcript_ = dir_ / "transcript.jsonl";
    unsetenv("BIDHAVEN_UI");
    setenv("BIDHAVEN_UI_SCRIPT", script_.string().c_str(), 1);
    setenv("BIDHAVEN_UI_TRANSCRIPT", transcript_.string().c_str(), 1);
  }
  // The environment belongs to the whole process, so these variables would otherwise steer later
  // tests that expect no script, such as the NoInterface ones.
  void TearDown() override {
    unsetenv("BIDHAVEN_UI_SCRIPT");
    unsetenv("BIDHAVEN_UI_TRANSCRIPT");
  }

  // This test's folder as a script names it: with forward slashes, which Windows takes too
  // (and which need no escaping in JSON).
  std::string dirText() const {
    // In C++20 this string has char8_t elements and does not convert to std::string, so the bytes
    // are copied one by one. They stay UTF-8, which is what JSON text needs.
    const std::u8string u = dir_.generic_u8string();
    return std::string(u.begin(), u.end());
  }

  // A path as the dialogs return it: with the system's own separators.
  static std::string systemPath(std::string p) {
#ifdef _WIN32
    std::replace(p.begin(), p.end(), '/', '\\');
#endif
    return p;
  }

  // Writes the script; "{dir}" in a line stands for this test's folder.
  void script(const std::vector<std::string>& lines) {
    std::string text;
    // Each entry ends in a newline, so an entry's position in the vector plus one is the line
    // number that error messages quote; empty entries count as well.
    for (const auto& l : lines) text += replaceAll(l, "{dir}", dirText()) + "\n";
    testsupport::writeFile(script_, text);
  }

  // Parses one JSON object per line, in the order the dialogs were recorded. A missing file gives
  // an empty list, which lets a test assert that no dialog got as far as being recorded; a
  // malformed line makes json::parse throw and fails the test.
  std::vector<json> transcript() {
    std::vector<json> out;
    if (!fs::exists(transcript_)) return out;
    std::istringstream in(testsupport::readFile(transcript_));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  fs::path dir_, script_, transcript_;
};

// The extension is given without its dot: "draft" with "tender" becomes "draft.tender".
FileDialogOptions saveDraftOptions() {
  FileDialogOptions o;
  o.kind = FileDialogKind::Save;
  o.title = "Save a Tender Draft";
  o.filter = kDraftFilter;
  o.overwritePrompt = true;
  o.defaultExtension = "tender";
  return o;
}

// Leaves defaultExtension empty, so an answer is looked up exactly as given; the case
// "open_no_extension_added" and the transcript check for an empty defaultExtension depend on that.
FileDialogOptions loadDraftOptions() {
  FileDialogOptions o;
  o.kind = FileDialogKind::Open;
  o.title = "Load a Saved Tender Draft";
  o.filter = kDraftFilter;
  o.mustExist = true;
  return o;
}

// One answer to a file dialog and what the dialog makes of it.
struct FileRuleCase {
  const char* name;
  bool save;                         // the SaveDraft settings, else the LoadProposal settings
  std::vector<std::string> present;  // files that exist beforehand (names in the folder)
  std::string answerFields;          // the script line's fields after "dialog"
  Status status;
  // Not looked at when the expected status is Cancelled, which is why those cases leave it empty.
  std::string path;                  // expected path ({dir} = the folder) or error part
  const char* confirmation;          // transcript "overwriteConfirmation", or nullptr for none
};

void PrintTo(const FileRuleCase& c, std::ostream* os) { *os << c.name; }

// Scripted already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FileRules : public Scripted, public ::testing::WithParamInterface<FileRuleCase> {};

// Scripts a single answer, shows one dialog and checks three things: the result, the one
// transcript record, and that files already present were left alone.
TEST_P(FileRules, AppliedToTheScriptedAnswer) {
  const FileRuleCase& c = GetParam();
  // The content is a marker: the last loop of this test reads it back to show that the dialog only
  // picks a path and never writes, even after "replace" was confirmed.
  for (const auto& f : c.present) testsupport::writeFile(dir_ / f, "old");
  // Made for every case, because the path, trailing slash and folder cases need a real subfolder.
  fs::create_directories(dir_ / "sub");
  const char* kind = c.save ? "file-save" : "file-open";
  // For "extension_appended" this gives {"dialog":"file-save","answer":"{dir}/draft"}; script()
  // then puts the real folder in place of the marker.
  script({std::string("{\"dialog\":\"") + kind + "\"," + c.answerFields + "}"});

  FileDialogResult r = ShowFileDialog(c.save ? saveDraftOptions() : loadDraftOptions());

  ASSERT_EQ(r.status, c.status) << r.error;
  // Error parts take the same route as paths, since "missing_folder_refused" expects the message
  // to quote a folder with the system's separators. Parts without a marker or slash pass through
  // unchanged.
  std::string expected = systemPath(replaceAll(c.path, "{dir}", dirText()));
  if (c.status == Status::Chosen) {
    EXPECT_EQ(r.path, expected);
  } else if (c.status == Status::Failed) {
    EXPECT_NE(r.error.find(expected), std::string::npos) << r.error;
    EXPECT_EQ(lastError(), r.error);
  }
  auto t = transcript();
  // Exactly one record is expected for every outcome, failures and cancellations included.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["dialog"], kind);
  if (c.confirmation != nullptr) {
    // The empty default turns a missing field into a failed comparison instead of an exception.
    EXPECT_EQ(t[0].value("overwriteConfirmation", ""), c.confirmation);
  } else {
    EXPECT_FALSE(t[0].contains("overwriteConfirmation")) << t[0].dump();
  }
  for (const auto& f : c.present) EXPECT_EQ(testsupport::readFile(dir_ / f), "old");
}

// The extension is settled before the overwrite question. The answer "old" becomes "old.tender"
// and asks if that file exists; when only a file named "old" exists there is nothing to ask, and
// "overwrite":false has no effect. Without an "overwrite" field the answer counts as yes. An
// extension of its own, as in "draft.txt", is kept, while the lone dot of "draft." is not doubled.
// Opening adds nothing, so "kept" fails although "kept.tender" exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileRules,
    ::testing::Values(
        FileRuleCase{"extension_appended", true, {}, R"("answer":"{dir}/draft")", Status::Chosen,
                     "{dir}/draft.tender", nullptr},
        FileRuleCase{"own_extension_kept", true, {}, R"("answer":"{dir}/draft.txt")",
                     Status::Chosen, "{dir}/draft.txt", nullptr},
        FileRuleCase{"trailing_dot_not_doubled", true, {}, R"("answer":"{dir}/draft.")",
                     Status::Chosen, "{dir}/draft.tender", nullptr},
        FileRuleCase{"path_normalised", true, {}, R"("answer":"{dir}/sub/../draft")",
                     Status::Chosen, "{dir}/draft.tender", nullptr},
        FileRuleCase{"overwrite_confirmed_by_default", true, {"old.tender"},
                     R"("answer":"{dir}/old")", Status::Chosen, "{dir}/old.tender", "replace"},
        FileRuleCase{"overwrite_declined_cancels", true, {"old.tender"},
                     R"("answer":"{dir}/old","overwrite":false)", Status::Cancelled, "", "keep"},
        FileRuleCase{"no_confirmation_for_new_file", true, {"old"},
                     R"("answer":"{dir}/old","overwrite":false)", Status::Chosen,
                     "{dir}/old.tender", nullptr},
        FileRuleCase{"open_existing", false, {"kept.tender"}, R"("answer":"{dir}/kept.tender")",
                     Status::Chosen, "{dir}/kept.tender", nullptr},
        FileRuleCase{"open_must_exist", false, {}, R"("answer":"{dir}/gone.tender")",
                     Status::Failed, "does not exist", nullptr},
        FileRuleCase{"open_no_extension_added", false, {"kept.tender"},
                     R"("answer":"{dir}/kept")", Status::Failed, "does not exist", nullptr},
        FileRuleCase{"relative_refused", true, {}, R"("answer":"draft.tender")", Status::Failed,
                     "not a full path", nullptr},
        FileRuleCase{"empty_refused", true, {}, R"("answer":"")", Status::Failed,
                     "No file name", nullptr},
        FileRuleCase{"control_character_refused", true, {}, R"("answer":"{dir}/a\u0007b")",
                     Status::Failed, "control character", nullptr},
        FileRuleCase{"trailing_slash_refused", true, {}, R"("answer":"{dir}/sub/")",
                     Status::Failed, "does not name a file", nullptr},
        FileRuleCase{"folder_refused", false, {}, R"("answer":"{dir}/sub")", Status::Failed,
                     "is a folder", nullptr},
        FileRuleCase{"missing_folder_refused", true, {}, R"("answer":"{dir}/nowhere/draft")",
                     Status::Failed, "folder \"{dir}/nowhere\" does not exist", nullptr},
        FileRuleCase{"overlong_name_refused", true, {},
                     "\"answer\":\"{dir}/" + std::string(260, 'n') + "\"", Status::Failed,
                     "too long", nullptr},
        FileRuleCase{"cancel", false, {}, R"("cancel":true)", Status::Cancelled, "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs one dialog of each kind through a single script, then compares the transcript. Order
// matters: each dialog takes the next line, so the calls below must follow the script.
TEST_F(Scripted, AnswersEveryKindInOrderAndTranscribesWithoutTheSecret) {
  // The digits "4711" are what the last check of this test searches for, so they must not turn up
  // in any other text used here.
  const std::string pin = "4711-not-in-transcript";
  testsupport::writeFile(dir_ / "in.tender", "x");
  script({R"({"dialog":"message","answer":"ok"})",
          R"({"dialog":"file-open","answer":"{dir}/in.tender"})",
          "",  // blank lines are skipped
          R"({"dialog":"certificate","serial":"00a10f"})",
          R"({"dialog":"secret","answer":")" + pin + R"("})",
          R"({"dialog":"file-save","cancel":true})"});
  fs::path cwdBefore = fs::current_path();
  // Moves to a known folder to show that a file dialog leaves the working directory alone. The
  // folder is read back because the system may report it in another form than the one with "..".
  fs::current_path(dir_ / ".." );
  fs::path start = fs::current_path();

  EXPECT_EQ(MessageBoxW(nullptr, "Failed on: SaveDraft\r\ndisk full", "Error on client component",
                        MB_OK),
            IDOK);

  FileDialogOptions open = loadDraftOptions();
  FileDialogResult opened = ShowFileDialog(open);
  ASSERT_EQ(opened.status, Status::Chosen) << opened.error;
  EXPECT_EQ(opened.path, (dir_ / "in.tender").string());
  EXPECT_EQ(fs::current_path(), start);

  CertificateDialogOptions certs;
  certs.title = "Select Certificate";
  certs.text = "Choose a Certificate below.";
  certs.certificates = {
      {"CN=Old Signer, O=Acme", "CN=Comsign CA, O=Comsign", "0B12", 946684800, 978307200, true, "", {}},
      {"CN=Dana Levi, O=Acme", "CN=Comsign CA, O=Comsign", "00A10F", 1577836800, 4102444800,
       true, "", {}},
      {"CN=No Key, O=Acme", "CN=Other CA", "7F", 1577836800, 4102444800, false, "", {}}};
  // The script says "00a10f" and the certificate "00A10F": serials are compared without regard to
  // case. The index counts from zero in the list as passed in, so the second entry gives 1.
  CertificateDialogResult chosen = ShowCertificateDialog(certs);
  ASSERT_EQ(chosen.status, Status::Chosen) << chosen.error;
  EXPECT_EQ(chosen.index, 1u);

  SecretPromptResult secret = PromptForSecret({nullptr, "Token PIN", "Dana's signing token", SecretKind::Pin, "The PIN is not correct", {}});
  ASSERT_EQ(secret.status, Status::Chosen) << secret.error;
  // Built from pointer and length, because a SecretBuffer may hold zero bytes and is not to be
  // read as a C string.
  EXPECT_EQ(std::string(secret.secret.data(), secret.secret.size()), pin);

  EXPECT_EQ(ShowFileDialog(saveDraftOptions()).status, Status::Cancelled);
  // The working directory is shared by the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(cwdBefore);

  auto t = transcript();
  // Six script lines give five records: the blank line answers no dialog and leaves no trace.
  ASSERT_EQ(t.size(), 5u);
  // Compares the whole object, so an added or missing field fails as well. The icon is "none"
  // because MB_OK carries no icon flag, and "owned" is false because no owner window was passed.
  EXPECT_EQ(t[0], (json{{"dialog", "message"},
                        {"caption", "Error on client component"},
                        {"text", "Failed on: SaveDraft\r\ndisk full"},
                        {"icon", "none"},
                        {"owned", false},
                        {"answer", "ok"}}));
  EXPECT_EQ(t[1]["dialog"], "file-open");
  EXPECT_EQ(t[1]["title"], "Load a Saved Tender Draft");
  EXPECT_EQ(t[1]["filter"], kDraftFilter);
  EXPECT_EQ(t[1]["defaultExtension"], "");
  EXPECT_EQ(t[1]["mustExist"], true);
  EXPECT_EQ(t[1]["answer"], (dir_ / "in.tender").string());
  EXPECT_EQ(t[2]["dialog"], "certificate");
  EXPECT_EQ(t[2]["title"], "Select Certificate");
  EXPECT_EQ(t[2]["text"], "Choose a Certificate below.");
  ASSERT_EQ(t[2]["certificates"].size(), 3u);  // all listed, none filtered
  EXPECT_EQ(t[2]["certificates"][0]["subject"], "CN=Old Signer, O=Acme");
  EXPECT_EQ(t[2]["certificates"][0]["serial"], "0B12");
  EXPECT_EQ(t[2]["certificates"][0]["expired"], true);
  // The end of validity, 978307200 in Unix seconds, written as a plain date.
  EXPECT_EQ(t[2]["certificates"][0]["validTo"], "2001-01-01");
  EXPECT_EQ(t[2]["certificates"][1]["expired"], false);
  EXPECT_EQ(t[2]["certificates"][2]["hasPrivateKey"], false);
  // The transcript has the certificate's own spelling of the serial, not the script's.
  EXPECT_EQ(t[2]["answer"], "00A10F");
  EXPECT_EQ(t[3]["dialog"], "secret");
  EXPECT_EQ(t[3]["text"], "Dana's signing token");
  EXPECT_EQ(t[3]["kind"], "PIN");
  EXPECT_EQ(t[3]["notice"], "The PIN is not correct");
  // Records that a secret was entered, never its value.
  EXPECT_EQ(t[3]["secretGiven"], true);
  EXPECT_EQ(t[4]["dialog"], "file-save");
  EXPECT_EQ(t[4]["defaultExtension"], "tender");
  EXPECT_EQ(t[4]["overwritePrompt"], true);
  EXPECT_EQ(t[4]["cancelled"], true);
  // Searches the raw file rather than parsed fields, so the secret would be found wherever it was
  // written.
  EXPECT_EQ(testsupport::readFile(transcript_).find("4711"), std::string::npos);
}

// A script with too few answers must make the next dialog fail at once rather than wait or fall
// back to a real one.
TEST_F(Scripted, ExhaustedScriptFailsAtOnce) {
  script({R"({"dialog":"message","answer":"ok"})"});
  EXPECT_EQ(MessageBoxW(nullptr, "one", "c", MB_OK | MB_ICONERROR), IDOK);
  // Resets the code so that the value checked below has to come from the second call.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(MessageBoxW(nullptr, "two", "c", MB_OK), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_NE(lastError().find("no answer left for the message dialog"), std::string::npos)
      << lastError();
  SecretPromptResult s = PromptForSecret({nullptr, "PIN", "token", SecretKind::Pin, {}, {}});
  EXPECT_EQ(s.status, Status::Failed);
  EXPECT_TRUE(s.secret.empty());
  EXPECT_NE(s.error.find("no answer left"), std::string::npos) << s.error;

  auto t = transcript();
  // Both failed dialogs are recorded too, with an "error" field in place of an answer.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["icon"], "error");
  EXPECT_EQ(t[1]["text"], "two");
  EXPECT_NE(t[1].value("error", "").find("no answer left"), std::string::npos);
  EXPECT_FALSE(t[1].contains("answer"));
}

// A line meant for another dialog (or malformed) fails the dialog shown and stays for the next.
TEST_F(Scripted, WrongOrMalformedAnswerFailsAndIsNotUsedUp) {
  testsupport::writeFile(dir_ / "a.tender", "x");
  script({R"({"dialog":"file-open","answer":"{dir}/a.tender"})",
          R"({"dialog":"secret","answer":42})",
          R"(not json)"});
  // The first line answers a file-open dialog, so the message box returns 0 and the line stays
  // where it is.
  EXPECT_EQ(MessageBoxW(nullptr, "t", "c", MB_OK), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  EXPECT_NE(lastError().find("line 1 of the dialog script"), std::string::npos) << lastError();
  EXPECT_NE(lastError().find("answers a file-open dialog, but a message dialog is shown"),
            std::string::npos)
      << lastError();
  // A second mismatch does not use the line up either; the file dialog below still receives it.
  CertificateDialogResult c = ShowCertificateDialog({});
  EXPECT_EQ(c.status, Status::Failed);

  FileDialogResult r = ShowFileDialog(loadDraftOptions());
  ASSERT_EQ(r.status, Status::Chosen) << r.error;

  // This line names the right dialog, but its answer is a number where a string is needed. It
  // counts as malformed and is not taken.
  SecretPromptResult s = PromptForSecret({nullptr, "PIN", "token", SecretKind::Pin, {}, {}});
  EXPECT_EQ(s.status, Status::Failed);
  EXPECT_NE(s.error.find("expected \"answer\":\"<the secret>\""), std::string::npos) << s.error;
  s = PromptForSecret({nullptr, "PIN", "token", SecretKind::Pin, {}, {}});  // still line 2
  EXPECT_NE(s.error.find("line 2"), std::string::npos) << s.error;
}

TEST_F(Scripted, MalformedLineIsReportedWithItsNumber) {
  script({"", R"({"dialog":"message")"});
  EXPECT_EQ(MessageBoxW(nullptr, "t", "c", MB_OK), 0);
  EXPECT_NE(lastError().find("line 2 of the dialog script"), std::string::npos) << lastError();
  EXPECT_NE(lastError().find("not a JSON object"), std::string::npos) << lastError();
}

// A well-formed line of the right kind is used up even when its serial matches nothing, which is
// why the second call reaches the cancel line. Lines for another dialog or with a malformed answer
// stay in place.
TEST_F(Scripted, UnknownSerialFailsAndCancelReturnsCancelled) {
  script({R"({"dialog":"certificate","serial":"0B13"})",
          R"({"dialog":"certificate","cancel":true})"});
  CertificateDialogOptions o;
  o.certificates = {{"CN=A", "CN=CA", "0B12", 0, 4102444800, true, "", {}}};
  CertificateDialogResult r = ShowCertificateDialog(o);
  EXPECT_EQ(r.status, Status::Failed);
  EXPECT_NE(r.error.find("0B13"), std::string::npos) << r.error;
  EXPECT_EQ(ShowCertificateDialog(o).status, Status::Cancelled);
}

// Choosing an expired certificate is refused as the GTK dialog refuses it, and the transcript
// says so; Import... answers only where the dialog offers it; a token's label is shown.
TEST_F(Scripted, ExpiredCannotBeChosenAndImportOnlyWhereOffered) {
  script({R"({"dialog":"certificate","serial":"0b12"})", R"({"dialog":"certificate","import":true})",
          R"({"dialog":"certificate","import":true})"});
  CertificateDialogOptions o;
  o.offerImport = true;
  // Neither certificate can sign: the first has expired and the second has no private key. Import
  // is offered only in that situation, and only if offerImport is set.
  o.certificates = {{"CN=A", "CN=CA", "0B12", 0, 978307200, true, "", {}},
                    {"CN=A", "CN=CA", "0C13", 0, 4102444800, false, "Vendor Card", {}}};
  CertificateDialogResult expired = ShowCertificateDialog(o);
  EXPECT_EQ(expired.status, Status::Failed);
  EXPECT_NE(expired.error.find("0B12, which expired on 2001-01-01 and cannot sign"), std::string::npos)
      << expired.error;
  CertificateDialogResult import = ShowCertificateDialog(o);
  // Asking for an import is not a choice of certificate, so the status is Cancelled and
  // importAsked tells it apart from a plain cancel.
  EXPECT_EQ(import.status, Status::Cancelled) << import.error;
  EXPECT_TRUE(import.importAsked);
  o.certificates[1].hasPrivateKey = true;  // now one can sign: no Import... any more
  CertificateDialogResult refused = ShowCertificateDialog(o);
  EXPECT_EQ(refused.status, Status::Failed);
  EXPECT_FALSE(refused.importAsked);
  EXPECT_NE(refused.error.find("does not offer"), std::string::npos) << refused.error;

  auto t = transcript();
  ASSERT_EQ(t.size(), 3u);
  // A refused choice is recorded with both the serial that was asked for and the error.
  EXPECT_EQ(t[0]["answer"], "0B12");
  EXPECT_NE(t[0]["error"].get<std::string>().find("expired"), std::string::npos);
  EXPECT_EQ(t[0]["certificates"][0]["expired"], true);
  EXPECT_EQ(t[0]["certificates"][1]["token"], "Vendor Card");
  // An empty token label is left out instead of being written as an empty string.
  EXPECT_FALSE(t[0]["certificates"][0].contains("token"));
  EXPECT_EQ(t[0]["importOffered"], true);
  EXPECT_EQ(t[1]["answer"], "import");
  // offerImport is still true here; the field is missing because the second certificate can now
  // sign.
  EXPECT_FALSE(t[2].contains("importOffered"));
}

// The filter is parsed before the script is consulted, so a bad one leaves no transcript record
// and uses up no answer.
TEST_F(Scripted, BadFilterFailsBeforeTheDialogIsShown) {
  script({R"({"dialog":"file-open","cancel":true})"});
  FileDialogOptions o = loadDraftOptions();
  o.filter = "Tender Files (*.tender)";
  FileDialogResult r = ShowFileDialog(o);
  EXPECT_EQ(r.status, Status::Failed);
  EXPECT_NE(r.error.find("no vertical bar"), std::string::npos) << r.error;
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(transcript().empty());
  o.filter = "";
  EXPECT_EQ(ShowFileDialog(o).status, Status::Cancelled);  // the answer was still there
}

TEST_F(Scripted, UnwritableTranscriptFailsTheDialog) {
  // The folder "missing" is never created, so the transcript cannot be opened for writing.
  setenv("BIDHAVEN_UI_TRANSCRIPT", (dir_ / "missing" / "t.jsonl").string().c_str(), 1);
  script({R"({"dialog":"message","answer":"ok"})"});
  // The script holds a valid answer, yet the call returns 0: a dialog that cannot be recorded does
  // not count as answered.
  EXPECT_EQ(MessageBoxW(nullptr, "t", "c", MB_OK), 0);
  EXPECT_NE(lastError().find("cannot write the dialog transcript"), std::string::npos)
      << lastError();
}

TEST_F(Scripted, ForcedScriptedWithoutScriptAndUnknownBackendFailClearly) {
  unsetenv("BIDHAVEN_UI_SCRIPT");
  // Forcing the scripted backend without naming a script is an error of its own; it does not fall
  // through to another backend.
  setenv("BIDHAVEN_UI", "scripted", 1);
  EXPECT_EQ(MessageBoxW(nullptr, "t", "c", MB_OK), 0);
  EXPECT_NE(lastError().find("no dialog script is named"), std::string::npos) << lastError();
  // An unknown name is refused and quoted in the message instead of being ignored.
  setenv("BIDHAVEN_UI", "qt", 1);
  EXPECT_EQ(ShowFileDialog(loadDraftOptions()).status, Status::Failed);
  EXPECT_NE(lastError().find("BIDHAVEN_UI is \"qt\""), std::string::npos) << lastError();
  unsetenv("BIDHAVEN_UI");
}

TEST_F(Scripted, UnsupportedMessageBoxTypeIsRefused) {
  script({R"({"dialog":"message","answer":"ok"})"});
  constexpr UINT kYesNo = 0x4;
  // The type is checked before a script line is taken, so the single answer is still there for the
  // last call. An icon flag combined with MB_OK is accepted.
  EXPECT_EQ(MessageBoxW(nullptr, "t", "c", kYesNo), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MessageBoxW(nullptr, "t", "c", MB_OK | MB_ICONERROR), IDOK);  // answer unused
}

// ---- what a signature sends ----

Outgoing twoFiles() {
  // The size -1 marks a file whose size could not be read: formatSize() words it "cannot be read"
  // and the transcript writes null.
  return Outgoing{"tenders.example",
                  {{"offer.pdf", "/home/v/offer.pdf", 1536, true}, {"extra.exe", "/tmp/extra.exe", -1, false}}};
}

// The transcript form of twoFiles(); the two have to be changed together.
json expectedFiles() {
  return json::parse(R"([{"name":"offer.pdf","path":"/home/v/offer.pdf","size":1536,"chosenHere":true},
                         {"name":"extra.exe","path":"/tmp/extra.exe","size":null,"chosenHere":false}])");
}

// The send dialog is answered "send" or cancelled, anything else fails it loudly, and the
// transcript shows the host and every file as the dialog listed them.
TEST_F(Scripted, SendConfirmationShowsHostAndFilesAndTakesSendOrCancel) {
  script({R"({"dialog":"send","answer":"send"})", R"({"dialog":"send","cancel":true})",
          R"({"dialog":"send","answer":"ok"})"});
  const SendConfirmationOptions options{nullptr, "Send", "About to send", twoFiles()};
  EXPECT_EQ(ConfirmSend(options).status, Status::Chosen);
  EXPECT_EQ(ConfirmSend(options).status, Status::Cancelled);
  // "ok" is right for a message box but not here, so a script with the wrong word fails instead of
  // passing for consent.
  SendConfirmationResult wrong = ConfirmSend(options);
  EXPECT_EQ(wrong.status, Status::Failed);
  EXPECT_NE(wrong.error.find("expected \"answer\":\"send\" or \"cancel\":true"), std::string::npos) << wrong.error;

  auto t = transcript();
  ASSERT_EQ(t.size(), 3u);
  // Host, files and text are recorded whether the dialog was confirmed, cancelled or failed.
  for (const json& r : t) {
    EXPECT_EQ(r["dialog"], "send");
    EXPECT_EQ(r["host"], "tenders.example");
    EXPECT_EQ(r["files"], expectedFiles());
    EXPECT_EQ(r["text"], "About to send");
  }
  EXPECT_EQ(t[0]["answer"], "send");
  EXPECT_EQ(t[1]["cancelled"], true);
  EXPECT_TRUE(t[2].contains("error"));
}

// A prompt inside an OutgoingScope shows the summary and tells the scope how it was answered;
// one outside shows none; scopes nest.
TEST_F(Scripted, PromptInsideAnOutgoingScopeCarriesTheSummary) {
  script({R"({"dialog":"secret","answer":"p"})", R"({"dialog":"secret","cancel":true})",
          R"({"dialog":"secret","answer":"q"})"});
  const SecretPromptOptions prompt{nullptr, "Unlock", "Enter the passphrase", SecretKind::Passphrase, {}, {}};
  {
    OutgoingScope scope(twoFiles());
    // Empty until a prompt inside the scope has been answered, which is different from Cancelled.
    EXPECT_FALSE(scope.promptAnswer().has_value());
    EXPECT_EQ(PromptForSecret(prompt).status, Status::Chosen);
    EXPECT_EQ(scope.promptAnswer(), Status::Chosen);
    {
      // The newer scope becomes the current one, so the next prompt shows its host and records its
      // answer there.
      OutgoingScope inner(Outgoing{"other.example", {}});
      EXPECT_EQ(PromptForSecret(prompt).status, Status::Cancelled);
      EXPECT_EQ(inner.promptAnswer(), Status::Cancelled);
    }
    // The inner cancellation did not reach the outer scope, which keeps its own earlier answer and
    // is current again once the inner one is destroyed.
    EXPECT_EQ(scope.promptAnswer(), Status::Chosen);
    EXPECT_EQ(OutgoingScope::current(), &scope);
  }
  EXPECT_EQ(OutgoingScope::current(), nullptr);
  // Without a scope the prompt works as usual, and its record has no host or files at all. The
  // inner scope's empty file list, by contrast, is written as an empty array.
  EXPECT_EQ(PromptForSecret(prompt).status, Status::Chosen);

  auto t = transcript();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["host"], "tenders.example");
  EXPECT_EQ(t[0]["files"], expectedFiles());
  EXPECT_EQ(t[0]["secretGiven"], true);
  EXPECT_EQ(t[1]["host"], "other.example");
  EXPECT_EQ(t[1]["files"], json::array());
  EXPECT_FALSE(t[2].contains("host"));
  EXPECT_FALSE(t[2].contains("files"));
}

// A prompt that cannot be shown leaves the scope without an answer: nobody consented.
TEST_F(Scripted, APromptThatFailsRecordsNoAnswer) {
  // A script with no lines makes the prompt fail for want of an answer.
  script({});
  OutgoingScope scope(twoFiles());
  EXPECT_EQ(PromptForSecret({}).status, Status::Failed);
  EXPECT_FALSE(scope.promptAnswer().has_value());
}

TEST(OutgoingText, SizesAndLead) {
  // Units step at 1024: 1023 is still bytes, 1024 is "1.0 KB", and 1536 / 1024 gives "1.5 KB". The
  // decimal is dropped at ten, so 10 * 1024 reads "10 KB". The LL suffix matters because 3 << 30
  // is 3221225472, too large for a 32-bit int.
  const std::pair<int64_t, const char*> sizes[] = {
      {-1, "cannot be read"}, {0, "0 bytes"},       {1, "1 byte"},          {1023, "1023 bytes"},
      {1024, "1.0 KB"},       {1536, "1.5 KB"},     {10 * 1024, "10 KB"},   {5 * 1048576 + 1048576 / 2, "5.5 MB"},
      {3LL << 30, "3.0 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(formatSize(bytes), text) << bytes;
  EXPECT_EQ(outgoingLead(twoFiles()), "The submission goes to tenders.example with these files:");
  EXPECT_EQ(outgoingLead(Outgoing{"h", {}}), "The submission goes to h with no attached files.");
}

// ---- no interface at all ----

TEST(NoInterface, EveryDialogFailsAtOnce) {
  // Removes each way to get an interface, scripted or on a display, so that the failure does not
  // depend on the machine running the test.
  for (const char* v : {"BIDHAVEN_UI", "BIDHAVEN_UI_SCRIPT", "DISPLAY", "WAYLAND_DISPLAY"}) {
    unsetenv(v);
  }
  EXPECT_EQ(MessageBoxW(nullptr, "t", "c", MB_OK), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(lastError(), "no user interface is available");
  // Default options are enough, since the empty filter is valid and the call gets as far as
  // looking for an interface.
  FileDialogResult f = ShowFileDialog({});
  EXPECT_EQ(f.status, Status::Failed);
  EXPECT_EQ(f.error, "no user interface is available");
  EXPECT_EQ(ShowCertificateDialog({}).error, "no user interface is available");
  SecretPromptResult s = PromptForSecret({});
  EXPECT_EQ(s.status, Status::Failed);
  EXPECT_EQ(s.error, "no user interface is available");
  EXPECT_EQ(ConfirmSend({}).error, "no user interface is available");

  // An explicit "none" wins over a named script; the expected message is the general one, not a
  // complaint about the script's path.
  setenv("BIDHAVEN_UI", "none", 1);
  setenv("BIDHAVEN_UI_SCRIPT", "/nonexistent/script", 1);  // forced off despite a script
  EXPECT_EQ(ShowCertificateDialog({}).error, "no user interface is available");
  unsetenv("BIDHAVEN_UI");
  unsetenv("BIDHAVEN_UI_SCRIPT");
}

TEST(NoInterface, UnreachableDisplayFailsInsteadOfHanging) {
  unsetenv("BIDHAVEN_UI");
  unsetenv("BIDHAVEN_UI_SCRIPT");
  unsetenv("WAYLAND_DISPLAY");
  setenv("DISPLAY", ":8791", 1);  // no server there
  EXPECT_EQ(MessageBoxW(nullptr, "t", "c", MB_OK), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // rfind with position 0 tests for a prefix: the message has to start with this text and may go
  // on with details.
  EXPECT_EQ(lastError().rfind("no user interface is available: the display \":8791\"", 0), 0u)
      << lastError();
  EXPECT_EQ(PromptForSecret({}).status, Status::Failed);
}

TEST(SecretBufferTest, MovesItsBytesAndClears) {
  // The explicit length of 5 keeps the zero byte in the middle. The literal is split because
  // "\034" in one piece would be read as a single octal escape.
  SecretBuffer a(std::string_view("12\0" "34", 5));
  ASSERT_EQ(a.size(), 5u);
  const char* where = a.data();
  SecretBuffer b(std::move(a));
  // Reading the moved-from buffer is intended: it has to be empty, not merely in some valid state.
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.data(), where);  // moved, not copied: no second copy of the secret exists
  EXPECT_EQ(std::string(b.data(), b.size()), std::string("12\0" "34", 5));
  SecretBuffer c("x");
  // Unlike the construction above, this move goes into a buffer that already holds bytes, which it
  // must replace.
  c = std::move(b);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.size(), 5u);
  c.clear();
  EXPECT_TRUE(c.empty());
}

}  // namespace
