// WebClientEx's transfer over WinHTTP, the platform's own HTTP client: TLS is Schannel's, the
// server's certificate is judged by the system's trust (its Root stores), the client
// certificate is the store's certificate context itself, so its key signs the handshake
// through its own provider (a smart card's too), and the proxy is the one the user's system
// settings name (automatic detection, a configuration script, or a fixed proxy).
//
// Redirects are followed here hop by hop, as on Linux, so each hop passes the same checks.
#include <windows.h>
#include <winhttp.h>
#include <urlmon.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "WebPagePlugin/upload/WebClientDetail.h"
#include "platform/win/text.h"

namespace Kel::Bidhaven::WebPagePlugin {
namespace {
using namespace webclient;

// Performs one upload over synchronous WinHTTP calls and turns each way it can end into either a
// response or a failure worded for the user. Transfer runs a loop with one pass per address: it
// parses and checks the address, lets the request step add certificates, applies the proxy, sends
// the headers and then the body in chunks, and reads the answer up to a limit. A redirect changes
// the address, and perhaps the method, and starts the next pass; anything else returns. Outcome is
// updated along the way, so the log record describes the last hop that was begun. The small owner
// structs release handles and COM references on every early return.
struct Internet {
  HINTERNET h = nullptr;
  Internet() = default;
  explicit Internet(HINTERNET handle) : h(handle) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// Owns one COM reference and releases it on scope exit. The pointer is filled through its address
// by the creating call, so it must still be null at that point. Pass it by reference: a copy would
// release the same object a second time.
struct UriPtr {
  IUri* p = nullptr;
  ~UriPtr() {
    if (p != nullptr) p->Release();
  }
};

// Calls the given IUri getter and converts its BSTR to UTF-8. A failed getter and a missing part
// both come back as an empty string, so callers test for emptiness and not for an error. The BSTR
// belongs to the caller and is freed here on every path; SysFreeString accepts null.
std::string uriPart(IUri* uri, HRESULT (STDMETHODCALLTYPE IUri::*get)(BSTR*)) {
  BSTR value = nullptr;
  std::string out;
  if (SUCCEEDED((uri->*get)(&value)) && value != nullptr) out = platform::utf16ToUtf8(std::wstring_view(value, SysStringLen(value)));
  SysFreeString(value);
  return out;
}

// The system's parser of addresses; any scheme, absolute addresses only.
HRESULT parseUri(const std::string& text, UriPtr& uri) {
  const std::wstring w = platform::utf8ToUtf16(text);
  // Without canonicalization the path and its escapes stay as written, so the server is asked for
  // the address that was given. On failure the pointer stays null, and callers must check the
  // HRESULT before using it.
  return CreateUri(w.c_str(), Uri_CREATE_NO_CANONICALIZE, 0, &uri.p);
}

std::string errorText(DWORD code) {
  wchar_t* text = nullptr;
  // WinHTTP's own codes have their texts in winhttp.dll, the general Windows codes in the system
  // table, so both are searched. IGNORE_INSERTS is needed because no arguments are passed for
  // placeholders in a text.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? platform::utf16ToUtf8(std::wstring_view(text, n)) : std::string();
  LocalFree(text);
  // System messages end in a full stop and a line break; these are trimmed because the text is
  // placed inside parentheses in the middle of a sentence. When no text was found, only the number
  // is shown.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return "WinHTTP error " + std::to_string(code) + (out.empty() ? "" : ": " + out);
}

// The proxy the user's system settings give for this address: automatic detection or a
// configuration script first, then a fixed proxy with its bypass list; none otherwise.
void useSystemProxy(HINTERNET session, HINTERNET request, const std::wstring& url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  // If the settings cannot be read, the request keeps the session's setting, which is a direct
  // connection.
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return;
  WINHTTP_PROXY_INFO info{};
  bool found = false;
  if (ie.fAutoDetect || ie.lpszAutoConfigUrl != nullptr) {
    WINHTTP_AUTOPROXY_OPTIONS auto_{};
    // A configured script address wins over automatic detection when the user has both; detection
    // through DHCP and DNS is tried only without one.
    if (ie.lpszAutoConfigUrl != nullptr) {
      auto_.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      auto_.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
    } else {
      auto_.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      auto_.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // The user's logon is not offered to a server that demands it for the script.
    auto_.fAutoLogonIfChallenged = FALSE;
    found = WinHttpGetProxyForUrl(session, url.c_str(), &auto_, &info) != FALSE;
  }
  // When detection or the script gives no result, found stays false and the fixed proxy, if there
  // is one, is used instead. A script that answers "direct" counts as found, so the fixed proxy is
  // then not applied.
  if (found) {
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
    if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  } else if (ie.lpszProxy != nullptr) {
    WINHTTP_PROXY_INFO fixed{WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy, ie.lpszProxyBypass};
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &fixed, sizeof fixed);
  }
  // The strings of both structures are allocated by WinHTTP and must be released by the caller
  // with GlobalFree. The fixed proxy borrows the strings of ie, so they are freed only after the
  // option is set.
  if (ie.lpszAutoConfigUrl != nullptr) GlobalFree(ie.lpszAutoConfigUrl);
  if (ie.lpszProxy != nullptr) GlobalFree(ie.lpszProxy);
  if (ie.lpszProxyBypass != nullptr) GlobalFree(ie.lpszProxyBypass);
}

// Asks twice: first without a buffer to learn the size in bytes, then for the value. The first
// size includes the terminator and the second does not. For "/a" the first call reports 6 bytes,
// the buffer gets 4 characters, the second call reports 4 bytes and the result is cut to 2
// characters. A header that is absent gives an empty string.
std::wstring header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(size / sizeof(wchar_t));
  return value;
}

// Works as header() does, but looks the header up by name, for those that are not asked for by a
// query constant here.
std::wstring customHeader(HINTERNET request, const wchar_t* name) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, name, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return {};
  value.resize(size / sizeof(wchar_t));
  return value;
}

// Where a transfer stood when it failed.
enum class Stage { Connect, Send, Receive };

// Chooses the words from the error code and from how far the transfer had come, then appends
// WinHTTP's own detail. Connect lasts until WinHttpSendRequest has returned, so it includes the
// TLS handshake; this is why a lost connection there is described as a failed secure connection,
// while the same code in a later stage reports the bytes sent. The values of sent and total are
// used only for that last message.
TransferFailure failure(DWORD code, Stage stage, const WebClientOptions& options, std::uint64_t sent,
                        std::uint64_t total, bool https, bool withCertificate) {
  std::string words;
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
      words = "No connection to the server could be made.";
      break;
    case ERROR_WINHTTP_TIMEOUT:
      // The two limits are separate options, so the stage decides which duration the message
      // quotes: 60 seconds for connecting or 5 minutes for a stall with the defaults.
      if (stage == Stage::Connect)
        words = "No connection to the server could be made within " + durationText(options.ConnectTimeout) + ".";
      else
        words = "The server stopped responding: nothing was sent or received for " +
                durationText(options.StallTimeout) + ".";
      break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      words = "The server's certificate is not trusted.";
      break;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      words = withCertificate ? "The client certificate could not be used."
                              : "The server asks for a client certificate and none was given.";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      // Schannel does not tell what the server said in the handshake, so a refused client
      // certificate reads like any other failed handshake: the words name both.
      if (stage == Stage::Connect && https && withCertificate)
        words = "No secure connection to the server could be made; the server may have refused the client "
                "certificate.";
      else if (stage == Stage::Connect && https)
        words = "No secure connection to the server could be made.";
      else if (code == ERROR_WINHTTP_SECURE_FAILURE || code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR)
        words = "No secure connection to the server could be made.";
      else
        words = "The connection to the server was lost after " + std::to_string(sent) + " of " +
                std::to_string(total) + " bytes were sent, before any answer; nothing is known to have been received.";
      break;
    default:
      words = "The upload failed.";
  }
  return {words + " (" + errorText(code) + ")"};
}

}  // namespace

