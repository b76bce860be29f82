// The helper component as the plug-ins use it: created by ProgID from the registered library,
// handed a recording host through CreatePluginDisp, called by name on a pumping page thread.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "WebPagePlugin/json/JavaScriptSerializer.h"
#include "WebPagePlugin/server/Registration.h"
#include "helper_fixture.h"
#include "platform/com/creation.h"
#include "platform/com/latebind.h"
#include "platform/registry/registry.h"
#include "platform/win/locations.h"
#include "test_support.h"

using namespace helpertest;
using namespace Kel::Bidhaven::WebPagePlugin;
using Kel::Bidhaven::PluginHosting::E_HELPER_ALREADY_CREATED;
using platform::com::ComPtr;

namespace {

// Exercises the helper along the path a page takes: registry lookup, creation with a host object,
// PluginInit's origin check, calls by name, callbacks and PluginTerm. A test fills a
// HarnessOptions and builds a HelperHarness from it; unless create is false, that construction
// already runs CreatePluginDisp. Whatever PluginInit reads must therefore be in place earlier, or
// the test sets create to false and makes the call itself. Results are read from what the harness
// recorded: message boxes, log lines, host calls and scripts. A refused operation still returns
// S_OK with an empty result, so the boxes and the log carry the evidence.
constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x8007139F);

