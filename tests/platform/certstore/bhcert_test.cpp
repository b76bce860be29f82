// The bhcert tool, run as a user would run it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/certstore/certstore.h"
#include "test_support.h"
#include "testcerts.h"

namespace cs = platform::certstore;
namespace fs = std::filesystem;
using testcerts::Bytes;

namespace {

// Runs the bhcert program as a child process and checks it from both ends: its exit status and
// printed text, and the stores and key files it leaves behind, read in-process through the
// certstore library. A test makes keys and certificates, writes them out with `file` or `pkcs12`,
// calls `bhcert` and then opens a store to look at the result. Input and output files share one
// work directory set up by SetUp, so reusing a name within a test overwrites the earlier file.
class BhcertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm"));
    work_ = testsupport::freshDir("files");
  }

  // Runs bhcert without a controlling terminal, so it can never wait for typing.
  testsupport::RunResult bhcert(const std::string& args, const std::string& env = "") {
    return testsupport::run(env + " setsid " + std::string(BIDHAVEN_BIN_DIR) + "/bhcert " + args + " </dev/null");
  }

  fs::path file(const std::string& name, const std::string& content) {
    fs::path p = work_ / name;
    testsupport::writeFile(p, content);
    return p;
  }

  // A PKCS#12 file made by the openssl tool, optionally with issuer certificates.
  fs::path pkcs12(const Bytes& der, testcerts::Key key, const std::string& password,
                  const std::vector<Bytes>& issuers = {}) {
    fs::path cert = file("c.pem", testcerts::toPem(der));
    fs::path k = file("k.pem", testcerts::keyPemClear(key.get()));
    fs::path out = work_ / "c.p12";
    std::string chain;
    for (const Bytes& i : issuers) chain += testcerts::toPem(i);
    std::string certfile = issuers.empty() ? "" : " -certfile " + file("chain.pem", chain).string();
    // The single quotes keep a password with a space, such as p12 pass, in one piece; the password
    // must not hold a single quote itself.
    auto r = testsupport::run("openssl pkcs12 -export -in " + cert.string() + " -inkey " + k.string() + certfile +
                              " -out " + out.string() + " -passout 'pass:" + password + "'");
    // EXPECT, because ASSERT returns without a value and would not compile in a function that
    // returns a path.
    EXPECT_EQ(r.status, 0) << r.output;
    return out;
  }

  // Opens the store anew each time, so the caller sees what the last bhcert run changed.
  cs::Store my() { return cs::Store::open("My", cs::StoreLocation::CurrentUser); }

  fs::path work_;
};

TEST_F(BhcertTest, Pkcs12ImportListExportDelete) {
  testcerts::Key key = testcerts::rsaKey();
  testcerts::CertOptions opts;
  // Given as C, O, CN but listed in reverse, CN first, and the value with a comma is printed in
  // quotes.
  opts.subject = {{{"C", "IL"}}, {{"O", "Acme, Ltd"}}, {{"CN", "Vendor One"}}};
  opts.issuer = {{{"O", "ComSign"}}, {{"CN", "Issuing CA"}}};
  // The first byte, A1, has its top bit set. DER integers are signed, so a 00 byte goes in front
  // and the list shows 00A10F.
  opts.serialHex = "A10F";
  opts.key = key;
  Bytes der = testcerts::makeCert(opts);
  fs::path p12 = pkcs12(der, key, "p12 pass");

  auto r = bhcert("import-pkcs12 " + p12.string() + " --password-env P12PW --passphrase-env KEYPW",
                  "P12PW='p12 pass' KEYPW='key pass'");
  ASSERT_EQ(r.status, 0) << r.output;

  r = bhcert("list");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* expected : {"Serial: 00A10F", "Subject: CN=Vendor One, O=\"Acme, Ltd\", C=IL",
                               "Issuer: CN=Issuing CA, O=ComSign", "Private key: yes (encrypted key file)", " UTC to "})
    EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
  EXPECT_EQ(r.output.find("p12 pass"), std::string::npos);

  // The stored key has its own passphrase; the file's password does not open it.
  cs::Certificate c = my().certificates().at(0);
  fs::path keyFile = fs::path(cs::storePath("My", cs::StoreLocation::CurrentUser)) / (c.thumbprint() + ".key");
  EXPECT_EQ(testsupport::run("openssl pkey -in " + keyFile.string() + " -passin 'pass:key pass' -noout").status, 0);
  EXPECT_NE(testsupport::run("openssl pkey -in " + keyFile.string() + " -passin 'pass:p12 pass' -noout").status, 0);

  fs::path out = work_ / "out.cer";
  // Serial numbers match regardless of letter case and dashes: 00-a1-0f here and 00a10f below find
  // the same certificate.
  r = bhcert("export 00-a1-0f " + out.string());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(testcerts::bytes(testsupport::readFile(out)), der);

  r = bhcert("delete 00a10f");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(my().certificates().empty());
  EXPECT_FALSE(fs::exists(keyFile));
  r = bhcert("delete 00a10f");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("No certificate"), std::string::npos) << r.output;
}

