// The OLE embedding and control interfaces, with their methods in Windows' virtual-table order
// and Windows' IIDs, and the structures and constants they pass.
//
// Containers (hosts/) and controls (the control framework in control.h) talk through these.
// Types that nothing here reads (storages, monikers, metafile handles, drop targets) are
// declared but not defined: they only ever pass as null pointers or opaque handles.
#pragma once

#include "platform/com/com.h"

#ifdef _WIN32
// On Windows they are the system's own, from the toolchain's headers.
#include <ole2.h>
#include <objsafe.h>
#include <ocidl.h>
#include <olectl.h>

// objsafe.h gives IObjectSafety no IID for __uuidof; its IID is the documented one.
__CRT_UUID_DECL(IObjectSafety, 0xcb5bdc81, 0x93c1, 0x11cf, 0x8f, 0x20, 0x00, 0x80, 0x5f, 0x2c, 0xd0, 0x64)

// The continuation callback IViewObject::Draw takes.
using ViewContinueFn = BOOL(STDMETHODCALLTYPE*)(ULONG_PTR);
#else

#include "platform/win/messages.h"
#include "platform/win/window.h"

// ---- Opaque types: passed through, never looked into ----
struct IMoniker;
struct IBindCtx;
struct IStorage;
struct IStream;
struct IEnumUnknown;
struct IEnumSTATDATA;
struct IEnumFORMATETC;
struct IDropTarget;
struct IPropertyNotifySink;
// This and IOleInPlaceActiveObject are defined further down. Their methods take pointers to each
// other, so one has to be declared before the other's definition.
struct IOleInPlaceUIWindow;
struct IOleInPlaceActiveObject;
struct IOleUndoManager;
BIDHAVEN_DECLARE_HANDLE(HDC);
BIDHAVEN_DECLARE_HANDLE(HRGN);
BIDHAVEN_DECLARE_HANDLE(HACCEL);
BIDHAVEN_DECLARE_HANDLE(HPALETTE);
BIDHAVEN_DECLARE_HANDLE(HOLEMENU);
using HMETAFILEPICT = void*;
using CLIPFORMAT = WORD;
using OLE_COLOR = DWORD;
struct LOGPALETTE;
struct DVTARGETDEVICE;

