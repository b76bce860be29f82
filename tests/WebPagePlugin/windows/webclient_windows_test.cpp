// The upload client over WinHTTP against the demo site's nginx, which asks for a client
// certificate from the test CA: the certificate from the Wine user's store is presented, the
// server is trusted through the user's Root store, and each outcome reads as on Linux.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "Compression/CompressionUtils.h"
#include "WebPagePlugin/upload/WebClientEx.h"
#include "recording_log.h"
#include "winstore.h"

namespace {

using namespace Kel::Bidhaven::WebPagePlugin;
using Kel::Practices::Pki::PkiUtils;
using Kel::Practices::Pki::StoreLocation;

// NAME=value from a file the servers' scripts write beside the test PKI.
std::string envValue(const char* file, const std::string& name) {
  // The path is joined as plain text, so testpki::dir() has to end with a separator for "../" to
  // lead to its parent folder.
  std::ifstream in(testpki::dir() + "../" + file);
  std::string line;
  // The "=" belongs to the prefix, so a longer name that starts with the same letters does not
  // match. The first matching line wins: for SITE_URL, 8 characters long, the value starts at
  // index 9.
  while (std::getline(in, line))
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  // A file that cannot be opened also ends here, because getline fails at once. Callers therefore
  // check for an empty string to learn whether a server was started.
  return {};
}
std::string siteUrl() { return envValue("site.env", "SITE_URL"); }

// Holds what each upload needs before it starts: certificates in the stores, the site's address
// and an empty log. The fixtures for failures and for the tender site build on it.
class WebClientWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any upload: withVendorCertificate() looks in the user's "My" store, and the
    // server's certificate is trusted through the Root store.
    testpki::importIntoStores();
    url_ = siteUrl();
    ASSERT_FALSE(url_.empty()) << "the site is not running";
    // Tests ask for exactly one record, so those of earlier tests have to go first.
    testlog::clear();
  }

  // The returned step captures nothing and looks the certificate up when the client runs it on a
  // request, not when the client is built.
  static WebClientEx::RequestStep withVendorCertificate() {
    return [](WebRequest& request) {
      auto c = PkiUtils::FindCertificate(testpki::kVendorSerial, "My", StoreLocation::CurrentUser);
      // Without this, a missing certificate would send the request bare and the test would fail
      // later with a misleading refusal from the site.
      if (!c) throw std::runtime_error("Certificate not found.");
      request.ClientCertificates().push_back(*c);
    };
  }

  // Lets a test compare text whichever way the upload ended. A response with status 422 reads "(no
  // failure: HTTP 422)", which lacks the word "status", so it cannot pass a check for "HTTP status
  // 422".
  static std::string failureOf(const UploadResult& r) {
    const auto* f = std::get_if<TransferFailure>(&r);
    return f ? f->Message : std::string("(no failure: HTTP ") + std::to_string(std::get<WebResponse>(r).StatusCode) + ")";
  }

  std::string url_;
};

TEST_F(WebClientWindowsTest, TheStoreCertificateIsPresentedAndTheSiteChecksThePackage) {
  const Bytes notAPackage(5000, 'x');
  auto client = std::make_shared<WebClientEx>(withVendorCertificate());
  const UploadResult r = client->UploadData(AbsoluteUrl::Parse(url_ + "/upload?id=77"), "POST", notAPackage);
  // Past nginx's client-certificate check, the site's checker refused the bytes as a package.
  const std::string message = failureOf(r);
  EXPECT_NE(message.find("HTTP status 422"), std::string::npos) << message;

  const auto records = testlog::records();
  // ASSERT rather than EXPECT, because records[0] would be out of range on an empty log. The count
  // also shows that one upload writes one record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "Error");
  EXPECT_EQ(records[0].callsite, "UploadData");
  const std::string& text = records[0].message;
  EXPECT_EQ(text.rfind("Upload to localhost:", 0), 0u) << text;
  // The log counts the bytes sent apart from the answer: the refusal came with the whole body
  // delivered.
  EXPECT_NE(text.find("HTTP 422, sent 5000 of 5000 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("Answer: \"package refused"), std::string::npos) << text;
}

