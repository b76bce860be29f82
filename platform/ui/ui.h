// Modal dialogs of the platform: message box, file-open/file-save dialogs, certificate
// selection and PIN/passphrase prompt. One API, two backends:
//   - scripted: answers come from a script file, every dialog shown is written to a
//     transcript (tests and demos, where nobody clicks);
//   - GTK 3: real modal dialogs on the calling thread (desktops).
// Before a key signs a submission, the vendor sees where it goes and what it carries: a PIN or
// passphrase prompt raised inside an OutgoingScope shows that summary (the secret is then the
// consent), and ConfirmSend asks for it when no prompt is due.
// On Windows the desktop backend is the system's own: the user32 message box, the common file
// dialogs, the CryptUI certificate picker, and windows of ours for the prompt, the send
// confirmation and the wizard pages.
// Backend choice: BIDHAVEN_UI=gtk|scripted|none forces one (on Windows: windows|scripted|none).
// Otherwise the scripted backend when BIDHAVEN_UI_SCRIPT names a script, else the desktop (GTK
// when a display is available; on Windows always), else none: every dialog then fails at once
// with "no user interface is available".
// BIDHAVEN_UI_TRANSCRIPT names the transcript file of the scripted backend.
//
// Texts are UTF-8. Dialogs never block when they cannot be answered: they fail with a reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/win/wintypes.h"
#endif

// ---- Message box (Windows-style entry point) ----
#ifndef _WIN32
// Windows' own headers define these.
constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
#endif

// Shows a modal message box and waits until it is closed (on Windows an overload of the
// system's MessageBoxW taking UTF-8). Returns the button pressed
// (IDOK), or 0 when the box could not be shown (GetLastError() then tells why and
// platform::ui::lastError() gives the text).
int MessageBoxW(HWND owner, const std::string& text, const std::string& caption, UINT type);

namespace platform::ui {

enum class Status { Chosen, Cancelled, Failed };

// Text of the last failure of a dialog on this thread.
const std::string& lastError();

// ---- File dialogs ----

struct FilterEntry {
  std::string description;            // "Tender Files (*.tender)"
  std::vector<std::string> patterns;  // {"*.tender"}; "a;b" splits at ';'
};

// Parses "description|patterns|description|patterns". An empty text gives no entries (all
// files are shown). A text without a bar, or with an odd number of parts, is an error:
// returns false and sets `error`.
bool parseFilter(const std::string& filter, std::vector<FilterEntry>& out, std::string& error);

enum class FileDialogKind { Open, Save };

struct FileDialogOptions {
  FileDialogKind kind = FileDialogKind::Open;
  HWND owner = nullptr;
  std::string title;
  std::string filter;             // the "description|patterns" form; first pair selected
  bool mustExist = false;         // the chosen file must exist (open dialogs)
  bool overwritePrompt = false;   // confirm before replacing an existing file (save dialogs)
  std::string defaultExtension;   // without dot; appended to a name typed without one
  // The folder the dialog opens in; empty or gone: the user's documents folder.
  std::string folder;
  std::string suggestedName;      // save dialogs: the file name filled in; empty: none
};

// The size a file dialog opens with: room for a folder's list, far from the whole screen.
inline constexpr int kFileDialogWidth = 780;
inline constexpr int kFileDialogHeight = 540;

struct FileDialogResult {
  Status status = Status::Failed;
  std::string path;   // full path when Chosen
  std::string error;  // reason when Failed
};

// Shows the dialog; the process's current directory is the same afterwards as before.
FileDialogResult ShowFileDialog(const FileDialogOptions& options);

// ---- Certificate selection ----

struct CertificateEntry {
  std::string subject;   // distinguished-name text
  std::string issuer;    // distinguished-name text
  std::string serial;    // serial-number text (upper-case hex)
  int64_t notBefore = 0; // seconds since 1970-01-01 UTC
  int64_t notAfter = 0;
  bool hasPrivateKey = false;
  std::string tokenLabel;  // the token that holds it or its key; empty: this computer
  // The certificate's DER encoding: the Windows picker lists and shows the certificates
  // themselves, so it needs each one's bytes.
  std::vector<uint8_t> der;
};

struct CertificateDialogOptions {
  HWND owner = nullptr;
  std::string title;
  std::string text;
  // All listed, none hidden. An expired one is marked and cannot be chosen: it signs nothing a
  // site accepts.
  std::vector<CertificateEntry> certificates;
  // Shown in place of a choice when no listed certificate can sign (none has a private key
  // that is still valid): what to do about it. Empty: nothing is said.
  std::string noKeyHint;
  // Offers "Import..." when no listed certificate can sign; pressing it closes the dialog with
  // importAsked set, and the caller imports and shows the dialog again.
  bool offerImport = false;
  // Why the dialog is shown again ("Nothing was imported: ..."), as a warning; empty: none.
  std::string notice;
};

// True when the certificate can sign at `now`: it has a private key and has not expired.
bool canSign(const CertificateEntry& entry, int64_t now);
// True when the certificate dialog shows options.noKeyHint.
bool showsNoKeyHint(const CertificateDialogOptions& options);
// True when the certificate dialog offers "Import...".
bool offersImport(const CertificateDialogOptions& options);

struct CertificateDialogResult {
  Status status = Status::Failed;
  size_t index = 0;   // into options.certificates when Chosen
  std::string error;
  bool importAsked = false;  // with Cancelled: "Import..." was pressed
};

CertificateDialogResult ShowCertificateDialog(const CertificateDialogOptions& options);

// ---- PIN / passphrase prompt ----

// Holds a secret; its bytes are wiped when it is destroyed, cleared or moved from.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view bytes);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  void clear();

