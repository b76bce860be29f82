// AllowedLocationPrefixes: the page addresses for which the plug-in starts at all.
//
// Setting file "npgate.config", UTF-8 text, one prefix per line in the order they are tried;
// blank lines and lines starting with '#' are skipped, spaces around a prefix are dropped.
// It is read at every NPP_New from the first of:
//   1. the machine's settings folder (platform::machineConfigDir(), "/etc/bidhaven", moved
//      under BIDHAVEN_ROOT with the rest of the machine), an administrator's override;
//   2. the folder that holds the plug-in library (the installed file);
// and when neither exists, the built-in defaults below. A file that lists nothing allows
// nothing; an unreadable file allows nothing.
//
// Matching: the address must begin with the prefix, byte for byte (letter case counts). When
// the prefix ends with a host name or address ("scheme://host", nothing after the host), the
// address must end right there or go on with ':', '/', '?' or '#', so "http://127.0.0.1"
// never admits "http://127.0.0.1.evil.example".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace npgate {

inline constexpr const char* kSettingsFileName = "npgate.config";

// Defaults: the tender site over https, the HTTP loopback address, local files.
std::vector<std::string> defaultAllowedLocationPrefixes();

// Parses the setting file's text.
std::vector<std::string> parseAllowedLocationPrefixes(std::string_view text);

// The prefixes in force now (see above).
std::vector<std::string> loadAllowedLocationPrefixes();

bool locationAllowed(std::string_view location, const std::vector<std::string>& prefixes);

}  // namespace npgate
