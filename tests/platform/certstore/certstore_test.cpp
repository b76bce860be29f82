// Certificate text forms and the file-backed stores.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/certstore/certstore.h"
#include "platform/win/locations.h"
#include "test_support.h"
#include "testcerts.h"

namespace cs = platform::certstore;
namespace fs = std::filesystem;
using testcerts::Bytes;

namespace {

class CertStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm")); }
};

// ---- Distinguished-name text ----

struct NameCase {
  const char* label;
  std::vector<testcerts::Rdn> rdns;  // encoding order
  const char* expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class NameTextTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTextTest, MatchesCertNameToStrReverseX500) {
  const NameCase& c = GetParam();
  testcerts::CertOptions opts;
  opts.subject = c.rdns;
  cs::Certificate cert = cs::Certificate::decode(testcerts::makeCert(opts));
  EXPECT_EQ(cert.subject(), c.expected);
  EXPECT_EQ(cert.issuer(), c.expected);  // self-issued
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameTextTest,
    ::testing::Values(
        NameCase{"MostSpecificFirst", {{{"C", "IL"}}, {{"O", "Acme"}}, {{"OU", "Dev"}}, {{"CN", "A"}}},
                 "CN=A, OU=Dev, O=Acme, C=IL"},
        NameCase{"WindowsShortNames",
                 {{{"DC", "com"}},
                  {{"ST", "Center"}},
                  {{"L", "Town"}},
                  {{"street", "1 Main"}},
                  {{"title", "Dr"}},
                  {{"GN", "Ann"}},
                  {{"initials", "AB"}},
                  {{"SN", "Lee"}},
                  {{"serialNumber", "123"}},
                  {{"emailAddress", "a@b.example"}}},
                 "E=a@b.example, SERIALNUMBER=123, SN=Lee, I=AB, G=Ann, T=Dr, STREET=1 Main, L=Town, S=Center, "
                 "DC=com"},
        NameCase{"UnknownOid", {{{"1.2.3.4", "x"}}, {{"CN", "A"}}}, "CN=A, OID.1.2.3.4=x"},
        NameCase{"CommaQuoted", {{{"O", "Acme"}}, {{"CN", "Doe, John"}}}, "CN=\"Doe, John\", O=Acme"},
        NameCase{"InnerQuotesDoubled", {{{"CN", "say \"hi\""}}}, "CN=\"say \"\"hi\"\"\""},
        NameCase{"SpecialCharacters",
                 {{{"CN", "a+b"}}, {{"CN", "a=b"}}, {{"CN", "a<b"}}, {{"CN", "a>b"}}, {{"CN", "#a"}},
                  {{"CN", "a;b"}}, {{"CN", "a\nb"}}},
                 "CN=\"a\nb\", CN=\"a;b\", CN=\"#a\", CN=\"a>b\", CN=\"a<b\", CN=\"a=b\", CN=\"a+b\""},
        NameCase{"LeadingOrTrailingSpace", {{{"O", " lead"}}, {{"CN", "trail "}}}, "CN=\"trail \", O=\" lead\""},
        NameCase{"NonAscii", {{{"O", "Müller & Söhne"}}, {{"CN", "ישראל ישראלי"}}},
                 "CN=ישראל ישראלי, O=Müller & Söhne"},
        NameCase{"MultiValuedRdn", {{{"O", "Acme"}}, {{"CN", "A"}, {"OU", "B"}}}, "CN=A + OU=B, O=Acme"}),
    [](const auto& info) { return std::string(info.param.label); });

// A BMPString value (as older certificate authorities write them) reads as text too.
TEST(NameText, BmpStringValue) {
  X509_NAME* name = X509_NAME_new();
  const unsigned char bmp[] = {0x00, 'A', 0x05, 0xD0};  // "A" HEBREW LETTER ALEF
  ASSERT_EQ(X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_BMPSTRING, bmp, sizeof bmp, -1, 0), 1);
  EXPECT_EQ(cs::nameToString(name), "CN=A\xD7\x90");
  X509_NAME_free(name);
}

