// The package checker against packages made here with OpenSSL and the ZIP writer, one
// fault per case; the tool itself is run for its exit status and JSON output.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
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

// EVP_DigestSign runs twice: with a null buffer it only reports the largest possible signature
// size, then it signs and sets len to the real size, to which the buffer is cut.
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

// The sizes match the default parts below: "pdf" is 3 bytes and "dx" is 2. The doubled backslashes
// are JSON escapes, since raw strings keep them as typed.
const char* kProposal =
    R"({"Tender":{"Header":{"Id":4021}},"Attachments":[{"Path":"C:\\Offers\\price.pdf","Size":3},)"
    R"({"Path":"C:\\Offers\\terms.docx","Size":2}]})";

// What a package is made of; each case changes one thing.
struct Parts {
  // Order matters: the three documents come first and the attachments follow. The cases rely on
  // these positions, with inner[2] as the JSON and resize(3) as the way to drop the attachments.
  std::vector<std::pair<std::string, Bytes>> inner = {
      {"FILE17.html", ToBytes("<p>offer</p>")}, {"FILE17.xml", ToBytes("<offer/>")},
      {"FILE17.json", ToBytes(kProposal)},      {"price.pdf", ToBytes("pdf")},
      {"terms.docx", ToBytes("dx")}};
  // The order a valid package needs; the same three names in another order fail "entries".
  std::vector<std::string> outerOrder = {"certificate.cer", "internal.zip", "signatory.sgn"};
  bool signOtherBytes = false;
  size_t truncateTo = 0;  // 0: whole
};

// cert is made from key, so key has to stay declared before it.
struct Signer {
  testcerts::Key key = testcerts::rsaKey();
  Bytes cert = testcerts::simpleCert("Vendor One", "00A1B2", key);
};

// Zips the inner entries, signs those bytes, then zips the three outer parts in outerOrder. A name
// in outerOrder other than the three known ones makes parts.at throw.
Bytes Build(const Parts& p, const Signer& s) {
  EntryMap inner;
  for (const auto& [n, b] : p.inner) inner.Add(n, b);
  Bytes innerZip = CompressionUtils::CreateZip(inner);
  Bytes signedBytes = innerZip;
  // Only the signed copy gets the extra byte, so internal.zip stays intact and the signature is
  // well formed but belongs to other data.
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

// GoogleTest finds this by argument type and prints the case's name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The instantiation prefix names this suite "Packages/Verify", which keeps it apart from the plain
// TEST(Verify, ...) cases that do not use this fixture.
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
    // The named check has to be among the failures; others may fail with it, as one fault can
    // upset several checks.
    EXPECT_NE(std::find(failed.begin(), failed.end(), GetParam().failedCheck), failed.end()) << ToText(r);
  } else {
    EXPECT_TRUE(r.valid) << ToText(r);
    EXPECT_TRUE(failed.empty());
  }
}

// Each lambda edits a fresh default Parts, so a case shows the effect of its own change.
// "Truncated" keeps the first 200 bytes and so loses the ZIP directory, which sits at the end.
INSTANTIATE_TEST_SUITE_P(
    Packages, Verify,
    ::testing::Values(
        Case{"Proposal", [](Parts&) {}, nullptr},
        Case{"Abstention",
             [](Parts& p) {
               // An abstention has empty HTML and XML, and JSON that lists no attachments, so
               // three entries are enough to be valid.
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
               // All three documents are renamed together, so they agree with each other and
               // differ only from the expected "17".
               p.inner[0].first = "FILE18.html";
               p.inner[1].first = "FILE18.xml";
               p.inner[2].first = "FILE18.json";
             },
             "id"}),
    [](const auto& info) { return std::string(info.param.name); });

// The pointer refers into r, so the report must outlive it. A missing check gives null, hence the
// ASSERT_NE before callers dereference it.
const CheckResult* Find(const Report& r, const std::string& name) {
  for (const auto& c : r.checks)
    if (c.name == name) return &c;
  return nullptr;
}

