// WebClientEx against a real HTTPS server (tests/tendersite) that requires a client
// certificate: what goes on the wire, how redirects and failures end, and the client
// certificate from a key file or a SoftHSM token in TLS 1.2 and 1.3.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "WebPagePlugin/log/Logging.h"
#include "WebPagePlugin/origin/OriginRule.h"
#include "WebPagePlugin/upload/WebClientEx.h"
#include "dialog_script.h"
#include "tendersite.h"
#include "test_support.h"
#include "testcerts.h"

using namespace Kel::Bidhaven::WebPagePlugin;
namespace cs = platform::certstore;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::shared_ptr<EVP_PKEY> readKey(const fs::path& pem) {
  FILE* f = fopen(pem.c_str(), "r");
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Puts an identity with its key (in an encrypted key file) into the current user's "My".
cs::Certificate importToMy(const tendersite::Identity& id, const std::string& passphrase) {
  auto key = readKey(id.key);
  cs::NewKey k{cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(key.get(), passphrase), {}};
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, testcerts::bytes(id.der), k);
  auto found = Kel::Practices::Pki::PkiUtils::FindCertificate(id.serial, "My", cs::StoreLocation::CurrentUser);
  if (!found) throw std::runtime_error("imported certificate not found");
  return *found;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Some package-like bytes: every byte value, NULs and CR LF included.
Bytes samplePackage(size_t n = 70000) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7919 + i / 251) & 0xFF);
  return b;
}

class WebClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = tendersite::makePki(testsupport::freshDir("pki"));
    tendersite::trustRoot(pki_);
  }

  void startSite(tendersite::SiteOptions o = {}) { site_ = std::make_unique<tendersite::Site>(pki_, o); }

  cs::Certificate vendor() {
    dialogscript::secrets({"vendor-pass"});
    return importToMy(pki_.vendor, "vendor-pass");
  }

  // A stalled server fails in 2 s. Connecting keeps a wide limit: it includes opening the
  // vendor's encrypted key, whose key derivation takes seconds on a loaded machine under TSan.
  static WebClientOptions shortLimits() {
    WebClientOptions o;
    o.ConnectTimeout = seconds(60);
    o.StallTimeout = seconds(2);
    return o;
  }

  // Uploads on the client's worker thread and waits for the one completion.
  UploadResult upload(const std::string& url, const std::string& method, const Bytes& data,
                      std::optional<cs::Certificate> cert, WebClientOptions o = shortLimits()) {
    auto client = std::make_shared<WebClientEx>(
        [cert](WebRequest& r) {
          if (cert) r.ClientCertificates().push_back(*cert);
        },
        o);
    std::promise<UploadResult> done;
    int calls = 0;
    client->UploadDataCompleted = [&](UploadResult r) {
      ++calls;
      done.set_value(std::move(r));
    };
    client->UploadDataAsync(AbsoluteUrl::Parse(url), method, std::make_shared<const Bytes>(data));
    client.reset();
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(seconds(60)), std::future_status::ready);
    EXPECT_TRUE(WebClientEx::WaitForUploads(seconds(10)));
    EXPECT_EQ(calls, 1);
    return f.get();
  }

  static std::string failureOf(const UploadResult& r) {
    if (auto* f = std::get_if<TransferFailure>(&r)) return f->Message;
    return "(no failure: status " + std::to_string(std::get<WebResponse>(r).StatusCode) + ")";
  }
  static std::string bodyOf(const UploadResult& r) {
    if (auto* w = std::get_if<WebResponse>(&r)) return w->Body;
    return "(failure: " + std::get<TransferFailure>(r).Message + ")";
  }

  tendersite::Pki pki_;
  std::unique_ptr<tendersite::Site> site_;
};

