/*
 * Builds the component's exceptions and turns whatever was thrown into a Failure record.
 * FromCurrentException passes the exception in flight to FromException, which rethrows it and lets
 * the catch clauses sort it by type; Make fills the same four fields with no exception involved.
 * Both take their trace text from one file-local helper, so their traces read alike.
 */
#include "WebPagePlugin/HelperError.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace Kel::Bidhaven::WebPagePlugin {

namespace {

std::string traceOfMethod(std::string_view method) {
  return "   at Kel.Bidhaven.WebPagePlugin.BidhavenHelper." + std::string(method.empty() ? "<unknown>" : method);
}

// "Kel::Bidhaven::WebPagePlugin::HelperError" -> "Kel.Bidhaven.WebPagePlugin.HelperError".
std::string dottedTypeName(const std::type_info& type) {
  int status = 0;
  // The ABI call allocates the name with malloc, hence the std::free deleter. If demangling fails,
  // the raw mangled name is reported.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : type.name();
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // Two colons become one dot and the extra ++i skips the second; a lone colon is copied, so
    // "A::B" gives "A.B".
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out += '.';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace

HelperError::HelperError(const std::string& message, std::string source, CallSite where)
    : std::runtime_error(message), source_(std::move(source)), function_(where.function) {}

HelperError::HelperError(const std::string& message, std::string source, std::string stackTrace)
    : std::runtime_error(message), source_(std::move(source)), stackTrace_(std::move(stackTrace)) {}

Failure Failure::FromException(std::exception_ptr error, std::string_view method) {
  Failure f;
  try {
    // Rethrowing a null pointer is undefined, so null skips the throw and falls through to the
    // shared trace and source below.
    if (error) std::rethrow_exception(error);
    f.Message = "Unknown failure";
    f.TypeName = "Kel.Bidhaven.WebPagePlugin.UnknownFailure";
  } catch (const HelperError& e) {
    f.Message = e.what();
    // typeid on this reference yields the dynamic type, so a class derived from HelperError
    // appears under its own name. This handler must stay ahead of the std::exception one, which
    // would also match.
    f.TypeName = dottedTypeName(typeid(e));
    if (!e.StackTrace().empty())
      f.StackTrace = e.StackTrace();
    else if (!method.empty())
      f.StackTrace = traceOfMethod(method);
    else if (!e.Function().empty())
      f.StackTrace = "   at " + e.Function();
    if (!e.Source().empty()) f.Source = e.Source();
    return f;
  } catch (const std::exception& e) {
    f.Message = e.what();
    f.TypeName = dottedTypeName(typeid(e));
  } catch (...) {
    f.Message = "Unknown failure";
    f.TypeName = "Kel.Bidhaven.WebPagePlugin.UnknownFailure";
  }
  f.StackTrace = traceOfMethod(method);
  f.Source = std::string(ComponentName);
  return f;
}

Failure Failure::FromCurrentException(std::string_view method) {
  return FromException(std::current_exception(), method);
}

Failure Failure::Make(std::string message, std::string_view method) {
  Failure f;
  f.Message = std::move(message);
  f.TypeName = "Kel.Bidhaven.WebPagePlugin.HelperError";
  f.StackTrace = traceOfMethod(method);
  f.Source = std::string(ComponentName);
  return f;
}

}  // namespace Kel::Bidhaven::WebPagePlugin
