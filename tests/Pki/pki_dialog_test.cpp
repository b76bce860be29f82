// PkiUtils operations that ask the user: signing (passphrase or PIN prompt) and the picker,
// answered through the platform's scripted dialog backend.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "Pki/PkiUtils.h"
#include "dialog_script.h"
#include "platform/ui/internal.h"
#include "platform/ui/language.h"
#include "platform/ui/ui.h"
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
  EXPECT_EQ(dialogscript::count(transcript, "\"dialog\":\"secret\""), 1u) << transcript;
  EXPECT_EQ(transcript.find("correct horse"), std::string::npos);
}

// A mistyped secret is asked again, up to three times in all; cancelling ends at once. The
// same rule holds for a key file's passphrase and a token's PIN.
struct UnlockCase {
  const char* name;
  std::vector<std::optional<std::string>> answers;  // nullopt: Cancel
  bool token;
  HRESULT outcome;   // S_OK: a signature
  size_t prompts;    // how many prompts were shown
};

void PrintTo(const UnlockCase& c, std::ostream* os) { *os << c.name; }

const HRESULT kWrongPassphrase = HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD);
const HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);

class UnlockRetry : public PkiDialogTest, public ::testing::WithParamInterface<UnlockCase> {};

TEST_P(UnlockRetry, AsksAgainAfterAWrongSecretAtMostThreeTimes) {
  const UnlockCase& c = GetParam();
  testcerts::Key key = testcerts::rsaKey();
  Bytes der;
  std::string right;
  if (c.token) {
    der = testcerts::simpleCert("Card Holder", "C0FFEE", key);
    std::string log;
    ASSERT_TRUE(testcerts::makeToken("Retry Card", "4321", der, key.get(), "42", log)) << log;
    right = "4321";
  } else {
    der = addWithKey("File Signer", "C0FFEE", key, "right one");
    right = "right one";
  }
  std::optional<Certificate> cert = PkiUtils::FindCertificate("00C0FFEE", "My", kUser);
  ASSERT_TRUE(cert);
  std::vector<std::optional<std::string>> answers;
  for (const auto& a : c.answers) answers.push_back(a && *a == "RIGHT" ? std::optional<std::string>(right) : a);
  dialogscript::secrets(answers);

  Bytes data = testcerts::bytes("the inner package");
  Bytes sig;
  HRESULT code = codeOf([&] { sig = PkiUtils::Sign(data, *cert); });
  EXPECT_EQ(code, c.outcome);
  if (c.outcome == S_OK) {
    EXPECT_TRUE(PkiUtils::Verify(data, sig, der));
  } else {
    EXPECT_TRUE(sig.empty());
  }

  std::vector<std::string> prompts = dialogscript::secretPrompts();
  ASSERT_EQ(prompts.size(), c.prompts);
  const std::string notice = c.token ? "\"notice\":\"The PIN is not correct" : "\"notice\":\"The passphrase is not correct\"";
  for (size_t i = 0; i < prompts.size(); ++i) {
    // Only a prompt that follows a wrong answer says so.
    EXPECT_EQ(prompts[i].find(notice) != std::string::npos, i > 0) << prompts[i];
    for (const auto& a : answers) {
      if (a) {
        EXPECT_EQ(prompts[i].find(*a), std::string::npos) << "a secret in the transcript: " << prompts[i];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnlockRetry,
    ::testing::Values(
        UnlockCase{"FileWrongWrongRight", {"wrong", "wrong too", "RIGHT"}, false, S_OK, 3},
        UnlockCase{"FileThreeWrongStopsBeforeTheFourth", {"wrong a", "wrong b", "wrong c", "RIGHT"}, false, kWrongPassphrase, 3},
        UnlockCase{"FileCancelAfterAWrongOne", {"wrong", std::nullopt, "RIGHT"}, false, kCancelled, 2},
        UnlockCase{"FileCancelAtOnce", {std::nullopt, "RIGHT"}, false, kCancelled, 1},
        UnlockCase{"TokenWrongWrongRight", {"1111", "2222", "RIGHT"}, true, S_OK, 3},
        UnlockCase{"TokenThreeWrongStopsBeforeTheFourth", {"1111", "2222", "3333", "RIGHT"}, true, SCARD_W_WRONG_CHV, 3},
        UnlockCase{"TokenCancelAfterAWrongOne", {"1111", std::nullopt}, true, SCARD_W_CANCELLED_BY_USER, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The prompt speaks of the holder as a person writes the name, of a passphrase for a key
// file and a PIN for a token, and of what the key is for.
TEST_F(PkiDialogTest, UnlockPromptNamesTheHolderAndTheKindOfSecret) {
  testcerts::Key key = testcerts::rsaKey();
  // The token first: the PKCS#11 module sees only the tokens present when it is loaded.
  Bytes der = testcerts::simpleCert("Card Holder", "C0FFEE", key);
  std::string log;
  ASSERT_TRUE(testcerts::makeToken("Vendor Card", "4321", der, key.get(), "42", log)) << log;
  testcerts::CertOptions o;
  o.subject = {{{"C", "IL"}}, {{"O", "Acme, Ltd."}}, {{"CN", "Dana \"DL\" Levi"}}};
  o.serialHex = "51";
  o.key = key;
  cs::addCertificate("My", kUser, testcerts::makeCert(o),
                     {cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(key.get(), "pw"), {}});
  dialogscript::secrets({"pw"});
  PkiUtils::Sign(testcerts::bytes("d"), "51", "My", kUser);
  std::vector<std::string> file = dialogscript::secretPrompts();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_NE(file[0].find(R"("kind":"passphrase")"), std::string::npos) << file[0];
  EXPECT_NE(file[0].find(R"(Enter the passphrase of the signing key of Dana \"DL\" Levi (Acme, Ltd.) to sign and send your proposal.)"),
            std::string::npos) << file[0];
  EXPECT_NE(file[0].find(R"("title":"Bidhaven)"), std::string::npos) << file[0];
  EXPECT_EQ(file[0].find("CN="), std::string::npos) << file[0];
  EXPECT_EQ(file[0].find("PIN"), std::string::npos) << file[0];

  dialogscript::secrets({"4321"});
  PkiUtils::Sign(testcerts::bytes("d"), "00C0FFEE", "My", kUser);
  std::vector<std::string> token = dialogscript::secretPrompts();
  ASSERT_EQ(token.size(), 1u);
  EXPECT_NE(token[0].find(R"("kind":"PIN")"), std::string::npos) << token[0];
  EXPECT_NE(token[0].find(R"(Enter the PIN of the token \"Vendor Card\" that holds the signing key of Card Holder (Test), to sign and send your proposal.)"),
            std::string::npos) << token[0];
  EXPECT_EQ(token[0].find("passphrase"), std::string::npos) << token[0];
}

// A key unlocked to sign a submission shows what is sent, for a key file and for a token
// alike: the prompt is raised on the signing thread, where the scope is.
TEST_F(PkiDialogTest, UnlockPromptsInsideAnOutgoingScopeShowWhatIsSent) {
  testcerts::Key key = testcerts::rsaKey();
  Bytes der = testcerts::simpleCert("Card Holder", "C0FFEE", key);
  std::string log;
  ASSERT_TRUE(testcerts::makeToken("Vendor Card", "4321", der, key.get(), "42", log)) << log;
  addWithKey("Dana", "51", key, "pw");
  const platform::ui::Outgoing outgoing{"tenders.example", {{"offer.pdf", "/home/d/offer.pdf", 19, false}}};
  for (const auto& [serial, secret] : {std::pair{"51", "pw"}, std::pair{"00C0FFEE", "4321"}}) {
    dialogscript::secrets({secret});
    platform::ui::OutgoingScope scope(outgoing);
    PkiUtils::Sign(testcerts::bytes("d"), serial, "My", kUser);
    EXPECT_EQ(scope.promptAnswer(), platform::ui::Status::Chosen) << serial;
    std::vector<std::string> prompts = dialogscript::secretPrompts();
    ASSERT_EQ(prompts.size(), 1u) << serial;
    EXPECT_NE(prompts[0].find(R"("host":"tenders.example")"), std::string::npos) << prompts[0];
    EXPECT_NE(prompts[0].find(R"("files":[{"chosenHere":false,"name":"offer.pdf","path":"/home/d/offer.pdf","size":19}])"),
              std::string::npos)
        << prompts[0];
  }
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

// A TLS server that trusts only the root sees the client's certificate with the
// intermediate that the client sent, and accepts it.
TEST_F(PkiDialogTest, TlsClientCertificateGoesOutWithItsChain) {
  testcerts::Hierarchy h;
  cs::addCertificate(cs::kIntermediateStore, kUser, h.root, {});
  cs::addCertificate(cs::kIntermediateStore, kUser, h.ca, {});
  cs::addCertificate("My", kUser, h.leaf,
                     {cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(h.leafKey.get(), "pw"), {}});
  std::optional<Certificate> cert = PkiUtils::FindCertificate("03", "My", kUser);
  ASSERT_TRUE(cert);

  // Server: its own self-signed certificate; demands a client certificate chaining to root.
  testcerts::Key serverKey = testcerts::ecKey();
  testcerts::CertOptions serverOpts;
  serverOpts.subject = {{{"CN", "tender.example"}}};
  serverOpts.key = serverKey;
  Certificate serverCert = Certificate::decode(testcerts::makeCert(serverOpts));
  SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate(serverCtx, serverCert.x509()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(serverCtx, serverKey.get()), 1);
  ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(serverCtx), Certificate::decode(h.root).x509()), 1);
  SSL_CTX_set_verify(serverCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  dialogscript::secrets({"pw"});
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  cert->useForTlsClient(clientCtx);

  SSL* server = SSL_new(serverCtx);
  SSL* client = SSL_new(clientCtx);
  BIO *clientBio = nullptr, *serverBio = nullptr;
  ASSERT_EQ(BIO_new_bio_pair(&clientBio, 0, &serverBio, 0), 1);
  SSL_set_bio(client, clientBio, clientBio);
  SSL_set_bio(server, serverBio, serverBio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool clientDone = false, serverDone = false;
  for (int round = 0; round < 50 && !(clientDone && serverDone); ++round) {
    if (!clientDone) {
      int rc = SSL_do_handshake(client);
      clientDone = rc == 1;
      if (rc <= 0) {
        ASSERT_EQ(SSL_get_error(client, rc), SSL_ERROR_WANT_READ) << cs::opensslErrors();
      }
    }
    if (!serverDone) {
      int rc = SSL_do_handshake(server);
      serverDone = rc == 1;
      if (rc <= 0) {
        ASSERT_EQ(SSL_get_error(server, rc), SSL_ERROR_WANT_READ) << cs::opensslErrors();
      }
    }
  }
  ASSERT_TRUE(clientDone && serverDone);
  EXPECT_EQ(SSL_get_verify_result(server), X509_V_OK);
  X509* peer = SSL_get0_peer_certificate(server);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(X509_cmp(peer, cert->x509()), 0);
  // What came over the wire besides the certificate: the intermediate, not the root.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(server);
  std::vector<Bytes> chain;
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    unsigned char* der = nullptr;
    int len = i2d_X509(sk_X509_value(sent, i), &der);
    chain.emplace_back(der, der + len);
    OPENSSL_free(der);
  }
  EXPECT_EQ(chain, std::vector<Bytes>{h.ca});
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(clientCtx);
  SSL_CTX_free(serverCtx);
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

// The picker names the token a certificate is on; one of the same holder kept on this
// computer differs from it in what the picker shows.
TEST_F(TokenTest, PickerShowsTheTokenLabel) {
  addWithKey("Card Holder", "0D0D", testcerts::rsaKey(), "pw");
  dialogscript::pick("00C0FFEE");
  std::optional<Certificate> cert = PkiUtils::PropmptForCertificate("My", kUser);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->keyKind(), cs::KeyKind::Token);
  EXPECT_EQ(cert->tokenLabel(), "Vendor Card");
  std::string transcript = dialogscript::transcript();
  const size_t token = transcript.find("\"serial\":\"00C0FFEE\",\"subject\":\"CN=Card Holder, O=Test\",\"token\":\"Vendor Card\"");
  EXPECT_NE(token, std::string::npos) << transcript;
  EXPECT_NE(transcript.find("\"serial\":\"0D0D\",\"subject\":\"CN=Card Holder, O=Test\",\"validFrom\""),
            std::string::npos)
      << transcript;
  // Bound in the store to the token's key, the label comes from the key's address.
  cs::addCertificate("Bound", kUser, der_, {cs::KeyKind::Token, {}, cert->tokenKeyUri()});
  EXPECT_EQ(cs::Store::open("Bound", kUser).certificates().at(0).tokenLabel(), "Vendor Card");
}

TEST_F(TokenTest, WrongPinGivesThePlatformErrorAndNoSignature) {
  Certificate cert = findOnToken();
  // Three wrong PINs in a row: the prompt is not shown a fourth time.
  dialogscript::secrets({"9999", "9998", "9997"});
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
  // The expired one is listed but cannot be chosen.
  dialogscript::pick("01");
  std::string refused = messageOf([] { PkiUtils::PropmptForCertificate("My", kUser); });
  EXPECT_NE(refused.find("expired on"), std::string::npos) << refused;
}

// A PKCS#12 file made by the openssl tool.
fs::path makePkcs12(const fs::path& dir, const Bytes& der, testcerts::Key key, const std::string& password) {
  const fs::path cert = dir / "c.pem", k = dir / "k.pem", out = dir / "vendor.p12";
  testsupport::writeFile(cert, testcerts::toPem(der));
  testsupport::writeFile(k, testcerts::keyPemClear(key.get()));
  auto r = testsupport::run("openssl pkcs12 -export -in " + cert.string() + " -inkey " + k.string() + " -out " +
                            out.string() + " -passout 'pass:" + password + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  fs::remove(k);
  return out;
}

std::string secretLine(const std::string& s) { return R"({"dialog":"secret","answer":")" + s + R"("})"; }

// With nothing that can sign, Import... takes a .p12 file: its password (asked again while
// wrong), a new passphrase twice (asked again when the two differ); the picker then lists the
// certificate with its key, which signs under the new passphrase. No secret is written anywhere.
TEST_F(PkiDialogTest, ImportFromThePickerAddsTheCertificateWithItsKey) {
  testcerts::Key key = testcerts::rsaKey();
  Bytes der = testcerts::simpleCert("Dana Levi", "0A0A", key);
  const fs::path p12 = makePkcs12(work_, der, key, "file-secret");
  dialogscript::answers({R"({"dialog":"certificate","import":true})",
                         R"({"dialog":"file-open","answer":")" + p12.string() + R"("})",
                         secretLine("not-it"), secretLine("file-secret"), secretLine("key-secret"),
                         secretLine("typo-secret"), secretLine("key-secret"), secretLine("key-secret"),
                         R"({"dialog":"certificate","serial":"0A0A"})"});
  std::optional<Certificate> cert = PkiUtils::PropmptForCertificate("My", kUser);
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->der(), der);
  EXPECT_EQ(cert->keyKind(), cs::KeyKind::EncryptedFile);
  std::string transcript = dialogscript::transcript();
  EXPECT_EQ(dialogscript::count(transcript, "The password is not correct."), 1u) << transcript;
  EXPECT_EQ(dialogscript::count(transcript, "The passphrases do not match."), 1u) << transcript;
  EXPECT_NE(transcript.find("PKCS#12 Files (*.p12;*.pfx)"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("\"kind\":\"password\""), std::string::npos) << transcript;
  for (const char* secret : {"not-it", "file-secret", "key-secret", "typo-secret"})
    EXPECT_EQ(transcript.find(secret), std::string::npos) << secret;
  for (const auto& entry : fs::recursive_directory_iterator(cs::storePath("My", kUser))) {
    if (!entry.is_regular_file()) continue;
    for (const char* secret : {"file-secret", "key-secret"})
      EXPECT_EQ(testsupport::readFile(entry.path()).find(secret), std::string::npos) << entry.path();
  }

  // Signs with the passphrase chosen, not the file's password.
  dialogscript::secrets({"file-secret", "key-secret"});
  Bytes data = testcerts::bytes("proposal");
  Bytes sig = PkiUtils::Sign(data, *cert);
  EXPECT_TRUE(PkiUtils::Verify(data, sig, der));
  EXPECT_EQ(dialogscript::count(dialogscript::transcript(), "is not correct"), 2u);
}

// A password that stays wrong, a file that is not PKCS#12, or a cancelled step: nothing is
// added, and the picker comes back saying why (or, after a cancel, saying nothing).
TEST_F(PkiDialogTest, ImportThatFailsOrIsCancelledAddsNothing) {
  testcerts::Key key = testcerts::rsaKey();
  const fs::path p12 = makePkcs12(work_, testcerts::simpleCert("Dana Levi", "0B0B", key), key, "right");
  const fs::path junk = work_ / "junk.pfx";
  testsupport::writeFile(junk, "not a certificate file");
  const std::string import = R"({"dialog":"certificate","import":true})";
  const std::string cancelPick = R"({"dialog":"certificate","cancel":true})";
  auto open = [](const fs::path& p) { return R"({"dialog":"file-open","answer":")" + p.string() + R"("})"; };
  dialogscript::answers({import, open(p12), secretLine("a"), secretLine("b"), secretLine("c"),  // three wrong
                         import, open(junk),                                                   // not PKCS#12
                         import, open(p12), secretLine("right"), R"({"dialog":"secret","cancel":true})",
                         cancelPick});
  EXPECT_FALSE(PkiUtils::PropmptForCertificate("My", kUser));
  EXPECT_TRUE(cs::Store::open("My", kUser).certificates().empty());
  std::string transcript = dialogscript::transcript();
  EXPECT_EQ(dialogscript::count(transcript, "The password is not correct."), 2u) << transcript;
  EXPECT_NE(transcript.find("Nothing was imported: the password of \\\"vendor.p12\\\" was not correct."),
            std::string::npos)
      << transcript;
  EXPECT_NE(transcript.find("junk.pfx\\\" cannot be imported: it is not a PKCS#12 file."), std::string::npos)
      << transcript;
  // The last picker, after the cancelled passphrase, has no notice.
  const size_t last = transcript.rfind("\"dialog\":\"certificate\"");
  const size_t lineStart = transcript.rfind('\n', last);
  EXPECT_EQ(transcript.find("\"notice\"", lineStart), std::string::npos) << transcript.substr(lineStart);
}

TEST_F(PkiDialogTest, CancelledPickerOrEmptyStoreGivesNone) {
  dialogscript::cancelPick();
  EXPECT_FALSE(PkiUtils::PropmptForCertificate("My", kUser));  // empty store: no error
  cs::addCertificate("My", kUser, testcerts::simpleCert("Someone", "04"), {});
  dialogscript::cancelPick();
  EXPECT_FALSE(PkiUtils::PropmptForCertificate("My", kUser));
  // Nothing there can sign: both times the picker said how to import a certificate; once a
  // certificate with a key is there, it says nothing of the kind.
  addWithKey("Signer", "05", testcerts::rsaKey(), "pw");
  dialogscript::cancelPick();
  EXPECT_FALSE(PkiUtils::PropmptForCertificate("My", kUser));
  EXPECT_EQ(dialogscript::count(dialogscript::transcript(), "choose Import"), 2u);
  EXPECT_EQ(dialogscript::count(dialogscript::transcript(), "\"importOffered\":true"), 2u);
  EXPECT_EQ(codeOf([] { PkiUtils::PropmptForCertificate("Missing", kUser); }),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// Under a Hebrew locale the picker keeps its fixed title and sentence while our own hint is
// Hebrew, and the key prompt speaks Hebrew with the holder's name kept as written.
TEST_F(PkiDialogTest, HebrewLocaleTranslatesOurTextsAndKeepsTheFixedOnes) {
  setenv("LC_ALL", "he_IL.UTF-8", 1);
  platform::ui::detail::resetLanguage();
  struct Restore {
    ~Restore() {
      unsetenv("LC_ALL");
      platform::ui::detail::resetLanguage();
    }
  } restore;
  ASSERT_TRUE(platform::ui::rightToLeft()) << "is he_IL.UTF-8 generated on this machine (scripts/install-deps)?";
  cs::addCertificate("My", kUser, testcerts::simpleCert("No Key", "03"), {});
  dialogscript::cancelPick();
  EXPECT_FALSE(PkiUtils::PropmptForCertificate("My", kUser));
  addWithKey("Dana Levi", "51", testcerts::rsaKey(), "pw");
  dialogscript::secrets({"pw"});
  PkiUtils::Sign(testcerts::bytes("d"), "51", "My", kUser);
  const std::string transcript = dialogscript::transcript();
  for (const char* fixed : {R"("title":"Select Certificate")", R"("text":"Choose a Certificate below.")"})
    EXPECT_NE(transcript.find(fixed), std::string::npos) << fixed << "\n" << transcript;
  for (const char* ours : {"אף אישור כאן אינו יכול לחתום על הצעה", "\u200e.p12",
                           "מפתח החתימה - Bidhaven",
                           "יש להזין את הסיסמה של מפתח החתימה של \u2068Dana Levi (Test)\u2069 כדי לחתום"})
    EXPECT_NE(transcript.find(ours), std::string::npos) << ours << "\n" << transcript;
  EXPECT_EQ(transcript.find("No certificate here can sign"), std::string::npos) << transcript;
}

}  // namespace
