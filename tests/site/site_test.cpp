// The demo site for real: nginx with its backend, started from site/run-site in this
// test's private root, judging uploads made with curl and stock tools.
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

std::string Sh(const std::string& script) {
  auto r = testsupport::run("bash -c '" + script + "'", false);
  EXPECT_EQ(r.status, 0) << script << "\n" << r.output;
  return r.output;
}

TEST(Site, AnswersTheIdOnlyForAValidPackageFromItsClientCertificate) {
  auto state = testsupport::freshDir("site");
  const std::string src = BIDHAVEN_SOURCE_DIR;
  const std::string s = state.string();
  Sh(src + "/site/run-site " + s + " " + BHVERIFY + " >/dev/null");
  std::string env = "cd " + s + " && . ./site.env && ";
  // A vendor certificate from the site's CA, and one from nobody the site knows.
  Sh(env + R"(openssl req -newkey rsa:2048 -nodes -keyout v.key -out v.csr -subj "/CN=Vendor One" 2>/dev/null &&
       openssl x509 -req -in v.csr -CA pki/ca.pem -CAkey pki/ca.key -CAcreateserial -days 2 -out v.pem 2>/dev/null &&
       openssl req -x509 -newkey rsa:2048 -nodes -keyout o.key -out o.pem -subj "/CN=Other" -days 2 2>/dev/null)");
  // A proposal package made with stock tools, signed with the vendor key.
  Sh(env + R"(mkdir p && cd p && printf "<p/>" > FILE17.html && printf "<x/>" > FILE17.xml &&
       printf "{\"TenderId\":4021}" > FILE17.json && zip -q -X internal.zip FILE17.html FILE17.xml FILE17.json &&
       openssl dgst -sha1 -sign ../v.key -out signatory.sgn internal.zip &&
       openssl x509 -in ../v.pem -outform DER -out certificate.cer &&
       zip -q -X ../good.zip certificate.cer internal.zip signatory.sgn &&
       zip -q -X ../reordered.zip internal.zip certificate.cer signatory.sgn)");

  auto upload = [&](const std::string& cert, const std::string& file, const std::string& id) {
    return Sh(env + "curl -s -w \" %{http_code}\" --cacert \"$SITE_CA\" " + cert + " --data-binary @" + file +
              " \"$SITE_URL/upload?id=" + id + "\"");
  };
  EXPECT_EQ(upload("--cert v.pem --key v.key", "good.zip", "17"), "17 200");
  EXPECT_EQ(upload("--cert v.pem --key v.key", "good.zip", "18"),
            "package refused: id: the documents are not named for approval 18 422");
  EXPECT_NE(upload("--cert v.pem --key v.key", "reordered.zip", "17").find(" 422"), std::string::npos);
  EXPECT_NE(upload("", "good.zip", "17").find(" 403"), std::string::npos);
  // A certificate from another issuer fails nginx's verification: 400 before any upload.
  EXPECT_NE(upload("--cert o.pem --key o.key", "good.zip", "17").find(" 400"), std::string::npos);

  EXPECT_EQ(Sh("ls " + s + "/accepted | wc -l"), "1\n");
  EXPECT_EQ(Sh("grep -c . " + s + "/verdicts.jsonl"), "3\n");
  Sh(src + "/site/stop-site " + s);
}

}  // namespace
