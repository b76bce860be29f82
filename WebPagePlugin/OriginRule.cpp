/*
 * Decides whether a page's location may use the helper. CheckOrigin lets libcurl split the URL,
 * then accepts a loopback host, the trusted domain or a subdomain of it, and a file URL without a
 * host; other parsed locations are refused. A location that cannot be parsed gets an error text
 * instead of a verdict. With an empty trustedDomain, as SelectCertificate passes, only the
 * loopback and file cases can be accepted.
 */
#include "WebPagePlugin/OriginRule.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>

namespace Kel::Bidhaven::WebPagePlugin {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (equalsIgnoringCase(host, "localhost") || equalsIgnoringCase(host, "loopback")) return true;
  std::string text(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // inet_pton reads a C string and would stop at an embedded NUL, judging only the part before it.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6, loopback, sizeof loopback) == 0;
  }
  return false;
}

bool IsTrustedHost(std::string_view host, std::string_view trustedDomain) {
  if (trustedDomain.empty() || host.empty()) return false;
  if (equalsIgnoringCase(host, trustedDomain)) return true;
  // The dot before the suffix keeps lookalikes out. For "bids.example.org" and "example.org" the
  // sizes are 16 and 11 and host[4] is '.', so the tails are compared; "badexample.org" has 'd' at
  // host[2] and is refused.
  return host.size() > trustedDomain.size() + 1 && host[host.size() - trustedDomain.size() - 1] == '.' &&
         equalsIgnoringCase(host.substr(host.size() - trustedDomain.size()), trustedDomain);
}

OriginDecision CheckOrigin(std::string_view location, std::string_view trustedDomain) {
  OriginDecision d;
  if (location.find('\0') != std::string_view::npos) {
    d.error = "The location is not a valid URL";
    return d;
  }
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) {
    d.error = "Out of memory";
    return d;
  }
  const std::string text(location);
  // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl does not support parse, so they reach the host
  // check below rather than fail here. No scheme is guessed: "example.org/x" is an error.
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    d.error = std::string("Invalid URI: ") + curl_url_strerror(rc);
    return d;
  }
  char* rawScheme = nullptr;
  char* rawHost = nullptr;
  const CURLUcode schemeRc = curl_url_get(url.get(), CURLUPART_SCHEME, &rawScheme, 0);
  const CURLUcode hostRc = curl_url_get(url.get(), CURLUPART_HOST, &rawHost, 0);
  // Both strings are owned before schemeRc is tested, so the early return frees them too.
  std::unique_ptr<char, CurlFree> scheme(rawScheme), host(rawHost);
  if (schemeRc != CURLUE_OK) {
    d.error = std::string("Invalid URI: ") + curl_url_strerror(schemeRc);
    return d;
  }
  const bool isFile = equalsIgnoringCase(scheme.get(), "file");
  const std::string_view hostText = (hostRc == CURLUE_OK && host) ? std::string_view(host.get()) : std::string_view();
  if (hostText.empty()) {
    d.verdict = isFile ? OriginVerdict::Accepted : OriginVerdict::Refused;
  } else if (IsLoopbackHost(hostText) || IsTrustedHost(hostText, trustedDomain)) {
    d.verdict = OriginVerdict::Accepted;
  } else {
    d.verdict = OriginVerdict::Refused;
  }
  return d;
}

}  // namespace Kel::Bidhaven::WebPagePlugin