TEST(Verify, CertificateOtherThanTheTlsClients) {
  Signer s;
  Bytes other = testcerts::simpleCert("Somebody Else", "77");
  // No approval id is expected here, so the certificate is the only expectation the package can
  // miss.
  Report r = Check(Build(Parts{}, s), Expectations{std::nullopt, other});
  EXPECT_FALSE(r.valid);
  const CheckResult* client = Find(r, "client-certificate");
  ASSERT_NE(client, nullptr) << ToText(r);
  EXPECT_FALSE(client->passed);
  // A signer other than the client is not trusted with unpacking internal.zip.
  EXPECT_TRUE(r.innerEntries.empty());
  // The same package against its own signer passes, so the comparison is what failed.
  EXPECT_TRUE(Check(Build(Parts{}, s), Expectations{std::nullopt, s.cert}).valid);
}

TEST(Verify, ReportsSignerAndRecords) {
  Signer s;
  // Without expectations the report still carries what was read from the package: signer, id,
  // kind, records and entries.
  Report r = Check(Build(Parts{}, s));
  EXPECT_EQ(r.serialNumber, "00A1B2");
  EXPECT_NE(r.subject.find("CN=Vendor One"), std::string::npos);
  EXPECT_EQ(r.id, "17");
  EXPECT_EQ(r.kind, "proposal");
  EXPECT_EQ(r.records, kProposal);
  ASSERT_EQ(r.innerEntries.size(), 5u);
  // Indexes 0 to 2 are the documents, so 3 is the first attachment.
  EXPECT_EQ(r.innerEntries[3].name, "price.pdf");
  EXPECT_EQ(r.innerEntries[3].size, 3u);
}

// The proposal's JSON listing these attachment paths.
Bytes Listing(const std::vector<std::string>& paths) {
  std::string json = R"({"Tender":{"Header":{"Id":4021}},"Attachments":[)";
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string escaped;
    // Only backslashes are escaped: C:\Offers\a.pdf becomes C:\\Offers\\a.pdf. Paths passed in
    // must not contain quotes or control characters.
    for (char c : paths[i]) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // Every path is listed with Size 1, whatever its entry holds. Cases expected to be valid pack
    // 3 bytes or 16 MiB under such a listing.
    json += (i ? "," : "") + std::string(R"({"Path":")") + escaped + R"(","Size":1})";
  }
  return ToBytes(json + "]}");
}

// Attachment names as the packager writes them, in the ANSI code page: a character the code
// page lacks arrives replaced, and the name still matches the listed one.
struct NameCase {
  // Kept as text because it goes into the environment, the expected detail and the expected JSON;
  // atoi gives the number where one is needed.
  const char* acp;
  const char* listed;     // file-name part of the listed path
  const char* packed;     // the name the packager was given for the entry
  bool valid;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.acp << " " << c.listed; }

class AttachmentNames : public ::testing::TestWithParam<NameCase> {
 protected:
  // Runs even when an ASSERT ends the test early, so the code page does not carry over to later
  // tests in this process.
  void TearDown() override { unsetenv("BIDHAVEN_ACP"); }
};

TEST_P(AttachmentNames, AreComparedAsWrittenInTheCodePage) {
  const NameCase& c = GetParam();
  // Set before Build and Check, so both run under the same code page.
  setenv("BIDHAVEN_ACP", c.acp, 1);
  Parts p;
  // Keeps the three documents and drops the default attachments; the JSON is then replaced to list
  // just the one name under test.
  p.inner.resize(3);
  p.inner[2].second = Listing({std::string("C:\\Offers\\") + c.listed});
  p.inner.push_back({c.packed, ToBytes("pdf")});
  Signer s;
  Report r = Check(Build(p, s));
  EXPECT_EQ(r.valid, c.valid) << ToText(r);
  EXPECT_EQ(r.codePage, static_cast<std::uint32_t>(std::atoi(c.acp)));
  const CheckResult* names = Find(r, "attachments");
  ASSERT_NE(names, nullptr) << ToText(r);
  EXPECT_NE(names->detail.find(std::string("code page ") + c.acp), std::string::npos) << names->detail;
  EXPECT_NE(ToJson(r).find(std::string("\"codePage\": ") + c.acp), std::string::npos);
}