TEST_F(BhcertTest, CertificateWithKeyFromFilesAndSecretsFromADescriptor) {
  testcerts::Key key = testcerts::rsaKey();
  Bytes der = testcerts::simpleCert("Pem Person", "0BAD", key);
  fs::path cert = file("c.pem", testcerts::toPem(der));
  // The key file itself is encrypted; its password and the new passphrase come from fds.
  fs::path clearKey = file("clear.pem", testcerts::keyPemClear(key.get()));
  fs::path encKey = work_ / "enc.pem";
  ASSERT_EQ(testsupport::run("openssl pkey -in " + clearKey.string() + " -aes256 -passout pass:keypw -out " +
                             encKey.string()).status, 0);
  // The shell opens descriptors 3 and 4 on the two files. Each file ends in a line feed that is
  // not part of the secret: the stored key opens below with newpass alone.
  auto r = bhcert("import-cert " + cert.string() + " --key " + encKey.string() +
                  " --password-fd 3 --passphrase-fd 4 3<" + file("pw", "keypw\n").string() + " 4<" +
                  file("pp", "newpass\n").string());
  ASSERT_EQ(r.status, 0) << r.output;
  cs::Certificate c = my().certificates().at(0);
  EXPECT_EQ(c.keyKind(), cs::KeyKind::EncryptedFile);
  fs::path keyFile = fs::path(cs::storePath("My", cs::StoreLocation::CurrentUser)) / (c.thumbprint() + ".key");
  EXPECT_EQ(testsupport::run("openssl pkey -in " + keyFile.string() + " -passin pass:newpass -noout").status, 0);

  // A DER certificate alone.
  Bytes other = testcerts::simpleCert("Der Only", "0C");
  r = bhcert("import-cert " + file("o.cer", testcerts::str(other)).string());
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(my().certificates().size(), 2u);
  EXPECT_FALSE(my().certificates()[1].hasPrivateKey());
}

TEST_F(BhcertTest, RefusesUnsafeOrWrongInput) {
  testcerts::Key key = testcerts::rsaKey();
  Bytes der = testcerts::simpleCert("Refused", "0D", key);
  fs::path p12 = pkcs12(der, key, "right");

  // `message` is looked for anywhere in the output. In these rows status 2 goes with a wrong
  // command line, such as --password with a value or an unknown command, and 1 with work that was
  // refused.
  struct Case {
    std::string args, env, message;
    int status;
  } cases[] = {
      {"import-pkcs12 " + p12.string() + " --password right", "", "command line", 2},
      {"import-pkcs12 " + p12.string() + " --password-env PW", "PW=wrong", "not correct", 1},
      {"import-pkcs12 " + p12.string(), "", "No terminal", 1},
      {"import-pkcs12 " + p12.string() + " --password-env NOT_SET", "", "NOT_SET", 1},
      // The key's own passphrase is asked for, never taken from the file's password.
      {"import-pkcs12 " + p12.string() + " --password-env PW", "PW=right", "No terminal to ask for the passphrase", 1},
      {"import-cert " + file("junk.cer", "junk").string(), "", "not a valid X.509 certificate", 1},
      {"import-cert " + file("c.pem", testcerts::toPem(der)).string() + " --key " +
           file("other.pem", testcerts::keyPemClear(testcerts::rsaKey(true).get())).string() +
           " --passphrase-env PW",
       "PW=x", "does not belong", 1},
      {"--store ../evil list", "", "not a valid store name", 1},
      {"--store Nowhere list", "", "does not exist", 1},
      {"frobnicate", "", "unknown command", 2},
  };
  for (const Case& c : cases) {
    auto r = bhcert(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    // The PKCS#12 file's real password is the word right, so no message may contain it; the first
    // row even passes it on the command line and must not see it repeated.
    EXPECT_EQ(r.output.find("right"), std::string::npos) << "secret echoed: " << r.output;
  }
  // One check after all rows: a refusal at any stage must leave no certificate behind.
  EXPECT_TRUE(my().certificates().empty());
}

TEST_F(BhcertTest, EmptyPkcs12PasswordNeedsAPassphrase) {
  testcerts::Key key = testcerts::rsaKey();
  fs::path p12 = pkcs12(testcerts::simpleCert("Open", "0E", key), key, "");
  // Both variables are set but empty, which is not the same as missing. The empty password is
  // accepted for the file; the empty passphrase is what gets refused.
  auto r = bhcert("import-pkcs12 " + p12.string() + " --password-env PW --passphrase-env PP", "PW= PP=");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("passphrase is required"), std::string::npos) << r.output;
  EXPECT_TRUE(my().certificates().empty());
  r = bhcert("import-pkcs12 " + p12.string() + " --password-env PW --passphrase-env PP", "PW= PP=guard");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(my().certificates().size(), 1u);
}

