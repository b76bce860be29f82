// Type library registration: exactly the keys Windows writes, per machine and per user, and
// removal of exactly those; LoadRegTypeLib's lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/com/com.h"
#include "platform/com/typelib.h"
#include "platform/registry/registry.h"
#include "test_support.h"

using platform::com::ComPtr;
using platform::com::UniqueBstr;
namespace reg = platform::registry;
namespace tlb = platform::com::tlb;

namespace {

constexpr GUID kTestLib = platform::com::makeGuid("{A71581E0-F545-4C55-BAD3-4D1E97D99FDA}");
// The same GUID as kTestLib, in the text form used for key names. The two must be changed
// together.
const std::string kLibid = "{A71581E0-F545-4C55-BAD3-4D1E97D99FDA}";
// The marshaller CLSIDs written below an interface's ProxyStubClsid keys. Both strings must be
// defined before kRegistered, which copies them when it is initialized; objects within one source
// file are initialized in the order of their definition.
const std::string kPSOAInterface = "{00020424-0000-0000-C000-000000000046}";
const std::string kPSDispatch = "{00020420-0000-0000-C000-000000000046}";
struct RegisteredInterface {
  std::string iid, name, proxyStub;
};
// The interfaces of the test library that registration describes: the dual and OLE Automation
// ones (ITestHost, ICalc, IPlain) with the type library's marshaller, the dispatch-only
// _Helper with IDispatch's. IInternal (neither) is not registered.
const std::vector<RegisteredInterface> kRegistered = {
    {"{56698462-2492-470F-84AB-13A5532899D1}", "ITestHost", kPSOAInterface},
    {"{C81D818E-1EB7-4733-BC65-73948664FE08}", "ICalc", kPSOAInterface},
    {"{05DD944D-33C3-483B-B74B-A47DC39B3D75}", "IPlain", kPSOAInterface},
    {"{44BE8C6B-3C75-48B6-81A9-95D5977F014E}", "_Helper", kPSDispatch},
};

std::u16string u16(const std::string& s) { return platform::com::toUtf16(s); }
std::string u8(std::u16string_view s) { return platform::com::toUtf8(s); }

// Every key and value of a hive, as lines "Key\Path" and "Key\Path : name = data".
void walk(HKEY key, const std::string& path, std::set<std::string>& out) {
  // The key gets a line of its own, so that a key left behind without values or subkeys still
  // shows up in a comparison.
  out.insert(path);
  for (DWORD i = 0;; ++i) {
    WCHAR name[16384];
    // Set anew on each round: the call takes the buffer size here and replaces it with the length
    // of the name found. The same goes for dataLen and for the key names below.
    DWORD nameLen = 16384;
    BYTE data[4096];
    DWORD dataLen = sizeof data;
    DWORD type = 0;
    if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data, &dataLen) != ERROR_SUCCESS) break;
    std::string text;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      // The length is in bytes and includes the terminating null. "1.0" arrives as 8 bytes, which
      // is 4 units, and 3 are kept. With no data at all the subtraction wraps to a huge count,
      // which substr cuts down to the empty view.
      text = u8(std::u16string_view(reinterpret_cast<const char16_t*>(data), dataLen / 2).substr(0, dataLen / 2 - 1));
    } else {
      text = "<type " + std::to_string(type) + ">";
    }
    // A key's default value has an empty name, so its line reads "Key :  = data" with two spaces.
    // The expected entries are spelled the same way.
    out.insert(path + " : " + u8(std::u16string_view(name, nameLen)) + " = " + text);
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD nameLen = 256;
    if (RegEnumKeyExW(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    reg::UniqueHKey sub;
    ASSERT_EQ(RegOpenKeyExW(key, name, 0, KEY_READ, sub.put()), ERROR_SUCCESS);
    // Descends while the parent key stays open, and the subkey is closed when sub goes out of
    // scope. Nothing may change the registry during the walk, since the keys are enumerated by
    // index.
    walk(sub.get(), path + "\\" + u8(std::u16string_view(name, nameLen)), out);
  }
}

