#include "ocxgate/simpleshim.h"

#include "platform/com/creation.h"
#include "platform/win/text.h"

using platform::com::ComPtr;
using platform::ole::interfaceEntry;

namespace {

constexpr const OLECHAR* kHelperProgId = u"Kel.BidhavenHelper";

constexpr platform::ole::ControlTraits kTraits{
    CLSID_SimpleShim,
    LIBID_OcxgateLib,
    kOcxgateLibMajor,
    kOcxgateLibMinor,
    WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
    INTERFACESAFE_FOR_UNTRUSTED_CALLER,
};

// Calls a method of the helper component by name, as a method, asking for no result.
HRESULT callByName(IDispatch* target, const OLECHAR* name, DISPPARAMS& params) {
  DISPID id = DISPID_UNKNOWN;
  auto* names = const_cast<LPOLESTR>(name);
  RETURN_IF_FAILED(target->GetIDsOfNames(IID_NULL, &names, 1, LOCALE_USER_DEFAULT, &id));
  return target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
}

// The text of one CreatePluginDisp argument.
HRESULT argumentText(const VARIANT& arg, std::u16string& out) {
  platform::com::UniqueVariant text;
  RETURN_IF_FAILED(VariantChangeType(text.addressof(), &arg, 0, VT_BSTR));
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

HRESULT CSimpleShim::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }

HRESULT CSimpleShim::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  if (ppTInfo != nullptr) *ppTInfo = nullptr;
  return E_NOTIMPL;
}

HRESULT CSimpleShim::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) {
  if (rgszNames == nullptr || rgDispId == nullptr || cNames == 0) return E_POINTER;
  if (rgszNames[0] != nullptr && std::u16string_view(rgszNames[0]) == u"CreatePluginDisp") {
    rgDispId[0] = DISPID_CreatePluginDisp;
    return S_OK;
  }
  if (!helper_) return S_FALSE;
  return helper_->GetIDsOfNames(riid, rgszNames, cNames, lcid, rgDispId);
}

HRESULT CSimpleShim::Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                            VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (dispIdMember < 0) return E_NOTIMPL;
  if (dispIdMember == DISPID_CreatePluginDisp) {
    return platform::com::callGuarded([&]() -> HRESULT {
      const UINT count = pDispParams == nullptr ? 0 : pDispParams->cArgs;
      if (count == 0 || pDispParams->rgvarg == nullptr) return DISP_E_BADPARAMCOUNT;
      // rgvarg holds the arguments last first.
      const VARIANT& progArg = count == 2 ? pDispParams->rgvarg[1] : pDispParams->rgvarg[0];
      std::u16string progId, target;
      RETURN_IF_FAILED(argumentText(progArg, progId));
      if (count == 2) {
        const VARIANT& targetArg = pDispParams->rgvarg[0];
        const VARTYPE vt = targetArg.vt & ~VT_BYREF;
        if (vt != VT_EMPTY && vt != VT_NULL) RETURN_IF_FAILED(argumentText(targetArg, target));
      }
      return CreatePluginDisp(progId, target);
    });
  }
  if (!helper_) return DISP_E_MEMBERNOTFOUND;
  ComPtr<IDispatch> helper = helper_;  // the call may end in teardown
  return helper->Invoke(dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
}

HRESULT CSimpleShim::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == ISimpleShim::iid ? S_OK : S_FALSE;
}

HRESULT CSimpleShim::CreatePluginDisp(std::u16string_view progId, std::u16string_view jsCallbackTarget) {
  if (helper_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  const std::u16string given(progId);
  if (lstrcmpiW(given.c_str(), kHelperProgId) != 0) return E_INVALIDARG;

  ComPtr<platform::ole::ComObject<CPluginHost>> host;
  RETURN_IF_FAILED(platform::ole::createObject<CPluginHost>(host, module()));
  if (host_) host_->detachControl();
  host_ = host;
  host->init(this, std::u16string(jsCallbackTarget));

  // Created from the fixed ProgID, never from the page's text.
  CLSID clsid{};
  RETURN_IF_FAILED(CLSIDFromProgID(kHelperProgId, &clsid));
  ComPtr<IDispatch> helper;
  RETURN_IF_FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, helper.put_void()));
  helper_ = helper;

  platform::com::UniqueVariant varUnknPtr = platform::com::UniqueVariant::fromI4(host->handle());
  DISPPARAMS params{varUnknPtr.addressof(), nullptr, 1, 0};
  return callByName(helper.get(), u"PluginInit", params);
}

void CSimpleShim::teardown() {
  if (!helper_) return;
  ComPtr<IDispatch> helper = std::move(helper_);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  callByName(helper.get(), u"PluginTerm", none);  // its outcome is not reported
}

bool CSimpleShim::processWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (frameworkMessage(hwnd, msg, wParam, lParam, result)) return true;
  switch (msg) {
    case WM_CREATE:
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