// RECT and RECTL have the same fields but are unrelated types to the compiler, so an LPCRECT does
// not convert to the LPCRECTL that IViewObject::Draw takes. By Windows convention right and bottom
// lie just outside the area, so the width is right - left.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;
using LPCRECT = const RECT*;
struct RECTL {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPCRECTL = const RECTL*;
struct SIZEL {
  LONG cx;
  LONG cy;
};
using SIZE = SIZEL;
struct POINTL {
  LONG x;
  LONG y;
};

// Extents are kept in HIMETRIC units (0.01 mm); a pixel is taken as 1/96 inch.
constexpr LONG kHimetricPerInch = 2540;
constexpr LONG kPixelsPerInch = 96;
// Multiplies before dividing to keep precision: 100 px gives 254000 / 96 = 2645, where dividing
// first would give 26 * 100 = 2600. The division drops the fraction. With a 32-bit LONG the
// product fits up to 845466 px.
constexpr LONG himetricFromPixels(LONG px) { return px * kHimetricPerInch / kPixelsPerInch; }
// Truncates as well, so a round trip can come back one pixel short: 100 px becomes 2645, and 2645
// * 96 / 2540 is 99. Sizes that divide evenly survive: 96 px becomes 2540 and returns as 96.
// Compare extents in one unit rather than converting back and forth.
constexpr LONG pixelsFromHimetric(LONG hm) { return hm * kPixelsPerInch / kHimetricPerInch; }

// ---- Constants ----
enum DVASPECT : DWORD { DVASPECT_CONTENT = 1, DVASPECT_THUMBNAIL = 2, DVASPECT_ICON = 4, DVASPECT_DOCPRINT = 8 };

// Bits to be ORed together. The enum is unscoped with DWORD underneath, so an ORed set is a plain
// DWORD, which is what IOleObject::GetMiscStatus and QACONTROL::dwMiscStatus carry.
enum OLEMISC : DWORD {
  OLEMISC_RECOMPOSEONRESIZE = 0x1,
  OLEMISC_ONLYICONIC = 0x2,
  OLEMISC_INSERTNOTREPLACE = 0x4,
  OLEMISC_STATIC = 0x8,
  OLEMISC_CANTLINKINSIDE = 0x10,
  OLEMISC_CANLINKBYOLE1 = 0x20,
  OLEMISC_ISLINKOBJECT = 0x40,
  OLEMISC_INSIDEOUT = 0x80,
  // Meaningful together with OLEMISC_INSIDEOUT: the object wants to be in-place active whenever it
  // is shown, not just after a user action.
  OLEMISC_ACTIVATEWHENVISIBLE = 0x100,
  OLEMISC_RENDERINGISDEVICEINDEPENDENT = 0x200,
  OLEMISC_INVISIBLEATRUNTIME = 0x400,
  OLEMISC_ALWAYSRUN = 0x800,
  OLEMISC_ACTSLIKEBUTTON = 0x1000,
  OLEMISC_ACTSLIKELABEL = 0x2000,
  OLEMISC_NOUIACTIVATE = 0x4000,
  OLEMISC_ALIGNABLE = 0x8000,
  OLEMISC_SIMPLEFRAME = 0x10000,
  // Changes the container's start-up order: IOleObject::SetClientSite has to come before the
  // object's state is loaded or initialised, because the object reads from its site while loading.
  OLEMISC_SETCLIENTSITEFIRST = 0x20000,
  OLEMISC_IMEMODE = 0x40000,
};

// IOleObject::DoVerb verbs.
constexpr LONG OLEIVERB_PRIMARY = 0;
// Negative numbers are the verbs OLE predefines; positive ones are the object's own, with meanings
// that differ from class to class.
constexpr LONG OLEIVERB_SHOW = -1;
constexpr LONG OLEIVERB_OPEN = -2;
constexpr LONG OLEIVERB_HIDE = -3;
constexpr LONG OLEIVERB_UIACTIVATE = -4;
// Activates in place without asking for the container's menus, toolbars or border space;
// OLEIVERB_UIACTIVATE asks for those too.
constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
constexpr LONG OLEIVERB_DISCARDUNDOSTATE = -6;
constexpr LONG OLEIVERB_PROPERTIES = -7;

// Alternatives, not bits: one of them is passed as the dwSaveOption of IOleObject::Close.
enum OLECLOSE : DWORD { OLECLOSE_SAVEIFDIRTY = 0, OLECLOSE_NOSAVE = 1, OLECLOSE_PROMPTSAVE = 2 };
// The values 2 and 3 are also the names of the AuxUserType entries that OleRegGetUserType looks
// up, so they cannot be renumbered.
enum USERCLASSTYPE : DWORD { USERCLASSTYPE_FULL = 1, USERCLASSTYPE_SHORT = 2, USERCLASSTYPE_APPNAME = 3 };
enum OLEGETMONIKER : DWORD { OLEGETMONIKER_ONLYIFTHERE = 1, OLEGETMONIKER_FORCEASSIGN = 2 };
enum OLEWHICHMK : DWORD { OLEWHICHMK_CONTAINER = 1, OLEWHICHMK_OBJREL = 2, OLEWHICHMK_OBJFULL = 3 };
enum OLECONTF : DWORD { OLECONTF_EMBEDDINGS = 1, OLECONTF_LINKS = 2, OLECONTF_OTHERS = 4 };
// Bits returned by IViewObjectEx::GetViewStatus. With neither set the container must paint what
// lies behind the object before drawing it.
enum VIEWSTATUS : DWORD { VIEWSTATUS_OPAQUE = 1, VIEWSTATUS_SOLIDBKGND = 2 };
// Passed in the dwFlags of IOleInPlaceSiteEx::OnInPlaceActivateEx to say that the object is
// activating without a window of its own.
enum ACTIVATEFLAGS : DWORD { ACTIVATE_WINDOWLESS = 1 };

// IObjectSafety options.
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x1;
constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 0x2;
constexpr DWORD INTERFACE_USES_DISPEX = 0x4;
constexpr DWORD INTERFACE_USES_SECURITY_MANAGER = 0x8;

// IProvideClassInfo2::GetGUID.
constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

// OLE status codes.
constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = MAKE_HRESULT_U(0x80040003);
constexpr HRESULT OLE_E_NOCONNECTION = MAKE_HRESULT_U(0x80040004);
constexpr HRESULT OLE_E_NOTRUNNING = MAKE_HRESULT_U(0x80040005);
constexpr HRESULT OLE_E_INVALIDRECT = MAKE_HRESULT_U(0x8004000D);
constexpr HRESULT OLE_E_NOT_INPLACEACTIVE = MAKE_HRESULT_U(0x80040010);
constexpr HRESULT OLE_E_BLANK = MAKE_HRESULT_U(0x80040007);
// A success code that is not S_OK, so SUCCEEDED accepts it. An object returns it from EnumVerbs,
// GetUserType or GetMiscStatus to tell the caller to take the answer from the registry, which is
// what the OleReg functions below read.
constexpr HRESULT OLE_S_USEREG = MAKE_HRESULT_U(0x00040000);
constexpr HRESULT OLEOBJ_E_NOVERBS = MAKE_HRESULT_U(0x80040180);
// Also a success code: DoVerb did something, but the verb number was not one the object knows.
// Compare with S_OK where that difference matters.
constexpr HRESULT OLEOBJ_S_INVALIDVERB = MAKE_HRESULT_U(0x00040181);
constexpr HRESULT DV_E_FORMATETC = MAKE_HRESULT_U(0x80040064);
constexpr HRESULT DV_E_DVASPECT = MAKE_HRESULT_U(0x8004006B);
constexpr HRESULT DV_E_LINDEX = MAKE_HRESULT_U(0x80040068);
constexpr HRESULT DV_E_TYMED = MAKE_HRESULT_U(0x80040069);
// The same number as DV_E_FORMATETC under a second name, so a switch cannot have a case for both.
constexpr HRESULT DATA_E_FORMATETC = DV_E_FORMATETC;
constexpr HRESULT CONNECT_E_NOCONNECTION = MAKE_HRESULT_U(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = MAKE_HRESULT_U(0x80040201);
constexpr HRESULT VIEW_E_DRAW = MAKE_HRESULT_U(0x80040140);

// Clipboard format and storage medium of IDataObject.
constexpr CLIPFORMAT CF_METAFILEPICT = 3;
constexpr CLIPFORMAT CF_ENHMETAFILE = 14;
// Bits. FORMATETC::tymed may combine several to list the media a caller accepts, while
// STGMEDIUM::tymed names the single one in use. For example, 32 | 64 = 96 asks for either kind of
// metafile.
enum TYMED : DWORD {
  TYMED_NULL = 0,
  TYMED_HGLOBAL = 1,
  TYMED_FILE = 2,
  TYMED_ISTREAM = 4,
  TYMED_ISTORAGE = 8,
  TYMED_GDI = 16,
  TYMED_MFPICT = 32,
  TYMED_ENHMF = 64,
};

// Describes one rendering of the data. A null ptd means no particular target device, dwAspect
// holds a DVASPECT value, and lindex is -1 for the whole object.
struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};
// The tymed field tells what handle is, so read it first. A null pUnkForRelease means the receiver
// frees the medium itself; otherwise the receiver releases that object, which owns the storage.
struct STGMEDIUM {
  DWORD tymed;
  void* handle;  // the union of Windows' handle members; nothing here renders into one
  IUnknown* pUnkForRelease;
};

struct OLEVERB {
  LONG lVerb;
  LPOLESTR lpszVerbName;  // CoTaskMemAlloc'd when handed out by an enumerator
  // Win32 menu item flags for the verb's entry. A registered verb "&Edit,0,2" yields the name
  // "&Edit", 0 here, and 2 in grfAttribs, which is OLEVERBATTRIB_ONCONTAINERMENU.
  DWORD fuFlags;
  DWORD grfAttribs;
};
constexpr DWORD OLEVERBATTRIB_NEVERDIRTIES = 1;
constexpr DWORD OLEVERBATTRIB_ONCONTAINERMENU = 2;

// The object sets cb to the structure's size before IOleInPlaceSite::GetWindowContext, and the
// container fills in the rest. The accelerator table stays the container's property.
struct OLEINPLACEFRAMEINFO {
  UINT cb;
  BOOL fMDIApp;
  HWND hwndFrame;
  HACCEL haccel;
  UINT cAccelEntries;
};
// Counts of menus in the six groups of a shared menu bar. In IOleInPlaceFrame::InsertMenus the
// container fills elements 0, 2 and 4, and the object then fills 1, 3 and 5, so the two sides
// interleave without overwriting each other.
struct OLEMENUGROUPWIDTHS {
  LONG width[6];
};
struct CONTROLINFO {
  ULONG cb;
  HACCEL hAccel;
  USHORT cAccel;
  DWORD dwFlags;
};
// The proposal passed to IViewObjectEx::GetNaturalExtent. The mode says how to treat
// sizelProposed, which is in HIMETRIC, and the object's answer comes back through a separate
// SIZEL.
struct DVEXTENTINFO {
  ULONG cb;
  DWORD dwExtentMode;
  SIZEL sizelProposed;
};

// Declared early because QACONTAINER holds pointers to both before their definitions appear.
struct IAdviseSink;
struct IOleClientSite;

// What IQuickActivate::QuickActivate passes: the container's objects in one call.
struct QACONTAINER {
  // The structure's size, set by the caller, so that the receiver can tell which layout it was
  // given.
  ULONG cbSize;
  IOleClientSite* pClientSite;
  IAdviseSink* pAdviseSink;
  IPropertyNotifySink* pPropertyNotifySink;
  IUnknown* pUnkEventSink;
  DWORD dwAmbientFlags;
  OLE_COLOR colorFore;
  OLE_COLOR colorBack;
  // This and the void pointers at the end stand where Windows has typed interface pointers. They
  // are the same size, so the fields around them keep their offsets; do not drop or reorder them.
  void* pFont;
  IOleUndoManager* pUndoMgr;
  DWORD dwAppearance;
  LONG lcid;
  HPALETTE hpal;
  void* pBindHost;
  void* pOleControlSite;
  void* pServiceProvider;
};
// Filled by the control during QuickActivate. The two cookies identify the event and
// property-change connections made in that call, and the container needs them later to disconnect.
struct QACONTROL {
  ULONG cbSize;
  DWORD dwMiscStatus;
  DWORD dwViewStatus;
  DWORD dwEventCookie;
  DWORD dwPropNotifyCookie;
  DWORD dwPointerActivationPolicy;
};

// ---- IIDs ----
inline constexpr IID IID_IEnumOLEVERB = platform::com::makeGuid("{00000104-0000-0000-C000-000000000046}");
// A constexpr variable needs a constant initialiser, so makeGuid parses the text while compiling
// and no start-up code runs. Being inline, each constant is one object shared by every source file
// that includes the header.
inline constexpr IID IID_IViewObject = platform::com::makeGuid("{0000010D-0000-0000-C000-000000000046}");
inline constexpr IID IID_IDataObject = platform::com::makeGuid("{0000010E-0000-0000-C000-000000000046}");
inline constexpr IID IID_IAdviseSink = platform::com::makeGuid("{0000010F-0000-0000-C000-000000000046}");
inline constexpr IID IID_IDataAdviseHolder = platform::com::makeGuid("{00000110-0000-0000-C000-000000000046}");
inline constexpr IID IID_IOleAdviseHolder = platform::com::makeGuid("{00000111-0000-0000-C000-000000000046}");
inline constexpr IID IID_IOleObject = platform::com::makeGuid("{00000112-0000-0000-C000-000000000046}");
inline constexpr IID IID_IOleInPlaceObject = platform::com::makeGuid("{00000113-0000-0000-C000-000000000046}");
inline constexpr IID IID_IOleWindow = platform::com::makeGuid("{00000114-0000-0000-C000-000000000046}");
inline constexpr IID IID_IOleInPlaceActiveObject = platform::com::makeGuid("{00000117-0000-0000-C000-000000000046}");
inline constexpr IID IID_IOleClientSite = platform::com::makeGuid("{00000118-0000-0000-C000-000000000046}");
inline constexpr IID IID_IOleInPlaceSite = platform::com::makeGuid("{00000119-0000-0000-C000-000000000046}");
inline constexpr IID IID_IParseDisplayName = platform::com::makeGuid("{0000011A-0000-0000-C000-000000000046}");
inline constexpr IID IID_IOleContainer = platform::com::makeGuid("{0000011B-0000-0000-C000-000000000046}");
inline constexpr IID IID_IViewObject2 = platform::com::makeGuid("{00000127-0000-0000-C000-000000000046}");
inline constexpr IID IID_IViewObjectEx = platform::com::makeGuid("{3AF24292-0C96-11CE-A0CF-00AA00600AB8}");
inline constexpr IID IID_IOleInPlaceObjectWindowless =
    platform::com::makeGuid("{1C2056CC-5EF4-101B-8BC8-00AA003E3B29}");
inline constexpr IID IID_IOleInPlaceSiteEx = platform::com::makeGuid("{9C2CAD80-3424-11CF-B670-00AA004CD6D8}");
inline constexpr IID IID_IOleInPlaceSiteWindowless =
    platform::com::makeGuid("{922EADA0-3424-11CF-B670-00AA004CD6D8}");
inline constexpr IID IID_IOleControl = platform::com::makeGuid("{B196B288-BAB4-101A-B69C-00AA00341D07}");
inline constexpr IID IID_IProvideClassInfo = platform::com::makeGuid("{B196B283-BAB4-101A-B69C-00AA00341D07}");
inline constexpr IID IID_IProvideClassInfo2 = platform::com::makeGuid("{A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851}");
inline constexpr IID IID_IQuickActivate = platform::com::makeGuid("{CF51ED10-62FE-11CF-BF86-00A0C9034836}");
inline constexpr IID IID_IObjectWithSite = platform::com::makeGuid("{FC4801A3-2BA9-11CF-A229-00AA003D7352}");
inline constexpr IID IID_IObjectSafety = platform::com::makeGuid("{CB5BDC81-93C1-11CF-8F20-00805F2CD064}");
inline constexpr IID IID_ISupportErrorInfo = platform::com::makeGuid("{DF0B3D60-548F-101B-8E65-08002B2BD119}");

// ---- Interfaces ----
#define BIDHAVEN_OLE_INTERFACE_END(name) \
 protected:                              \
  ~name() = default

// All of its own methods return void, so a sink cannot report failure or refuse a notification.
struct IAdviseSink : IUnknown {
  static constexpr IID iid = IID_IAdviseSink;
  virtual void OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) = 0;
  virtual void OnViewChange(DWORD dwAspect, LONG lindex) = 0;
  virtual void OnRename(IMoniker* pmk) = 0;
  virtual void OnSave() = 0;
  virtual void OnClose() = 0;
  // Gives the interface a protected, defaulted destructor, so deleting through an interface
  // pointer does not compile and lifetime goes through Release. It is not declared virtual, since
  // a virtual one would add table entries that Windows' layout lacks. Keep it last: it leaves the
  // access level at protected.
  BIDHAVEN_OLE_INTERFACE_END(IAdviseSink);
};

