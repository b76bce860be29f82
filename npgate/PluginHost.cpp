#include "npgate/PluginHost.h"

#include <string_view>

#include "npgate/BrowserFuncs.h"
#include "npgate/PluginInstance.h"
#include "npgate/ScriptableObject.h"
#include "platform/win/text.h"
#include "platform/win/widestring.h"

namespace npgate {

namespace {

// These must stay consecutive, with GetWindowHandle first and GetLocation last: Invoke rejects
// unknown numbers with a range check on those two.
constexpr DISPID kGetWindowHandle = 1;
constexpr DISPID kExecuteScript = 2;
constexpr DISPID kRaiseEvent = 3;
constexpr DISPID kGetLocation = 4;

// A string argument, or null when `v` is none.
const VARIANT* stringArg(const VARIANT& v) { return v.vt == VT_BSTR ? &v : nullptr; }

// RaiseEvent's parameter object may be absent.
bool absent(const VARIANT& v) {
  return v.vt == VT_EMPTY || v.vt == VT_NULL || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND);
}

}  // namespace

CPluginHost::CPluginHost(uint64_t instanceId, platform::WideString jsCallbackTarget)
    : jsCallbackTarget_(std::move(jsCallbackTarget)), instanceId_(instanceId) {}

HRESULT STDMETHODCALLTYPE CPluginHost::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IDispatch) {
    *ppv = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CPluginHost::AddRef() { return ++refs_; }

ULONG STDMETHODCALLTYPE CPluginHost::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT STDMETHODCALLTYPE CPluginHost::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE CPluginHost::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CPluginHost::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (cNames != 1 || !rgszNames || !rgszNames[0] || !rgDispId) return DISP_E_UNKNOWNNAME;
  static constexpr std::pair<platform::WideStringView, DISPID> kNames[] = {
      {OLESTR("GetWindowHandle"), kGetWindowHandle},
      {OLESTR("ExecuteScript"), kExecuteScript},
      {OLESTR("RaiseEvent"), kRaiseEvent},
      {OLESTR("GetLocation"), kGetLocation},
  };
  platform::WideStringView name = platform::wideView(rgszNames[0]);
  for (const auto& [known, id] : kNames) {
    if (name == known) {
      *rgDispId = id;
      return S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

HRESULT STDMETHODCALLTYPE CPluginHost::Invoke(DISPID dispIdMember, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* pVarResult,
                            EXCEPINFO*, UINT*) {
  if (dispIdMember < kGetWindowHandle || dispIdMember > kGetLocation) return DISP_E_BADINDEX;
  static DISPPARAMS none{};
  if (!params) params = &none;
  UINT count = params->cArgs;
  if (count > 0 && !params->rgvarg) return E_INVALIDARG;
  switch (dispIdMember) {
    case kGetWindowHandle: {
      if (count != 0) return DISP_E_BADPARAMCOUNT;
      ULONG hwnd = 0;
      HRESULT hr = GetWindowHandle(&hwnd);
      if (SUCCEEDED(hr) && pVarResult) {
        VariantClear(pVarResult);
        pVarResult->vt = VT_UI4;
        pVarResult->ulVal = hwnd;
      }
      return hr;
    }
    case kExecuteScript: {
      if (count != 1) return DISP_E_BADPARAMCOUNT;
      const VARIANT* script = stringArg(params->rgvarg[0]);
      if (!script) return DISP_E_TYPEMISMATCH;
      return ExecuteScript(script->bstrVal);
    }
    case kRaiseEvent: {
      // The event name is the first argument (the last element of the array).
      if (count != 1 && count != 2) return DISP_E_BADPARAMCOUNT;
      const VARIANT* name = stringArg(params->rgvarg[count - 1]);
      if (!name) return DISP_E_TYPEMISMATCH;
      BSTR json = nullptr;
      if (count == 2) {
        const VARIANT& p = params->rgvarg[0];
        if (const VARIANT* text = stringArg(p))
          json = text->bstrVal;
        else if (!absent(p))
          return DISP_E_TYPEMISMATCH;
      }
      return RaiseEvent(name->bstrVal, json);
    }
    case kGetLocation: {
      if (count != 0) return DISP_E_BADPARAMCOUNT;
      BSTR location = nullptr;
      HRESULT hr = GetLocation(&location);
      if (SUCCEEDED(hr) && pVarResult) {
        VariantClear(pVarResult);
        pVarResult->vt = VT_BSTR;
        pVarResult->bstrVal = location;  // the caller owns it now
        location = nullptr;
      }
      SysFreeString(location);
      return hr;
    }
  }
  return DISP_E_BADINDEX;
}

HRESULT CPluginHost::GetWindowHandle(ULONG* pHWnd) {
  if (!pHWnd) return E_POINTER;
  *pHWnd = 0;
  CPluginInstance* instance = CPluginInstance::find(instanceId_);
  if (!instance) return E_UNEXPECTED;
  *pHWnd = static_cast<ULONG>(reinterpret_cast<uintptr_t>(instance->window()));
  return S_OK;
}

// Only a vanished instance is reported as a failure. A missing window object or a failed
// evaluation still returns S_OK.
HRESULT CPluginHost::ExecuteScript(BSTR bstrJavaScript) {
  CPluginInstance* instance = CPluginInstance::find(instanceId_);
  if (!instance) return E_UNEXPECTED;
  NPP npp = instance->instance();
  NPObject* windowObject = nullptr;
  if (NPN_GetValue(npp, NPNVWindowNPObject, &windowObject) != NPERR_NO_ERROR || !windowObject) return S_OK;
  NPVariant scriptVariant;
  SetStringToNPVariant(platform::wideView(bstrJavaScript), scriptVariant);
  NPVariant result;
  VOID_TO_NPVARIANT(result);
  if (NPVARIANT_IS_STRING(scriptVariant)) {
    NPString script = scriptVariant.value.stringValue;
    // The script runs inside this call. Nothing after it reads the instance or this object's
    // members, only locals.
    if (NPN_Evaluate(npp, windowObject, &script, &result)) NPN_ReleaseVariantValue(&result);
    // The converted script text belongs to this method and goes back to the browser's allocator,
    // whether or not the evaluation succeeded.
    NPN_MemFree(const_cast<NPUTF8*>(script.UTF8Characters));
  }
  // Balances the reference that NPN_GetValue added for its caller.
  NPN_ReleaseObject(windowObject);
  return S_OK;  // a script error in the page is the page's business
}

HRESULT CPluginHost::RaiseEvent(BSTR bstrEventName, BSTR bstrJsonParamObject) {
  platform::WideString script = jsCallbackTarget_;
  script += OLESTR(".");
  script += platform::wideView(bstrEventName);
  script += OLESTR("(");
  script += platform::wideView(bstrJsonParamObject);
  script += OLESTR(");");
  platform::com::UniqueBstr text(SysAllocStringLen(script.data(), static_cast<UINT>(script.size())));
  if (!text.get()) return E_OUTOFMEMORY;
  return static_cast<IPluginHost*>(this)->ExecuteScript(text.get());
}

HRESULT CPluginHost::GetLocation(BSTR* pLocation) {
  if (!pLocation) return E_POINTER;
  *pLocation = nullptr;
  CPluginInstance* instance = CPluginInstance::find(instanceId_);
  if (!instance) return E_UNEXPECTED;
  std::string href = CPluginInstance::ReadPageLocation(instance->instance());
  NPVariant asBrowserString;
  STRINGN_TO_NPVARIANT(href.data(), static_cast<uint32_t>(href.size()), asBrowserString);
  platform::WideString text = NPVariantToText(asBrowserString);
  *pLocation = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *pLocation ? S_OK : E_OUTOFMEMORY;
}

}  // namespace npgate
