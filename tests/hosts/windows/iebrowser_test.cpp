// iebrowser.exe under Wine: Ocxgate.dll and the COM tests' server (which answers the helper's
// ProgID) registered with regsvr32; the page's <object classid=...> made by CLSID through the
// system's class registry, in-place activated in the page's window, and the helper reaching
// the page through the document objects (location, window.execScript).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"
#include "windows/regsvr32.h"

namespace {

using testsupport::regsvr32;

const char* const kObject =
    R"(<object id="gate" classid="clsid:F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF" width="40" height="20"></object>)";

class IeBrowserProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = std::filesystem::absolute(OCXGATE_PATH).wstring();
    server_ = std::filesystem::absolute(COMTEST_SERVER_PATH).wstring();
    ASSERT_EQ(regsvr32(L"", control_), 0u);
    ASSERT_EQ(regsvr32(L"", server_), 0u);
  }
  void TearDown() override {
    regsvr32(L"/u", server_);
    regsvr32(L"/u", control_);
  }

  // iebrowser.exe on a page of this test (`suffix` appended to its address): exit status and
  // what it printed.
  testsupport::RunResult browse(const std::string& html, const std::string& suffix = "") {
    auto dir = testsupport::freshDir("pages");
    testsupport::writeFile(dir / "page.html", html);
    std::string address = (dir / "page.html").string();
    if (!suffix.empty()) address = "file:///" + std::filesystem::path(address).generic_string() + suffix;
    const std::string line = "\"" + std::filesystem::absolute(IEBROWSER_PATH).string() + "\" --timeout 120 \"" +
                             address + "\"";
    // cmd /c drops the first and last quote of a line that starts with one: one more pair.
    return testsupport::run("\"" + line + "\"");
  }

  std::wstring control_, server_;
};

TEST_F(IeBrowserProgram, TheControlCreatesTheRegisteredHelperWhichReachesThePage) {
  auto r = browse(std::string(kObject) + R"html(
<script>
  var target = { done: function (v) { console.log('event', v.success, v.data); } };
  var gate = document.getElementById('gate');
  console.log('before', typeof gate.Greet);
  gate.CreatePluginDisp('Kel.BidhavenHelper', 'target');
  console.log(gate.Greet('vendor'));
  console.log('location', gate.HostLocation());
  gate.RaiseOnHost('done', '{"success":true,"data":"17"}');
  console.log('window', gate.HostCall('GetWindowHandle') > 0);
  close();
</script>)html",
                  "?lot=7#files");
  EXPECT_EQ(r.status, 0) << r.output;
  // Before the helper exists only CreatePluginDisp answers.
  EXPECT_NE(r.output.find("before undefined"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Hello, vendor"), std::string::npos) << r.output;
  // The helper's PluginInit read the page's full address through the document's location.
  const size_t at = r.output.find("location file:///");
  ASSERT_NE(at, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("page.html?lot=7#files", at), std::string::npos) << r.output;
  // Its event ran in the page through the window's execScript.
  EXPECT_NE(r.output.find("event true 17"), std::string::npos) << r.output;
  // The control was activated in place: it has a window of its own.
  EXPECT_NE(r.output.find("window true"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("[browser]"), std::string::npos) << r.output;
}

TEST_F(IeBrowserProgram, AScriptThatFailsInExecScriptIsReportedAndThePageGoesOn) {
  auto r = browse(std::string(kObject) + R"html(
<script>
  var gate = document.getElementById('gate');
  gate.CreatePluginDisp('Kel.BidhavenHelper', 'target');
  try { gate.HostCall('ExecuteScript', 'no_such_function();'); console.log('no error'); }
  catch (e) { console.log('caught', String(e)); }
  gate.HostCall('ExecuteScript', 'console.log("ran " + (1 + 1));');
  close();
</script>)html");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[browser] execScript: ReferenceError"), std::string::npos) << r.output;
  // The failure (SCRIPT_E_REPORTED) comes back through the control to whoever asked for the script.
  EXPECT_NE(r.output.find("caught Error: HostCall failed"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ran 2"), std::string::npos) << r.output;
}

// Elements the container cannot make a control of stay plain elements; the page goes on.
TEST_F(IeBrowserProgram, ClassIdsThatNameNoControlLeavePlainElements) {
  auto r = browse(R"html(
<object id="unregistered" classid="clsid:0E5E61E4-5C1B-4E0B-9C39-3F1B63C8C0A1"></object>
<object id="notaguid" classid="clsid:not-a-guid"></object>
<object id="other" classid="java:Applet.class"></object>
<object id="noole" classid="clsid:5E0C8A51-7B1D-4C36-9E4F-2A61D83B0C17"></object>
<script>
  console.log('values', typeof document.getElementById('unregistered').Greet,
              typeof document.getElementById('notaguid').CreatePluginDisp,
              typeof document.getElementById('noole').Greet);
  close();
</script>)html");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[browser] cannot create clsid:0E5E61E4-5C1B-4E0B-9C39-3F1B63C8C0A1: 0x80040154"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("[browser] not a class identifier: clsid:not-a-guid"), std::string::npos) << r.output;
  // The COM tests' server is registered, but it is no OLE control: script does not reach it.
  EXPECT_NE(r.output.find("[browser] clsid:5E0C8A51-7B1D-4C36-9E4F-2A61D83B0C17 is no OLE control"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("values undefined undefined undefined"), std::string::npos) << r.output;
}

}  // namespace
