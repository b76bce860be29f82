#include "ocxgate/PluginHost.h"

#include <mutex>

#include "platform/win/widestring.h"

#include "ocxgate/simpleshim.h"

using platform::com::ComPtr;
using platform::com::UniqueBstr;

CPluginHost::CPluginHost(platform::ole::ComModule& module) : ComObjectRootST(module) {}

#ifdef _WIN32
std::span<const platform::ole::InterfaceEntry> CPluginHost::interfaceTable() {
  static const platform::ole::InterfaceEntry table[] = {
      platform::ole::interfaceEntry<CPluginHost, IPluginHost>(),
      platform::ole::interfaceEntry<CPluginHost, IDispatch, IPluginHost>(),
  };
  return table;
}

namespace {

// The interface's type information from the registered library, loaded once it can be.
HRESULT pluginHostTypeInfo(ComPtr<ITypeInfo>& out) {
  static std::mutex mutex;
  static ComPtr<ITypeInfo> cached;
  std::lock_guard lock(mutex);
  if (!cached) {
    ComPtr<ITypeLib> lib;
    RETURN_IF_FAILED(LoadRegTypeLib(LIBID_OcxgateLib, kOcxgateLibMajor, kOcxgateLibMinor, 0, lib.put()));
    RETURN_IF_FAILED(lib->GetTypeInfoOfGuid(IPluginHost::iid, cached.put()));
  }
  out = cached;
  return S_OK;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CPluginHost::GetTypeInfoCount(UINT* pctinfo) {
  if (pctinfo == nullptr) return E_POINTER;
  *pctinfo = 1;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CPluginHost::GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo == nullptr) return E_POINTER;
  *ppTInfo = nullptr;
  if (iTInfo != 0) return DISP_E_BADINDEX;
  ComPtr<ITypeInfo> ti;
  RETURN_IF_FAILED(pluginHostTypeInfo(ti));
  *ppTInfo = ti.detach();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CPluginHost::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID,
                                                     DISPID* rgDispId) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  ComPtr<ITypeInfo> ti;
  RETURN_IF_FAILED(pluginHostTypeInfo(ti));
  return DispGetIDsOfNames(ti.get(), rgszNames, cNames, rgDispId);
}

HRESULT STDMETHODCALLTYPE CPluginHost::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags,
                                              DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                              UINT* puArgErr) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  ComPtr<ITypeInfo> ti;
  RETURN_IF_FAILED(pluginHostTypeInfo(ti));
  return DispInvoke(static_cast<IPluginHost*>(this), ti.get(), dispIdMember, wFlags, pDispParams, pVarResult,
                    pExcepInfo, puArgErr);
}
#else
std::span<const platform::ole::InterfaceEntry> CPluginHost::interfaceTable() {
  static const platform::ole::InterfaceEntry table[] = {
      platform::ole::interfaceEntry<CPluginHost, IPluginHost>(),
      platform::ole::interfaceEntry<CPluginHost, IDispatch, IPluginHost>(),
      // How the type information's Invoke reaches the methods on this platform.
      platform::ole::interfaceEntry<CPluginHost, IInvokeTarget>(),
  };
  return table;
}

platform::com::DispatchClassBase& CPluginHost::dispatchClass() {
  static platform::com::DispatchClass<CPluginHost> c(
      IPluginHost::iid, platform::com::registeredTypeLib(LIBID_OcxgateLib, kOcxgateLibMajor, kOcxgateLibMinor),
      {{OLESTR("GetWindowHandle"), &CPluginHost::GetWindowHandle},
       {OLESTR("ExecuteScript"), &CPluginHost::ExecuteScript},
       {OLESTR("RaiseEvent"), &CPluginHost::RaiseEvent},
       {OLESTR("GetLocation"), &CPluginHost::GetLocation}});
  return c;
}

#endif

void CPluginHost::init(CSimpleShim* control, platform::WideString jsCallbackTarget) {
  control_ = control;
  jsCallbackTarget_ = std::move(jsCallbackTarget);
}

HRESULT STDMETHODCALLTYPE CPluginHost::GetWindowHandle(ULONG* pHWnd) {
  if (pHWnd == nullptr) return E_POINTER;
  const HWND hwnd = control_ != nullptr ? control_->windowHandle() : nullptr;
  *pHWnd = static_cast<ULONG>(reinterpret_cast<uintptr_t>(hwnd));
  return S_OK;
}

HRESULT CPluginHost::findDocument(ComPtr<IHTMLDocument2>& doc) {
  if (control_ == nullptr || !control_->clientSite()) return E_UNEXPECTED;
  ComPtr<IOleContainer> container;
  RETURN_IF_FAILED(control_->clientSite()->GetContainer(container.put()));
  // GetContainer can report success yet leave the pointer null, so the result is tested as well as
  // the code.
  if (!container) return E_UNEXPECTED;
  return container.query_to(doc.put());
}

HRESULT CPluginHost::findWindow(ComPtr<IHTMLWindow2>& window) {
  ComPtr<IHTMLDocument2> doc;
  RETURN_IF_FAILED(findDocument(doc));
  RETURN_IF_FAILED(doc->get_parentWindow(window.put()));
  return window ? S_OK : E_UNEXPECTED;
}

HRESULT STDMETHODCALLTYPE CPluginHost::ExecuteScript(BSTR bstrJavaScript) {
  return platform::com::callGuarded([&]() -> HRESULT {
    ComPtr<IHTMLWindow2> window;
    RETURN_IF_FAILED(findWindow(window));
    platform::com::UniqueVariant varResult;
    const auto language = UniqueBstr::from(OLESTR("Javascript"));
    const HRESULT hr = window->execScript(bstrJavaScript, language.get(), varResult.addressof());
    varResult.reset();  // the script's value is never passed on
    return hr;
  });
}

HRESULT STDMETHODCALLTYPE CPluginHost::RaiseEvent(BSTR bstrEventName, BSTR bstrJsonParamObject) {
  return platform::com::callGuarded([&]() -> HRESULT {
    // "%s.%s(%s);" - nothing is quoted: the parameter text becomes script source.
    platform::WideString script = jsCallbackTarget_;
    script += OLESTR('.');
    script += platform::com::bstrView(bstrEventName);
    script += OLESTR('(');
    script += platform::com::bstrView(bstrJsonParamObject);
    script += OLESTR(");");
    const auto text = UniqueBstr::from(script);
    return ExecuteScript(text.get());
  });
}

HRESULT STDMETHODCALLTYPE CPluginHost::GetLocation(BSTR* pLocation) {
  if (pLocation == nullptr) return E_POINTER;
  *pLocation = nullptr;
  ComPtr<IHTMLDocument2> doc;
  RETURN_IF_FAILED(findDocument(doc));
  ComPtr<IHTMLLocation> location;
  RETURN_IF_FAILED(doc->get_location(location.put()));
  if (!location) return E_UNEXPECTED;
  return location->toString(pLocation);
}
