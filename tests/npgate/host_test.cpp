// The host-callback object as the helper component reaches it: by name, through IDispatch.
#include "plugin_fixture.h"
#include "platform/com/com.h"
#include "platform/win/text.h"

namespace npgatetest {
namespace {

class HostTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    npp = newInstance("file:///srv/pages/tender.html");
    ASSERT_NE(npp, nullptr);
    hwnd = attachWindow(npp);
    object = scriptable(npp);
    ASSERT_TRUE(call(object, "CreatePluginDisp", {str("Kel.BidhavenHelper"), str("app")}));
    host = helper().host;
    ASSERT_NE(host, nullptr);
  }
  void TearDown() override {
    browser.table.releaseobject(object);
    if (npp->pdata) destroy(npp);
    DestroyWindow(hwnd);
    PluginTest::TearDown();
  }
  HRESULT lookup(std::vector<std::u16string> names, DISPID* id, const IID& iid = IID_NULL) {
    std::vector<LPOLESTR> p;
    for (auto& n : names) p.push_back(n.data());
    return host->GetIDsOfNames(iid, p.data(), static_cast<UINT>(p.size()), LOCALE_USER_DEFAULT, id);
  }
  // Invoke with arguments given first to last.
  HRESULT invoke(DISPID id, std::vector<VARIANT> args, VARIANT* result = nullptr) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS p{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    HRESULT hr = host->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, result, nullptr, nullptr);
    for (auto& v : reversed) VariantClear(&v);
    return hr;
  }
  static VARIANT bstr(const char16_t* s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
  }
  static VARIANT i4(int32_t x) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = x;
    return v;
  }
  static VARIANT empty() {
    VARIANT v;
    VariantInit(&v);
    return v;
  }

  NPP npp = nullptr;
  HWND hwnd = nullptr;
  NPObject* object = nullptr;
  IDispatch* host = nullptr;  // borrowed from the helper
};

