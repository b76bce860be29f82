// Plug-in discovery as Netscape-API browsers do it on Windows (see hosts/NpapiBrowser.h).
#pragma once

#include <string>
#include <vector>

namespace hosts::npapi {

struct PluginRegistration {
  std::string path;
  std::vector<std::string> mimeTypes;
};

// The plug-ins registered for this user and machine, in search order.
std::vector<PluginRegistration> findPlugins();

}  // namespace hosts::npapi
