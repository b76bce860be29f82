#include "WebPagePlugin/upload/WebClientEx.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <thread>

#include "WebPagePlugin/log/Logging.h"
#include "platform/win/text.h"

namespace Kel::Bidhaven::WebPagePlugin {
namespace {

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* p = nullptr;
    if (curl_url_get(h, part, &p, flags) != CURLUE_OK || p == nullptr) return {};
    std::string s(p);
    curl_free(p);
    return s;
  }
};

// Uploads in flight in this process (WaitForUploads).
struct InFlight {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;  // guarded by mutex
};
InFlight& inFlight() {
  static InFlight* f = new InFlight;  // never destroyed: detached workers may finish late
  return *f;
}

std::string durationText(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s >= 60 && s % 60 == 0) return std::to_string(s / 60) + (s == 60 ? " minute" : " minutes");
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

long wholeSeconds(std::chrono::milliseconds d) {
  return std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

bool contains(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// State of one request on the wire.
struct Hop {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string body;
  const WebRequest* request = nullptr;
  RequestBody* upload = nullptr;  // what this hop sends, from its start
  std::uint64_t uploadOffset = 0;
  std::string uploadProblem;  // why the body could not be read
  size_t maxBody = 0;
  bool bodyTooLong = false;        // the answer went past maxBody: reading stopped there
  std::string certificateProblem;  // set by the TLS setup when the client certificate fails
  // What the server said in the TLS handshake (seen by watchTls).
  bool certificateRequested = false;
  int serverAlert = -1;
  bool clientFinished = false;  // the client has sent its last handshake message
  // The server sent a handshake message after the client's last one (its own Finished in
  // TLS 1.2, a session ticket in TLS 1.3): it took the client's certificate.
  bool serverSpokeAfterClient = false;
  ~Hop() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t bytes = size * n;
  if (bytes > hop.maxBody - hop.body.size()) {
    hop.bodyTooLong = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  hop.body.append(data, bytes);
  return bytes;
}

std::string sizeText(size_t bytes) {
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Every character that HTTP's tchar allows (RFC 9110, section 5.6.2).
bool isTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The method as it can be shown in a message: control and non-ASCII bytes as \xNN.
std::string printable(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

size_t readBody(char* buffer, size_t size, size_t n, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  try {
    const std::size_t got = hop.upload->Read(hop.uploadOffset, reinterpret_cast<std::uint8_t*>(buffer), size * n);
    hop.uploadOffset += got;
    return got;
  } catch (const std::exception& e) {
    hop.uploadProblem = e.what();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds the body when it must send it again on this hop (a reused connection that
// turned out closed).
int seekBody(void* user, curl_off_t offset, int origin) {
  Hop& hop = *static_cast<Hop*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > hop.upload->Size())
    return CURL_SEEKFUNC_CANTSEEK;
  hop.uploadOffset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Notes a certificate request, the end of the client's side of the handshake, what the server
// sends after it, and a fatal alert from the server: in TLS 1.3 a server judges the client's
// certificate after the client has finished its handshake, so its refusal arrives while the
// request is being sent, where libcurl reports only a broken connection.
void watchTls(int written, int, int contentType, const void* buf, size_t len, SSL*, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const auto* b = static_cast<const unsigned char*>(buf);
  if (len < 1) return;
  if (written != 0) {
    if (contentType == SSL3_RT_HANDSHAKE && b[0] == SSL3_MT_FINISHED) hop.clientFinished = true;
    return;
  }
  if (contentType == SSL3_RT_HANDSHAKE) {
    if (b[0] == SSL3_MT_CERTIFICATE_REQUEST) hop.certificateRequested = true;
    else if (hop.clientFinished) hop.serverSpokeAfterClient = true;
  }
  if (contentType == SSL3_RT_ALERT && len >= 2 && b[0] == SSL3_AL_FATAL) hop.serverAlert = b[1];
}

// Alerts by which a server refuses the client's certificate (RFC 8446, section 6.2).
bool refusesCertificate(int alert, bool certificateRequested) {
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    case SSL_AD_HANDSHAKE_FAILURE:
    case SSL_AD_DECRYPT_ERROR:
      return certificateRequested;
    default:
      return false;
  }
}

// libcurl's TLS setup: OpenSSL's default trust store and the request's client certificate.
CURLcode setUpTls(CURL*, void* sslCtx, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  SSL_CTX* ctx = static_cast<SSL_CTX*>(sslCtx);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_msg_callback(ctx, watchTls);
  SSL_CTX_set_msg_callback_arg(ctx, &hop);
  const auto& certs = hop.request->ClientCertificates();
  if (certs.empty()) return CURLE_OK;
  try {
    certs.front().useForTlsClient(ctx);
  } catch (const std::exception& e) {
    hop.certificateProblem = e.what();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// What a transfer that ended with `code` tells the vendor. `sent` and `total`: body bytes sent
// on this hop and the body's size; `answered`: some of an HTTP answer had arrived.
TransferFailure failure(const Hop& hop, CURLcode code, const WebClientOptions& options, std::uint64_t sent,
                        std::uint64_t total, bool answered) {
  std::string detail = hop.error[0] != '\0' ? std::string(hop.error) : std::string(curl_easy_strerror(code));
  std::string words;
  switch (code) {
    case CURLE_WRITE_ERROR:
      if (hop.bodyTooLong) {
        words = "The server's answer is longer than " + sizeText(hop.maxBody) + ", the most an upload reads.";
        detail = "more than " + std::to_string(hop.maxBody) + " bytes arrived";
      } else {
        words = "The upload failed.";
      }
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      words = "The upload address is not an http or https address.";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      words = "No connection to the server could be made.";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      if (contains(detail, "too slow"))
        words = "The server stopped responding: nothing was sent or received for " +
                durationText(options.StallTimeout) + ".";
      else
        words = "No connection to the server could be made within " + durationText(options.ConnectTimeout) + ".";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      words = "The server's certificate is not trusted.";
      break;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      words = "The package could not be read for sending.";
      if (!hop.uploadProblem.empty()) detail = hop.uploadProblem;
      break;
    case CURLE_SSL_CERTPROBLEM:
      words = "The client certificate could not be used.";
      if (!hop.certificateProblem.empty()) detail = hop.certificateProblem;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      if (refusesCertificate(hop.serverAlert, hop.certificateRequested))
        words = "The server refused the client certificate.";
      else if (hop.certificateRequested && hop.serverAlert < 0 && !hop.serverSpokeAfterClient && !answered)
        // The handshake ended at the client certificate: in TLS 1.2 before the server's
        // Finished, in TLS 1.3 with nothing from the server after the client's Finished.
        words = "The server closed the connection after asking for the client certificate; it may have refused it.";
      else if (code == CURLE_SSL_CONNECT_ERROR)
        words = "No secure connection to the server could be made.";
      else
        words = "The connection to the server was lost after " + std::to_string(sent) + " of " +
                std::to_string(total) + " bytes were sent, " +
                (answered ? "while its answer was arriving." : "before any answer; nothing is known to have been received.");
      break;
    default:
      words = "The upload failed.";
  }
  return {words + " (" + detail + ")"};
}

// How much of an error answer the log shows, in bytes.
constexpr size_t kAnswerLogged = 200;

// " and asks to try again after 120 seconds (Retry-After)" from the answer's Retry-After
// header (seconds or an HTTP date), or nothing when there is none or it is not one of those.
std::string retryAfter(CURL* c) {
  curl_header* h = nullptr;
  if (curl_easy_header(c, "Retry-After", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr || h->value == nullptr)
    return {};
  const std::string value = h->value;
  if (value.empty() || value.size() > 40) return {};
  if (std::all_of(value.begin(), value.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; })) {
    return " and asks to try again after " + value + (value == "1" ? " second" : " seconds") + " (Retry-After)";
  }
  // An HTTP date ("Fri, 18 Dec 2026 15:00:00 GMT"): letters, digits, spaces, ',' and ':'.
  if (std::all_of(value.begin(), value.end(),
                  [](unsigned char ch) { return std::isalnum(ch) != 0 || ch == ' ' || ch == ',' || ch == ':'; }))
    return " and asks to try again after " + value + " (Retry-After)";
  return {};
}

// "host:port" of an address, for the log (no path: it may carry a token).
std::string hostAndPort(const std::string& address) {
  CurlUrl u;
  if (curl_url_set(u.h, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_PORT) != CURLUE_OK)
    return "(not a URL)";
  const std::string host = u.get(CURLUPART_HOST);
  const std::string port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return port.empty() ? host : host + ":" + port;
}

// The start of an answer on one log line: at most kAnswerLogged bytes, cut on a character
// boundary, invalid UTF-8 as U+FFFD, control characters written as \r, \n, \t or \xNN.
std::string answerExcerpt(const std::string& answer) {
  const std::string text = platform::utf16ToUtf8(platform::utf8ToUtf16(answer));
  std::string out;
  size_t i = 0;
  for (; i < text.size() && out.size() < kAnswerLogged; ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch == '\r') out += "\\r";
    else if (ch == '\n') out += "\\n";
    else if (ch == '\t') out += "\\t";
    else if (ch < 0x20 || ch == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", ch);
      out += hex;
    } else {
      out += static_cast<char>(ch);
    }
  }
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) out += text[i++];
  return i < text.size() ? out + "..." : out;
}

void logOutcome(const std::string& host, const std::string& finalHost, int hops, long status, std::uint64_t sent,
                std::uint64_t size, const std::string& answer, const UploadResult& result,
                std::chrono::steady_clock::duration took) {
  // Part of the helper component: its records go under the component's logger.
  static Logger* const log = new Logger("Kel.Bidhaven.WebPagePlugin.BidhavenHelper");
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f",
                std::chrono::duration_cast<std::chrono::duration<double>>(took).count());
  const auto* failed = std::get_if<TransferFailure>(&result);
  std::string text = "Upload to " + host;
  if (hops > 1) text += " (" + std::to_string(hops - 1) + (hops == 2 ? " redirect" : " redirects") + ", last to " + finalHost + ")";
  text += failed ? " failed in " : " done in ";
  text += std::string(seconds) + " s: " + (status > 0 ? "HTTP " + std::to_string(status) : "no HTTP status") +
          ", sent " + std::to_string(sent) + " of " + std::to_string(size) + " bytes";
  if (!failed) {
    log->Write(LogLevel::Info, "UploadData", text);
    return;
  }
  text += ". " + failed->Message;
  if (status >= 400) text += " Answer: \"" + answerExcerpt(answer) + "\"";
  log->Write(LogLevel::Error, "UploadData", text);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

AbsoluteUrl AbsoluteUrl::Parse(std::string_view text) {
  ensureCurl();
  CurlUrl u;
  std::string s(text);
  // Any scheme parses: whether it can be uploaded to is decided when the request is made.
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw UriFormatException("Invalid URI: " + std::string(curl_url_strerror(rc)) + ": " + s);
  AbsoluteUrl out;
  out.Text = s;
  out.Scheme = lower(u.get(CURLUPART_SCHEME));
  out.Host = lower(u.get(CURLUPART_HOST));
  if (out.Host.size() >= 2 && out.Host.front() == '[' && out.Host.back() == ']')
    out.Host = out.Host.substr(1, out.Host.size() - 2);
  return out;
}

WebClientEx::WebClientEx(RequestStep requestStep, WebClientOptions options)
    : requestStep_(std::move(requestStep)), options_(std::move(options)) {
  ensureCurl();
}

int WebClientEx::UploadsInFlight() {
  InFlight& f = inFlight();
  std::lock_guard lock(f.mutex);
  return f.count;
}

bool WebClientEx::WaitForUploads(std::chrono::milliseconds timeout) {
  InFlight& f = inFlight();
  std::unique_lock lock(f.mutex);
  return f.changed.wait_for(lock, timeout, [&] { return f.count == 0; });
}

std::size_t BytesBody::Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t n) {
  if (offset >= bytes_->size()) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_->size() - offset));
  std::copy_n(bytes_->data() + offset, n, buffer);
  return n;
}

void WebClientEx::CheckMethod(std::string_view method) {
  if (method.empty()) throw InvalidMethodException("The HTTP method is empty; a method is a word such as POST.");
  if (!std::all_of(method.begin(), method.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
    throw InvalidMethodException("The HTTP method \"" + printable(method) +
                                 "\" is not valid: a method has only letters, digits and !#$%&'*+-.^_`|~.");
}

void WebClientEx::UploadDataAsync(const AbsoluteUrl& url, const std::string& method,
                                  std::shared_ptr<const Bytes> data) {
  UploadDataAsync(url, method, std::make_shared<BytesBody>(std::move(data)));
}

UploadResult WebClientEx::UploadData(const AbsoluteUrl& url, const std::string& method, const Bytes& data) {
  // The bytes outlive the call; the body only borrows them.
  BytesBody body(std::shared_ptr<const Bytes>(&data, [](const Bytes*) {}));
  return UploadData(url, method, body);
}

void WebClientEx::UploadDataAsync(const AbsoluteUrl& url, const std::string& method,
                                  std::shared_ptr<RequestBody> data) {
  CheckMethod(method);
  if (started_) throw std::logic_error("a WebClientEx uploads once");
  started_ = true;
  {
    InFlight& f = inFlight();
    std::lock_guard lock(f.mutex);
    ++f.count;
  }
  try {
    std::thread([self = shared_from_this(), url, method, data = std::move(data)]() mutable {
      UploadResult result;
      try {
        result = self->UploadData(url, method, *data);
      } catch (const std::exception& e) {
        result = TransferFailure{std::string("The upload failed. (") + e.what() + ")"};
      }
      if (self->UploadDataCompleted) {
        try {
          self->UploadDataCompleted(std::move(result));
        } catch (...) {
          // The handler reports its own failures; nothing can be told from here.
        }
      }
      self.reset();
      data.reset();
      // OpenSSL's per-thread state is released now rather than by the thread's exit handlers,
      // which would otherwise run after this upload counts as finished.
      OPENSSL_thread_stop();
      InFlight& f = inFlight();
      std::lock_guard lock(f.mutex);
      --f.count;
      f.changed.notify_all();
    }).detach();
  } catch (...) {
    InFlight& f = inFlight();
    std::lock_guard lock(f.mutex);
    --f.count;
    f.changed.notify_all();
    throw;
  }
}

// What is logged of an upload, gathered hop by hop.
struct WebClientEx::Outcome {
  std::string host;       // host:port of the address given
  std::string finalHost;  // of the last hop
  int hops = 0;
  long status = 0;        // the last hop's HTTP status; 0 when none came
  std::uint64_t sent = 0;  // body bytes sent on the last hop
  std::uint64_t size = 0;
  std::string answer;      // the last hop's answer as read
};

UploadResult WebClientEx::UploadData(const AbsoluteUrl& url, const std::string& method, RequestBody& data) {
  CheckMethod(method);  // nothing is built for a method that could carry a request line
  const auto start = std::chrono::steady_clock::now();
  Outcome outcome;
  outcome.size = data.Size();
  outcome.host = hostAndPort(url.Text);
  UploadResult result = Transfer(url, method, data, outcome);
  logOutcome(outcome.host, outcome.finalHost, outcome.hops, outcome.status, outcome.sent, outcome.size, outcome.answer,
             result, std::chrono::steady_clock::now() - start);
  return result;
}

UploadResult WebClientEx::Transfer(const AbsoluteUrl& url, const std::string& method, RequestBody& data,
                                   Outcome& outcome) {
  std::string current = url.Text;
  std::string currentMethod = method;
  std::string previousScheme;
  bool sendBody = true;

  for (int hopNumber = 0;; ++hopNumber) {
    CurlUrl u;
    if (curl_url_set(u.h, CURLUPART_URL, current.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return TransferFailure{"The upload address is not a valid URL. (" + current + ")"};
    std::string scheme = lower(u.get(CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https")
      return TransferFailure{"The upload address is not an http or https address. (" + current + ")"};
    if (hopNumber > 0) {
      if (previousScheme == "https" && scheme == "http")
        return TransferFailure{"The server redirected the upload from https to http, which is not followed. (" +
                               current + ")"};
      if (options_.HopAllowed && !options_.HopAllowed(current))
        return TransferFailure{"The server redirected the upload to a host that is not allowed. (" + current + ")"};
    }
    // Credentials are never sent, not even those written into the address.
    curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
    std::string wireUrl = u.get(CURLUPART_URL);
    outcome.finalHost = hostAndPort(wireUrl);
    outcome.hops = hopNumber + 1;
    outcome.status = 0;
    outcome.sent = 0;
    outcome.answer.clear();

    WebRequest request(wireUrl, currentMethod);
    if (requestStep_) {
      try {
        requestStep_(request);
      } catch (const std::exception& e) {
        return TransferFailure{std::string("The request could not be prepared. (") + e.what() + ")"};
      }
    }

    Hop hop;
    hop.request = &request;
    hop.maxBody = options_.MaxAnswerBytes;
    if (hop.curl == nullptr) return TransferFailure{"The upload failed. (libcurl could not start a transfer)"};
    CURL* c = hop.curl;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, hop.error);
    curl_easy_setopt(c, CURLOPT_URL, wireUrl.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // hops are checked here, one by one
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, wholeSeconds(options_.StallTimeout));
    // OpenSSL's own defaults decide which servers are trusted (set in setUpTls).
    curl_easy_setopt(c, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, setUpTls);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // The package is the whole body: no form type, no waiting for 100-continue.
    hop.headers = curl_slist_append(hop.headers, "Content-Type:");
    hop.headers = curl_slist_append(hop.headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hop.headers);
    if (currentMethod == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (sendBody) {
      hop.upload = &data;
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.Size()));
      curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
      curl_easy_setopt(c, CURLOPT_READDATA, &hop);
      curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, seekBody);
      curl_easy_setopt(c, CURLOPT_SEEKDATA, &hop);
      if (currentMethod != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      if (currentMethod != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t sent = 0;
    curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent);
    long headerBytes = 0;
    curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &headerBytes);
    outcome.status = status;
    outcome.sent = static_cast<std::uint64_t>(std::max<curl_off_t>(sent, 0));
    outcome.answer = hop.body.substr(0, kAnswerLogged * 4);
    // An error status says more than the length of its page, or than a connection that broke
    // after it came (a server answering before it has read the body).
    if (rc != CURLE_OK && status < 400)
      return failure(hop, rc, options_, outcome.sent, sendBody ? data.Size() : 0, headerBytes > 0);
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (isRedirect(status) && location != nullptr) {
      if (hopNumber >= options_.MaxRedirects)
        return TransferFailure{"The server redirected the upload too many times. (" + std::to_string(hopNumber) +
                               " redirects)"};
      if (status == 303 ? currentMethod != "HEAD" : (status == 301 || status == 302) && currentMethod == "POST") {
        currentMethod = "GET";
        sendBody = false;
      }
      previousScheme = scheme;
      current = location;
      continue;
    }
    if (status >= 400)
      return TransferFailure{"The server answered with HTTP status " + std::to_string(status) + retryAfter(c) + ". (" +
                             wireUrl + ")"};
    return WebResponse{status, std::move(hop.body), wireUrl};
  }
}

}  // namespace Kel::Bidhaven::WebPagePlugin
