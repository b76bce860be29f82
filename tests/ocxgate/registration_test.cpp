// Registration of Ocxgate through its own entry points, driven by the registration tool as
// the installer drives it, and read back with the registry tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "fixture.h"
#include "platform/com/typelib.h"
#include "platform/win/resources.h"
#include "test_support.h"

using namespace ocxtest;
namespace reg = platform::registry;

namespace {

// A failed export comes back as text such as "<status 1>", so a comparison fails with the exit
// status in its message instead of an empty string.
std::string exportKey(const std::string& key) {
  const auto r = testsupport::run(std::string(BHREG_PATH) + " export '" + key + "'", false);
  return r.status == 0 ? r.output : "<status " + std::to_string(r.status) + ">";
}

// Options go before the module path and only the exit status is kept: no options registers the
// module, "/u" removes it, and "/i:" carries the text for DllInstall.
int regsvr(const std::string& options) {
  return testsupport::run(std::string(BHREGSVR_PATH) + " /s " + options + " " + OCXGATE_PATH).status;
}

// Everything scripts 107 and 108 and the type library's registration write, for the machine.
std::string expectedMachineClasses() {
  const std::string module = OCXGATE_PATH;
  const std::string folder = std::filesystem::path(module).parent_path().string();
  // Compared as one exact text, so the order of the keys, the blank lines and the keys without
  // values all count, and one extra key anywhere under Software\Classes makes the test fail. The
  // registry must therefore hold no other machine classes beforehand.
  std::string text = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\Software\Classes]

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID]

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{E5CB32D4-1D4E-4520-A512-D0220BA1BD39}]
@="PluginHost Class"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{E5CB32D4-1D4E-4520-A512-D0220BA1BD39}\InprocServer32]
@="MODULE"
"ThreadingModel"="Apartment"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{E5CB32D4-1D4E-4520-A512-D0220BA1BD39}\Programmable]

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{E5CB32D4-1D4E-4520-A512-D0220BA1BD39}\TypeLib]
@="{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{E5CB32D4-1D4E-4520-A512-D0220BA1BD39}\Version]
@="1.0"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}]
@="SimpleShim Class"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\Control]

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\InprocServer32]
@="MODULE"
"ThreadingModel"="Apartment"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\MiscStatus]
@="0"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\MiscStatus\1]
@="131473"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\ProgID]
@="CorvaneSoftware.SimpleShim.1"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\Programmable]

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\ToolboxBitmap32]
@="MODULE, 106"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\TypeLib]
@="{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\Version]
@="1.0"

[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\VersionIndependentProgID]
@="CorvaneSoftware.SimpleShim"

[HKEY_LOCAL_MACHINE\Software\Classes\CorvaneSoftware.SimpleShim]
@="SimpleShim Class"

[HKEY_LOCAL_MACHINE\Software\Classes\CorvaneSoftware.SimpleShim\CurVer]
@="CorvaneSoftware.SimpleShim.1"

[HKEY_LOCAL_MACHINE\Software\Classes\CorvaneSoftware.SimpleShim.1]
@="SimpleShim Class"

[HKEY_LOCAL_MACHINE\Software\Classes\CorvaneSoftware.SimpleShim.1\CLSID]
@="{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}"

[HKEY_LOCAL_MACHINE\Software\Classes\Interface]

[HKEY_LOCAL_MACHINE\Software\Classes\Interface\{2F415773-D96D-4F2C-BF12-D3F3F740A743}]
@="IPluginHost"

[HKEY_LOCAL_MACHINE\Software\Classes\Interface\{2F415773-D96D-4F2C-BF12-D3F3F740A743}\ProxyStubClsid]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_LOCAL_MACHINE\Software\Classes\Interface\{2F415773-D96D-4F2C-BF12-D3F3F740A743}\ProxyStubClsid32]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_LOCAL_MACHINE\Software\Classes\Interface\{2F415773-D96D-4F2C-BF12-D3F3F740A743}\TypeLib]
@="{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}"
"Version"="1.0"

[HKEY_LOCAL_MACHINE\Software\Classes\Interface\{980FE29B-FE66-476F-B07A-0F5B9E362AAE}]
@="ISimpleShim"

[HKEY_LOCAL_MACHINE\Software\Classes\Interface\{980FE29B-FE66-476F-B07A-0F5B9E362AAE}\ProxyStubClsid]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_LOCAL_MACHINE\Software\Classes\Interface\{980FE29B-FE66-476F-B07A-0F5B9E362AAE}\ProxyStubClsid32]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_LOCAL_MACHINE\Software\Classes\Interface\{980FE29B-FE66-476F-B07A-0F5B9E362AAE}\TypeLib]
@="{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}"
"Version"="1.0"

[HKEY_LOCAL_MACHINE\Software\Classes\TypeLib]

[HKEY_LOCAL_MACHINE\Software\Classes\TypeLib\{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}]

[HKEY_LOCAL_MACHINE\Software\Classes\TypeLib\{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}\1.0]
@="OcxgateLib"

[HKEY_LOCAL_MACHINE\Software\Classes\TypeLib\{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}\1.0\0]

