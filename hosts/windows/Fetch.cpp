// Loading on Windows: http(s) through WinHTTP (the system's proxy settings and trusted roots),
// files through their wide names, and file: addresses with drive letters and UNC names.
#include "hosts/page/Fetch.h"

#include <windows.h>
#include <winhttp.h>

#include <cctype>
#include <memory>
#include <string>

#include "hosts/PageCore.h"
#include "platform/win/text.h"

namespace hosts {

namespace {

bool startsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool isDriveSpec(const std::string& s, size_t at) {
  return s.size() >= at + 2 && std::isalpha(static_cast<unsigned char>(s[at])) && s[at + 1] == ':';
}

std::string lastErrorText(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// One GET, redirects not followed: the status, the Location header and the body.
struct Response {
  DWORD status = 0;
  std::string location;
  std::string body;
};

bool getOnce(HINTERNET session, const std::string& url, Response& out, std::string& error) {
  std::wstring wide = platform::utf8ToUtf16(url);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) {
    error = "bad address " + url;
    return false;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // The fragment never goes to the server.
  std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                        std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  object = object.substr(0, object.find(L'#'));
  if (object.empty()) object = L"/";

  InternetHandle connection(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
  if (!connection.h) {
    error = lastErrorText("WinHttpConnect");
    return false;
  }
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  InternetHandle request(WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request.h) {
    error = lastErrorText("WinHttpOpenRequest");
    return false;
  }
  // Redirects are followed by fetchHttp, which knows the address each one leads to. The page's
  // connection is closed once read: Wine's WinHTTP pools connections for the whole process, so
  // a kept one, made without a client certificate, would carry the helper's upload to the same
  // site, and the site would see no certificate.
  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.h, nullptr)) {
    error = lastErrorText(("the request to " + url).c_str());
    return false;
  }
  DWORD size = sizeof(out.status);
  WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &out.status, &size, WINHTTP_NO_HEADER_INDEX);
  wchar_t location[4096];
  DWORD locationBytes = sizeof(location);
  if (WinHttpQueryHeaders(request.h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location, &locationBytes,
                          WINHTTP_NO_HEADER_INDEX))
    out.location = platform::utf16ToUtf8(std::wstring_view(location, locationBytes / sizeof(wchar_t)));
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.h, &available)) {
      error = lastErrorText("reading the response");
      return false;
    }
    if (available == 0) break;
    const size_t at = out.body.size();
    out.body.resize(at + available);
    DWORD read = 0;
    if (!WinHttpReadData(request.h, out.body.data() + at, available, &read)) {
      error = lastErrorText("reading the response");
      return false;
    }
    out.body.resize(at + read);
  }
  return true;
}

Fetched fetchHttp(const std::string& address) {
  Fetched f;
  f.url = address;
  InternetHandle session(WinHttpOpen(L"Bidhaven page", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) {
    f.error = lastErrorText("WinHttpOpen");
    return f;
  }
  WinHttpSetTimeouts(session.h, 30000, 30000, 30000, 30000);
  for (int redirects = 0;; ++redirects) {
    Response response;
    if (!getOnce(session.h, f.url, response, f.error)) return f;
    const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                          response.status == 307 || response.status == 308;
    if (redirect && !response.location.empty()) {
      if (redirects == 5) {
        f.error = "too many redirects";
        return f;
      }
      const std::string next = platform::percentEncodeUnsafe(resolveUrl(f.url, response.location));
      // Never from https down to http; only to http(s).
      if ((startsWithNoCase(f.url, "https://") && !startsWithNoCase(next, "https://")) ||
          !(startsWithNoCase(next, "http://") || startsWithNoCase(next, "https://"))) {
        f.error = "refused redirect to " + next;
        return f;
      }
      f.url = next;
      continue;
    }
    if (response.status >= 400) {
      f.error = "HTTP status " + std::to_string(response.status);
      return f;
    }
    f.body = std::move(response.body);
    f.ok = true;
    return f;
  }
}

Fetched fetchFile(const std::string& path, const std::string& url) {
  Fetched f;
  f.url = url;
  const std::wstring name = platform::utf8ToUtf16(path);
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    f.error = "cannot open " + path;
    return f;
  }
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) f.body.append(buffer, read);
  CloseHandle(file);
  f.ok = true;
  return f;
}

}  // namespace

std::string fileUrl(const std::string& path) {
  const std::wstring name = platform::utf8ToUtf16(path);
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n > full.size()) {
    full.resize(n);
    n = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
  }
  std::string text = n ? platform::utf16ToUtf8(std::wstring_view(full.data(), n)) : path;
  for (char& c : text)
    if (c == '\\') c = '/';
  // "//server/share/x" keeps the server as the address's host; "C:/x" has an empty host.
  if (text.rfind("//", 0) == 0) return "file:" + platform::percentEncodeUnsafe(text, "%?#");
  return "file:///" + platform::percentEncodeUnsafe(text, "%?#");
}

Fetched fetch(const std::string& address, const std::string& caFile) {
  // Servers are trusted by the system's roots: a test site's CA belongs in the user's store.
  (void)caFile;
  if (startsWithNoCase(address, "http://") || startsWithNoCase(address, "https://"))
    return fetchHttp(platform::percentEncodeUnsafe(address));
  if (startsWithNoCase(address, "file://")) {
    std::string rest = address.substr(7);
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path = platform::percentDecode(rest);
    if (!path.empty() && path[0] == '/') {
      // "file:///C:/x": the drive's path; "file:///x": the current drive's root.
      if (isDriveSpec(path, 1)) path = path.substr(1);
    } else {
      // "file://server/share/x": the share on that server.
      path = "//" + path;
    }
    for (char& c : path)
      if (c == '/') c = '\\';
    return fetchFile(path, address);
  }
  Url other;
  if (parseUrl(address, other) && other.protocol.size() > 2) {
    Fetched f;
    f.error = "unsupported address " + address;
    return f;
  }
  return fetchFile(address, fileUrl(address));
}

}  // namespace hosts
