// WebClientEx: the HTTP client of one approval upload, over libcurl with OpenSSL on Linux
// (WebClientCurl.cpp) and over WinHTTP on Windows (windows/WebClientWinHttp.cpp), where the
// proxy is the user's system setting, the server's certificate is judged by the system's trust
// and the client certificate is the store's own context. What follows holds for both, except
// where it names libcurl or OpenSSL.
//
// A client uploads one byte body, once, on a worker thread of its own, and then calls its
// completion handler there exactly once. It is built with a request step that runs on every
// request it creates (the first one and each redirect hop), after the request is set up and
// before it is sent; the upload uses it to put the vendor's certificate on the TLS
// connection as client certificate (`WebRequest::ClientCertificates`).
//
// What goes on the wire: the given method, the body as it is with its exact
// Content-Length and no Content-Type, read piece by piece from its RequestBody, no cookies and no credentials (user information in
// the address is dropped), through the proxy that libcurl's environment variables name.
// The server's certificate is checked by OpenSSL's default rules and trust store (the
// SSL_CERT_FILE and SSL_CERT_DIR variables), with no exception made.
//
// The method must be an HTTP token (RFC 9110): letters, digits and !#$%&'*+-.^_`|~, at least
// one. Anything else (an empty text, a space, CR or LF that would write a request line or
// headers of its own) is refused before any request is made: UploadDataAsync and
// CheckMethod throw InvalidMethodException.
//
// The server's answer is read up to `WebClientOptions::MaxAnswerBytes`; a longer one ends the
// transfer there and fails it ("The server's answer is longer than ..."), so a broken or
// hostile server cannot make the client hold more than that.
//
// Redirects are followed as HTTP defines them: 307 and 308 repeat the method and body, 303
// turns into GET without a body, 301 and 302 turn a POST into GET without a body and keep
// other methods. Every hop must pass `WebClientOptions::HopAllowed` and may not go from
// https down to http; otherwise the transfer fails and nothing reaches that address.
//
// Failures (`TransferFailure`) say first what failed in words a vendor can act on, then
// libcurl's detail: no connection, the server's certificate not trusted, the client
// certificate refused, "HTTP status N" for a final status of 400 or more (with the wait a
// Retry-After header asks for), an address that is not http or https, a server that stopped
// answering. A connection that ends without an answer is blamed on the client certificate
// only when it ended in the TLS handshake at that step (the server asked for the certificate
// and said nothing after the client's part of the handshake); otherwise it "was lost", with
// how many bytes of the body had been sent and that nothing is known to have been received.
// There is no limit on the whole transfer, only on connecting and on a stall (no byte moving
// either way).
//
// Every upload's outcome is logged (logger BidhavenHelper, method UploadData): the destination
// host and port, the final HTTP status, the body bytes sent of the total and the time taken;
// Info when an answer below 400 came, else Error with the failure's message and, for an error
// status, the start of the server's answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Pki/PkiUtils.h"

namespace Kel::Bidhaven::WebPagePlugin {

using Bytes = std::vector<uint8_t>;

// An absolute URL taken apart (scheme and host in lower case).
struct AbsoluteUrl {
  std::string Text;    // as given
  std::string Scheme;  // "https", "http", "ftp", ...
  std::string Host;    // without brackets for IPv6; may be empty (file:///x)

  // Throws UriFormatException when text is not an absolute URL.
  static AbsoluteUrl Parse(std::string_view text);
};

class UriFormatException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidMethodException : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One outgoing request as the request step sees it.
class WebRequest {
 public:
  WebRequest(std::string url, std::string method) : url_(std::move(url)), method_(std::move(method)) {}
  const std::string& Url() const { return url_; }
  const std::string& Method() const { return method_; }
  // Presented in the TLS handshake when the server asks for one (the first that was added).
  std::vector<Kel::Practices::Pki::Certificate>& ClientCertificates() { return clientCertificates_; }
  const std::vector<Kel::Practices::Pki::Certificate>& ClientCertificates() const { return clientCertificates_; }

 private:
  std::string url_;
  std::string method_;
  std::vector<Kel::Practices::Pki::Certificate> clientCertificates_;
};

// The request body, read by offset: every hop that carries it (307 and 308 repeat it) reads it
// again from its start, and so may libcurl when it must resend.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual std::uint64_t Size() const = 0;
  // Up to n bytes from `offset` into buffer; fewer only at the end. Throws when they cannot
  // be read; the upload then fails with the message.
  virtual std::size_t Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t n) = 0;
};

// A body held in memory.
class BytesBody final : public RequestBody {
 public:
  explicit BytesBody(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_->size(); }
  std::size_t Read(std::uint64_t offset, std::uint8_t* buffer, std::size_t n) override;

 private:
  std::shared_ptr<const Bytes> bytes_;
};

struct WebResponse {
  long StatusCode = 0;  // the final one, below 400
  std::string Body;     // bytes as received
  std::string Url;      // the address that answered (after redirects)
};

struct TransferFailure {
  std::string Message;
};

using UploadResult = std::variant<WebResponse, TransferFailure>;

struct WebClientOptions {
  // Connecting, TLS handshake included.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(60);
  // No byte moving in either direction this long fails the transfer (whole seconds, at least 1).
  // libcurl measures it as less than one byte a second on average over its last few seconds,
  // so after a request of only a byte or two even a short wait already counts.
  std::chrono::milliseconds StallTimeout = std::chrono::minutes(5);
  // Decides every redirect hop by its whole address; null allows any.
  std::function<bool(std::string_view url)> HopAllowed;
  int MaxRedirects = 10;
  // The longest answer read (each hop's body); the expected answer is an approval's Id.
  size_t MaxAnswerBytes = 64 * 1024;
};

class WebClientEx : public std::enable_shared_from_this<WebClientEx> {
 public:
  using RequestStep = std::function<void(WebRequest&)>;
  using CompletedHandler = std::function<void(UploadResult)>;

  explicit WebClientEx(RequestStep requestStep, WebClientOptions options = {});

  // Runs on the worker thread when the upload has finished, once.
  CompletedHandler UploadDataCompleted;

  // Throws InvalidMethodException unless method is an HTTP token; the message says why.
  static void CheckMethod(std::string_view method);

  // Starts the upload on a worker thread and returns (throws InvalidMethodException first). The thread keeps this client alive
  // until its completion handler has returned. A client uploads once.
  void UploadDataAsync(const AbsoluteUrl& url, const std::string& method, std::shared_ptr<RequestBody> body);
  void UploadDataAsync(const AbsoluteUrl& url, const std::string& method, std::shared_ptr<const Bytes> data);

  // The same, on the calling thread: what the worker runs (the method checked likewise).
  UploadResult UploadData(const AbsoluteUrl& url, const std::string& method, RequestBody& body);
  UploadResult UploadData(const AbsoluteUrl& url, const std::string& method, const Bytes& data);

  // Uploads started in this process whose completion has not yet returned.
  static int UploadsInFlight();
  // Waits until UploadsInFlight() is 0 or the timeout passes; true when it is 0.
  static bool WaitForUploads(std::chrono::milliseconds timeout);

 private:
  struct Outcome;
  UploadResult Transfer(const AbsoluteUrl& url, const std::string& method, RequestBody& body, Outcome& outcome);

  RequestStep requestStep_;
  WebClientOptions options_;
  bool started_ = false;  // page thread only
};

}  // namespace Kel::Bidhaven::WebPagePlugin
