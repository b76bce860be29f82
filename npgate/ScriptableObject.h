// ScriptableObject: the plug-in element's scripting interface in the page. It answers
// CreatePluginDisp itself and passes every other method call to the helper component's
// IDispatch, converting the browser's values to VARIANTs and back. All conversion between
// browser values and COM values of this plug-in is in ScriptableObject.cpp.
//
// Conversions:
//   to the helper (argument i of n lands in slot n-1-i, so the last is slot 0):
//     boolean -> VT_BOOL (VARIANT_TRUE / 0), int32 -> VT_I4, double -> VT_R8,
//     string -> VT_BSTR (UTF-8 by its stated length, cut at the first NUL; "" gives an empty,
//     non-null BSTR), void/null/object -> VT_EMPTY with the diagnostic
//     "Unexpected NPVariantType".
//   back to the page: VT_EMPTY -> void, VT_R4/VT_R8 -> double, VT_BSTR -> string (up to its
//     first NUL), VT_BOOL -> boolean, VT_INT -> int32; anything else (VT_I4 and VT_NULL
//     among them) -> void with the diagnostic "Unexpected CComVariant type".
// At most ten arguments: a call with more is refused (invoke false) before anything is
// converted. Diagnostics go to the debug output only (OutputDebugStringA).
//
// Lifetime: the browser frees the object when the page's last reference goes (deallocate
// releases the host object, then the helper component). Once its CPluginInstance is gone
// (instanceId 0 or stale) every invoke fails (false) without touching the instance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PluginHosting/PluginHosting.h"
#include "npgate/PluginHost.h"
#include "platform/com/com.h"
#include "platform/npapi/npapi.h"
#include "platform/win/widestring.h"

namespace npgate {

inline constexpr DISPID kCreatePluginDispId = Kel::Bidhaven::PluginHosting::DISPID_CreatePluginDisp;
inline constexpr uint32_t kMaxArguments = 10;

struct ScriptableObject : NPObject {
  static NPClass Class;

  uint64_t instanceId = 0;  // CPluginInstance::find(instanceId); 0 once the instance let go
  // The helper component and host references, and CreatePluginDisp's steps, shared with the
  // ActiveX control.
  Kel::Bidhaven::PluginHosting::HostingState hosting;
  std::vector<std::pair<NPIdentifier, DISPID>> nameCache;  // only grows

  bool HasMethod(NPIdentifier name);
  bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result);
  HRESULT InvokeOnHelper(DISPID dispid, const NPVariant* args, uint32_t argCount, NPVariant* result);
  HRESULT CreatePluginDisp(const platform::WideString& progId, const platform::WideString& jsCallbackTarget);
};

// A browser string as text (any other value type gives the empty text).
platform::WideString NPVariantToText(const NPVariant& value);
// Makes `value` a browser string (memory from NPN_MemAlloc, owned by the browser from then on)
// holding `text` up to its first NUL, in UTF-8.
void SetStringToNPVariant(platform::WideStringView text, NPVariant& value);
// The two conversion tables above, one value at a time. `to` starts empty (VT_EMPTY, void)
// and is left so for a value the table does not convert; the caller frees what was made.
void ToVariant(const NPVariant& from, VARIANT& to);
void FromVariant(const VARIANT& from, NPVariant& to);
// The development diagnostics: debug output only, never in the way of the call.
void ReportDiagnostic(const char* text);

}  // namespace npgate
