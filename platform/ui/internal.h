// Pieces shared by the front (ui.cpp) and the backends. Not part of the public API.
// What differs between the two systems (files, environment, paths, the desktop backend) is
// declared here once and defined in system.cpp, filerules.cpp, gtk.cpp on Linux and in the
// files of windows/ on Windows.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::ui::detail {

// A dialog that could not be shown or answered: a Win32 error code for GetLastError() and the
// text for lastError() and the result's `error`.
struct Failure {
  DWORD code = ERROR_SUCCESS;
  std::string text;
};

// Shown by every dialog when no backend can serve it.
inline constexpr const char* kNoUserInterface = "no user interface is available";

// ---- Filters ----

// True when a file name matches one of the patterns the way the file dialogs match them:
// letter case is ignored, and "*" or "*.*" match every name (also one without a dot).
bool patternsMatch(const std::vector<std::string>& patterns, const std::string& fileName);

// ---- Rules for the name a file dialog returns (both backends apply them) ----

struct FileAnswerCheck {
  bool ok = false;
  std::string path;               // the final full path (default extension appended) when ok
  Failure refusal;                // why the name was refused when !ok
  bool confirmOverwrite = false;  // ok, and the file exists and the options ask to confirm
};

// Checks the name returned by the dialog: a valid full path of a file (not a folder) in an
// existing folder; appends the default extension to a name without one; must-exist; tells
// whether replacing an existing file must be confirmed.
FileAnswerCheck checkFileAnswer(const FileDialogOptions& options, const std::string& answer);

// ---- Certificates ----

// The value of the first attribute `key` (e.g. "CN") of a distinguished-name text, with
// surrounding quotes removed; empty when there is none.
std::string dnAttribute(const std::string& dn, const std::string& key);

// Whether the certificate's validity has ended at `now` (seconds since 1970).
inline bool isExpired(const CertificateEntry& c, int64_t now) { return c.notAfter < now; }

// "2024-05-31" (UTC) for seconds since 1970.
std::string formatDate(int64_t seconds);

// ---- Language ----

// Forgets the catalog folder and the locale found so far: the next look-up reads the
// environment again (tests that change the locale within one process).
void resetLanguage();

// Overwrites bytes so that the compiler cannot drop the write.
void wipe(void* p, size_t n);

// ---- What the system provides ----

// The environment variable's value as UTF-8; empty when unset.
std::string environment(const char* name);

// Reads a whole file into `out`; every buffer dropped on the way is wiped first (a dialog
// script may hold PINs). False with a failure naming `what` and the file.
bool readWholeFile(const std::string& path, std::string& out, const char* what, Failure& f);

// Appends `text` to the file (created readable by the user alone). False with the reason.
bool appendToFile(const std::string& path, const std::string& text, std::string& reason);

// ASCII letters compared without case (serial numbers, option names).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Paths in the facade are UTF-8 on every system.
inline std::filesystem::path pathFromUtf8(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string utf8FromPath(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// ---- Backends ----
// Each returns true when the dialog was answered (chosen or cancelled) and fills `failure`
// otherwise.

namespace scripted {
bool messageBox(HWND owner, const std::string& text, const std::string& caption, UINT type,
                int& button, Failure& failure);
bool fileDialog(const FileDialogOptions& options, FileDialogResult& result, Failure& failure);
bool certificateDialog(const CertificateDialogOptions& options, CertificateDialogResult& result,
                       Failure& failure);
bool secretPrompt(const SecretPromptOptions& options, SecretPromptResult& result,
                  Failure& failure);
bool wizardPage(const WizardPageOptions& options, WizardPageResult& result, Failure& failure);
bool progressPage(const WizardPageOptions& options, const std::function<void(ProgressReport&)>& work,
                  Failure& failure);
void endWizard();
bool sendConfirmation(const SendConfirmationOptions& options, SendConfirmationResult& result,
                      Failure& failure);
}  // namespace scripted

// What a progress page's work reported last, taken over by the page's loop (both desktops).
// Written by the worker.
class BarReport : public ProgressReport {
 public:
  void report(double fraction, const std::string& step) override {
    std::lock_guard lock(mutex_);
    fraction_ = fraction;
    step_ = step;
  }
  void take(double& fraction, std::string& step) {
    std::lock_guard lock(mutex_);
    fraction = fraction_;
    step = step_;
  }

 private:
  std::mutex mutex_;
  double fraction_ = -1;  // guarded by mutex_
  std::string step_;      // guarded by mutex_
};

// The desktop's own dialogs: GTK on Linux (gtk.cpp), the system's on Windows (windows/).
namespace desktop {
bool messageBox(HWND owner, const std::string& text, const std::string& caption, UINT type,
                int& button, Failure& failure);
bool fileDialog(const FileDialogOptions& options, FileDialogResult& result, Failure& failure);
bool certificateDialog(const CertificateDialogOptions& options, CertificateDialogResult& result,
                       Failure& failure);
bool secretPrompt(const SecretPromptOptions& options, SecretPromptResult& result,
                  Failure& failure);
bool wizardPage(const WizardPageOptions& options, WizardPageResult& result, Failure& failure);
bool progressPage(const WizardPageOptions& options, const std::function<void(ProgressReport&)>& work,
                  Failure& failure);
void endWizard();
bool sendConfirmation(const SendConfirmationOptions& options, SendConfirmationResult& result,
                      Failure& failure);
}  // namespace desktop

}  // namespace platform::ui::detail