[HKEY_LOCAL_MACHINE\Software\Classes\TypeLib\{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}\1.0\0\win32]
@="MODULE"

[HKEY_LOCAL_MACHINE\Software\Classes\TypeLib\{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}\1.0\FLAGS]
@="0"

[HKEY_LOCAL_MACHINE\Software\Classes\TypeLib\{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}\1.0\HELPDIR]
@="FOLDER"
)";
  // The match is case-sensitive, so MODULE in capitals is replaced while other names stay.
  // "MODULE, 106" becomes the module's path followed by ", 106", and HELPDIR gets that path
  // without its last part.
  text = std::regex_replace(text, std::regex("MODULE"), module);
  return std::regex_replace(text, std::regex("FOLDER"), folder);
}

TEST(OcxgateRegistration, WritesEveryKeyOnceAndRemovesAllButTheKeptOnes) {
  ASSERT_EQ(0, regsvr(""));
  const std::string first = exportKey("HKEY_LOCAL_MACHINE\\Software\\Classes");
  EXPECT_EQ(expectedMachineClasses(), first);

  // Registering again rewrites the replaced keys from scratch: one set, the same set.
  ASSERT_EQ(0, reg::createKey(HKEY_LOCAL_MACHINE,
                              u"Software\\Classes\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\\Stray"));
  // The stray key lies under the control's own CLSID key; a registration that merely wrote its
  // values over the old ones would leave it there, and the two exports would differ.
  ASSERT_EQ(0, regsvr(""));
  EXPECT_EQ(first, exportKey("HKEY_LOCAL_MACHINE\\Software\\Classes"));

  // The ProgIDs resolve to the control's class.
  CLSID clsid{};
  // Resolved through the CLSID subkey, which in the expected text only the ProgID ending in .1
  // has; the other one points to it with CurVer.
  ASSERT_EQ(S_OK, CLSIDFromProgID(u"CorvaneSoftware.SimpleShim.1", &clsid));
  EXPECT_EQ(CLSID_SimpleShim, clsid);

  ASSERT_EQ(0, regsvr("/u"));
  // The CLSID key is the common parent of the classes registered on the machine; removing it along
  // with the control would unregister the others.
  EXPECT_TRUE(reg::keyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID"));
  // Subkeys cannot exist without their parent, so testing the top key of a class or library covers
  // what was below it.
  for (const char16_t* gone :
       {u"Software\\Classes\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}",
        u"Software\\Classes\\CLSID\\{E5CB32D4-1D4E-4520-A512-D0220BA1BD39}", u"Software\\Classes\\CorvaneSoftware.SimpleShim",
        u"Software\\Classes\\CorvaneSoftware.SimpleShim.1",
        u"Software\\Classes\\TypeLib\\{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}",
        u"Software\\Classes\\Interface\\{2F415773-D96D-4F2C-BF12-D3F3F740A743}"}) {
    EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, gone)) << platform::utf16ToUtf8(gone);
  }
}

TEST(OcxgateRegistration, DllInstallUserInAnyCaseRegistersForTheUserOnly) {
  // With /n, regsvr does not call DllRegisterServer, so the result comes from DllInstall alone,
  // which is given the text "USER". The removal below passes "user", so both spellings must choose
  // the same hive.
  ASSERT_EQ(0, regsvr("/n /i:USER"));
  const std::u16string server = u"Software\\Classes\\CLSID\\{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}\\InprocServer32";
  std::u16string path;
  ASSERT_EQ(ERROR_SUCCESS, reg::readString(HKEY_CURRENT_USER, server, u"", path));
  EXPECT_EQ(platform::utf8ToUtf16(OCXGATE_PATH), path);
  EXPECT_TRUE(reg::keyExists(HKEY_CURRENT_USER,
                             u"Software\\Classes\\TypeLib\\{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}\\1.0\\0\\win32"));
  // Holds only if no machine-wide registration was left behind before this test.
  EXPECT_FALSE(reg::keyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CorvaneSoftware.SimpleShim"));

  ASSERT_EQ(0, regsvr("/u /n /i:user"));
  EXPECT_FALSE(reg::keyExists(HKEY_CURRENT_USER, server));
  EXPECT_FALSE(reg::keyExists(HKEY_CURRENT_USER, u"Software\\Classes\\CorvaneSoftware.SimpleShim.1"));
}

TEST(OcxgateRegistration, DllInstallWithLongerTextRegistersForTheMachine) {
  // "users" begins with "user", so comparing only the first four characters would register for the
  // user; the whole text has to match.
  ASSERT_EQ(0, regsvr("/n /i:users"));
  EXPECT_TRUE(reg::keyExists(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CorvaneSoftware.SimpleShim.1"));
  EXPECT_FALSE(reg::keyExists(HKEY_CURRENT_USER, u"Software\\Classes\\CorvaneSoftware.SimpleShim.1"));
}

// The entry points are called directly and not through CoCreateInstance, so the test needs no
// registration and sees the module's own count. It gives up its holds one at a time and asks
// DllCanUnloadNow in between.
TEST(OcxgateModule, ClassObjectsAndTheLockCount) {
  HMODULE module = loadModule(OCXGATE_PATH);
  auto getClassObject = entry<DllGetClassObjectFn>(module, "DllGetClassObject");
  auto canUnload = entry<DllCanUnloadNowFn>(module, "DllCanUnloadNow");
  ASSERT_NE(nullptr, getClassObject);

  const CLSID foreign = platform::com::makeGuid("{00000000-1111-2222-3333-444444444444}");
  ComPtr<IClassFactory> none;
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(&foreign, &IID_IClassFactory, none.put_void()));
  EXPECT_EQ(S_OK, canUnload());

  ComPtr<IClassFactory> factory, again;
  ASSERT_EQ(S_OK, getClassObject(&CLSID_PluginHost, &IID_IClassFactory, factory.put_void()));
  ASSERT_EQ(S_OK, getClassObject(&CLSID_PluginHost, &IID_IClassFactory, again.put_void()));
  EXPECT_EQ(factory.get(), again.get());  // made once, kept
  EXPECT_EQ(S_FALSE, canUnload());       // held by us
  again = nullptr;

  ComPtr<IDispatch> host;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDispatch, host.put_void()));
  ComPtr<IUnknown> aggregated;
  // IID_IUnknown is the one interface COM lets an aggregating caller ask for, so the refusal is
  // due to the outer object and not to the identifier.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(host.get(), IID_IUnknown, aggregated.put_void()));
  ASSERT_EQ(S_OK, factory->LockServer(TRUE));
  factory = nullptr;
  EXPECT_EQ(S_FALSE, canUnload());  // the object and the server lock
  host = nullptr;
  EXPECT_EQ(S_FALSE, canUnload());  // the server lock

  ASSERT_EQ(S_OK, getClassObject(&CLSID_PluginHost, &IID_IClassFactory, factory.put_void()));
  // The lock belongs to the module and not to the reference that took it: the factory was released
  // in between, and one obtained anew can undo it.
  factory->LockServer(FALSE);
  factory = nullptr;
  // A factory that the module keeps for reuse must not count as a hold, or the answer would stay
  // S_FALSE for good.
  EXPECT_EQ(S_OK, canUnload());
}

