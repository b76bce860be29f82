// Addresses as a browser's location object shows them.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "hosts/PageCore.h"
#include "platform/win/text.h"

namespace hosts {

namespace {

// Splits addresses into the parts script sees in location, and builds absolute addresses from a
// base. parseUrl cuts off the fragment, then the query, then parts authority from path, and
// rebuilds href from the normalised pieces; resolveUrl parses its base the same way and joins
// paths through removeDotSegments. One-letter schemes count as drive letters in resolveUrl, so it
// asks for a protocol of more than two characters, colon included.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string defaultPort(const std::string& protocol) {
  if (protocol == "http:") return "80";
  if (protocol == "https:") return "443";
  return {};
}

// "a/b/../c/./d" -> "a/c/d" for a path that starts with '/'.
std::string removeDotSegments(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 1;
  // The bound includes path.size() so that a trailing slash yields a last empty segment and /a/
  // stays /a/. A final dot segment adds one too: /a/b/.. drops b and gives /a/.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      if (j == path.size()) parts.emplace_back();
    } else if (seg == ".") {
      if (j == path.size()) parts.emplace_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string Url::origin() const {
  if (protocol == "http:" || protocol == "https:") return protocol + "//" + host;
  return "null";
}

bool parseUrl(const std::string& given, Url& out) {
  // A browser keeps the address it shows percent-encoded.
  const std::string text = platform::percentEncodeUnsafe(given);
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  Url u;
  u.protocol = lower(text.substr(0, colon)) + ":";
  std::string rest = text.substr(colon + 1);
  // The fragment is cut first, since a '?' after the '#' belongs to it.
  size_t hashAt = rest.find('#');
  if (hashAt != std::string::npos) {
    u.hash = hashAt + 1 < rest.size() ? rest.substr(hashAt) : "";
    rest.resize(hashAt);
  }
  size_t queryAt = rest.find('?');
  if (queryAt != std::string::npos) {
    u.search = queryAt + 1 < rest.size() ? rest.substr(queryAt) : "";
    rest.resize(queryAt);
  }
  if (rest.rfind("//", 0) == 0) {
    size_t slash = rest.find('/', 2);
    std::string authority = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    u.hostname = authority;
    size_t portColon = authority.rfind(':');
    // A ']' after the last colon means that the colon is inside an IPv6 address: [::1] has no
    // port, [::1]:8080 has 8080.
    if (portColon != std::string::npos && authority.find(']', portColon) == std::string::npos) {
      u.hostname = authority.substr(0, portColon);
      u.port = authority.substr(portColon + 1);
      if (u.port == defaultPort(u.protocol)) u.port.clear();
    }
    u.hostname = lower(u.hostname);
    u.host = u.port.empty() ? u.hostname : u.hostname + ":" + u.port;
    u.pathname = rest.empty() ? "/" : rest;
    u.href = u.protocol + "//" + u.host + u.pathname + u.search + u.hash;
  } else {
    u.pathname = rest;
    u.href = u.protocol + u.pathname + u.search + u.hash;
  }
  // An address with an empty "?" or "#" keeps it in href, as browsers do.
  if (queryAt != std::string::npos && u.search.empty()) u.href.insert(u.href.size() - u.hash.size(), "?");
  if (hashAt != std::string::npos && u.hash.empty()) u.href += "#";
  out = std::move(u);
  return true;
}

std::string resolveUrl(const std::string& base, const std::string& ref) {
  Url probe;
  if (parseUrl(ref, probe) && probe.protocol.size() > 2) return ref;
  Url b;
  if (!parseUrl(base, b)) return ref;
  std::string prefix = b.protocol + "//" + b.host;
  if (ref.rfind("//", 0) == 0) return b.protocol + ref;
  if (ref.empty()) return b.protocol + "//" + b.host + b.pathname + b.search;
  if (ref[0] == '#') return prefix + b.pathname + b.search + ref;
  if (ref[0] == '?') return prefix + b.pathname + ref;
  std::string pathAndRest = ref;
  std::string tail;
  size_t cut = pathAndRest.find_first_of("?#");
  if (cut != std::string::npos) {
    tail = pathAndRest.substr(cut);
    pathAndRest.resize(cut);
  }
  std::string path;
  if (pathAndRest[0] == '/') {
    path = pathAndRest;
  } else {
    std::string dir = b.pathname.substr(0, b.pathname.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    path = dir + pathAndRest;
  }
  return prefix + removeDotSegments(path) + tail;
}

#ifndef _WIN32
// (On Windows, drive letters and UNC names: hosts/windows/Fetch.cpp.)
std::string fileUrl(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return "file://" + platform::percentEncodeUnsafe(ec ? path : abs.lexically_normal().string(), "%?#");
}
#endif

}  // namespace hosts
