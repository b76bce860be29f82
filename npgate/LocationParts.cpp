#include "npgate/LocationParts.h"

#include <string>

namespace npgate {

bool parseLocationParts(std::string_view text, origin::ParsedLocation& out) {
  std::string error;
  return origin::ParseLocation(text, out, error);
}

}  // namespace npgate
