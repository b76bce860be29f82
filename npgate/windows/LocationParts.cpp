// The plug-in's own address parser on Windows: enough of the generic URL syntax
// (scheme ":" "//" [userinfo "@"] host [":" port] path) for the prefix match, no URL library.
// It refuses what it cannot take apart cleanly (a host with characters no host name has, a
// port that is no number up to 65535): a refused address only means the plug-in does not start.
#include "npgate/LocationParts.h"

#include <string>

#include "platform/win/text.h"

namespace npgate {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isHostNameChar(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// The authority after "//", up to the path, query or fragment.
bool splitAuthority(std::string_view authority, bool fileScheme, origin::ParsedLocation& out) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.hasUserInfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view afterHost;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    for (char c : host)
      if (!isHex(c) && c != ':' && c != '.') return false;
    if (host.find(':') == std::string_view::npos) return false;
    afterHost = authority.substr(close + 1);
    if (!afterHost.empty() && afterHost.front() != ':') return false;
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    afterHost = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    for (char c : host)
      if (!isHostNameChar(c)) return false;
  }
  if (host.empty() && !fileScheme) return false;
  out.host = lowerText(host);
  if (!afterHost.empty()) {
    const std::string_view port = afterHost.substr(1);
    if (port.size() > 5) return false;
    unsigned long n = 0;
    for (char c : port) {
      if (!isDigit(c)) return false;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n > 65535) return false;
    if (!port.empty()) {
      out.portWritten = true;
      out.port = std::to_string(n);
    }
  }
  return true;
}

}  // namespace

bool parseLocationParts(std::string_view text, origin::ParsedLocation& out) {
  out = {};
  if (text.find('\0') != std::string_view::npos) return false;
  // Spaces, control characters and non-ASCII bytes encoded first, as a browser does.
  const std::string encoded = platform::percentEncodeUnsafe(text);
  std::string_view rest = encoded;
  const size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos || !isAlpha(rest[0])) return false;
  for (char c : rest.substr(0, colon))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  out.scheme = lowerText(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  const bool fileScheme = out.scheme == "file";
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    if (!splitAuthority(rest.substr(0, end), fileScheme, out)) return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (!fileScheme) {
    return false;  // no authority: nothing a prefix of a site names
  }
  if (!out.portWritten) {
    if (out.scheme == "http") out.port = "80";
    if (out.scheme == "https") out.port = "443";
  }
  out.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  if (out.path.empty() && !fileScheme) out.path = "/";
  return true;
}

}  // namespace npgate
