#include "npgate/ScriptableObject.h"

#include <cstring>
#include <vector>

#include "npgate/BrowserFuncs.h"
#include "npgate/PluginInstance.h"
#ifndef _WIN32
#include "platform/win/debug.h"
#endif
#include "platform/win/text.h"
#include "platform/win/widestring.h"

namespace npgate {

using platform::com::ComPtr;

namespace {

constexpr char kCreatePluginDispName[] = "CreatePluginDisp";

// The cast holds because objects of this class come from ClassAllocate, which makes them as
// ScriptableObject.
ScriptableObject* self(NPObject* o) { return static_cast<ScriptableObject*>(o); }

// ---- class functions ----

NPObject* ClassAllocate(NPP, NPClass*) { return new ScriptableObject; }

void ClassDeallocate(NPObject* o) {
  ScriptableObject* s = self(o);
  s->nameCache.clear();
  // No PluginTerm here: the helper keeps its host reference until it is destroyed itself.
  s->hosting.ReleaseHost();
  s->hosting.ReleaseHelper();
  delete s;
}

void ClassInvalidate(NPObject*) {}
bool ClassHasMethod(NPObject* o, NPIdentifier name) { return self(o)->HasMethod(name); }
bool ClassInvoke(NPObject* o, NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) {
  return self(o)->Invoke(name, args, argCount, result);
}
// No default call, no properties, no enumeration: the object has methods only.
bool ClassInvokeDefault(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }
bool ClassHasProperty(NPObject*, NPIdentifier) { return false; }
bool ClassGetProperty(NPObject*, NPIdentifier, NPVariant*) { return false; }
bool ClassSetProperty(NPObject*, NPIdentifier, const NPVariant*) { return false; }
bool ClassRemoveProperty(NPObject*, NPIdentifier) { return false; }
bool ClassEnumerate(NPObject*, NPIdentifier**, uint32_t*) { return false; }
// Not a constructor either: refused like the other unsupported uses.
bool ClassConstruct(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }

}  // namespace

// The browser calls these by position, so their order has to match NPClass. Detach and
// deallocation rely on ClassAllocate and ClassDeallocate being a matching `new` and `delete`.
NPClass ScriptableObject::Class = {
    NP_CLASS_STRUCT_VERSION, ClassAllocate,    ClassDeallocate,     ClassInvalidate,
    ClassHasMethod,          ClassInvoke,      ClassInvokeDefault,  ClassHasProperty,
    ClassGetProperty,        ClassSetProperty, ClassRemoveProperty, ClassEnumerate,
    ClassConstruct};

void ReportDiagnostic(const char* text) { OutputDebugStringA(text); }

// ---- conversions ----

platform::WideString NPVariantToText(const NPVariant& value) {
  if (!NPVARIANT_IS_STRING(value)) return {};
  const NPString& s = value.value.stringValue;
  if (!s.UTF8Characters || s.UTF8Length == 0 || s.UTF8Length > 0x3FFFFFFE) return {};
  int bytes = static_cast<int>(s.UTF8Length);
  std::vector<WCHAR> buffer(static_cast<size_t>(bytes) + 1);
  int units = MultiByteToWideChar(CP_UTF8, 0, s.UTF8Characters, bytes, buffer.data(), bytes + 1);
  if (units <= 0) return {};
  buffer[static_cast<size_t>(units)] = OLESTR('\0');
  return platform::WideString(buffer.data());  // up to the first NUL
}

void SetStringToNPVariant(platform::WideStringView text, NPVariant& value) {
  VOID_TO_NPVARIANT(value);
  platform::WideString terminated(text.substr(0, text.find(OLESTR('\0'))));
  int units = static_cast<int>(terminated.size()) + 1;
  int size = WideCharToMultiByte(CP_UTF8, 0, terminated.c_str(), units, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    ReportDiagnostic("WideCharToMultiByte failed in SetStringToNPVariant");
    return;
  }
  auto* buffer = static_cast<NPUTF8*>(NPN_MemAlloc(static_cast<uint32_t>(size)));
  if (!buffer) return;  // no memory from the browser: the value stays void
  int converted = WideCharToMultiByte(CP_UTF8, 0, terminated.c_str(), units, buffer, size, nullptr, nullptr);
  if (converted != size) ReportDiagnostic("WideCharToMultiByte failed in SetStringToNPVariant");
  buffer[size - 1] = '\0';
  STRINGN_TO_NPVARIANT(buffer, static_cast<uint32_t>(size - 1), value);
}

void ToVariant(const NPVariant& from, VARIANT& to) {
  switch (from.type) {
    case NPVariantType_Bool:
      to.vt = VT_BOOL;
      to.boolVal = from.value.boolValue ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case NPVariantType_Int32:
      to.vt = VT_I4;
      to.lVal = from.value.intValue;
      break;
    case NPVariantType_Double:
      to.vt = VT_R8;
      to.dblVal = from.value.doubleValue;
      break;
    case NPVariantType_String: {
      platform::WideString text = NPVariantToText(from);
      BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
      if (b) {
        to.vt = VT_BSTR;
        to.bstrVal = b;
      }
      break;
    }
    default:
      ReportDiagnostic("Unexpected NPVariantType");
      break;
  }
}

void FromVariant(const VARIANT& from, NPVariant& to) {
  // The type has to match exactly: a by-reference value such as VT_BSTR with VT_BYREF falls to the
  // default case.
  switch (from.vt) {
    case VT_EMPTY:
      break;
    case VT_R4:
      DOUBLE_TO_NPVARIANT(static_cast<double>(from.fltVal), to);
      break;
    case VT_R8:
      DOUBLE_TO_NPVARIANT(from.dblVal, to);
      break;
    case VT_BSTR:
      SetStringToNPVariant(platform::wideView(from.bstrVal), to);
      break;
    case VT_BOOL:
      // VARIANT_TRUE is -1, so the test is for non-zero and not for 1.
      BOOLEAN_TO_NPVARIANT(from.boolVal != 0, to);
      break;
    case VT_INT:
      INT32_TO_NPVARIANT(from.intVal, to);
      break;
    default:
      ReportDiagnostic("Unexpected CComVariant type");
      break;
  }
}

// ---- methods ----

bool ScriptableObject::HasMethod(NPIdentifier name) {
  for (const auto& [id, dispid] : nameCache)
    if (id == name) return true;
  NPUTF8* text = NPN_UTF8FromIdentifier(name);
  if (!text) return false;  // an integer identifier names no method
  bool found = false;
  DISPID dispid = DISPID_UNKNOWN;
  if (std::strcmp(text, kCreatePluginDispName) == 0) {
    dispid = kCreatePluginDispId;
    found = true;
  } else if (IDispatch* helper = hosting.Helper()) {
    platform::WideString wide = platform::utf8ToUtf16(text);
    LPOLESTR names[] = {wide.data()};
    found = helper->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid) == S_OK;
  }
  if (found) nameCache.emplace_back(name, dispid);
  NPN_MemFree(text);
  return found;
}

