// Which pages may use the helper component, and where uploads may go: the origin rule, as pure
// functions. The helper's PluginInit, the upload's destination and each of its redirect hops,
// and npgate's address gate all parse and classify addresses here.
//
// Parsing (`ParseLocation`): an absolute URL of any scheme, by libcurl's URL parser (on
// Windows a small parser of our own, origin/windows/UrlParser.cpp). Spaces,
// control characters and non-ASCII letters are percent-encoded first, as a browser does with
// what it is given, so "file:///home/v/My Tenders/x.html" and its encoded form mean the same
// page. A file: URL is split here, since the parser knows only this machine's paths: its
// host is what stands between "//" and the next '/', and its path may be a drive-letter path
// ("file:///C:/tenders/page.html").
//
// Classification (`ClassifyOrigin`), by parsed scheme, host and port, under an OriginPolicy
// (the helper's settings TrustedDomain and LoopbackPorts):
//   - Loopback: an http or https URL on a loopback host whose effective port (as written,
//     else 80 or 443) is one of the policy's loopback ports, or a file: URL that names no
//     host or "localhost" (a page opened from the local disk). A loopback host is "localhost"
//     in any letter case, or "loopback" when the machine's hosts file maps that name to a
//     loopback address (it is no reserved name: without such a line it is looked up in DNS);
//     an IPv4 address whose first octet is 127 (in any form the parser normalises, e.g.
//     127.1); the IPv6 address ::1. Any program on the machine can serve pages on loopback,
//     and a site can send the vendor's tab there, so only the ports the administrator lists
//     count (none by default); other schemes on loopback (ws, ftp) are Neither. Other URLs
//     without a host (about:blank, data:, javascript:) are Neither: any site could open such
//     a frame.
//   - Trusted: an https URL whose host is the trusted domain itself or a subdomain of it
//     ("x.trusted"), letter case ignored. Plain http or ws is Neither: anyone on the network
//     path could rewrite such a page. An empty trusted domain trusts nothing.
//   - Neither: anything else. The host is the one after any user name ("https://trusted@evil"
//     has host evil).
// A location is accepted (`CheckOrigin`) when it is Loopback or Trusted.
//
// Upload destinations (`UploadDestinationAllowed`): the page's own origin (same scheme, host
// and effective port; only for an accepted http or https page) or an https URL on the trusted
// domain. Redirect hops are judged the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Kel::Bidhaven::WebPagePlugin {

enum class OriginVerdict {
  Accepted,
  Refused,     // a well-formed absolute URL whose origin is neither loopback nor trusted
  NotAbsolute  // not an absolute URL: `error` holds the parser's message
};

enum class OriginClass { Loopback, Trusted, Neither };

// What the helper's settings say about pages.
struct OriginPolicy {
  std::string trustedDomain;                  // empty: no site is trusted
  std::vector<std::uint16_t> loopbackPorts;  // loopback http(s) pages only on these ports
};

struct OriginDecision {
  OriginVerdict verdict = OriginVerdict::NotAbsolute;
  std::string error;
  OriginClass origin = OriginClass::Neither;
  // Refused only because its loopback port is not listed: that port (for the administrator's log).
  std::uint16_t unlistedLoopbackPort = 0;
  bool accepted() const noexcept { return verdict == OriginVerdict::Accepted; }
};

// An absolute URL taken apart. Scheme and host in lower case, IPv6 hosts without brackets;
// the port as written, or else the scheme's default (http 80, https 443, others none).
struct ParsedLocation {
  std::string scheme;
  std::string host;
  std::string port;
  bool portWritten = false;
  bool hasUserInfo = false;  // a user name or password before the host
  std::string path;          // percent-encoded, as a browser reports it
};

// The message of a refused origin and of the origin gate.
inline constexpr std::string_view OriginRefusedMessage = "Unexpected exception loading plugin";

// False, with the parser's message in `error`, when text is no absolute URL.
bool ParseLocation(std::string_view text, ParsedLocation& out, std::string& error);

// On a host name as the URL parser gives it (IPv6 in brackets or without).
bool IsLoopbackHost(std::string_view host);
bool IsTrustedHost(std::string_view host, std::string_view trustedDomain);

// The port a browser connects to: as written, else the scheme's default; 0 when there is none.
std::uint16_t EffectivePort(const ParsedLocation& location);

OriginClass ClassifyOrigin(const ParsedLocation& location, const OriginPolicy& policy);

// The whole rule on a location text.
OriginDecision CheckOrigin(std::string_view location, const OriginPolicy& policy);

// Same scheme, host and effective port, both http or https.
bool SameWebOrigin(const ParsedLocation& a, const ParsedLocation& b);

// Whether an upload from `page` may go to `destination` (and each redirect hop likewise).
bool UploadDestinationAllowed(const ParsedLocation& page, const ParsedLocation& destination,
                              const OriginPolicy& policy);

}  // namespace Kel::Bidhaven::WebPagePlugin
