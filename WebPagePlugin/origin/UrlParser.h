// The two platform-bound pieces of the origin rule, one implementation per platform:
// UrlParserCurl.cpp (libcurl's URL parser, inet_pton) and windows/UrlParser.cpp (a small parser
// of our own, ws2_32's InetPtonW), so the helper and npgate classify addresses by one parser on
// each platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "WebPagePlugin/origin/OriginRule.h"

namespace Kel::Bidhaven::WebPagePlugin::detail {

// Host names and schemes compare in ASCII case only, whatever the process's locale.
inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerAscii(c);
  return out;
}

// An IPv6 host as written in a URL ("[::1]") without its brackets.
inline std::string withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// An absolute URL other than file:, already percent-encoded. Scheme and host in lower case,
// IPv6 hosts without brackets, the port as ParsedLocation says. False with a message
// ("Invalid URI: ...") in `error` when it is none.
bool ParseAbsoluteUrl(const std::string& encoded, ParsedLocation& out, std::string& error);

// A numeric IPv4 or IPv6 address (no brackets) that is a loopback address.
bool IsLoopbackAddress(const std::string& text);

// The machine's hosts file (under the machine root).
std::filesystem::path HostsFile();

}  // namespace Kel::Bidhaven::WebPagePlugin::detail
