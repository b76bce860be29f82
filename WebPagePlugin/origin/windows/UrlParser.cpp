// The origin rule's URL parser on Windows, a small one of our own: enough of the generic URL
// syntax (scheme ":" "//" [userinfo "@"] host [":" port] path) for the origin rule and the
// plug-in's prefix match, no URL library. It refuses what it cannot take apart cleanly (a host
// with characters no host name has, a port that is no number up to 65535): a refused address
// is only a page the helper and the plug-in do not serve. Unlike libcurl it leaves numeric
// hosts as written (127.1 is no loopback address here, which refuses more, never less).
#include "WebPagePlugin/origin/UrlParser.h"

#include <ws2tcpip.h>

#include <cstring>
#include <string>

#include "platform/win/locations.h"
#include "platform/win/text.h"

namespace Kel::Bidhaven::WebPagePlugin::detail {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isHostNameChar(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// The authority after "//", up to the path, query or fragment.
bool splitAuthority(std::string_view authority, ParsedLocation& out, std::string& error) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view afterHost;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      error = "Invalid URI: bad IPv6 address";
      return false;
    }
    host = authority.substr(1, close - 1);
    for (char c : host)
      if (!isHex(c) && c != ':' && c != '.') {
        error = "Invalid URI: bad IPv6 address";
        return false;
      }
    if (host.find(':') == std::string_view::npos) {
      error = "Invalid URI: bad IPv6 address";
      return false;
    }
    afterHost = authority.substr(close + 1);
    if (!afterHost.empty() && afterHost.front() != ':') {
      error = "Invalid URI: bad port number";
      return false;
    }
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    afterHost = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    for (char c : host)
      if (!isHostNameChar(c)) {
        error = "Invalid URI: bad hostname";
        return false;
      }
  }
  if (host.empty()) {
    error = "Invalid URI: no host part in the URL";
    return false;
  }
  out.host = lowerText(host);
  if (!afterHost.empty()) {
    const std::string_view port = afterHost.substr(1);
    unsigned long n = 0;
    bool good = port.size() <= 5;
    for (char c : port) {
      if (!isDigit(c)) good = false;
      if (good) n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!good || n > 65535) {
      error = "Invalid URI: bad port number";
      return false;
    }
    if (!port.empty()) {
      out.portWritten = true;
      out.port = std::to_string(n);
    }
  }
  return true;
}

}  // namespace

bool ParseAbsoluteUrl(const std::string& encoded, ParsedLocation& out, std::string& error) {
  std::string_view rest = encoded;
  const size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos || !isAlpha(rest[0])) {
    error = "Invalid URI: no scheme";
    return false;
  }
  for (char c : rest.substr(0, colon))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
      error = "Invalid URI: bad scheme";
      return false;
    }
  out.scheme = lowerText(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  if (rest.substr(0, 2) != "//") {
    // No authority (about:blank, data:, javascript:): nothing that names a site.
    error = "Invalid URI: no host part in the URL";
    return false;
  }
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  if (!splitAuthority(rest.substr(0, end), out, error)) return false;
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!out.portWritten) {
    if (out.scheme == "http") out.port = "80";
    if (out.scheme == "https") out.port = "443";
  }
  out.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  if (out.path.empty()) out.path = "/";
  return true;
}

bool IsLoopbackAddress(const std::string& text) {
  const std::wstring wide(text.begin(), text.end());  // a numeric address is ASCII or nothing
  IN_ADDR v4{};
  if (InetPtonW(AF_INET, wide.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  IN6_ADDR v6{};
  if (InetPtonW(AF_INET6, wide.c_str(), &v6) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6.s6_addr, loopback, sizeof loopback) == 0;
  }
  return false;
}

std::filesystem::path HostsFile() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  const std::filesystem::path folder = n > 0 && n < MAX_PATH ? std::filesystem::path(system) : std::filesystem::path(L"C:\\Windows\\System32");
  return platform::rooted(folder / L"drivers" / L"etc" / L"hosts");
}

}  // namespace Kel::Bidhaven::WebPagePlugin::detail
