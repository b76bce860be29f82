// PkiUtils: finding, verifying and reading certificates (signing and the picker, which ask
// the user something, are in pki_dialog_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Pki/PkiUtils.h"
#include "test_support.h"
#include "testcerts.h"

using namespace Kel::Practices::Pki;
namespace cs = platform::certstore;
namespace fs = std::filesystem;

namespace {

// The personal store of the current user, the one `add` writes to and most lookups below read
// from.
constexpr auto kUser = StoreLocation::CurrentUser;

// Every test adds its own certificates and then relies on what "My" holds: one takes
// `certificates().front()`, another expects exactly two entries. An extra certificate in that
// store would break them.
class PkiTest : public ::testing::Test {
 protected:
  // The token setup comes before any store is opened, because opening "My" also lists certificates
  // found on tokens.
  void SetUp() override {
    testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm"));
    work_ = testsupport::freshDir("files");
  }

  // Stores the certificate without a key and hands the same DER back, so a test can keep it for
  // comparison. The order of the calls matters to tests that expect the first one added to be
  // found first.
  Bytes add(const Bytes& der) {
    cs::addCertificate("My", kUser, der, {});
    return der;
  }

  // Signs with the openssl tool: an independent signer for Verify.
  Bytes opensslSign(EVP_PKEY* key, const Bytes& data) {
    // The file names are fixed, so a second call overwrites the first one's files; the signature
    // is already in memory by then. For an RSA key `openssl dgst -sign` uses PKCS#1 v1.5 padding,
    // so Verify has to agree on both that and SHA-1.
    fs::path k = work_ / "key.pem", d = work_ / "data.bin", s = work_ / "sig.bin";
    testsupport::writeFile(k, testcerts::keyPemClear(key));
    testsupport::writeFile(d, testcerts::str(data));
    auto r = testsupport::run("openssl dgst -sha1 -sign " + k.string() + " -out " + s.string() + " " + d.string());
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed run is
    // recorded here with the tool's output and the code goes on to read the signature file.
    EXPECT_EQ(r.status, 0) << r.output;
    return testcerts::bytes(testsupport::readFile(s));
  }

  fs::path work_;
};

// Turns the outcome of a call into one comparable value. S_OK means nothing was thrown, so
// comparing with an error code also fails when the expected error never comes. Exceptions of other
// types pass through and fail the test by themselves.
HRESULT codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CryptographicException& e) {
    return e.code();
  }
  return S_OK;
}

// ---- FindCertificate ----

TEST_F(PkiTest, FindCertificateAcceptsCaseAndHyphensButNotSpaces) {
  // The top bit of A1 is set, so DER puts a zero byte in front to keep the number positive. That
  // byte is part of the serial's text, which is why "A10FB2" is not found below.
  Bytes der = add(testcerts::simpleCert("Target", "A10FB2"));  // text 00A10FB2
  struct {
    const char* serial;
    bool found;
  } cases[] = {{"00A10FB2", true},  {"00a10fb2", true},   {"00-A1-0F-B2", true}, {"00-a1-0f-b2", true},
               {"00A1-0FB2", true}, {"00 A1 0F B2", false}, {"A10FB2", false},    {"00A10FB", false},
               {"", false},         {"00A10FB2 ", false}};
  // Hyphens are ignored wherever they stand, as "00A1-0FB2" shows, but the remaining text must
  // match in full: a missing last digit or a trailing space is a miss. An empty serial finds
  // nothing rather than the first entry.
  for (const auto& c : cases) {
    std::optional<Certificate> cert = PkiUtils::FindCertificate(c.serial, "My", kUser);
    EXPECT_EQ(cert.has_value(), c.found) << "'" << c.serial << "'";
    // EXPECT does not stop the test, so this guard keeps an unexpected miss from reading an empty
    // optional.
    if (cert) {
      EXPECT_EQ(cert->der(), der);
    }
  }
}

TEST_F(PkiTest, FindCertificateReturnsTheFirstOfTwoWithTheSameSerial) {
  // The subjects differ, so the DER tells the two apart although the serial is the same.
  Bytes first = add(testcerts::simpleCert("First", "77"));
  add(testcerts::simpleCert("Second", "77"));
  std::optional<Certificate> cert = PkiUtils::FindCertificate("77", "My", kUser);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->der(), first);
}