struct IEnumOLEVERB : IUnknown {
  static constexpr IID iid = IID_IEnumOLEVERB;
  // Returns S_OK when all celt items were delivered and S_FALSE when fewer were left, so a loop
  // must test for S_OK and not use SUCCEEDED. pceltFetched may be null when celt is 1. The caller
  // frees each lpszVerbName with CoTaskMemFree.
  virtual HRESULT Next(ULONG celt, OLEVERB* rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumOLEVERB** ppenum) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IEnumOLEVERB);
};

// Lets an object delegate its IOleObject advise methods: Advise, Unadvise and EnumAdvise pass
// straight through, and the SendOn methods repeat one event to the registered sinks. Connection
// numbers start at 1, which leaves 0 free to mean "not connected".
struct IOleAdviseHolder : IUnknown {
  static constexpr IID iid = IID_IOleAdviseHolder;
  virtual HRESULT Advise(IAdviseSink* pAdvise, DWORD* pdwConnection) = 0;
  virtual HRESULT Unadvise(DWORD dwConnection) = 0;
  virtual HRESULT EnumAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
  virtual HRESULT SendOnRename(IMoniker* pmk) = 0;
  virtual HRESULT SendOnSave() = 0;
  virtual HRESULT SendOnClose() = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleAdviseHolder);
};

