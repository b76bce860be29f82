#include "platform/ole/control.h"

#include <mutex>

#ifndef _WIN32
#include "platform/com/typelib.h"  // on Windows: oleauto.h
#endif

namespace platform::ole {
namespace {

constexpr const WCHAR* kWindowClass = OLESTR("BidhavenControlWindow");

}  // namespace

ControlBase::ControlBase(ComModule& module, const ControlTraits& traits)
    : ComObjectRootST(module), traits_(traits) {}

ControlBase::~ControlBase() {
  // A container that releases an active control without deactivating it: the window must not
  // reach this object any more, so it is cut loose before it goes.
  if (hwnd_ != nullptr && IsWindow(hwnd_)) {
    // DestroyWindow sends its messages synchronously. With the user data already zero, windowProc
    // hands them to DefWindowProcW; otherwise it would make a virtual call on an object whose
    // derived part is already destroyed.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

// ---- Window ----

HRESULT ControlBase::ensureWindowClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &ControlBase::windowProc;
  wc.hInstance = module().instance();
  wc.lpszClassName = kWindowClass;
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  return S_OK;
}

LRESULT BIDHAVEN_WINDOW_PROC ControlBase::windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    static_cast<ControlBase*>(cs->lpCreateParams)->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<ControlBase*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
  LRESULT result = 0;
  if (!self->processWindowMessage(hwnd, msg, wParam, lParam, result)) {
    result = DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->hwnd_ = nullptr;
  }
  return result;
}

// An override replaces this call, so a derived class that still wants painting and focus handling
// has to call frameworkMessage itself.
bool ControlBase::processWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  return frameworkMessage(hwnd, msg, wParam, lParam, result);
}

bool ControlBase::frameworkMessage(HWND, UINT msg, WPARAM, LPARAM, LRESULT& result) {
  switch (msg) {
    case WM_PAINT:
      onDraw();
      result = 0;
      return true;
    case WM_SETFOCUS:
    case WM_MOUSEACTIVATE:
      // Clicking or focusing the window makes the control UI active. The test of both flags stops
      // a repeat when it already is, and stops a focus message during teardown from activating it
      // again, as inPlaceActive_ is cleared before the window is destroyed.
      if (inPlaceActive_ && !uiActive_) DoVerb(OLEIVERB_UIACTIVATE, nullptr, clientSite_.get(), 0, nullptr, nullptr);
      return false;
    default:
      return false;
  }
}

// Turns a reflected notification back into the original message for the default procedure. With
// OCM__BASE at 0x2000 and WM_USER at 0x0400, the accepted range is 0x2000 to 0x23FF; a reflected
// WM_COMMAND, 0x2111, is passed on as 0x0111. Anything outside the range is left to the caller,
// with result untouched.
bool ControlBase::defaultReflection(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (msg < OCM__BASE || msg >= OCM__BASE + WM_USER) return false;
  result = DefWindowProcW(hwnd, msg - OCM__BASE, wParam, lParam);
  return true;
}

// ---- Activation ----

