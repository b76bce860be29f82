// An address taken apart for the prefix match: scheme, host, port and whether it carries a
// user name. The origin rule's parser where the helper's libraries are at hand (Linux); on
// Windows a small parser of the plug-in's own (windows/LocationParts.cpp), so the plug-in
// needs no URL library there.
#pragma once

#include <string_view>

#include "WebPagePlugin/origin/OriginRule.h"

namespace npgate {

namespace origin = Kel::Bidhaven::WebPagePlugin;

// False when text is no absolute URL.
bool parseLocationParts(std::string_view text, origin::ParsedLocation& out);

}  // namespace npgate