TEST_F(WebClientTest, SendsThePackageAsTheWholeBodyWithTheClientCertificate) {
  startSite();
  site_->answer("/approvals", "A-17");
  Bytes package = samplePackage();
  auto r = upload(site_->url("/approvals?tender=5"), "POST", package, vendor());
  EXPECT_EQ(bodyOf(r), "A-17");

  auto got = site_->received();
  ASSERT_EQ(got.size(), 1u);
  const auto& req = got[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/approvals");
  EXPECT_EQ(req.clientSubject, pki_.vendor.subject);
  EXPECT_EQ(req.clientCertDer, pki_.vendor.der);
  EXPECT_EQ(req.header("Content-Length"), std::to_string(package.size()));
  for (const char* h : {"Content-Type", "Cookie", "Authorization", "Expect", "Transfer-Encoding"})
    EXPECT_FALSE(req.hasHeader(h)) << h;
  // The exact bytes, checked by tools of their own.
  fs::path mine = testsupport::freshDir("sent") / "package.bin";
  testsupport::writeFile(mine, std::string(package.begin(), package.end()));
  EXPECT_EQ(testsupport::run("cmp '" + mine.string() + "' '" + req.bodyFile.string() + "'").status, 0);
  auto a = testsupport::run("sha256sum < '" + mine.string() + "'");
  auto b = testsupport::run("sha256sum < '" + req.bodyFile.string() + "'");
  EXPECT_EQ(a.output, b.output);
}

TEST_F(WebClientTest, UsesTheGivenMethodAndDropsCredentialsInTheAddress) {
  startSite();
  site_->answer("/put", "ok");
  auto r = upload("https://dana:secret@127.0.0.1:" + std::to_string(site_->port()) + "/put#frag", "PUT",
                  bytesOf("abc"), vendor());
  EXPECT_EQ(bodyOf(r), "ok");
  auto got = site_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].body, "abc");
  EXPECT_FALSE(got[0].hasHeader("Authorization"));
}

// A method is an HTTP token; anything else, the empty text included, is refused before a
// request exists, so no request line or header can be smuggled in through it.
TEST_F(WebClientTest, OnlyAnHttpTokenIsSentAsTheMethod) {
  startSite();
  site_->answer("/m", "ok");
  auto cert = vendor();
  const std::string tokenChars = "!#$%&'*+-.^_`|~";
  struct Case {
    std::string method;
    std::string refusal;  // empty: sent as it is
  } cases[] = {
      {"PATCH", ""},
      {"x9" + tokenChars, ""},
      {"", "The HTTP method is empty; a method is a word such as POST."},
      {"POST / HTTP/1.1\r\nHost: evil\r\n\r\nPUT",
       R"(The HTTP method "POST / HTTP/1.1\x0D\x0AHost: evil\x0D\x0A\x0D\x0APUT" is not valid: a method has only letters, digits and !#$%&'*+-.^_`|~.)"},
      {"POST\nX-Injected: 1", R"(The HTTP method "POST\x0AX-Injected: 1" is not valid)"},
      {"PO ST", R"(The HTTP method "PO ST" is not valid)"},
      {"POST\t", R"(The HTTP method "POST\x09" is not valid)"},
      {std::string("PO\0ST", 5), R"(The HTTP method "PO\x00ST" is not valid)"},
      {"P\xC3\x96ST", R"(The HTTP method "P\xC3\x96ST" is not valid)"},
      {"(POST)", R"x(The HTTP method "(POST)" is not valid)x"},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    if (c.refusal.empty()) {
      EXPECT_EQ(bodyOf(upload(site_->url("/m"), c.method, bytesOf("abc"), cert)), "ok") << c.method;
      auto got = site_->received();
      ASSERT_EQ(got.size(), ++sent);
      EXPECT_EQ(got.back().method, c.method);
      EXPECT_EQ(got.back().body, "abc");
      continue;
    }
    auto client = std::make_shared<WebClientEx>(nullptr, shortLimits());
    bool completed = false;
    client->UploadDataCompleted = [&](UploadResult) { completed = true; };
    try {
      client->UploadDataAsync(AbsoluteUrl::Parse(site_->url("/m")), c.method, std::make_shared<const Bytes>(bytesOf("abc")));
      ADD_FAILURE() << "accepted: " << c.method;
    } catch (const InvalidMethodException& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.refusal.size()), c.refusal);
    }
    // The calling thread's form refuses it the same way.
    EXPECT_THROW(client->UploadData(AbsoluteUrl::Parse(site_->url("/m")), c.method, bytesOf("abc")),
                 InvalidMethodException);
    EXPECT_EQ(WebClientEx::UploadsInFlight(), 0);
    EXPECT_FALSE(completed);
  }
  EXPECT_TRUE(WebClientEx::WaitForUploads(seconds(10)));
  EXPECT_EQ(site_->received().size(), sent);
}