 private:
  std::vector<char> bytes_;
};

// ---- What a signature sends ----

struct OutgoingFile {
  std::string name;        // the name it travels under
  std::string path;        // where it is read from
  int64_t size = -1;       // bytes; -1 when the file cannot be measured now
  bool chosenHere = true;  // false: not chosen by the user through this page's dialogs
};

struct Outgoing {
  std::string host;                 // where the package goes
  std::vector<OutgoingFile> files;  // the attached files, in package order
};

// How every backend marks a file with chosenHere false.
inline constexpr const char* kNotChosenMark = "not chosen by you in this page";

// The line above the list: "The submission goes to <host> with these files:" (or "with no
// attached files.").
std::string outgoingLead(const Outgoing& outgoing);

// "812 bytes", "14.2 KB", "3.5 MB" (1024-based); "cannot be read" for -1.
std::string formatSize(int64_t bytes);

struct SendConfirmationOptions {
  HWND owner = nullptr;
  std::string title;
  std::string text;  // what is about to happen, above the summary
  Outgoing outgoing;
};

struct SendConfirmationResult {
  Status status = Status::Failed;  // Chosen: "Send"; Cancelled: "Cancel" or the window closed
  std::string error;
};

// Asks whether the submission may be signed and sent, showing options.outgoing.
SendConfirmationResult ConfirmSend(const SendConfirmationOptions& options);

// While one lives, every PIN or passphrase prompt on this thread shows `outgoing` (a key is
// being unlocked to sign it) and remembers how the last of them was answered. Scopes nest;
// the innermost wins.
class OutgoingScope {
 public:
  explicit OutgoingScope(Outgoing outgoing);
  ~OutgoingScope();
  OutgoingScope(const OutgoingScope&) = delete;
  OutgoingScope& operator=(const OutgoingScope&) = delete;

  const Outgoing& outgoing() const { return outgoing_; }
  // Chosen (a secret was given) or Cancelled by a prompt that showed the summary; none when
  // no prompt showed it (or none could be shown).
  std::optional<Status> promptAnswer() const { return answer_; }
  void recordPromptAnswer(Status status) { answer_ = status; }
  // The scope of this thread, or null.
  static OutgoingScope* current();

 private:
  Outgoing outgoing_;
  std::optional<Status> answer_;
  OutgoingScope* outer_;
};

enum class SecretKind { Passphrase, Pin, Password };

struct SecretPromptOptions {
  HWND owner = nullptr;
  std::string title;
  // What is asked and why, one plain sentence for people (names as a person writes them).
  std::string text;
  SecretKind kind = SecretKind::Passphrase;  // names the entry: "Passphrase", "PIN" or "Password"
  // Why it is asked again ("The passphrase is not correct"), shown as a warning; empty the
  // first time.
  std::string notice;
  // What the unlocked key signs at once; the prompt then consents to sending it. Filled from
  // the thread's OutgoingScope when not set.
  std::optional<Outgoing> outgoing;
};

struct SecretPromptResult {
  Status status = Status::Failed;
  SecretBuffer secret;  // when Chosen; never logged, never written to a transcript
  std::string error;
};

SecretPromptResult PromptForSecret(const SecretPromptOptions& options);

// ---- Wizard pages (an installer's welcome, confirmation, maintenance and final pages) ----
//
// The pages of one wizard (same title) share one window of a fixed size whose content changes
// in place, with the same banner on every page; EndWizard() closes it.

struct WizardPageOptions {
  std::string title;                 // window title
  std::string heading;               // bold line at the top of the page
  std::string text;                  // the page's text
  std::string banner;                // picture file shown across the top; empty: none
  std::vector<std::string> choices;  // mutually exclusive options (e.g. Repair, Remove)
  size_t preselected = 0;            // the option selected when the page opens
  std::string acceptLabel = "Next";  // the button that goes on ("Install", "Finish")
  bool cancellable = true;           // offers Cancel beside it
  bool backAllowed = false;          // offers Back, to the page before
  // When set, Cancel asks this yes/no question first and cancels only on Yes.
  std::string cancelQuestion;
};

struct WizardPageResult {
  Status status = Status::Failed;  // Chosen when the accept (or Back) button was pressed
  size_t choice = 0;               // the selected option when there are choices
  std::string error;
  bool back = false;               // Chosen through Back: show the page before
};

// Shows one page and waits for the accept button, Back or Cancel (closing the window cancels).
WizardPageResult ShowWizardPage(const WizardPageOptions& options);

// Closes the wizard's window (after its last page).
void EndWizard();

// Progress of the work under a progress page; may be called from any thread.
class ProgressReport {
 public:
  virtual ~ProgressReport() = default;
  // `fraction` from 0 to 1 (negative: not known, the bar pulses); `step` names what is done now.
  virtual void report(double fraction, const std::string& step) = 0;
};

// Shows a progress page while `work` runs, and leaves it when `work` returns. The page has no
// buttons. `work` runs on another thread while a GTK page is shown (the page stays alive), on
// the calling thread otherwise. False (and lastError()) when the page could not be shown; the
// work is then not run.
bool RunWithProgressPage(const WizardPageOptions& options, const std::function<void(ProgressReport&)>& work);

}  // namespace platform::ui
