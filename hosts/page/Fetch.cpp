// Loading: a page or script address fetched over http(s) with libcurl, or read from a file.
#include "hosts/page/Fetch.h"

#include <curl/curl.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "hosts/PageCore.h"
#include "platform/win/text.h"

namespace hosts {

namespace {

// Turns an address into a Fetched record: fetch picks the route by prefix, so http and https go
// through libcurl, file: addresses and plain paths through a file stream, and other schemes come
// back as an error. Failure is reported through ok and error, and url carries the address the
// result is known by afterwards. Prefixes must be given in lower case, since only the address side
// is lowered before the comparison.
bool startsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// libcurl hands the body over in pieces; returning less than it offered would make it abort the
// transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

Fetched fetchHttp(const std::string& url, const std::string& caFile) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Fetched f;
  CURL* curl = curl_easy_init();
  if (!curl) {
    f.error = "cannot start an HTTP client";
    return f;
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so a server cannot send the fetch to a file:
  // address.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL belongs to the handle, so it is copied before the cleanup below.
  f.url = effective ? effective : url;
  if (rc != CURLE_OK) {
    f.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  } else if (status >= 400) {
    // libcurl counts a 404 as a completed transfer, so the status is tested apart; body may then
    // hold the server's error page.
    f.error = "HTTP status " + std::to_string(status);
  } else {
    f.ok = true;
  }
  curl_easy_cleanup(curl);
  return f;
}

Fetched fetchFile(const std::string& path, const std::string& url) {
  Fetched f;
  f.url = url;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    f.error = "cannot open " + path;
    return f;
  }
  std::ostringstream s;
  s << in.rdbuf();
  f.body = s.str();
  f.ok = true;
  return f;
}

}  // namespace

Fetched fetch(const std::string& address, const std::string& caFile) {
  if (startsWithNoCase(address, "http://") || startsWithNoCase(address, "https://"))
    return fetchHttp(platform::percentEncodeUnsafe(address), caFile);
  if (startsWithNoCase(address, "file://")) {
    // A host in a file: address (a file server's name) is kept in the location; the file
    // itself is read from the local path, decoded as a browser decodes it.
    std::string path = address.substr(7);
    path = path.substr(0, path.find_first_of("?#"));
    if (!path.empty() && path[0] != '/') {
      size_t slash = path.find('/');
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    return fetchFile(platform::percentDecode(path), address);
  }
  Url other;
  // A one-letter scheme is taken for a drive letter: c:/a.html has protocol "c:", two characters,
  // and falls through to fetchFile.
  if (parseUrl(address, other) && other.protocol.size() > 2) {
    Fetched f;
    f.error = "unsupported address " + address;
    return f;
  }
  return fetchFile(address, fileUrl(address));
}

}  // namespace hosts
