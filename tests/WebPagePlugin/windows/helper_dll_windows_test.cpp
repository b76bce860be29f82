// Kel.Bidhaven.WebPagePlugin.dll as the installer and the browsers meet it under Wine:
// registered by regsvr32 through its own DllRegisterServer, found by ProgID in the real registry,
// its type library registered beside it, removed by DllUnregisterServer, and its version block.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "WebPagePlugin/BidhavenHelper.h"
#include "WebPagePlugin/server/Registration.h"
#include "helper_fixture.h"
#include "platform/com/com.h"
#include "platform/com/latebind.h"
#include "platform/com/typelib.h"
#include "platform/registry/registry.h"
#include "test_support.h"
#include "windows/regsvr32.h"

namespace {

namespace wpp = Kel::Bidhaven::WebPagePlugin;
namespace reg = platform::registry;
using platform::com::ComPtr;
using platform::WideString;

using testsupport::regsvr32;

bool samePath(const WideString& a, const std::filesystem::path& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.wstring().c_str(), -1, TRUE) == CSTR_EQUAL;
}

const WideString kClsidKey = L"CLSID\\" + platform::com::guidToString16(wpp::CLSID_BidhavenHelper);
const WideString kTypeLibKey = L"TypeLib\\" + platform::com::guidToString16(wpp::LIBID_Kel_Bidhaven_WebPagePlugin);

class HelperDll : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    dll_ = helpertest::HelperHarness::LibraryPath();
  }
  void TearDown() override {
    regsvr32(L"/u", dll_);
    CoUninitialize();
  }
  std::filesystem::path dll_;
};

TEST_F(HelperDll, Regsvr32RegistersItWhereItLiesAndRemovesIt) {
  ASSERT_EQ(regsvr32(L"", dll_), 0u);

  WideString value;
  ASSERT_EQ(reg::readString(HKEY_CLASSES_ROOT, kClsidKey + L"\\InprocServer32", {}, value), ERROR_SUCCESS);
  EXPECT_TRUE(samePath(value, dll_)) << platform::com::toUtf8(value);
  ASSERT_EQ(reg::readString(HKEY_CLASSES_ROOT, kClsidKey + L"\\InprocServer32", L"ThreadingModel", value), ERROR_SUCCESS);
  EXPECT_EQ(value, L"Both");
  ASSERT_EQ(reg::readString(HKEY_CLASSES_ROOT, kClsidKey + L"\\ProgId", {}, value), ERROR_SUCCESS);
  EXPECT_EQ(value, wpp::HelperProgID);
  // The type library beside the DLL, for this platform.
  const WideString tlbKey = kTypeLibKey + L"\\1.0\\0\\" + (sizeof(void*) == 8 ? L"win64" : L"win32");
  ASSERT_EQ(reg::readString(HKEY_CLASSES_ROOT, tlbKey, {}, value), ERROR_SUCCESS);
  EXPECT_TRUE(samePath(value, dll_.parent_path() / wpp::TypeLibFileName)) << platform::com::toUtf8(value);

  // Found by ProgID and created in this single-threaded apartment by the system's COM.
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(wpp::HelperProgID.data(), &clsid), S_OK);
  EXPECT_EQ(clsid, wpp::CLSID_BidhavenHelper);
  ComPtr<IDispatch> helper;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, helper.put_void()), S_OK);
  // Its type information comes from the registered type library.
  ComPtr<ITypeInfo> info;
  ASSERT_EQ(helper->GetTypeInfo(0, 0, info.put()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->guid, wpp::IID__BidhavenHelper);
  info->ReleaseTypeAttr(attr);
  helper.reset();

  ASSERT_EQ(regsvr32(L"/u", dll_), 0u);
  EXPECT_FALSE(reg::keyExists(HKEY_CLASSES_ROOT, kClsidKey));
  EXPECT_FALSE(reg::keyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
  EXPECT_EQ(CLSIDFromProgID(wpp::HelperProgID.data(), &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CoCreateInstance(wpp::CLSID_BidhavenHelper, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, helper.put_void()),
            REGDB_E_CLASSNOTREG);
}

// A DLL copied without its type library: DllRegisterServer fails and leaves no half
// registration (a class that is found but whose interface cannot be described).
TEST_F(HelperDll, RegistrationWithoutTheTypeLibraryFailsAndLeavesNothing) {
  const auto folder = testsupport::root() / "lonely";
  std::filesystem::create_directories(folder);
  const auto copy = folder / dll_.filename();
  std::filesystem::copy_file(dll_, copy);
  EXPECT_NE(regsvr32(L"", copy), 0u);
  EXPECT_FALSE(reg::keyExists(HKEY_CLASSES_ROOT, kClsidKey));
  EXPECT_FALSE(reg::keyExists(HKEY_CLASSES_ROOT, WideString(wpp::HelperProgID)));
}

TEST_F(HelperDll, VersionBlockNamesTheLibrary) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(dll_.wstring().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(dll_.wstring().c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  wchar_t* text = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\OriginalFilename",
                             reinterpret_cast<void**>(&text), &length));
  EXPECT_EQ(WideString(text), L"Kel.Bidhaven.WebPagePlugin.dll");
}

}  // namespace