// Needed here because the holder's methods take an IDataObject, which is defined near the end of
// the interfaces.
struct IDataObject;
// Differs from IOleAdviseHolder in that each connection also records a format and ADVF flags, and
// the data object is passed in again on every send.
struct IDataAdviseHolder : IUnknown {
  static constexpr IID iid = IID_IDataAdviseHolder;
  virtual HRESULT Advise(IDataObject* pDataObject, FORMATETC* pFetc, DWORD advf, IAdviseSink* pAdvise,
                         DWORD* pdwConnection) = 0;
  virtual HRESULT Unadvise(DWORD dwConnection) = 0;
  virtual HRESULT EnumAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
  virtual HRESULT SendOnDataChange(IDataObject* pDataObject, DWORD dwReserved, DWORD advf) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IDataAdviseHolder);
};

struct IParseDisplayName : IUnknown {
  static constexpr IID iid = IID_IParseDisplayName;
  virtual HRESULT ParseDisplayName(IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten, IMoniker** ppmkOut) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IParseDisplayName);
};

// Inherits from IParseDisplayName, so that method's table entry precedes the two added here: after
// the three of IUnknown, ParseDisplayName is entry 3, EnumObjects 4 and LockContainer 5. Moving a
// declaration would make callers reach the wrong method.
struct IOleContainer : IParseDisplayName {
  // Hides the base interface's iid. Without this line IOleContainer::iid would name
  // IParseDisplayName, and a lookup through it would ask for the wrong interface. The same holds
  // for each derived interface below.
  static constexpr IID iid = IID_IOleContainer;
  virtual HRESULT EnumObjects(DWORD grfFlags, IEnumUnknown** ppenum) = 0;
  virtual HRESULT LockContainer(BOOL fLock) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleContainer);
};

