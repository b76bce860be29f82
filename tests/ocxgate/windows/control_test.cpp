// Ocxgate.dll on the system's COM and OLE, under Wine: registered with regsvr32 and its rows
// read back; the control created by CLSID from a single-threaded apartment and in-place
// activated in a small container of this test, whose site answers the document objects; the
// helper created by CreatePluginDisp is the COM tests' server (it answers the helper's ProgID)
// and reaches the page through the host object.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/com/windows/comserver.h"
#include "ocxgate/Ocxgate_i.h"
#include "platform/com/com.h"
#include "platform/com/latebind.h"
#include "platform/ole/mshtml.h"
#include "platform/ole/oleidl.h"
#include "platform/registry/registry.h"
#include "windows/regsvr32.h"

using platform::com::ComPtr;
using platform::com::UniqueVariant;
using platform::WideString;

namespace {

constexpr DISPID kCreatePluginDisp = 150707;

WideString programFolder() {
  WideString path(MAX_PATH * 4, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

WideString ocxgatePath() { return programFolder() + L"Ocxgate.dll"; }

using testsupport::regsvr32;

// A value under HKCR (or another root); "<missing>" when the key or value is not there.
std::string value(HKEY root, const WideString& key, const wchar_t* name = L"") {
  std::array<wchar_t, 1024> buffer{};
  DWORD size = sizeof buffer - sizeof(wchar_t);
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer.data(), &size) != ERROR_SUCCESS) {
    return "<missing>";
  }
  return platform::com::toUtf8(buffer.data());
}

bool keyExists(HKEY root, const WideString& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const WideString kShimKey = L"CLSID\\" + platform::com::guidToString16(CLSID_SimpleShim);
const WideString kHostKey = L"CLSID\\" + platform::com::guidToString16(CLSID_PluginHost);
const WideString kLibKey = L"TypeLib\\" + platform::com::guidToString16(LIBID_OcxgateLib);

// ---- The page's document objects ----
//
// IHTMLDocument2 and IHTMLWindow2 have well over a hundred members; the control calls four of
// them. The test's objects therefore build their virtual tables slot by slot: every slot fails
// with E_NOTIMPL (the x64 calling convention lets one such function stand for any member, the
// caller cleaning up), and the members the control calls are put in their own slots, found from
// the interfaces' declarations (with this compiler a pointer to a virtual member holds one more
// than the member's offset in the table).
constexpr std::size_t kSlots = 512;

HRESULT STDMETHODCALLTYPE notImplemented(void*) { return E_NOTIMPL; }

template <auto Member>
std::size_t slotOf() {
  static_assert(sizeof(Member) == 2 * sizeof(void*));
  std::uintptr_t raw = 0;
  const auto member = Member;
  std::memcpy(&raw, &member, sizeof raw);
  return (raw - 1) / sizeof(void*);
}

struct Fake {
  void* const* vtable;
  IID iid;
  ULONG refs = 1;

  static HRESULT STDMETHODCALLTYPE queryInterface(Fake* self, REFIID riid, void** ppv) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == self->iid) {
      *ppv = self;
      ++self->refs;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(Fake* self) { return ++self->refs; }
  static ULONG STDMETHODCALLTYPE release(Fake* self) { return --self->refs; }  // lives on the test's stack
};

struct VTable {
  std::array<void*, kSlots> slots;
  VTable() {
    slots.fill(reinterpret_cast<void*>(&notImplemented));
    slots[0] = reinterpret_cast<void*>(&Fake::queryInterface);
    slots[1] = reinterpret_cast<void*>(&Fake::addRef);
    slots[2] = reinterpret_cast<void*>(&Fake::release);
  }
  template <auto Member, class Fn>
  void set(Fn* fn) {
    const std::size_t slot = slotOf<Member>();
    if (slot >= kSlots) throw std::logic_error("virtual table slot out of range");
    slots[slot] = reinterpret_cast<void*>(fn);
  }
};

template <class I, class Self>
I* as(Self* self) {
  return reinterpret_cast<I*>(static_cast<Fake*>(self));
}

struct Location : Fake {
  std::wstring url = L"https://tenders.example.org/bid/edit?lot=7&lang=en#attachments";

  static HRESULT STDMETHODCALLTYPE toString(Location* self, BSTR* p) {
    *p = SysAllocString(self->url.c_str());
    return S_OK;
  }
  static const VTable& table() {
    static const VTable t = [] {
      VTable v;
      v.set<&IHTMLLocation::toString>(&toString);
      return v;
    }();
    return t;
  }
  Location() : Fake{table().slots.data(), __uuidof(IHTMLLocation)} {}
};

struct Script {
  std::wstring code;
  std::wstring language;
};

struct Window : Fake {
  std::vector<Script> scripts;

  static HRESULT STDMETHODCALLTYPE execScript(Window* self, BSTR code, BSTR language, VARIANT* result) {
    self->scripts.push_back({code != nullptr ? code : L"", language != nullptr ? language : L""});
    if (result != nullptr) VariantInit(result);
    return S_OK;
  }
  static const VTable& table() {
    static const VTable t = [] {
      VTable v;
      v.set<&IHTMLWindow2::execScript>(&execScript);
      return v;
    }();
    return t;
  }
  Window() : Fake{table().slots.data(), __uuidof(IHTMLWindow2)} {}
};

struct Document : Fake {
  Window* window = nullptr;
  Location* location = nullptr;

  static HRESULT STDMETHODCALLTYPE getParentWindow(Document* self, IHTMLWindow2** p) {
    *p = as<IHTMLWindow2>(self->window);
    ++self->window->refs;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE getLocation(Document* self, IHTMLLocation** p) {
    *p = as<IHTMLLocation>(self->location);
    ++self->location->refs;
    return S_OK;
  }
  static const VTable& table() {
    static const VTable t = [] {
      VTable v;
      v.set<&IHTMLDocument2::get_parentWindow>(&getParentWindow);
      v.set<&IHTMLDocument2::get_location>(&getLocation);
      return v;
    }();
    return t;
  }
  Document(Window& w, Location& l) : Fake{table().slots.data(), __uuidof(IHTMLDocument2)}, window(&w), location(&l) {}
};

// The embedding site: client site, in-place site and container in one object; the container
// is the page's document.
class Site final : public IOleClientSite, public IOleInPlaceSite, public IOleContainer {
 public:
  Site(Document& document, HWND parent) : document_(document), parent_(parent) {}
  int activations = 0;
  int deactivations = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) {
      *ppv = static_cast<IOleClientSite*>(this);
    } else if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) {
      *ppv = static_cast<IOleInPlaceSite*>(this);
    } else if (riid == IID_IOleContainer || riid == IID_IParseDisplayName) {
      *ppv = static_cast<IOleContainer*>(this);
    } else if (riid == __uuidof(IHTMLDocument2)) {
      return Fake::queryInterface(&document_, riid, ppv);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  // IOleClientSite
  HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** pp) override {
    *pp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer** pp) override {
    *pp = this;
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }
  // IOleWindow, IOleInPlaceSite
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* p) override {
    *p = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override {
    ++activations;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos,
                                             LPRECT clip, LPOLEINPLACEFRAMEINFO) override {
    *frame = nullptr;
    *doc = nullptr;
    *pos = RECT{10, 20, 130, 60};
    *clip = *pos;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override {
    ++deactivations;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }
  // IOleContainer
  HRESULT STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, LPOLESTR, ULONG*, IMoniker**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumObjects(DWORD, IEnumUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockContainer(BOOL) override { return S_OK; }

 private:
  Document& document_;
  HWND parent_;
  ULONG refs_ = 1;
};

// ---- Registration ----

TEST(OcxgateRegistration, Regsvr32WritesTheClassesAndTheTypeLibraryAndRemovesThem) {
  const WideString dll = ocxgatePath();
  ASSERT_EQ(regsvr32(L"", dll), 0u);
  const std::string path = lower(platform::com::toUtf8(dll));

  EXPECT_EQ(value(HKEY_CLASSES_ROOT, kShimKey), "SimpleShim Class");
  EXPECT_EQ(lower(value(HKEY_CLASSES_ROOT, kShimKey + L"\\InprocServer32")), path);
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, kShimKey + L"\\InprocServer32", L"ThreadingModel"), "Apartment");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, kShimKey + L"\\ProgID"), "CorvaneSoftware.SimpleShim.1");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, kShimKey + L"\\VersionIndependentProgID"), "CorvaneSoftware.SimpleShim");
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kShimKey + L"\\Control"));
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kShimKey + L"\\Programmable"));
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, kShimKey + L"\\MiscStatus"), "0");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, kShimKey + L"\\MiscStatus\\1"), "131473");
  EXPECT_EQ(lower(value(HKEY_CLASSES_ROOT, kShimKey + L"\\ToolboxBitmap32")), path + ", 106");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, kShimKey + L"\\TypeLib"), "{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, L"CorvaneSoftware.SimpleShim\\CurVer"), "CorvaneSoftware.SimpleShim.1");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, L"CorvaneSoftware.SimpleShim.1\\CLSID"), "{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}");
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, kHostKey), "PluginHost Class");
  EXPECT_EQ(lower(value(HKEY_CLASSES_ROOT, kHostKey + L"\\InprocServer32")), path);
  // The type library is registered from the DLL, where it is a resource.
  EXPECT_EQ(lower(value(HKEY_CLASSES_ROOT, kLibKey + L"\\1.0\\0\\win64")), path);
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"Interface\\" + platform::com::guidToString16(IPluginHost::iid)));
  // The class's status bits as OLE reads them from that registration.
  DWORD status = 0;
  EXPECT_EQ(OleRegGetMiscStatus(CLSID_SimpleShim, DVASPECT_CONTENT, &status), S_OK);
  EXPECT_EQ(status, 131473u);

  ASSERT_EQ(regsvr32(L"/u", dll), 0u);
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kShimKey));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kHostKey));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"CorvaneSoftware.SimpleShim"));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"CorvaneSoftware.SimpleShim.1"));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kLibKey + L"\\1.0"));
  // The container key that the scripts never remove stays.
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"CLSID"));
}

