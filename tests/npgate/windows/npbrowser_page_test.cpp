// npgate.dll in npbrowser.exe: found under Software\MozillaPlugins by the MIME type of its
// version block, started on a local page, and CreatePluginDisp creating the helper through the
// real COM registry by its ProgID (the test server, registered with regsvr32, answers to it).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"
#include "windows/regsvr32.h"

namespace {

using testsupport::regsvr32;

class NpgateInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::filesystem::absolute(COMTEST_SERVER_PATH).wstring();
    ASSERT_EQ(regsvr32(L"", server_), 0u);
    const std::wstring path = std::filesystem::absolute(NPGATE_PATH).wstring();
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Path", REG_SZ, path.c_str(),
                              static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    regsvr32(L"/u", server_);
  }

  // npbrowser.exe on a page of this test: its exit status and what it printed.
  testsupport::RunResult browse(const std::string& html) {
    auto dir = testsupport::freshDir("pages");
    testsupport::writeFile(dir / "page.html", html);
    const std::string line = "\"" + std::filesystem::absolute(NPBROWSER_PATH).string() + "\" --timeout 120 \"" +
                             (dir / "page.html").string() + "\"";
    // cmd /c drops the first and last quote of a line that starts with one: one more pair.
    return testsupport::run("\"" + line + "\"");
  }

  static constexpr const wchar_t* kKey = L"Software\\MozillaPlugins\\@bidhaven.example/npgate";
  std::wstring server_;
};

TEST_F(NpgateInBrowser, CreatePluginDispCreatesTheRegisteredHelperAndForwardsItsMethods) {
  auto r = browse(R"html(<embed id="gate" type="application/kelbidhaven-plugin" width="1" height="1">
<script>
  var gate = document.getElementById('gate');
  console.log('before', typeof gate.Greet);
  gate.CreatePluginDisp('Kel.BidhavenHelper', 'target');
  console.log(gate.Greet('vendor'));
  console.log('location', gate.HostLocation());
  close();
</script>)html");
  EXPECT_EQ(r.status, 0) << r.output;
  // Before the helper exists only CreatePluginDisp answers.
  EXPECT_NE(r.output.find("before undefined"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Hello, vendor"), std::string::npos) << r.output;
  // The helper's PluginInit asked the plug-in's host object for the page's location.
  const size_t at = r.output.find("location file:///");
  ASSERT_NE(at, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("page.html", at), std::string::npos) << r.output;
}

TEST_F(NpgateInBrowser, TheHelpersEventReachesTheNamedTargetInThePage) {
  auto r = browse(R"html(<embed id="gate" type="application/kelbidhaven-plugin" width="1" height="1">
<script>
  var target = { done: function (v) { console.log('event', v.success, v.data); close(); } };
  var gate = document.getElementById('gate');
  gate.CreatePluginDisp('Kel.BidhavenHelper', 'target');
  gate.RaiseOnHost('done', '{"success":true,"data":"17"}');
</script>)html");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("event true 17"), std::string::npos) << r.output;
}

TEST_F(NpgateInBrowser, AnotherProgIdCreatesNothing) {
  auto r = browse(R"html(<embed id="gate" type="application/kelbidhaven-plugin" width="1" height="1">
<script>
  var gate = document.getElementById('gate');
  try { gate.CreatePluginDisp('Bidhaven.ComTest', 'target'); } catch (e) { console.log('refused'); }
  console.log('after', typeof gate.Greet);
  close();
</script>)html");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("after undefined"), std::string::npos) << r.output;
}

}  // namespace