TEST_F(BhcertTest, DuplicateSerialsNeedAThumbprint) {
  Bytes a = testcerts::simpleCert("First", "0F");
  Bytes b = testcerts::simpleCert("Second", "0F");
  ASSERT_EQ(bhcert("import-cert " + file("a.cer", testcerts::str(a)).string()).status, 0);
  ASSERT_EQ(bhcert("import-cert " + file("b.cer", testcerts::str(b)).string()).status, 0);
  auto r = bhcert("export 0F " + (work_ / "x.cer").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("give a thumbprint"), std::string::npos) << r.output;
  // Serial 0F fits both certificates, so the thumbprint, which is computed from the certificate's
  // own bytes, picks one.
  std::string thumbB = cs::Certificate::decode(b).thumbprint();
  r = bhcert("delete " + thumbB);
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(my().certificates().size(), 1u);
  EXPECT_EQ(my().certificates()[0].der(), a);
}

}  // namespace

namespace {

TEST_F(BhcertTest, ImportsTokenCertificatesWithTheirKeyUri) {
  testcerts::Key key = testcerts::rsaKey();
  Bytes der = testcerts::simpleCert("Card Holder", "7E57", key);
  std::string log;
  // The label and the id come back in the key URI below in percent-encoded form: My Card as
  // My%20Card and a1 as %A1.
  ASSERT_TRUE(testcerts::makeToken("My Card", "1234", der, key.get(), "a1", log)) << log;

  auto r = bhcert("--store Imported import-token 'No Such Card'");
  EXPECT_EQ(r.status, 1) << r.output;
  r = bhcert("--store Imported import-token 'My Card'");
  ASSERT_EQ(r.status, 0) << r.output;
  cs::Store store = cs::Store::open("Imported", cs::StoreLocation::CurrentUser);
  ASSERT_EQ(store.certificates().size(), 1u);
  EXPECT_EQ(store.certificates()[0].der(), der);
  // rfind with position 0 tests for a prefix. The URI is checked in two pieces because the token's
  // serial number stands between them.
  EXPECT_EQ(store.certificates()[0].tokenKeyUri().rfind("pkcs11:token=My%20Card;serial=", 0), 0u);
  EXPECT_NE(store.certificates()[0].tokenKeyUri().find(";id=%A1;type=private"), std::string::npos)
      << store.certificates()[0].tokenKeyUri();

  r = bhcert("list");  // the personal store shows the token's certificate by itself
  EXPECT_NE(r.output.find("Serial: 7E57"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Source: token \"My Card\""), std::string::npos) << r.output;
}

}  // namespace

