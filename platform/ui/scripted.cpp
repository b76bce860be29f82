// Scripted backend: every dialog takes the next answer of a JSON-lines script and is written
// to a JSON-lines transcript. Nobody clicks, so nothing here ever waits.
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/ui/internal.h"

namespace platform::ui::detail::scripted {

namespace {

using json = nlohmann::json;

// Serialises the dialogs of this backend. Each Dialog object holds it from construction to
// destruction, and it is not recursive, so a thread that still has a Dialog must not create
// another one or call endWizard().
std::mutex g_mutex;
// Guarded by g_mutex: the script the position belongs to, and how many of its answers the
// process has used. Naming another script starts that one from its first answer.
std::string g_scriptPath;
// Counts non-blank lines, not bytes or file lines. The script is read again for each answer, so
// this count is what carries the place from one dialog to the next.
size_t g_position = 0;

// A string whose bytes are wiped when it goes: script text may hold PINs.
struct WipedString {
  // Read and grown by hand in readWhole(), because a string that reallocates by itself frees its
  // old buffer with the text still in it. Copying is deleted so that no second buffer appears.
  std::string s;
  WipedString() = default;
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  // Wipes the capacity rather than the size: after a shrink, old text can still lie beyond the
  // current end.
  ~WipedString() { wipe(s.data(), s.capacity()); }
};

// Walks arrays and objects down to their string values and overwrites them in place. The strings
// keep their length, so afterwards they hold zero bytes instead of text.
void wipeJson(json& j) {
  if (j.is_string()) {
    // A reference into the JSON value is needed here; get<std::string>() would return a copy and
    // leave the original bytes as they were.
    std::string& s = j.get_ref<std::string&>();
    wipe(s.data(), s.capacity());
  } else if (j.is_structured()) {
    for (auto& item : j) wipeJson(item);
  }
}

// One dialog being answered: holds the lock for its whole life, so dialogs of several
// threads take their answers in a well-defined order.
class Dialog {
 public:
  // lock_ is the first member, so it is acquired before the others are set up and released after
  // they are destroyed. The `record` argument is built by the caller before the lock is taken, so
  // it must not read state guarded by g_mutex.
  Dialog(const char* kind, json record) : lock_(g_mutex), kind_(kind), record_(std::move(record)) {
    record_["dialog"] = kind;
  }
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;
  // Runs while lock_ is still held. Pointers obtained from stringField() point into answer_ and
  // end here too.
  ~Dialog() { wipeJson(answer_); }

  json& record() { return record_; }
  const json& answer() const { return answer_; }
  json& answerRef() { return answer_; }
  size_t lineNo() const { return lineNo_; }

  // Takes the next answer of the script if it is for this kind of dialog (not yet used up).
  bool next(Failure& f) {
    const std::string script = environment("BIDHAVEN_UI_SCRIPT");
    if (script.empty()) {
      f = {ERROR_NOT_FOUND, "no dialog script is named (BIDHAVEN_UI_SCRIPT), so the " +
                                std::string(kind_) + " dialog cannot be answered"};
      return false;
    }
    path_ = script;
    if (g_scriptPath != path_) {
      g_scriptPath = path_;
      g_position = 0;
    }
    WipedString content;
    if (!readWholeFile(path_, content.s, "dialog script", f)) return false;
    // The answer at g_position among the non-blank lines.
    size_t seen = 0;
    size_t start = 0;
    size_t lineNo = 0;
    WipedString line;
    bool found = false;
    while (start < content.s.size()) {
      size_t end = content.s.find('\n', start);
      if (end == std::string::npos) end = content.s.size();
      ++lineNo;
      size_t first = content.s.find_first_not_of(" \t\r", start);
      if (first != std::string::npos && first < end) {
        if (seen == g_position) {
          line.s.assign(content.s, start, end - start);
          found = true;
          break;
        }
        ++seen;
      }
      start = end + 1;
    }
    if (!found) {
      f = {ERROR_NO_MORE_ITEMS, "the dialog script \"" + path_ + "\" has no answer left for the " +
                                    kind_ + " dialog (all " + std::to_string(seen) +
                                    " answers are used)"};
      return false;
    }
    lineNo_ = lineNo;
    answer_ = json::parse(line.s, nullptr, false);
    if (answer_.is_discarded() || !answer_.is_object()) {
      answer_ = json();
      f = {ERROR_INVALID_DATA, where() + " is not a JSON object"};
      return false;
    }
    auto kind = answer_.find("dialog");
    if (kind == answer_.end() || !kind->is_string()) {
      f = {ERROR_INVALID_DATA, where() + " does not say which dialog it answers (\"dialog\")"};
      return false;
    }
    if (kind->get<std::string>() != kind_) {
      f = {ERROR_INVALID_DATA, where() + " answers a " + kind->get<std::string>() +
                                   " dialog, but a " + kind_ + " dialog is shown"};
      return false;
    }
    return true;
  }

