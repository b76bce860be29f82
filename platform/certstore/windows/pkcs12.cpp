// Importing a PKCS#12 file on Windows through the platform's dialogs: the system's own import
// (PFXImportCertStore) puts the key into the user's key store, where its provider protects it,
// and the certificate bound to that key is added to the chosen store.
#include "platform/certstore/certstore.h"
#include "platform/ui/ui.h"
#include "platform/win/text.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace platform::certstore {
namespace {

const char kImportTitle[] = "Import a Certificate";

std::string baseName(const std::string& path) {
  const size_t cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

struct StoreCloser {
  void operator()(void* h) const { CertCloseStore(h, 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

// The imported certificate that carries a key (the holder's), else none.
PCCERT_CONTEXT holderOf(HCERTSTORE imported) {
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(imported, c)) != nullptr) {
    DWORD n = 0;
    if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n))
      return CertDuplicateCertificateContext(c);
  }
  return nullptr;
}

}  // namespace

ImportResult importPkcs12WithDialogs(std::string_view storeName, StoreLocation location) {
  using ui::Status;
  ImportResult result;
  auto ended = [&](Status s, const std::string& error) {
    result.outcome = s == Status::Cancelled ? ImportResult::Outcome::Cancelled : ImportResult::Outcome::Failed;
    result.error = s == Status::Cancelled ? std::string() : error;
    return result;
  };

  ui::FileDialogOptions fileOptions;
  fileOptions.kind = ui::FileDialogKind::Open;
  fileOptions.title = kImportTitle;
  fileOptions.filter = "PKCS#12 Files (*.p12;*.pfx)|*.p12;*.pfx|All Files (*.*)|*.*";
  fileOptions.mustExist = true;
  ui::FileDialogResult chosen = ui::ShowFileDialog(fileOptions);
  if (chosen.status != Status::Chosen) return ended(chosen.status, chosen.error);
  const std::string name = baseName(chosen.path);

  std::vector<BYTE> file;
  {
    std::ifstream in(platform::utf8ToUtf16(chosen.path).c_str(), std::ios::binary);
    if (!in) return ended(Status::Failed, "\"" + name + "\" cannot be read.");
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
  // A file that is not PKCS#12 is said before a password is asked for it.
  if (!PFXIsPFXBlob(&blob)) return ended(Status::Failed, "\"" + name + "\" cannot be imported: it is not a PKCS#12 file.");

  StoreHandle imported;
  std::string notice;
  for (int attempt = 1;; ++attempt) {
    ui::SecretPromptOptions ask;
    ask.title = kImportTitle;
    ask.text = "Enter the password of \"" + name + "\".";
    ask.kind = ui::SecretKind::Password;
    ask.notice = notice;
    ui::SecretPromptResult password = ui::PromptForSecret(ask);
    if (password.status != Status::Chosen) return ended(password.status, password.error);
    std::wstring secret = platform::utf8ToUtf16(std::string_view(password.secret.data(), password.secret.size()));
    const DWORD flags = location == StoreLocation::LocalMachine ? CRYPT_MACHINE_KEYSET : CRYPT_USER_KEYSET;
    // A failed import's error does not say reliably that the password was wrong (some
    // systems answer ERROR_ALREADY_EXISTS), so the password is also tried on its own: the
    // import failed for another reason only when that check took the password.
    imported.reset(PFXImportCertStore(&blob, secret.c_str(), flags));
    const DWORD error = imported ? 0 : GetLastError();
    const bool passwordTaken = imported || PFXVerifyPassword(&blob, secret.c_str(), 0);
    SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
    if (imported) break;
    if (passwordTaken)
      return ended(Status::Failed, "\"" + name + "\" cannot be imported: the system refused it (error " +
                                       std::to_string(error) + ").");
    if (attempt == kImportPasswordAttempts)
      return ended(Status::Failed, "Nothing was imported: the password of \"" + name + "\" was not correct.");
    notice = "The password is not correct.";
  }

  PCCERT_CONTEXT holder = holderOf(imported.get());
  if (holder == nullptr) return ended(Status::Failed, "\"" + name + "\" cannot be imported: it holds no signing key.");
  const DWORD where =
      location == StoreLocation::LocalMachine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
  const std::wstring store = platform::utf8ToUtf16(storeName);
  StoreHandle target(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, where, store.c_str()));
  const BOOL added = target && CertAddCertificateContextToStore(target.get(), holder, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const Bytes der(holder->pbCertEncoded, holder->pbCertEncoded + holder->cbCertEncoded);
  CertFreeCertificateContext(holder);
  if (!added) return ended(Status::Failed, "\"" + name + "\" cannot be imported: the certificate store cannot be changed.");
  result.thumbprint = Certificate::decode(der).thumbprint();
  result.outcome = ImportResult::Outcome::Imported;
  return result;
}

}  // namespace platform::certstore
