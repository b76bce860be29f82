// Which pages may use the helper component: the origin rule, as pure functions.
//
// A location is parsed as an absolute URL (libcurl's URL parser; any scheme). It is accepted
// when its host is
//   - a loopback host: "localhost" or "loopback" in any letter case, an IPv4 address whose
//     first octet is 127 (in any form the parser normalises, e.g. 127.1), the IPv6 address ::1;
//     or a file: URL that names no host (a page opened from the local disk). Other URLs
//     without a host (about:blank, data:, javascript:) are refused: any site could open such a
//     frame;
//   - or the trusted domain itself or a subdomain of it ("x.trusted"), letter case ignored.
//     An empty trusted domain trusts nothing. The host is the one after any user name
//     ("https://trusted@evil" has host evil).
// Used by PluginInit for the page, and by the upload for its destination address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Kel::Bidhaven::WebPagePlugin {

enum class OriginVerdict {
  Accepted,
  Refused,     // a well-formed absolute URL whose host is neither loopback nor trusted
  NotAbsolute  // not an absolute URL: `error` holds the parser's message
};

struct OriginDecision {
  OriginVerdict verdict = OriginVerdict::NotAbsolute;
  std::string error;
  bool accepted() const noexcept { return verdict == OriginVerdict::Accepted; }
};

// The message of a refused origin and of the origin gate.
inline constexpr std::string_view OriginRefusedMessage = "Unexpected exception loading plugin";

// On a host name as the URL parser gives it (IPv6 in brackets or without).
bool IsLoopbackHost(std::string_view host);
bool IsTrustedHost(std::string_view host, std::string_view trustedDomain);

// The whole rule on a location text.
OriginDecision CheckOrigin(std::string_view location, std::string_view trustedDomain);

}  // namespace Kel::Bidhaven::WebPagePlugin
