// The certificate services on Windows: a PKCS#12 file imported into the user's "My" store is
// found by its serial and signs through its provider, giving the very bytes OpenSSL gives for
// the same key and data.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <fstream>

#include "Pki/PkiUtils.h"
#include "winstore.h"

namespace {

using Kel::Practices::Pki::Bytes;
using Kel::Practices::Pki::CryptographicException;
using Kel::Practices::Pki::PkiUtils;
using Kel::Practices::Pki::StoreLocation;

class PkiWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { testpki::importIntoStores(); }

  static Kel::Practices::Pki::Certificate vendor() {
    auto c = PkiUtils::FindCertificate(testpki::kVendorSerial, "My", StoreLocation::CurrentUser);
    if (!c) throw std::runtime_error("the vendor certificate is not in My");
    return *c;
  }
};

struct SerialCase {
  const char* name;
  const char* serial;
  bool found;
};

class PkiWindowsSerial : public PkiWindowsTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(PkiWindowsSerial, FindsTheImportedCertificateInMy) {
  auto c = PkiUtils::FindCertificate(GetParam().serial, "My", StoreLocation::CurrentUser);
  ASSERT_EQ(c.has_value(), GetParam().found);
  if (c) {
    EXPECT_EQ(c->der(), testpki::read("vendor.cer"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PkiWindowsSerial,
    ::testing::Values(SerialCase{"AsGiven", "009A3C51E07B", true}, SerialCase{"LowerCase", "009a3c51e07b", true},
                      SerialCase{"Hyphens", "00-9a-3C-51-E0-7B", true},
                      SerialCase{"WithoutTheLeadingZeroOctet", "9A3C51E07B", false},
                      SerialCase{"Spaces", "00 9A 3C 51 E0 7B", false}),
    [](const ::testing::TestParamInfo<SerialCase>& i) { return std::string(i.param.name); });

// The names as CertNameToStr writes them. Wine also quotes values with inner spaces, which
// Windows leaves bare; which values get quotes is the platform's business.
std::string unquoted(std::string s) {
  std::erase(s, '"');
  return s;
}

TEST_F(PkiWindowsTest, TheStoresCertificateReadsAsOnLinux) {
  auto c = vendor();
  EXPECT_EQ(c.serialNumber(), testpki::kVendorSerial);
  EXPECT_EQ(unquoted(c.subject()), "CN=Dana Levi, OU=Bids, O=Acme Ltd, C=IL");
  EXPECT_EQ(unquoted(c.issuer()), "CN=Windows Test CA, O=Windows Test Authority");
  const Bytes thumb = testpki::read("vendor.thumbprint");
  EXPECT_EQ(c.thumbprint(), std::string(thumb.begin(), thumb.end()));
  EXPECT_TRUE(c.hasPrivateKey());
  EXPECT_LT(c.notBefore(), c.notAfter());

  // The CA came with the PKCS#12 file, without a key.
  const Bytes caDer = testpki::read("ca.cer");
  auto ca = PkiUtils::GetCertificate("My", StoreLocation::CurrentUser, [&](const auto& store) {
    std::optional<Kel::Practices::Pki::Certificate> found;
    for (const auto& x : store.certificates())
      if (x.der() == caDer) found = x;
    return found;
  });
  ASSERT_TRUE(ca);
  EXPECT_FALSE(ca->hasPrivateKey());
  EXPECT_NO_THROW(c.unlockKey());
  EXPECT_THROW(ca->unlockKey(), CryptographicException);
  EXPECT_THROW(PkiUtils::Sign(Bytes{1, 2, 3}, *ca), CryptographicException);

  auto data = PkiUtils::GetCertificateData(c.der());
  EXPECT_EQ(data.OU, "Bids");
  EXPECT_EQ(unquoted(data.CN), "Dana Levi");
  EXPECT_EQ(data.CerificateSerial, testpki::kVendorSerial);
}

TEST_F(PkiWindowsTest, SignaturesAreOpenSslsBytesAndVerify) {
  const Bytes data = testpki::read("data.bin");
  const Bytes expected = testpki::read("data.sig");
  const auto c = vendor();  // the store is closed again: the certificate keeps its key
  const Bytes signature = PkiUtils::Sign(data, c);
  EXPECT_EQ(signature, expected);
  EXPECT_EQ(PkiUtils::Sign(data, "00-9a-3c-51-e0-7b", "My", StoreLocation::CurrentUser), expected);

  BYTE digest[20];
  DWORD n = sizeof digest;
  ASSERT_TRUE(CryptHashCertificate(0, CALG_SHA1, 0, data.data(), static_cast<DWORD>(data.size()), digest, &n));
  EXPECT_EQ(PkiUtils::SignDigest(std::span<const uint8_t>(digest, n), c), expected);
  // The same digest from pieces as they stream past.
  Kel::Practices::Pki::Sha1 streamed;
  streamed.Update(std::span<const uint8_t>(data).first(7));
  streamed.Update(std::span<const uint8_t>());
  streamed.Update(std::span<const uint8_t>(data).subspan(7));
  EXPECT_EQ(streamed.Final(), Bytes(digest, digest + n));
  EXPECT_TRUE(PkiUtils::VerifyDigest(std::span<const uint8_t>(digest, n), expected, c.der()));

  EXPECT_TRUE(PkiUtils::Verify(data, expected, c));
  EXPECT_TRUE(PkiUtils::Verify(data, expected, testpki::read("vendor.pem")));  // PEM text too
  Bytes otherData = data;
  otherData[100] ^= 1;
  EXPECT_FALSE(PkiUtils::Verify(otherData, expected, c.der()));
  Bytes otherSignature = expected;
  otherSignature.back() ^= 1;
  EXPECT_FALSE(PkiUtils::Verify(data, otherSignature, c.der()));
  EXPECT_FALSE(PkiUtils::Verify(data, Bytes(expected.begin(), expected.end() - 1), c.der()));
  EXPECT_FALSE(PkiUtils::Verify(data, expected, testpki::read("ca.cer")));

  // A signature over data OpenSSL never saw, for the build machine's OpenSSL to check.
  Bytes fresh(4096);
  for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<uint8_t>(i * 7 + GetTickCount());
  const Bytes freshSignature = PkiUtils::Sign(fresh, c);
  ASSERT_EQ(freshSignature.size(), 256u);
  std::ofstream(testpki::dir() + "windows.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(fresh.data()), static_cast<std::streamsize>(fresh.size()));
  std::ofstream(testpki::dir() + "windows.sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(freshSignature.data()), static_cast<std::streamsize>(freshSignature.size()));
}

// A digest that could not take every byte is an error, never a digest of fewer bytes (whose
// signature would only fail to verify later, for no told reason).
TEST(PkiWindowsSha1, DataItCannotTakeIsAnError) {
  Kel::Practices::Pki::Sha1 digest;
  const Bytes abc{'a', 'b', 'c'};
  digest.Update(abc);
  EXPECT_EQ(digest.Final().size(), 20u);
  try {
    digest.Update(abc);
    ADD_FAILURE() << "took data after its digest";
  } catch (const CryptographicException& e) {
    EXPECT_EQ(e.code(), NTE_BAD_HASH_STATE);
  }
}

TEST_F(PkiWindowsTest, FailuresCarryThePlatformsError) {
  try {
    PkiUtils::Sign(Bytes{1}, "0102", "My", StoreLocation::CurrentUser);
    ADD_FAILURE() << "signed with no certificate";
  } catch (const CryptographicException& e) {
    EXPECT_EQ(e.code(), CRYPT_E_NOT_FOUND);
  }
  try {
    PkiUtils::Verify(Bytes{1}, Bytes{2}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
    ADD_FAILURE() << "verified with no certificate";
  } catch (const CryptographicException& e) {
    EXPECT_EQ(e.code(), CRYPT_E_ASN1_BADTAG);
  }
  EXPECT_THROW(PkiUtils::FindCertificate("01", "NoSuchStoreHere", StoreLocation::CurrentUser), CryptographicException);
  EXPECT_THROW(PkiUtils::SignDigest(std::span<const uint8_t>(), vendor()), CryptographicException);
}

}  // namespace