namespace {

// A root, an intermediate that the root signed, and a leaf that the intermediate signed.
struct Hierarchy {
  testcerts::Key rootKey = testcerts::ecKey(), caKey = testcerts::ecKey(), leafKey = testcerts::rsaKey();
  testcerts::CertOptions rootOpts, caOpts, leafOpts;
  Bytes root, ca, leaf;
  // Each issuer name is copied from the subject one level up, and each issuerKey is the key of
  // that level, so names and signatures both link. The root sets neither. The certificates are
  // made last, once the options they read are complete.
  Hierarchy() {
    rootOpts.subject = {{{"O", "Trust Co"}}, {{"CN", "Trust Root"}}};
    rootOpts.serialHex = "01";
    rootOpts.ca = true;
    rootOpts.key = rootKey;
    caOpts.subject = {{{"O", "Trust Co"}}, {{"CN", "Issuing CA 1"}}};
    caOpts.issuer = rootOpts.subject;
    caOpts.serialHex = "02";
    caOpts.ca = true;
    caOpts.key = caKey;
    caOpts.issuerKey = rootKey;
    leafOpts.subject = {{{"O", "Acme"}}, {{"CN", "Chained Vendor"}}};
    leafOpts.issuer = caOpts.subject;
    leafOpts.serialHex = "03";
    leafOpts.key = leafKey;
    leafOpts.issuerKey = caKey;
    root = testcerts::makeCert(rootOpts);
    ca = testcerts::makeCert(caOpts);
    leaf = testcerts::makeCert(leafOpts);
  }
};

TEST_F(BhcertTest, Pkcs12IssuersGoToTheIntermediateStoreAndFormTheChain) {
  Hierarchy h;
  // A lookalike of the intermediate (same name, its own key) that was there first.
  testcerts::CertOptions lookalike = h.caOpts;
  // The names stay those of the real intermediate, but with another key the leaf's signature does
  // not check out against this certificate.
  lookalike.key = testcerts::ecKey();
  lookalike.issuerKey = nullptr;
  lookalike.serialHex = "66";
  cs::addCertificate(cs::kIntermediateStore, cs::StoreLocation::CurrentUser, testcerts::makeCert(lookalike), {});

  fs::path p12 = pkcs12(h.leaf, h.leafKey, "pw", {h.ca, h.root});
  auto r = bhcert("import-pkcs12 " + p12.string() + " --password-env PW --passphrase-env PP", "PW=pw PP=pp");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("intermediate store \"CA\""), std::string::npos) << r.output;

  ASSERT_EQ(my().certificates().size(), 1u);
  const cs::Certificate leaf = my().certificates()[0];
  EXPECT_EQ(leaf.der(), h.leaf);
  // The lookalike, the intermediate and the root: the import adds to the store and does not
  // replace a certificate of the same name.
  EXPECT_EQ(cs::Store::open("CA", cs::StoreLocation::CurrentUser).certificates().size(), 3u);
  // The lookalike has the right name and was stored first, so this result shows that more than the
  // issuer's name is compared.
  EXPECT_EQ(leaf.issuerChain(), (std::vector<Bytes>{h.ca, h.root}));
  // The intermediate's own chain is the root; a root has none.
  EXPECT_EQ(cs::Certificate::decode(h.ca).issuerChain(), std::vector<Bytes>{h.root});
  EXPECT_TRUE(cs::Certificate::decode(h.root).issuerChain().empty());
  // Without the intermediate the chain ends where the issuer is missing.
  ASSERT_TRUE(cs::removeCertificate("CA", cs::StoreLocation::CurrentUser, cs::Certificate::decode(h.ca).thumbprint()));
  // The chain is looked up at the time of the call, so `leaf` notices the removal. The lookalike
  // is still in the store and must not take the empty place.
  EXPECT_TRUE(leaf.issuerChain().empty());
}

TEST_F(BhcertTest, IssuersInTheMachinesIntermediateStoreCount) {
  Hierarchy h;
  // The intermediate sits in the machine's store and the root in the user's, so the chain has to
  // cross from one to the other. The leaf itself is in no store.
  cs::addCertificate(cs::kIntermediateStore, cs::StoreLocation::LocalMachine, h.ca, {});
  cs::addCertificate(cs::kIntermediateStore, cs::StoreLocation::CurrentUser, h.root, {});
  EXPECT_EQ(cs::Certificate::decode(h.leaf).issuerChain(), (std::vector<Bytes>{h.ca, h.root}));
}

}  // namespace
