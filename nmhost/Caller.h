// Which extension started this host. The browsers start it only for the extensions its
// manifest names; the host checks again, so that a copy of the manifest naming another
// extension gets nothing.
//   Chromium: one argument, the caller's origin "chrome-extension://<id>/".
//   Firefox:  two arguments, the manifest's path and the extension's id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nmhost {

// The extension ids allowed to start the host: the same ones its manifests list.
const std::vector<std::string>& allowedCallers();

// The caller's id from the arguments after the program name; nothing when they match neither
// browser's form.
std::optional<std::string> callerId(const std::vector<std::string>& args);

bool callerAllowed(const std::vector<std::string>& args, const std::vector<std::string>& allowed = allowedCallers());

}  // namespace nmhost