struct IOleClientSite : IUnknown {
  static constexpr IID iid = IID_IOleClientSite;
  virtual HRESULT SaveObject() = 0;
  virtual HRESULT GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) = 0;
  // On success the pointer carries a reference that the caller releases. A container may decline,
  // so callers have to cope with failure.
  virtual HRESULT GetContainer(IOleContainer** ppContainer) = 0;
  virtual HRESULT ShowObject() = 0;
  virtual HRESULT OnShowWindow(BOOL fShow) = 0;
  virtual HRESULT RequestNewObjectLayout() = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleClientSite);
};

struct IOleObject : IUnknown {
  static constexpr IID iid = IID_IOleObject;
  // The object keeps a reference to the site and releases the previous one. Containers pass null
  // when they let go of the object, which breaks the reference cycle between the two.
  virtual HRESULT SetClientSite(IOleClientSite* pClientSite) = 0;
  virtual HRESULT GetClientSite(IOleClientSite** ppClientSite) = 0;
  virtual HRESULT SetHostNames(LPCOLESTR szContainerApp, LPCOLESTR szContainerObj) = 0;
  virtual HRESULT Close(DWORD dwSaveOption) = 0;
  virtual HRESULT SetMoniker(DWORD dwWhichMoniker, IMoniker* pmk) = 0;
  virtual HRESULT GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) = 0;
  virtual HRESULT InitFromData(IDataObject* pDataObject, BOOL fCreation, DWORD dwReserved) = 0;
  virtual HRESULT GetClipboardData(DWORD dwReserved, IDataObject** ppDataObject) = 0;
  // The verb number picks the action: an OLEIVERB constant or one from EnumVerbs. lprcPosRect is
  // in pixels relative to hwndParent's client area, unlike the HIMETRIC sizes of SetExtent. lpmsg
  // may be null when no message caused the call.
  virtual HRESULT DoVerb(LONG iVerb, MSG* lpmsg, IOleClientSite* pActiveSite, LONG lindex, HWND hwndParent,
                         LPCRECT lprcPosRect) = 0;
  virtual HRESULT EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) = 0;
  virtual HRESULT Update() = 0;
  virtual HRESULT IsUpToDate() = 0;
  virtual HRESULT GetUserClassID(CLSID* pClsid) = 0;
  virtual HRESULT GetUserType(DWORD dwFormOfType, LPOLESTR* pszUserType) = 0;
  // The size is in HIMETRIC, so pixel sizes go through himetricFromPixels first: 192 by 96 px
  // becomes 5080 by 2540.
  virtual HRESULT SetExtent(DWORD dwDrawAspect, SIZEL* psizel) = 0;
  virtual HRESULT GetExtent(DWORD dwDrawAspect, SIZEL* psizel) = 0;
  virtual HRESULT Advise(IAdviseSink* pAdvSink, DWORD* pdwConnection) = 0;
  virtual HRESULT Unadvise(DWORD dwConnection) = 0;
  virtual HRESULT EnumAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
  virtual HRESULT GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) = 0;
  virtual HRESULT SetColorScheme(LOGPALETTE* pLogpal) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleObject);
};

struct IOleWindow : IUnknown {
  static constexpr IID iid = IID_IOleWindow;
  // A windowless object has no handle to give and returns a failure code, so check the result
  // before using *phwnd.
  virtual HRESULT GetWindow(HWND* phwnd) = 0;
  virtual HRESULT ContextSensitiveHelp(BOOL fEnterMode) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleWindow);
};

