// The NPAPI browser on Windows: a plug-in registered under Software\MozillaPlugins is found by
// the MIME type of its version block, loaded with LoadLibrary, scripted from the page, and
// calls the page back from a worker through the page thread's queue.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "hosts/NpapiBrowser.h"
#include "test_support.h"

namespace {

const wchar_t kKey[] = L"Software\\MozillaPlugins\\@bidhaven.test/testplugin";

struct Registration {
  explicit Registration(const std::filesystem::path& dll) {
    const std::wstring path = std::filesystem::absolute(dll).wstring();
    EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Path", REG_SZ, path.c_str(),
                              static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  ~Registration() { RegDeleteTreeW(HKEY_CURRENT_USER, kKey); }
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
  auto r = runPage(R"html(<embed id="p" type="application/x-bidhaven-test">
<script>console.log(document.getElementById('p') === null ? 'no element' : typeof document.getElementById('p').add); close();</script>)html");
  EXPECT_EQ(r.outcome, hosts::PageOutcome::Closed) << r.failure;
  ASSERT_FALSE(r.console.empty());
  EXPECT_EQ(r.console.front(), "[browser] no plug-in for application/x-bidhaven-test");
}

}  // namespace
