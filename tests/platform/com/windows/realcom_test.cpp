// Our server framework and helpers over the real COM runtime: a server registered with
// regsvr32, created by ProgID from a single-threaded apartment, called by name, calling back
// from a worker thread into the apartment.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "comserver.h"
#include "platform/com/com.h"
#include "platform/com/latebind.h"
#include "platform/com/unknownimpl.h"
#include "platform/registry/registry.h"
#include "windows/regsvr32.h"

using platform::com::ComPtr;
using platform::com::invokeByName;
using platform::com::UniqueVariant;

namespace {

// The folder of this test program, where the server DLL is built beside it.
platform::WideString programFolder() {
  platform::WideString path(MAX_PATH * 4, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

using testsupport::regsvr32;

// The page's side of a callback: records on which thread Notify ran and what it was given.
class Sink final : public platform::com::UnknownImpl<IDispatch> {
 public:
  DWORD calledOn = 0;
  LONG reportedThread = 0;

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (count != 1 || platform::WideStringView(names[0]) != L"Notify") return DISP_E_UNKNOWNNAME;
    ids[0] = 7;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    if (id != 7) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 1 || params->rgvarg[0].vt != VT_I4) return DISP_E_TYPEMISMATCH;
    calledOn = GetCurrentThreadId();
    reportedThread = params->rgvarg[0].lVal;
    return S_OK;
  }
};

class RealCom : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    dll_ = programFolder() + L"" COMTEST_DLL;
    ASSERT_EQ(regsvr32(L"", dll_), 0u) << "regsvr32 could not register " << platform::com::toUtf8(dll_);
  }
  void TearDown() override { CoUninitialize(); }

  ComPtr<IDispatch> createByProgId() {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(kComTestProgId, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ComTestObject);
    ComPtr<IDispatch> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(object.put())), S_OK);
    return object;
  }

  platform::WideString dll_;
};

TEST_F(RealCom, RegisteredServerIsCreatedByProgIdAndCalledByName) {
  // The registration our DllRegisterServer wrote, read back from the real registry.
  platform::WideString server, model;
  const platform::WideString key = L"CLSID\\" + platform::com::guidToString16(CLSID_ComTestObject) + L"\\InprocServer32";
  ASSERT_EQ(platform::registry::readString(HKEY_CLASSES_ROOT, key, {}, server), ERROR_SUCCESS);
  EXPECT_EQ(platform::registry::readString(HKEY_CLASSES_ROOT, key, L"ThreadingModel", model), ERROR_SUCCESS);
  EXPECT_EQ(model, L"Apartment");
  EXPECT_EQ(CompareStringOrdinal(server.c_str(), -1, dll_.c_str(), -1, TRUE), CSTR_EQUAL);

  ComPtr<IDispatch> object = createByProgId();
  ASSERT_TRUE(object);
  UniqueVariant arg = UniqueVariant::fromString(L"Dana Ruiz");
  UniqueVariant greeting;
  ASSERT_EQ(invokeByName(object.get(), L"greet", std::span<VARIANT>(arg.addressof(), 1), greeting.addressof()), S_OK);
  ASSERT_EQ(greeting.vt, VT_BSTR);
  EXPECT_EQ(platform::com::bstrView(greeting.bstrVal), L"Hello, Dana Ruiz");

  UniqueVariant path;
  ASSERT_EQ(invokeByName(object.get(), L"ModulePath", {}, path.addressof()), S_OK);
  EXPECT_EQ(CompareStringOrdinal(path.bstrVal, -1, server.c_str(), -1, TRUE), CSTR_EQUAL);

  // Errors come back as the object's HRESULTs, through real IDispatch.
  EXPECT_EQ(invokeByName(object.get(), L"NoSuchMember", {}, nullptr), DISP_E_UNKNOWNNAME);
  UniqueVariant number = UniqueVariant::fromI4(5);
  EXPECT_EQ(invokeByName(object.get(), L"Greet", std::span<VARIANT>(number.addressof(), 1), nullptr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(invokeByName(object.get(), L"Greet", {}, nullptr), DISP_E_BADPARAMCOUNT);
  EXPECT_FALSE(platform::com::describeHResult(E_OUTOFMEMORY).empty());
  EXPECT_EQ(platform::com::describeHResult(E_OUTOFMEMORY).back() != '\n', true);

  // The module stays loaded while an object lives; CoFreeUnusedLibraries asks DllCanUnloadNow.
  const platform::WideString name = dll_.substr(dll_.find_last_of(L'\\') + 1);
  EXPECT_NE(GetModuleHandleW(name.c_str()), nullptr);
  object = nullptr;
  CoFreeUnusedLibrariesEx(0, 0);
  CoFreeUnusedLibrariesEx(0, 0);
  EXPECT_EQ(GetModuleHandleW(name.c_str()), nullptr) << "the server module was not unloaded after its last object";
}

TEST_F(RealCom, UnregisteredServerIsNoLongerFound) {
  ASSERT_EQ(regsvr32(L"/u", dll_), 0u);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(kComTestProgId, &clsid), CO_E_CLASSSTRING);
  ComPtr<IDispatch> object;
  EXPECT_EQ(CoCreateInstance(CLSID_ComTestObject, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(object.put())),
            REGDB_E_CLASSNOTREG);
  // Registering again brings it back (the next cases rely on it too).
  ASSERT_EQ(regsvr32(L"", dll_), 0u);
  EXPECT_TRUE(createByProgId());
}

TEST_F(RealCom, CallbacksFromAWorkerRunOnTheApartmentThread) {
  for (const wchar_t* how : {L"stream", L"git"}) {
    SCOPED_TRACE(platform::com::toUtf8(how));
    ComPtr<IDispatch> object = createByProgId();
    ASSERT_TRUE(object);
    ComPtr<Sink> sink;
    sink.attach(new Sink);
    VARIANT args[2];  // DISPPARAMS order: last argument first
    args[1].vt = VT_DISPATCH;
    args[1].pdispVal = sink.get();  // borrowed for the call
    args[0] = UniqueVariant::fromString(how).release();
    const HRESULT started = invokeByName(object.get(), L"NotifyFromWorker", args, nullptr);
    VariantClear(&args[0]);
    ASSERT_EQ(started, S_OK);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool done = false;
    ASSERT_TRUE(platform::com::pumpUntil(
        [&] {
          UniqueVariant r;
          done = SUCCEEDED(invokeByName(object.get(), L"WorkerDone", {}, r.addressof())) && r.vt == VT_BOOL &&
                 r.boolVal == VARIANT_TRUE;
          return done;
        },
        deadline));
    EXPECT_EQ(sink->calledOn, GetCurrentThreadId()) << "the call was not marshalled to the apartment's thread";
    EXPECT_NE(sink->reportedThread, 0);
    EXPECT_NE(static_cast<DWORD>(sink->reportedThread), GetCurrentThreadId());
  }
}

}  // namespace
