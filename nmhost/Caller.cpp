/*
 * Extracts an extension id from the program's arguments and accepts it only when it equals an
 * entry of the given list exactly, so case and length count.
 */
#include "nmhost/Caller.h"

#include <algorithm>

#include "nmhost/ExtensionIds.h"

namespace nmhost {

const std::vector<std::string>& allowedCallers() {
  static const std::vector<std::string> ids = {kChromiumExtensionId, kGeckoExtensionId};
  return ids;
}

std::optional<std::string> callerId(const std::vector<std::string>& args) {
  static constexpr std::string_view kScheme = "chrome-extension://";
  if (args.size() == 1 && args[0].rfind(kScheme, 0) == 0) {
    std::string_view rest = std::string_view(args[0]).substr(kScheme.size());
    // The origin ends with exactly one slash after the id.
    if (rest.size() < 2 || rest.back() != '/' || rest.find('/') != rest.size() - 1) return std::nullopt;
    return std::string(rest.substr(0, rest.size() - 1));
  }
  if (args.size() == 2 && !args[1].empty()) return args[1];
  return std::nullopt;
}

bool callerAllowed(const std::vector<std::string>& args, const std::vector<std::string>& allowed) {
  auto id = callerId(args);
  return id && std::find(allowed.begin(), allowed.end(), *id) != allowed.end();
}

}  // namespace nmhost
