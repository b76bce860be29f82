// WebClientEx's transfer over libcurl with OpenSSL: the client certificate is set on libcurl's
// OpenSSL context, and what the TLS handshake said decides the failure's words.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "WebPagePlugin/upload/WebClientDetail.h"
#include "platform/win/text.h"

namespace Kel::Bidhaven::WebPagePlugin {
namespace {
using namespace webclient;

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

// The Retry-After part of an error status's message.
std::string retryAfter(CURL* c) {
  curl_header* h = nullptr;
  if (curl_easy_header(c, "Retry-After", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr || h->value == nullptr)
    return {};
  return retryAfterText(h->value);
}

}  // namespace

namespace webclient {

// "host:port" of an address, for the log (no path: it may carry a token).
std::string hostAndPort(const std::string& address) {
  CurlUrl u;
  if (curl_url_set(u.h, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_PORT) != CURLUE_OK)
    return "(not a URL)";
  const std::string host = u.get(CURLUPART_HOST);
  const std::string port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return port.empty() ? host : host + ":" + port;
}

std::string validUtf8(const std::string& text) { return platform::utf16ToUtf8(platform::utf8ToUtf16(text)); }

// OpenSSL's per-thread state is released now rather than by the thread's exit handlers,
// which would otherwise run after this upload counts as finished.
void endWorkerThread() { OPENSSL_thread_stop(); }

}  // namespace webclient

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