// The answer is read up to the limit and no further: an approval's Id is short, and a server
// sending far more must not make the client hold it.
TEST_F(WebClientTest, TheAnswerIsReadUpToItsLimit) {
  startSite();
  auto cert = vendor();
  const std::string k(1024, 'k');
  site_->answer("/at-limit", k);
  site_->answer("/one-over", k + "!");
  site_->answer("/error-over", k + "!", 500);
  site_->route("/huge", R"({"body":")" + k + R"(","repeat":65536})");  // 64 MiB, streamed
  site_->route("/to-huge", R"({"status":307,"location":"/huge"})");
  WebClientOptions small = shortLimits();
  small.MaxAnswerBytes = 1024;
  const std::string tooLong = "The server's answer is longer than 1 KiB, the most an upload reads. (more than 1024 bytes arrived)";
  const std::string tooLongDefault =
      "The server's answer is longer than 64 KiB, the most an upload reads. (more than 65536 bytes arrived)";
  struct Case {
    const char* path;
    WebClientOptions options;
    std::string body;     // the answer, or
    std::string failure;  // the failure (its start)
  } cases[] = {
      {"/at-limit", small, k, ""},
      {"/one-over", small, "", tooLong},
      // An error status is told as such, however long its page.
      {"/error-over", small, "", "The server answered with HTTP status 500. (https://127.0.0.1:"},
      {"/huge", small, "", tooLong},
      {"/huge", shortLimits(), "", tooLongDefault},
      {"/to-huge", small, "", tooLong},
  };
  for (const Case& c : cases) {
    auto r = upload(site_->url(c.path), "POST", bytesOf("x"), cert, c.options);
    if (c.failure.empty())
      EXPECT_EQ(bodyOf(r), c.body) << c.path;
    else
      EXPECT_EQ(failureOf(r).substr(0, c.failure.size()), c.failure) << c.path << "\n" << failureOf(r);
  }
  EXPECT_EQ(site_->received().size(), std::size(cases) + 1);  // the redirect's second request
}

TEST_F(WebClientTest, AnswersBelow400AreAnswersWhateverTheirText) {
  startSite();
  site_->route("/bom", R"({"bodyBase64":"77u/QS0xNw0K"})");  // BOM, "A-17", CR LF
  site_->answer("/accepted", "queued", 202);
  auto cert = vendor();
  EXPECT_EQ(bodyOf(upload(site_->url("/bom"), "POST", bytesOf("x"), cert)), "\xEF\xBB\xBF" "A-17\r\n");
  auto r = upload(site_->url("/accepted"), "POST", bytesOf("x"), cert);
  EXPECT_EQ(bodyOf(r), "queued");
  EXPECT_EQ(std::get<WebResponse>(r).StatusCode, 202);
}

// A body read by offset, like the package file: every byte value, and a read that can fail.
class PatternBody : public RequestBody {
 public:
  explicit PatternBody(std::uint64_t size, std::uint64_t failAt = UINT64_MAX) : size_(size), failAt_(failAt) {}
  std::uint64_t Size() const override { return size_; }
  std::size_t Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t n) override {
    if (offset + n > failAt_) throw std::runtime_error("the disk went away");
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - std::min(offset, size_)));
    for (std::size_t i = 0; i < n; ++i) buffer[i] = ByteAt(offset + i);
    return n;
  }
  static std::uint8_t ByteAt(std::uint64_t i) { return static_cast<std::uint8_t>((i * 7919 + i / 251) & 0xFF); }

 private:
  std::uint64_t size_, failAt_;
};

// Each hop reads the body again from its start: 307 and 308 deliver all of it, with its exact
// length; a body that cannot be read fails the upload with the reason.
TEST_F(WebClientTest, ABodyReadInPiecesIsSentWholeOnEveryHop) {
  startSite();
  auto cert = vendor();
  site_->answer("/final", "A-17");
  site_->route("/r307", R"({"status":307,"location":"/final"})");
  site_->route("/r308", R"({"status":308,"location":"/final"})");
  // Nothing here is about time: limits far above what a loaded machine needs.
  WebClientOptions limits;
  limits.ConnectTimeout = seconds(120);
  limits.StallTimeout = seconds(120);
  WebClientEx client([cert](WebRequest& r) { r.ClientCertificates().push_back(cert); }, limits);
  PatternBody body(3'000'017);
  std::string expected(body.Size(), '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(PatternBody::ByteAt(i));
  EXPECT_EQ(bodyOf(client.UploadData(AbsoluteUrl::Parse(site_->url("/r307")), "POST", body)), "A-17");
  EXPECT_EQ(bodyOf(client.UploadData(AbsoluteUrl::Parse(site_->url("/r308")), "PUT", body)), "A-17");
  auto got = site_->received();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) {
    EXPECT_EQ(r.header("Content-Length"), "3000017") << r.path;
    EXPECT_TRUE(r.body == expected) << r.path << ": " << r.body.size() << " bytes";
  }

  PatternBody broken(3'000'017, 1'000'000);
  EXPECT_EQ(failureOf(client.UploadData(AbsoluteUrl::Parse(site_->url("/final")), "POST", broken)),
            "The package could not be read for sending. (the disk went away)");
}

