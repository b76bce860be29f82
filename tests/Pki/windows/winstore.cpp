#include "winstore.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

namespace testpki {

std::string dir() {
  std::string d = BIDHAVEN_TEST_PKI_DIR;
  return d + "/pki/";
}

std::vector<uint8_t> read(const std::string& name) {
  std::ifstream in(dir() + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << dir() + name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

void addAll(HCERTSTORE from, const wchar_t* storeName) {
  HCERTSTORE to = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, storeName);
  ASSERT_NE(to, nullptr) << "open " << GetLastError();
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(from, c)) != nullptr)
    EXPECT_TRUE(CertAddCertificateContextToStore(to, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) << GetLastError();
  CertCloseStore(to, 0);
}

// Wine's import records dwKeySpec 3 (both kinds at once), which no provider
// signs with; Windows records the kind the key was imported as. The test puts the one the
// key has.
void fixKeySpec(HCERTSTORE imported) {
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(imported, c)) != nullptr) {
    DWORD n = 0;
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n)) continue;
    std::vector<BYTE> buffer(n);
    auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data());
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info, &n));
    if (info->dwKeySpec == AT_KEYEXCHANGE || info->dwKeySpec == AT_SIGNATURE) continue;
    info->dwKeySpec = AT_KEYEXCHANGE;
    EXPECT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, info)) << GetLastError();
  }
}

void importOnce() {
  std::vector<uint8_t> pfx = read("vendor.pfx");
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
  HCERTSTORE imported = PFXImportCertStore(&blob, L"test", CRYPT_USER_KEYSET);
  ASSERT_NE(imported, nullptr) << "PFXImportCertStore " << GetLastError();
  fixKeySpec(imported);  // before the copy into My, which takes the properties along
  addAll(imported, L"My");
  CertCloseStore(imported, 0);

  // The CA: trusted, and also in My without a key (Wine's import leaves out the PKCS#12
  // file's other certificates).
  std::vector<uint8_t> ca = read("ca.cer");
  HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(mem, X509_ASN_ENCODING, ca.data(), static_cast<DWORD>(ca.size()),
                                               CERT_STORE_ADD_ALWAYS, nullptr));
  addAll(mem, L"Root");
  addAll(mem, L"My");
  CertCloseStore(mem, 0);
}

}  // namespace

void importIntoStores() {
  static std::once_flag once;
  std::call_once(once, importOnce);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
}

}  // namespace testpki
