// The origin rule's URL parser and address check where libcurl is at hand (Linux).
#include "WebPagePlugin/origin/UrlParser.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "platform/win/locations.h"

namespace Kel::Bidhaven::WebPagePlugin::detail {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  return raw ? std::string(raw) : std::string();
}

}  // namespace

bool ParseAbsoluteUrl(const std::string& encoded, ParsedLocation& out, std::string& error) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) {
    error = "Out of memory";
    return false;
  }
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    error = std::string("Invalid URI: ") + curl_url_strerror(rc);
    return false;
  }
  out.scheme = lowerText(part(url.get(), CURLUPART_SCHEME));
  if (out.scheme.empty()) {
    error = "Invalid URI: no scheme";
    return false;
  }
  out.host = lowerText(withoutBrackets(part(url.get(), CURLUPART_HOST)));
  out.portWritten = !part(url.get(), CURLUPART_PORT).empty();
  out.port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.hasUserInfo = !part(url.get(), CURLUPART_USER).empty() || !part(url.get(), CURLUPART_PASSWORD).empty();
  out.path = part(url.get(), CURLUPART_PATH);
  return true;
}

bool IsLoopbackAddress(const std::string& text) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6, loopback, sizeof loopback) == 0;
  }
  return false;
}

std::filesystem::path HostsFile() { return platform::rooted("/etc/hosts"); }

}  // namespace Kel::Bidhaven::WebPagePlugin::detail