TEST_F(WebClientTest, RedirectsFollowHttpRulesAndStayInTheFirstAddressClass) {
  startSite();
  auto cert = vendor();
  const std::string port = std::to_string(site_->port());
  site_->answer("/final", "A-17");
  site_->route("/r307", R"({"status":307,"location":"/final"})");
  site_->route("/r308", R"({"status":308,"location":"https://127.0.0.1:)" + port + R"(/final"})");
  site_->route("/r302", R"({"status":302,"location":"/final"})");
  site_->route("/away", R"({"status":307,"location":"https://outside.example/steal"})");
  // The same server under another name is another origin.
  site_->route("/othername", R"({"status":307,"location":"https://localhost:)" + port + R"(/final"})");
  site_->route("/down", R"({"status":307,"location":"http://127.0.0.1:)" + port + R"(/final"})");
  site_->route("/loop", R"({"status":307,"location":"/loop"})");

  WebClientOptions o = shortLimits();
  // As the upload decides for a page of the site's own origin: every hop to that origin or to
  // the tender site over https.
  ParsedLocation page;
  std::string error;
  ASSERT_TRUE(ParseLocation(site_->url("/page.html"), page, error)) << error;
  const OriginPolicy policy{"tenders.example", {static_cast<std::uint16_t>(site_->port())}};
  o.HopAllowed = [page, policy](std::string_view hop) {
    ParsedLocation next;
    std::string why;
    return ParseLocation(hop, next, why) && UploadDestinationAllowed(page, next, policy);
  };
  Bytes package = samplePackage(5000);

  // 307 and 308 repeat method and body; 302 turns a POST into a GET without a body.
  EXPECT_EQ(bodyOf(upload(site_->url("/r307"), "POST", package, cert, o)), "A-17");
  EXPECT_EQ(bodyOf(upload(site_->url("/r308"), "PUT", package, cert, o)), "A-17");
  EXPECT_EQ(bodyOf(upload(site_->url("/r302"), "POST", package, cert, o)), "A-17");
  auto got = site_->received();
  ASSERT_EQ(got.size(), 6u);
  const std::string packageText(package.begin(), package.end());
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].path, "/final");
  EXPECT_EQ(got[1].body, packageText);
  EXPECT_EQ(got[1].clientSubject, pki_.vendor.subject);
  EXPECT_EQ(got[3].method, "PUT");
  EXPECT_EQ(got[3].body, packageText);
  EXPECT_EQ(got[5].method, "GET");
  EXPECT_EQ(got[5].body, "");

  // A hop elsewhere, or down to http, ends the transfer before anything goes there.
  EXPECT_EQ(failureOf(upload(site_->url("/away"), "POST", package, cert, o)),
            "The server redirected the upload to a host that is not allowed. (https://outside.example/steal)");
  EXPECT_EQ(failureOf(upload(site_->url("/othername"), "POST", package, cert, o)),
            "The server redirected the upload to a host that is not allowed. (https://localhost:" + port +
                "/final)");
  EXPECT_EQ(failureOf(upload(site_->url("/down"), "POST", package, cert, o)),
            "The server redirected the upload from https to http, which is not followed. (http://127.0.0.1:" +
                port + "/final)");
  EXPECT_EQ(failureOf(upload(site_->url("/loop"), "POST", package, cert, o)),
            "The server redirected the upload too many times. (10 redirects)");
  EXPECT_EQ(site_->received().size(), 6u + 1 + 1 + 1 + 11);
}

TEST_F(WebClientTest, FailuresSayWhatFailed) {
  startSite();
  auto cert = vendor();
  site_->answer("/error", "boom", 500);
  site_->answer("/gone", "", 404);
  const std::string port = std::to_string(site_->port());

  struct Case {
    std::string url;
    std::string expectedStart;
  } cases[] = {
      {site_->url("/error"), "The server answered with HTTP status 500. (https://127.0.0.1:" + port + "/error)"},
      {site_->url("/gone"), "The server answered with HTTP status 404."},
      {"ftp://127.0.0.1:" + port + "/x", "The upload address is not an http or https address. (ftp://"},
      {"file:///etc/passwd", "The upload address is not an http or https address."},
  };
  for (const Case& c : cases) {
    std::string got = failureOf(upload(c.url, "POST", bytesOf("x"), cert));
    EXPECT_EQ(got.substr(0, c.expectedStart.size()), c.expectedStart) << c.url << "\n" << got;
  }

  // Nothing listens on a port just closed.
  int closedPort;
  {
    tendersite::Site gone(pki_);
    closedPort = gone.port();
  }
  std::string got = failureOf(upload("https://127.0.0.1:" + std::to_string(closedPort) + "/", "POST", bytesOf("x"), cert));
  EXPECT_EQ(got.rfind("No connection to the server could be made. (", 0), 0u) << got;
}

TEST_F(WebClientTest, TheServerCertificateIsCheckedByOpenSslsDefaultTrust) {
  startSite();
  site_->answer("/a", "A-17");
  auto cert = vendor();
  unsetenv("SSL_CERT_FILE");  // the test root is no longer trusted
  std::string got = failureOf(upload(site_->url("/a"), "POST", bytesOf("x"), cert));
  EXPECT_EQ(got.rfind("The server's certificate is not trusted. (", 0), 0u) << got;
  EXPECT_TRUE(site_->received().empty());
}

class ClientCertificateRefused : public WebClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClientCertificateRefused, WhenMissingOrFromAnUnknownIssuer) {
  startSite({.tlsMax = GetParam()});
  site_->answer("/a", "A-17");
  dialogscript::secrets({"p"});
  auto stranger = importToMy(pki_.stranger, "p");
  for (std::optional<cs::Certificate> cert : {std::optional<cs::Certificate>(), std::optional(stranger)}) {
    std::string got = failureOf(upload(site_->url("/a"), "POST", samplePackage(), cert));
    EXPECT_EQ(got.rfind("The server refused the client certificate. (", 0), 0u) << got;
  }
  EXPECT_TRUE(site_->received().empty());
  // The site notes a refused handshake on its own side, which may come a moment after the
  // client has given up.
  for (int i = 0; i < 100 && site_->refused().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(site_->refused().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Tls, ClientCertificateRefused, ::testing::Values("1.2", "1.3"),
    [](const auto& info) { return testsupport::caseName(std::string("Tls") + info.param); });

// A connection that ends without an answer after the handshake went through is not blamed on
// the client certificate: the vendor hears that it was lost, after how many bytes, and that
// nothing is known to have been received. In TLS 1.3 the client finishes its side of the
// handshake before the server judges its certificate, so this holds only because the server
// said something after that (its session tickets).
class ConnectionLost : public WebClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ConnectionLost, IsToldWithTheBytesSentAndNotBlamedOnTheCertificate) {
  startSite({.tlsMax = GetParam()});
  site_->route("/drop", R"({"dropAfter":65536})");  // the site killed mid-body
  site_->route("/silent", R"({"noAnswer":true})");  // reads everything, closes without a word
  auto cert = vendor();
  const Bytes big = samplePackage(16 << 20);  // far more than the connection's buffers hold
  const Bytes small = samplePackage();
  const std::string lost = "The connection to the server was lost after ";
  const std::string nothing = " bytes were sent, before any answer; nothing is known to have been received. (";

  std::string dropped = failureOf(upload(site_->url("/drop"), "POST", big, cert));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dropped, m, std::regex("^" + lost + R"((\d+) of 16777216)" + nothing.substr(0, 10))))
      << dropped;
  EXPECT_NE(dropped.find(nothing), std::string::npos) << dropped;
  EXPECT_GE(std::stoull(m[1].str()), 65536u) << dropped;
  EXPECT_LT(std::stoull(m[1].str()), big.size()) << dropped;

  std::string silent = failureOf(upload(site_->url("/silent"), "POST", small, cert));
  EXPECT_EQ(silent.rfind(lost + "70000 of 70000" + nothing, 0), 0u) << silent;

  auto got = site_->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body.size(), 65536u);
  EXPECT_EQ(got[1].body.size(), small.size());
  EXPECT_TRUE(site_->refused().empty());
}