TEST(OcxgateModule, ResourcesAndTypeLibrary) {
  HMODULE module = loadModule(OCXGATE_PATH);
  WCHAR text[32] = {};
  // LoadStringW returns the length without the terminator: the seven letters of "Ocxgate".
  ASSERT_EQ(7, LoadStringW(module, 100, text, 32));
  EXPECT_EQ(std::u16string_view(u"Ocxgate"), text);

  HRSRC bitmap = FindResourceW(module, MAKEINTRESOURCEW(106), RT_BITMAP);
  ASSERT_NE(nullptr, bitmap);
  // A bitmap resource starts at its info header, with no file header before it, so the width is at
  // byte 4, the height at 8 and the bit count at 14. The numbers are stored low byte first, so for
  // small values like these the first byte holds the whole number.
  const auto* dib = static_cast<const uint8_t*>(LockResource(LoadResource(module, bitmap)));
  EXPECT_EQ(16, dib[4]);   // width
  EXPECT_EQ(16, dib[8]);   // height
  EXPECT_EQ(4, dib[14]);   // bits per pixel

  const auto level = platform::requestedExecutionLevel(module);
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ("asInvoker", level->level);
  EXPECT_FALSE(level->uiAccess);

  const std::u16string path = platform::utf8ToUtf16(OCXGATE_PATH);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  for (const auto& [name, value] :
       {std::pair{u"FileDescription", u"KEL Bidhaven ActiveX"}, std::pair{u"ProductName", u"Bidhaven (Client Components)"},
        std::pair{u"OriginalFilename", u"Ocxgate.dll"}, std::pair{u"FileVersion", u"1.0.0.0"},
        std::pair{u"CompanyName", u"Aldmere"}}) {
    void* data = nullptr;
    UINT len = 0;
    const std::u16string query = std::u16string(u"\\StringFileInfo\\040904b0\\") + name;
    ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), &data, &len)) << platform::utf16ToUtf8(name);
    // VerQueryValueW returns a pointer into `block`, so there is nothing to free, and the block
    // must stay alive while the text is read.
    EXPECT_EQ(std::u16string_view(value), static_cast<const char16_t*>(data));
  }

  ComPtr<ITypeLib> lib;
  ASSERT_EQ(S_OK, LoadTypeLib(path.c_str(), lib.put()));
  const char16_t* order[] = {u"SimpleShim", u"ISimpleShim", u"PluginHost", u"IPluginHost"};
  // The count is asserted first so that the loop's indexes stay in range; the position of a name
  // in the library is part of what is tested.
  ASSERT_EQ(4u, lib->GetTypeInfoCount());
  for (UINT i = 0; i < 4; ++i) {
    BSTR name = nullptr;
    ASSERT_EQ(S_OK, lib->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr));
    // GetDocumentation hands the string to the caller, and EXPECT rather than ASSERT lets a
    // mismatch still reach the SysFreeString below.
    EXPECT_EQ(std::u16string_view(order[i]), platform::com::bstrView(name));
    SysFreeString(name);
  }
}

}  // namespace
