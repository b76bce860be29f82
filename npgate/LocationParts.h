// An address taken apart for the prefix match: scheme, host, port and whether it carries a
// user name. The origin rule's parser (WebPagePlugin/origin), so the plug-in and the helper
// take addresses apart alike.
#pragma once

#include <string_view>

#include "WebPagePlugin/origin/OriginRule.h"

namespace npgate {

namespace origin = Kel::Bidhaven::WebPagePlugin;

// False when text is no absolute URL.
bool parseLocationParts(std::string_view text, origin::ParsedLocation& out);

}  // namespace npgate