INSTANTIATE_TEST_SUITE_P(Tls, ConnectionLost, ::testing::Values("1.2", "1.3"),
    [](const auto& info) { return testsupport::caseName(std::string("Tls") + info.param); });

// A server that answers before it has read the body, and closes: its status and the wait it
// asks for are told when they arrived, else the connection was lost; never the certificate.
TEST_F(WebClientTest, AnAnswerBeforeTheBodyWasReadIsNotBlamedOnTheCertificate) {
  startSite();
  site_->route("/busy", R"({"early":true,"status":503,"body":"busy","headers":{"Retry-After":"30"}})");
  auto cert = vendor();
  const std::string got = failureOf(upload(site_->url("/busy"), "POST", samplePackage(16 << 20), cert));
  const bool told = got.rfind("The server answered with HTTP status 503 and asks to try again after 30 seconds (Retry-After). (", 0) == 0;
  const bool lost = got.rfind("The connection to the server was lost after ", 0) == 0;
  EXPECT_TRUE(told || lost) << got;
  EXPECT_EQ(got.find("certificate"), std::string::npos) << got;
}

// Each upload leaves one record: where it went, the status, the bytes sent and the time;
// for an error status the start of the answer, on the record's one line.
TEST_F(WebClientTest, EveryUploadsOutcomeIsLogged) {
  const fs::path logs = testsupport::freshDir("log");
  LogSettings settings;
  settings.Folder = logs;
  ASSERT_TRUE(Logging::Install(settings));
  startSite();
  auto cert = vendor();
  site_->answer("/ok", "A-17");
  site_->route("/error", R"({"status":500,"body":"Internal error\r\nat line 3 \u00e9\u0007"})");
  site_->route("/busy", R"({"status":503,"body":")" + std::string(300, 'b') + R"(","headers":{"Retry-After":"120"}})");
  site_->route("/moved", R"({"status":307,"location":"https://localhost:)" + std::to_string(site_->port()) + R"(/ok"})");
  int closedPort;
  {
    tendersite::Site gone(pki_);
    closedPort = gone.port();
  }
  const std::string host = "127.0.0.1:" + std::to_string(site_->port());
  const Bytes package = samplePackage();
  upload(site_->url("/ok?token=secret"), "POST", package, cert);
  upload(site_->url("/error"), "POST", package, cert);
  upload(site_->url("/busy"), "POST", package, cert);
  upload(site_->url("/moved"), "POST", package, cert);
  upload("https://127.0.0.1:" + std::to_string(closedPort) + "/", "POST", bytesOf("x"), cert);

  const std::string text = testsupport::readFile(logs / "Bidhaven.log");
  EXPECT_EQ(text.find("secret"), std::string::npos) << "the address's path and query stay out of the log";
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  const std::string head = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{4} )";
  const std::string ids = R"( \[[ \d]{5}/[ \d]{3}\] BidhavenHelper UploadData Upload to )";
  const std::string took = R"( in \d+\.\d\d s: )";
  const std::string expected[] = {
      head + "Info" + ids + host + " done" + took + "HTTP 200, sent 70000 of 70000 bytes ",
      head + "Error" + ids + host + " failed" + took + R"(HTTP 500, sent 70000 of 70000 bytes\. The server answered with HTTP status 500\. \(https://.*/error\) Answer: "Internal error\\r\\nat line 3 )" + "\xC3\xA9" + R"(\\x07" )",
      head + "Error" + ids + host + " failed" + took +
          R"(HTTP 503, sent 70000 of 70000 bytes\. The server answered with HTTP status 503 and asks to try again after 120 seconds \(Retry-After\)\. \(https://.*/busy\) Answer: "b{200}\.\.\." )",
      head + "Info" + ids + host + R"( \(1 redirect, last to localhost:)" + std::to_string(site_->port()) + R"(\) done)" +
          took + "HTTP 200, sent 70000 of 70000 bytes ",
      head + "Error" + ids + "127.0.0.1:" + std::to_string(closedPort) + " failed" + took +
          R"(no HTTP status, sent 0 of 1 bytes\. No connection to the server could be made\. \(.*\) )",
  };
  ASSERT_EQ(lines.size(), std::size(expected)) << text;
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i] << "\n" << expected[i];
}

