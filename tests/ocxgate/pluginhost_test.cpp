// The host object as the helper component sees it: late-bound calls by name through the
// registered type library, reaching the page through the control's client site, also from a
// worker thread.
#include <atomic>
#include <thread>

#include "fixture.h"
#include "platform/com/marshal.h"
#include "platform/com/objecthandles.h"
#include "platform/com/typelib.h"

using namespace ocxtest;

namespace {

// A late-bound call of a host method: a failing method reaches its caller as DISP_E_EXCEPTION
// with the method's own code as the exception's scode; this gives that code.
HRESULT member(IDispatch* host, const char16_t* name, const Args& args = {}) {
  CallResult r;
  const HRESULT hr = call(host, name, args, &r);
  if (hr == DISP_E_EXCEPTION) {
    EXPECT_TRUE(FAILED(r.excep.scode));
    return r.excep.scode;
  }
  return hr;
}

class HostTest : public ControlFixture {
 protected:
  // Embeds and activates the control, then creates the helper component with these arguments.
  IDispatch* hostAfter(const Args& args) {
    embed();
    EXPECT_EQ(S_OK, createPluginDisp(args));
    return state_->host;
  }
};

TEST_F(HostTest, PluginInitGetsTheHostObjectAndReadsTheFullLocation) {
  IDispatch* host = hostAfter({str(u"Kel.BidhavenHelper"), str(u"app")});
  ASSERT_NE(nullptr, host);
  // The integer handed over stands for the host object and nothing else.
  EXPECT_EQ(static_cast<IUnknown*>(host), platform::com::ObjectHandles::resolve(state_->lastHandle));
  EXPECT_EQ(S_OK, state_->locationResult);
  EXPECT_EQ(location_.url, state_->location);  // query and fragment included

  CallResult r;
  ASSERT_EQ(S_OK, call(host, u"GetLocation", {}, &r));
  ASSERT_EQ(VT_BSTR, r.result.vt);
  EXPECT_EQ(location_.url, platform::com::bstrView(r.result.bstrVal));
}

TEST_F(HostTest, RaiseEventBuildsTheScriptAndRunsItAsJavascript) {
  IDispatch* host = hostAfter({str(u"Kel.BidhavenHelper"), str(u"app")});
  ASSERT_NE(nullptr, host);
  EXPECT_EQ(S_OK, call(host, u"RaiseEvent", {str(u"saved"), nullString()}));
  EXPECT_EQ(S_OK, call(host, u"RaiseEvent", {str(u"done"), str(u"{\"success\":true,\"data\":\"7\"}")}));
  // The name in another letter case reaches the same method.
  EXPECT_EQ(S_OK, call(host, u"raiseevent", {str(u"again"), str(u"{}")}));
  EXPECT_EQ(S_OK, call(host, u"EXECUTESCRIPT", {str(u"window.x = 1;")}));
  ASSERT_EQ(4u, window_.scripts.size());
  EXPECT_EQ(u"app.saved();", window_.scripts[0].code);
  EXPECT_EQ(u"app.done({\"success\":true,\"data\":\"7\"});", window_.scripts[1].code);
  EXPECT_EQ(u"app.again({});", window_.scripts[2].code);
  EXPECT_EQ(u"window.x = 1;", window_.scripts[3].code);
  for (const auto& s : window_.scripts) EXPECT_EQ(u"Javascript", s.language);
}

TEST_F(HostTest, WithoutATargetTheEventScriptBeginsWithTheDotAndFailsWithExecScriptsCode) {
  IDispatch* host = hostAfter({str(u"Kel.BidhavenHelper")});
  ASSERT_NE(nullptr, host);
  EXPECT_EQ(testpage::Window::kSyntaxError, member(host, u"RaiseEvent", {str(u"done"), str(u"{}")}));
  ASSERT_EQ(1u, window_.scripts.size());
  EXPECT_EQ(u".done({});", window_.scripts[0].code);
}

TEST_F(HostTest, WindowHandleIsTheControlsOwnWindowOrZero) {
  embed(/*activate=*/false);
  ASSERT_EQ(S_OK, createPluginDisp({str(u"Kel.BidhavenHelper"), str(u"app")}));
  IDispatch* host = state_->host;
  ASSERT_NE(nullptr, host);
  CallResult before;
  ASSERT_EQ(S_OK, call(host, u"GetWindowHandle", {}, &before));
  ASSERT_EQ(VT_UI4, before.result.vt);
  EXPECT_EQ(0u, before.result.ulVal);

  ASSERT_EQ(S_OK, shim_.query<IOleObject>()->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site_.get(), 0, pageWindow_,
                                                    nullptr));
  CallResult after;
  ASSERT_EQ(S_OK, call(host, u"GetWindowHandle", {}, &after));
  EXPECT_EQ(static_cast<ULONG>(reinterpret_cast<uintptr_t>(controlWindow())), after.result.ulVal);
  EXPECT_NE(0u, after.result.ulVal);
}