// Covers both places a registration can go, so an entry that lands in the wrong hive is noticed
// too. HKEY_CLASSES_ROOT is left out because it only shows the classes of these two.
std::set<std::string> snapshot() {
  std::set<std::string> out;
  walk(HKEY_LOCAL_MACHINE, "HKLM", out);
  walk(HKEY_CURRENT_USER, "HKCU", out);
  return out;
}

// Lines in after that are missing from before. It looks in one direction only; with the arguments
// swapped it gives what has disappeared.
std::set<std::string> added(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::set<std::string> d;
  for (const auto& s : after) {
    if (!before.count(s)) d.insert(s);
  }
  return d;
}

// What registering the test library (version 1.0, language 0) writes below a classes root.
std::set<std::string> expectedEntries(const std::string& classes, const std::string& path, const std::string& helpDir) {
  // Ten lines describe the library and nine each of the four interfaces, 46 in all. They include
  // the bare keys as walk reports them. The 0 below the version is the language and win32 comes
  // from the library's SYS_WIN32.
  const std::string lib = classes + "\\TypeLib\\" + kLibid;
  std::set<std::string> e = {
      lib,
      lib + "\\1.0",
      lib + "\\1.0 :  = Bidhaven test type library",
      lib + "\\1.0\\FLAGS",
      lib + "\\1.0\\FLAGS :  = 0",
      lib + "\\1.0\\HELPDIR",
      lib + "\\1.0\\HELPDIR :  = " + helpDir,
      lib + "\\1.0\\0",
      lib + "\\1.0\\0\\win32",
      lib + "\\1.0\\0\\win32 :  = " + path,
  };
  for (const auto& [iid, name, ps] : kRegistered) {
    const std::string k = classes + "\\Interface\\" + iid;
    e.insert({k, k + " :  = " + name, k + "\\ProxyStubClsid", k + "\\ProxyStubClsid :  = " + ps,
              k + "\\ProxyStubClsid32", k + "\\ProxyStubClsid32 :  = " + ps, k + "\\TypeLib",
              k + "\\TypeLib :  = " + kLibid, k + "\\TypeLib : Version = 1.0"});
  }
  return e;
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library file as installed somewhere, and unrelated registrations that must
    // survive (they also make the parent keys exist before the snapshot).
    dir_ = testsupport::freshDir("install");
    path_ = (dir_ / "testlib.tlb").string();
    std::filesystem::copy_file(TESTLIB_TLB, path_);
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      ASSERT_EQ(reg::writeString(root, u"Software\\Classes\\Interface\\{00000000-1111-2222-3333-444444444444}", u"",
                                 u"IOther"),
                ERROR_SUCCESS);
      ASSERT_EQ(reg::writeString(root, u"Software\\Classes\\TypeLib\\{00000000-1111-2222-3333-555555555555}\\1.0",
                                 u"", u"OtherLib"),
                ERROR_SUCCESS);
    }
    // A failed ASSERT in SetUp keeps the test body from running, so the tests may use lib_ without
    // checking it.
    ASSERT_EQ(LoadTypeLib(u16(path_).c_str(), lib_.put()), S_OK);
  }

  std::filesystem::path dir_;
  std::string path_;
  ComPtr<ITypeLib> lib_;
};

