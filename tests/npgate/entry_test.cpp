// The plug-in's exports, its function table and the instance lifecycle, driven on the built
// library as a browser drives it.
#include "plugin_fixture.h"
#include "prefix_cases.h"
#include "platform/win/locations.h"
#include "test_support.h"

namespace npgatetest {
namespace {

using EntryTest = PluginTest;

TEST_F(EntryTest, ExportsCheckTheirTables) {
  EXPECT_EQ(plugin.getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  EXPECT_EQ(plugin.funcs.size, sizeof(NPPluginFuncs));
  EXPECT_EQ(plugin.funcs.version, 22);
  EXPECT_EQ(plugin.funcs.javaClass, nullptr);
  EXPECT_TRUE(plugin.funcs.newp && plugin.funcs.destroy && plugin.funcs.setwindow && plugin.funcs.newstream &&
              plugin.funcs.destroystream && plugin.funcs.asfile && plugin.funcs.writeready && plugin.funcs.write &&
              plugin.funcs.print && plugin.funcs.event && plugin.funcs.urlnotify && plugin.funcs.getvalue &&
              plugin.funcs.setvalue);

  EXPECT_EQ(plugin.initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  NPNetscapeFuncs later = browser.table;
  later.version = 0x0100;  // major version 1
  EXPECT_EQ(plugin.initialize(&later), NPERR_INCOMPATIBLE_VERSION_ERROR);
  later.version = 0x001B;  // a later minor version is fine
  EXPECT_EQ(plugin.initialize(&later), NPERR_NO_ERROR);

  // A table whose size stops before NPN_GetValue: the plug-in reads nothing past it, so it
  // cannot read the page address and refuses the page.
  NPNetscapeFuncs shortTable = browser.table;
  shortTable.size = static_cast<uint16_t>(offsetof(NPNetscapeFuncs, getvalue));
  ASSERT_EQ(plugin.initialize(&shortTable), NPERR_NO_ERROR);
  NPError err = 0;
  EXPECT_EQ(newInstance("file:///p.html", &err), nullptr);
  EXPECT_EQ(err, NPERR_INVALID_URL);
  ASSERT_EQ(plugin.initialize(&browser.table), NPERR_NO_ERROR);
  EXPECT_NE(newInstance("file:///p.html"), nullptr);
}

TEST_F(EntryTest, EveryEntryAnswersWithItsCode) {
  NPP_t bare{};  // an instance the plug-in never accepted
  NPP live = newInstance("file:///p.html");
  ASSERT_NE(live, nullptr);
  NPStream stream{};
  uint16_t stype = 0;
  char mime[] = "x/y";
  char data[4] = {};
  NPWindow noWindow{};
  const char* name = nullptr;
  NPBool windowed = 0;
  NPObject* object = reinterpret_cast<NPObject*>(1);
  struct Row {
    const char* what;
    long got;
    long want;
  } rows[] = {
      {"NPP_New null", plugin.funcs.newp(mime, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr), 2},
      {"NPP_Destroy null", plugin.funcs.destroy(nullptr, nullptr), 2},
      {"NPP_Destroy bare", plugin.funcs.destroy(&bare, nullptr), 0},
      {"NPP_SetWindow null", plugin.funcs.setwindow(nullptr, &noWindow), 2},
      {"NPP_SetWindow bare", plugin.funcs.setwindow(&bare, &noWindow), 1},
      {"NPP_SetWindow no record", plugin.funcs.setwindow(live, nullptr), 1},
      {"NPP_SetWindow no handle", plugin.funcs.setwindow(live, &noWindow), 0},
      {"NPP_NewStream null", plugin.funcs.newstream(nullptr, mime, &stream, 0, &stype), 2},
      {"NPP_NewStream", plugin.funcs.newstream(&bare, mime, &stream, 0, &stype), 0},
      {"NPP_DestroyStream null", plugin.funcs.destroystream(nullptr, &stream, NPRES_DONE), 2},
      {"NPP_DestroyStream", plugin.funcs.destroystream(&bare, &stream, NPRES_DONE), 0},
      {"NPP_SetValue null", plugin.funcs.setvalue(nullptr, NPNVWindowNPObject, nullptr), 2},
      {"NPP_SetValue", plugin.funcs.setvalue(&bare, NPNVWindowNPObject, nullptr), 0},
      {"NPP_WriteReady null", plugin.funcs.writeready(nullptr, &stream), 2},
      {"NPP_WriteReady", plugin.funcs.writeready(&bare, &stream), 0x0FFFFFFF},
      {"NPP_Write null", plugin.funcs.write(nullptr, &stream, 0, 4, data), 2},
      {"NPP_Write", plugin.funcs.write(&bare, &stream, 0, 1234, nullptr), 1234},
      {"NPP_HandleEvent null", plugin.funcs.event(nullptr, nullptr), 0},
      {"NPP_HandleEvent bare", plugin.funcs.event(&bare, nullptr), 0},
      {"NPP_HandleEvent", plugin.funcs.event(live, nullptr), 1},
      {"NPP_GetValue null", plugin.funcs.getvalue(nullptr, NPPVpluginNameString, &name), 2},
      {"NPP_GetValue bare", plugin.funcs.getvalue(&bare, NPPVpluginNameString, &name), 1},
      {"NPP_GetValue name", plugin.funcs.getvalue(live, NPPVpluginNameString, &name), 0},
      {"NPP_GetValue windowed", plugin.funcs.getvalue(live, NPPVpluginWindowBool, &windowed), 0},
      {"NPP_GetValue other", plugin.funcs.getvalue(live, NPPVpluginTransparentBool, &windowed), 1},
      {"NPP_GetValue scriptable before a window", plugin.funcs.getvalue(live, NPPVpluginScriptableNPObject, &object),
       1},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_STREQ(name, "Boilerplate Plugin");
  EXPECT_EQ(windowed, 1);
  ASSERT_EQ(plugin.funcs.getvalue(live, NPPVpluginDescriptionString, &name), NPERR_NO_ERROR);
  EXPECT_STREQ(name, "Boilerplate web plugin");
  // Nothing of the print or stream notifications does anything, and none of them crashes.
  plugin.funcs.asfile(live, &stream, "f");
  plugin.funcs.print(live, nullptr);
  plugin.funcs.urlnotify(live, "u", NPRES_DONE, nullptr);
}

class PrefixTest : public PluginTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(PrefixTest, PageAddressDecidesWhetherThePluginStarts) {
  NPError err = -1;
  NPP npp = newInstance(GetParam().location, &err);
  EXPECT_EQ(err, GetParam().allowed ? NPERR_NO_ERROR : NPERR_INVALID_URL);
  EXPECT_EQ(npp != nullptr && npp->pdata != nullptr, GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Defaults, PrefixTest,
    ::testing::ValuesIn(kDefaultPrefixCases),
    [](const auto& info) { return std::to_string(info.index) + "_" + testsupport::caseName(info.param.location); });

struct LocationFailure {
  LocationMode mode;
};
class UnreadableLocationTest : public PluginTest, public ::testing::WithParamInterface<LocationMode> {};

TEST_P(UnreadableLocationTest, RefusesThePage) {
  browser.mode = GetParam();
  NPError err = 0;
  EXPECT_EQ(newInstance("file:///p.html", &err), nullptr);
  EXPECT_EQ(err, NPERR_INVALID_URL);
  // Whatever failed, every value was given back.
  EXPECT_TRUE(browser.allocations.empty());
  EXPECT_EQ(browser.window->referenceCount, 1u);
  EXPECT_EQ(browser.location->referenceCount, 1u);
}

std::string locationModeName(const ::testing::TestParamInfo<LocationMode>& info) {
  static const char* const kNames[] = {"Ok", "NoWindow", "PropertyFails", "NotObject", "HrefFails", "HrefNotString"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Each, UnreadableLocationTest,
                         ::testing::Values(LocationMode::NoWindow, LocationMode::PropertyFails,
                                           LocationMode::NotObject, LocationMode::HrefFails,
                                           LocationMode::HrefNotString),
                         locationModeName);

TEST_F(EntryTest, SettingFileReplacesTheDefaults) {
  // The file beside the plug-in, as this private machine root sees it.
  testsupport::writeFile(settingsPath(),
                         "# test site\n  http://10.1.2.3  \n\nhttps://bids.example.org/tenders/\n"
                         "https://port.example:8443\n");
  EXPECT_NE(newInstance("http://10.1.2.3:81/a"), nullptr);
  // A prefix that writes a port admits that port only.
  EXPECT_NE(newInstance("https://port.example:8443/bid"), nullptr);
  EXPECT_EQ(newInstance("https://port.example:84430/bid"), nullptr);
  EXPECT_EQ(newInstance("https://port.example:8443@evil.example/"), nullptr);
  EXPECT_NE(newInstance("https://bids.example.org/tenders/9"), nullptr);
  EXPECT_EQ(newInstance("http://10.1.2.30/"), nullptr);
  EXPECT_EQ(newInstance("https://bids.example.org/other"), nullptr);
  EXPECT_EQ(newInstance("file:///p.html"), nullptr);

  testsupport::writeFile(settingsPath(), "# nothing allowed\n");
  EXPECT_EQ(newInstance("http://10.1.2.3/"), nullptr);
}

TEST_F(EntryTest, FirstWindowIsSubclassedAndGivenBackOnDestroy) {
  NPP npp = newInstance("file:///p.html");
  ASSERT_NE(npp, nullptr);
  HWND first = attachWindow(npp);
  LONG_PTR original = GetWindowLongPtrW(first, GWLP_WNDPROC);
  ASSERT_NE(original, 0);
  // attachWindow registered frameProc; the plug-in replaced it with its own.
  HWND second = attachWindow(npp);
  LONG_PTR pluginProc = GetWindowLongPtrW(first, GWLP_WNDPROC);
  EXPECT_NE(GetWindowLongPtrW(second, GWLP_WNDPROC), pluginProc) << "a later window is left alone";
  // The plug-in's procedure paints nothing itself: default handling.
  EXPECT_EQ(SendMessageW(first, WM_MOUSEACTIVATE, 0, 0), MA_ACTIVATE);

  destroy(npp);
  EXPECT_NE(GetWindowLongPtrW(first, GWLP_WNDPROC), pluginProc);
  EXPECT_EQ(GetWindowLongPtrW(first, GWLP_WNDPROC), GetWindowLongPtrW(second, GWLP_WNDPROC));
  DestroyWindow(first);
  DestroyWindow(second);
}

TEST_F(EntryTest, ScriptingObjectIsSharedAndOutlivesItsInstance) {
  NPP npp = newInstance("file:///p.html");
  ASSERT_NE(npp, nullptr);
  HWND hwnd = attachWindow(npp);
  NPObject* a = scriptable(npp);
  NPObject* b = scriptable(npp);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->referenceCount, 3u);  // the instance's own and one per answer
  ASSERT_TRUE(call(a, "CreatePluginDisp", {str("Kel.BidhavenHelper")}));

  destroy(npp);
  EXPECT_EQ(a->referenceCount, 2u);  // the page still holds it
  EXPECT_EQ(browser.scriptableDeallocations, 0);
  // The page calls it after its element went: refused, nothing reached.
  int before = helper().calls;
  EXPECT_FALSE(call(a, "Record", {i32(1)}));
  EXPECT_FALSE(call(a, "CreatePluginDisp", {str("Kel.BidhavenHelper")}));
  EXPECT_EQ(helper().calls, before);
  // The host object the helper holds has no instance any more either.
  IDispatch* host = helper().host;
  ASSERT_NE(host, nullptr);
  DISPPARAMS none{};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(host->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), E_UNEXPECTED);
  EXPECT_EQ(result.vt, VT_EMPTY);

  browser.table.releaseobject(a);
  browser.table.releaseobject(b);
  EXPECT_EQ(browser.scriptableDeallocations, 1);
  EXPECT_EQ(helper().alive, 0) << "the helper was released with it";
  DestroyWindow(hwnd);
}

}  // namespace
}  // namespace npgatetest