namespace webclient {

std::string hostAndPort(const std::string& address) {
  UriPtr uri;
  // This runs for the log even before the address has been checked, so an address that does not
  // parse gives a fixed text here and does not throw.
  if (FAILED(parseUri(address, uri))) return "(not a URL)";
  const std::string host = lower(uriPart(uri.p, &IUri::GetHost));
  DWORD port = 0;
  BOOL hasPort = FALSE;
  if (SUCCEEDED(uri.p->HasProperty(Uri_PROPERTY_PORT, &hasPort)) && hasPort && SUCCEEDED(uri.p->GetPort(&port)))
    return host + ":" + std::to_string(port);
  return host;
}

std::string validUtf8(const std::string& text) {
  // The conversion writes U+FFFD for every invalid sequence.
  if (text.empty()) return {};
  // With flags 0 the conversion replaces invalid bytes, whereas MB_ERR_INVALID_CHARS would make it
  // fail. The first call only counts the UTF-16 units. An empty text is handled earlier because
  // the function treats a length of 0 as an error.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  return platform::utf16ToUtf8(w);
}

void endWorkerThread() {}  // WinHTTP and Schannel keep no per-thread state of ours

}  // namespace webclient

AbsoluteUrl AbsoluteUrl::Parse(std::string_view text) {
  std::string s(text);
  UriPtr uri;
  // Any scheme parses: whether it can be uploaded to is decided when the request is made.
  const HRESULT hr = parseUri(s, uri);
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    throw UriFormatException("Invalid URI: the address could not be parsed (" + std::string(code) + "): " + s);
  }
  AbsoluteUrl out;
  out.Text = s;
  out.Scheme = lower(uriPart(uri.p, &IUri::GetSchemeName));
  out.Host = lower(uriPart(uri.p, &IUri::GetHost));
  // Host is kept without IPv6 brackets, as AbsoluteUrl promises: "[::1]" becomes "::1". The size
  // check keeps a lone bracket from matching as both front and back.
  if (out.Host.size() >= 2 && out.Host.front() == '[' && out.Host.back() == ']')
    out.Host = out.Host.substr(1, out.Host.size() - 2);
  return out;
}