TEST_F(Registration, MachineRegistrationWritesExactlyWindowsKeysAndRemovalRemovesThem) {
  const auto before = snapshot();
  // No help directory is given, so the directory of the library file is written as HELPDIR; that
  // is why dir_ is expected there.
  ASSERT_EQ(RegisterTypeLib(lib_.get(), u16(path_).c_str(), nullptr), S_OK);
  const auto after = snapshot();
  EXPECT_EQ(added(before, after), expectedEntries("HKLM\\Software\\Classes", path_, dir_.string()));
  // Registration must not delete or overwrite anything: a changed value would show here as its old
  // line gone.
  EXPECT_TRUE(added(after, before).empty());

  ComPtr<ITypeLib> loaded;
  // The library is registered for language 0 only, and a request for the user's language has to
  // fall back to it.
  ASSERT_EQ(LoadRegTypeLib(kTestLib, 1, 0, LOCALE_USER_DEFAULT, loaded.put()), S_OK);
  EXPECT_EQ(loaded->GetTypeInfoCount(), lib_->GetTypeInfoCount());

  ASSERT_EQ(UnRegisterTypeLib(kTestLib, 1, 0, 0, SYS_WIN32), S_OK);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(LoadRegTypeLib(kTestLib, 1, 0, 0, loaded.put()), TYPE_E_LIBNOTREGISTERED);
  // There is nothing left to remove, and a second removal reports that instead of succeeding
  // quietly.
  EXPECT_EQ(UnRegisterTypeLib(kTestLib, 1, 0, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS);
}

TEST_F(Registration, PerUserRegistrationStaysInTheUsersClasses) {
  const auto before = snapshot();
  // Kept in string objects because the per-user function takes pointers to writable text, unlike
  // RegisterTypeLib. The explicit help directory must appear unchanged instead of the file's own
  // directory.
  std::u16string path = u16(path_), help = u"/opt/help";
  ASSERT_EQ(RegisterTypeLibForUser(lib_.get(), path.data(), help.data()), S_OK);
  EXPECT_EQ(added(before, snapshot()), expectedEntries("HKCU\\Software\\Classes", path_, "/opt/help"));

  // Found through HKEY_CLASSES_ROOT, which shows the user's classes.
  UniqueBstr where;
  // Asked for language 0x409, the lookup still ends at the entry for language 0.
  ASSERT_EQ(QueryPathOfRegTypeLib(kTestLib, 1, 0, 0x409, where.put()), S_OK);
  EXPECT_EQ(where.view(), path);
  ASSERT_EQ(UnRegisterTypeLibForUser(kTestLib, 1, 0, 0, SYS_WIN32), S_OK);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Registration, RemovingOneVersionKeepsTheOther) {
  // Version 1.1 of the same library, in a file of its own.
  const std::string file = testsupport::readFile(path_);
  tlb::Library model;
  // Decoding, raising the minor version and encoding gives a second library with the same libid
  // and the same interface IDs, so the two registrations compete for the same Interface keys.
  ASSERT_EQ(tlb::decode(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()), model), S_OK);
  model.minor = 1;
  const auto bytes = tlb::encode(model);
  const std::string path11 = (dir_ / "testlib11.tlb").string();
  testsupport::writeFile(path11, std::string(bytes.begin(), bytes.end()));
  ComPtr<ITypeLib> lib11;
  ASSERT_EQ(LoadTypeLib(u16(path11).c_str(), lib11.put()), S_OK);

  const auto before = snapshot();
  ASSERT_EQ(RegisterTypeLib(lib_.get(), u16(path_).c_str(), nullptr), S_OK);
  // Registered second on purpose: its version replaces 1.0 in the interfaces' TypeLib values, and
  // the checks after the first removal depend on that.
  ASSERT_EQ(RegisterTypeLib(lib11.get(), u16(path11).c_str(), nullptr), S_OK);
  // 1.0 asks for at least minor 0: the highest registered minor of major 1 answers.
  UniqueBstr where;
  ASSERT_EQ(QueryPathOfRegTypeLib(kTestLib, 1, 0, 0, where.put()), S_OK);
  EXPECT_EQ(u8(where.view()), path11);
  // Minor 2 is more than the highest registered 1.1 offers. The next request fails because the
  // major version has to match exactly.
  EXPECT_EQ(QueryPathOfRegTypeLib(kTestLib, 1, 2, 0, where.put()), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(QueryPathOfRegTypeLib(kTestLib, 2, 0, 0, where.put()), TYPE_E_LIBNOTREGISTERED);

  // The interfaces now name 1.1, so removing 1.0 leaves them and the 1.1 registration.
  ASSERT_EQ(UnRegisterTypeLib(kTestLib, 1, 0, 0, SYS_WIN32), S_OK);
  const auto left = added(before, snapshot());
  EXPECT_FALSE(left.count("HKLM\\Software\\Classes\\TypeLib\\" + kLibid + "\\1.0"));
  EXPECT_TRUE(left.count("HKLM\\Software\\Classes\\TypeLib\\" + kLibid + "\\1.1\\0\\win32 :  = " + path11));
  EXPECT_TRUE(left.count("HKLM\\Software\\Classes\\Interface\\" + kRegistered[0].iid + "\\TypeLib : Version = 1.1"));
  // Now the interfaces do name the version being removed, so they go with it and the registry is
  // back to its first state.
  ASSERT_EQ(UnRegisterTypeLib(kTestLib, 1, 1, 0, SYS_WIN32), S_OK);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Registration, RemovalWorksWhenTheFileIsGoneAndKeepsWhatOthersAdded) {
  const auto before = snapshot();
  ASSERT_EQ(RegisterTypeLib(lib_.get(), u16(path_).c_str(), u"/help"), S_OK);
  // Someone else's value in one of the interface keys stays, and so does that key.
  const std::u16string calcKey = u16("Software\\Classes\\Interface\\" + kRegistered[1].iid);
  ASSERT_EQ(reg::writeString(HKEY_LOCAL_MACHINE, calcKey, u"NumMethods", u"13"), ERROR_SUCCESS);
  std::filesystem::remove(path_);

  ComPtr<ITypeLib> loaded;
  // The registry entry is found but its file isn't there, so the error differs from the one for a
  // library that isn't registered. The removal below has to manage without reading the library.
  EXPECT_EQ(LoadRegTypeLib(kTestLib, 1, 0, 0, loaded.put()), TYPE_E_CANTLOADLIBRARY);
  ASSERT_EQ(UnRegisterTypeLib(kTestLib, 1, 0, 0, SYS_WIN32), S_OK);
  const std::string k = "HKLM\\Software\\Classes\\Interface\\" + kRegistered[1].iid;
  // Of the ICalc key only the foreign value is left: its name, marshaller and TypeLib entries are
  // gone, and so are the other interfaces and the library's keys.
  EXPECT_EQ(added(before, snapshot()), (std::set<std::string>{k, k + " : NumMethods = 13"}));
}

TEST_F(Registration, DispatchOnlyInterfaceIsRegisteredWithTheDispatchMarshaller) {
  ASSERT_EQ(RegisterTypeLib(lib_.get(), u16(path_).c_str(), nullptr), S_OK);
  // Read through HKEY_CLASSES_ROOT, as a COM client would look it up, so the path starts at
  // Interface and not at Software\Classes.
  const std::u16string key = u"Interface\\{44BE8C6B-3C75-48B6-81A9-95D5977F014E}";
  std::u16string value;
  ASSERT_EQ(reg::readString(HKEY_CLASSES_ROOT, key, u"", value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"_Helper");
  for (const char16_t* sub : {u"\\ProxyStubClsid32", u"\\ProxyStubClsid"}) {
    ASSERT_EQ(reg::readString(HKEY_CLASSES_ROOT, key + sub, u"", value), ERROR_SUCCESS);
    EXPECT_EQ(u8(value), kPSDispatch);
  }
  ASSERT_EQ(reg::readString(HKEY_CLASSES_ROOT, key + u"\\TypeLib", u"", value), ERROR_SUCCESS);
  EXPECT_EQ(u8(value), kLibid);
  ASSERT_EQ(reg::readString(HKEY_CLASSES_ROOT, key + u"\\TypeLib", u"Version", value), ERROR_SUCCESS);
  EXPECT_EQ(value, u"1.0");
  ASSERT_EQ(UnRegisterTypeLib(kTestLib, 1, 0, 0, SYS_WIN32), S_OK);
  EXPECT_FALSE(reg::keyExists(HKEY_CLASSES_ROOT, key));
}

TEST_F(Registration, BadArguments) {
  // A missing library, a missing path and a missing place for the result are refused as bad
  // arguments.
  EXPECT_EQ(RegisterTypeLib(nullptr, u"/x.tlb", nullptr), E_INVALIDARG);
  EXPECT_EQ(RegisterTypeLib(lib_.get(), nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(LoadRegTypeLib(kTestLib, 1, 0, 0, nullptr), E_INVALIDARG);
}

}  // namespace