bool ScriptableObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) {
  DISPID dispid = DISPID_UNKNOWN;
  bool cached = false;
  for (const auto& [id, d] : nameCache) {
    if (id == name) {
      dispid = d;
      cached = true;
      break;
    }
  }
  if (!cached) return false;
  // The element is gone (the page kept its scripting object): nothing more is served.
  if (!CPluginInstance::find(instanceId)) return false;
  if (argCount > 0 && !args) return false;
  HRESULT hr;
  if (dispid == kCreatePluginDispId) {
    platform::WideString progId = argCount > 0 ? NPVariantToText(args[0]) : platform::WideString();
    platform::WideString target = argCount > 1 ? NPVariantToText(args[1]) : platform::WideString();
    hr = CreatePluginDisp(progId, target);
  } else {
    hr = InvokeOnHelper(dispid, args, argCount, result);
  }
  return SUCCEEDED(hr);
}

HRESULT ScriptableObject::InvokeOnHelper(DISPID dispid, const NPVariant* args, uint32_t argCount,
                                         NPVariant* result) {
  // argv has ten slots; more arguments are refused rather than written beyond them.
  if (argCount > kMaxArguments) return DISP_E_BADPARAMCOUNT;
  IDispatch* helper = hosting.Helper();
  if (!helper) return E_UNEXPECTED;
  VARIANT argv[kMaxArguments];
  // ToVariant leaves a slot alone when it cannot convert the value, and all ten slots are cleared
  // at the end, so each must start as a valid VT_EMPTY.
  for (auto& v : argv) VariantInit(&v);
  VARIANT varResult;
  VariantInit(&varResult);
  // IDispatch expects arguments last to first: of three, args[0] goes to slot 2 and args[2] to
  // slot 0.
  for (uint32_t i = 0; i < argCount; ++i) ToVariant(args[i], argv[argCount - 1 - i]);
  DISPPARAMS params{argv, nullptr, argCount, 0};
  HRESULT hr = helper->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &varResult, nullptr,
                              nullptr);
  // Has to come before VariantClear, which frees a string result; FromVariant copies it into
  // browser memory. `result` may be null, and the value is then just dropped.
  if (result) FromVariant(varResult, *result);
  VariantClear(&varResult);
  for (auto& v : argv) VariantClear(&v);
  return hr;
}

HRESULT ScriptableObject::CreatePluginDisp(const platform::WideString& progId, const platform::WideString& jsCallbackTarget) {
  // The host object is complete before the helper exists: PluginInit asks it for the page.
  return hosting.CreatePluginDisp(progId, [&] {
    return ComPtr<IDispatch>(static_cast<IDispatch*>(new CPluginHost(instanceId, jsCallbackTarget)));
  });
}

}  // namespace npgate
