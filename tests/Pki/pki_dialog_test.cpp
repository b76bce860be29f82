// PkiUtils operations that ask the user: signing (passphrase or PIN prompt) and the picker,
// answered through the platform's scripted dialog backend.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <string>

#include "Pki/PkiUtils.h"
#include "dialog_script.h"
#include "test_support.h"
#include "testcerts.h"

using namespace Kel::Practices::Pki;
namespace cs = platform::certstore;
namespace fs = std::filesystem;

namespace {

constexpr auto kUser = StoreLocation::CurrentUser;

HRESULT codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const CryptographicException& e) {
    return e.code();
  }
  return S_OK;
}

std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

class PkiDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm"));
    work_ = testsupport::freshDir("files");
  }

  // A certificate in My whose key is stored encrypted with passphrase.
  Bytes addWithKey(const std::string& cn, const std::string& serial, testcerts::Key key, const std::string& pass) {
    Bytes der = testcerts::simpleCert(cn, serial, key);
    cs::NewKey k{cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(key.get(), pass), {}};
    cs::addCertificate("My", kUser, der, k);
    return der;
  }

  // Checks the signature with `openssl dgst -sha1 -verify` and returns openssl's own
  // signature of the same data with the same key (PKCS#1 v1.5 is deterministic).
  void expectOpensslAgrees(EVP_PKEY* key, const Bytes& der, const Bytes& data, const Bytes& sig) {
    fs::path pub = work_ / "pub.pem", d = work_ / "data.bin", s = work_ / "sig.bin", k = work_ / "key.pem",
             c = work_ / "cert.pem", own = work_ / "own.bin";
    testsupport::writeFile(c, testcerts::toPem(der));
    ASSERT_EQ(testsupport::run("openssl x509 -in " + c.string() + " -pubkey -noout > " + pub.string()).status, 0);
    testsupport::writeFile(d, testcerts::str(data));
    testsupport::writeFile(s, testcerts::str(sig));
    auto r = testsupport::run("openssl dgst -sha1 -verify " + pub.string() + " -signature " + s.string() + " " +
                              d.string());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Verified OK"), std::string::npos) << r.output;
    testsupport::writeFile(k, testcerts::keyPemClear(key));
    ASSERT_EQ(testsupport::run("openssl dgst -sha1 -sign " + k.string() + " -out " + own.string() + " " +
                               d.string()).status, 0);
    EXPECT_EQ(testcerts::bytes(testsupport::readFile(own)), sig);
  }

  fs::path work_;
};

// ---- Keys in encrypted files ----

TEST_F(PkiDialogTest, SignsWithAStoredKeyAfterOnePassphrasePrompt) {
  testcerts::Key key = testcerts::rsaKey();
  Bytes der = addWithKey("File Signer", "5A", key, "correct horse");
  dialogscript::secrets({"correct horse"});

  Bytes data = testcerts::bytes("the inner package");
  std::optional<Certificate> cert = PkiUtils::FindCertificate("5a", "My", kUser);
  ASSERT_TRUE(cert);
  Bytes sig = PkiUtils::Sign(data, *cert);
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_TRUE(PkiUtils::Verify(data, sig, der));
  expectOpensslAgrees(key.get(), der, data, sig);

  // The key stays unlocked for the process: the second signature (by serial) asks nothing.
  Bytes other = testcerts::bytes("another package");
  Bytes sig2 = PkiUtils::Sign(other, "5A", "My", kUser);
  EXPECT_TRUE(PkiUtils::Verify(other, sig2, der));
  std::string transcript = dialogscript::transcript();
  EXPECT_EQ(dialogscript::count(transcript, "Private key passphrase"), 1u) << transcript;
  EXPECT_EQ(transcript.find("correct horse"), std::string::npos);
}

