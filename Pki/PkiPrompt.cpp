// The certificate picker over a store, through the platform's dialogs.
#include "Pki/PkiUtils.h"
#include "platform/ui/ui.h"

namespace Kel::Practices::Pki {

std::optional<Certificate> PkiUtils::PropmptForCertificate(const std::string& storeName, StoreLocation location) {
  // With nothing that can sign, the picker offers to import a PKCS#12 file into this store and
  // then shows the store again, the imported certificate in it. The Windows store has no such
  // import of its own yet: there the system's certificate import is the way in.
#ifdef _WIN32
  constexpr bool kCanImport = false;
#else
  constexpr bool kCanImport = true;
#endif
  std::string notice;
  while (true) {
    [[maybe_unused]] bool importAsked = false;
    std::optional<Certificate> chosen =
        GetCertificate(storeName, location, [&](const CertificateStore& store) -> std::optional<Certificate> {
          const std::vector<Certificate>& certs = store.certificates();
          platform::ui::CertificateDialogOptions options;
          options.owner = nullptr;
          options.title = "Select Certificate";
          options.text = "Choose a Certificate below.";
          options.noKeyHint =
              kCanImport
                  ? "No certificate here can sign a proposal. To add yours from a PKCS#12 file (.p12 or .pfx), "
                    "choose Import\u2026; a smart card or token is listed here while it is plugged in."
                  : "No certificate here can sign a proposal. Import yours from a PKCS#12 file (.p12 or .pfx) "
                    "into your personal certificate store; a smart card or token is listed here while it is "
                    "plugged in.";
          options.offerImport = kCanImport;
          options.notice = notice;
          for (const Certificate& c : certs) {
            platform::ui::CertificateEntry e;
            e.subject = c.subject();
            e.issuer = c.issuer();
            e.serial = c.serialNumber();
            e.notBefore = c.notBefore();
            e.notAfter = c.notAfter();
            e.hasPrivateKey = c.hasPrivateKey();
            e.der = c.der();
#ifndef _WIN32
            e.tokenLabel = c.tokenLabel();
#endif
            options.certificates.push_back(std::move(e));
          }
          platform::ui::CertificateDialogResult result = platform::ui::ShowCertificateDialog(options);
          switch (result.status) {
            case platform::ui::Status::Chosen:
              if (result.index < certs.size()) return certs[result.index];
              throw CryptographicException(E_UNEXPECTED, "The certificate dialog chose no listed certificate");
            case platform::ui::Status::Cancelled:
              importAsked = result.importAsked;
              return std::nullopt;
            case platform::ui::Status::Failed:
              break;
          }
          throw CryptographicException(E_FAIL, "The certificate selection dialog cannot be shown: " + result.error);
        });
#ifdef _WIN32
    return chosen;
#else
    if (!importAsked) return chosen;
    platform::certstore::ImportResult imported = platform::certstore::importPkcs12WithDialogs(storeName, location);
    notice = imported.outcome == platform::certstore::ImportResult::Outcome::Failed ? imported.error : std::string();
#endif
  }
}

}  // namespace Kel::Practices::Pki
