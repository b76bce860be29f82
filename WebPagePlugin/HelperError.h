// Failures of the helper component and what a report of one carries.
//
// Operation bodies fail by throwing. HelperError is the component's own failure type: a message
// for the user, the component it was raised in (ErrorDetails.Source) and a trace text naming
// the place that raised it. The frame turns whatever was thrown into a Failure (message, type's
// full name, trace, source) at the edge of every script method, so a report never depends on
// where the exception came from.
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Entities20/Entities.h"

namespace Kel::Bidhaven::WebPagePlugin {

// The component name of failures raised by the helper component itself.
inline constexpr std::string_view ComponentName = "Kel.Bidhaven.WebPagePlugin";

class HelperError : public std::runtime_error {
 public:
  // The trace names the function, file and line that raised the failure.
  explicit HelperError(const std::string& message, std::string source = std::string(ComponentName),
                       std::source_location where = std::source_location::current());
  HelperError(const std::string& message, std::string source, std::string stackTrace);

  const std::string& Source() const noexcept { return source_; }
  const std::string& StackTrace() const noexcept { return stackTrace_; }

 private:
  std::string source_;
  std::string stackTrace_;
};

// A failure as it is logged and reported.
struct Failure {
  std::string Message;
  std::string TypeName;        // full name with '.' separators, e.g. Kel.Bidhaven.WebPagePlugin.HelperError
  Entities::Text StackTrace;   // null when nothing is known of the place
  Entities::Text Source;       // null when the raising component is unknown

  // A HelperError keeps its own source and trace. Anything else was raised inside this
  // component while running `method` (a script method's name): its source is ComponentName
  // and its trace names that method.
  static Failure FromException(std::exception_ptr error, std::string_view method = {});
  // The exception in flight; call only inside a catch block.
  static Failure FromCurrentException(std::string_view method = {});
  // A failure of this component with the given message, raised in `method`.
  static Failure Make(std::string message, std::string_view method = {});
};

}  // namespace Kel::Bidhaven::WebPagePlugin
