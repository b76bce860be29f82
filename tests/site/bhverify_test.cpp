// The package checker against packages made here with OpenSSL and the ZIP writer, one
// fault per case; the tool itself is run for its exit status and JSON output.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>

#include "Compression/CompressionUtils.h"
#include "site/PackageCheck.h"
#include "test_support.h"
#include "testcerts.h"

namespace {

using Kel::Bidhaven::Compression::CompressionUtils;
using Kel::Bidhaven::Compression::EntryMap;
using Kel::Bidhaven::Compression::ToBytes;
using namespace Kel::Bidhaven::Site;
using testcerts::Bytes;

Bytes SignSha1(const Bytes& data, EVP_PKEY* key) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()), 1);
  sig.resize(len);
  return sig;
}

const char* kProposal =
    R"({"Tender":{"Header":{"Id":4021}},"Attachments":[{"Path":"C:\\Offers\\price.pdf","Size":3},)"
    R"({"Path":"C:\\Offers\\terms.docx","Size":2}]})";

// What a package is made of; each case changes one thing.
struct Parts {
  std::vector<std::pair<std::string, Bytes>> inner = {
      {"FILE17.html", ToBytes("<p>offer</p>")}, {"FILE17.xml", ToBytes("<offer/>")},
      {"FILE17.json", ToBytes(kProposal)},      {"price.pdf", ToBytes("pdf")},
      {"terms.docx", ToBytes("dx")}};
  std::vector<std::string> outerOrder = {"certificate.cer", "internal.zip", "signatory.sgn"};
  bool signOtherBytes = false;
  size_t truncateTo = 0;  // 0: whole
};

struct Signer {
  testcerts::Key key = testcerts::rsaKey();
  Bytes cert = testcerts::simpleCert("Vendor One", "00A1B2", key);
};

Bytes Build(const Parts& p, const Signer& s) {
  EntryMap inner;
  for (const auto& [n, b] : p.inner) inner.Add(n, b);
  Bytes innerZip = CompressionUtils::CreateZip(inner);
  Bytes signedBytes = innerZip;
  if (p.signOtherBytes) signedBytes.push_back('x');
  std::map<std::string, Bytes> parts = {
      {"certificate.cer", s.cert}, {"internal.zip", innerZip}, {"signatory.sgn", SignSha1(signedBytes, s.key.get())}};
  EntryMap outer;
  for (const auto& n : p.outerOrder) outer.Add(n, parts.at(n));
  Bytes zip = CompressionUtils::CreateZip(outer);
  if (p.truncateTo) zip.resize(p.truncateTo);
  return zip;
}

struct Case {
  const char* name;
  std::function<void(Parts&)> change;
  const char* failedCheck;  // nullptr: valid
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Verify : public ::testing::TestWithParam<Case> {};

TEST_P(Verify, JudgesThePackage) {
  Parts p;
  GetParam().change(p);
  Signer s;
  Report r = Check(Build(p, s), Expectations{std::string("17"), s.cert});
  std::vector<std::string> failed;
  for (const auto& c : r.checks)
    if (!c.passed) failed.push_back(c.name);
  if (GetParam().failedCheck) {
    EXPECT_FALSE(r.valid) << ToText(r);
    EXPECT_NE(std::find(failed.begin(), failed.end(), GetParam().failedCheck), failed.end()) << ToText(r);
  } else {
    EXPECT_TRUE(r.valid) << ToText(r);
    EXPECT_TRUE(failed.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packages, Verify,
    ::testing::Values(
        Case{"Proposal", [](Parts&) {}, nullptr},
        Case{"Abstention",
             [](Parts& p) {
               p.inner = {{"FILE17.html", {}}, {"FILE17.xml", {}}, {"FILE17.json", ToBytes(R"({"TenderId":4021})")}};
             },
             nullptr},
        Case{"SignatureOverOtherBytes", [](Parts& p) { p.signOtherBytes = true; }, "signature"},
        Case{"EntriesInAnotherOrder",
             [](Parts& p) { p.outerOrder = {"internal.zip", "certificate.cer", "signatory.sgn"}; }, "entries"},
        Case{"SignatureMissing", [](Parts& p) { p.outerOrder = {"certificate.cer", "internal.zip"}; }, "entries"},
        Case{"Truncated", [](Parts& p) { p.truncateTo = 200; }, "archive"},
        Case{"InnerExtraEntry", [](Parts& p) { p.inner.push_back({"extra.exe", ToBytes("MZ")}); }, "attachments"},
        Case{"InnerAttachmentMissing", [](Parts& p) { p.inner.pop_back(); }, "attachments"},
        Case{"DocumentsOutOfOrder", [](Parts& p) { std::swap(p.inner[1], p.inner[2]); }, "documents"},
        Case{"OtherApprovalId",
             [](Parts& p) {
               p.inner[0].first = "FILE18.html";
               p.inner[1].first = "FILE18.xml";
               p.inner[2].first = "FILE18.json";
             },
             "id"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Verify, CertificateOtherThanTheTlsClients) {
  Signer s;
  Bytes other = testcerts::simpleCert("Somebody Else", "77");
  Report r = Check(Build(Parts{}, s), Expectations{std::nullopt, other});
  EXPECT_FALSE(r.valid);
  ASSERT_FALSE(r.checks.empty());
  EXPECT_EQ(r.checks.back().name, "client-certificate");
  EXPECT_FALSE(r.checks.back().passed);
  // The same package against its own signer passes, so the comparison is what failed.
  EXPECT_TRUE(Check(Build(Parts{}, s), Expectations{std::nullopt, s.cert}).valid);
}

TEST(Verify, ReportsSignerAndRecords) {
  Signer s;
  Report r = Check(Build(Parts{}, s));
  EXPECT_EQ(r.serialNumber, "00A1B2");
  EXPECT_NE(r.subject.find("CN=Vendor One"), std::string::npos);
  EXPECT_EQ(r.id, "17");
  EXPECT_EQ(r.kind, "proposal");
  EXPECT_EQ(r.records, kProposal);
  ASSERT_EQ(r.innerEntries.size(), 5u);
  EXPECT_EQ(r.innerEntries[3].name, "price.pdf");
  EXPECT_EQ(r.innerEntries[3].size, 3u);
}

TEST(Verify, ToolExitStatusAndJson) {
  Signer s;
  auto dir = testsupport::freshDir("pkg");
  Parts bad;
  bad.signOtherBytes = true;
  testsupport::writeFile(dir / "good.zip", testcerts::str(Build(Parts{}, s)));
  testsupport::writeFile(dir / "bad.zip", testcerts::str(Build(bad, s)));
  testsupport::writeFile(dir / "client.pem", testcerts::toPem(s.cert));

  auto good = testsupport::run(std::string(BHVERIFY) + " --json --id 17 --client-cert " + (dir / "client.pem").string() +
                               " " + (dir / "good.zip").string(), false);
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_NE(good.output.find("\"valid\": true"), std::string::npos) << good.output;
  EXPECT_NE(good.output.find("\"serialNumber\": \"00A1B2\""), std::string::npos) << good.output;

  auto badRun = testsupport::run(std::string(BHVERIFY) + " " + (dir / "bad.zip").string(), false);
  EXPECT_EQ(badRun.status, 1) << badRun.output;
  EXPECT_NE(badRun.output.find("FAIL signature: unable to verify the signature"), std::string::npos) << badRun.output;

  EXPECT_EQ(testsupport::run(std::string(BHVERIFY) + " " + (dir / "missing.zip").string()).status, 2);
  EXPECT_EQ(testsupport::run(std::string(BHVERIFY)).status, 2);
}

}  // namespace
