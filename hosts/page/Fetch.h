// Loading: a page or script address fetched over http(s) with libcurl, or read from a file.
#pragma once

#include <string>

namespace hosts {

struct Fetched {
  bool ok = false;
  std::string url;    // the address after redirects (file: addresses as given)
  std::string body;
  std::string error;  // why not ok
};

// A file path, a file:// URL or an http(s):// URL (redirects followed; `caFile`, when not
// empty, is the CA bundle for https). Other schemes are refused.
Fetched fetch(const std::string& address, const std::string& caFile);

}  // namespace hosts