TEST_F(HostTest, APageThatIsNoHtmlDocumentOrNoPageAtAll) {
  IDispatch* host = hostAfter({str(u"Kel.BidhavenHelper"), str(u"app")});
  ASSERT_NE(nullptr, host);
  ComPtr<IDispatch> keep(host);

  site_->containerIsDocument = false;
  EXPECT_EQ(E_NOINTERFACE, member(host, u"ExecuteScript", {str(u"1")}));
  EXPECT_EQ(E_NOINTERFACE, member(host, u"GetLocation"));

  // No client site any more: nothing to start from.
  site_->containerIsDocument = true;
  shim_.query<IOleObject>()->SetClientSite(nullptr);
  EXPECT_EQ(E_UNEXPECTED, member(host, u"RaiseEvent", {str(u"e"), nullString()}));

  // The control is gone while the host object lives on: its operations never reach it.
  shim_.query<IOleObject>()->Close(OLECLOSE_NOSAVE);
  shim_ = nullptr;
  EXPECT_EQ(E_UNEXPECTED, member(host, u"GetLocation"));
  CallResult r;
  EXPECT_EQ(S_OK, call(host, u"GetWindowHandle", {}, &r));
  EXPECT_EQ(0u, r.result.ulVal);
  EXPECT_TRUE(window_.scripts.empty());
}

TEST_F(HostTest, AHostObjectMadeByItsClassHasNoPage) {
  ComPtr<IDispatch> host;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_PluginHost, nullptr, CLSCTX_ALL, IID_IDispatch, host.put_void()));
  EXPECT_EQ(E_UNEXPECTED, member(host.get(), u"ExecuteScript", {str(u"1")}));
  CallResult r;
  EXPECT_EQ(S_OK, call(host.get(), u"GetWindowHandle", {}, &r));
  EXPECT_EQ(0u, r.result.ulVal);
  auto pluginHost = host.query<IPluginHost>();
  EXPECT_TRUE(pluginHost);
}

TEST_F(HostTest, ACallFromAWorkerThreadRunsOnThePageThread) {
  IDispatch* host = hostAfter({str(u"Kel.BidhavenHelper"), str(u"app")});
  ASSERT_NE(nullptr, host);
  IStream* stream = nullptr;
  ASSERT_EQ(S_OK, CoMarshalInterThreadInterfaceInStream(IID_IDispatch, host, &stream));

  std::atomic<bool> done{false};
  std::atomic<HRESULT> result{E_FAIL};
  std::thread worker([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      ComPtr<IDispatch> proxy;
      if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, proxy.put_void()))) {
        result = call(proxy.get(), u"ExecuteScript", {str(u"app.uploaded({\"success\":true});")});
      }
    }
    CoUninitialize();
    done = true;
  });
  const bool finished =
      platform::com::pumpUntil([&] { return done.load(); }, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  worker.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(S_OK, result.load());
  ASSERT_EQ(1u, window_.scripts.size());
  EXPECT_EQ(GetCurrentThreadId(), window_.scripts[0].thread);
}

TEST_F(HostTest, WithoutTheRegisteredTypeLibraryDispatchFailsWithThatCode) {
  ASSERT_EQ(S_OK, UnRegisterTypeLib(LIBID_OcxgateLib, 1, 0, 0, SYS_WIN32));
  IDispatch* host = hostAfter({str(u"Kel.BidhavenHelper"), str(u"app")});
  ASSERT_NE(nullptr, host);
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, state_->locationResult);  // PluginInit could not read it
  DISPID id = 0;
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, idOf(host, u"ExecuteScript", id));
  CallResult r;
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, callIn(host, 2, {str(u"1")}, r));
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, host->GetTypeInfo(0, 0, info.put()));
  EXPECT_TRUE(window_.scripts.empty());
}

}  // namespace
