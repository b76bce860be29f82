#include "ocxgate/simpleshim.h"

#include "platform/win/text.h"
#include "platform/win/widestring.h"

using platform::com::ComPtr;
using platform::ole::interfaceEntry;

namespace {

constexpr platform::ole::ControlTraits kTraits{
    CLSID_SimpleShim,
    LIBID_OcxgateLib,
    kOcxgateLibMajor,
    kOcxgateLibMinor,
    WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
    INTERFACESAFE_FOR_UNTRUSTED_CALLER,
};

// The text of one CreatePluginDisp argument.
HRESULT argumentText(const VARIANT& arg, platform::WideString& out) {
  platform::com::UniqueVariant text;
  RETURN_IF_FAILED(VariantChangeType(text.addressof(), const_cast<VARIANT*>(&arg), 0, VT_BSTR));
  out.assign(platform::com::bstrView(text.bstrVal));
  return S_OK;
}

}  // namespace

CSimpleShim::CSimpleShim(platform::ole::ComModule& module) : ControlBase(module, kTraits) {}

CSimpleShim::~CSimpleShim() {
  // The host object may outlive the control (the helper component holds it); from now on it
  // has no control to reach.
  if (host_) host_->detachControl();
}

std::span<const platform::ole::InterfaceEntry> CSimpleShim::interfaceTable() {
  // IDispatch is inherited along two branches and IOleWindow along several, so such entries name
  // the base to go through; without it the conversion would be ambiguous.
  static const platform::ole::InterfaceEntry table[] = {
      interfaceEntry<CSimpleShim, ISimpleShim>(),
      interfaceEntry<CSimpleShim, IDispatch, ISimpleShimPlainDispatch>(),
      interfaceEntry<CSimpleShim, IViewObjectEx>(),
      interfaceEntry<CSimpleShim, IViewObject2, IViewObjectEx>(),
      interfaceEntry<CSimpleShim, IViewObject, IViewObjectEx>(),
      interfaceEntry<CSimpleShim, IOleInPlaceObjectWindowless>(),
      interfaceEntry<CSimpleShim, IOleInPlaceObject, IOleInPlaceObjectWindowless>(),
      interfaceEntry<CSimpleShim, IOleWindow, IOleInPlaceObjectWindowless>(),
      interfaceEntry<CSimpleShim, IOleInPlaceActiveObject>(),
      interfaceEntry<CSimpleShim, IOleControl>(),
      interfaceEntry<CSimpleShim, IOleObject>(),
      interfaceEntry<CSimpleShim, ISupportErrorInfo>(),
      interfaceEntry<CSimpleShim, IQuickActivate>(),
      interfaceEntry<CSimpleShim, IDataObject>(),
      interfaceEntry<CSimpleShim, IProvideClassInfo, IProvideClassInfo2>(),
      interfaceEntry<CSimpleShim, IProvideClassInfo2>(),
      interfaceEntry<CSimpleShim, IObjectWithSite>(),
      interfaceEntry<CSimpleShim, IObjectSafety>(),
  };
  return table;
}

HRESULT STDMETHODCALLTYPE CSimpleShim::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CSimpleShim::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo != nullptr) *ppTInfo = nullptr;
  return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CSimpleShim::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) {
  if (rgszNames == nullptr || rgDispId == nullptr || cNames == 0) return E_POINTER;
  if (rgszNames[0] != nullptr &&
      platform::WideStringView(rgszNames[0]) == Kel::Bidhaven::PluginHosting::CreatePluginDispName) {
    rgDispId[0] = DISPID_CreatePluginDisp;
    return S_OK;
  }
  IDispatch* helper = hosting_.Helper();
  if (helper == nullptr) return S_FALSE;
  return helper->GetIDsOfNames(riid, rgszNames, cNames, lcid, rgDispId);
}

HRESULT STDMETHODCALLTYPE CSimpleShim::Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                            VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (dispIdMember < 0) return E_NOTIMPL;
  if (dispIdMember == DISPID_CreatePluginDisp) {
    return platform::com::callGuarded([&]() -> HRESULT {
      const UINT count = pDispParams == nullptr ? 0 : pDispParams->cArgs;
      if (count == 0 || pDispParams->rgvarg == nullptr) return DISP_E_BADPARAMCOUNT;
      // rgvarg holds the arguments last first.
      const VARIANT& progArg = count == 2 ? pDispParams->rgvarg[1] : pDispParams->rgvarg[0];
      platform::WideString progId, target;
      RETURN_IF_FAILED(argumentText(progArg, progId));
      if (count == 2) {
        const VARIANT& targetArg = pDispParams->rgvarg[0];
        const VARTYPE vt = targetArg.vt & ~VT_BYREF;
        if (vt != VT_EMPTY && vt != VT_NULL) RETURN_IF_FAILED(argumentText(targetArg, target));
      }
      return CreatePluginDisp(progId, target);
    });
  }
  if (hosting_.Helper() == nullptr) return DISP_E_MEMBERNOTFOUND;
  ComPtr<IDispatch> helper(hosting_.Helper());  // the call may end in teardown
  return helper->Invoke(dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
}

HRESULT STDMETHODCALLTYPE CSimpleShim::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == ISimpleShim::iid ? S_OK : S_FALSE;
}

HRESULT CSimpleShim::CreatePluginDisp(platform::WideStringView progId, platform::WideStringView jsCallbackTarget) {
  return hosting_.CreatePluginDisp(progId, [&]() -> ComPtr<IDispatch> {
    ComPtr<platform::ole::ComObject<CPluginHost>> host;
    THROW_IF_FAILED(platform::ole::createObject<CPluginHost>(host, module()));
    host->init(this, platform::WideString(jsCallbackTarget));
    if (host_) host_->detachControl();
    host_ = host;
    return ComPtr<IDispatch>(static_cast<IPluginHost*>(host.get()));
  });
}

// At the window's destruction: PluginTerm (its outcome is not reported), then the helper
// component goes. The host object stays until the control goes.
void CSimpleShim::teardown() {
  // Makes a repeated call harmless: after ReleaseHelper there is nothing left to end.
  if (hosting_.Helper() == nullptr) return;
  hosting_.PluginTerm();
  hosting_.ReleaseHelper();
}

bool CSimpleShim::processWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  // The framework sees each message first, so teardown depends on it returning false for
  // WM_DESTROY.
  if (frameworkMessage(hwnd, msg, wParam, lParam, result)) return true;
  switch (msg) {
    case WM_CREATE:
      // Zero lets window creation go on; -1 would abort it.
      result = 0;
      return true;
    case WM_DESTROY:
      teardown();
      result = 0;
      return true;
    case WM_ERASEBKGND:
      result = 0;  // the background is never erased
      return true;
    default:
      return defaultReflection(hwnd, msg, wParam, lParam, result);
  }
}
