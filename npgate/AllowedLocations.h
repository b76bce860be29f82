// AllowedLocationPrefixes: the page addresses for which the plug-in starts at all.
//
// Setting file "npgate.config" in the machine's settings folder /etc/bidhaven (the deployment's
// copy, kept across repairs and upgrades), or when none is there the default installed beside
// the plug-in library (both under the machine root when BIDHAVEN_ROOT is set, so each test
// machine has its own), UTF-8 text: one prefix per
// line in the order they are tried; blank lines and lines starting with '#' are skipped,
// spaces around a prefix are dropped. It is read at every NPP_New, so no page can change it
// and an edit applies to the next page. No file: the built-in defaults below. A file that
// lists nothing, or that cannot be read, allows nothing.
//
// Matching: the address must begin with the prefix, byte for byte (letter case counts). When
// the prefix ends with a host name or address ("scheme://host", nothing after the host), the
// address must end right there or go on with ':', '/', '?' or '#', so "http://127.0.0.1"
// never admits "http://127.0.0.1.evil.example".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace npgate {

inline constexpr const char* kSettingsFileName = "npgate.config";

// Defaults: the tender site over https, the HTTP loopback address, local files.
std::vector<std::string> defaultAllowedLocationPrefixes();

// Parses the setting file's text.
std::vector<std::string> parseAllowedLocationPrefixes(std::string_view text);

// Where the setting file is looked for.
std::filesystem::path settingsFilePath();
// The prefixes in force now (see above).
std::vector<std::string> loadAllowedLocationPrefixes();

bool locationAllowed(std::string_view location, const std::vector<std::string>& prefixes);

}  // namespace npgate
