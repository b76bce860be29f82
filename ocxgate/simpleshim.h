// CSimpleShim: the ActiveX control a tender page embeds. It answers "CreatePluginDisp" itself
// (dispatch identifier 150707) and passes every other name and call through, unchanged, to the
// helper component that CreatePluginDisp creates:
//
//   GetIDsOfNames  "CreatePluginDisp" (exact case) -> 150707; else S_FALSE while there is no
//                  helper component, else the helper component's answer.
//   Invoke         identifier < 0 -> E_NOTIMPL; 150707 -> CreatePluginDisp (two arguments:
//                  progId, jsCallbackTarget; any other count: the last one is progId; none:
//                  DISP_E_BADPARAMCOUNT); other identifiers -> the helper component's Invoke,
//                  or DISP_E_MEMBERNOTFOUND while there is none.
//
// Arguments of CreatePluginDisp that are not strings are converted to text (VariantChangeType)
// and refused with that conversion's code (DISP_E_TYPEMISMATCH) when they do not convert; a
// null or missing jsCallbackTarget is empty.
//
// When the control's window is destroyed (in-place deactivation or Close), "PluginTerm" is
// called on the helper component, which is then released; a later CreatePluginDisp starts
// afresh. A control that never had a window is released without PluginTerm.
#pragma once

#include "ocxgate/Ocxgate_i.h"
#include "PluginHosting/PluginHosting.h"
#include "ocxgate/PluginHost.h"
#include "platform/ole/control.h"
#include "platform/win/widestring.h"

// The reserved dispatch identifier of "CreatePluginDisp".
inline constexpr DISPID DISPID_CreatePluginDisp = Kel::Bidhaven::PluginHosting::DISPID_CreatePluginDisp;

// The second, plain IDispatch of the control (same operations as ISimpleShim).
struct ISimpleShimPlainDispatch : IDispatch {
 protected:
  ~ISimpleShimPlainDispatch() = default;
};

class CSimpleShim : public platform::ole::ControlBase, public ISimpleShim, public ISimpleShimPlainDispatch {
 public:
  explicit CSimpleShim(platform::ole::ComModule& module);
  ~CSimpleShim() override;

  static std::span<const platform::ole::InterfaceEntry> interfaceTable();

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

  HRESULT CreatePluginDisp(platform::WideStringView progId, platform::WideStringView jsCallbackTarget);

 protected:
  bool processWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  void teardown();

  // The helper component and host references, and the steps of CreatePluginDisp.
  Kel::Bidhaven::PluginHosting::HostingState hosting_;
  // The host object hosting_ holds, as its class, to cut it off when the control goes.
  platform::com::ComPtr<platform::ole::ComObject<CPluginHost>> host_;
};