// Looks for one log line that holds both the level and the text "] BidhavenHelper callsite
// message". Since lines are examined one at a time, a message of several lines can match by its
// first line only, so callers pass just that part.
bool LogHas(const std::string& level, const std::string& callsite, const std::string& message) {
  for (const auto& line : HelperHarness::LogLines()) {
    // The message ends the line (a failure follows on the next lines) or a space follows it.
    const std::string needle = "] BidhavenHelper " + callsite + " " + message;
    // The leading "] " ties the match to the start of the entry proper, so the same words quoted
    // later inside another message do not count.
    const size_t at = line.find(needle);
    // The level has to stand between a space and " [", which keeps it apart from the callsite: in
    // LogHas("Error", "Error", ...) the second word follows "BidhavenHelper " and cannot stand in
    // for the level. The character after the needle is checked so that a longer word beginning
    // with the message is not taken for it.
    if (line.find(" " + level + " [") != std::string::npos && at != std::string::npos &&
        (at + needle.size() == line.size() || line[at + needle.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

// ---- Hosting contract: states and failures of CreatePluginDisp ----

enum class Setup { Fresh, Created, CreatedRefused, Unregistered, ForeignClass };

// One row of the table: the state to reach first, the ProgID passed in the call under test, and
// what must hold after that call. hostReplaced is compared only when the setup left a host behind,
// so in the Fresh and ForeignClass rows its value has no effect.
struct HostingCase {
  const char* name;
  Setup setup;
  const char* progId;
  HRESULT expected;
  bool helperAfter;  // helper reference set afterwards
  bool hostAfter;    // host reference set afterwards
  bool hostReplaced; // a new host object replaced the first one
};

class HostingContract : public ::testing::TestWithParam<HostingCase> {};

// Registers, under the helper's ProgID, a class whose IDispatch knows no PluginInit.
void RegisterForeignClassUnderHelperProgId() {
  // Builds the chain a COM lookup follows, from ProgID to CLSID to InprocServer32, pointing at
  // another server library. A failed ASSERT here leaves this function only; the calling test runs
  // on and fails at its own expectations.
  const platform::WideString clsid = platform::com::guidToString16(platform::com::makeGuid("{5A1E0C3B-6F0D-4E0B-9C51-2B7E9D3A4F10}"));
  ASSERT_EQ(platform::registry::writeString(HKEY_LOCAL_MACHINE, OLESTR("Software\\Classes\\Kel.BidhavenHelper\\CLSID"), OLESTR(""), clsid), ERROR_SUCCESS);
  ASSERT_EQ(platform::registry::writeString(HKEY_LOCAL_MACHINE, OLESTR("Software\\Classes\\CLSID\\") + clsid + OLESTR("\\InprocServer32"), OLESTR(""),
                                            platform::com::toUtf16(COMTEST_SERVER_PATH)),
            ERROR_SUCCESS);
}

TEST_P(HostingContract, CreatePluginDisp) {
  const HostingCase& c = GetParam();
  HarnessOptions o;
  // The first CreatePluginDisp is made by the test body, not by the constructor, because each
  // setup needs its own number of earlier calls.
  o.create = false;
  // Registering the helper would write the same Kel.BidhavenHelper\CLSID row that the foreign
  // class uses, so both of these setups go without it. The foreign rows are written before the
  // harness is built and have to outlast its construction.
  o.registerHelper = c.setup != Setup::Unregistered && c.setup != Setup::ForeignClass;
  if (c.setup == Setup::CreatedRefused) o.location = "https://evil.example/";
  if (c.setup == Setup::ForeignClass) RegisterForeignClassUnderHelperProgId();
  HelperHarness h(o);
  // Kept to compare identity with the objects present after the second call; nothing is called
  // through these pointers.
  IDispatch* firstHelper = nullptr;
  IDispatch* firstHost = nullptr;
  if (c.setup == Setup::Created || c.setup == Setup::CreatedRefused) {
    ASSERT_EQ(h.CreatePluginDisp("Kel.BidhavenHelper"), S_OK);
    firstHelper = h.Helper();
    firstHost = h.Hosting().Host();
  }
  // The first attempt fails in the class lookup but has already made a host. Registering the
  // helper afterwards lets the call under test succeed, and that retry is expected to bring a new
  // host instead of reusing the stranded one.
  if (c.setup == Setup::Unregistered) {
    ASSERT_NE(h.CreatePluginDisp("Kel.BidhavenHelper"), S_OK);  // leaves "host only"
    firstHost = h.Hosting().Host();
    ASSERT_NE(firstHost, nullptr);
    ASSERT_EQ(RegisterHelper(HelperHarness::LibraryPath(), RegistrationScope::Machine), S_OK);
  }

  EXPECT_EQ(h.CreatePluginDisp(c.progId), c.expected);
  EXPECT_EQ(h.Helper() != nullptr, c.helperAfter);
  EXPECT_EQ(h.Hosting().Host() != nullptr, c.hostAfter);
  // A repeated call that is turned away with kInvalidState must leave the existing helper
  // untouched, even when that helper had refused its page.
  if (firstHelper) {
    EXPECT_EQ(h.Helper(), firstHelper);
  }
  if (firstHost) {
    EXPECT_EQ(h.Hosting().Host() != firstHost, c.hostReplaced);
  }
  if (c.hostAfter) {
    // The handle is what PluginInit receives in place of a pointer, so it must be non-zero and
    // resolve to the IUnknown of the very host that the hosting object holds now, including after
    // a replacement.
    EXPECT_NE(h.Hosting().HostHandle(), 0);
    EXPECT_EQ(platform::com::ObjectHandles::resolve(h.Hosting().HostHandle()),
              static_cast<IUnknown*>(h.Hosting().Host()));
  }
  if (c.expected == S_OK) {
    // PluginInit ran and asked the host for the page's location.
    const auto calls = h.Host().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GetLocation"), calls.end());
  }
}

// The rows also fix the order of work inside CreatePluginDisp. A foreign ProgID yields
// E_INVALIDARG with neither reference set, so the name is checked before a host is made. A missing
// PluginInit yields DISP_E_UNKNOWNNAME with both references set, so they are stored before
// PluginInit is called and stay after it fails. The name generator returns the row's name, which
// must be unique and made of letters, digits and underscores for GoogleTest to accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostingContract,
    ::testing::Values(
        HostingCase{"first_call", Setup::Fresh, "Kel.BidhavenHelper", S_OK, true, true, false},
        HostingCase{"lower_case_progid", Setup::Fresh, "kel.bidhavenhelper", S_OK, true, true, false},
        HostingCase{"second_call", Setup::Created, "Kel.BidhavenHelper", kInvalidState, true, true, false},
        HostingCase{"second_call_after_refused_origin", Setup::CreatedRefused, "Kel.BidhavenHelper", kInvalidState,
                    true, true, false},
        HostingCase{"other_progid", Setup::Fresh, "Kel.Other", E_INVALIDARG, false, false, false},
        HostingCase{"retry_after_unregistered_class", Setup::Unregistered, "Kel.BidhavenHelper", S_OK, true, true,
                    true},
        HostingCase{"plugininit_not_found", Setup::ForeignClass, "Kel.BidhavenHelper", DISP_E_UNKNOWNNAME, true,
                    true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected code comes from making the same lookup here instead of from a constant, so the test
// holds whichever failure CLSIDFromProgID reports. As a plain TEST it runs in the suite
// HostingContract, while the table above runs as Cases/HostingContract; a test filter has to cover
// both.
TEST(HostingContract, UnregisteredClassKeepsTheHostAndFailsWithTheLookupsCode) {
  HarnessOptions o;
  o.registerHelper = false;
  HelperHarness h(o);
  CLSID clsid{};
  const HRESULT lookup = CLSIDFromProgID(OLESTR("Kel.BidhavenHelper"), &clsid);
  ASSERT_TRUE(FAILED(lookup));
  EXPECT_EQ(h.createResult(), lookup);
  EXPECT_EQ(h.Helper(), nullptr);
  EXPECT_NE(h.Hosting().Host(), nullptr);
}

// ---- The origin rule in PluginInit ----

enum class Outcome { Accepted, Refused, NotAbsolute, Failed };

// One page address and the way PluginInit must end for it. Refused logs a warning and shows the
// general message, NotAbsolute shows a text beginning "Invalid URI: " without that warning, and
// Failed asks only for some non-empty message.
struct OriginCase {
  const char* name;
  // An empty optional stands for a host that has no location to give, which is different from a
  // location that does not parse.
  std::optional<std::string> location;
  Outcome outcome;
};

class OriginCheck : public ::testing::TestWithParam<OriginCase> {};

// Runs one address through PluginInit, checks how the result is reported, and then makes one
// operation call to see that the verdict is still in force.
TEST_P(OriginCheck, PluginInitAcceptsOrRefuses) {
  const OriginCase& c = GetParam();
  HarnessOptions o;
  o.location = c.location;
  o.trustedDomain = "tenders.example";
  // Both loopback ports used by the accepted rows are listed here; a new loopback row with another
  // port will be refused unless it is added.
  o.loopbackPorts = "8080, 8443";
  HelperHarness h(o);
  ASSERT_EQ(h.createResult(), S_OK);  // PluginInit returns normally whatever happens
  EXPECT_EQ(h.HelperObject()->OriginAccepted(), c.outcome == Outcome::Accepted);
  // This line is written for refused pages too, so its presence in a log says that PluginInit ran,
  // not that the page was accepted.
  EXPECT_TRUE(LogHas("Info", "PluginInit", "Initialized with " + std::to_string(h.Hosting().HostHandle())));

  const auto boxes = h.MessageBoxes();
  if (c.outcome == Outcome::Accepted) {
    EXPECT_TRUE(boxes.empty());
    return;
  }
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error on client component");
  const std::string prefix = "Failed on: PluginInit\r\n";
  // It has to be an ASSERT: the substr below throws std::out_of_range if the text is shorter than
  // the prefix.
  ASSERT_EQ(boxes[0].text.substr(0, prefix.size()), prefix);
  const std::string message = boxes[0].text.substr(prefix.size());
  switch (c.outcome) {
    case Outcome::Refused:
      EXPECT_EQ(message, "Unexpected exception loading plugin");
      EXPECT_TRUE(LogHas("Warn", "PluginInit", "Unexpected exception loading plugin"));
      // The log names no place in the sources.
      EXPECT_EQ(HelperHarness::LogText().find(".cpp"), std::string::npos) << HelperHarness::LogText();
      break;
    case Outcome::NotAbsolute:
      EXPECT_EQ(message.rfind("Invalid URI: ", 0), 0u) << message;
      EXPECT_FALSE(LogHas("Warn", "PluginInit", "Unexpected exception loading plugin"));
      break;
    default:
      EXPECT_FALSE(message.empty());
      break;
  }
  // The box may show several lines, but LogHas sees one log line at a time, so the message is cut
  // at its first carriage return. Without one, find gives npos and substr keeps the whole text.
  EXPECT_TRUE(LogHas("Error", "Error", "PluginInit " + message.substr(0, message.find('\r'))));

  // Every later operation is refused by the origin gate, through its own failure path.
  const CallResult r = h.Call("LoadProposal");
  // The refusal is not passed on as a failing HRESULT; the caller sees an empty value, and the
  // second box tells the user. Whatever went wrong in PluginInit, the later call shows the general
  // message, not the original one.
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.vt, VT_EMPTY);
  const auto after = h.MessageBoxes();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].text, "Failed on: LoadProposal\r\nUnexpected exception loading plugin");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OriginCheck,
    ::testing::Values(
        OriginCase{"localhost_with_port", "http://localhost:8080/tender", Outcome::Accepted},
        // "loopback" is looked up like any name unless the hosts file says otherwise.
        OriginCase{"loopback_name_without_hosts_line", "http://LOOPBACK/tender", Outcome::Refused},
        OriginCase{"ipv4_127_0_0_2", "http://127.0.0.2:8080/", Outcome::Accepted},
        OriginCase{"ipv6_loopback", "http://[::1]:8443/bid", Outcome::Accepted},
        OriginCase{"https_loopback_listed_port", "https://localhost:8443/bid", Outcome::Accepted},
        // Any program of the machine may serve pages on loopback: only the listed ports count.
        OriginCase{"loopback_port_not_listed", "http://127.0.0.1:9000/bid", Outcome::Refused},
        OriginCase{"localhost_port_not_listed", "http://localhost:8081/bid", Outcome::Refused},
        OriginCase{"loopback_default_http_port", "http://127.0.0.1/bid", Outcome::Refused},
        OriginCase{"loopback_default_https_port", "https://localhost/bid", Outcome::Refused},
        OriginCase{"ipv6_port_not_listed", "http://[::1]:9443/bid", Outcome::Refused},
        OriginCase{"ws_on_listed_loopback_port", "ws://127.0.0.1:8080/", Outcome::Refused},
        OriginCase{"ftp_on_loopback", "ftp://127.0.0.1:8080/bid.html", Outcome::Refused},
        OriginCase{"file_url_naming_loopback_address", "file://127.0.0.1/share/x.html", Outcome::Refused},
        OriginCase{"file_url_without_host", "file:///home/vendor/bid.html", Outcome::Accepted},
        OriginCase{"file_url_naming_localhost", "file://localhost/home/vendor/bid.html", Outcome::Accepted},
        OriginCase{"file_path_with_space", "file:///home/v/My Tenders/x.html", Outcome::Accepted},
        OriginCase{"file_path_encoded_space", "file:///home/v/My%20Tenders/x.html", Outcome::Accepted},
        OriginCase{"file_path_non_ascii", "file:///home/v/\xD0\xA2\xD0\xB5\xD0\xBD\xD0\xB4\xD0\xB5\xD1\x80/x.html", Outcome::Accepted},
        OriginCase{"file_drive_letter", "file:///C:/tenders/page.html", Outcome::Accepted},
        OriginCase{"file_url_naming_a_server", "file://server/share/x.html", Outcome::Refused},
        OriginCase{"https_query_with_space", "https://tenders.example/bid?q=a b#part two", Outcome::Accepted},
        OriginCase{"https_non_ascii_path", "https://www.tenders.example/\xC3\xBC/bid?q=\xC3\xBC", Outcome::Accepted},
        OriginCase{"http_trusted_domain", "http://tenders.example/bid", Outcome::Refused},
        OriginCase{"ws_trusted_subdomain", "ws://x.tenders.example/", Outcome::Refused},
        OriginCase{"http_loopback", "http://127.0.0.1:8080/bid", Outcome::Accepted},
        OriginCase{"trusted_domain", "https://tenders.example/bid", Outcome::Accepted},
        OriginCase{"subdomain_any_case", "HTTPS://WWW.Tenders.EXAMPLE/bid", Outcome::Accepted},
        OriginCase{"same_letters_without_dot", "https://eviltenders.example/", Outcome::Refused},
        OriginCase{"trusted_as_user_name", "https://tenders.example@evil.example/", Outcome::Refused},
        OriginCase{"trusted_in_query", "https://evil.example/?tenders.example", Outcome::Refused},
        OriginCase{"loopback_as_label", "http://127.0.0.1.evil.example/", Outcome::Refused},
        OriginCase{"unrelated_host", "https://unrelated.org/", Outcome::Refused},
        OriginCase{"about_blank", "about:blank", Outcome::NotAbsolute},
        OriginCase{"javascript_url", "javascript:alert(1)", Outcome::NotAbsolute},
        OriginCase{"relative_url", "/tender/bid.html", Outcome::NotAbsolute},
        OriginCase{"error_text", "ERR_WINDOWOBJECT", Outcome::NotAbsolute},
        OriginCase{"no_location", std::nullopt, Outcome::Failed}),
    [](const auto& info) { return std::string(info.param.name); });

// With create left on, PluginInit would have asked for the location before the failure could be
// armed, hence the call by hand. The host's error must not escape as the result of
// CreatePluginDisp; it surfaces in the box, which names the host call that failed.
TEST(OriginCheck, HostCallFailureIsReportedWithItsMessage) {
  HarnessOptions o;
  o.create = false;
  HelperHarness h(o);
  h.Host().FailGetLocation(E_ACCESSDENIED);
  ASSERT_EQ(h.CreatePluginDisp("Kel.BidhavenHelper"), S_OK);
  EXPECT_FALSE(h.HelperObject()->OriginAccepted());
  const auto boxes = h.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].text.find("GetLocation"), std::string::npos) << boxes[0].text;
}

TEST(OriginCheck, WithoutSettingsOnlyLoopbackIsTrusted) {
  HarnessOptions o;
  o.create = false;
  o.location = "https://tenders.example/";
  HelperHarness h(o);
  std::filesystem::remove(HelperHarness::SettingsPath());
  ASSERT_EQ(h.CreatePluginDisp("Kel.BidhavenHelper"), S_OK);
  EXPECT_FALSE(h.HelperObject()->OriginAccepted());
}

// LoopbackPorts counts the port a browser connects to: the scheme's default when none is written.
TEST(OriginCheck, LoopbackPortsNameEffectivePorts) {
  const struct {
    const char* ports;
    const char* location;
    bool accepted;
  } cases[] = {
      {"", "http://127.0.0.1:8080/bid", false},
      {"80", "http://127.0.0.1/bid", true},
      {"80", "http://127.0.0.1:80/bid", true},
      {"80", "https://127.0.0.1/bid", false},
      {"443", "https://localhost/bid", true},
      {"443", "http://localhost:443/bid", true},
      {"9000 8080,8443", "http://localhost:8443/", true},
      {"9000 8080,8443", "http://localhost:8444/", false},
  };
  // Each row gets its own harness, because the settings are read when PluginInit runs during
  // construction. The log check after the loop depends on the row that refuses port 8444, so that
  // row has to stay.
  for (const auto& c : cases) {
    HarnessOptions o;
    o.location = c.location;
    o.loopbackPorts = c.ports;
    HelperHarness h(o);
    ASSERT_EQ(h.createResult(), S_OK);
    EXPECT_EQ(h.HelperObject()->OriginAccepted(), c.accepted) << c.ports << " " << c.location;
  }
  // The refusal tells the administrator which port to list.
  EXPECT_NE(HelperHarness::LogText().find("A page of this machine on port 8444 is refused: that port is not listed "
                                          "in LoopbackPorts"),
            std::string::npos)
      << HelperHarness::LogText();
}

TEST(OriginCheck, LoopbackNameCountsOnlyWhereTheHostsFileMapsItToLoopback) {
  const struct {
    const char* hosts;  // the machine's hosts file; null: there is none
    bool accepted;
  } cases[] = {
      {nullptr, false},
      {"127.0.0.1 localhost\n::1 ip6-localhost ip6-loopback\n", false},
      // The first line that names it decides, as for the resolver; comments name nothing.
      {"# 127.0.0.1 loopback\n10.1.2.3 loopback\n127.0.0.1 loopback\n", false},
      {"127.0.1.1\tbox Loopback   # ours\n", true},
      {"::1 localhost loopback\n", true},
  };
#ifdef _WIN32
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::filesystem::path hostsFile = platform::rooted(std::filesystem::path(system) / "drivers" / "etc" / "hosts");
#else
  const std::filesystem::path hostsFile = platform::rooted("/etc/hosts");
#endif
  for (const auto& c : cases) {
    // Removing the file first keeps one row's content from reaching the next and gives the null
    // row a machine without the file.
    std::filesystem::remove(hostsFile);
    if (c.hosts) {
      std::filesystem::create_directories(hostsFile.parent_path());
      // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
      // and the file closed before the harness starts PluginInit.
      std::ofstream(hostsFile) << c.hosts;
    }
    HarnessOptions o;
    // loopbackPorts is not set here, so the accepted rows rely on the harness's default list
    // containing 8080.
    o.location = "http://loopback:8080/bid";
    o.trustedDomain = "tenders.example";
    HelperHarness h(o);
    ASSERT_EQ(h.createResult(), S_OK);
    EXPECT_EQ(h.HelperObject()->OriginAccepted(), c.accepted) << (c.hosts ? c.hosts : "no hosts file");
  }
}

// ---- The dispatch surface ----

TEST(HelperDispatch, BindsTheEightMethodsByNameWithFixedIds) {
  HelperHarness h;
  const OLECHAR* names[] = {OLESTR("PluginInit"), OLESTR("PluginTerm"), OLESTR("SelectCertificate"), OLESTR("LoadProposal"),
                             OLESTR("SaveDraft"), OLESTR("UpdateAttachmentInfos"), OLESTR("OpenFileDialog"), OLESTR("UploadApproval")};
  h.Page().Run([&] {
    for (DISPID expected = 1; const OLECHAR* name : names) {
      // GetIDsOfNames takes pointers to writable text, so each literal is copied into a string of
      // its own first.
      platform::WideString n(name);
      LPOLESTR p[] = {n.data()};
      DISPID id = 0;
      EXPECT_EQ(h.Helper()->GetIDsOfNames(IID_NULL, p, 1, LOCALE_USER_DEFAULT, &id), S_OK);
      EXPECT_EQ(id, expected++);
    }
    // These names must stay unknown to callers, so a page cannot reach them by name.
    for (const OLECHAR* other : {OLESTR("CreatePluginDisp"), OLESTR("Dispose"), OLESTR("ShowPluginError"), OLESTR("RaiseJsCallback"), OLESTR("")}) {
      platform::WideString n(other);
      LPOLESTR p[] = {n.data()};
      DISPID id = 0;
      EXPECT_EQ(h.Helper()->GetIDsOfNames(IID_NULL, p, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
    }
    DISPPARAMS none{};
    // Id 9 is the first past the eight methods. Id 4 exists, but as a method: asking for it as a
    // property assignment has to fail in the same way as an id that does not exist.
    EXPECT_EQ(h.Helper()->Invoke(9, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(h.Helper()->Invoke(4, IID_NULL, 0, DISPATCH_PROPERTYPUT, &none, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
  });
  // A wrong argument count is reported through the HRESULT, unlike a failure inside an operation,
  // which returns S_OK.
  EXPECT_EQ(h.Call("SaveDraft").hr, DISP_E_BADPARAMCOUNT);
}

TEST(HelperDispatch, OperationFailureShowsTheMethodAndReturnsNull) {
  HarnessOptions o;
  o.location = "https://evil.example/";
  HelperHarness h(o);
  for (const char* method : {"SelectCertificate", "LoadProposal"}) {
    const CallResult r = h.Call(method);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.vt, VT_EMPTY);
  }
  // SaveDraft gets its one argument here so that the call passes the count check and reaches the
  // origin gate.
  EXPECT_EQ(h.Call("SaveDraft", [] {
               std::vector<platform::com::UniqueVariant> a;
               a.push_back(Arg(std::nullopt));
               return a;
             }()).vt,
            VT_EMPTY);
  const auto boxes = h.MessageBoxes();
  ASSERT_EQ(boxes.size(), 4u);  // PluginInit, then the three methods
  // Boxes stand in the order of the calls: 0 is PluginInit, 1 SelectCertificate, 2 LoadProposal
  // and 3 SaveDraft.
  EXPECT_EQ(boxes[3].text, "Failed on: SaveDraft\r\nUnexpected exception loading plugin");
  EXPECT_TRUE(LogHas("Error", "Error", "SaveDraft Unexpected exception loading plugin"));
}

// ---- PluginTerm ----

TEST(PluginTerm, WithoutPluginInitLogsAndReturnsNormally) {
  HarnessOptions o;
  o.create = false;
  HelperHarness h(o);
  // The object is made with CoCreateInstance directly, bypassing CreatePluginDisp, so PluginInit
  // is never called on it. The smart pointer lives inside the lambda, so the helper is also
  // released on the page thread. RETURN_IF_FAILED leaves the lambda, and hr then holds the first
  // failure.
  const HRESULT hr = h.Page().Run([] {
    CLSID clsid{};
    ComPtr<IDispatch> helper;
    RETURN_IF_FAILED(CLSIDFromProgID(OLESTR("Kel.BidhavenHelper"), &clsid));
    RETURN_IF_FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, helper.put_void()));
    return platform::com::invokeByName(helper.get(), OLESTR("PluginTerm"), {}, nullptr);
  });
  EXPECT_EQ(hr, S_OK);
  EXPECT_TRUE(LogHas("Warn", "PluginTerm", "Failed to terminate plugin"));
  EXPECT_TRUE(h.MessageBoxes().empty());
}

TEST(PluginTerm, ReleasesTheHostAndRefusesLaterOperations) {
  HelperHarness h;
  ASSERT_TRUE(h.HelperObject()->OriginAccepted());
  // Taken while the helper still holds the host, as the base for the comparison after PluginTerm.
  const ULONG hostRefsWhileInitialised = h.Host().Refs();
  EXPECT_EQ(h.Call("PluginTerm").hr, S_OK);
  // Pending messages are handled on the page thread before the count is read, so that releases
  // which travel as messages are included.
  h.Page().Run([] { platform::com::pumpPending(); });
#ifdef _WIN32
  // The helper's references are gone: its own, and those the system's interface table held.
  EXPECT_LT(h.Host().Refs(), hostRefsWhileInitialised);
#else
  EXPECT_EQ(h.Host().Refs(), hostRefsWhileInitialised - 1);  // the helper's own reference is gone
#endif
  // Termination withdraws the earlier acceptance, so the next operation is stopped by the same
  // gate and with the same text as on a refused page.
  EXPECT_FALSE(h.HelperObject()->OriginAccepted());
  EXPECT_EQ(h.Call("LoadProposal").vt, VT_EMPTY);
  const auto boxes = h.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Failed on: LoadProposal\r\nUnexpected exception loading plugin");
}

// ---- Page callbacks ----

// This case and HostFailureIsLoggedAndNothingElseHappens call the helper object's C++ member
// directly: on Windows it lives inside the DLL, whose only way in is its COM interfaces.
#ifndef _WIN32
TEST(RaiseJsCallback, RunsTheCallbackWithTheResultJson) {
  HelperHarness h;
  CallbackResult ok;
  ok.success = true;
  ok.data = Kel::Bidhaven::Entities::Text("42");
  h.Page().Run([&] { h.HelperObject()->RaiseJsCallback(std::string("app.uploads.done"), ok); });
  const auto scripts = h.Host().Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // The callback name, dots included, is placed unchanged in front of the JSON, giving
  // app.uploads.done({"success":true,"data":"42"}).
  EXPECT_EQ(scripts[0].text, "app.uploads.done(" + JavaScriptSerializer().Serialize(ok) + ")");
}

#endif  // !_WIN32

TEST(RaiseJsCallback, RefusedUploadReachesThePageAsAFailure) {
  HarnessOptions o;
  o.location = "https://evil.example/";
  HelperHarness h(o);
  std::vector<platform::com::UniqueVariant> args;
  // The last of the five arguments is the callback's name; it is the one that must appear in the
  // script even though the upload is refused.
  for (const char* a : {"https://tenders.example/upload", "POST", "0A1B", "{}", "onDone"}) args.push_back(Arg(a));
  const CallResult r = h.Call("UploadApproval", std::move(args));
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.vt, VT_EMPTY);
  const auto scripts = h.Host().Scripts();
  ASSERT_EQ(scripts.size(), 1u);
  std::smatch m;
  // The match refers into scripts[0].text, so scripts must stay alive while m is used. The greedy
  // group takes everything up to the last closing parenthesis, that is, the whole JSON text.
  ASSERT_TRUE(std::regex_match(scripts[0].text, m, std::regex(R"(onDone\((.*)\))")));
  EXPECT_NE(m[1].str().find("\"success\":false"), std::string::npos) << m[1];
  EXPECT_NE(m[1].str().find("\"Message\":\"Unexpected exception loading plugin\""), std::string::npos) << m[1];
  EXPECT_NE(m[1].str().find("\"Source\":\"Kel.Bidhaven.WebPagePlugin\""), std::string::npos) << m[1];
  // The trace names the method, never a file of the sources or the folder they were built in.
  EXPECT_NE(m[1].str().find(R"("StackTrace":"   at Kel.Bidhaven.WebPagePlugin.BidhavenHelper.UploadApproval")"),
            std::string::npos)
      << m[1];
  // The upload address passed above contains slashes as well, so this also shows that the address
  // is not echoed to the page.
  EXPECT_EQ(m[1].str().find('/'), std::string::npos) << m[1];
  EXPECT_EQ(m[1].str().find(".cpp"), std::string::npos) << m[1];
  EXPECT_TRUE(LogHas("Error", "Error", "UploadApproval Unexpected exception loading plugin"));
  const std::string log = HelperHarness::LogText();
  EXPECT_EQ(log.find(".cpp"), std::string::npos) << log;
  for (const std::string& line : HelperHarness::LogLines())
    if (line.find("   at ") != std::string::npos) {
      EXPECT_EQ(line.find('/'), std::string::npos) << line;
    }
  EXPECT_EQ(h.MessageBoxes().size(), 1u);  // only PluginInit's: an upload never shows a box
}

#ifndef _WIN32
// Delivering a callback is the last step, with no further channel to the page. A failure there
// must therefore neither escape from RaiseJsCallback nor open a box, and leaves an error line in
// the log.
TEST(RaiseJsCallback, HostFailureIsLoggedAndNothingElseHappens) {
  HelperHarness h;
  h.Host().FailExecuteScript(E_FAIL);
  h.Page().Run([&] { h.HelperObject()->RaiseJsCallback(std::string("cb"), Failure::Make("boom")); });
  EXPECT_TRUE(LogHas("Error", "Error", "RaiseJsCallback failure"));
  EXPECT_TRUE(h.MessageBoxes().empty());
}
#endif  // !_WIN32

// ---- Registration ----

TEST(Registration, WritesAndRemovesTheRowsForMachineAndUser) {
  // The same rows are expected below either root, so the scope may change the root key and nothing
  // else.
  for (const RegistrationScope scope : {RegistrationScope::Machine, RegistrationScope::CurrentUser}) {
    const HKEY root = scope == RegistrationScope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    ASSERT_EQ(RegisterHelper(HelperHarness::LibraryPath(), scope), S_OK);
    platform::WideString v;
    const platform::WideString cls = OLESTR("Software\\Classes\\CLSID\\{C3ACCEC0-47C2-39D9-870C-22E2D319206D}");
    const platform::WideString itf = OLESTR("Software\\Classes\\Interface\\{6D8D5A25-04B4-396F-9B0C-2BA5D537EB11}");
    const struct {
      platform::WideString key, name, value;
    } rows[] = {
        {cls, OLESTR(""), OLESTR("Kel.Bidhaven.WebPagePlugin.BidhavenHelper")},
        {cls + OLESTR("\\InprocServer32"), OLESTR(""), platform::com::toUtf16(HelperHarness::LibraryPath().string())},
        {cls + OLESTR("\\InprocServer32"), OLESTR("ThreadingModel"), OLESTR("Both")},
        {cls + OLESTR("\\ProgId"), OLESTR(""), OLESTR("Kel.BidhavenHelper")},
        {OLESTR("Software\\Classes\\Kel.BidhavenHelper"), OLESTR(""), OLESTR("Kel.Bidhaven.WebPagePlugin.BidhavenHelper")},
        {OLESTR("Software\\Classes\\Kel.BidhavenHelper\\CLSID"), OLESTR(""), OLESTR("{C3ACCEC0-47C2-39D9-870C-22E2D319206D}")},
        {itf, OLESTR(""), OLESTR("_BidhavenHelper")},
        {itf + OLESTR("\\ProxyStubClsid"), OLESTR(""), OLESTR("{00020424-0000-0000-C000-000000000046}")},
        {itf + OLESTR("\\ProxyStubClsid32"), OLESTR(""), OLESTR("{00020424-0000-0000-C000-000000000046}")},
        {itf + OLESTR("\\TypeLib"), OLESTR(""), OLESTR("{78F2A766-8509-48DC-8E80-2E3B9782737C}")},
        {itf + OLESTR("\\TypeLib"), OLESTR("Version"), OLESTR("1.0")},
    };
    // A row that cannot be read ends the test at once, while a wrong value is noted and the
    // remaining rows are still compared.
    for (const auto& row : rows) {
      ASSERT_EQ(platform::registry::readString(root, row.key, row.name, v), ERROR_SUCCESS)
          << platform::com::toUtf8(row.key);
      EXPECT_EQ(v, row.value) << platform::com::toUtf8(row.key);
    }
    EXPECT_TRUE(platform::registry::keyExists(root, OLESTR("Software\\Classes\\TypeLib\\{78F2A766-8509-48DC-8E80-2E3B9782737C}\\1.0")));
    ASSERT_EQ(UnregisterHelper(scope), S_OK);
    // Checking the parent keys covers their subkeys, since a registry key cannot outlive its
    // parent. For the type library the key above "1.0" is checked, so an empty shell must not
    // remain either.
    EXPECT_FALSE(platform::registry::keyExists(root, cls));
    EXPECT_FALSE(platform::registry::keyExists(root, itf));
    EXPECT_FALSE(platform::registry::keyExists(root, OLESTR("Software\\Classes\\Kel.BidhavenHelper")));
    EXPECT_FALSE(platform::registry::keyExists(root, OLESTR("Software\\Classes\\TypeLib\\{78F2A766-8509-48DC-8E80-2E3B9782737C}")));
  }
}

TEST(Registration, ToolRegistersPerUser) {
  // The tool runs as a separate process, so reading the key back here shows that its changes reach
  // other processes. The quotes keep a library path with spaces in one argument.
  const auto r = testsupport::run(std::string(BIDHAVEN_BIN_DIR) + "/bhhelperreg register --user '" +
                                  HelperHarness::LibraryPath().string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  platform::WideString v;
  EXPECT_EQ(platform::registry::readString(HKEY_CURRENT_USER, OLESTR("Software\\Classes\\Kel.BidhavenHelper\\CLSID"), OLESTR(""), v),
            ERROR_SUCCESS);
  EXPECT_EQ(testsupport::run(std::string(BIDHAVEN_BIN_DIR) + "/bhhelperreg unregister --user").status, 0);
  EXPECT_FALSE(platform::registry::keyExists(HKEY_CURRENT_USER, OLESTR("Software\\Classes\\Kel.BidhavenHelper")));
  // An unknown command is told apart from success by exit status 2.
  EXPECT_EQ(testsupport::run(std::string(BIDHAVEN_BIN_DIR) + "/bhhelperreg frobnicate").status, 2);
}

}  // namespace
