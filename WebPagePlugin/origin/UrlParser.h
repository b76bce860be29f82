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

// An absolute URL other than file:, already percent-encoded. Scheme and host in lower case,
// IPv6 hosts without brackets, the port as ParsedLocation says. False with a message
// ("Invalid URI: ...") in `error` when it is none.
bool ParseAbsoluteUrl(const std::string& encoded, ParsedLocation& out, std::string& error);

// A numeric IPv4 or IPv6 address (no brackets) that is a loopback address.
bool IsLoopbackAddress(const std::string& text);

// The machine's hosts file (under the machine root).
std::filesystem::path HostsFile();

}  // namespace Kel::Bidhaven::WebPagePlugin::detail