  // The answer fits this dialog: it is used up.
  void consume() { ++g_position; }

  // Only the JSON value true cancels. A missing field, false, 1 or "true" counts as not cancelled,
  // and the caller goes on to look for an answer.
  bool cancelled() const {
    auto c = answer_.find("cancel");
    return c != answer_.end() && c->is_boolean() && c->get<bool>();
  }

  // The string field `key`, or a failure saying what the dialog expects.
  bool stringField(const char* key, const char* expected, std::string*& out, Failure& f) {
    auto it = answer_.find(key);
    if (it == answer_.end() || !it->is_string()) {
      f = {ERROR_INVALID_DATA, where() + " does not answer the " + kind_ + " dialog: expected " +
                                   expected + " or \"cancel\":true"};
      return false;
    }
    // Points into answer_ instead of copying, so that a secret stays in the one place the
    // destructor wipes. The pointer must not be used after another next(), which replaces answer_.
    out = &it->get_ref<std::string&>();
    return true;
  }

  std::string where() const {
    return "line " + std::to_string(lineNo_) + " of the dialog script \"" + path_ + "\"";
  }

  // Writes the record (with the failure, if any) to the transcript.
  bool finish(const Failure* failure, Failure& f) {
    if (failure != nullptr) record_["error"] = failure->text;
    const std::string t = environment("BIDHAVEN_UI_TRANSCRIPT");
    if (t.empty()) return true;
    std::string text = record_.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::string reason;
    if (!appendToFile(t, text, reason)) {
      if (failure == nullptr) f = {ERROR_CANTWRITE, "cannot write the dialog transcript \"" + t + "\": " + reason};
      return false;
    }
    return true;
  }

