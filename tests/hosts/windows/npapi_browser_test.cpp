// The NPAPI browser on Windows: a plug-in registered under Software\MozillaPlugins is found by
// the MIME type of its version block, loaded with LoadLibrary, scripted from the page, and
// calls the page back from a worker through the page thread's queue.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "hosts/NpapiBrowser.h"
#include "test_support.h"

namespace {

// The cases share the prefix's registry and run at the same time: each registers the plug-in
// under a key of its own.
struct Registration {
  explicit Registration(const std::filesystem::path& dll) {
    key = L"Software\\MozillaPlugins\\@bidhaven.test/testplugin-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring path = std::filesystem::absolute(dll).wstring();
    EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"Path", REG_SZ, path.c_str(),
                              static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  ~Registration() { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
  std::wstring key;
};

hosts::PageResult runPage(const std::string& html) {
  auto dir = testsupport::freshDir("pages");
  testsupport::writeFile(dir / "page.html", html);
  hosts::PageOptions o;
  o.address = (dir / "page.html").string();
  o.timeout = std::chrono::seconds(10);
  return hosts::npapi::runNpapiPage(o);
}

TEST(NpapiBrowser, TheRegisteredPluginIsScriptedAndCallsBackOnThePageThread) {
  Registration reg(TEST_PLUGIN_PATH);
  auto r = runPage(R"html(<embed id="p" type="application/x-bidhaven-other" width="10" height="5">
<script>
  var p = document.getElementById('p');
  console.log(p.add(2, 3.5), typeof p.later);
  p.later(function (onThePageThread) { console.log('called back', onThePageThread); close(); });
</script>)html");
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  EXPECT_EQ(r.console, (std::vector<std::string>{"5.5 function", "called back true"}));
}

TEST(NpapiBrowser, AnUnregisteredTypeLeavesAPlainElement) {
  auto r = runPage(R"html(<embed id="p" type="application/x-bidhaven-none">
<script>console.log(document.getElementById('p') === null ? 'no element' : typeof document.getElementById('p').add); close();</script>)html");
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  ASSERT_FALSE(r.console.empty());
  EXPECT_EQ(r.console.front(), "[browser] no plug-in for application/x-bidhaven-none");
}

// The program: its console, and the page's outcome as its exit status.
TEST(NpapiBrowser, TheProgramPrintsThePageAndExitsWithItsOutcome) {
  Registration reg(TEST_PLUGIN_PATH);
  auto dir = testsupport::freshDir("pages");
  testsupport::writeFile(dir / "closes.html",
                         "<embed id='p' type='application/x-bidhaven-test'>"
                         "<script>console.log('sum', document.getElementById('p').add(1, 2)); close();</script>");
  testsupport::writeFile(dir / "fails.html", "<script>undefinedFunction();</script>");
  testsupport::writeFile(dir / "idles.html", "<script>console.log('idle');</script>");
  const std::string program = "\"" + std::filesystem::absolute(NPBROWSER_PATH).string() + "\" ";
  struct Case {
    const char* page;
    const char* options;
    int status;
    const char* printed;
  } cases[] = {
      {"closes.html", "", 0, "sum 3"},
      {"fails.html", "", 1, "ReferenceError"},
      {"idles.html", "--timeout 0.3 ", 2, "The page timed out"},
  };
  // cmd /c drops the first and last quote of a line that starts with one: one more pair.
  const auto shell = [](const std::string& line) { return testsupport::run("\"" + line + "\""); };
  for (const auto& c : cases) {
    auto r = shell(program + c.options + "\"" + (dir / c.page).string() + "\"");
    EXPECT_EQ(r.status, c.status) << c.page << ": " << r.output;
    EXPECT_NE(r.output.find(c.printed), std::string::npos) << c.page << ": " << r.output;
  }
  EXPECT_EQ(shell(program).status, 3);  // no address: usage
}

}  // namespace
