// The shims' hosting of the helper over real COM: the helper created by its ProgID from the
// registry, handed the host object by handle across modules (the handle made in this program,
// resolved inside the server DLL, each with its own copy of our libraries).
#include <gtest/gtest.h>

#include <array>

#include "PluginHosting/PluginHosting.h"
#include "comserver.h"
#include "platform/com/com.h"
#include "platform/com/latebind.h"
#include "platform/com/unknownimpl.h"

using Kel::Bidhaven::PluginHosting::HostingState;
using platform::com::ComPtr;
using platform::com::invokeByName;
using platform::com::UniqueVariant;

namespace {

platform::WideString programFolder() {
  platform::WideString path(MAX_PATH * 4, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// The shim's host object, as far as PluginInit uses it.
class Host final : public platform::com::UnknownImpl<IDispatch> {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (count != 1 || platform::WideStringView(names[0]) != L"GetLocation") return DISP_E_UNKNOWNNAME;
    ids[0] = 4;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    if (id != 4) return DISP_E_MEMBERNOTFOUND;
    if (result != nullptr) *result = UniqueVariant::fromString(L"https://tenders.example.org/bid?id=7").release();
    return S_OK;
  }
};

class Hosting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const platform::WideString dll = programFolder() + L"" COMTEST_DLL;
    // What regsvr32 runs, in this process: the registration is the same either way.
    HMODULE module = LoadLibraryW(dll.c_str());
    ASSERT_NE(module, nullptr);
    auto reg = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    FreeLibrary(module);
  }
  void TearDown() override { CoUninitialize(); }

  static ComPtr<IDispatch> makeHost() {
    ComPtr<IDispatch> host;
    host.attach(new Host);
    return host;
  }
};

TEST_F(Hosting, HelperGetsTheHostObjectThroughItsHandle) {
  HostingState state;
  ASSERT_EQ(state.CreatePluginDisp(L"kel.bidhavenhelper", makeHost), S_OK);
  ASSERT_NE(state.Helper(), nullptr);
  EXPECT_GT(state.HostHandle(), 0);

  UniqueVariant location;
  ASSERT_EQ(invokeByName(state.Helper(), L"HostLocation", {}, location.addressof()), S_OK);
  ASSERT_EQ(location.vt, VT_BSTR);
  EXPECT_EQ(platform::com::bstrView(location.bstrVal), L"https://tenders.example.org/bid?id=7");

  EXPECT_EQ(state.CreatePluginDisp(L"Kel.BidhavenHelper", makeHost), Kel::Bidhaven::PluginHosting::E_HELPER_ALREADY_CREATED);
  EXPECT_EQ(state.PluginTerm(), S_OK);

  // Once the shim lets its host go, the old handle means nothing inside the helper either.
  const int32_t old = state.HostHandle();
  state.ReleaseHost();
  std::array<VARIANT, 1> args{UniqueVariant::fromI4(old).release()};
  EXPECT_EQ(invokeByName(state.Helper(), L"PluginInit", args, nullptr), E_INVALIDARG);
  // Nor does a number made up by a page.
  args[0].lVal = old ^ 0x5A5A;
  EXPECT_EQ(invokeByName(state.Helper(), L"PluginInit", args, nullptr), E_INVALIDARG);
}

TEST_F(Hosting, OnlyTheHelperProgIdIsCreated) {
  HostingState state;
  EXPECT_EQ(state.CreatePluginDisp(kComTestProgId, makeHost), E_INVALIDARG);
  EXPECT_EQ(state.Helper(), nullptr);
}

}  // namespace
