// ControlBase: the standard protocol of an ActiveX control with a window of its own, as a
// container (a browser page) relies on it.
//
// - Client site first: IOleObject::SetClientSite keeps the container's site; GetClientSite
//   gives it back. IQuickActivate::QuickActivate sets site and view sink in one call.
// - In-place activation (DoVerb with OLEIVERB_INPLACEACTIVATE, UIACTIVATE, SHOW or PRIMARY)
//   asks the site's IOleInPlaceSite (CanInPlaceActivate, OnInPlaceActivate[Ex], GetWindow,
//   GetWindowContext) and creates the control's child window in the site's window at the
//   position the site gives. Activation is always windowed: a windowless site is not asked
//   for windowless activation.
// - IOleInPlaceObject::InPlaceDeactivate and IOleObject::Close destroy that window (its
//   WM_DESTROY reaches the control's message handler) and tell the site.
// - Extents (HIMETRIC) are kept for DVASPECT_CONTENT; status bits, user type and verbs come
//   from the class's registration (OleRegGetMiscStatus, OleRegGetUserType, OleRegEnumVerbs).
// - Drawing calls onDraw (nothing is drawn by default); IDataObject offers the drawing as a
//   metafile picture, which, as the drawing is empty, has no handle.
// - IObjectSafety supports the options given at construction, one setting for all the
//   interfaces the object answers.
// - IProvideClassInfo2 gives the coclass from the registered type library; there is no
//   event source (GetGUID fails with E_FAIL).
//
// The derived class adds its dispatch interface, its interface table and its message handler,
// and is made with framework.h's ComObject. Every method runs on the object's thread.
#pragma once

#include "platform/ole/framework.h"
#include "platform/ole/oleidl.h"

// A window procedure's calling convention (stdcall on 32-bit Windows).
#ifdef _WIN32
#define BIDHAVEN_WINDOW_PROC CALLBACK
#else
#define BIDHAVEN_WINDOW_PROC
#endif

