// CPluginHost: the host-callback object the control hands to the helper component. The helper
// component calls it by name through the registered type library OcxgateLib (names in any
// letter case); it reaches the page through the control's client site:
//
//   GetWindowHandle  the control's child window (0 while it has none); always S_OK
//   ExecuteScript    IHTMLWindow2::execScript(script, "Javascript") on the page's window
//   RaiseEvent       ExecuteScript of "<jsCallbackTarget>.<event>(<json>);" (null json: empty)
//   GetLocation      IHTMLLocation::toString of the document's location: the full URL
//
// The document is the client site's container asked for IHTMLDocument2. Without a control
// (made by its CLSID, or the control is gone) or without a client site, the page operations
// fail with E_UNEXPECTED and touch nothing. Apartment-threaded: callers on other threads come
// through COM's marshalling, which runs the call on the page thread.
#pragma once

#include <string>

#include "ocxgate/Ocxgate_i.h"
#ifndef _WIN32
#include "platform/com/dispatch.h"
#endif
#include "platform/ole/framework.h"
#include "platform/ole/mshtml.h"
#include "platform/win/widestring.h"

class CSimpleShim;

#ifdef _WIN32
// On Windows the registered type library's own type information dispatches to the methods.
class CPluginHost : public platform::ole::ComObjectRootST, public IPluginHost {
 public:
  explicit CPluginHost(platform::ole::ComModule& module);

  static std::span<const platform::ole::InterfaceEntry> interfaceTable();

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgDispId) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
#else
class CPluginHost : public platform::ole::ComObjectRootST,
                    public platform::com::DispatchImpl<CPluginHost, IPluginHost> {
 public:
  explicit CPluginHost(platform::ole::ComModule& module);

  static std::span<const platform::ole::InterfaceEntry> interfaceTable();
  static platform::com::DispatchClassBase& dispatchClass();
#endif

  // Given once by the control that made the object.
  void init(CSimpleShim* control, platform::WideString jsCallbackTarget);
  // The control is going: nothing may reach it any more.
  void detachControl() noexcept { control_ = nullptr; }

  HRESULT STDMETHODCALLTYPE GetWindowHandle(ULONG* pHWnd) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(BSTR bstrJavaScript) override;
  HRESULT STDMETHODCALLTYPE RaiseEvent(BSTR bstrEventName, BSTR bstrJsonParamObject) override;
  HRESULT STDMETHODCALLTYPE GetLocation(BSTR* pLocation) override;

 private:
  HRESULT findDocument(platform::com::ComPtr<IHTMLDocument2>& doc);
  HRESULT findWindow(platform::com::ComPtr<IHTMLWindow2>& window);

  CSimpleShim* control_ = nullptr;  // not counted; cleared by the control when it goes
  platform::WideString jsCallbackTarget_;
};
