#include "ocxgate/PluginHost.h"
#include "platform/win/widestring.h"

#include "ocxgate/simpleshim.h"

using platform::com::ComPtr;
using platform::com::UniqueBstr;

CPluginHost::CPluginHost(platform::ole::ComModule& module) : ComObjectRootST(module) {}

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

void CPluginHost::init(CSimpleShim* control, platform::WideString jsCallbackTarget) {
  control_ = control;
  jsCallbackTarget_ = std::move(jsCallbackTarget);
}

HRESULT CPluginHost::GetWindowHandle(ULONG* pHWnd) {
  if (pHWnd == nullptr) return E_POINTER;
  const HWND hwnd = control_ != nullptr ? control_->windowHandle() : nullptr;
  *pHWnd = static_cast<ULONG>(reinterpret_cast<uintptr_t>(hwnd));
  return S_OK;
}

HRESULT CPluginHost::findDocument(ComPtr<IHTMLDocument2>& doc) {
  if (control_ == nullptr || !control_->clientSite()) return E_UNEXPECTED;
  ComPtr<IOleContainer> container;
  RETURN_IF_FAILED(control_->clientSite()->GetContainer(container.put()));
  if (!container) return E_UNEXPECTED;
  return container.query_to(doc.put());
}

HRESULT CPluginHost::findWindow(ComPtr<IHTMLWindow2>& window) {
  ComPtr<IHTMLDocument2> doc;
  RETURN_IF_FAILED(findDocument(doc));
  RETURN_IF_FAILED(doc->get_parentWindow(window.put()));
  return window ? S_OK : E_UNEXPECTED;
}

HRESULT CPluginHost::ExecuteScript(BSTR bstrJavaScript) {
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

HRESULT CPluginHost::RaiseEvent(BSTR bstrEventName, BSTR bstrJsonParamObject) {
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

HRESULT CPluginHost::GetLocation(BSTR* pLocation) {
  if (pLocation == nullptr) return E_POINTER;
  *pLocation = nullptr;
  ComPtr<IHTMLDocument2> doc;
  RETURN_IF_FAILED(findDocument(doc));
  ComPtr<IHTMLLocation> location;
  RETURN_IF_FAILED(doc->get_location(location.put()));
  if (!location) return E_UNEXPECTED;
  return location->toString(pLocation);
}
