// Failures of the helper component and what a report of one carries.
//
// Operation bodies fail by throwing. HelperError is the component's own failure type: a message
// for the user, the component it was raised in (ErrorDetails.Source) and a trace text naming
// the place that raised it. The frame turns whatever was thrown into a Failure (message, type's
// full name, trace, source) at the edge of every script method, so a report never depends on
// where the exception came from.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Entities20/Entities.h"

namespace Kel::Bidhaven::WebPagePlugin {

// Where a failure was raised or a record written: the calling function's name only (without
// class or parameters). No file or line: traces and records reach pages and logs, which must
// not learn where the component was built. CallSite::Current() as a default argument names
// the caller (g++ and clang both evaluate the builtin at the call site; clang 14 with
// libstdc++ has no std::source_location).
struct CallSite {
  const char* function = "";
  static constexpr CallSite Current(const char* function = __builtin_FUNCTION()) noexcept {
    return CallSite{function};
  }
};

// The component name of failures raised by the helper component itself.
inline constexpr std::string_view ComponentName = "Kel.Bidhaven.WebPagePlugin";

class HelperError : public std::runtime_error {
 public:
  // Its trace names the script method it failed in (see Failure), else the raising function.
  explicit HelperError(const std::string& message, std::string source = std::string(ComponentName),
                       CallSite where = CallSite::Current());
  HelperError(const std::string& message, std::string source, std::string stackTrace);

  const std::string& Source() const noexcept { return source_; }
  // Empty unless given: the report names the method then.
  const std::string& StackTrace() const noexcept { return stackTrace_; }
  const std::string& Function() const noexcept { return function_; }

 private:
  std::string source_;
  std::string stackTrace_;
  std::string function_;
};

// A failure as it is logged and reported.
struct Failure {
  std::string Message;
  std::string TypeName;        // full name with '.' separators, e.g. Kel.Bidhaven.WebPagePlugin.HelperError
  Entities::Text StackTrace;   // null when nothing is known of the place
  Entities::Text Source;       // null when the raising component is unknown

  // A HelperError keeps its own source, and its trace when it was given one; otherwise its
  // trace names `method` (or, without one, the function that raised it). Anything else was raised inside this
  // component while running `method` (a script method's name): its source is ComponentName
  // and its trace names that method.
  static Failure FromException(std::exception_ptr error, std::string_view method = {});
  // The exception in flight; call only inside a catch block.
  static Failure FromCurrentException(std::string_view method = {});
  // A failure of this component with the given message, raised in `method`.
  static Failure Make(std::string message, std::string_view method = {});
};

}  // namespace Kel::Bidhaven::WebPagePlugin