// ---- Serial number text ----

struct SerialCase {
  const char* magnitudeHex;
  const char* text;
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.magnitudeHex; }

class SerialTextTest : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SerialTextTest, IsTheEncodedOctetsInUpperCaseHex) {
  cs::Certificate cert = cs::Certificate::decode(testcerts::simpleCert("A", GetParam().magnitudeHex));
  EXPECT_EQ(cert.serialNumber(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Serials, SerialTextTest,
                         ::testing::Values(SerialCase{"1", "01"}, SerialCase{"7f", "7F"},
                                           SerialCase{"A10F", "00A10F"},  // high bit set: encoding starts 00
                                           SerialCase{"80", "0080"},
                                           SerialCase{"0c8681547812d80ee8b6c6894da60ad40372c908",
                                                      "0C8681547812D80EE8B6C6894DA60AD40372C908"}),
    [](const auto& info) { return "Hex" + std::string(info.param.magnitudeHex); });

// ---- Decoding ----

TEST(CertificateDecode, RejectsWhatIsNotOneCertificate) {
  Bytes good = testcerts::simpleCert("A", "1");
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes truncated(good.begin(), good.end() - 1);
  // Decodes, but is not DER: its outer signature algorithm has a parameter written as an empty
  // constructed [0], which OpenSSL would write back as a pair that no longer decodes.
  Bytes notDer = testcerts::bytes(testsupport::readFile(fs::path(BIDHAVEN_SOURCE_DIR) / "fuzz/certificate/corpus" /
                                                        "certificate-reencoding-differs.der"));
  ASSERT_FALSE(notDer.empty());
  for (const Bytes& bad : {Bytes{}, testcerts::bytes("hello"), trailing, truncated, notDer,
                           testcerts::bytes(testcerts::toPem(notDer))}) {
    try {
      cs::Certificate::decode(bad);
      ADD_FAILURE() << "decoded " << bad.size() << " bad bytes";
    } catch (const cs::Error& e) {
      EXPECT_EQ(e.code(), CRYPT_E_ASN1_BADTAG);
      EXPECT_STREQ(e.what(), "The data is not a valid X.509 certificate");
    }
  }
  // Nor does a store take it in.
  EXPECT_THROW(cs::addCertificate("My", cs::StoreLocation::CurrentUser, notDer, {}), cs::Error);
  EXPECT_EQ(cs::Certificate::decode(good).der(), good);
  EXPECT_EQ(cs::Certificate::decode(testcerts::bytes(testcerts::toPem(good))).der(), good);
}

TEST(CertificateDecode, EmptyHandleThrowsInsteadOfCrashing) {
  cs::Certificate none;
  EXPECT_FALSE(none);
  EXPECT_THROW(none.subject(), cs::Error);
  EXPECT_THROW(none.acquirePrivateKey(), cs::Error);
}

// ---- Stores ----

TEST_F(CertStoreTest, MissingStoreFailsAndOpeningCreatesNothing) {
  try {
    cs::Store::open("Trust", cs::StoreLocation::CurrentUser);
    FAIL() << "opened a store that does not exist";
  } catch (const cs::Error& e) {
    EXPECT_EQ(e.code(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(std::string(e.what()).find("Trust"), std::string::npos);
  }
  EXPECT_THROW(cs::Store::open("My", cs::StoreLocation::LocalMachine), cs::Error);
  // The user's personal store always exists, empty until something is imported.
  EXPECT_TRUE(cs::Store::open("My", cs::StoreLocation::CurrentUser).certificates().empty());
  EXPECT_FALSE(fs::exists(cs::storePath("My", cs::StoreLocation::CurrentUser)));
  EXPECT_FALSE(fs::exists(cs::storePath("Trust", cs::StoreLocation::CurrentUser)));
}

TEST_F(CertStoreTest, NamesThatAreNotPlainStoreNamesAreRefused) {
  for (const char* bad : {"", "..", "../My", "a/b", ".hidden"}) {
    try {
      cs::Store::open(bad, cs::StoreLocation::CurrentUser);
      ADD_FAILURE() << "opened store name '" << bad << "'";
    } catch (const cs::Error& e) {
      EXPECT_EQ(e.code(), HRESULT_FROM_WIN32(ERROR_INVALID_NAME)) << bad;
    }
  }
}

TEST_F(CertStoreTest, EnumerationKeepsTheOrderOfAdding) {
  std::vector<Bytes> certs = {testcerts::simpleCert("Zed", "3"), testcerts::simpleCert("Alpha", "1"),
                              testcerts::simpleCert("Mid", "2")};
  for (const Bytes& c : certs) cs::addCertificate("My", cs::StoreLocation::CurrentUser, c, {});
  // Adding the first again (now with a key) keeps its place.
  cs::NewKey key{cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(testcerts::rsaKey().get(), "pw"), {}};
  cs::addCertificate("my", cs::StoreLocation::CurrentUser, certs[0], key);

  cs::Store store = cs::Store::open("MY", cs::StoreLocation::CurrentUser);  // names ignore case
  ASSERT_EQ(store.certificates().size(), 3u);
  for (size_t i = 0; i < certs.size(); ++i) EXPECT_EQ(store.certificates()[i].der(), certs[i]) << i;
  EXPECT_EQ(store.certificates()[0].keyKind(), cs::KeyKind::EncryptedFile);
  EXPECT_EQ(store.certificates()[1].keyKind(), cs::KeyKind::None);
}

TEST_F(CertStoreTest, MachineStoresLiveApartFromTheUsersStores) {
  cs::addCertificate("My", cs::StoreLocation::LocalMachine, testcerts::simpleCert("Machine", "9"), {});
  EXPECT_EQ(cs::Store::open("My", cs::StoreLocation::LocalMachine).certificates().size(), 1u);
  EXPECT_TRUE(cs::Store::open("My", cs::StoreLocation::CurrentUser).certificates().empty());
  EXPECT_EQ(fs::path(cs::storePath("My", cs::StoreLocation::LocalMachine)).parent_path(),
            platform::machineStateDir() / "certstores");
}

TEST_F(CertStoreTest, FilesArePrivateAndKeysEncryptedAtRest) {
  testcerts::Key k = testcerts::rsaKey();
  Bytes der = testcerts::simpleCert("Owner", "42", k);
  cs::NewKey key{cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(k.get(), "s3cret pass"), {}};
  std::string thumb = cs::addCertificate("My", cs::StoreLocation::CurrentUser, der, key);

  fs::path dir = cs::storePath("My", cs::StoreLocation::CurrentUser);
  for (fs::path p = dir; p != platform::userDataHome(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  std::string keyFile = testsupport::readFile(dir / (thumb + ".key"));
  EXPECT_EQ(keyFile.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(keyFile.find("s3cret"), std::string::npos);
  // Only the passphrase opens it, with AES-256.
  fs::path keyPath = dir / (thumb + ".key");
  EXPECT_NE(testsupport::run("openssl pkey -in '" + keyPath.string() + "' -passin pass:wrong -noout").status, 0);
  auto info = testsupport::run("openssl asn1parse -in '" + keyPath.string() + "'");
  EXPECT_NE(info.output.find("aes-256-cbc"), std::string::npos) << info.output;
  EXPECT_EQ(testsupport::run("openssl pkey -in '" + keyPath.string() + "' -passin 'pass:s3cret pass' -noout").status, 0);

  EXPECT_THROW(cs::encryptPrivateKey(k.get(), ""), cs::Error);
  cs::NewKey clear{cs::KeyKind::EncryptedFile, testcerts::keyPemClear(k.get()), {}};
  EXPECT_THROW(cs::addCertificate("My", cs::StoreLocation::CurrentUser, der, clear), cs::Error);
}

// The key derivation of a key file, as written in the file itself.
struct KdfParameters {
  int scheme = NID_undef, kdf = NID_undef, prf = NID_undef, cipher = NID_undef;
  long iterations = 0;
  int saltLength = 0;
};

KdfParameters readKdf(const std::string& pem) {
  KdfParameters out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_SIG* p8 = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (p8 == nullptr) return out;
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(p8, &alg, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  out.scheme = OBJ_obj2nid(oid);
  if (out.scheme == NID_pbes2 && ptype == V_ASN1_SEQUENCE) {
    ASN1_TYPE param;
    param.type = V_ASN1_SEQUENCE;
    param.value.sequence = const_cast<ASN1_STRING*>(static_cast<const ASN1_STRING*>(pval));
    auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), &param));
    if (pbe2 != nullptr) {
      out.cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
      out.kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
      if (out.kdf == NID_id_pbkdf2) {
        auto* kdf = static_cast<PBKDF2PARAM*>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
        if (kdf != nullptr) {
          out.iterations = ASN1_INTEGER_get(kdf->iter);
          out.prf = kdf->prf != nullptr ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
          if (kdf->salt->type == V_ASN1_OCTET_STRING) out.saltLength = kdf->salt->value.octet_string->length;
          PBKDF2PARAM_free(kdf);
        }
      }
      PBE2PARAM_free(pbe2);
    }
  }
  X509_SIG_free(p8);
  return out;
}

TEST_F(CertStoreTest, KeyFilesUseAStrongKeyDerivationAndOlderFilesStillOpen) {
  testcerts::Key k = testcerts::rsaKey();
  Bytes der = testcerts::simpleCert("Strong", "43", k);
  std::string thumb = cs::addCertificate("My", cs::StoreLocation::CurrentUser, der,
                                         {cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(k.get(), "pass phrase"), {}});
  const fs::path keyPath = fs::path(cs::storePath("My", cs::StoreLocation::CurrentUser)) / (thumb + ".key");
  KdfParameters kdf = readKdf(testsupport::readFile(keyPath));
  EXPECT_EQ(kdf.scheme, NID_pbes2);
  EXPECT_EQ(kdf.kdf, NID_id_pbkdf2);
  EXPECT_GE(kdf.iterations, 600000);
  EXPECT_EQ(kdf.prf, NID_hmacWithSHA256);
  EXPECT_GE(kdf.saltLength, 16);
  EXPECT_EQ(kdf.cipher, NID_aes_256_cbc);
  // Each file gets its own salt.
  EXPECT_NE(cs::encryptPrivateKey(k.get(), "pass phrase"), testsupport::readFile(keyPath));

  // A key file written with OpenSSL's old default count still unlocks.
  const fs::path clear = testsupport::freshDir("old") / "clear.pem";
  testsupport::writeFile(clear, testcerts::keyPemClear(k.get()));
  auto r = testsupport::run("openssl pkcs8 -topk8 -v2 aes-256-cbc -iter 2048 -in '" + clear.string() +
                            "' -passout 'pass:old phrase' -out '" + keyPath.string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(readKdf(testsupport::readFile(keyPath)).iterations, 2048);
  const fs::path script = testsupport::freshDir("ui") / "script.jsonl";
  testsupport::writeFile(script, "{\"dialog\":\"secret\",\"answer\":\"old phrase\"}\n");
  setenv("BIDHAVEN_UI", "scripted", 1);
  setenv("BIDHAVEN_UI_SCRIPT", script.c_str(), 1);
  cs::Certificate c = cs::Store::open("My", cs::StoreLocation::CurrentUser).certificates().at(0);
  EVP_PKEY* unlocked = c.acquirePrivateKey();
  ASSERT_NE(unlocked, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(unlocked, k.get()), 1);
  EVP_PKEY_free(unlocked);
}

TEST_F(CertStoreTest, CertificateOutlivesItsStore) {
  Bytes der = testcerts::simpleCert("Keeper", "77");
  cs::NewKey tokenKey{cs::KeyKind::Token, {}, "pkcs11:token=T;id=%01"};
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, der, tokenKey);
  cs::Certificate kept;
  {
    cs::Store store = cs::Store::open("My", cs::StoreLocation::CurrentUser);
    kept = store.certificates().at(0);
  }
  fs::remove_all(cs::storePath("My", cs::StoreLocation::CurrentUser));
  EXPECT_EQ(kept.der(), der);
  EXPECT_EQ(kept.subject(), "CN=Keeper, O=Test");
  EXPECT_EQ(kept.tokenKeyUri(), "pkcs11:token=T;id=%01");
}

// One bad entry must not make the whole personal store unusable: it is left out with a
// warning that names its file, and the good entry beside it stays.
TEST_F(CertStoreTest, DamagedEntryIsLeftOutWithAWarningBesideAGoodOne) {
  Bytes der = testcerts::simpleCert("Victim", "5");
  Bytes goodDer = testcerts::simpleCert("Good", "6");
  std::string thumb = cs::addCertificate("My", cs::StoreLocation::CurrentUser, der, {});
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, goodDer, {});
  fs::path dir = cs::storePath("My", cs::StoreLocation::CurrentUser);
  const std::string index = testsupport::readFile(dir / "index");
  std::vector<std::string> sunk;
  cs::setWarningSink([&](const std::string& w) { sunk.push_back(w); });

  struct Damage {
    const char* what;
    std::function<void()> apply;
    std::string named;  // what the warning names
  } damages[] = {
      {"garbage certificate", [&] { testsupport::writeFile(dir / (thumb + ".cer"), "not a certificate"); },
       thumb + ".cer"},
      {"swapped certificate",
       [&] { testsupport::writeFile(dir / (thumb + ".cer"), testcerts::str(testcerts::simpleCert("Other", "7"))); },
       thumb + ".cer"},
      {"unreadable certificate",
       [&] {
         fs::remove(dir / (thumb + ".cer"));
         fs::create_directory(dir / (thumb + ".cer"));
       },
       thumb + ".cer"},
      {"missing certificate", [&] { fs::remove_all(dir / (thumb + ".cer")); }, thumb + ".cer"},
      {"unreadable key file",
       [&] {
         testsupport::writeFile(dir / (thumb + ".cer"), testcerts::str(der));
         fs::create_directory(dir / (thumb + ".key"));
       },
       thumb + ".key"},
      {"bad index line",
       [&] {
         fs::remove(dir / (thumb + ".key"));
         testsupport::writeFile(dir / "index", "bidhaven-certstore 1\nxyz\n" + index.substr(index.find('\n') + 1));
         fs::remove(dir / (thumb + ".cer"));
       },
       "index is damaged at line 2"},
  };
  for (const Damage& d : damages) {
    d.apply();
    sunk.clear();
    cs::Store store = cs::Store::open("My", cs::StoreLocation::CurrentUser);
    ASSERT_EQ(store.certificates().size(), 1u) << d.what;
    EXPECT_EQ(store.certificates()[0].der(), goodDer) << d.what;
    ASSERT_FALSE(store.warnings().empty()) << d.what;
    EXPECT_NE(store.warnings()[0].find(d.named), std::string::npos) << d.what << ": " << store.warnings()[0];
    EXPECT_NE(store.warnings()[0].find("left out"), std::string::npos) << store.warnings()[0];
    EXPECT_EQ(sunk, store.warnings()) << d.what;
  }
  cs::setWarningSink(nullptr);

  // The index itself is the store: when it is not an index, the store cannot be opened.
  testsupport::writeFile(dir / "index", "something else\n");
  try {
    cs::Store::open("My", cs::StoreLocation::CurrentUser);
    ADD_FAILURE() << "opened a store without an index";
  } catch (const cs::Error& e) {
    EXPECT_EQ(e.code(), CRYPT_E_FILE_ERROR);
    EXPECT_NE(std::string(e.what()).find("index"), std::string::npos) << e.what();
  }

  // A damaged entry can still be removed by its thumbprint.
  testsupport::writeFile(dir / "index", index);
  testsupport::writeFile(dir / (thumb + ".cer"), "not a certificate");
  EXPECT_TRUE(cs::removeCertificate("My", cs::StoreLocation::CurrentUser, thumb));
  cs::Store store = cs::Store::open("My", cs::StoreLocation::CurrentUser);
  EXPECT_TRUE(store.warnings().empty());
  EXPECT_EQ(store.certificates().size(), 1u);
}

TEST_F(CertStoreTest, KeylessCertificateHasNoPrivateKey) {
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, testcerts::simpleCert("NoKey", "8"), {});
  cs::Certificate c = cs::Store::open("My", cs::StoreLocation::CurrentUser).certificates().at(0);
  EXPECT_FALSE(c.hasPrivateKey());
  try {
    c.acquirePrivateKey();
    FAIL() << "a keyless certificate gave a key";
  } catch (const cs::Error& e) {
    EXPECT_EQ(e.code(), NTE_NO_KEY);
  }
}

// PKCS#12 files as other systems write them (the legacy RC2/3DES form too) are read with
// their password, and the key read is stored encrypted afterwards; a wrong password or a file
// that is not PKCS#12 says which, and adds nothing.
TEST_F(CertStoreTest, Pkcs12FilesAreReadAndAddedWithTheirKey) {
  const fs::path dir = testsupport::freshDir("p12");
  testcerts::Key key = testcerts::rsaKey();
  testcerts::Bytes der = testcerts::simpleCert("Dana Levi", "0C0C", key);
  testsupport::writeFile(dir / "c.pem", testcerts::toPem(der));
  testsupport::writeFile(dir / "k.pem", testcerts::keyPemClear(key.get()));
  for (const char* form : {"", " -legacy"}) {
    const fs::path out = dir / (std::string("c") + (*form ? "-legacy" : "") + ".p12");
    auto r = testsupport::run("openssl pkcs12 -export" + std::string(form) + " -in " + (dir / "c.pem").string() +
                              " -inkey " + (dir / "k.pem").string() + " -out " + out.string() + " -passout pass:pw");
    ASSERT_EQ(r.status, 0) << r.output;
    const testcerts::Bytes file = testcerts::bytes(testsupport::readFile(out));
    try {
      cs::readPkcs12(file, "wrong");
      ADD_FAILURE() << "a wrong password was taken" << form;
    } catch (const cs::Error& e) {
      EXPECT_EQ(e.code(), HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD)) << form;
    }
    cs::Pkcs12Contents contents = cs::readPkcs12(file, "pw");
    EXPECT_EQ(contents.certificate, der) << form;
    ASSERT_TRUE(contents.key) << form;
    EXPECT_EQ(EVP_PKEY_eq(contents.key.get(), key.get()), 1) << form;
    cs::addPkcs12("My", cs::StoreLocation::CurrentUser, contents, "stored pass");
  }
  std::vector<cs::Certificate> certs = cs::Store::open("My", cs::StoreLocation::CurrentUser).certificates();
  ASSERT_EQ(certs.size(), 1u);  // the same certificate twice: one entry
  EXPECT_EQ(certs[0].keyKind(), cs::KeyKind::EncryptedFile);
  try {
    cs::readPkcs12(testcerts::bytes("not a certificate file"), "pw");
    ADD_FAILURE() << "junk was read";
  } catch (const cs::Error& e) {
    EXPECT_EQ(e.code(), CRYPT_E_ASN1_BADTAG);
  }
}

}  // namespace
