// The container's own rules, with the real control and the recording stand-in of the helper
// component: how script values reach a control, how a failing call reaches script, and that
// unloading the page ends the helper component through the control's window.
#include <gtest/gtest.h>

#include <filesystem>

#include "hosts/IeContainer.h"
#include "tests/shims/recording_helper.h"
#include "platform/registry/registry.h"
#include "platform/win/modules.h"
#include "platform/win/text.h"
#include "test_support.h"

namespace {

#ifdef _WIN32
// On Windows: the system's regsvr32 into the prefix's registry, and full Windows paths.
std::string modulePath(const char* path) { return std::filesystem::absolute(path).string(); }
std::string registerControl() { return "regsvr32.exe /s \"" + modulePath(OCXGATE_PATH) + "\""; }
#else
std::string modulePath(const char* path) { return path; }
std::string registerControl() { return std::string(BHREGSVR_PATH) + " /s " + OCXGATE_PATH; }
#endif

class IeContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, testsupport::run(registerControl()).status);
    const std::string helperPath = modulePath(RECORDING_HELPER_PATH);
    ASSERT_EQ(ERROR_SUCCESS, registerRecordingHelper(HKEY_LOCAL_MACHINE, helperPath.c_str()));
    HMODULE helper = LoadLibraryW(platform::utf8ToUtf16(helperPath).c_str());
    ASSERT_NE(nullptr, helper);
    state = reinterpret_cast<RecordingHelperStateFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(helper, "recordingHelperState")))();
    *state = RecordingHelperState{};  // the module stays loaded from one case to the next
  }

  hosts::PageResult runScript(const std::string& script) {
    const auto dir = testsupport::freshDir("page");
    testsupport::writeFile(dir / "page.html",
                           "<html><body><object id=\"gate\" classid=\"clsid:F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF\" "
                           "width=\"20\" height=\"10\"></object><script>" +
                               script + "</script></body></html>");
    hosts::PageOptions o;
    o.address = hosts::fileUrl((dir / "page.html").string()) + "?lot=7#files";
    o.timeout = std::chrono::seconds(20);
    return hosts::ie::runIePage(o);
  }

  static std::vector<std::string> logged(const hosts::PageResult& r) {
    std::vector<std::string> out;
    for (const auto& l : r.console)
      if (l.rfind("[browser]", 0) != 0) out.push_back(l);
    return out;
  }

  RecordingHelperState* state = nullptr;
};

TEST_F(IeContainerTest, ScriptValuesArriveAsTheBrowserConvertsThem) {
  auto r = runScript(R"(
    var g = document.getElementById("gate");
    g.CreatePluginDisp("Kel.BidhavenHelper", "page");
    console.log([g.TypeOf("s"), g.TypeOf(7), g.TypeOf(-2147483648), g.TypeOf(2147483648), g.TypeOf(2.5),
                 g.TypeOf(true), g.TypeOf(null), g.TypeOf(undefined)].join(","));
    var back = [g.Echo("\u05e9 text"), g.Echo(7), g.Echo(2.5), g.Echo(false), g.Echo(null), g.Echo(undefined)];
    console.log(JSON.stringify(back) + " " + typeof back[5]);
    window.close();
  )");
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  // VT_BSTR 8, VT_I4 3 (whole numbers in 32 bits), VT_R8 5, VT_BOOL 11, VT_NULL 1, VT_EMPTY 0.
  const std::vector<std::string> want = {"8,3,3,5,5,11,1,0",
                                         "[\"\xd7\xa9 text\",7,2.5,false,null,null] undefined"};
  EXPECT_EQ(logged(r), want);
}

TEST_F(IeContainerTest, AFailingCallIsAScriptErrorCarryingTheCode) {
  auto r = runScript(R"(
    var g = document.getElementById("gate");
    try { g.CreatePluginDisp("Other.Helper"); } catch (e) { console.log(String(e)); }
    g.CreatePluginDisp("Kel.BidhavenHelper", "page");
    try { g.CreatePluginDisp("Kel.BidhavenHelper", "page"); } catch (e) { console.log(String(e)); }
    try { g.Fail(); } catch (e) { console.log(String(e)); }
    try { g.Echo({}); } catch (e) { console.log("object refused"); }
    window.close();
  )");
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  const auto lines = logged(r);
  ASSERT_EQ(4u, lines.size()) << testing::PrintToString(r.console);
  EXPECT_NE(std::string::npos, lines[0].find("CreatePluginDisp failed: 0x80070057")) << lines[0];
  EXPECT_NE(std::string::npos, lines[1].find("CreatePluginDisp failed: 0x8007139F")) << lines[1];
  EXPECT_NE(std::string::npos, lines[2].find("Fail failed: 0x80020009 (exception 0x80070005: refused)")) << lines[2];
  EXPECT_EQ("object refused", lines[3]);
}

TEST_F(IeContainerTest, TheHostObjectReachesThePageAndUnloadEndsTheHelper) {
  auto r = runScript(R"(
    var app = { saved: function (x) { console.log("saved " + JSON.stringify(x)); } };
    var g = document.getElementById("gate");
    g.CreatePluginDisp("Kel.BidhavenHelper", "app");
    window.close();
  )");
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  EXPECT_EQ(1, state->inits);
  // PluginInit read the page's full address through the document's location.
  EXPECT_NE(std::string::npos, platform::utf16ToUtf8(state->location).find("page.html?lot=7#files"))
      << platform::utf16ToUtf8(state->location);
  EXPECT_EQ(0, state->locationResult);
  // The page went: the control's window was destroyed, which ended the helper component.
  EXPECT_EQ(1, state->terms);
  EXPECT_EQ(0, state->alive);
}

}  // namespace
