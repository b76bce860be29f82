/*
 * Keeps the page's host object in the global interface table and calls its methods by name. The
 * constructor trades a handle for a cookie, Acquire trades the cookie for a pointer the calling
 * thread may use, and the static methods make their calls on such a pointer. Failed HRESULTs
 * become HelperError, except in Dispose, which must not throw.
 */
#include "WebPagePlugin/ReflectionPluginHost.h"

#include <array>

#include "WebPagePlugin/HelperError.h"
#include "platform/com/com.h"
#include "platform/com/latebind.h"

namespace Kel::Bidhaven::WebPagePlugin {

using platform::com::ComPtr;
using platform::com::UniqueVariant;

namespace {

ComPtr<IGlobalInterfaceTable> globalTable() {
  ComPtr<IGlobalInterfaceTable> git;
  const HRESULT hr = platform::com::getGlobalInterfaceTable(git.put());
  if (FAILED(hr)) throw HelperError("The global interface table is not available: " + platform::com::describeHResult(hr));
  return git;
}

// The method name goes into the message, so a report tells which of the host's methods failed.
void check(HRESULT hr, const char* method) {
  if (FAILED(hr)) {
    throw HelperError(std::string("The host's ") + method + " failed: " + platform::com::describeHResult(hr));
  }
}

}  // namespace

ReflectionPluginHost::ReflectionPluginHost(int32_t hostIUnknownPtr) {
  ComPtr<IUnknown> unknown;
  unknown.attach(platform::com::ObjectHandles::resolve(hostIUnknownPtr, true));
  if (!unknown) throw HelperError("The host object " + std::to_string(hostIUnknownPtr) + " does not exist");
  ComPtr<IDispatch> host;
  const HRESULT qi = unknown->QueryInterface(IID_IDispatch, host.put_void());
  if (FAILED(qi)) throw HelperError("The host object is not scriptable: " + platform::com::describeHResult(qi));
  // The table holds its own reference, so the local pointers can release theirs on return; from
  // then on the cookie is the only way back to the object.
  const HRESULT hr = globalTable()->RegisterInterfaceInGlobal(host.get(), IID_IDispatch, &cookie_);
  if (FAILED(hr)) {
    cookie_ = 0;
    throw HelperError("The host object cannot be shared with other threads: " + platform::com::describeHResult(hr));
  }
}

ReflectionPluginHost::~ReflectionPluginHost() { Dispose(); }

ComPtr<IDispatch> ReflectionPluginHost::Acquire() const {
  if (cookie_ == 0) throw HelperError("The host object has been released");
  ComPtr<IDispatch> host;
  // The pointer suits the calling thread only. Another thread must call Acquire itself rather than
  // borrow this one.
  const HRESULT hr = globalTable()->GetInterfaceFromGlobal(cookie_, IID_IDispatch, host.put_void());
  if (FAILED(hr)) throw HelperError("The host object is not reachable: " + platform::com::describeHResult(hr));
  return host;
}

void ReflectionPluginHost::Dispose() noexcept {
  // Lets the destructor follow an explicit Dispose without revoking the same cookie twice.
  if (cookie_ == 0) return;
  ComPtr<IGlobalInterfaceTable> git;
  if (SUCCEEDED(platform::com::getGlobalInterfaceTable(git.put()))) git->RevokeInterfaceFromGlobal(cookie_);
  // Cleared even when the table could not be reached, so Acquire refuses from here on in either
  // case.
  cookie_ = 0;
}

Entities::Text ReflectionPluginHost::GetLocation(IDispatch* host) {
  UniqueVariant result;
  check(platform::com::invokeByName(host, OLESTR("GetLocation"), {}, result.addressof()), "GetLocation");
  // No value from the host gives a null Text, which stays distinct from an empty string.
  if (result.vt == VT_EMPTY || result.vt == VT_NULL) return std::nullopt;
  if (result.vt != VT_BSTR) {
    // Converting in place is allowed: source and destination may be the same VARIANT.
    check(VariantChangeType(result.addressof(), result.addressof(), 0, VT_BSTR), "GetLocation");
  }
  return platform::com::toUtf8(platform::com::bstrView(result.bstrVal));
}

void ReflectionPluginHost::ExecuteScript(IDispatch* host, const std::string& javaScript) {
  // release() hands the string to a plain VARIANT, which has no destructor, so it has to be
  // cleared by hand after the call.
  std::array<VARIANT, 1> args{UniqueVariant::fromString(platform::com::toUtf16(javaScript)).release()};
  const HRESULT hr = platform::com::invokeByName(host, OLESTR("ExecuteScript"), args, nullptr);
  VariantClear(&args[0]);
  // Checked only after the clear; throwing before it would leak the argument.
  check(hr, "ExecuteScript");
}

void ReflectionPluginHost::RaiseEvent(IDispatch* host, const std::string& eventName, const std::string& jsonParamObject) {
  // Last argument first.
  std::array<VARIANT, 2> args{UniqueVariant::fromString(platform::com::toUtf16(jsonParamObject)).release(),
                              UniqueVariant::fromString(platform::com::toUtf16(eventName)).release()};
  const HRESULT hr = platform::com::invokeByName(host, OLESTR("RaiseEvent"), args, nullptr);
  // Both arguments are freed before check can throw.
  for (auto& a : args) VariantClear(&a);
  check(hr, "RaiseEvent");
}

uint32_t ReflectionPluginHost::GetWindowHandle(IDispatch* host) {
  UniqueVariant result;
  check(platform::com::invokeByName(host, OLESTR("GetWindowHandle"), {}, result.addressof()), "GetWindowHandle");
  // The host may answer with another numeric type, and ulVal is valid to read only once the
  // variant is VT_UI4. A value that cannot be converted throws.
  check(VariantChangeType(result.addressof(), result.addressof(), 0, VT_UI4), "GetWindowHandle");
  return result.ulVal;
}

}  // namespace Kel::Bidhaven::WebPagePlugin