struct IOleInPlaceObject : IOleWindow {
  static constexpr IID iid = IID_IOleInPlaceObject;
  virtual HRESULT InPlaceDeactivate() = 0;
  virtual HRESULT UIDeactivate() = 0;
  // Both rectangles are in the parent window's client coordinates. The first sets position and
  // size, the second the part that may be visible; clipping must not rescale the content.
  virtual HRESULT SetObjectRects(LPCRECT lprcPosRect, LPCRECT lprcClipRect) = 0;
  virtual HRESULT ReactivateAndUndo() = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleInPlaceObject);
};

struct IOleInPlaceObjectWindowless : IOleInPlaceObject {
  static constexpr IID iid = IID_IOleInPlaceObjectWindowless;
  // The container forwards messages here because a windowless object has no window to receive
  // them. The HRESULT says whether the message was handled, S_FALSE meaning it was not, and the
  // message's own result travels separately in plResult.
  virtual HRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* plResult) = 0;
  virtual HRESULT GetDropTarget(IDropTarget** ppDropTarget) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleInPlaceObjectWindowless);
};

struct IOleInPlaceActiveObject : IOleWindow {
  static constexpr IID iid = IID_IOleInPlaceActiveObject;
  // S_OK means the key was consumed; S_FALSE tells the caller to go on translating the message
  // itself.
  virtual HRESULT TranslateAccelerator(MSG* lpmsg) = 0;
  virtual HRESULT OnFrameWindowActivate(BOOL fActivate) = 0;
  virtual HRESULT OnDocWindowActivate(BOOL fActivate) = 0;
  virtual HRESULT ResizeBorder(LPCRECT prcBorder, IOleInPlaceUIWindow* pUIWindow, BOOL fFrameWindow) = 0;
  virtual HRESULT EnableModeless(BOOL fEnable) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleInPlaceActiveObject);
};

struct IOleInPlaceUIWindow : IOleWindow {
  // Written in place because the list above has no named constant for this IID; IOleInPlaceFrame
  // does the same.
  static constexpr IID iid = platform::com::makeGuid("{00000115-0000-0000-C000-000000000046}");
  virtual HRESULT GetBorder(LPRECT lprectBorder) = 0;
  virtual HRESULT RequestBorderSpace(LPCRECT pborderwidths) = 0;
  virtual HRESULT SetBorderSpace(LPCRECT pborderwidths) = 0;
  virtual HRESULT SetActiveObject(IOleInPlaceActiveObject* pActiveObject, LPCOLESTR pszObjName) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleInPlaceUIWindow);
};

struct IOleInPlaceFrame : IOleInPlaceUIWindow {
  static constexpr IID iid = platform::com::makeGuid("{00000116-0000-0000-C000-000000000046}");
  virtual HRESULT InsertMenus(HMENU hmenuShared, OLEMENUGROUPWIDTHS* lpMenuWidths) = 0;
  virtual HRESULT SetMenu(HMENU hmenuShared, HOLEMENU holemenu, HWND hwndActiveObject) = 0;
  virtual HRESULT RemoveMenus(HMENU hmenuShared) = 0;
  virtual HRESULT SetStatusText(LPCOLESTR pszStatusText) = 0;
  virtual HRESULT EnableModeless(BOOL fEnable) = 0;
  virtual HRESULT TranslateAccelerator(MSG* lpmsg, WORD wID) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleInPlaceFrame);
};

// The object calls these in order: CanInPlaceActivate, OnInPlaceActivate, GetWindowContext, then
// OnUIActivate if it takes the user interface. Leaving runs the other way, OnUIDeactivate before
// OnInPlaceDeactivate.
struct IOleInPlaceSite : IOleWindow {
  static constexpr IID iid = IID_IOleInPlaceSite;
  virtual HRESULT CanInPlaceActivate() = 0;
  virtual HRESULT OnInPlaceActivate() = 0;
  virtual HRESULT OnUIActivate() = 0;
  // The returned frame and document pointers carry references for the caller to release. *ppDoc is
  // null when the document window is the frame window itself, so test it before use.
  virtual HRESULT GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc, LPRECT lprcPosRect,
                                   LPRECT lprcClipRect, OLEINPLACEFRAMEINFO* lpFrameInfo) = 0;
  virtual HRESULT Scroll(SIZE scrollExtant) = 0;
  virtual HRESULT OnUIDeactivate(BOOL fUndoable) = 0;
  virtual HRESULT OnInPlaceDeactivate() = 0;
  virtual HRESULT DiscardUndoState() = 0;
  virtual HRESULT DeactivateAndUndo() = 0;
  // A request, not a notice of something done: the object asks for a new rectangle, and the
  // container answers by calling SetObjectRects with the one it grants.
  virtual HRESULT OnPosRectChange(LPCRECT lprcPosRect) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleInPlaceSite);
};

struct IOleInPlaceSiteEx : IOleInPlaceSite {
  static constexpr IID iid = IID_IOleInPlaceSiteEx;
  // Used in place of OnInPlaceActivate when the site supports this interface. dwFlags takes
  // ACTIVATE_WINDOWLESS, and *pfNoRedraw tells the object whether it can skip repainting.
  virtual HRESULT OnInPlaceActivateEx(BOOL* pfNoRedraw, DWORD dwFlags) = 0;
  virtual HRESULT OnInPlaceDeactivateEx(BOOL fNoRedraw) = 0;
  virtual HRESULT RequestUIActivate() = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleInPlaceSiteEx);
};