// A submission package of an abstention laid out as the helper writes it (certificate.cer,
// internal.zip, signatory.sgn), signed on Windows through the store: the site's checker (the
// Linux bhverify) accepts it and answers its Id.
TEST_F(WebClientWindowsTest, APackageSignedHereIsAcceptedByTheSite) {
  using Kel::Bidhaven::Compression::CompressionUtils;
  using Kel::Bidhaven::Compression::EntryMap;
  // The same certificate signs the package and, through withVendorCertificate(), identifies the
  // client on the connection.
  auto vendor = PkiUtils::FindCertificate(testpki::kVendorSerial, "My", StoreLocation::CurrentUser);
  ASSERT_TRUE(vendor);
  auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  EntryMap inner;
  inner.Add("FILE91.html", text("<p>We do not bid.</p>"));
  inner.Add("FILE91.xml", text("<Abstain/>"));
  inner.Add("FILE91.json", text(R"({"TenderId":4021,"Reason":"capacity"})"));
  // Kept in a variable because the signature covers these exact bytes. Zipping the entries again
  // for the outer package could give different bytes, and the signature would no longer match.
  const Bytes internal = CompressionUtils::CreateZip(inner);
  EntryMap outer;
  outer.Add("certificate.cer", vendor->der());
  outer.Add("internal.zip", internal);
  outer.Add("signatory.sgn", PkiUtils::Sign(internal, *vendor));
  const Bytes package = CompressionUtils::CreateZip(outer);

  auto client = std::make_shared<WebClientEx>(withVendorCertificate());
  const UploadResult r = client->UploadData(AbsoluteUrl::Parse(url_ + "/upload?id=91"), "POST", package);
  const auto* response = std::get_if<WebResponse>(&r);
  ASSERT_NE(response, nullptr) << failureOf(r);
  EXPECT_EQ(response->StatusCode, 200);
  // The number 91 is in the query and in the inner file names alike, so this check does not tell
  // which of them the site answers from.
  EXPECT_EQ(response->Body, "91");
}

TEST_F(WebClientWindowsTest, WithoutTheCertificateTheSiteRefuses) {
  // A null step means that nothing is added to the request, so no client certificate is offered.
  auto client = std::make_shared<WebClientEx>(nullptr);
  const UploadResult r = client->UploadData(AbsoluteUrl::Parse(url_ + "/upload?id=77"), "POST", Bytes(10, 'x'));
  const std::string message = failureOf(r);
  // The refusal is an HTTP answer: the handshake completes without a certificate and the site says
  // no afterwards. A server that ends the handshake itself gives the different message tested
  // further down.
  EXPECT_NE(message.find("HTTP status 403"), std::string::npos) << message;
}

TEST_F(WebClientWindowsTest, AnAnswerBelow400IsTheResponseAndLoggedAsInfo) {
  auto client = std::make_shared<WebClientEx>(withVendorCertificate());
  const UploadResult r = client->UploadData(AbsoluteUrl::Parse(url_ + "/index.html"), "GET", Bytes());
  const auto* response = std::get_if<WebResponse>(&r);
  ASSERT_NE(response, nullptr) << failureOf(r);
  EXPECT_EQ(response->StatusCode, 200);
  EXPECT_NE(response->Body.find("<html"), std::string::npos);
  const auto records = testlog::records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "Info");
  // Only the fixed words are compared, since the time that follows them differs from run to run.
  EXPECT_NE(records[0].message.find(" done in "), std::string::npos) << records[0].message;
}

struct FailureCase {
  const char* name;
  const char* url;  // "{site}" stands for the site's address
  const char* words;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from the fixture.
class WebClientWindowsFailure : public WebClientWindowsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WebClientWindowsFailure, SaysWhatFailed) {
  std::string url = GetParam().url;
  // "{site}" is 6 characters long, so "{site}/no-such-page" becomes url_ followed by
  // "/no-such-page". The address is known only at run time, while the cases are fixed when the
  // program starts.
  if (url.rfind("{site}", 0) == 0) url = url_ + url.substr(6);
  auto client = std::make_shared<WebClientEx>(withVendorCertificate());
  const std::string message = failureOf(client->UploadData(AbsoluteUrl::Parse(url), "POST", Bytes(3, 'x')));
  EXPECT_EQ(message.rfind(GetParam().words, 0), 0u) << message;
}