TEST_F(PkiDialogTest, WrongOrCancelledPassphraseGivesNoSignature) {
  testcerts::Key key = testcerts::rsaKey();
  addWithKey("File Signer", "5B", key, "right one");
  std::optional<Certificate> cert = PkiUtils::FindCertificate("5B", "My", kUser);
  ASSERT_TRUE(cert);
  Bytes data = testcerts::bytes("data");

  dialogscript::secrets({"wrong one"});
  std::string message;
  Bytes sig;
  try {
    sig = PkiUtils::Sign(data, *cert);
  } catch (const CryptographicException& e) {
    EXPECT_EQ(e.code(), HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD));
    message = e.what();
  }
  EXPECT_TRUE(sig.empty());
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find("wrong one"), std::string::npos) << message;

  dialogscript::cancelSecret();
  EXPECT_EQ(codeOf([&] { PkiUtils::Sign(data, *cert); }), HRESULT_FROM_WIN32(ERROR_CANCELLED));
}

TEST_F(PkiDialogTest, DamagedKeyFileAndNonRsaKeysAreErrors) {
  testcerts::Key ec = testcerts::ecKey();
  addWithKey("Curve", "5C", ec, "pw");
  dialogscript::secrets({"pw"});
  EXPECT_EQ(codeOf([] { PkiUtils::Sign(testcerts::bytes("d"), "5C", "My", kUser); }), NTE_BAD_ALGID);

  Bytes der = addWithKey("Broken", "5D", testcerts::rsaKey(), "pw");
  fs::path keyFile = fs::path(cs::storePath("My", kUser)) / (Certificate::decode(der).thumbprint() + ".key");
  testsupport::writeFile(keyFile, "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n");
  EXPECT_EQ(codeOf([] { PkiUtils::Sign(testcerts::bytes("d"), "5D", "My", kUser); }), NTE_BAD_KEYSET);
}

TEST_F(PkiDialogTest, CertificateAndKeyServeAsTlsClientCredentials) {
  testcerts::Key key = testcerts::rsaKey();
  addWithKey("Tls Client", "5E", key, "pw");
  dialogscript::secrets({"pw"});
  std::optional<Certificate> cert = PkiUtils::FindCertificate("5E", "My", kUser);
  ASSERT_TRUE(cert);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  cert->useForTlsClient(ctx);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx), cert->x509()), 0);
  SSL_CTX_free(ctx);
}

// ---- Keys on a PKCS#11 token (SoftHSM2) ----

class TokenTest : public PkiDialogTest {
 protected:
  void SetUp() override {
    PkiDialogTest::SetUp();
    key_ = testcerts::rsaKey();
    der_ = testcerts::simpleCert("Card Holder", "C0FFEE", key_);
    std::string log;
    ASSERT_TRUE(testcerts::makeToken("Vendor Card", "4321", der_, key_.get(), "42", log)) << log;
  }

  Certificate findOnToken() {
    std::optional<Certificate> cert = PkiUtils::FindCertificate("00-c0-ff-ee", "My", kUser);
    EXPECT_TRUE(cert);
    EXPECT_EQ(cert ? cert->keyKind() : cs::KeyKind::None, cs::KeyKind::Token);
    return cert ? *cert : Certificate();
  }

  testcerts::Key key_;
  Bytes der_;
};

TEST_F(TokenTest, FoundBySerialInMyAndSignsOnTheToken) {
  Certificate cert = findOnToken();
  dialogscript::secrets({"4321"});
  Bytes data = testcerts::bytes("signed by the card");
  Bytes sig = PkiUtils::Sign(data, cert);
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_TRUE(PkiUtils::Verify(data, sig, der_));
  expectOpensslAgrees(key_.get(), der_, data, sig);
  // Logged in once per process: the next signature asks no PIN.
  EXPECT_TRUE(PkiUtils::Verify(data, PkiUtils::Sign(data, cert), der_));
  std::string transcript = dialogscript::transcript();
  EXPECT_EQ(dialogscript::count(transcript, "Vendor Card"), 1u) << transcript;
  EXPECT_EQ(transcript.find("4321"), std::string::npos) << transcript;

  // The same key serves a TLS handshake.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  cert.useForTlsClient(ctx);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  SSL_CTX_free(ctx);
}

TEST_F(TokenTest, WrongPinGivesThePlatformErrorAndNoSignature) {
  Certificate cert = findOnToken();
  dialogscript::secrets({"9999"});
  Bytes sig;
  std::string message;
  try {
    sig = PkiUtils::Sign(testcerts::bytes("data"), cert);
  } catch (const CryptographicException& e) {
    EXPECT_EQ(e.code(), SCARD_W_WRONG_CHV);
    message = e.what();
  }
  EXPECT_TRUE(sig.empty());
  EXPECT_NE(message.find("Vendor Card"), std::string::npos) << message;
  EXPECT_EQ(message.find("9999"), std::string::npos) << message;
  EXPECT_EQ(dialogscript::transcript().find("9999"), std::string::npos);
}