struct IOleInPlaceSiteWindowless : IOleInPlaceSiteEx {
  static constexpr IID iid = IID_IOleInPlaceSiteWindowless;
  virtual HRESULT CanWindowlessActivate() = 0;
  // The answer is in the success code, S_OK for holding the capture and S_FALSE for not, so
  // SUCCEEDED would read both as yes. GetFocus and CanWindowlessActivate answer the same way.
  virtual HRESULT GetCapture() = 0;
  virtual HRESULT SetCapture(BOOL fCapture) = 0;
  virtual HRESULT GetFocus() = 0;
  virtual HRESULT SetFocus(BOOL fFocus) = 0;
  // Each successful call is paired with ReleaseDC, since the container may hold a drawing surface
  // or clipping set up for the object until then.
  virtual HRESULT GetDC(LPCRECT pRect, DWORD grfFlags, HDC* phDC) = 0;
  virtual HRESULT ReleaseDC(HDC hDC) = 0;
  // A null rectangle means the whole object. Coordinates are those of the containing window's
  // client area, as the object has no window of its own.
  virtual HRESULT InvalidateRect(LPCRECT pRect, BOOL fErase) = 0;
  virtual HRESULT InvalidateRgn(HRGN hRGN, BOOL fErase) = 0;
  virtual HRESULT ScrollRect(INT dx, INT dy, LPCRECT pRectScroll, LPCRECT pRectClip) = 0;
  virtual HRESULT AdjustRect(LPRECT prc) = 0;
  // The windowless counterpart of DefWindowProc: from within OnWindowMessage the object passes on
  // a message for default handling, which the container performs.
  virtual HRESULT OnDefWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* plResult) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleInPlaceSiteWindowless);
};

struct IOleControl : IUnknown {
  static constexpr IID iid = IID_IOleControl;
  virtual HRESULT GetControlInfo(CONTROLINFO* pCI) = 0;
  virtual HRESULT OnMnemonic(MSG* pMsg) = 0;
  // DISPID_UNKNOWN means that several ambient properties may have changed, so the control rereads
  // all it uses.
  virtual HRESULT OnAmbientPropertyChange(DISPID dispID) = 0;
  // Calls nest: after two with TRUE, events stay frozen until the second FALSE. Every freeze
  // therefore needs its matching thaw.
  virtual HRESULT FreezeEvents(BOOL bFreeze) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IOleControl);
};

using ViewContinueFn = BOOL (*)(ULONG_PTR dwContinue);

struct IViewObject : IUnknown {
  static constexpr IID iid = IID_IViewObject;
  // lprcBounds is in hdcDraw's logical units. lprcWBounds is null unless hdcDraw is a metafile.
  // pfnContinue may be null; when given, it is called with dwContinue during long drawing, and a
  // FALSE return asks the object to stop.
  virtual HRESULT Draw(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd, HDC hdcTargetDev,
                       HDC hdcDraw, LPCRECTL lprcBounds, LPCRECTL lprcWBounds, ViewContinueFn pfnContinue,
                       ULONG_PTR dwContinue) = 0;
  virtual HRESULT GetColorSet(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd,
                              HDC hicTargetDev, LOGPALETTE** ppColorSet) = 0;
  // The key written to *pdwFreeze is what Unfreeze needs, so the caller has to keep it for as long
  // as the view is frozen.
  virtual HRESULT Freeze(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DWORD* pdwFreeze) = 0;
  virtual HRESULT Unfreeze(DWORD dwFreeze) = 0;
  // There is a single sink here and no connection number: a new call replaces the previous sink,
  // and null removes it. IOleObject::Advise, by contrast, accepts several.
  virtual HRESULT SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* pAdvSink) = 0;
  virtual HRESULT GetAdvise(DWORD* pAspects, DWORD* pAdvf, IAdviseSink** ppAdvSink) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IViewObject);
};

struct IViewObject2 : IViewObject {
  static constexpr IID iid = IID_IViewObject2;
  // Takes more parameters than IOleObject::GetExtent, so a class implementing both interfaces has
  // two overloads and must override each.
  virtual HRESULT GetExtent(DWORD dwDrawAspect, LONG lindex, DVTARGETDEVICE* ptd, SIZEL* lpsizel) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IViewObject2);
};

struct IViewObjectEx : IViewObject2 {
  static constexpr IID iid = IID_IViewObjectEx;
  virtual HRESULT GetRect(DWORD dwAspect, RECTL* pRect) = 0;
  virtual HRESULT GetViewStatus(DWORD* pdwStatus) = 0;
  // ptlLoc is passed by value and uses the same coordinates as pRectBounds. The hit or miss comes
  // back in *pHitResult; the HRESULT just tells whether the question could be answered.
  virtual HRESULT QueryHitPoint(DWORD dwAspect, LPCRECT pRectBounds, POINT ptlLoc, LONG lCloseHint,
                                DWORD* pHitResult) = 0;
  virtual HRESULT QueryHitRect(DWORD dwAspect, LPCRECT pRectBounds, LPCRECT pRectLoc, LONG lCloseHint,
                               DWORD* pHitResult) = 0;
  virtual HRESULT GetNaturalExtent(DWORD dwAspect, LONG lindex, DVTARGETDEVICE* ptd, HDC hicTargetDev,
                                   DVEXTENTINFO* pExtentInfo, SIZEL* pSizel) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IViewObjectEx);
};

