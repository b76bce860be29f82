// Front of the dialogs: picks the backend, applies what every backend shares (filter check,
// current directory kept, last-error reporting) and holds SecretBuffer.
#include "platform/ui/ui.h"

#include <cstdio>
#include <filesystem>
#include <iterator>

#include "platform/ui/internal.h"
#include "platform/win/locations.h"

namespace platform::ui {

namespace detail {

// Returns the first attribute whose name matches, ignoring case: key "o" in "CN=Test, O=Example"
// gives "Example". An absent attribute and an empty value both come back as an empty string.
std::string dnAttribute(const std::string& dn, const std::string& key) {
  size_t i = 0;
  const size_t n = dn.size();
  while (i < n) {
    while (i < n && (dn[i] == ' ' || dn[i] == ',' || dn[i] == '+')) ++i;
    size_t eq = dn.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = dn.substr(i, eq - i);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    i = eq + 1;
    std::string value;
    if (i < n && dn[i] == '"') {
      // Quoted value: runs to the closing quote; "" inside stands for one quote.
      ++i;
      while (i < n) {
        if (dn[i] == '"') {
          // The doubled quote must be tested before the closing one. The value "A ""B"", C" with
          // its outer quotes is read as A "B", C: each pair adds one quote, and the comma stays
          // because separators do not count inside quotes.
          if (i + 1 < n && dn[i + 1] == '"') {
            value += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += dn[i++];
      }
      while (i < n && dn[i] != ',' && dn[i] != '+') ++i;
    } else {
      while (i < n && dn[i] != ',' && dn[i] != '+') value += dn[i++];
      while (!value.empty() && value.back() == ' ') value.pop_back();
    }
    if (equalsIgnoringCase(name, key)) return value;
  }
  return {};
}

}  // namespace detail

namespace {

using detail::Failure;

// Held per thread, so a failure on one thread does not replace the text another is about to read.
// Success does not clear it.
thread_local std::string t_lastError;

enum class Backend { Desktop, Scripted, None };

// A variable set to an empty string counts as unset, since environment() returns the same for
// both.
bool envSet(const char* name) { return !detail::environment(name).empty(); }

#ifdef _WIN32
constexpr const char* kDesktopName = "windows";
#else
constexpr const char* kDesktopName = "gtk";
#endif

// Windows always has a desktop to show dialogs on; elsewhere a display must be named.
bool desktopAvailable() {
#ifdef _WIN32
  return true;
#else
  return envSet("DISPLAY") || envSet("WAYLAND_DISPLAY");
#endif
}

// An explicit BIDHAVEN_UI wins, then a non-empty BIDHAVEN_UI_SCRIPT, then an available desktop.
// The environment is read again on each call, so nothing remembers the earlier choice. Returns
// false only for an unknown BIDHAVEN_UI value.
bool selectBackend(Backend& backend, Failure& failure) {
  const std::string f = detail::environment("BIDHAVEN_UI");
  if (!f.empty()) {
    // Only this platform's own desktop name is accepted, with exact case: "windows" is an error
    // where kDesktopName is "gtk". Naming the desktop skips the desktopAvailable() check.
    if (f == kDesktopName) {
      backend = Backend::Desktop;
    } else if (f == "scripted") {
      backend = Backend::Scripted;
    } else if (f == "none") {
      backend = Backend::None;
    } else {
      failure = {ERROR_INVALID_PARAMETER, "BIDHAVEN_UI is \"" + f + "\"; it must be " + kDesktopName +
                                              ", scripted or none"};
      return false;
    }
    return true;
  }
  if (envSet("BIDHAVEN_UI_SCRIPT")) {
    backend = Backend::Scripted;
  } else if (desktopAvailable()) {
    backend = Backend::Desktop;
  } else {
    backend = Backend::None;
  }
  return true;
}

void recordFailure(const Failure& f) {
  t_lastError = f.text;
  // A failure that carries no code is still given a nonzero one, so a caller checking the system's
  // last error does not see success.
  SetLastError(f.code != ERROR_SUCCESS ? f.code : ERROR_INVALID_FUNCTION);
}

// Calls the chosen backend's function; fills `failure` when there is no backend or it failed.
template <typename ScriptedFn, typename DesktopFn>
bool dispatch(Failure& failure, ScriptedFn scriptedFn, DesktopFn desktopFn) {
  Backend backend = Backend::None;
  if (!selectBackend(backend, failure)) return false;
  switch (backend) {
    case Backend::Scripted:
      return scriptedFn(failure);
    case Backend::Desktop:
      return desktopFn(failure);
    // Having no backend leaves the switch and gets the shared "no user interface" failure below;
    // neither callback runs.
    case Backend::None:
      break;
  }
  failure = {ERROR_NOT_SUPPORTED, detail::kNoUserInterface};
  return false;
}

// Puts the process's current directory back as it was, whatever the dialog did to it.
class CurrentDirectoryKeeper {
 public:
  CurrentDirectoryKeeper() {
    std::error_code ec;
    saved_ = std::filesystem::current_path(ec);
    // An empty path is the mark the destructor reads as "nothing to restore".
    if (ec) saved_.clear();
  }
  ~CurrentDirectoryKeeper() {
    if (saved_.empty()) return;  // it was already gone before the dialog: nothing to restore
    // The error_code overloads keep filesystem errors from throwing out of a destructor.
    std::error_code ec;
    const std::filesystem::path now = std::filesystem::current_path(ec);
    // A folder that vanished while the dialog was open cannot be entered again; staying where
    // we are is all we can do.
    if (ec || now != saved_) std::filesystem::current_path(saved_, ec);
  }
  // A copy would restore the directory a second time, at the end of its own lifetime.
  CurrentDirectoryKeeper(const CurrentDirectoryKeeper&) = delete;
  CurrentDirectoryKeeper& operator=(const CurrentDirectoryKeeper&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace

const std::string& lastError() { return t_lastError; }

// Splits on bars, then pairs the parts: "A|*.a|B|*.b;*.c" has four parts and gives two entries,
// the second with two patterns. An empty filter is valid and gives none. On failure, out stays
// empty because entries are added only after both part checks.
bool parseFilter(const std::string& filter, std::vector<FilterEntry>& out, std::string& error) {
  out.clear();
  error.clear();
  if (filter.empty()) return true;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t bar = filter.find('|', start);
    // Empty parts are kept, so a trailing bar counts: "A|*.a|" has three parts and is refused as
    // odd.
    parts.push_back(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  static const char* kForm =
      "The filter must be pairs of a description and its patterns, all separated by a vertical "
      "bar, e.g. \"Text Files (*.txt)|*.txt|All Files (*.*)|*.*\".";
  if (parts.size() == 1) {
    error = "The filter \"" + filter + "\" has no vertical bar (|). " + kForm;
    return false;
  }
  if (parts.size() % 2 != 0) {
    error = "The filter \"" + filter + "\" has an odd number of parts (" +
            std::to_string(parts.size()) + "). " + kForm;
    return false;
  }
  for (size_t i = 0; i < parts.size(); i += 2) {
    FilterEntry e;
    e.description = parts[i];
    const std::string& pl = parts[i + 1];
    size_t s = 0;
    while (s <= pl.size()) {
      size_t semi = pl.find(';', s);
      std::string p = pl.substr(s, semi == std::string::npos ? std::string::npos : semi - s);
      size_t b = p.find_first_not_of(" \t");
      size_t en = p.find_last_not_of(" \t");
      // Blank pieces between semicolons are dropped: "*.a; ;*.b " gives "*.a" and "*.b". A list of
      // nothing but blanks leaves the entry without patterns.
      if (b != std::string::npos) e.patterns.push_back(p.substr(b, en - b + 1));
      if (semi == std::string::npos) break;
      s = semi + 1;
    }
    out.push_back(std::move(e));
  }
  return true;
}

FileDialogResult ShowFileDialog(const FileDialogOptions& options) {
  FileDialogResult result;
  Failure failure;
  // Filled only to validate the filter; the backend receives the filter as text inside the
  // options.
  std::vector<FilterEntry> entries;
  std::string filterError;
  bool answered = false;
  if (!parseFilter(options.filter, entries, filterError)) {
    failure = {ERROR_INVALID_PARAMETER, filterError};
  } else {
    // Lives only in this branch, so the directory is restored before recordFailure runs and the
    // restoring calls cannot disturb the error code it sets.
    CurrentDirectoryKeeper keeper;
    // Where a person looks first: the caller's folder, else their documents, never the
    // browser's working folder.
    FileDialogOptions opened = options;
    std::error_code ec;
    // With the error_code overload, a missing or unreachable folder yields false and leads to the
    // documents folder instead of an exception.
    if (opened.folder.empty() || !std::filesystem::is_directory(detail::pathFromUtf8(opened.folder), ec))
      opened.folder = detail::utf8FromPath(platform::userDocumentsDir());
    answered = dispatch(
        failure, [&](Failure& f) { return detail::scripted::fileDialog(opened, result, f); },
        [&](Failure& f) { return detail::desktop::fileDialog(opened, result, f); });
  }
  if (!answered) {
    recordFailure(failure);
    // The result is built anew so that nothing a backend filled in before failing reaches the
    // caller.
    result = FileDialogResult{Status::Failed, {}, failure.text};
  }
  return result;
}

bool canSign(const CertificateEntry& entry, int64_t now) { return entry.hasPrivateKey && !detail::isExpired(entry, now); }

namespace {
// True for an empty list as well. The time is read once, so all certificates are judged against
// the same moment.
bool noneCanSign(const CertificateDialogOptions& options) {
  const int64_t now = static_cast<int64_t>(time(nullptr));
  for (const CertificateEntry& c : options.certificates)
    if (canSign(c, now)) return false;
  return true;
}
}  // namespace

bool showsNoKeyHint(const CertificateDialogOptions& options) { return !options.noKeyHint.empty() && noneCanSign(options); }

// The import offer and the no-key hint share noneCanSign(), so one usable certificate turns both
// off.
bool offersImport(const CertificateDialogOptions& options) { return options.offerImport && noneCanSign(options); }

CertificateDialogResult ShowCertificateDialog(const CertificateDialogOptions& options) {
  CertificateDialogResult result;
  Failure failure;
  bool answered = dispatch(
      failure, [&](Failure& f) { return detail::scripted::certificateDialog(options, result, f); },
      [&](Failure& f) { return detail::desktop::certificateDialog(options, result, f); });
  if (!answered) {
    recordFailure(failure);
    result = CertificateDialogResult{Status::Failed, 0, failure.text};
  }
  return result;
}

namespace {
// Innermost live scope on this thread, or null. Scopes form a stack linked through outer_.
thread_local OutgoingScope* t_outgoingScope = nullptr;
}  // namespace

// The previous scope is stored in outer_ before this one becomes current. The raw address is kept,
// so the object must stay where it is while it is current.
OutgoingScope::OutgoingScope(Outgoing outgoing) : outgoing_(std::move(outgoing)), outer_(t_outgoingScope) {
  t_outgoingScope = this;
}

// Scopes must end in reverse order of creation and on the thread that created them: with B opened
// inside A, ending B makes A current again.
OutgoingScope::~OutgoingScope() { t_outgoingScope = outer_; }

OutgoingScope* OutgoingScope::current() { return t_outgoingScope; }

// With files, the sentence ends in a colon and the list itself is left to the caller.
std::string outgoingLead(const Outgoing& outgoing) {
  return "The submission goes to " + outgoing.host +
         (outgoing.files.empty() ? " with no attached files." : " with these files:");
}

std::string formatSize(int64_t bytes) {
  // A negative size is the sign that the file could not be read, not a length.
  if (bytes < 0) return "cannot be read";
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Divides until the value is below 1024 or the units run out: 5242880 bytes become 5120 KB, then
  // 5 MB. Beyond the last unit the number just grows, as in "2048 TB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  // One decimal is shown below 10 and none from there on: 1536 bytes give "1.5 KB", 20480 give "20
  // KB".
  snprintf(buf, sizeof buf, value < 10.0 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return buf;
}

SecretPromptResult PromptForSecret(const SecretPromptOptions& options) {
  SecretPromptResult result;
  Failure failure;
  OutgoingScope* scope = OutgoingScope::current();
  // Outgoing details given by the caller take precedence; the thread's scope only fills them in
  // when they are absent.
  const bool withScope = !options.outgoing && scope != nullptr;
  SecretPromptOptions shown;
  if (withScope) {
    // The fields are listed one by one, so a new field in SecretPromptOptions must be added here
    // too or it is lost whenever a scope supplies the details.
    shown = SecretPromptOptions{options.owner, options.title, options.text, options.kind, options.notice,
                                scope->outgoing()};
  }
  const SecretPromptOptions& asked = withScope ? shown : options;
  bool answered = dispatch(
      failure, [&](Failure& f) { return detail::scripted::secretPrompt(asked, result, f); },
      [&](Failure& f) { return detail::desktop::secretPrompt(asked, result, f); });
  if (!answered) {
    recordFailure(failure);
    // The fields are reset one at a time, which also empties any secret the backend stored before
    // it failed.
    result.status = Status::Failed;
    result.secret.clear();
    result.error = failure.text;
  } else if (withScope) {
    // The scope learns only of prompts that showed its own details and were answered, whatever the
    // status; a failed prompt is not recorded.
    scope->recordPromptAnswer(result.status);
  }
  return result;
}

SendConfirmationResult ConfirmSend(const SendConfirmationOptions& options) {
  SendConfirmationResult result;
  Failure failure;
  bool answered = dispatch(
      failure, [&](Failure& f) { return detail::scripted::sendConfirmation(options, result, f); },
      [&](Failure& f) { return detail::desktop::sendConfirmation(options, result, f); });
  if (!answered) {
    recordFailure(failure);
    result = SendConfirmationResult{Status::Failed, failure.text};
  }
  return result;
}

WizardPageResult ShowWizardPage(const WizardPageOptions& options) {
  WizardPageResult result;
  Failure failure;
  bool answered = false;
  // The index is checked only when there are choices: with three, 0 to 2 are valid, while a page
  // without choices ignores preselected.
  if (!options.choices.empty() && options.preselected >= options.choices.size()) {
    failure = {ERROR_INVALID_PARAMETER, "the preselected option is not one of the page's options"};
  } else {
    answered = dispatch(
        failure, [&](Failure& f) { return detail::scripted::wizardPage(options, result, f); },
        [&](Failure& f) { return detail::desktop::wizardPage(options, result, f); });
  }
  if (!answered) {
    recordFailure(failure);
    result = WizardPageResult{Status::Failed, 0, failure.text};
  }
  return result;
}

// Selects the backend directly instead of through dispatch(), so having none, or a bad setting, is
// silently accepted and lastError() stays as it was. The selection must still match the one that
// showed the pages, or the other backend is told to end.
void EndWizard() {
  Backend backend = Backend::None;
  Failure ignored;
  if (!selectBackend(backend, ignored)) return;
  if (backend == Backend::Desktop) detail::desktop::endWizard();
  if (backend == Backend::Scripted) detail::scripted::endWizard();
}

// The backend is handed the work and runs it. When no backend can be selected, the work is not run
// at all and the call returns false.
bool RunWithProgressPage(const WizardPageOptions& options, const std::function<void(ProgressReport&)>& work) {
  Failure failure;
  bool shown = dispatch(
      failure, [&](Failure& f) { return detail::scripted::progressPage(options, work, f); },
      [&](Failure& f) { return detail::desktop::progressPage(options, work, f); });
  if (!shown) recordFailure(failure);
  return shown;
}

// ---- SecretBuffer ----

SecretBuffer::SecretBuffer(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {
  // Leaves the source definitely empty, which a move alone does not promise for every type.
  other.bytes_.clear();
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // Without this test, moving a buffer onto itself would wipe its own contents.
  if (this != &other) {
    // The old secret is wiped before its storage is replaced.
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

void SecretBuffer::clear() {
  // Must come before the storage is released below. The whole capacity is wiped, not just the
  // current size, to cover bytes left behind by longer contents.
  detail::wipe(bytes_.data(), bytes_.capacity());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

}  // namespace platform::ui

// Returns the button reported by the backend, or 0 on failure, with the reason left in
// lastError().
int MessageBoxW(HWND owner, const std::string& text, const std::string& caption, UINT type) {
  using platform::ui::detail::Failure;
  Failure failure;
  int button = 0;
  bool answered = false;
  // The lowest four bits select the buttons and the next four the icon. MB_OK with MB_ICONERROR
  // (0x10) passes; MB_YESNO (0x04) is refused before a backend is chosen, with "0x00000004" in the
  // message.
  const UINT buttons = type & 0x0Fu;
  const UINT icon = type & 0xF0u;
  if (buttons != MB_OK || (icon != 0 && icon != MB_ICONERROR)) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08X", type);
    failure = {ERROR_INVALID_PARAMETER, std::string("message box type ") + hex +
                                            " is not supported: only an OK button, with or "
                                            "without the error icon"};
  } else {
    answered = platform::ui::dispatch(
        failure,
        [&](Failure& f) {
          return platform::ui::detail::scripted::messageBox(owner, text, caption, type, button, f);
        },
        [&](Failure& f) {
          return platform::ui::detail::desktop::messageBox(owner, text, caption, type, button, f);
        });
  }
  if (!answered) {
    platform::ui::recordFailure(failure);
    return 0;
  }
  return button;
}