TEST_F(WebClientTest, ASlowAnswerIsWaitedForAndAStalledServerFailsAfterTheStallLimit) {
  startSite();
  auto cert = vendor();
  // 48 bytes, one every 0.125 s: 6 s in all, longer than the 5 s stall limit, but never still
  // for more than 0.25 s, a twentieth of the limit (a loaded machine's scheduling jitter fits).
  // libcurl judges a stall by the average rate over its last seconds, so the request carries
  // a package-sized body, as every upload does, rather than a byte or two.
  const std::string slowBody = "A-17-" + std::string(43, '.');
  site_->route("/slow", R"({"delay":0.25,"trickle":0.125,"body":")" + slowBody + R"("})");
  site_->route("/stall", R"({"stall":true})");
  WebClientOptions patient = shortLimits();
  patient.StallTimeout = seconds(5);
  EXPECT_EQ(bodyOf(upload(site_->url("/slow"), "POST", samplePackage(5000), cert, patient)), slowBody);
  auto t0 = std::chrono::steady_clock::now();
  std::string got = failureOf(upload(site_->url("/stall"), "POST", bytesOf("x"), cert));
  EXPECT_EQ(got.rfind("The server stopped responding: nothing was sent or received for 2 seconds. (", 0), 0u) << got;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(30));
  EXPECT_EQ(site_->received().size(), 2u);
}

