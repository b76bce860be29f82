// The outcome of an upload as a page callback receives it (written as JSON, never read).
#pragma once

#include <variant>

#include "Entities20/Entities.h"

namespace Kel::Bidhaven::WebPagePlugin {

struct ErrorDetails {
  Entities::Text Message;
  Entities::Text StackTrace;  // null when no failing operation raised the error
  Entities::Text Source;      // component that raised it; null in the same case
  bool operator==(const ErrorDetails&) const = default;
};

// success is false exactly when data holds an ErrorDetails; on success data is the
// uploaded approval's Id.
struct CallbackResult {
  bool success = false;
  std::variant<Entities::Text, ErrorDetails> data;
  bool operator==(const CallbackResult&) const = default;
};

}  // namespace Kel::Bidhaven::WebPagePlugin