struct IDataObject : IUnknown {
  static constexpr IID iid = IID_IDataObject;
  // The data object allocates the medium and the caller releases it afterwards. With GetDataHere
  // the caller supplies the medium to be written into.
  virtual HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
  virtual HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
  virtual HRESULT QueryGetData(FORMATETC* pformatetc) = 0;
  virtual HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) = 0;
  // With fRelease TRUE a successful call hands the medium to the data object, and the caller must
  // no longer free it. With FALSE, or on failure, it stays the caller's.
  virtual HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) = 0;
  virtual HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) = 0;
  virtual HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) = 0;
  virtual HRESULT DUnadvise(DWORD dwConnection) = 0;
  virtual HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IDataObject);
};

struct IQuickActivate : IUnknown {
  static constexpr IID iid = IID_IQuickActivate;
  // Does in one call what otherwise takes separate calls for the client site, the advise sinks and
  // the status bits. Both structures belong to the caller, who sets cbSize in each beforehand.
  virtual HRESULT QuickActivate(QACONTAINER* pQaContainer, QACONTROL* pQaControl) = 0;
  virtual HRESULT SetContentExtent(SIZEL* pSizel) = 0;
  virtual HRESULT GetContentExtent(SIZEL* pSizel) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IQuickActivate);
};

struct IProvideClassInfo : IUnknown {
  static constexpr IID iid = IID_IProvideClassInfo;
  virtual HRESULT GetClassInfo(ITypeInfo** ppTI) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IProvideClassInfo);
};

struct IProvideClassInfo2 : IProvideClassInfo {
  static constexpr IID iid = IID_IProvideClassInfo2;
  // With GUIDKIND_DEFAULT_SOURCE_DISP_IID this yields the control's default event interface, so a
  // container can find the matching connection point without searching the type information.
  virtual HRESULT GetGUID(DWORD dwGuidKind, GUID* pGUID) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IProvideClassInfo2);
};

struct IObjectWithSite : IUnknown {
  static constexpr IID iid = IID_IObjectWithSite;
  // The object keeps a reference to the site until it is given another or null, so a host passes
  // null on teardown to release it.
  virtual HRESULT SetSite(IUnknown* pUnkSite) = 0;
  virtual HRESULT GetSite(REFIID riid, void** ppvSite) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IObjectWithSite);
};

struct IObjectSafety : IUnknown {
  static constexpr IID iid = IID_IObjectSafety;
  virtual HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions, DWORD* pdwEnabledOptions) = 0;
  // Bits outside dwOptionSetMask are left alone. A mask of 0x3 with options 0x1 turns the caller
  // option on and the data option off, and says nothing about 0x4 or 0x8.
  virtual HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) = 0;
  BIDHAVEN_OLE_INTERFACE_END(IObjectSafety);
};

struct ISupportErrorInfo : IUnknown {
  static constexpr IID iid = IID_ISupportErrorInfo;
  // S_OK means yes and S_FALSE no, so compare with S_OK before relying on the thread's error
  // object.
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
  BIDHAVEN_OLE_INTERFACE_END(ISupportErrorInfo);
};

#undef BIDHAVEN_OLE_INTERFACE_END

// ---- Registry-driven OLE services (olereg.cpp) ----

// The status bits registered for a class: HKCR\CLSID\{clsid}\MiscStatus\<aspect>, else the
// MiscStatus key's default value, else 0 (S_OK). REGDB_E_CLASSNOTREG without a CLSID key;
// E_INVALIDARG for a null output.
HRESULT OleRegGetMiscStatus(REFCLSID clsid, DWORD dwAspect, DWORD* pdwStatus);
// The class's name: USERCLASSTYPE_FULL the CLSID key's default value, SHORT and APPNAME the
// AuxUserType\2 and \3 values (falling back to the full name), in CoTaskMemAlloc memory.
// REGDB_E_CLASSNOTREG without a CLSID key, REGDB_E_READREGDB when it has no name.
HRESULT OleRegGetUserType(REFCLSID clsid, DWORD dwFormOfType, LPOLESTR* pszUserType);
// An enumerator over HKCR\CLSID\{clsid}\Verb: each subkey a verb number (in decimal), its
// default value "name,menu flags,attributes"; in verb-number order. OLEOBJ_E_NOVERBS when
// none is registered, REGDB_E_CLASSNOTREG without a CLSID key.
HRESULT OleRegEnumVerbs(REFCLSID clsid, IEnumOLEVERB** ppenum);
// Holders that keep advise sinks under connection numbers (1, 2, ...) and notify them all.
// Apartment objects: use them on the thread that made them.
HRESULT CreateOleAdviseHolder(IOleAdviseHolder** ppOAHolder);
// As with the OLE holder, the caller owns the reference it receives and releases it when the
// object goes away.
HRESULT CreateDataAdviseHolder(IDataAdviseHolder** ppDAHolder);

#endif  // _WIN32
