#include "nmhost/Pages.h"

#include <algorithm>
#include <optional>

#include "nmhost/ExtensionIds.h"

namespace nmhost {

namespace {

struct Parts {
  std::string_view scheme, host, port, path;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

// scheme://authority/path... ; nothing for anything else or an authority with user info.
std::optional<Parts> split(std::string_view a) {
  const size_t colon = a.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Parts p;
  p.scheme = a.substr(0, colon);
  const size_t start = colon + 3;
  size_t end = a.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = a.size();
  std::string_view authority = a.substr(start, end - start);
  if (authority.find('@') != std::string_view::npos || authority.find('\\') != std::string_view::npos) return std::nullopt;
  const size_t bracket = authority.rfind(']');
  const size_t portColon = authority.rfind(':');
  if (portColon != std::string_view::npos && (bracket == std::string_view::npos || portColon > bracket)) {
    p.host = authority.substr(0, portColon);
    p.port = authority.substr(portColon + 1);
  } else {
    p.host = authority;
  }
  // No path before a query ("http://h?q") is the root path, as browsers write it.
  p.path = end < a.size() && a[end] == '/' ? a.substr(end) : std::string_view("/");
  return p;
}

// '*' matches any run; everything else itself.
bool glob(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::vector<std::string> builtInPagePatterns() {
  return {std::begin(kPagePatterns), std::end(kPagePatterns)};
}

std::vector<std::string> parsePagePatterns(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    out.emplace_back(line);
  }
  return out;
}

bool patternMatches(std::string_view pattern, std::string_view address) {
  const auto p = split(pattern);
  const auto a = split(address);
  if (!p || !a || p->host.empty() || a->host.empty()) return false;
  const std::string scheme = lower(a->scheme);
  if (p->scheme == "*" ? scheme != "http" && scheme != "https" : lower(p->scheme) != scheme) return false;
  const std::string host = lower(a->host), want = lower(p->host);
  if (want != "*") {
    if (want.starts_with("*.")) {
      const std::string_view domain = std::string_view(want).substr(2);
      if (host != domain && !(host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.'))
        return false;
    } else if (host != want) {
      return false;
    }
  }
  if (!p->port.empty() && p->port != "*" && p->port != a->port) return false;
  return glob(p->path, a->path);
}

bool pageServed(std::string_view address, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return patternMatches(p, address); });
}

}  // namespace nmhost
