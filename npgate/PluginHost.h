// CPluginHost: the host-callback object the helper component calls back through (late-bound,
// by name): GetWindowHandle (1), ExecuteScript (2), RaiseEvent (3), GetLocation (4).
//
// - Names are found by its own exact comparison (letter case counts); no type information
//   is offered (E_NOTIMPL); it answers IUnknown and IDispatch only.
// - Invoke checks what it is given: the wrong number of arguments is DISP_E_BADPARAMCOUNT,
//   a non-string where a string belongs DISP_E_TYPEMISMATCH (RaiseEvent's parameter object
//   may also be absent: left out, VT_EMPTY, VT_NULL or a missing optional argument).
// - It lives in the page's single-threaded apartment and must be called on the page thread;
//   other threads reach it through a marshalled IDispatch. Its count is a plain integer.
// - It knows its CPluginInstance by id: once the instance is gone, its four methods fail
//   with E_UNEXPECTED and touch nothing of it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"
#include "platform/win/widestring.h"

namespace npgate {

// The host-callback interface both plug-ins offer, in virtual-table order after IDispatch.
struct IPluginHost : IDispatch {
  static constexpr IID iid = platform::com::makeGuid("{2F415773-D96D-4F2C-BF12-D3F3F740A743}");
  virtual HRESULT GetWindowHandle(ULONG* pHWnd) = 0;
  virtual HRESULT ExecuteScript(BSTR bstrJavaScript) = 0;
  virtual HRESULT RaiseEvent(BSTR bstrEventName, BSTR bstrJsonParamObject) = 0;
  virtual HRESULT GetLocation(BSTR* pLocation) = 0;

 protected:
  ~IPluginHost() = default;
};

class CPluginHost final : public IPluginHost {
 public:
  CPluginHost(uint64_t instanceId, platform::WideString jsCallbackTarget);
  CPluginHost(const CPluginHost&) = delete;
  CPluginHost& operator=(const CPluginHost&) = delete;

  const platform::WideString& jsCallbackTarget() const { return jsCallbackTarget_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  HRESULT GetWindowHandle(ULONG* pHWnd) override;
  HRESULT ExecuteScript(BSTR bstrJavaScript) override;
  HRESULT RaiseEvent(BSTR bstrEventName, BSTR bstrJsonParamObject) override;
  HRESULT GetLocation(BSTR* pLocation) override;

 private:
  ~CPluginHost() = default;

  ULONG refs_ = 0;  // page thread only
  platform::WideString jsCallbackTarget_;
  uint64_t instanceId_;  // CPluginInstance::find(instanceId_)
};

}  // namespace npgate
