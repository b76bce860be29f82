// The pages the host serves: the addresses the extension's content scripts are injected into
// (their match patterns, taken from webextension/manifest.json when the host is built), and
// those a deployment adds in the setting file "nmhost.config" (see nmhost.cpp). The address a
// request carries comes from whoever holds the extension's id; a second extension with the
// same key would have that id, so an address the extension itself would never serve is refused.
//
// Patterns are the browsers' match patterns: "<scheme>://<host>/<path>", scheme "*" for http
// and https, host "*" or "*.<domain>" (the domain and its subdomains) or one host; a port,
// when written, must be the address's; the path is a glob ('*' any run) over the address's
// path and query. An address with a user name or password matches nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nmhost {

// The content scripts' patterns of the extension this host was built with.
std::vector<std::string> builtInPagePatterns();
// Patterns from a setting file's text: one a line; blank lines and '#' lines skipped.
std::vector<std::string> parsePagePatterns(std::string_view text);

bool patternMatches(std::string_view pattern, std::string_view address);
bool pageServed(std::string_view address, const std::vector<std::string>& patterns);

}  // namespace nmhost