TEST_F(TokenTest, CancelledPinPromptGivesThePlatformError) {
  Certificate cert = findOnToken();
  dialogscript::cancelSecret();
  EXPECT_EQ(codeOf([&] { PkiUtils::Sign(testcerts::bytes("data"), cert); }), SCARD_W_CANCELLED_BY_USER);
}

TEST_F(TokenTest, RemovedTokenGivesAClearError) {
  Certificate cert = findOnToken();
  auto r = testsupport::run("softhsm2-util --delete-token --token 'Vendor Card'");
  ASSERT_EQ(r.status, 0) << r.output;
  dialogscript::secrets({"4321"});
  EXPECT_EQ(codeOf([&] { PkiUtils::Sign(testcerts::bytes("data"), cert); }), SCARD_E_NO_SMARTCARD);
  std::string again = messageOf([&] { PkiUtils::Sign(testcerts::bytes("data"), cert); });
  EXPECT_NE(again.find("not present"), std::string::npos) << again;
}

// A key object under the certificate's id that is not the certificate's key (a lookalike
// put on the card, or a mix-up) must not sign in its name.
TEST_F(PkiDialogTest, TokenKeyThatDoesNotBelongToTheCertificateIsRefused) {
  Bytes der = testcerts::simpleCert("Card Holder", "0B0B", testcerts::rsaKey());
  std::string log;
  ASSERT_TRUE(testcerts::makeToken("Vendor Card", "4321", der, testcerts::rsaKey(true).get(), "42", log)) << log;
  std::optional<Certificate> cert = PkiUtils::FindCertificate("0B0B", "My", kUser);
  ASSERT_TRUE(cert);
  ASSERT_EQ(cert->keyKind(), cs::KeyKind::Token);
  dialogscript::secrets({"4321"});
  Bytes sig;
  std::string message;
  try {
    sig = PkiUtils::Sign(testcerts::bytes("data"), *cert);
  } catch (const CryptographicException& e) {
    EXPECT_EQ(e.code(), NTE_BAD_KEYSET);
    message = e.what();
  }
  EXPECT_TRUE(sig.empty());
  EXPECT_NE(message.find("does not belong to the certificate"), std::string::npos) << message;
}

// ---- The picker ----

TEST_F(PkiDialogTest, PickerListsEveryCertificateAndReturnsTheChosenOne) {
  testcerts::CertOptions expired;
  expired.subject = {{{"CN", "Old One"}}};
  expired.serialHex = "01";
  expired.notBeforeDays = -400;
  expired.notAfterDays = -10;
  cs::addCertificate("My", kUser, testcerts::makeCert(expired), {});
  Bytes chosen = addWithKey("Chosen One", "02", testcerts::rsaKey(), "pw");
  cs::addCertificate("My", kUser, testcerts::simpleCert("No Key", "03"), {});

  dialogscript::pick("02");
  std::optional<Certificate> cert = PkiUtils::PropmptForCertificate("My", kUser);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->der(), chosen);
  std::string transcript = dialogscript::transcript();
  for (const char* shown : {"Select Certificate", "Choose a Certificate below.", "CN=Old One", "CN=Chosen One, O=Test",
                            "CN=No Key, O=Test"})
    EXPECT_NE(transcript.find(shown), std::string::npos) << shown << "\n" << transcript;
}

TEST_F(PkiDialogTest, CancelledPickerOrEmptyStoreGivesNone) {
  dialogscript::cancelPick();
  EXPECT_FALSE(PkiUtils::PropmptForCertificate("My", kUser));  // empty store: no error
  cs::addCertificate("My", kUser, testcerts::simpleCert("Someone", "04"), {});
  dialogscript::cancelPick();
  EXPECT_FALSE(PkiUtils::PropmptForCertificate("My", kUser));
  EXPECT_EQ(codeOf([] { PkiUtils::PropmptForCertificate("Missing", kUser); }),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
