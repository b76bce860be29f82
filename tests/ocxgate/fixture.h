// What the control's tests share: Ocxgate registered for the machine in the test's private
// root (through its own DllRegisterServer), the recording helper registered as
// "Kel.BidhavenHelper", a page thread that is a single-threaded apartment, and a page double.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ocxgate/Ocxgate_i.h"
#include "ocxgate/simpleshim.h"
#include "platform/com/apartment.h"
#include "platform/com/creation.h"
#include "platform/com/dllexports.h"
#include "platform/registry/registry.h"
#include "platform/win/modules.h"
#include "platform/win/text.h"
#include "testpage.h"
#include "tests/shims/recording_helper.h"

namespace ocxtest {

using platform::com::ComPtr;
using platform::com::UniqueVariant;

// A failed load is recorded but does not stop the test, and the caller then gets null. Nothing
// here frees the module, so its globals last beyond the test that loaded it.
inline HMODULE loadModule(const char* path) {
  HMODULE h = LoadLibraryW(platform::utf8ToUtf16(path).c_str());
  EXPECT_NE(nullptr, h) << path;
  return h;
}

// The cast is unchecked: Fn must match the exported function's real signature, and a name that is
// not exported gives null.
template <class Fn>
Fn entry(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

// A page value for a DISPPARAMS argument (copyable, so argument lists can be braced).
struct Arg {
  // Null and NullString differ in the type the callee sees: VT_NULL for the first, VT_BSTR with a
  // null pointer for the second.
  enum Kind { String, Int, Null, NullString } kind;
  std::u16string text;
  LONG number = 0;
  UniqueVariant variant() const {
    if (kind == String) return UniqueVariant::fromString(text);
    if (kind == Int) return UniqueVariant::fromI4(number);
    UniqueVariant v;
    v.vt = kind == Null ? VT_NULL : VT_BSTR;  // a null BSTR reads as the empty string
    v.bstrVal = nullptr;
    return v;
  }
};
using Args = std::vector<Arg>;
inline Arg str(std::u16string_view s) { return Arg{Arg::String, std::u16string(s)}; }
inline Arg i4(LONG v) { return Arg{Arg::Int, {}, v}; }
inline Arg null() { return Arg{Arg::Null, {}}; }
inline Arg nullString() { return Arg{Arg::NullString, {}}; }

struct CallResult {
  HRESULT hr = E_FAIL;
  UniqueVariant result;
  EXCEPINFO excep{};
  // Invoke leaves the exception's strings to its caller to free; SysFreeString accepts null, so a
  // call without an exception needs no special case.
  ~CallResult() {
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
  }
};

// Calls a method on a dispatch object with arguments in the page's order.
inline HRESULT callIn(IDispatch* target, DISPID id, const Args& args, CallResult& out) {
  std::vector<UniqueVariant> values;
  for (const auto& a : args) values.push_back(a.variant());
  std::vector<VARIANT> reversed;
  for (auto it = values.rbegin(); it != values.rend(); ++it) reversed.push_back(*it);
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  UINT argErr = 0;
  out.hr = target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, out.result.addressof(),
                          &out.excep, &argErr);
  return out.hr;
}

inline HRESULT idOf(IDispatch* target, const char16_t* name, DISPID& id) {
  LPOLESTR names = const_cast<LPOLESTR>(name);
  return target->GetIDsOfNames(IID_NULL, &names, 1, LOCALE_USER_DEFAULT, &id);
}

inline HRESULT call(IDispatch* target, const char16_t* name, const Args& args = {}, CallResult* out = nullptr) {
  DISPID id = 0;
  const HRESULT hr = idOf(target, name, id);
  // A lookup that succeeds with something other than S_OK, such as S_FALSE, is turned into E_FAIL,
  // so the caller cannot take it for a completed call.
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  CallResult local;
  return callIn(target, id, args, out != nullptr ? *out : local);
}

class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // S_OK rather than S_FALSE shows that this thread was not yet initialized, so a missing
    // CoUninitialize in an earlier test would show up here.
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ocxgate_ = loadModule(OCXGATE_PATH);
    ASSERT_EQ(S_OK, entry<DllRegisterServerFn>(ocxgate_, "DllRegisterServer")());
    ASSERT_EQ(ERROR_SUCCESS, registerRecordingHelper(HKEY_LOCAL_MACHINE, RECORDING_HELPER_PATH));
    HMODULE helper = loadModule(RECORDING_HELPER_PATH);
    // The state is a global of the helper module and can outlive a single test, so it is reset
    // below before anything is counted.
    state_ = entry<RecordingHelperStateFn>(helper, "recordingHelperState")();
    *state_ = RecordingHelperState{};

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = u"OcxgateTestPage";
    // The result is not checked, since a second test in the same process finds the class still
    // registered; the window check below catches a class that is really missing.
    RegisterClassExW(&wc);
    pageWindow_ = CreateWindowExW(0, u"OcxgateTestPage", u"page", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, nullptr,
                                  nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, pageWindow_);
    site_ = std::make_unique<testpage::Site>(document_, pageWindow_);
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SimpleShim, nullptr, CLSCTX_ALL, IID_IDispatch, shim_.put_void()));
  }

  void TearDown() override {
    // Must come before CoUninitialize: left to the fixture's own destructor, the control would be
    // released only after TearDown, when the apartment is gone.
    shim_ = nullptr;
    DestroyWindow(pageWindow_);
    CoUninitialize();
  }

  // Gives the control its site (as a page does first) and activates it in place.
  void embed(bool activate = true) {
    auto ole = shim_.query<IOleObject>();
    ASSERT_TRUE(ole);
    ASSERT_EQ(S_OK, ole->SetClientSite(site_.get()));
    if (activate) {
      ASSERT_EQ(S_OK, ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site_.get(), 0, pageWindow_, nullptr));
    }
  }

  HRESULT createPluginDisp(const Args& args) {
    CallResult r;
    return callIn(shim_.get(), DISPID_CreatePluginDisp, args, r);
  }

  HWND controlWindow() {
    HWND hwnd = nullptr;
    shim_.query<IOleWindow>()->GetWindow(&hwnd);
    return hwnd;
  }

  HMODULE ocxgate_ = nullptr;
  RecordingHelperState* state_ = nullptr;
  HWND pageWindow_ = nullptr;
  // Declaration order matters: window_ is built from location_, and document_ from both. site_
  // waits for SetUp because it also needs the page window.
  testpage::Location location_;
  testpage::Window window_{location_};
  testpage::Document document_{window_, location_};
  std::unique_ptr<testpage::Site> site_;
  ComPtr<IDispatch> shim_;
};

}  // namespace ocxtest
