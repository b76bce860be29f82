// The helper component's registration written into the real registry of the Wine prefix (for
// the machine and for the user): the class found by its ProgID, the interface's marshaller and the type library from widl, all
// gone again after unregistering; and its settings file read on Windows (CRLF lines).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "WebPagePlugin/BidhavenHelper.h"
#include "WebPagePlugin/Settings.h"
#include "WebPagePlugin/server/Registration.h"
#include "platform/com/com.h"
#include "platform/com/typelib.h"
#include "platform/registry/registry.h"
#include "platform/win/modules.h"

namespace {

namespace wpp = Kel::Bidhaven::WebPagePlugin;
namespace reg = platform::registry;
using platform::com::ComPtr;

// The library registered: any existing file does for the registry, so the test program itself.
std::filesystem::path someLibrary() { return platform::moduleFileName(nullptr); }

// Gives a path relative to root(), so one string serves both scopes: "CLSID\\" plus the class id
// becomes "Software\\Classes\\CLSID\\{...}" under the machine's hive or the user's. The argument
// must not start with a backslash, since the prefix already ends with one.
platform::WideString classesKey(platform::WideStringView rest) {
  return platform::WideString(OLESTR("Software\\Classes\\")) + platform::WideString(rest);
}

class HelperRegistration : public ::testing::TestWithParam<wpp::RegistrationScope> {
 protected:
  void SetUp() override {
    // S_OK is asked for exactly: S_FALSE would mean that COM was already running on this thread.
    // Either result needs its own CoUninitialize, which TearDown supplies.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // Rows left by a run that was cut short would hide a failed registration, so each case starts
    // by removing them. The result is ignored because there is usually nothing to remove.
    wpp::UnregisterHelper(GetParam());
  }
  void TearDown() override {
    // This also runs when an ASSERT ended the test early, so rows do not leak into the next case.
    // It comes before CoUninitialize, while COM is still available to the unregistering.
    wpp::UnregisterHelper(GetParam());
    CoUninitialize();
  }
  HKEY root() const { return GetParam() == wpp::RegistrationScope::Machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
  // Wine's class lookup (CLSIDFromProgID) reads the machine's classes only; the user's rows
  // are checked in the registry itself.
  bool systemLooksUp() const { return GetParam() == wpp::RegistrationScope::Machine; }
  const platform::WideString clsid_ = platform::com::guidToString16(wpp::CLSID_BidhavenHelper);
};

INSTANTIATE_TEST_SUITE_P(Scopes, HelperRegistration,
                         ::testing::Values(wpp::RegistrationScope::Machine, wpp::RegistrationScope::CurrentUser));

TEST_P(HelperRegistration, WrittenThenRemoved) {
  std::string what;
  ASSERT_EQ(wpp::RegisterHelper(someLibrary(), GetParam(), HELPER_TLB, &what), S_OK) << what;

  CLSID clsid{};
  platform::WideString value;
  if (systemLooksUp()) {
    ASSERT_EQ(CLSIDFromProgID(wpp::HelperProgID.data(), &clsid), S_OK);
    EXPECT_EQ(clsid, wpp::CLSID_BidhavenHelper);
  }
  ASSERT_EQ(reg::readString(root(), classesKey(platform::WideString(wpp::HelperProgID) + OLESTR("\\CLSID")), OLESTR(""), value),
            ERROR_SUCCESS);
  EXPECT_EQ(value, clsid_);
  ASSERT_EQ(reg::readString(root(), classesKey(OLESTR("CLSID\\") + clsid_ + OLESTR("\\InprocServer32")),
                            OLESTR(""), value), ERROR_SUCCESS);
  // Both sides are compared as absolute paths: the loader of a COM class does not share this
  // program's current directory, so a relative path in the registry would not do.
  EXPECT_EQ(std::filesystem::path(value), std::filesystem::absolute(someLibrary()));
  ASSERT_EQ(reg::readString(root(), classesKey(OLESTR("CLSID\\") + clsid_ + OLESTR("\\InprocServer32")),
                            OLESTR("ThreadingModel"), value), ERROR_SUCCESS);
  // "Both" lets the object be created directly in a single-threaded or a multithreaded apartment,
  // without a proxy between it and its creator.
  EXPECT_EQ(value, OLESTR("Both"));
  ASSERT_EQ(reg::readString(root(),
                            classesKey(OLESTR("Interface\\") + platform::com::guidToString16(wpp::IID__BidhavenHelper) +
                                       OLESTR("\\ProxyStubClsid32")),
                            OLESTR(""), value), ERROR_SUCCESS);
  // PSOAInterface is the system's type library marshaller. It builds proxies from the registered
  // type library, so this row is of use only together with the library checked next.
  EXPECT_EQ(value, platform::com::guidToString16(CLSID_PSOAInterface));

  // The system finds the registered type library and the class interface in it.
  ComPtr<ITypeLib> typeLib;
  // This lookup is not guarded by systemLooksUp(), so it has to succeed for the user's
  // registration as well as the machine's.
  ASSERT_EQ(LoadRegTypeLib(wpp::LIBID_Kel_Bidhaven_WebPagePlugin, wpp::TypeLibMajor, wpp::TypeLibMinor, 0, typeLib.put()), S_OK);
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(typeLib->GetTypeInfoOfGuid(wpp::IID__BidhavenHelper, info.put()), S_OK);

  ASSERT_EQ(wpp::UnregisterHelper(GetParam(), &what), S_OK) << what;
  if (systemLooksUp()) {
    EXPECT_NE(CLSIDFromProgID(wpp::HelperProgID.data(), &clsid), S_OK);
  }
  // A registry key cannot outlive its parent, so the missing class key also proves that
  // InprocServer32 and ThreadingModel are gone.
  EXPECT_EQ(reg::readString(root(), classesKey(OLESTR("CLSID\\") + clsid_), OLESTR(""), value),
            ERROR_FILE_NOT_FOUND);
  // A second pointer is used because typeLib still holds the library loaded earlier; the new call
  // has to go through the registry again.
  ComPtr<ITypeLib> gone;
  EXPECT_NE(LoadRegTypeLib(wpp::LIBID_Kel_Bidhaven_WebPagePlugin, wpp::TypeLibMajor, wpp::TypeLibMinor, 0, gone.put()), S_OK);
  // Removing what is no longer there is fine.
  EXPECT_EQ(wpp::UnregisterHelper(GetParam(), &what), S_OK) << what;
}

TEST_P(HelperRegistration, AMissingFileWritesNothing) {
  const auto missing = std::filesystem::temp_directory_path() / "no-such-helper.dll";
  const auto missingTlb = std::filesystem::temp_directory_path() / "no-such-helper.tlb";
  // Each case has one good file and one missing one, so the failure can come only from the file
  // that the step names.
  const struct {
    std::filesystem::path library, typeLibrary;
    const char* step;
  } cases[] = {{missing, HELPER_TLB, "library"}, {someLibrary(), missingTlb, "type library"}};
  for (const auto& c : cases) {
    std::string what;
    EXPECT_TRUE(FAILED(wpp::RegisterHelper(c.library, GetParam(), c.typeLibrary, &what)));
    // rfind with position 0 is a "starts with" test. A message starting with "type library" does
    // not start with "library", so the two cases cannot pass for each other.
    EXPECT_EQ(what.rfind(c.step, 0), 0u) << what;
    platform::WideString value;
    // SetUp removed the registration, so a ProgID key found here could only come from the failed
    // call.
    EXPECT_EQ(reg::readString(root(), classesKey(platform::WideString(wpp::HelperProgID)), OLESTR(""), value),
              ERROR_FILE_NOT_FOUND) << c.step;
  }
}

TEST(HelperSettingsWindows, ReadsAFileWithWindowsLineEnds) {
  const auto file = std::filesystem::temp_directory_path() / "helper-settings-test.settings";
  {
    // Binary mode keeps the line ends as written; in text mode Windows would turn each "\r\n" into
    // "\r\r\n". The inner block closes the file before it is read.
    std::ofstream out(file, std::ios::binary);
    out << "# the deployment's copy\r\nTrustedDomain = tenders.example\r\n\r\nLoopbackPorts = 8443, 9000\r\n"
           "DraftMaxMiB = 2\r\n";
  }
  const auto settings = wpp::HelperSettings::ReadFrom(file);
  EXPECT_EQ(settings.TrustedDomain, "tenders.example");
  // The space after the comma and the carriage return after 9000 must not spoil the numbers.
  EXPECT_EQ(settings.LoopbackPorts, (std::vector<std::uint16_t>{8443, 9000}));
  EXPECT_EQ(settings.DraftMaxMiB, 2u);
  {
    // Opening the stream again empties the file, so the unknown key is its only content and the
    // only cause for the throw below.
    std::ofstream out(file, std::ios::binary);
    out << "NoSuchKey = 1\r\n";
  }
  EXPECT_THROW(wpp::HelperSettings::ReadFrom(file), std::runtime_error);
  std::filesystem::remove(file);
}

}  // namespace
