// bhverify.exe under Wine: a package signed through the Wine user's store (the vendor's
// PKCS#12 imported there) is valid; one changed after signing is not; a file that is not
// there is unreadable. The exit statuses are the tool's contract with the site.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "Compression/CompressionUtils.h"
#include "Pki/PkiUtils.h"
#include "test_support.h"
#include "winstore.h"

namespace {

using Kel::Bidhaven::Compression::CompressionUtils;
using Kel::Bidhaven::Compression::EntryMap;
using Kel::Bidhaven::Compression::ToBytes;
using Kel::Practices::Pki::Bytes;
using Kel::Practices::Pki::PkiUtils;
using Kel::Practices::Pki::StoreLocation;

std::string programFolder() {
  char path[MAX_PATH];
  std::string p(path, GetModuleFileNameA(nullptr, path, MAX_PATH));
  return p.substr(0, p.find_last_of('\\') + 1);
}

struct Package {
  Bytes innerZip;
  std::map<std::string, Bytes> outer;
};

EntryMap Inner() {
  EntryMap inner;
  inner.Add("FILE17.html", ToBytes("<p>offer</p>"));
  inner.Add("FILE17.xml", ToBytes("<offer/>"));
  inner.Add("FILE17.json",
            ToBytes(R"({"Tender":{"Header":{"Id":4021}},"Attachments":[{"Path":"C:\\Offers\\price.pdf","Size":3}]})"));
  inner.Add("price.pdf", ToBytes("pdf"));
  return inner;
}

Package Make() {
  Package p;
  p.innerZip = CompressionUtils::CreateZip(Inner());
  auto vendor = PkiUtils::FindCertificate(testpki::kVendorSerial, "My", StoreLocation::CurrentUser);
  if (!vendor) throw std::runtime_error("the vendor certificate is not in My");
  p.outer["certificate.cer"] = vendor->der();
  p.outer["internal.zip"] = p.innerZip;
  p.outer["signatory.sgn"] = PkiUtils::Sign(p.innerZip, *vendor);
  return p;
}

std::string Write(const Package& p, const std::string& name) {
  EntryMap outer;
  for (const char* n : {"certificate.cer", "internal.zip", "signatory.sgn"}) outer.Add(n, p.outer.at(n));
  const Bytes zip = CompressionUtils::CreateZip(outer);
  const auto path = testsupport::freshDir("package") / name;
  testsupport::writeFile(path, std::string(zip.begin(), zip.end()));
  return path.string();
}

testsupport::RunResult Verify(const std::string& path) {
  // The command interpreter takes off the outer pair of quotes; the inner ones stay.
  return testsupport::run("\"\"" + programFolder() + "bhverify.exe\" --json --id 17 \"" + path + "\"\"");
}

TEST(BhverifyWindows, ValidChangedAndUnreadablePackages) {
  testpki::importIntoStores();
  const Package good = Make();
  auto r = Verify(Write(good, "good.zip"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(nlohmann::json::parse(r.output)["valid"], true) << r.output;

  // Signed, then changed: an attachment's bytes in internal.zip, or the signature itself.
  Package changed = good;
  EntryMap inner = Inner();
  inner.Set("price.pdf", ToBytes("PDF"));
  changed.outer["internal.zip"] = CompressionUtils::CreateZip(inner);
  r = Verify(Write(changed, "changed.zip"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(nlohmann::json::parse(r.output)["valid"], false) << r.output;

  Package resigned = good;
  resigned.outer["signatory.sgn"].back() ^= 1;
  EXPECT_EQ(Verify(Write(resigned, "badsig.zip")).status, 1);

  EXPECT_EQ(Verify((testsupport::freshDir("package") / "missing.zip").string()).status, 2);
}

}  // namespace