// The server trusts only the root; the vendor's certificate comes from an intermediate CA,
// so the handshake succeeds only when the client sends the intermediate with it (taken from
// the current user's intermediate store "CA").
TEST_F(WebClientTest, TheClientCertificateGoesWithItsChain) {
  startSite();
  site_->answer("/a", "A-17");
  dialogscript::secrets({"p"});
  auto chained = importToMy(pki_.chained, "p");

  std::string refused = failureOf(upload(site_->url("/a"), "POST", bytesOf("x"), chained));
  EXPECT_EQ(refused.rfind("The server refused the client certificate. (", 0), 0u) << refused;

  cs::addCertificate("CA", cs::StoreLocation::CurrentUser, testcerts::bytes(pki_.intermediate.der), {});
  EXPECT_EQ(bodyOf(upload(site_->url("/a"), "POST", bytesOf("x"), chained)), "A-17");
  auto got = site_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].clientSubject, pki_.chained.subject);
}

// ---- The client certificate's key on a PKCS#11 token (SoftHSM2) ----

class TokenKey : public WebClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TokenKey, SignsTheHandshakeOnTheToken) {
  testcerts::useOwnSoftHsm(testsupport::freshDir("softhsm"));
  auto key = readKey(pki_.vendor.key);
  std::string log;
  ASSERT_TRUE(testcerts::makeToken("Vendor Card", "4321", testcerts::bytes(pki_.vendor.der), key.get(), "42", log))
      << log;
  auto cert = Kel::Practices::Pki::PkiUtils::FindCertificate(pki_.vendor.serial, "My", cs::StoreLocation::CurrentUser);
  ASSERT_TRUE(cert);
  ASSERT_EQ(cert->keyKind(), cs::KeyKind::Token);
  dialogscript::secrets({"4321"});

  startSite({.tlsMax = GetParam()});
  site_->answer("/a", "A-17");
  EXPECT_EQ(bodyOf(upload(site_->url("/a"), "POST", samplePackage(), *cert)), "A-17");
  auto got = site_->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tlsVersion, std::string("TLSv") + GetParam());
  EXPECT_EQ(got[0].clientCertDer, pki_.vendor.der);
  EXPECT_EQ(dialogscript::count(dialogscript::transcript(), "\"secretGiven\":true"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tls, TokenKey, ::testing::Values("1.2", "1.3"),
    [](const auto& info) { return testsupport::caseName(std::string("Tls") + info.param); });

TEST(AbsoluteUrl, ParsesAnyAbsoluteUrlAndRefusesTheRest) {
  auto u = AbsoluteUrl::Parse("HTTPS://Tender.Example:8443/a?b#c");
  EXPECT_EQ(u.Scheme, "https");
  EXPECT_EQ(u.Host, "tender.example");
  EXPECT_EQ(AbsoluteUrl::Parse("https://[::1]:9/").Host, "::1");
  EXPECT_EQ(AbsoluteUrl::Parse("ftp://x/").Scheme, "ftp");
  for (const char* bad : {"", "approvals", "/approvals", "https://", "not a url"})
    EXPECT_THROW(AbsoluteUrl::Parse(bad), UriFormatException) << bad;
}

}  // namespace