WebClientEx::WebClientEx(RequestStep requestStep, WebClientOptions options)
    : requestStep_(std::move(requestStep)), options_(std::move(options)) {}

// Must leave outcome filled in on every return, since UploadData logs it right afterwards. The
// body is read by offset, so a hop that repeats it starts again at 0 without any rewinding.
UploadResult WebClientEx::Transfer(const AbsoluteUrl& url, const std::string& method, RequestBody& data,
                                   Outcome& outcome) {
  std::string current = url.Text;
  std::string currentMethod = method;
  std::string previousScheme;
  // Once a redirect has turned the request into a bodiless GET this stays false for all later
  // hops, even if one of them answers 307 or 308.
  bool sendBody = true;

  // No User-Agent (as on Linux), no proxy yet: each request gets the system's for its address.
  Internet session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.h == nullptr) return TransferFailure{"The upload failed. (" + errorText(GetLastError()) + ")"};
  // WinHTTP takes its timeouts as int milliseconds, so a longer option value is clamped to
  // INT32_MAX instead of wrapping to a negative number. The 0 passed below for name resolution
  // means no time limit on that step.
  const auto stallMs = static_cast<int>(std::min<long long>(options_.StallTimeout.count(), INT32_MAX));
  const auto connectMs = static_cast<int>(std::min<long long>(options_.ConnectTimeout.count(), INT32_MAX));
  WinHttpSetTimeouts(session.h, 0, connectMs, stallMs, stallMs);

  for (int hopNumber = 0;; ++hopNumber) {
    UriPtr uri;
    if (FAILED(parseUri(current, uri)))
      return TransferFailure{"The upload address is not a valid URL. (" + current + ")"};
    const std::string scheme = lower(uriPart(uri.p, &IUri::GetSchemeName));
    if (scheme != "http" && scheme != "https")
      return TransferFailure{"The upload address is not an http or https address. (" + current + ")"};
    // The first address is the caller's own choice and skips these checks. They run before
    // anything is opened for the new address, so a refused hop gets no request. The outcome then
    // still holds the status and answer of the hop that sent the redirect.
    if (hopNumber > 0) {
      if (previousScheme == "https" && scheme == "http")
        return TransferFailure{"The server redirected the upload from https to http, which is not followed. (" +
                               current + ")"};
      if (options_.HopAllowed && !options_.HopAllowed(current))
        return TransferFailure{"The server redirected the upload to a host that is not allowed. (" + current + ")"};
    }
    // Credentials are never sent, not even those written into the address; nor the fragment.
    const std::string host = uriPart(uri.p, &IUri::GetHost);
    const std::string pathAndQuery = uriPart(uri.p, &IUri::GetPathAndQuery);
    DWORD port = 0;
    uri.p->GetPort(&port);
    const bool https = scheme == "https";
    std::string wireUrl = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
    if (!((https && port == 443) || (!https && port == 80))) wireUrl += ":" + std::to_string(port);
    wireUrl += pathAndQuery.empty() ? "/" : pathAndQuery;
    outcome.finalHost = hostAndPort(wireUrl);
    outcome.hops = hopNumber + 1;
    // Cleared for each hop, so that a hop that fails before it is answered is not logged with the
    // status, byte count or answer of the one before.
    outcome.status = 0;
    outcome.sent = 0;
    outcome.answer.clear();

    // A new request object is made for each hop, so certificates added for one hop do not carry
    // over; the step has to add them again. Of what the step can change, only the certificate list
    // is read back below.
    WebRequest request(wireUrl, currentMethod);
    if (requestStep_) {
      try {
        requestStep_(request);
      } catch (const std::exception& e) {
        return TransferFailure{std::string("The request could not be prepared. (") + e.what() + ")"};
      }
    }

    // This only creates a handle for the host and port; the network is first used when the request
    // is sent. The handles close in reverse order of declaration: request, connection, and the
    // session after the loop.
    Internet connection(WinHttpConnect(session.h, platform::utf8ToUtf16(host).c_str(), static_cast<INTERNET_PORT>(port), 0));
    if (connection.h == nullptr) return failure(GetLastError(), Stage::Connect, options_, 0, 0, https, false);
    const std::wstring verb = platform::utf8ToUtf16(currentMethod);
    const std::wstring object = platform::utf8ToUtf16(pathAndQuery.empty() ? "/" : pathAndQuery);
    Internet req(WinHttpOpenRequest(connection.h, verb.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
    if (req.h == nullptr) return failure(GetLastError(), Stage::Connect, options_, 0, 0, https, false);
    const std::wstring wideUrl = platform::utf8ToUtf16(wireUrl);
    // Asked for per hop, since a configuration script or a bypass list may give a different proxy
    // for the redirect's address.
    useSystemProxy(session.h, req.h, wideUrl);
    // No cookies, no logon of the user's, and hops are checked here one by one.
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(req.h, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    const bool withCertificate = https && !request.ClientCertificates().empty();
    if (https) {
      // The store's own context: Schannel signs the handshake with its key through the key's
      // provider. Without one, a server that asks gets no certificate, as it would on Linux.
      if (withCertificate) {
        // Only the first certificate is used. The context is borrowed from request, which is
        // declared before req and so outlives it. A failure to set it ends the upload here, before
        // anything is sent.
        PCCERT_CONTEXT cert = request.ClientCertificates().front().context();
        if (!WinHttpSetOption(req.h, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, const_cast<CERT_CONTEXT*>(cert),
                              sizeof(CERT_CONTEXT)))
          return TransferFailure{"The client certificate could not be used. (" + errorText(GetLastError()) + ")"};
      } else {
        WinHttpSetOption(req.h, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
      }
    }

    const bool withBody = sendBody && currentMethod != "HEAD";
    const std::uint64_t total = withBody ? data.Size() : 0;
    // WinHttpSendRequest takes the total length as a DWORD; a larger size would be cut by the cast
    // and announce a wrong Content-Length.
    if (total > 0xFFFFFFFFull) return TransferFailure{"The package is too large to send in one request."};
    // Sends the headers and announces the length of the body, which follows through
    // WinHttpWriteData. Connecting and the TLS handshake happen inside this call, hence the
    // Connect stage.
    if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            static_cast<DWORD>(total), 0))
      return failure(GetLastError(), Stage::Connect, options_, 0, total, https, withCertificate);

    std::vector<std::uint8_t> chunk(64 * 1024);
    std::uint64_t offset = 0;
    while (offset < total) {
      std::size_t got = 0;
      try {
        got = data.Read(offset, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - offset)));
      } catch (const std::exception& e) {
        return TransferFailure{std::string("The package could not be read for sending. (") + e.what() + ")"};
      }
      // A body shorter than its Size() must fail here: the announced length could not be met, and
      // offset would stop advancing, so the loop would not end.
      if (got == 0) return TransferFailure{"The package could not be read for sending. (it ended early)"};
      DWORD written = 0;
      if (!WinHttpWriteData(req.h, chunk.data(), static_cast<DWORD>(got), &written)) {
        const DWORD e = GetLastError();
        outcome.sent = offset;
        return failure(e, Stage::Send, options_, offset, total, https, withCertificate);
      }
      // Advances by what WinHTTP accepted, not by what was read; if it took less, the next read
      // starts at the first byte not yet sent.
      offset += written;
    }
    outcome.sent = offset;
    if (!WinHttpReceiveResponse(req.h, nullptr))
      return failure(GetLastError(), Stage::Receive, options_, offset, total, https, withCertificate);

    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    outcome.status = static_cast<long>(status);

    std::string body;
    bool tooLong = false;
    for (;;) {
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(req.h, &available)) {
        // The error code is saved first, because the calls that follow may overwrite the thread's
        // last error.
        const DWORD e = GetLastError();
        // Keeps 800 bytes although the log shows about 200, so that the excerpt can still tell
        // that more followed and mark it with "...".
        outcome.answer = body.substr(0, kAnswerLogged * 4);
        if (status >= 400) break;  // the status says more than a broken page
        return failure(e, Stage::Receive, options_, offset, total, https, withCertificate);
      }
      if (available == 0) break;
      // The body never exceeds the limit, so the subtraction cannot wrap below zero. With the
      // default of 65536 and 60000 bytes read, a piece of 5536 still fits and one of 5537 ends the
      // reading before it is allocated.
      if (available > options_.MaxAnswerBytes - body.size()) {
        tooLong = true;
        break;
      }
      std::string piece(available, '\0');
      DWORD read = 0;
      if (!WinHttpReadData(req.h, piece.data(), available, &read)) {
        const DWORD e = GetLastError();
        outcome.answer = body.substr(0, kAnswerLogged * 4);
        if (status >= 400) break;
        return failure(e, Stage::Receive, options_, offset, total, https, withCertificate);
      }
      body.append(piece.data(), read);
    }
    outcome.answer = body.substr(0, kAnswerLogged * 4);
    // An overlong error page does not hide the status: for 400 and above the part read so far is
    // kept for the log and the status is reported below. An overlong redirect answer does fail
    // here, before its Location is looked at.
    if (tooLong && status < 400)
      return TransferFailure{"The server's answer is longer than " + sizeText(options_.MaxAnswerBytes) +
                             ", the most an upload reads. (" + wireUrl + ")"};

    const std::wstring location = header(req.h, WINHTTP_QUERY_LOCATION);
    // A redirect status without a Location cannot be followed; it falls through and is returned as
    // an ordinary response with its 3xx status.
    if (isRedirect(static_cast<long>(status)) && !location.empty()) {
      // hopNumber equals the redirects already followed. With MaxRedirects at 10, requests 0 to 9
      // may each be redirected, and a redirect from request 10 fails with "10 redirects".
      if (hopNumber >= options_.MaxRedirects)
        return TransferFailure{"The server redirected the upload too many times. (" + std::to_string(hopNumber) +
                               " redirects)"};
      // A PUT answered with 303 becomes GET, but with 302 it stays PUT and sends its body again; a
      // POST becomes GET in both cases. 307 and 308 match neither branch, so method and body are
      // repeated. HEAD is kept, as it already asks for no body.
      if (status == 303 ? currentMethod != "HEAD" : (status == 301 || status == 302) && currentMethod == "POST") {
        currentMethod = "GET";
        sendBody = false;
      }
      // Set just before the next pass, whose downgrade check compares against this hop only. As
      // each step is checked, the chain cannot return to http once it has reached https.
      previousScheme = scheme;
      // A relative Location is resolved against this hop's address.
      UriPtr next;
      IUri* target = nullptr;
      if (SUCCEEDED(CreateUri(location.c_str(), Uri_CREATE_ALLOW_RELATIVE, 0, &next.p)) &&
          SUCCEEDED(CoInternetCombineIUri(uri.p, next.p, 0, &target, 0))) {
        // Takes over the reference returned by the combine call so that it is released when this
        // block ends.
        UriPtr combined;
        combined.p = target;
        current = uriPart(combined.p, &IUri::GetAbsoluteUri);
      } else {
        // If the Location cannot be combined, it is tried as it stands; the next pass then parses
        // it and reports an invalid address if it is not an absolute URL.
        current = platform::utf16ToUtf8(location);
      }
      continue;
    }
    if (status >= 400)
      return TransferFailure{"The server answered with HTTP status " + std::to_string(status) +
                             retryAfterText(platform::utf16ToUtf8(customHeader(req.h, L"Retry-After"))) + ". (" + wireUrl + ")"};
    // Url is the rebuilt address of the hop that answered, so it has no user information or
    // fragment and may differ from the address the caller gave.
    return WebResponse{static_cast<long>(status), std::move(body), wireUrl};
  }
}

}  // namespace Kel::Bidhaven::WebPagePlugin