// The last two cases pack a name that differs from the listed one. Code page 1255 holds all the
// Hebrew letters, so the two extra ones survive and the names do not match. Tests are named by
// index because GoogleTest names allow only ASCII letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Packages, AttachmentNames,
    ::testing::Values(NameCase{"1252", "Offer – מחיר.pdf", "Offer – מחיר.pdf", true},  // "Offer – ????.pdf"
                      NameCase{"1255", "Offer – מחיר.pdf", "Offer – מחיר.pdf", true},  // every character held
                      NameCase{"1251", "Смета Ü.pdf", "Смета Ü.pdf", true},            // Ü arrives as U
                      NameCase{"1252", "Offer – מחיר.pdf", "Offer – price.pdf", false},
                      NameCase{"1255", "Offer – מחיר.pdf", "Offer – מחירים.pdf", false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A package whose inner archive is a bomb: 16 MiB of zeros in about 2 KB.
Parts Bomb() {
  Parts p;
  p.inner.resize(3);
  p.inner[2].second = Listing({"C:\\Offers\\zeros.bin"});
  // 16u << 20 is 16,777,216 zero bytes, which deflate shrinks to a tiny fraction.
  p.inner.push_back({"zeros.bin", Bytes(16u << 20, 0)});
  return p;
}

struct BudgetCase {
  const char* name;
  bool signOtherBytes;
  // No value means the default derived from the package's size.
  std::optional<std::uint64_t> budget;
  const char* failedCheck;  // nullptr: valid
  // Read from whether the report lists inner entries, apart from whether the package is valid.
  bool innerUnpacked;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class UnpackBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(UnpackBudget, BoundsWhatIsUnpacked) {
  const BudgetCase& c = GetParam();
  Parts p = Bomb();
  p.signOtherBytes = c.signOtherBytes;
  Signer s;
  const Bytes package = Build(p, s);
  // Guards the premise of the default-budget case: below 64 KiB, four times the size is under 256
  // KiB, far short of the 16 MiB inside.
  ASSERT_LT(package.size(), 64u << 10);
  Expectations expect;
  expect.unpackBudget = c.budget;
  Report r = Check(package, expect);
  // The plain product is enough here, as a package this small stays far below the 2 GiB cap.
  EXPECT_EQ(r.unpackBudget, c.budget ? *c.budget : 4 * package.size());
  // Holds for refused packages too: unpacking has to stop at the budget, not notice afterwards
  // that it was passed.
  EXPECT_LE(r.unpacked, r.unpackBudget);
  EXPECT_EQ(!r.innerEntries.empty(), c.innerUnpacked) << ToText(r);
  if (c.failedCheck) {
    EXPECT_FALSE(r.valid);
    const CheckResult* failed = Find(r, c.failedCheck);
    ASSERT_NE(failed, nullptr) << ToText(r);
    EXPECT_FALSE(failed->passed);
  } else {
    EXPECT_TRUE(r.valid) << ToText(r);
  }
}

// 32 << 20 is 32 MiB, enough for the 16 MiB entry. 1 << 20 is 1 MiB, which holds the outer archive
// but not the inner content. 100 bytes do not even hold the outer parts.
INSTANTIATE_TEST_SUITE_P(
    Packages, UnpackBudget,
    ::testing::Values(
        // Signed by its sender, so unpacked, but only within 4 times its size.
        BudgetCase{"SignedBombPastTheDefault", false, std::nullopt, "budget", false},
        BudgetCase{"SignedBombWithARaisedBudget", false, std::uint64_t(32) << 20, nullptr, true},
        // The outer archive fits, internal.zip's content does not.
        BudgetCase{"InnerPastTheBudget", false, std::uint64_t(1) << 20, "budget", false},
        // Not signed: internal.zip is never unpacked, whatever the budget.
        BudgetCase{"UnsignedBombIsNotUnpacked", true, std::uint64_t(32) << 20, "inner-archive", false},
        // The outer archive alone is past a tiny budget.
        BudgetCase{"OuterPastTheBudget", false, std::uint64_t(100), "budget", false}),
    [](const auto& info) { return std::string(info.param.name); });

// 512 MiB times four is exactly the 2 GiB cap, and 3 GiB would give 12 GiB but is held to 2 GiB.
TEST(Verify, DefaultBudgetIsFourTimesThePackageUpTo2GiB) {
  EXPECT_EQ(DefaultUnpackBudget(0), 0u);
  EXPECT_EQ(DefaultUnpackBudget(2048), 8192u);
  EXPECT_EQ(DefaultUnpackBudget(std::uint64_t(512) << 20), std::uint64_t(2) << 30);
  EXPECT_EQ(DefaultUnpackBudget(std::uint64_t(3) << 30), std::uint64_t(2) << 30);
}

// Pins the exit statuses scripts depend on: 0 for a valid package, 1 for one that was judged and
// refused, 2 when the file is missing or the arguments are unusable.
TEST(Verify, ToolExitStatusAndJson) {
  Signer s;
  auto dir = testsupport::freshDir("pkg");
  Parts bad;
  bad.signOtherBytes = true;
  testsupport::writeFile(dir / "good.zip", testcerts::str(Build(Parts{}, s)));
  testsupport::writeFile(dir / "bad.zip", testcerts::str(Build(bad, s)));
  testsupport::writeFile(dir / "client.pem", testcerts::toPem(s.cert));

  // The false leaves stderr out of the captured output, so the searches below see standard output
  // alone. Paths go into the shell command unquoted and must not contain spaces.
  auto good = testsupport::run(std::string(BHVERIFY) + " --json --id 17 --client-cert " + (dir / "client.pem").string() +
                               " " + (dir / "good.zip").string(), false);
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_NE(good.output.find("\"valid\": true"), std::string::npos) << good.output;
  EXPECT_NE(good.output.find("\"serialNumber\": \"00A1B2\""), std::string::npos) << good.output;

  auto badRun = testsupport::run(std::string(BHVERIFY) + " " + (dir / "bad.zip").string(), false);
  EXPECT_EQ(badRun.status, 1) << badRun.output;
  EXPECT_NE(badRun.output.find("FAIL signature: unable to verify the signature"), std::string::npos) << badRun.output;

  EXPECT_EQ(testsupport::run(std::string(BHVERIFY) + " " + (dir / "missing.zip").string()).status, 2);
  // With no package named there is nothing to judge, which counts as a usage error and not as a
  // refusal.
  EXPECT_EQ(testsupport::run(std::string(BHVERIFY)).status, 2);

  // A bomb is refused with its reason; the flag that raises the budget lets it through.
  testsupport::writeFile(dir / "bomb.zip", testcerts::str(Build(Bomb(), s)));
  auto bomb = testsupport::run(std::string(BHVERIFY) + " " + (dir / "bomb.zip").string(), false);
  EXPECT_EQ(bomb.status, 1) << bomb.output;
  EXPECT_NE(bomb.output.find("FAIL budget: the package unpacks to more than the unpacking budget of"), std::string::npos)
      << bomb.output;
  // 33554432 is 32 MiB, the same raised budget as in the parameterised cases.
  auto raised = testsupport::run(std::string(BHVERIFY) + " --json --max-unpacked 33554432 " + (dir / "bomb.zip").string(), false);
  EXPECT_EQ(raised.status, 0) << raised.output;
  EXPECT_NE(raised.output.find("\"unpackBudget\": 33554432"), std::string::npos) << raised.output;
  // A number with a suffix is rejected outright, not read as 12.
  EXPECT_EQ(testsupport::run(std::string(BHVERIFY) + " --max-unpacked 12k " + (dir / "bomb.zip").string()).status, 2);
}

}  // namespace
