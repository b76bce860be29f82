// The demo's vendor setup on Windows: what a vendor does by opening their PKCS#12 file and an
// administrator by trusting the tender site's CA. Imports the file's certificate and key into
// CurrentUser\My and the CA into CurrentUser\Root, then prints the imported certificate's
// serial number as the store's dialogs show it.
//
// Usage: import-certificate.exe VENDOR.pfx PASSWORD-VARIABLE CA.cer
//   PASSWORD-VARIABLE names the environment variable that holds the file's password, so the
//   password never appears on a command line.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "import-certificate: %s (error 0x%08lx)\n", what, static_cast<unsigned long>(GetLastError()));
  return 1;
}

bool readFile(const wchar_t* name, std::vector<BYTE>& bytes) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !bytes.empty();
}

bool addTo(const wchar_t* storeName, PCCERT_CONTEXT c) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, storeName);
  if (store == nullptr) return false;
  const bool added = CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  CertCloseStore(store, 0);
  return added;
}

// Wine records dwKeySpec 3 (both kinds at once) for an imported key, which no
// provider signs with; Windows records the kind the key was imported as. Put the one the key has.
bool fixKeySpec(PCCERT_CONTEXT c) {
  DWORD n = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) return true;
  std::vector<BYTE> buffer(n);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info, &n)) return false;
  if (info->dwKeySpec == AT_KEYEXCHANGE || info->dwKeySpec == AT_SIGNATURE) return true;
  info->dwKeySpec = AT_KEYEXCHANGE;
  return CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, info) != FALSE;
}

std::string serialText(const CRYPT_INTEGER_BLOB& serial) {
  // Stored least significant byte first.
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (DWORD i = serial.cbData; i > 0; --i) {
    text += digits[serial.pbData[i - 1] >> 4];
    text += digits[serial.pbData[i - 1] & 0xF];
  }
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: import-certificate.exe VENDOR.pfx PASSWORD-VARIABLE CA.cer\n");
    return 2;
  }
  std::vector<BYTE> pfx, ca;
  if (!readFile(argv[1], pfx)) return fail("cannot read the PKCS#12 file");
  if (!readFile(argv[3], ca)) return fail("cannot read the CA certificate");
  const wchar_t* password = _wgetenv(argv[2]);
  if (password == nullptr) return fail("the password variable is not set");

  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
  HCERTSTORE imported = PFXImportCertStore(&blob, password, CRYPT_USER_KEYSET);
  if (imported == nullptr) return fail("PFXImportCertStore refused the file");
  int signers = 0;
  std::string serial;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(imported, c)) != nullptr) {
    DWORD n = 0;
    const bool hasKey = CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n) != FALSE;
    if (hasKey && !fixKeySpec(c)) return fail("cannot record the key's kind");
    if (!addTo(L"My", c)) return fail("cannot add the certificate to CurrentUser\\My");
    if (hasKey) {
      ++signers;
      serial = serialText(c->pCertInfo->SerialNumber);
    }
  }
  CertCloseStore(imported, 0);
  if (signers != 1) {
    std::fprintf(stderr, "import-certificate: the file holds %d certificates with a key, not one\n", signers);
    return 1;
  }

  // The CA: trusted for the site's server certificate, and in My beside the vendor's, since
  // Wine's import leaves out the file's other certificates and a chain is built from there.
  PCCERT_CONTEXT caCert = CertCreateCertificateContext(X509_ASN_ENCODING, ca.data(), static_cast<DWORD>(ca.size()));
  if (caCert == nullptr) return fail("the CA certificate is not DER");
  if (!addTo(L"Root", caCert)) return fail("cannot add the CA to CurrentUser\\Root");
  if (!addTo(L"My", caCert)) return fail("cannot add the CA to CurrentUser\\My");
  CertFreeCertificateContext(caCert);

  std::printf("%s\n", serial.c_str());
  return 0;
}