HRESULT ControlBase::inPlaceActivate(LONG verb, LPCRECT posRect) {
  if (!clientSite_) return E_UNEXPECTED;
  com::ComPtr<IUnknown> keepAlive(static_cast<IOleObject*>(this));
  if (!inPlaceActive_) {
    auto site = clientSite_.query<IOleInPlaceSite>();
    if (!site) return E_NOINTERFACE;
    const HRESULT can = site->CanInPlaceActivate();
    if (can != S_OK) return FAILED(can) ? can : E_FAIL;
    // Windowed activation only, also when the site would allow a windowless one.
    if (auto ex = site.query<IOleInPlaceSiteEx>()) {
      BOOL noRedraw = FALSE;
      RETURN_IF_FAILED(ex->OnInPlaceActivateEx(&noRedraw, 0));
    } else {
      RETURN_IF_FAILED(site->OnInPlaceActivate());
    }
    inPlaceActive_ = true;
    inPlaceSite_ = site;

    HWND parent = nullptr;
    HRESULT hr = site->GetWindow(&parent);
    RECT pos{}, clip{};
    if (SUCCEEDED(hr)) {
      com::ComPtr<IOleInPlaceFrame> frame;
      com::ComPtr<IOleInPlaceUIWindow> doc;
      OLEINPLACEFRAMEINFO info{sizeof(OLEINPLACEFRAMEINFO), FALSE, nullptr, nullptr, 0};
      hr = site->GetWindowContext(frame.put(), doc.put(), &pos, &clip, &info);
    }
    if (posRect != nullptr) pos = *posRect;
    if (SUCCEEDED(hr)) hr = ensureWindowClass();
    if (SUCCEEDED(hr)) {
      pos_ = pos;
      const HWND made = CreateWindowExW(0, kWindowClass, OLESTR(""), traits_.windowStyle | WS_CHILD, pos.left, pos.top,
                                        pos.right - pos.left, pos.bottom - pos.top, parent, nullptr,
                                        module().instance(), static_cast<ControlBase*>(this));
      if (made == nullptr) hr = GetLastError() != 0 ? HRESULT_FROM_WIN32(GetLastError()) : E_FAIL;
    }
    if (FAILED(hr)) {
      InPlaceDeactivate();
      return hr;
    }
  }
  if (verb == OLEIVERB_UIACTIVATE && !uiActive_ && inPlaceSite_) {
    uiActive_ = true;
    inPlaceSite_->OnUIActivate();
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::InPlaceDeactivate() {
  if (!inPlaceActive_) return S_OK;
  com::ComPtr<IUnknown> keepAlive(static_cast<IOleObject*>(this));
  UIDeactivate();
  inPlaceActive_ = false;
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  auto site = std::move(inPlaceSite_);
  if (site) site->OnInPlaceDeactivate();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::UIDeactivate() {
  if (!uiActive_) return S_OK;
  uiActive_ = false;
  if (inPlaceSite_) inPlaceSite_->OnUIDeactivate(FALSE);
  return S_OK;
}

// ---- IOleControl ----

HRESULT STDMETHODCALLTYPE ControlBase::GetControlInfo(CONTROLINFO*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ControlBase::OnMnemonic(MSG*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ControlBase::OnAmbientPropertyChange(DISPID) { return S_OK; }
HRESULT STDMETHODCALLTYPE ControlBase::FreezeEvents(BOOL) { return S_OK; }

// ---- IOleObject ----

HRESULT STDMETHODCALLTYPE ControlBase::SetClientSite(IOleClientSite* pClientSite) {
  clientSite_.reset(pClientSite);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::GetClientSite(IOleClientSite** ppClientSite) {
  if (ppClientSite == nullptr) return E_POINTER;
  return clientSite_.copy_to(ppClientSite);
}

HRESULT STDMETHODCALLTYPE ControlBase::SetHostNames(LPCOLESTR, LPCOLESTR) { return S_OK; }

HRESULT STDMETHODCALLTYPE ControlBase::Close(DWORD) {
  com::ComPtr<IUnknown> keepAlive(static_cast<IOleObject*>(this));
  InPlaceDeactivate();
  if (oleAdvise_) oleAdvise_->SendOnClose();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ControlBase::GetMoniker(DWORD, DWORD, IMoniker** ppmk) {
  if (ppmk != nullptr) *ppmk = nullptr;
  return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE ControlBase::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ControlBase::GetClipboardData(DWORD, IDataObject** ppDataObject) {
  if (ppDataObject != nullptr) *ppDataObject = nullptr;
  return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ControlBase::DoVerb(LONG iVerb, MSG*, IOleClientSite*, LONG, HWND, LPCRECT lprcPosRect) {
  switch (iVerb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_INPLACEACTIVATE:
    case OLEIVERB_UIACTIVATE:
      return inPlaceActivate(iVerb, lprcPosRect);
    case OLEIVERB_HIDE:
      return UIDeactivate();
    case OLEIVERB_DISCARDUNDOSTATE:
      return S_OK;
    case OLEIVERB_OPEN:
    case OLEIVERB_PROPERTIES:
      return E_NOTIMPL;
    default:
      return iVerb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
  }
}

HRESULT STDMETHODCALLTYPE ControlBase::EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) { return OleRegEnumVerbs(traits_.clsid, ppEnumOleVerb); }
HRESULT STDMETHODCALLTYPE ControlBase::Update() { return S_OK; }
HRESULT STDMETHODCALLTYPE ControlBase::IsUpToDate() { return S_OK; }

HRESULT STDMETHODCALLTYPE ControlBase::GetUserClassID(CLSID* pClsid) {
  if (pClsid == nullptr) return E_POINTER;
  *pClsid = traits_.clsid;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::GetUserType(DWORD dwFormOfType, LPOLESTR* pszUserType) {
  return OleRegGetUserType(traits_.clsid, dwFormOfType, pszUserType);
}

HRESULT STDMETHODCALLTYPE ControlBase::SetExtent(DWORD dwDrawAspect, SIZEL* psizel) {
  if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (psizel == nullptr) return E_POINTER;
  extent_ = *psizel;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::GetExtent(DWORD dwDrawAspect, SIZEL* psizel) {
  if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (psizel == nullptr) return E_POINTER;
  *psizel = extent_;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::Advise(IAdviseSink* pAdvSink, DWORD* pdwConnection) {
  if (!oleAdvise_) RETURN_IF_FAILED(CreateOleAdviseHolder(oleAdvise_.put()));
  return oleAdvise_->Advise(pAdvSink, pdwConnection);
}

HRESULT STDMETHODCALLTYPE ControlBase::Unadvise(DWORD dwConnection) {
  if (!oleAdvise_) return OLE_E_NOCONNECTION;
  return oleAdvise_->Unadvise(dwConnection);
}

HRESULT STDMETHODCALLTYPE ControlBase::EnumAdvise(IEnumSTATDATA** ppenumAdvise) {
  if (ppenumAdvise != nullptr) *ppenumAdvise = nullptr;
  return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ControlBase::GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) {
  return OleRegGetMiscStatus(traits_.clsid, dwAspect, pdwStatus);
}

HRESULT STDMETHODCALLTYPE ControlBase::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

// ---- IOleWindow, IOleInPlaceObject(Windowless), IOleInPlaceActiveObject ----

HRESULT STDMETHODCALLTYPE ControlBase::GetWindow(HWND* phwnd) {
  if (phwnd == nullptr) return E_POINTER;
  *phwnd = hwnd_;
  return hwnd_ != nullptr ? S_OK : E_FAIL;
}

HRESULT STDMETHODCALLTYPE ControlBase::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE ControlBase::SetObjectRects(LPCRECT lprcPosRect, LPCRECT) {
  if (lprcPosRect == nullptr) return E_POINTER;
  pos_ = *lprcPosRect;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::ReactivateAndUndo() { return E_NOTIMPL; }
// Only a windowless control takes messages from its container; this one has its own window.
HRESULT STDMETHODCALLTYPE ControlBase::OnWindowMessage(UINT, WPARAM, LPARAM, LRESULT*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ControlBase::GetDropTarget(IDropTarget** ppDropTarget) {
  if (ppDropTarget != nullptr) *ppDropTarget = nullptr;
  return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE ControlBase::TranslateAccelerator(MSG*) { return S_FALSE; }
HRESULT STDMETHODCALLTYPE ControlBase::OnFrameWindowActivate(BOOL) { return S_OK; }
HRESULT STDMETHODCALLTYPE ControlBase::OnDocWindowActivate(BOOL) { return S_OK; }
HRESULT STDMETHODCALLTYPE ControlBase::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) { return S_OK; }
HRESULT STDMETHODCALLTYPE ControlBase::EnableModeless(BOOL) { return S_OK; }

// ---- IViewObject, IViewObject2, IViewObjectEx ----

HRESULT STDMETHODCALLTYPE ControlBase::Draw(DWORD dwDrawAspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC, LPCRECTL, LPCRECTL,
                          ViewContinueFn, ULONG_PTR) {
  if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  return onDraw();
}

HRESULT STDMETHODCALLTYPE ControlBase::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** ppColorSet) {
  if (ppColorSet != nullptr) *ppColorSet = nullptr;
  return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE ControlBase::Freeze(DWORD, LONG, void*, DWORD*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ControlBase::Unfreeze(DWORD) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE ControlBase::SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* pAdvSink) {
  viewAspects_ = aspects;
  viewAdvf_ = advf;
  viewSink_.reset(pAdvSink);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::GetAdvise(DWORD* pAspects, DWORD* pAdvf, IAdviseSink** ppAdvSink) {
  if (pAspects != nullptr) *pAspects = viewAspects_;
  if (pAdvf != nullptr) *pAdvf = viewAdvf_;
  if (ppAdvSink != nullptr) viewSink_.copy_to(ppAdvSink);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::GetExtent(DWORD dwDrawAspect, LONG, DVTARGETDEVICE*, SIZEL* lpsizel) {
  return GetExtent(dwDrawAspect, lpsizel);
}

HRESULT STDMETHODCALLTYPE ControlBase::GetRect(DWORD, RECTL*) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE ControlBase::GetViewStatus(DWORD* pdwStatus) {
  if (pdwStatus == nullptr) return E_POINTER;
  *pdwStatus = 0;  // draws nothing: neither opaque nor with a solid background
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::QueryHitPoint(DWORD, LPCRECT, POINT, LONG, DWORD*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ControlBase::QueryHitRect(DWORD, LPCRECT, LPCRECT, LONG, DWORD*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ControlBase::GetNaturalExtent(DWORD, LONG, DVTARGETDEVICE*, HDC, DVEXTENTINFO*, SIZEL*) { return E_NOTIMPL; }

// ---- IObjectWithSite ----

HRESULT STDMETHODCALLTYPE ControlBase::SetSite(IUnknown* pUnkSite) {
  site_.reset(pUnkSite);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::GetSite(REFIID riid, void** ppvSite) {
  if (ppvSite == nullptr) return E_POINTER;
  *ppvSite = nullptr;
  if (!site_) return E_FAIL;
  return site_->QueryInterface(riid, ppvSite);
}

// ---- IQuickActivate ----

HRESULT STDMETHODCALLTYPE ControlBase::QuickActivate(QACONTAINER* pQaContainer, QACONTROL* pQaControl) {
  if (pQaContainer == nullptr || pQaControl == nullptr) return E_POINTER;
  if (pQaContainer->cbSize < sizeof(QACONTAINER) || pQaControl->cbSize < sizeof(QACONTROL)) return E_INVALIDARG;
  RETURN_IF_FAILED(SetClientSite(pQaContainer->pClientSite));
  if (pQaContainer->pAdviseSink != nullptr) SetAdvise(DVASPECT_CONTENT, 0, pQaContainer->pAdviseSink);
  const ULONG size = pQaControl->cbSize;
  *pQaControl = QACONTROL{};
  pQaControl->cbSize = size;
  GetMiscStatus(DVASPECT_CONTENT, &pQaControl->dwMiscStatus);
  GetViewStatus(&pQaControl->dwViewStatus);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::SetContentExtent(SIZEL* pSizel) { return SetExtent(DVASPECT_CONTENT, pSizel); }
HRESULT STDMETHODCALLTYPE ControlBase::GetContentExtent(SIZEL* pSizel) { return GetExtent(DVASPECT_CONTENT, pSizel); }

// ---- IDataObject ----

HRESULT STDMETHODCALLTYPE ControlBase::QueryGetData(FORMATETC* pformatetc) {
  if (pformatetc == nullptr) return E_POINTER;
  if (pformatetc->cfFormat != CF_METAFILEPICT) return DV_E_FORMATETC;
  if (pformatetc->dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if ((pformatetc->tymed & TYMED_MFPICT) == 0) return DV_E_TYMED;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) {
  if (pmedium == nullptr) return E_POINTER;
  RETURN_IF_FAILED(QueryGetData(pformatetcIn));
  // The rendering of an empty drawing: a metafile picture with nothing in it.
  *pmedium = STGMEDIUM{TYMED_MFPICT, nullptr, nullptr};
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ControlBase::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ControlBase::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE ControlBase::EnumFormatEtc(DWORD, IEnumFORMATETC** ppenumFormatEtc) {
  if (ppenumFormatEtc != nullptr) *ppenumFormatEtc = nullptr;
  return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE ControlBase::DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) {
  if (!dataAdvise_) RETURN_IF_FAILED(CreateDataAdviseHolder(dataAdvise_.put()));
  return dataAdvise_->Advise(static_cast<IDataObject*>(this), pformatetc, advf, pAdvSink, pdwConnection);
}

HRESULT STDMETHODCALLTYPE ControlBase::DUnadvise(DWORD dwConnection) {
  if (!dataAdvise_) return OLE_E_NOCONNECTION;
  return dataAdvise_->Unadvise(dwConnection);
}

HRESULT STDMETHODCALLTYPE ControlBase::EnumDAdvise(IEnumSTATDATA** ppenumAdvise) {
  if (ppenumAdvise != nullptr) *ppenumAdvise = nullptr;
  return E_NOTIMPL;
}

// ---- IProvideClassInfo2 ----

HRESULT STDMETHODCALLTYPE ControlBase::GetClassInfo(ITypeInfo** ppTI) {
  if (ppTI == nullptr) return E_POINTER;
  *ppTI = nullptr;
  com::ComPtr<ITypeLib> lib;
  RETURN_IF_FAILED(LoadRegTypeLib(traits_.libid, traits_.libMajor, traits_.libMinor, 0, lib.put()));
  return lib->GetTypeInfoOfGuid(traits_.clsid, ppTI);
}

HRESULT STDMETHODCALLTYPE ControlBase::GetGUID(DWORD dwGuidKind, GUID* pGUID) {
  if (pGUID == nullptr) return E_POINTER;
  *pGUID = GUID_NULL;
  if (dwGuidKind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
  return E_FAIL;  // the control has no event source
}

// ---- IObjectSafety ----

bool ControlBase::answers(REFIID riid) {
  com::ComPtr<IUnknown> probe;
  // put_void may receive any interface type, but probe only releases it, which works because every
  // COM interface begins with the methods of IUnknown.
  if (FAILED(static_cast<IOleObject*>(this)->QueryInterface(riid, probe.put_void()))) return false;
  return true;
}

HRESULT STDMETHODCALLTYPE ControlBase::GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions, DWORD* pdwEnabledOptions) {
  if (pdwSupportedOptions == nullptr || pdwEnabledOptions == nullptr) return E_POINTER;
  *pdwSupportedOptions = 0;
  *pdwEnabledOptions = 0;
  if (!answers(riid)) return E_NOINTERFACE;
  *pdwSupportedOptions = traits_.supportedSafety;
  *pdwEnabledOptions = enabledSafety_ & traits_.supportedSafety;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ControlBase::SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) {
  if (!answers(riid)) return E_NOINTERFACE;
  if ((dwOptionSetMask & ~traits_.supportedSafety) != 0) return E_FAIL;
  enabledSafety_ = (enabledSafety_ & ~dwOptionSetMask) | (dwEnabledOptions & dwOptionSetMask);
  return S_OK;
}

}  // namespace platform::ole
