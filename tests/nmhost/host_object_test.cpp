// The host-callback object's rules, called by name as the helper calls it.
#include <gtest/gtest.h>

#include "nmhost/HostSession.h"
#include "platform/com/com.h"
#include "platform/com/latebind.h"

namespace {

using platform::com::UniqueBstr;
using platform::com::UniqueVariant;

// Plays the page's side of the link: whatever the host object sends ends up in sent, in order, and
// the tests call the object only through IDispatch.
class NativeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    link = std::make_shared<nmhost::PageLink>();
    link->send = [this](const std::string& m) { sent.push_back(m); };
    link->location = "https://tender.bidhaven.example/proposal";
    // A made-up handle that is only compared as a number and never used as a window.
    link->window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
  }
  void TearDown() override { CoUninitialize(); }

  // String arguments, first to last.
  HRESULT call(IDispatch* host, std::u16string_view name, std::vector<std::u16string> args,
               VARIANT* result = nullptr) {
    // raw holds shallow copies that share their strings with owned, so owned must live until the
    // call returns and is the only one to free them.
    std::vector<UniqueVariant> owned;
    // IDispatch takes its arguments last to first, hence the reverse walk.
    for (auto it = args.rbegin(); it != args.rend(); ++it) owned.push_back(UniqueVariant::fromString(*it));
    std::vector<VARIANT> raw;
    for (auto& v : owned) raw.push_back(*v.addressof());
    return platform::com::invokeByName(host, name, raw, result);
  }

  std::shared_ptr<nmhost::PageLink> link;
  std::vector<std::string> sent;
};

TEST_F(NativeHostTest, CallbacksAndEventsBecomeCallbackMessages) {
  auto host = nmhost::makeNativeHost(link, u"tenderPage");
  EXPECT_EQ(call(host.get(), u"ExecuteScript", {}), DISP_E_BADPARAMCOUNT);
  // The script is split at its parentheses: the part before becomes the name, the argument stays
  // JSON text.
  EXPECT_EQ(call(host.get(), u"ExecuteScript", {u"tenderPage.uploaded({\"success\":true,\"data\":\"17\"})"}), S_OK);
  // An event is named after the target given to makeNativeHost, so "saved" becomes
  // "tenderPage.saved".
  EXPECT_EQ(call(host.get(), u"RaiseEvent", {u"saved", u"{\"n\":1}"}), S_OK);
  // Without data the message still goes out, with an empty json string.
  EXPECT_EQ(call(host.get(), u"RaiseEvent", {u"closed"}), S_OK);
  // Compared as exact text, so the order of the keys counts too.
  std::vector<std::string> want = {
      R"({"json":"{\"success\":true,\"data\":\"17\"}","name":"tenderPage.uploaded","type":"callback"})",
      R"({"json":"{\"n\":1}","name":"tenderPage.saved","type":"callback"})",
      R"({"json":"","name":"tenderPage.closed","type":"callback"})"};
  EXPECT_EQ(sent, want);
}

TEST_F(NativeHostTest, AnyOtherScriptIsRefusedAndNothingIsSent) {
  auto host = nmhost::makeNativeHost(link, u"");
  EXPECT_EQ(call(host.get(), u"ExecuteScript", {u"alert(document.cookie)"}), E_INVALIDARG);
  // Without jsCallbackTarget an event reads ".done({});", as in the plug-ins: not a callback.
  EXPECT_EQ(call(host.get(), u"RaiseEvent", {u"done", u"{}"}), E_INVALIDARG);
  EXPECT_EQ(call(host.get(), u"executescript", {u"f()"}), DISP_E_UNKNOWNNAME) << "names are exact";
  EXPECT_TRUE(sent.empty());
}

TEST_F(NativeHostTest, LocationAndWindowUntilTheSessionEnds) {
  auto host = nmhost::makeNativeHost(link, u"p");
  UniqueVariant location, window;
  ASSERT_EQ(call(host.get(), u"GetLocation", {}, location.addressof()), S_OK);
  EXPECT_EQ(platform::com::bstrView(location.addressof()->bstrVal), u"https://tender.bidhaven.example/proposal");
  ASSERT_EQ(call(host.get(), u"GetWindowHandle", {}, window.addressof()), S_OK);
  // The handle travels as an unsigned 32-bit number.
  EXPECT_EQ(window.addressof()->vt, VT_UI4);
  EXPECT_EQ(window.addressof()->ulVal, 0x1234u);
  // The host object outlives the session here. From now on its calls must fail and send nothing.
  link->alive = false;
  // Frees the string from the first call before the variant is used again.
  EXPECT_EQ(call(host.get(), u"GetLocation", {}, location.reset_and_addressof()), E_UNEXPECTED);
  EXPECT_EQ(call(host.get(), u"ExecuteScript", {u"f({})"}), E_UNEXPECTED);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