TEST_F(PkiTest, FindCertificateInAMissingStoreRaisesThePlatformError) {
  // A store that does not exist is an error, while an existing store without a match gives an
  // empty optional, as the second check shows. Callers have to handle the two separately.
  EXPECT_EQ(codeOf([] { PkiUtils::FindCertificate("01", "Nowhere", kUser); }),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(PkiUtils::FindCertificate("01", "My", kUser));  // the empty personal store
}

TEST_F(PkiTest, GetCertificateResultOutlivesTheStoreAndErrorsPassThrough) {
  Bytes der = add(testcerts::simpleCert("Kept", "05"));
  std::optional<Certificate> cert =
      PkiUtils::GetCertificate("My", kUser, [](const CertificateStore& s) { return s.certificates().front(); });
  ASSERT_TRUE(cert);
  // Deleting the store's folder before the subject is read proves that the certificate holds its
  // own data and does not go back to the files.
  fs::remove_all(cs::storePath("My", kUser));
  EXPECT_EQ(cert->subject(), "CN=Kept, O=Test");
  // The selector's exception must arrive with its own type, neither turned into a
  // CryptographicException nor swallowed into an empty result.
  EXPECT_THROW(PkiUtils::GetCertificate("My", kUser,
                                        [](const CertificateStore&) -> std::optional<Certificate> {
                                          throw std::runtime_error("selector failed");
                                        }),
               std::runtime_error);
}

// ---- Verify ----

TEST_F(PkiTest, VerifyAcceptsAnIndependentSignatureAndRejectsAnyChange) {
  testcerts::Key key = testcerts::rsaKey();
  Bytes der = testcerts::simpleCert("Signer", "10", key);
  Bytes data = testcerts::bytes("inner package bytes \x01\x02\x03");
  Bytes sig = opensslSign(key.get(), data);
  // A 2048-bit RSA key gives 2048 / 8 = 256 bytes. The check is fatal because byte 100 is changed
  // further down.
  ASSERT_EQ(sig.size(), 256u);

  // The same certificate is passed as DER bytes, as a decoded object and as PEM text; all three
  // must lead to the same key.
  EXPECT_TRUE(PkiUtils::Verify(data, sig, der));
  EXPECT_TRUE(PkiUtils::Verify(data, sig, Certificate::decode(der)));
  EXPECT_TRUE(PkiUtils::Verify(data, sig, testcerts::bytes(testcerts::toPem(der))));

  Bytes changed = data;
  // One flipped bit is enough: the "e" of "inner" (0x65) becomes "d" (0x64).
  changed[3] ^= 0x01;
  EXPECT_FALSE(PkiUtils::Verify(changed, sig, der));
  Bytes badSig = sig;
  badSig[100] ^= 0x80;
  EXPECT_FALSE(PkiUtils::Verify(data, badSig, der));
  // A signature of the wrong length, here 255 bytes and then none, is an ordinary false and not an
  // exception.
  EXPECT_FALSE(PkiUtils::Verify(data, Bytes(sig.begin(), sig.end() - 1), der));
  EXPECT_FALSE(PkiUtils::Verify(data, {}, der));
  // Another key's certificate does not verify it.
  EXPECT_FALSE(PkiUtils::Verify(data, sig, testcerts::simpleCert("Other", "11", testcerts::rsaKey(true))));
}

// A digest that could not take every byte is an error, never a digest of fewer bytes (whose
// signature would only fail to verify later, for no told reason).
TEST(PkiSha1, DataItCannotTakeIsAnError) {
  Sha1 digest;
  digest.Update(testcerts::bytes("abc"));
  EXPECT_EQ(digest.Final().size(), 20u);
  EXPECT_THROW(digest.Update(testcerts::bytes("more")), CryptographicException);
}

// A true result says only that the signature matches the certificate's key. Code that cares about
// the dates has to check them separately.
TEST_F(PkiTest, VerifyIgnoresTheValidityPeriod) {
  testcerts::Key key = testcerts::rsaKey();
  testcerts::CertOptions opts;
  opts.subject = {{{"CN", "Expired"}}};
  opts.notBeforeDays = -400;
  opts.notAfterDays = -30;
  opts.key = key;
  Bytes expired = testcerts::makeCert(opts);
  Bytes data = testcerts::bytes("late but valid");
  EXPECT_TRUE(PkiUtils::Verify(data, opensslSign(key.get(), data), expired));
}

// Verify answers false for a signature that does not match, but throws when the certificate gives
// it no usable RSA key. The first case fails while decoding, the second on the key type of a
// certificate that decodes well.
TEST_F(PkiTest, VerifyRaisesForBadCertificatesAndNonRsaKeys) {
  Bytes data = testcerts::bytes("x");
  EXPECT_EQ(codeOf([&] { PkiUtils::Verify(data, Bytes(256), testcerts::bytes("not a certificate")); }),
            CRYPT_E_ASN1_BADTAG);
  Bytes ec = testcerts::simpleCert("Curve", "12", testcerts::ecKey());
  EXPECT_EQ(codeOf([&] { PkiUtils::Verify(data, Bytes(64), ec); }), NTE_BAD_ALGID);
}

// ---- GetCertificateData and GetCertificateIssuer ----

TEST_F(PkiTest, GetCertificateDataReadsTheIdentityFields) {
  testcerts::CertOptions opts;
  // The names are given in encoding order, the most general first, and the text form reverses
  // them: O, OU, CN becomes "CN=A, OU=B, O=C".
  opts.subject = {{{"O", "C"}}, {{"OU", "B"}}, {{"CN", "A"}}};
  opts.issuer = {{{"C", "IL"}}, {{"O", "ComSign Ltd"}}, {{"CN", "ComSign Issuing CA"}}};
  // 9A has its top bit set, so the serial reads "009A".
  opts.serialHex = "9A";
  CertificateData d = PkiUtils::GetCertificateData(testcerts::makeCert(opts));
  EXPECT_EQ(d.CN, "A");
  EXPECT_EQ(d.OU, "B");
  EXPECT_EQ(d.Issuer, CertificateIssuer::Comsign);
  EXPECT_EQ(d.CerificateSerial, "009A");
  EXPECT_EQ(d.CerificateSubject, "CN=A, OU=B, O=C");
}

TEST_F(PkiTest, GetCertificateDataTakesTheTextAsFoundUpToTheComma) {
  testcerts::CertOptions opts;
  // Reversed, the text has Unit 7 ahead of Sales, and the comma in the name makes the whole value
  // quoted. Only CerificateSubject keeps the full name; CN ends at the first comma.
  opts.subject = {{{"OU", "Sales"}}, {{"OU", "Unit 7"}}, {{"CN", "Doe, John"}}};
  opts.issuer = {{{"CN", "Someone Else"}}};
  CertificateData d = PkiUtils::GetCertificateData(testcerts::makeCert(opts));
  EXPECT_EQ(d.CN, "\"Doe");      // quotes kept, cut at the comma inside the value
  EXPECT_EQ(d.OU, "Unit 7");     // the first OU in the text (the most specific)
  EXPECT_EQ(d.Issuer, CertificateIssuer::UnKnown);
  EXPECT_EQ(d.CerificateSubject, "CN=\"Doe, John\", OU=Unit 7, OU=Sales");
}

TEST_F(PkiTest, GetCertificateDataErrors) {
  const std::string missing = "Invalid Certificate - issuer or subject, missing information";
  // The first subject lacks OU and the second lacks CN; either gap gives the same message. The
  // text is compared exactly, so rewording it breaks this test.
  for (const auto& rdns : std::vector<std::vector<testcerts::Rdn>>{{{{"O", "C"}}, {{"CN", "A"}}},
                                                                    {{{"O", "C"}}, {{"OU", "B"}}}}) {
    testcerts::CertOptions opts;
    opts.subject = rdns;
    try {
      PkiUtils::GetCertificateData(testcerts::makeCert(opts));
      // Without this line a call that returns normally would let the test pass.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), missing);
    }
  }
  try {
    PkiUtils::GetCertificateData(testcerts::bytes("\x30\x03\x02\x01\x01"));
    ADD_FAILURE() << "no error";
  } catch (const CryptographicException& e) {
    EXPECT_EQ(e.code(), CRYPT_E_ASN1_BADTAG);  // the decoder's error, not the missing-field one
    EXPECT_NE(std::string(e.what()), missing);
  }
}

// The match is a plain substring search over the whole issuer text, whatever the field, so
// "xcomsignx" counts while the space in "Com Sign" prevents a match. It needs no store, hence no
// fixture.
TEST(PkiIssuer, ComsignInAnyCaseAnywhere) {
  struct {
    const char* issuer;
    CertificateIssuer expected;
  } cases[] = {{"CN=ComSign CA, O=ComSign, C=IL", CertificateIssuer::Comsign},
               {"O=COMSIGN LTD", CertificateIssuer::Comsign},
               {"CN=xcomsignx", CertificateIssuer::Comsign},
               {"CN=Com Sign", CertificateIssuer::UnKnown},
               {"CN=Other CA", CertificateIssuer::UnKnown},
               {"", CertificateIssuer::UnKnown}};
  for (const auto& c : cases) EXPECT_EQ(PkiUtils::GetCertificateIssuer(c.issuer), c.expected) << c.issuer;
}

// ---- Sign failures that need no prompt ----

TEST_F(PkiTest, SignWithoutAKeyOrWithAnUnknownSerialFails) {
  add(testcerts::simpleCert("Keyless", "21"));
  std::optional<Certificate> cert = PkiUtils::FindCertificate("21", "My", kUser);
  ASSERT_TRUE(cert);
  Bytes data = testcerts::bytes("data");
  // Three failures with separate codes: a certificate without a key, a serial that is not in the
  // store, and an empty Certificate. Where FindCertificate would return an empty optional, Sign by
  // serial throws.
  EXPECT_EQ(codeOf([&] { PkiUtils::Sign(data, *cert); }), NTE_NO_KEY);
  EXPECT_EQ(codeOf([&] { PkiUtils::Sign(data, "22", "My", kUser); }), CRYPT_E_NOT_FOUND);
  EXPECT_EQ(codeOf([&] { PkiUtils::Sign(data, Certificate()); }), E_POINTER);
}

// ---- Token certificates in the personal store ----

TEST_F(PkiTest, TokenCertificatesFollowTheFileEntriesInMy) {
  testcerts::Key key = testcerts::rsaKey();
  Bytes tokenCert = testcerts::simpleCert("On Token", "0ACE", key);
  std::string log;
  ASSERT_TRUE(testcerts::makeToken("Vendor Card", "1234", tokenCert, key.get(), "01", log)) << log;
  // A CA certificate on the token has no key there: it is not a personal certificate.
  testcerts::CertOptions ca;
  ca.subject = {{{"CN", "Card CA"}}};
  ca.ca = true;
  ASSERT_TRUE(testcerts::addToToken("Vendor Card", "1234", testcerts::makeCert(ca), nullptr, "0C", log)) << log;
  // Added after the token was filled, yet expected first below: the order follows the source,
  // files before tokens, and not the time of adding.
  Bytes fileCert = add(testcerts::simpleCert("In File", "0F11"));

  CertificateStore my = CertificateStore::open("My", kUser);
  // Two entries, the file's and the token's personal one; a third would mean that the keyless CA
  // certificate was let in. The check is fatal because the entries are then read by index.
  ASSERT_EQ(my.certificates().size(), 2u);
  EXPECT_EQ(my.certificates()[0].der(), fileCert);
  EXPECT_EQ(my.certificates()[1].der(), tokenCert);
  EXPECT_TRUE(my.certificates()[1].hasPrivateKey());
  EXPECT_EQ(my.certificates()[1].origin(), "Vendor Card");
  // `rfind` with position 0 tests only the start of the string. The space in the label is written
  // as %20, and the closing semicolon makes sure the label ends there.
  EXPECT_EQ(my.certificates()[1].tokenKeyUri().rfind("pkcs11:token=Vendor%20Card;", 0), 0u)
      << my.certificates()[1].tokenKeyUri();

  // Lookup by serial treats token certificates like those from files, including lower case and
  // hyphens. 0A has its top bit clear, so no zero byte is added.
  std::optional<Certificate> found = PkiUtils::FindCertificate("0a-ce", "My", kUser);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->der(), tokenCert);
  // Other stores and the machine's personal store do not list tokens.
  cs::addCertificate("Other", kUser, fileCert, {});
  // Only the file's certificate is counted, although the token is still present.
  EXPECT_EQ(CertificateStore::open("Other", kUser).certificates().size(), 1u);
}

}  // namespace