namespace platform::ole {

struct ControlTraits {
  CLSID clsid;
  GUID libid;      // the type library holding the coclass
  WORD libMajor;
  WORD libMinor;
  DWORD windowStyle;         // style of the control's child window (WS_CHILD is always added)
  DWORD supportedSafety;     // IObjectSafety options the control supports
};

class ControlBase : public ComObjectRootST,
                    public IOleControl,
                    public IOleObject,
                    public IOleInPlaceActiveObject,
                    public IViewObjectEx,
                    public IOleInPlaceObjectWindowless,
                    public ISupportErrorInfo,
                    public IObjectWithSite,
                    public IQuickActivate,
                    public IDataObject,
                    public IProvideClassInfo2,
                    public IObjectSafety {
 public:
  // ---- IOleControl ----
  HRESULT STDMETHODCALLTYPE GetControlInfo(CONTROLINFO* pCI) override;
  HRESULT STDMETHODCALLTYPE OnMnemonic(MSG* pMsg) override;
  HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(DISPID dispID) override;
  HRESULT STDMETHODCALLTYPE FreezeEvents(BOOL bFreeze) override;

  // ---- IOleObject ----
  HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* pClientSite) override;
  HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** ppClientSite) override;
  HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR szContainerApp, LPCOLESTR szContainerObj) override;
  HRESULT STDMETHODCALLTYPE Close(DWORD dwSaveOption) override;
  HRESULT STDMETHODCALLTYPE SetMoniker(DWORD dwWhichMoniker, IMoniker* pmk) override;
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) override;
  HRESULT STDMETHODCALLTYPE InitFromData(IDataObject* pDataObject, BOOL fCreation, DWORD dwReserved) override;
  HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD dwReserved, IDataObject** ppDataObject) override;
  HRESULT STDMETHODCALLTYPE DoVerb(LONG iVerb, MSG* lpmsg, IOleClientSite* pActiveSite, LONG lindex, HWND hwndParent,
                 LPCRECT lprcPosRect) override;
  HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) override;
  HRESULT STDMETHODCALLTYPE Update() override;
  HRESULT STDMETHODCALLTYPE IsUpToDate() override;
  HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* pClsid) override;
  HRESULT STDMETHODCALLTYPE GetUserType(DWORD dwFormOfType, LPOLESTR* pszUserType) override;
  HRESULT STDMETHODCALLTYPE SetExtent(DWORD dwDrawAspect, SIZEL* psizel) override;
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD dwDrawAspect, SIZEL* psizel) override;
  HRESULT STDMETHODCALLTYPE Advise(IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwConnection) override;
  HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA** ppenumAdvise) override;
  HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) override;
  HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE* pLogpal) override;

  // ---- IOleWindow, IOleInPlaceObject(Windowless), IOleInPlaceActiveObject ----
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* phwnd) override;
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL fEnterMode) override;
  HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override;
  HRESULT STDMETHODCALLTYPE UIDeactivate() override;
  HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT lprcPosRect, LPCRECT lprcClipRect) override;
  HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override;
  HRESULT STDMETHODCALLTYPE OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* plResult) override;
  HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget** ppDropTarget) override;
  HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG* lpmsg) override;
  HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL fActivate) override;
  HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL fActivate) override;
  HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT prcBorder, IOleInPlaceUIWindow* pUIWindow, BOOL fFrameWindow) override;
  HRESULT STDMETHODCALLTYPE EnableModeless(BOOL fEnable) override;

  // ---- IViewObject, IViewObject2, IViewObjectEx ----
  HRESULT STDMETHODCALLTYPE Draw(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd, HDC hdcTargetDev, HDC hdcDraw,
               LPCRECTL lprcBounds, LPCRECTL lprcWBounds, ViewContinueFn pfnContinue, ULONG_PTR dwContinue) override;
  HRESULT STDMETHODCALLTYPE GetColorSet(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd, HDC hicTargetDev,
                      LOGPALETTE** ppColorSet) override;
  HRESULT STDMETHODCALLTYPE Freeze(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DWORD* pdwFreeze) override;
  HRESULT STDMETHODCALLTYPE Unfreeze(DWORD dwFreeze) override;
  HRESULT STDMETHODCALLTYPE SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* pAdvSink) override;
  HRESULT STDMETHODCALLTYPE GetAdvise(DWORD* pAspects, DWORD* pAdvf, IAdviseSink** ppAdvSink) override;
  HRESULT STDMETHODCALLTYPE GetExtent(DWORD dwDrawAspect, LONG lindex, DVTARGETDEVICE* ptd, SIZEL* lpsizel) override;
  HRESULT STDMETHODCALLTYPE GetRect(DWORD dwAspect, RECTL* pRect) override;
  HRESULT STDMETHODCALLTYPE GetViewStatus(DWORD* pdwStatus) override;
  HRESULT STDMETHODCALLTYPE QueryHitPoint(DWORD dwAspect, LPCRECT pRectBounds, POINT ptlLoc, LONG lCloseHint,
                        DWORD* pHitResult) override;
  HRESULT STDMETHODCALLTYPE QueryHitRect(DWORD dwAspect, LPCRECT pRectBounds, LPCRECT pRectLoc, LONG lCloseHint,
                       DWORD* pHitResult) override;
  HRESULT STDMETHODCALLTYPE GetNaturalExtent(DWORD dwAspect, LONG lindex, DVTARGETDEVICE* ptd, HDC hicTargetDev,
                           DVEXTENTINFO* pExtentInfo, SIZEL* pSizel) override;

  // ---- IObjectWithSite ----
  HRESULT STDMETHODCALLTYPE SetSite(IUnknown* pUnkSite) override;
  HRESULT STDMETHODCALLTYPE GetSite(REFIID riid, void** ppvSite) override;

  // ---- IQuickActivate ----
  HRESULT STDMETHODCALLTYPE QuickActivate(QACONTAINER* pQaContainer, QACONTROL* pQaControl) override;
  HRESULT STDMETHODCALLTYPE SetContentExtent(SIZEL* pSizel) override;
  HRESULT STDMETHODCALLTYPE GetContentExtent(SIZEL* pSizel) override;

  // ---- IDataObject ----
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* pformatetc) override;
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) override;
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) override;
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) override;
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD dwConnection) override;
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

  // ---- IProvideClassInfo2 ----
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** ppTI) override;
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD dwGuidKind, GUID* pGUID) override;

  // ---- IObjectSafety ----
  HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions, DWORD* pdwEnabledOptions) override;
  HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) override;

  // ---- State the control and its helpers read ----
  // The site the container gave (empty until it gives one).
  const com::ComPtr<IOleClientSite>& clientSite() const noexcept { return clientSite_; }
  // The control's own window; null while it has none.
  HWND windowHandle() const noexcept { return hwnd_; }
  bool inPlaceActive() const noexcept { return inPlaceActive_; }

 protected:
  ControlBase(ComModule& module, const ControlTraits& traits);
  ~ControlBase() override;

  // The drawing of the control's content; the default draws nothing.
  virtual HRESULT onDraw() { return S_OK; }
  // The control's message handling: true when it took the message (its result in result).
  // The default passes everything to the window's default procedure.
  virtual bool processWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);
  // The framework's own control messages: WM_PAINT (calls onDraw), WM_SETFOCUS and
  // WM_MOUSEACTIVATE (UI activation), WM_KILLFOCUS. Only WM_PAINT is taken; the others go on.
  bool frameworkMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);
  // Notifications reflected back from child windows (OCM__BASE + message): their default.
  static bool defaultReflection(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);

 private:
  static LRESULT BIDHAVEN_WINDOW_PROC windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  HRESULT inPlaceActivate(LONG verb, LPCRECT posRect);
  HRESULT ensureWindowClass();
  // Does the object answer riid (a plain QueryInterface of itself)?
  bool answers(REFIID riid);

  const ControlTraits traits_;
  com::ComPtr<IOleClientSite> clientSite_;
  com::ComPtr<IOleInPlaceSite> inPlaceSite_;
  com::ComPtr<IUnknown> site_;  // IObjectWithSite
  com::ComPtr<IOleAdviseHolder> oleAdvise_;
  com::ComPtr<IDataAdviseHolder> dataAdvise_;
  com::ComPtr<IAdviseSink> viewSink_;
  DWORD viewAspects_ = 0;
  DWORD viewAdvf_ = 0;
  HWND hwnd_ = nullptr;
  RECT pos_{};
  SIZEL extent_{2540, 2540};
  bool inPlaceActive_ = false;
  bool uiActive_ = false;
  DWORD enabledSafety_ = 0;
};

}  // namespace platform::ole