// The ftp address passes AbsoluteUrl::Parse, so its refusal comes from UploadData as a failure
// result, not as an exception. The last argument names each case after its name field, which may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebClientWindowsFailure,
    ::testing::Values(FailureCase{"NothingListens", "https://localhost:1/upload", "No connection to the server could be made"},
                      FailureCase{"NotHttp", "ftp://localhost/upload", "The upload address is not an http or https address"},
                      FailureCase{"ErrorStatus", "{site}/no-such-page", "The server answered with HTTP status 404"}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// A server that asks for a client certificate of another CA ends the handshake; Schannel
// does not say why, so the words name the likely cause without claiming it.
TEST_F(WebClientWindowsTest, AHandshakeRefusingTheCertificateSaysItMayHaveBeenRefused) {
  const std::string refusing = envValue("refusing.env", "REFUSING_URL");
  ASSERT_FALSE(refusing.empty());
  auto client = std::make_shared<WebClientEx>(withVendorCertificate());
  const std::string message = failureOf(client->UploadData(AbsoluteUrl::Parse(refusing + "/upload"), "POST", Bytes(10, 'x')));
  // Just the start is compared; what follows may carry details of the system's error.
  EXPECT_EQ(message.rfind("No secure connection to the server could be made; the server may have refused the client "
                          "certificate.", 0), 0u) << message;
  const auto records = testlog::records();
  ASSERT_EQ(records.size(), 1u);
  // The handshake ended before any request, hence no status and 0 of the 10 bytes.
  EXPECT_NE(records[0].message.find("no HTTP status, sent 0 of 10 bytes"), std::string::npos) << records[0].message;
}

// Against the Linux tests' tender-site stand-in, which answers as each case asks and records
// what it received.
class WebClientTenderSite : public WebClientWindowsTest {
 protected:
  void SetUp() override {
    // The override replaces the base's SetUp, so it has to be called by name; it imports the
    // certificates and clears the log.
    WebClientWindowsTest::SetUp();
    site_ = envValue("tendersite.env", "TENDER_URL");
    ASSERT_FALSE(site_.empty()) << "the tender-site stand-in is not running";
  }
  static std::string dir() { return testpki::dir() + "../tendersite/"; }
  // Replaces all routes at once. The temporary stream is closed at the end of the statement, so
  // the file is complete before the upload that follows.
  static void routes(const std::string& json) { std::ofstream(dir() + "routes.json") << json; }
  // The requests received, in order.
  static std::vector<nlohmann::json> received() {
    std::vector<nlohmann::json> out;
    // Requests are numbered from 0001.json without gaps, so the first file that does not open
    // marks the end.
    for (int n = 1;; ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "%04d.json", n);
      std::ifstream in(dir() + "requests/" + name);
      if (!in) break;
      out.push_back(nlohmann::json::parse(in));
    }
    return out;
  }
  // Nothing here deletes recorded requests, so those of earlier tests stay. A test takes this
  // count first and checks how many were added.
  static size_t receivedBefore() { return received().size(); }
  UploadResult upload(const std::string& path, const std::string& method, const Bytes& body) {
    auto client = std::make_shared<WebClientEx>(withVendorCertificate());
    return client->UploadData(AbsoluteUrl::Parse(site_ + path), method, body);
  }
  std::string site_;
};

TEST_F(WebClientTenderSite, TheRequestCarriesThePackageAloneWithTheCertificate) {
  routes(R"({"/approvals":{"status":200,"body":"A-17"}})");
  const size_t before = receivedBefore();
  // 70000 bytes is more than 64 KiB (65536), the limit on an answer, and shows that the limit does
  // not apply to what is sent.
  const UploadResult r = upload("/approvals?tender=5", "POST", Bytes(70000, 'p'));
  const auto* response = std::get_if<WebResponse>(&r);
  ASSERT_NE(response, nullptr) << failureOf(r);
  EXPECT_EQ(response->Body, "A-17");
  const auto got = received();
  // Exactly one more request: the package was not sent twice, nor was there a first try without
  // the certificate.
  ASSERT_EQ(got.size(), before + 1);
  const auto& req = got.back();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["bodyLength"], 70000);
  // The subject is what the server saw of the client's certificate, so this proves that it was
  // presented and not merely found in the store.
  EXPECT_NE(req["clientSubject"].get<std::string>().find("Dana Levi"), std::string::npos) << req.dump();
  // Each header is a pair of name and value, which keeps repeated headers apart.
  for (const auto& h : req["headers"]) {
    const std::string name = h[0];
    EXPECT_NE(name, "Content-Type");
    EXPECT_NE(name, "Cookie");
    EXPECT_NE(name, "Authorization");
    if (name == "Content-Length") {
      EXPECT_EQ(h[1], "70000");
    }
  }
}