TEST(OcxgateRegistration, DllInstallForTheUserWritesUnderTheUsersClasses) {
  const WideString dll = ocxgatePath();
  const WideString userShim = L"Software\\Classes\\" + kShimKey;
  ASSERT_EQ(regsvr32(L"/n /i:user", dll), 0u);
  EXPECT_EQ(lower(value(HKEY_CURRENT_USER, userShim + L"\\InprocServer32")), lower(platform::com::toUtf8(dll)));
  EXPECT_EQ(value(HKEY_CURRENT_USER, L"Software\\Classes\\CorvaneSoftware.SimpleShim\\CurVer"),
            "CorvaneSoftware.SimpleShim.1");
  ASSERT_EQ(regsvr32(L"/u /n /i:user", dll), 0u);
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, userShim));
}

// ---- The control in a container ----

class OcxgateControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(regsvr32(L"", ocxgatePath()), 0u);
    ASSERT_EQ(regsvr32(L"", programFolder() + L"" COMTEST_DLL), 0u);
    ASSERT_EQ(OleInitialize(nullptr), S_OK);  // a single-threaded apartment with OLE
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = L"OcxgateTestPage";
    RegisterClassExW(&wc);
    page_ = CreateWindowExW(0, L"OcxgateTestPage", L"page", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, nullptr, nullptr,
                            nullptr, nullptr);
    ASSERT_NE(page_, nullptr);
    site_ = std::make_unique<Site>(document_, page_);
  }
  void TearDown() override {
    DestroyWindow(page_);
    OleUninitialize();
  }

  // Calls a member of the control by identifier with arguments in the page's order.
  static HRESULT call(IDispatch* target, DISPID id, std::vector<UniqueVariant> args, UniqueVariant* result = nullptr) {
    std::vector<VARIANT> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(*it);
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    UniqueVariant local;
    return target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                          (result != nullptr ? result : &local)->addressof(), nullptr, nullptr);
  }
  static HRESULT idOf(IDispatch* target, const wchar_t* name, DISPID& id) {
    LPOLESTR names = const_cast<LPOLESTR>(name);
    return target->GetIDsOfNames(IID_NULL, &names, 1, LOCALE_USER_DEFAULT, &id);
  }

  HWND page_ = nullptr;
  Location location_;
  Window window_;
  Document document_{window_, location_};
  std::unique_ptr<Site> site_;
};

