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

Fetched fetchHttp(const std::string& url) {
  Fetched f;
  f.url = url;
  std::wstring wide = platform::utf8ToUtf16(url);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) {
    f.error = "bad address " + url;
    return f;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // The fragment never goes to the server.
  std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                        std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  object = object.substr(0, object.find(L'#'));
  if (object.empty()) object = L"/";

  InternetHandle session(WinHttpOpen(L"Bidhaven page", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.h) {
    f.error = lastErrorText("WinHttpOpen");
    return f;
  }
  WinHttpSetTimeouts(session.h, 30000, 30000, 30000, 30000);
  InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (!connection.h) {
    f.error = lastErrorText("WinHttpConnect");
    return f;
  }
  const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  InternetHandle request(WinHttpOpenRequest(connection.h, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!request.h) {
    f.error = lastErrorText("WinHttpOpenRequest");
    return f;
  }
  // Redirects are followed (WinHTTP's default), never from https down to http.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request.h, nullptr)) {
    f.error = lastErrorText(("the request to " + url).c_str());
    return f;
  }
  DWORD status = 0, size = sizeof(status);
  WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  DWORD urlBytes = 0;
  WinHttpQueryOption(request.h, WINHTTP_OPTION_URL, nullptr, &urlBytes);
  if (urlBytes > 0) {
    std::wstring effective(urlBytes / sizeof(wchar_t), L'\0');
    if (WinHttpQueryOption(request.h, WINHTTP_OPTION_URL, effective.data(), &urlBytes)) {
      effective.resize(urlBytes / sizeof(wchar_t));
      f.url = platform::utf16ToUtf8(effective);
    }
  }
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.h, &available)) {
      f.error = lastErrorText("reading the response");
      return f;
    }
    if (available == 0) break;
    const size_t at = f.body.size();
    f.body.resize(at + available);
    DWORD read = 0;
    if (!WinHttpReadData(request.h, f.body.data() + at, available, &read)) {
      f.error = lastErrorText("reading the response");
      return f;
    }
    f.body.resize(at + read);
  }
  if (status >= 400) {
    f.error = "HTTP status " + std::to_string(status);
    return f;
  }
  f.ok = true;
  return f;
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
