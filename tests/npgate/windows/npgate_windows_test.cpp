// npgate.dll on Windows: loaded as a browser loads it, its address rule, and its value
// conversions over oleaut32.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "npgate/AllowedLocations.h"
#include "npgate/ScriptableObject.h"
#include "platform/npapi/npapi.h"
#include "prefix_cases.h"
#include "test_support.h"

extern "C" NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* bFuncs);

namespace {

std::wstring widePath(const char* utf8) {
  std::wstring out(std::strlen(utf8) + 1, L'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return out;
}

template <typename F>
F exported(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

TEST(NpgateDll, ExportsTheEntryPointsByTheirPlainNames) {
  HMODULE module = LoadLibraryW(widePath(NPGATE_PATH).c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  auto getEntryPoints = exported<NP_GetEntryPointsFunc>(module, "NP_GetEntryPoints");
  auto initialize = exported<NP_InitializeFunc>(module, "NP_Initialize");
  auto shutdown = exported<NP_ShutdownFunc>(module, "NP_Shutdown");
  ASSERT_TRUE(getEntryPoints && initialize && shutdown);

  EXPECT_EQ(getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  NPPluginFuncs funcs{};
  funcs.size = sizeof funcs;
  ASSERT_EQ(getEntryPoints(&funcs), NPERR_NO_ERROR);
  EXPECT_TRUE(funcs.newp && funcs.destroy && funcs.setwindow && funcs.getvalue);

  EXPECT_EQ(initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  NPNetscapeFuncs browser{};
  browser.size = sizeof browser;
  browser.version = static_cast<uint16_t>((NP_VERSION_MAJOR + 1) << 8);
  EXPECT_EQ(initialize(&browser), NPERR_INCOMPATIBLE_VERSION_ERROR);
  browser.version = NP_VERSION;
  EXPECT_EQ(initialize(&browser), NPERR_NO_ERROR);
  EXPECT_EQ(shutdown(), NPERR_NO_ERROR);
  // Nothing else is exported: the module's other functions stay inside.
  EXPECT_EQ(GetProcAddress(module, "NPN_MemAlloc"), nullptr);
  EXPECT_EQ(GetProcAddress(module, "DllGetClassObject"), nullptr);
  FreeLibrary(module);
}

TEST(NpgateDll, VersionBlockNamesTheMimeType) {
  // Browsers read it without loading the library.
  const std::wstring path = widePath(NPGATE_PATH);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  struct Translation {
    WORD language, codePage;
  }* translations = nullptr;
  UINT bytes = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                             &bytes));
  ASSERT_GE(bytes, sizeof(Translation));
  wchar_t key[64];
  swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\MIMEType", translations->language, translations->codePage);
  wchar_t* mime = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&mime), &bytes));
  EXPECT_EQ(std::wstring(mime), L"application/kelbidhaven-plugin");
}

// ---- the page addresses it starts on ----

class PrefixTest : public ::testing::TestWithParam<npgatetest::PrefixCase> {};

TEST_P(PrefixTest, PageAddressDecidesWhetherThePluginStarts) {
  EXPECT_EQ(npgate::locationAllowed(GetParam().location, npgate::defaultAllowedLocationPrefixes()),
            GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Defaults, PrefixTest, ::testing::ValuesIn(npgatetest::kDefaultPrefixCases),
                         [](const auto& info) {
                           return std::to_string(info.index) + "_" + testsupport::caseName(info.param.location);
                         });

TEST(AllowedLocations, SettingTextReplacesTheDefaults) {
  const auto prefixes = npgate::parseAllowedLocationPrefixes(
      "# test site\r\n  http://10.1.2.3  \r\n\r\nhttps://bids.example.org/tenders/\r\nhttps://port.example:8443\r\n");
  ASSERT_EQ(prefixes.size(), 3u);
  struct Case {
    const char* location;
    bool allowed;
  } cases[] = {
      {"http://10.1.2.3:81/a", true},
      // A prefix that writes a port admits that port only.
      {"https://port.example:8443/bid", true},
      {"https://port.example:84430/bid", false},
      {"https://port.example:8443@evil.example/", false},
      {"https://bids.example.org/tenders/9", true},
      {"http://10.1.2.30/", false},
      {"https://bids.example.org/other", false},
      {"file:///p.html", false},
      // What no parser should take apart as the allowed host.
      {"http://10.1.2.3:65536/", false},
      {"http://10.1.2.3:8x/", false},
      {"http://10.1.2.3\\@evil.example/", false},
      {"http://10.1.2.3%2f@evil.example/", false},
      {"http://[::1/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(npgate::locationAllowed(c.location, prefixes), c.allowed) << c.location;
  EXPECT_FALSE(npgate::locationAllowed("http://10.1.2.3/", npgate::parseAllowedLocationPrefixes("# nothing\n")));
}

// ---- browser values and VARIANTs over oleaut32 ----

class Conversions : public ::testing::Test {
 protected:
  void SetUp() override {
    table.size = sizeof table;
    table.version = NP_VERSION;
    table.memalloc = [](uint32_t size) -> void* { return std::malloc(size ? size : 1); };
    table.memfree = [](void* p) { std::free(p); };
    ASSERT_EQ(NP_Initialize(&table), NPERR_NO_ERROR);
  }
  NPNetscapeFuncs table{};
};

NPVariant utf8(const char* s) {
  NPVariant v;
  STRINGN_TO_NPVARIANT(s, static_cast<uint32_t>(std::strlen(s)), v);
  return v;
}

TEST_F(Conversions, BrowserValuesBecomeVariants) {
  VARIANT v;
  NPVariant in;

  BOOLEAN_TO_NPVARIANT(true, in);
  VariantInit(&v);
  npgate::ToVariant(in, v);
  EXPECT_EQ(v.vt, VT_BOOL);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);

  INT32_TO_NPVARIANT(-7, in);
  VariantInit(&v);
  npgate::ToVariant(in, v);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, -7);

  DOUBLE_TO_NPVARIANT(2.25, in);
  VariantInit(&v);
  npgate::ToVariant(in, v);
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_EQ(v.dblVal, 2.25);

  // UTF-8 with letters beyond Latin-1 and outside the BMP becomes a BSTR of UTF-16 units.
  in = utf8("h\xC3\xA9llo \xD7\xA9 \xF0\x9F\x98\x80");
  VariantInit(&v);
  npgate::ToVariant(in, v);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::wstring(v.bstrVal, SysStringLen(v.bstrVal)), L"h\u00e9llo \u05e9 \U0001F600");
  VariantClear(&v);

  // Null and void arguments go as VT_EMPTY.
  NULL_TO_NPVARIANT(in);
  VariantInit(&v);
  npgate::ToVariant(in, v);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST_F(Conversions, VariantsComeBackAsBrowserValues) {
  struct Case {
    VARTYPE type;
    NPVariantType want;
    std::string value;
  };
  auto convert = [](VARIANT& v, std::string& value) {
    NPVariant out;
    VOID_TO_NPVARIANT(out);
    npgate::FromVariant(v, out);
    switch (out.type) {
      case NPVariantType_String:
        value.assign(out.value.stringValue.UTF8Characters, out.value.stringValue.UTF8Length);
        EXPECT_EQ(out.value.stringValue.UTF8Characters[out.value.stringValue.UTF8Length], '\0');
        std::free(const_cast<NPUTF8*>(out.value.stringValue.UTF8Characters));
        break;
      case NPVariantType_Double: value = std::to_string(out.value.doubleValue); break;
      case NPVariantType_Bool: value = out.value.boolValue ? "true" : "false"; break;
      case NPVariantType_Int32: value = std::to_string(out.value.intValue); break;
      default: value.clear(); break;
    }
    return out.type;
  };
  std::string value;
  VARIANT v;

  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(L"h\u00e9llo \u05e9");
  EXPECT_EQ(convert(v, value), NPVariantType_String);
  EXPECT_EQ(value, "h\xC3\xA9llo \xD7\xA9");
  VariantClear(&v);

  // A BSTR with a NUL inside reaches the page up to the NUL.
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(L"ab\0cd", 5);
  EXPECT_EQ(convert(v, value), NPVariantType_String);
  EXPECT_EQ(value, "ab");
  VariantClear(&v);

  VariantInit(&v);
  v.vt = VT_R4;
  v.fltVal = 1.5f;
  EXPECT_EQ(convert(v, value), NPVariantType_Double);
  EXPECT_EQ(value, "1.500000");

  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  EXPECT_EQ(convert(v, value), NPVariantType_Bool);
  EXPECT_EQ(value, "true");

  VariantInit(&v);
  v.vt = VT_INT;
  v.intVal = -9;
  EXPECT_EQ(convert(v, value), NPVariantType_Int32);
  EXPECT_EQ(value, "-9");

  // What the table does not name stays void, as on Linux (VT_I4 and VT_NULL included).
  for (VARTYPE t : {VT_EMPTY, VT_I4, VT_NULL}) {
    VariantInit(&v);
    v.vt = t;
    EXPECT_EQ(convert(v, value), NPVariantType_Void) << t;
  }
}

}  // namespace
