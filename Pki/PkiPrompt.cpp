// The certificate picker over a store, through the platform's dialogs.
#include "Pki/PkiUtils.h"
#include "platform/ui/ui.h"

namespace Kel::Practices::Pki {

std::optional<Certificate> PkiUtils::PropmptForCertificate(const std::string& storeName, StoreLocation location) {
  return GetCertificate(storeName, location, [](const CertificateStore& store) -> std::optional<Certificate> {
    const std::vector<Certificate>& certs = store.certificates();
    platform::ui::CertificateDialogOptions options;
    options.owner = nullptr;
    options.title = "Select Certificate";
    options.text = "Choose a Certificate below.";
    options.noKeyHint =
        "There is no certificate with a private key here, so none can sign a proposal. To add yours "
        "from a PKCS#12 file (.p12 or .pfx), run in a terminal:\n    bhcert import-pkcs12 FILE\n"
        "or, for a smart card or token that is plugged in:\n    bhcert import-token";
    for (const Certificate& c : certs) {
      platform::ui::CertificateEntry e;
      e.subject = c.subject();
      e.issuer = c.issuer();
      e.serial = c.serialNumber();
      e.notBefore = c.notBefore();
      e.notAfter = c.notAfter();
      e.hasPrivateKey = c.hasPrivateKey();
      options.certificates.push_back(std::move(e));
    }
    platform::ui::CertificateDialogResult result = platform::ui::ShowCertificateDialog(options);
    switch (result.status) {
      case platform::ui::Status::Chosen:
        if (result.index < certs.size()) return certs[result.index];
        throw CryptographicException(E_UNEXPECTED, "The certificate dialog chose no listed certificate");
      case platform::ui::Status::Cancelled:
        return std::nullopt;
      case platform::ui::Status::Failed:
        break;
    }
    throw CryptographicException(E_FAIL, "The certificate selection dialog cannot be shown: " + result.error);
  });
}

}  // namespace Kel::Practices::Pki
