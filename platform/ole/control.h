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
  HRESULT GetControlInfo(CONTROLINFO* pCI) override;
  HRESULT OnMnemonic(MSG* pMsg) override;
  HRESULT OnAmbientPropertyChange(DISPID dispID) override;
  HRESULT FreezeEvents(BOOL bFreeze) override;

  // ---- IOleObject ----
  HRESULT SetClientSite(IOleClientSite* pClientSite) override;
  HRESULT GetClientSite(IOleClientSite** ppClientSite) override;
  HRESULT SetHostNames(LPCOLESTR szContainerApp, LPCOLESTR szContainerObj) override;
  HRESULT Close(DWORD dwSaveOption) override;
  HRESULT SetMoniker(DWORD dwWhichMoniker, IMoniker* pmk) override;
  HRESULT GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) override;
  HRESULT InitFromData(IDataObject* pDataObject, BOOL fCreation, DWORD dwReserved) override;
  HRESULT GetClipboardData(DWORD dwReserved, IDataObject** ppDataObject) override;
  HRESULT DoVerb(LONG iVerb, MSG* lpmsg, IOleClientSite* pActiveSite, LONG lindex, HWND hwndParent,
                 LPCRECT lprcPosRect) override;
  HRESULT EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) override;
  HRESULT Update() override;
  HRESULT IsUpToDate() override;
  HRESULT GetUserClassID(CLSID* pClsid) override;
  HRESULT GetUserType(DWORD dwFormOfType, LPOLESTR* pszUserType) override;
  HRESULT SetExtent(DWORD dwDrawAspect, SIZEL* psizel) override;
  HRESULT GetExtent(DWORD dwDrawAspect, SIZEL* psizel) override;
  HRESULT Advise(IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
  HRESULT Unadvise(DWORD dwConnection) override;
  HRESULT EnumAdvise(IEnumSTATDATA** ppenumAdvise) override;
  HRESULT GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) override;
  HRESULT SetColorScheme(LOGPALETTE* pLogpal) override;

  // ---- IOleWindow, IOleInPlaceObject(Windowless), IOleInPlaceActiveObject ----
  HRESULT GetWindow(HWND* phwnd) override;
  HRESULT ContextSensitiveHelp(BOOL fEnterMode) override;
  HRESULT InPlaceDeactivate() override;
  HRESULT UIDeactivate() override;
  HRESULT SetObjectRects(LPCRECT lprcPosRect, LPCRECT lprcClipRect) override;
  HRESULT ReactivateAndUndo() override;
  HRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* plResult) override;
  HRESULT GetDropTarget(IDropTarget** ppDropTarget) override;
  HRESULT TranslateAccelerator(MSG* lpmsg) override;
  HRESULT OnFrameWindowActivate(BOOL fActivate) override;
  HRESULT OnDocWindowActivate(BOOL fActivate) override;
  HRESULT ResizeBorder(LPCRECT prcBorder, IOleInPlaceUIWindow* pUIWindow, BOOL fFrameWindow) override;
  HRESULT EnableModeless(BOOL fEnable) override;

  // ---- IViewObject, IViewObject2, IViewObjectEx ----
  HRESULT Draw(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd, HDC hdcTargetDev, HDC hdcDraw,
               LPCRECTL lprcBounds, LPCRECTL lprcWBounds, ViewContinueFn pfnContinue, ULONG_PTR dwContinue) override;
  HRESULT GetColorSet(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd, HDC hicTargetDev,
                      LOGPALETTE** ppColorSet) override;
  HRESULT Freeze(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DWORD* pdwFreeze) override;
  HRESULT Unfreeze(DWORD dwFreeze) override;
  HRESULT SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* pAdvSink) override;
  HRESULT GetAdvise(DWORD* pAspects, DWORD* pAdvf, IAdviseSink** ppAdvSink) override;
  HRESULT GetExtent(DWORD dwDrawAspect, LONG lindex, DVTARGETDEVICE* ptd, SIZEL* lpsizel) override;
  HRESULT GetRect(DWORD dwAspect, RECTL* pRect) override;
  HRESULT GetViewStatus(DWORD* pdwStatus) override;
  HRESULT QueryHitPoint(DWORD dwAspect, LPCRECT pRectBounds, POINT ptlLoc, LONG lCloseHint,
                        DWORD* pHitResult) override;
  HRESULT QueryHitRect(DWORD dwAspect, LPCRECT pRectBounds, LPCRECT pRectLoc, LONG lCloseHint,
                       DWORD* pHitResult) override;
  HRESULT GetNaturalExtent(DWORD dwAspect, LONG lindex, DVTARGETDEVICE* ptd, HDC hicTargetDev,
                           DVEXTENTINFO* pExtentInfo, SIZEL* pSizel) override;

  // ---- IObjectWithSite ----
  HRESULT SetSite(IUnknown* pUnkSite) override;
  HRESULT GetSite(REFIID riid, void** ppvSite) override;

  // ---- IQuickActivate ----
  HRESULT QuickActivate(QACONTAINER* pQaContainer, QACONTROL* pQaControl) override;
  HRESULT SetContentExtent(SIZEL* pSizel) override;
  HRESULT GetContentExtent(SIZEL* pSizel) override;

  // ---- IDataObject ----
  HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
  HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
  HRESULT QueryGetData(FORMATETC* pformatetc) override;
  HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) override;
  HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) override;
  HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) override;
  HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
  HRESULT DUnadvise(DWORD dwConnection) override;
  HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

  // ---- IProvideClassInfo2 ----
  HRESULT GetClassInfo(ITypeInfo** ppTI) override;
  HRESULT GetGUID(DWORD dwGuidKind, GUID* pGUID) override;

  // ---- IObjectSafety ----
  HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions, DWORD* pdwEnabledOptions) override;
  HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) override;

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
  static LRESULT windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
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
