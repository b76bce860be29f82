/*
 * Decides from a page's location whether the page may use the component, and where it may upload
 * to. CheckOrigin parses the text, sorts it into loopback, the policy's domain or neither, and
 * turns that class into a verdict. UploadDestinationAllowed applies the same classes to the page
 * and compares it with the destination. "file:" locations are split here and other URLs go to
 * detail::ParseAbsoluteUrl, but both fill the same ParsedLocation. No state is kept between calls,
 * though the name "loopback" is looked up in the hosts file each time.
 */
#include "WebPagePlugin/origin/OriginRule.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "WebPagePlugin/origin/UrlParser.h"
#include "platform/win/text.h"

namespace Kel::Bidhaven::WebPagePlugin {

namespace {

using detail::lowerAscii;
using detail::lowerText;
using detail::withoutBrackets;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal sizes are also what makes b[i] valid in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// What the resolver would answer for `name` from the hosts file: the first line that lists it
// decides. The machine root's copy, so that a private test machine has its own.
bool hostsFileMapsToLoopback(std::string_view name) {
  // A hosts file that cannot be opened yields no lines, so the answer is false.
  std::ifstream in(detail::HostsFile());
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string address, alias;
    if (!(fields >> address)) continue;
    while (fields >> alias)
      if (equalsIgnoringCase(alias, name)) return detail::IsLoopbackAddress(address);
  }
  return false;
}

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

// "file:" URLs: "file://host/path", "file:///path", "file:/path".
void splitFileUrl(std::string_view rest, ParsedLocation& out) {
  // rest is what follows "file:". "//host/a?x" gives host "host" and path "/a"; "///a" and "/a"
  // both give an empty host and path "/a".
  out.scheme = "file";
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last '@' ends the user part, so "a@b@host" gives "host".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      out.hasUserInfo = true;
      authority.remove_prefix(at + 1);
    }
    out.host = lowerText(withoutBrackets(authority));
  }
  out.path = std::string(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace

bool ParseLocation(std::string_view text, ParsedLocation& out, std::string& error) {
  // Clears leftovers from an earlier use; splitFileUrl sets the host only when "//" is present.
  out = {};
  if (text.find('\0') != std::string_view::npos) {
    error = "Invalid URI: the location holds a NUL character";
    return false;
  }
  // Encoding comes before the scheme is examined, so both branches work on the same encoded text.
  const std::string encoded = platform::percentEncodeUnsafe(text);
  if (startsWithIgnoringCase(encoded, "file:")) {
    splitFileUrl(std::string_view(encoded).substr(5), out);
    return true;
  }
  return detail::ParseAbsoluteUrl(encoded, out, error);
}

bool IsLoopbackHost(std::string_view host) {
  if (equalsIgnoringCase(host, "localhost")) return true;
  // This is the one name looked up in the hosts file; it counts only if the entry there maps it to
  // a loopback address.
  if (equalsIgnoringCase(host, "loopback")) return hostsFileMapsToLoopback("loopback");
  const std::string text = withoutBrackets(host);
  if (text.find('\0') != std::string::npos) return false;
  return detail::IsLoopbackAddress(text);
}

bool IsTrustedHost(std::string_view host, std::string_view trustedDomain) {
  if (trustedDomain.empty() || host.empty()) return false;
  if (equalsIgnoringCase(host, trustedDomain)) return true;
  return host.size() > trustedDomain.size() + 1 && host[host.size() - trustedDomain.size() - 1] == '.' &&
         equalsIgnoringCase(host.substr(host.size() - trustedDomain.size()), trustedDomain);
}

std::uint16_t EffectivePort(const ParsedLocation& location) {
  const std::string& p = location.port;
  // 0 means no usable port. At most five digits reach stoul, so it cannot throw; "65536" passes
  // this test and is turned down by the range check below.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return 0;
  const unsigned long n = std::stoul(p);
  return n <= 65535 ? static_cast<std::uint16_t>(n) : 0;
}

namespace {
bool isWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

bool listed(const OriginPolicy& policy, std::uint16_t port) {
  // Port 0 is refused even if the policy lists it, since it stands for a missing or malformed
  // port.
  return port != 0 && std::find(policy.loopbackPorts.begin(), policy.loopbackPorts.end(), port) !=
                          policy.loopbackPorts.end();
}
}  // namespace

OriginClass ClassifyOrigin(const ParsedLocation& location, const OriginPolicy& policy) {
  if (location.scheme == "file")
    return location.host.empty() || location.host == "localhost" ? OriginClass::Loopback : OriginClass::Neither;
  if (location.host.empty()) return OriginClass::Neither;
  // A loopback host on an unlisted port is not rejected here but goes on to the domain test below.
  if (isWebScheme(location.scheme) && IsLoopbackHost(location.host) && listed(policy, EffectivePort(location)))
    return OriginClass::Loopback;
  if (location.scheme == "https" && IsTrustedHost(location.host, policy.trustedDomain)) return OriginClass::Trusted;
  return OriginClass::Neither;
}

OriginDecision CheckOrigin(std::string_view location, const OriginPolicy& policy) {
  OriginDecision d;
  ParsedLocation parsed;
  // On a parse failure the result carries the error text, and its other fields keep their
  // defaults.
  if (!ParseLocation(location, parsed, d.error)) return d;
  d.origin = ClassifyOrigin(parsed, policy);
  d.verdict = d.origin == OriginClass::Neither ? OriginVerdict::Refused : OriginVerdict::Accepted;
  // Tells the caller which port kept a loopback page from being accepted; it is 0 when the
  // location had no usable port.
  if (d.origin == OriginClass::Neither && isWebScheme(parsed.scheme) && IsLoopbackHost(parsed.host))
    d.unlistedLoopbackPort = EffectivePort(parsed);
  return d;
}

bool SameWebOrigin(const ParsedLocation& a, const ParsedLocation& b) {
  // Without the test for 0, two locations lacking a usable port would count as having the same
  // one.
  return isWebScheme(a.scheme) && a.scheme == b.scheme && !a.host.empty() && a.host == b.host &&
         EffectivePort(a) != 0 && EffectivePort(a) == EffectivePort(b);
}

bool UploadDestinationAllowed(const ParsedLocation& page, const ParsedLocation& destination,
                              const OriginPolicy& policy) {
  if (destination.scheme == "https" && IsTrustedHost(destination.host, policy.trustedDomain)) return true;
  // A "file:" page can be classed as loopback, yet SameWebOrigin accepts only http and https, so
  // such a page can upload only by way of the domain rule above.
  return ClassifyOrigin(page, policy) != OriginClass::Neither && SameWebOrigin(page, destination);
}

}  // namespace Kel::Bidhaven::WebPagePlugin