TEST_F(WebClientTenderSite, RedirectsAreFollowedHopByHop) {
  // The two literals join into one JSON object. /keep and /get both lead to /final, so only the
  // redirect's status can account for the difference in the second request.
  routes(R"({"/keep":{"status":307,"location":"/final"},"/get":{"status":303,"location":"/final"},)"
         R"("/final":{"status":200,"body":"done"},"/down":{"status":302,"location":"http://localhost:1/x"}})");
  size_t before = receivedBefore();
  UploadResult r = upload("/keep", "PUT", Bytes(10, 'k'));
  ASSERT_TRUE(std::holds_alternative<WebResponse>(r)) << failureOf(r);
  auto got = received();
  // Two more requests: the redirecting address and /final each record one.
  ASSERT_EQ(got.size(), before + 2);
  EXPECT_EQ(got.back()["method"], "PUT");  // 307 repeats method and body
  EXPECT_EQ(got.back()["bodyLength"], 10);

  // Moves the starting count past the first upload, so that the next check counts only its own two
  // requests.
  before = got.size();
  r = upload("/get", "POST", Bytes(10, 'g'));
  ASSERT_TRUE(std::holds_alternative<WebResponse>(r)) << failureOf(r);
  got = received();
  ASSERT_EQ(got.size(), before + 2);
  EXPECT_EQ(got.back()["method"], "GET");  // 303 turns into GET without a body
  EXPECT_EQ(got.back()["bodyLength"], 0);

  const std::string down = failureOf(upload("/down", "POST", Bytes(1, 'd')));
  // Nothing is expected to listen on the target either, so the exact words matter: they show that
  // the client refused the step down to http instead of trying it and failing to connect.
  EXPECT_EQ(down.rfind("The server redirected the upload from https to http, which is not followed.", 0), 0u) << down;
}

struct SiteFailureCase {
  const char* name;
  const char* route;  // the answer of /u
  size_t bodySize;
  const char* words;  // how the failure's message starts
};

class WebClientTenderSiteFailure : public WebClientTenderSite, public ::testing::WithParamInterface<SiteFailureCase> {};

TEST_P(WebClientTenderSiteFailure, SaysWhatFailedAsOnLinux) {
  // Wraps the case's answer as the only route; {"noAnswer":true} becomes {"/u":{"noAnswer":true}}.
  routes(std::string(R"({"/u":)") + GetParam().route + "}");
  const std::string message = failureOf(upload("/u", "POST", Bytes(GetParam().bodySize, 'u')));
  EXPECT_EQ(message.rfind(GetParam().words, 0), 0u) << message;
}

// In AnswerTooLong the body "x" repeated 70000 times exceeds 64 KiB (65536 bytes), so even status
// 200 ends as a failure. The Retry-After cases cover both forms of the header, seconds and a date;
// their expected text stops at "(" because the rest is not fixed here.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebClientTenderSiteFailure,
    ::testing::Values(
        SiteFailureCase{"RetryAfterSeconds", R"({"status":503,"body":"busy","headers":{"Retry-After":"30"}})", 10,
                        "The server answered with HTTP status 503 and asks to try again after 30 seconds (Retry-After). ("},
        SiteFailureCase{"RetryAfterDate",
                        R"({"status":429,"headers":{"Retry-After":"Fri, 18 Dec 2026 15:00:00 GMT"}})", 10,
                        "The server answered with HTTP status 429 and asks to try again after Fri, 18 Dec 2026 15:00:00 "
                        "GMT (Retry-After). ("},
        SiteFailureCase{"NoAnswerAfterTheWholeBody", R"({"noAnswer":true})", 5000,
                        "The connection to the server was lost after 5000 of 5000 bytes were sent, before any answer"},
        SiteFailureCase{"AnswerTooLong", R"({"status":200,"body":"x","repeat":70000})", 10,
                        "The server's answer is longer than 64 KiB, the most an upload reads."}),
    [](const ::testing::TestParamInfo<SiteFailureCase>& i) { return std::string(i.param.name); });

TEST(WebClientWindowsUrl, OnlyAbsoluteAddressesParse) {
  EXPECT_THROW(AbsoluteUrl::Parse("not a url"), UriFormatException);
  // Scheme and host come out in lower case, and Host leaves out the user part and the port.
  const AbsoluteUrl u = AbsoluteUrl::Parse("HTTPS://User:pw@Example.COM:8443/a?b#c");
  EXPECT_EQ(u.Scheme, "https");
  EXPECT_EQ(u.Host, "example.com");
  EXPECT_EQ(AbsoluteUrl::Parse("ftp://files.example/x").Scheme, "ftp");
}

TEST_F(WebClientWindowsTest, AsyncCompletionRunsOnAWorkerThread) {
  auto client = std::make_shared<WebClientEx>(withVendorCertificate());
  // Carries the worker's thread id and the message back to this thread, where they are compared.
  std::promise<std::pair<std::thread::id, std::string>> done;
  // Set before the upload starts, since the worker may finish at any moment afterwards. The
  // handler holds done by reference, so done has to live until the handler has run.
  client->UploadDataCompleted = [&](UploadResult r) { done.set_value({std::this_thread::get_id(), failureOf(r)}); };
  // The body is passed as a shared pointer, so the bytes can outlive this statement while the
  // worker sends them.
  client->UploadDataAsync(AbsoluteUrl::Parse(url_ + "/upload?id=78"), "PUT",
                          std::make_shared<const Bytes>(Bytes(100, 'y')));
  client.reset();  // the worker keeps it alive
  auto future = done.get_future();
  // A bounded wait: if the handler never ran, get() would block the whole test program.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const auto [thread, message] = future.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_NE(message.find("HTTP status 422"), std::string::npos) << message;
  // The future becomes ready inside the handler, when the worker may still be finishing. This
  // waits until no upload is left running before the test ends.
  EXPECT_TRUE(WebClientEx::WaitForUploads(std::chrono::seconds(60)));
}

}  // namespace
