// The system's own dialogs on Windows: the user32 message box, the common file dialogs and the
// CryptUI certificate picker. The PIN/passphrase prompt and the send confirmation have no
// system dialog: they are dialogs of ours (prompt.cpp).
#include <windows.h>
#include <cderr.h>
#include <commdlg.h>
#include <wincrypt.h>

#include <algorithm>
#include <memory>

#include "platform/ui/internal.h"
#include "platform/ui/windows/prompt.h"
#include "platform/ui/windows/wide.h"

namespace platform::ui::detail::desktop {

bool messageBox(HWND owner, const std::string& text, const std::string& caption, UINT type, int& button,
                Failure& failure) {
  const int pressed = ::MessageBoxW(owner, wide(text).c_str(), wide(caption).c_str(), type);
  if (pressed == 0) {
    const DWORD err = GetLastError();
    failure = {err, "the message box cannot be shown: " + systemMessage(err)};
    return false;
  }
  // A box whose only button is OK answers OK also when it is closed.
  button = IDOK;
  return true;
}

namespace {

// The filter as the common dialogs take it: description and patterns, each ended by a NUL,
// the whole list by a second one. Patterns keep the ';' between them.
std::wstring commonDialogFilter(const std::vector<FilterEntry>& entries) {
  std::wstring out;
  for (const FilterEntry& e : entries) {
    out += wide(e.description);
    out += L'\0';
    std::string patterns;
    for (const std::string& p : e.patterns) patterns += (patterns.empty() ? "" : ";") + p;
    out += wide(patterns);
    out += L'\0';
  }
  out += L'\0';
  return out;
}

std::string commonDialogError(DWORD code) {
  switch (code) {
    case FNERR_BUFFERTOOSMALL:
      return "the chosen file name is too long";
    case FNERR_INVALIDFILENAME:
      return "the file name is not valid";
    case FNERR_SUBCLASSFAILURE:
      return "the dialog ran out of memory";
    default:
      break;
  }
  char hex[16];
  snprintf(hex, sizeof hex, "0x%04lX", static_cast<unsigned long>(code));
  return std::string("the common dialog failed (error ") + hex + ")";
}

}  // namespace

bool fileDialog(const FileDialogOptions& options, FileDialogResult& result, Failure& failure) {
  std::vector<FilterEntry> entries;
  std::string filterError;
  if (!parseFilter(options.filter, entries, filterError)) {
    failure = {ERROR_INVALID_PARAMETER, filterError};
    return false;
  }
  const std::wstring filter = commonDialogFilter(entries);
  const std::wstring title = wide(options.title);
  const std::wstring folder = wide(options.folder);
  std::string ext = options.defaultExtension;
  while (!ext.empty() && ext.front() == '.') ext.erase(ext.begin());
  const std::wstring defaultExtension = wide(ext);

  // Room for the longest path the dialogs return; the suggested name fills it first.
  std::wstring file(MAX_PATH * 4, L'\0');
  const std::wstring suggested = wide(options.suggestedName);
  if (suggested.size() >= file.size()) {
    failure = {ERROR_FILENAME_EXCED_RANGE, "the suggested file name is too long"};
    return false;
  }
  std::copy(suggested.begin(), suggested.end(), file.begin());

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = options.owner;
  ofn.lpstrFilter = entries.empty() ? nullptr : filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
  ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
  ofn.lpstrDefExt = defaultExtension.empty() ? nullptr : defaultExtension.c_str();
  // The dialog refuses names that cannot be files, asks before replacing one, and leaves the
  // current folder alone (the front restores it as well, whatever a dialog does).
  ofn.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST;
  if (options.kind == FileDialogKind::Open && options.mustExist) ofn.Flags |= OFN_FILEMUSTEXIST;
  if (options.kind == FileDialogKind::Save && options.overwritePrompt) ofn.Flags |= OFN_OVERWRITEPROMPT;

  const BOOL chosen = options.kind == FileDialogKind::Save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
  if (!chosen) {
    const DWORD code = CommDlgExtendedError();
    if (code == 0) {
      result = FileDialogResult{Status::Cancelled, {}, {}};
      return true;
    }
    failure = {ERROR_INVALID_FUNCTION, commonDialogError(code)};
    return false;
  }
  // The same rules as for every answer; the dialog has asked about replacing already.
  FileAnswerCheck check = checkFileAnswer(options, narrow(file.c_str()));
  if (!check.ok) {
    failure = check.refusal;
    return false;
  }
  result = FileDialogResult{Status::Chosen, check.path, {}};
  return true;
}

namespace {

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
struct ContextFreer {
  void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};


using SelectFromStore = PCCERT_CONTEXT(WINAPI*)(HCERTSTORE, HWND, LPCWSTR, LPCWSTR, DWORD, DWORD, void*);

// The picker from cryptui.dll, loaded when first needed (the 32-bit toolchain has no import
// library for it). Null when the system has none.
SelectFromStore selectFromStore() {
  static const SelectFromStore fn = [] {
    HMODULE cryptui = LoadLibraryW(L"cryptui.dll");
    return cryptui == nullptr ? nullptr
                              : reinterpret_cast<SelectFromStore>(reinterpret_cast<void*>(
                                    GetProcAddress(cryptui, "CryptUIDlgSelectCertificateFromStore")));
  }();
  return fn;
}

}  // namespace

bool certificateDialog(const CertificateDialogOptions& options, CertificateDialogResult& result,
                       Failure& failure) {
  const SelectFromStore select = selectFromStore();
  if (select == nullptr) {
    const DWORD err = GetLastError();
    failure = {err, "the certificate dialog is not available: " + systemMessage(err)};
    return false;
  }
  std::unique_ptr<void, StoreCloser> store(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) {
    const DWORD err = GetLastError();
    failure = {err, "the certificate list cannot be made: " + systemMessage(err)};
    return false;
  }
  for (size_t i = 0; i < options.certificates.size(); ++i) {
    const CertificateEntry& c = options.certificates[i];
    PCCERT_CONTEXT added = nullptr;
    if (c.der.empty() ||
        !CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, c.der.data(),
                                          static_cast<DWORD>(c.der.size()), CERT_STORE_ADD_ALWAYS, &added)) {
      const DWORD err = c.der.empty() ? static_cast<DWORD>(CRYPT_E_ASN1_EOD) : GetLastError();
      failure = {err, "the certificate with serial number " + c.serial + " cannot be listed: " +
                          (c.der.empty() ? std::string("its encoding is missing") : systemMessage(err))};
      return false;
    }
    CertFreeCertificateContext(added);
  }
  // The picker has no place of its own for the hint: it follows the text.
  std::string text = options.text;
  if (showsNoKeyHint(options)) text += (text.empty() ? "" : "\n\n") + options.noKeyHint;
  SetLastError(ERROR_SUCCESS);
  std::unique_ptr<const CERT_CONTEXT, ContextFreer> chosen(select(
      store.get(), options.owner, wide(options.title).c_str(), wide(text).c_str(), 0, 0, nullptr));
  if (!chosen) {
    // The picker says the same for a cancel and a failure; only a failure sets an error.
    const DWORD err = GetLastError();
    if (err != ERROR_SUCCESS && err != ERROR_CANCELLED) {
      failure = {err, "the certificate dialog cannot be shown: " + systemMessage(err)};
      return false;
    }
    result = CertificateDialogResult{Status::Cancelled, 0, {}};
    return true;
  }
  // The entry with the chosen bytes; entries with the same bytes are the same certificate.
  const uint8_t* bytes = chosen->pbCertEncoded;
  for (size_t i = 0; i < options.certificates.size(); ++i) {
    const std::vector<uint8_t>& der = options.certificates[i].der;
    if (der.size() == chosen->cbCertEncoded && std::equal(der.begin(), der.end(), bytes)) {
      result = CertificateDialogResult{Status::Chosen, i, {}};
      return true;
    }
  }
  failure = {static_cast<DWORD>(E_UNEXPECTED), "the certificate dialog chose a certificate it was not given"};
  return false;
}

bool secretPrompt(const SecretPromptOptions& options, SecretPromptResult& result, Failure& failure) {
  return windows::runSecretPrompt(options, result, failure);
}

bool sendConfirmation(const SendConfirmationOptions& options, SendConfirmationResult& result, Failure& failure) {
  return windows::runSendConfirmation(options, result, failure);
}

bool wizardPage(const WizardPageOptions& options, WizardPageResult& result, Failure& failure) {
  return windows::runWizardPage(options, result, failure);
}

bool progressPage(const WizardPageOptions& options, const std::function<void(ProgressReport&)>& work,
                  Failure& failure) {
  return windows::runProgressPage(options, work, failure);
}

void endWizard() { windows::closeWizard(); }

}  // namespace platform::ui::detail::desktop