TEST_F(HostTest, NamesAreItsOwnExactFour) {
  struct Case {
    std::vector<std::u16string> names;
    const IID* iid;
    HRESULT hr;
    DISPID id;
  } cases[] = {
      {{u"GetWindowHandle"}, &IID_NULL, S_OK, 1},
      {{u"ExecuteScript"}, &IID_NULL, S_OK, 2},
      {{u"RaiseEvent"}, &IID_NULL, S_OK, 3},
      {{u"GetLocation"}, &IID_NULL, S_OK, 4},
      {{u"getlocation"}, &IID_NULL, DISP_E_UNKNOWNNAME, -7},
      {{u"GetLocation", u"ExecuteScript"}, &IID_NULL, DISP_E_UNKNOWNNAME, -7},
      {{u"PluginInit"}, &IID_NULL, DISP_E_UNKNOWNNAME, -7},
      {{u"GetLocation"}, &IID_IDispatch, DISP_E_UNKNOWNINTERFACE, -7},
  };
  for (const auto& c : cases) {
    DISPID ids[2] = {-7, -7};
    EXPECT_EQ(lookup(c.names, ids, *c.iid), c.hr) << platform::utf16ToUtf8(c.names[0]);
    EXPECT_EQ(ids[0], c.id);
  }
  UINT n = 5;
  ITypeInfo* info = nullptr;
  EXPECT_EQ(host->GetTypeInfoCount(&n), E_NOTIMPL);
  EXPECT_EQ(host->GetTypeInfo(0, 0, &info), E_NOTIMPL);

  void* p = reinterpret_cast<void*>(1);
  constexpr IID kIPluginHost = platform::com::makeGuid("{2F415773-D96D-4F2C-BF12-D3F3F740A743}");
  EXPECT_EQ(host->QueryInterface(kIPluginHost, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(host->QueryInterface(IID_IClassFactory, &p), E_NOINTERFACE);
  ASSERT_EQ(host->QueryInterface(IID_IUnknown, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  ASSERT_EQ(host->QueryInterface(IID_IDispatch, &p), S_OK);
  EXPECT_EQ(p, static_cast<void*>(host));
  static_cast<IUnknown*>(p)->Release();
}

TEST_F(HostTest, InvokeTable) {
  VARIANT r = empty();
  // Window handle: the window the browser gave the plug-in.
  ASSERT_EQ(invoke(1, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_UI4);
  EXPECT_EQ(r.ulVal, static_cast<ULONG>(reinterpret_cast<uintptr_t>(hwnd)));
  // Location: a string the caller owns, valid after the call.
  ASSERT_EQ(invoke(4, {}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(r.bstrVal), u"file:///srv/pages/tender.html");
  VariantClear(&r);

  struct Case {
    DISPID id;
    std::vector<VARIANT> args;
    HRESULT hr;
  } cases[] = {
      {0, {}, DISP_E_BADINDEX},
      {5, {}, DISP_E_BADINDEX},
      {1, {i4(1)}, DISP_E_BADPARAMCOUNT},
      {2, {}, DISP_E_BADPARAMCOUNT},
      {2, {i4(1)}, DISP_E_TYPEMISMATCH},
      {2, {bstr(u"a"), bstr(u"b")}, DISP_E_BADPARAMCOUNT},
      {3, {}, DISP_E_BADPARAMCOUNT},
      {3, {i4(3), bstr(u"{}")}, DISP_E_TYPEMISMATCH},
      {3, {bstr(u"saved"), i4(3)}, DISP_E_TYPEMISMATCH},
      {3, {bstr(u"a"), bstr(u"b"), bstr(u"c")}, DISP_E_BADPARAMCOUNT},
      {4, {bstr(u"x")}, DISP_E_BADPARAMCOUNT},
  };
  for (auto& c : cases) EXPECT_EQ(invoke(c.id, c.args), c.hr) << "id " << c.id << " args " << c.args.size();
  EXPECT_TRUE(browser.evaluated.empty()) << "a refused call runs nothing";
}

TEST_F(HostTest, ScriptsRunOnThePageWindowAndEverythingIsGivenBack) {
  ASSERT_EQ(invoke(2, {bstr(u"tenderPage.uploaded({\"success\":true})")}), S_OK);
  ASSERT_EQ(invoke(3, {bstr(u"saved"), bstr(u"{\"a\":1}")}), S_OK);
  ASSERT_EQ(invoke(3, {bstr(u"saved")}), S_OK);
  ASSERT_EQ(invoke(3, {bstr(u"saved"), empty()}), S_OK);
  ASSERT_EQ(invoke(2, {bstr(u"x(\"\u00e9\")")}), S_OK);
  std::vector<std::string> want = {"tenderPage.uploaded({\"success\":true})", "app.saved({\"a\":1});", "app.saved();",
                                   "app.saved();", "x(\"\xC3\xA9\")"};
  EXPECT_EQ(browser.evaluated, want);
  EXPECT_TRUE(browser.allocations.empty()) << "script strings and results freed";
  EXPECT_EQ(browser.window->referenceCount, 1u) << "window object released";

  // No window object from the browser: nothing runs, still S_OK.
  browser.mode = LocationMode::NoWindow;
  EXPECT_EQ(invoke(2, {bstr(u"lost()")}), S_OK);
  EXPECT_EQ(browser.evaluated.size(), want.size());
}

TEST_F(HostTest, UnreadableLocationComesBackAsItsErrorText) {
  struct Case {
    LocationMode mode;
    const char16_t* text;
  } cases[] = {{LocationMode::NoWindow, u"ERR_WINDOWOBJECT"},
               {LocationMode::PropertyFails, u"ERR_LOCATIONPROP"},
               {LocationMode::NotObject, u"ERR_VARIANTISNOTOBJECT"},
               {LocationMode::HrefFails, u"ERR_LOCATIONVALUE"},
               {LocationMode::HrefNotString, u"ERR_LOCATIONVALUEISNOTSTRING"}};
  for (const auto& c : cases) {
    browser.mode = c.mode;
    VARIANT r = empty();
    ASSERT_EQ(invoke(4, {}, &r), S_OK);
    EXPECT_EQ(std::u16string(r.bstrVal), c.text);
    VariantClear(&r);
  }
  EXPECT_TRUE(browser.allocations.empty());
  EXPECT_EQ(browser.window->referenceCount, 1u);
  EXPECT_EQ(browser.location->referenceCount, 1u);
}

TEST_F(HostTest, AfterTheInstanceIsGoneNothingReachesThePage) {
  destroy(npp);
  VARIANT r = empty();
  EXPECT_EQ(invoke(1, {}, &r), E_UNEXPECTED);
  EXPECT_EQ(invoke(2, {bstr(u"late()")}), E_UNEXPECTED);
  EXPECT_EQ(invoke(3, {bstr(u"late"), bstr(u"{}")}), E_UNEXPECTED);
  EXPECT_EQ(invoke(4, {}, &r), E_UNEXPECTED);
  EXPECT_EQ(r.vt, VT_EMPTY);
  EXPECT_TRUE(browser.evaluated.empty());
}

}  // namespace
}  // namespace npgatetest