TEST_F(OcxgateControl, SafeForScriptingOnlyAsAnUntrustedCaller) {
  ComPtr<IObjectSafety> safety;
  ASSERT_EQ(CoCreateInstance(CLSID_SimpleShim, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(safety.put())), S_OK);
  DWORD supported = 0, enabled = 0;
  ASSERT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(supported, static_cast<DWORD>(INTERFACESAFE_FOR_UNTRUSTED_CALLER));
  EXPECT_EQ(enabled, 0u);
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                                              INTERFACESAFE_FOR_UNTRUSTED_CALLER),
            S_OK);
  ASSERT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(enabled, static_cast<DWORD>(INTERFACESAFE_FOR_UNTRUSTED_CALLER));
  // Not safe for untrusted data, and nothing for an interface it does not have.
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA,
                                              INTERFACESAFE_FOR_UNTRUSTED_DATA),
            E_FAIL);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled), E_NOINTERFACE);
}

TEST_F(OcxgateControl, ActivatedInPlaceItReachesThePageThroughTheHostObject) {
  ComPtr<IOleObject> ole;
  ASSERT_EQ(CoCreateInstance(CLSID_SimpleShim, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(ole.put())), S_OK);
  DWORD status = 0;
  ASSERT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
  EXPECT_NE(status & OLEMISC_SETCLIENTSITEFIRST, 0u);
  ASSERT_EQ(ole->SetClientSite(site_.get()), S_OK);
  ASSERT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site_.get(), 0, page_, nullptr), S_OK);
  EXPECT_EQ(site_->activations, 1);

  // Its own child window in the page's, where the site placed it.
  auto inPlace = ole.query<IOleInPlaceObject>();
  ASSERT_TRUE(inPlace);
  HWND control = nullptr;
  ASSERT_EQ(inPlace->GetWindow(&control), S_OK);
  ASSERT_TRUE(IsWindow(control));
  EXPECT_EQ(GetParent(control), page_);
  RECT rect{};
  GetWindowRect(control, &rect);
  MapWindowPoints(nullptr, page_, reinterpret_cast<POINT*>(&rect), 2);
  EXPECT_EQ(rect.left, 10);
  EXPECT_EQ(rect.top, 20);
  EXPECT_EQ(rect.right - rect.left, 120);
  EXPECT_EQ(rect.bottom - rect.top, 40);

  auto shim = ole.query<IDispatch>();
  ASSERT_TRUE(shim);
  DISPID id = 0;
  ASSERT_EQ(idOf(shim.get(), L"CreatePluginDisp", id), S_OK);
  EXPECT_EQ(id, kCreatePluginDisp);
  // Before there is a helper, other names are not known yet.
  EXPECT_EQ(idOf(shim.get(), L"HostLocation", id), S_FALSE);
  ASSERT_EQ(call(shim.get(), kCreatePluginDisp,
                 [] {
                   std::vector<UniqueVariant> a;
                   a.push_back(UniqueVariant::fromString(L"Kel.BidhavenHelper"));
                   a.push_back(UniqueVariant::fromString(L"page.events"));
                   return a;
                 }()),
            S_OK);

  // The helper's PluginInit asked the host object for the page's location (by name, through
  // the registered type library): the document's location as the site gave it.
  UniqueVariant location;
  ASSERT_EQ(idOf(shim.get(), L"HostLocation", id), S_OK);
  ASSERT_EQ(call(shim.get(), id, {}, &location), S_OK);
  ASSERT_EQ(location.vt, VT_BSTR);
  EXPECT_EQ(platform::com::bstrView(location.bstrVal), WideString(location_.url));

  // Scripts and events from the helper run in the page's window as JavaScript.
  DISPID hostCall = 0;
  ASSERT_EQ(idOf(shim.get(), L"HostCall", hostCall), S_OK);
  {
    std::vector<UniqueVariant> a;
    a.push_back(UniqueVariant::fromString(L"ExecuteScript"));
    a.push_back(UniqueVariant::fromString(L"showProgress(3);"));
    ASSERT_EQ(call(shim.get(), hostCall, std::move(a)), S_OK);
  }
  {
    std::vector<UniqueVariant> a;
    a.push_back(UniqueVariant::fromString(L"raiseevent"));  // names in any letter case
    a.push_back(UniqueVariant::fromString(L"OnUploaded"));
    a.push_back(UniqueVariant::fromString(L"{\"id\":7}"));
    ASSERT_EQ(call(shim.get(), hostCall, std::move(a)), S_OK);
  }
  UniqueVariant handle;
  {
    std::vector<UniqueVariant> a;
    a.push_back(UniqueVariant::fromString(L"GetWindowHandle"));
    ASSERT_EQ(call(shim.get(), hostCall, std::move(a), &handle), S_OK);
  }
  ASSERT_EQ(window_.scripts.size(), 2u);
  EXPECT_EQ(window_.scripts[0].code, L"showProgress(3);");
  EXPECT_EQ(window_.scripts[0].language, L"Javascript");
  EXPECT_EQ(window_.scripts[1].code, L"page.events.OnUploaded({\"id\":7});");
  ASSERT_EQ(handle.vt, VT_UI4);
  EXPECT_EQ(handle.ulVal, static_cast<ULONG>(reinterpret_cast<uintptr_t>(control)));

  // Deactivation destroys the window, ends the helper (PluginTerm) and lets it go.
  ASSERT_EQ(inPlace->InPlaceDeactivate(), S_OK);
  EXPECT_FALSE(IsWindow(control));
  EXPECT_EQ(site_->deactivations, 1);
  EXPECT_EQ(call(shim.get(), hostCall, {}), DISP_E_MEMBERNOTFOUND);
  ASSERT_EQ(ole->Close(OLECLOSE_NOSAVE), S_OK);
  ASSERT_EQ(ole->SetClientSite(nullptr), S_OK);
}

TEST_F(OcxgateControl, WithoutTheHelpersProgIdNothingIsCreated) {
  ComPtr<IDispatch> shim;
  ASSERT_EQ(CoCreateInstance(CLSID_SimpleShim, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(shim.put())), S_OK);
  std::vector<UniqueVariant> a;
  a.push_back(UniqueVariant::fromString(kComTestProgId));
  EXPECT_EQ(call(shim.get(), kCreatePluginDisp, std::move(a)), E_INVALIDARG);
  DISPID id = 0;
  EXPECT_EQ(idOf(shim.get(), L"HostLocation", id), S_FALSE);
}

}  // namespace