  // Records a failure and returns false, for `return dialog.fail(...)`.
  bool fail(Failure& f) {
    // Copies the failure so that the caller gets back exactly the one it passed in, whether or not
    // the transcript could be written.
    Failure keep = f;
    finish(&keep, f);
    f = keep;
    return false;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  const char* kind_;
  json record_;
  json answer_;
  size_t lineNo_ = 0;
  std::string path_;
};

// These words are what the script's "dialog" field must contain; the comparison in next() is
// exact.
const char* fileKind(FileDialogKind k) { return k == FileDialogKind::Save ? "file-save" : "file-open"; }

}  // namespace

bool messageBox(HWND owner, const std::string& text, const std::string& caption, UINT type,
                int& button, Failure& failure) {
  Dialog d("message", json{{"caption", caption},
                           {"text", text},
                           {"icon", (type & MB_ICONERROR) != 0 ? "error" : "none"},
                           {"owned", owner != nullptr}});
  if (!d.next(failure)) return d.fail(failure);
  if (!d.cancelled()) {
    auto a = d.answer().find("answer");
    // A value that is not a string is unequal to "ok" as well, so it ends in the same failure,
    // with the answer not used up.
    if (a == d.answer().end() || *a != "ok") {
      failure = {ERROR_INVALID_DATA, d.where() + " does not answer the message dialog: expected " +
                                         "\"answer\":\"ok\" or \"cancel\":true"};
      return d.fail(failure);
    }
  }
  d.consume();
  // A box whose only button is OK answers OK also when it is closed.
  button = IDOK;
  // Recorded for a cancelled box as well, so the transcript shows the button the caller receives
  // and not how the box was closed.
  d.record()["answer"] = "ok";
  return d.finish(nullptr, failure);
}

bool fileDialog(const FileDialogOptions& options, FileDialogResult& result, Failure& failure) {
  Dialog d(fileKind(options.kind), json{{"title", options.title},
                                        {"filter", options.filter},
                                        {"defaultExtension", options.defaultExtension},
                                        {"mustExist", options.mustExist},
                                        {"overwritePrompt", options.overwritePrompt},
                                        {"folder", options.folder},
                                        {"suggestedName", options.suggestedName},
                                        {"owned", options.owner != nullptr}});
  if (!d.next(failure)) return d.fail(failure);
  if (d.cancelled()) {
    d.consume();
    result = FileDialogResult{Status::Cancelled, {}, {}};
    d.record()["cancelled"] = true;
    return d.finish(nullptr, failure);
  }
  std::string* typed = nullptr;
  if (!d.stringField("answer", "\"answer\":\"/full/path\"", typed, failure)) return d.fail(failure);
  auto overwrite = d.answer().find("overwrite");
  // Checked before consume(), so a malformed line stays the next answer. `overwrite` remains valid
  // further down because answer_ is not replaced in between.
  if (overwrite != d.answer().end() && !overwrite->is_boolean()) {
    failure = {ERROR_INVALID_DATA, d.where() + ": \"overwrite\" must be true or false"};
    return d.fail(failure);
  }
  // From here on the line counts as used even if the name is refused below: the next dialog takes
  // the following line.
  d.consume();
  d.record()["typed"] = *typed;
  FileAnswerCheck check = checkFileAnswer(options, *typed);
  if (!check.ok) {
    failure = check.refusal;
    return d.fail(failure);
  }
  if (check.confirmOverwrite) {
    // The user is asked before the file is replaced; the script answers for them (yes unless
    // it says "overwrite":false, which cancels the dialog).
    bool replace = overwrite == d.answer().end() || overwrite->get<bool>();
    d.record()["overwriteConfirmation"] = replace ? "replace" : "keep";
    if (!replace) {
      result = FileDialogResult{Status::Cancelled, {}, {}};
      d.record()["cancelled"] = true;
      return d.finish(nullptr, failure);
    }
  }
  // May differ from "typed", which keeps the script's text, since checkFileAnswer() returns the
  // final path.
  d.record()["answer"] = check.path;
  result = FileDialogResult{Status::Chosen, check.path, {}};
  return d.finish(nullptr, failure);
}

// Answered with "serial":"<serial number>", "import":true (when the dialog offers it) or
// "cancel":true. Choosing an expired certificate is refused, as the GTK dialog refuses it.
bool certificateDialog(const CertificateDialogOptions& options, CertificateDialogResult& result,
                       Failure& failure) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  json list = json::array();
  for (const CertificateEntry& c : options.certificates) {
    json entry{{"subject", c.subject},
               {"issuer", c.issuer},
               {"serial", c.serial},
               {"validFrom", formatDate(c.notBefore)},
               {"validTo", formatDate(c.notAfter)},
               {"expired", isExpired(c, now)},
               {"hasPrivateKey", c.hasPrivateKey}};
    if (!c.tokenLabel.empty()) entry["token"] = c.tokenLabel;
    list.push_back(std::move(entry));
  }
  json shown{{"title", options.title},
             {"text", options.text},
             {"owned", options.owner != nullptr},
             {"certificates", std::move(list)}};
  if (showsNoKeyHint(options)) shown["hint"] = options.noKeyHint;
  if (!options.notice.empty()) shown["notice"] = options.notice;
  const bool importOffered = offersImport(options);
  if (importOffered) shown["importOffered"] = true;
  Dialog d("certificate", std::move(shown));
  if (!d.next(failure)) return d.fail(failure);
  if (d.cancelled()) {
    d.consume();
    result = CertificateDialogResult{Status::Cancelled, 0, {}};
    d.record()["cancelled"] = true;
    return d.finish(nullptr, failure);
  }
  auto import = d.answer().find("import");
  if (import != d.answer().end() && import->is_boolean() && import->get<bool>()) {
    d.consume();
    if (!importOffered) {
      failure = {ERROR_INVALID_DATA, d.where() + " presses Import..., which the dialog does not offer"};
      return d.fail(failure);
    }
    result = CertificateDialogResult{Status::Cancelled, 0, {}};
    result.importAsked = true;
    d.record()["answer"] = "import";
    return d.finish(nullptr, failure);
  }
  std::string* serial = nullptr;
  if (!d.stringField("serial", "\"serial\":\"<serial number>\"", serial, failure)) {
    return d.fail(failure);
  }
  d.consume();
  for (size_t i = 0; i < options.certificates.size(); ++i) {
    const CertificateEntry& c = options.certificates[i];
    if (!equalsIgnoringCase(c.serial, *serial)) continue;
    d.record()["answer"] = c.serial;
    if (isExpired(c, now)) {
      failure = {ERROR_INVALID_DATA, d.where() + " chooses the certificate with serial number " + c.serial +
                                         ", which expired on " + formatDate(c.notAfter) + " and cannot sign"};
      return d.fail(failure);
    }
    result = CertificateDialogResult{Status::Chosen, i, {}};
    return d.finish(nullptr, failure);
  }
  d.record()["answer"] = *serial;
  failure = {ERROR_NOT_FOUND, d.where() + " chooses the certificate with serial number " + *serial +
                                  ", which the dialog does not list"};
  return d.fail(failure);
}

namespace {
// The summary as the transcript shows it: "host", and "files" with each file's name, path,
// size in bytes (null when it cannot be measured) and whether it was chosen in this page.
void recordOutgoing(json& record, const Outgoing& outgoing) {
  record["host"] = outgoing.host;
  json files = json::array();
  for (const OutgoingFile& f : outgoing.files) {
    files.push_back(json{{"name", f.name},
                         {"path", f.path},
                         {"size", f.size >= 0 ? json(f.size) : json(nullptr)},
                         {"chosenHere", f.chosenHere}});
  }
  record["files"] = std::move(files);
}
}  // namespace

bool secretPrompt(const SecretPromptOptions& options, SecretPromptResult& result,
                  Failure& failure) {
  json shown{{"title", options.title},
             {"text", options.text},
             {"kind", options.kind == SecretKind::Pin        ? "PIN"
                      : options.kind == SecretKind::Password ? "password"
                                                             : "passphrase"},
             {"owned", options.owner != nullptr}};
  if (!options.notice.empty()) shown["notice"] = options.notice;
  if (options.outgoing) recordOutgoing(shown, *options.outgoing);
  Dialog d("secret", std::move(shown));
  if (!d.next(failure)) return d.fail(failure);
  if (d.cancelled()) {
    d.consume();
    result.status = Status::Cancelled;
    d.record()["cancelled"] = true;
    return d.finish(nullptr, failure);
  }
  std::string* secret = nullptr;
  if (!d.stringField("answer", "\"answer\":\"<the secret>\"", secret, failure)) {
    return d.fail(failure);
  }
  d.consume();
  // Only the fact that a secret was given is recorded, never the secret.
  d.record()["secretGiven"] = true;
  if (!d.finish(nullptr, failure)) return false;
  result.status = Status::Chosen;
  result.secret = SecretBuffer(*secret);
  return true;
}

// Answered with "answer":"send" or "cancel":true.
bool sendConfirmation(const SendConfirmationOptions& options, SendConfirmationResult& result,
                      Failure& failure) {
  json shown{{"title", options.title}, {"text", options.text}, {"owned", options.owner != nullptr}};
  recordOutgoing(shown, options.outgoing);
  Dialog d("send", std::move(shown));
  if (!d.next(failure)) return d.fail(failure);
  if (d.cancelled()) {
    d.consume();
    result = SendConfirmationResult{Status::Cancelled, {}};
    d.record()["cancelled"] = true;
    return d.finish(nullptr, failure);
  }
  auto a = d.answer().find("answer");
  if (a == d.answer().end() || *a != "send") {
    failure = {ERROR_INVALID_DATA, d.where() + " does not answer the send dialog: expected " +
                                       "\"answer\":\"send\" or \"cancel\":true"};
    return d.fail(failure);
  }
  d.consume();
  d.record()["answer"] = "send";
  result = SendConfirmationResult{Status::Chosen, {}};
  return d.finish(nullptr, failure);
}

namespace {
// Guarded by g_mutex: which wizard window the pages go to (pages of one wizard share one).
int g_wizardWindow = 0;
// Set by the first page of a wizard and reset by endWizard(), which leaves the window number alone
// so that numbers are not reused.
bool g_wizardOpen = false;

// Reads and changes the wizard state, so the caller must already hold g_mutex, which it does by
// creating its Dialog first.
json pageRecord(const WizardPageOptions& options) {
  json r{{"title", options.title},     {"heading", options.heading},
         {"text", options.text},       {"banner", options.banner},
         {"accept", options.acceptLabel}, {"cancellable", options.cancellable}};
  // The first page opens window 1 and later pages stay on it. After endWizard() the next page
  // opens window 2.
  if (!g_wizardOpen) {
    g_wizardOpen = true;
    ++g_wizardWindow;
  }
  r["window"] = g_wizardWindow;
  if (options.backAllowed) r["back"] = true;
  if (!options.cancelQuestion.empty()) r["cancelQuestion"] = options.cancelQuestion;
  if (!options.choices.empty()) {
    r["choices"] = options.choices;
    // Indexes the list directly, so preselected must be below choices.size(). ShowWizardPage()
    // checks this before it calls a backend.
    r["preselected"] = options.choices[options.preselected];
  }
  return r;
}
}  // namespace

void endWizard() {
  std::lock_guard lock(g_mutex);
  g_wizardOpen = false;
}

bool wizardPage(const WizardPageOptions& options, WizardPageResult& result, Failure& failure) {
  Dialog d("page", json::object());
  d.record() = pageRecord(options);
  d.record()["dialog"] = "page";
  if (!d.next(failure)) return d.fail(failure);
  // A Cancel that the user takes back at the question stays on the page: its next answer
  // is on the following line.
  while (d.cancelled() && !options.cancelQuestion.empty()) {
    if (!options.cancellable) break;
    auto confirm = d.answer().find("confirm");
    const bool yes = confirm == d.answer().end() || (confirm->is_boolean() && confirm->get<bool>());
    d.record()["cancelAnswers"].push_back(yes ? "yes" : "no");
    if (yes) break;
    d.consume();
    if (!d.next(failure)) return d.fail(failure);
  }
  if (d.cancelled()) {
    if (!options.cancellable) {
      failure = {ERROR_INVALID_DATA, d.where() + ": this page cannot be cancelled"};
      return d.fail(failure);
    }
    d.consume();
    result = WizardPageResult{Status::Cancelled, 0, {}};
    d.record()["cancelled"] = true;
    return d.finish(nullptr, failure);
  }
  auto a = d.answer().find("answer");
  if (a != d.answer().end() && *a == "back") {
    if (!options.backAllowed) {
      d.consume();
      failure = {ERROR_INVALID_DATA, d.where() + ": this page has no Back button"};
      return d.fail(failure);
    }
    d.consume();
    d.record()["answer"] = "back";
    result = WizardPageResult{Status::Chosen, options.preselected, {}};
    result.back = true;
    return d.finish(nullptr, failure);
  }
  if (a == d.answer().end() || *a != "accept") {
    failure = {ERROR_INVALID_DATA, d.where() + " does not answer the page dialog: expected " +
                                       "\"answer\":\"accept\" or \"cancel\":true"};
    return d.fail(failure);
  }
  size_t choice = options.preselected;
  auto c = d.answer().find("choice");
  if (c != d.answer().end()) {
    bool found = false;
    for (size_t i = 0; c->is_string() && i < options.choices.size(); ++i) {
      if (equalsIgnoringCase(options.choices[i], c->get_ref<const std::string&>())) {
        choice = i;
        found = true;
      }
    }
    if (!found) {
      d.consume();
      failure = {ERROR_INVALID_DATA, d.where() + ": the page offers no option " + c->dump()};
      return d.fail(failure);
    }
  }
  d.consume();
  d.record()["answer"] = "accept";
  if (!options.choices.empty()) d.record()["choice"] = options.choices[choice];
  result = WizardPageResult{Status::Chosen, choice, {}};
  return d.finish(nullptr, failure);
}

namespace {
// Writes each new step of the work to the transcript (not every fraction: a step's name
// changes rarely, its fraction often).
class StepTranscript : public ProgressReport {
 public:
  // Compares with the previous step only, so the sequence A, A, B, A writes three records, each
  // with the fraction of the call that changed the step. An empty name in the first call equals
  // the initial last_ and is not written.
  void report(double fraction, const std::string& step) override {
    std::lock_guard lock(mutex_);
    if (step == last_) return;
    last_ = step;
    Dialog d("progress-step", json{{"step", step}, {"fraction", fraction}});
    // A step that cannot be written is dropped, so that a transcript problem does not interrupt
    // the running work.
    Failure ignored;
    d.finish(nullptr, ignored);
  }

 private:
  std::mutex mutex_;
  std::string last_;  // guarded by mutex_
};
}  // namespace

// Nobody answers a progress page: it is written to the transcript and the work runs.
bool progressPage(const WizardPageOptions& options, const std::function<void(ProgressReport&)>& work,
                  Failure& failure) {
  {
    // The block ends this Dialog before the work starts. StepTranscript creates a Dialog for each
    // new step, and would wait forever on g_mutex if this one still held it.
    Dialog d("progress", json::object());
    d.record() = pageRecord(options);
    d.record()["dialog"] = "progress";
    // On failure the work is not run at all, so false tells the caller that nothing was done.
    if (!d.finish(nullptr, failure)) return false;
  }
  StepTranscript steps;
  work(steps);
  return true;
}

}  // namespace platform::ui::detail::scripted
