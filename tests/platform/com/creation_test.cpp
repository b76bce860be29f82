/*
 * Checks how COM objects are created from class registrations: the tests write keys under
 * HKEY_CLASSES_ROOT, then resolve names and create objects through the COM calls, comparing result
 * codes and outputs. A creation runs from ProgID to CLSID, to the InprocServer32 path, to the
 * mapped module and its class factory, and the failure cases break that chain at one link after
 * another. The registry and the set of loaded servers are shared by the process, so tests that
 * check unloading drop their objects and factories before they call CoFreeUnusedLibraries. The
 * last pair of tests works across two processes, because the damaged registry must be met by a
 * process with no hive open.
 */
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "fake_object.h"
#include "platform/com/com.h"
#include "platform/com/creation.h"
#include "platform/registry/registry.h"
#include "test_support.h"
#include "testserver.h"

using platform::com::ComPtr;
using platform::com::guidToString16;
using platform::com::UniqueVariant;
using platform::registry::writeString;

namespace {

const char16_t* kProgId = u"Bidhaven.TestObject";

std::u16string serverPath() { return platform::com::toUtf16(COMTEST_SERVER_PATH); }

// Registers clsid as an in-process server of `module` (no InprocServer32 key when null).
void registerClass(REFCLSID clsid, const std::u16string* module, DWORD type = REG_SZ,
                   const char16_t* threadingModel = u"Both") {
  // For a class {X} the keys are CLSID\{X} and CLSID\{X}\InprocServer32. The ASSERT macros in
  // these void helpers leave only the helper, so a test goes on after a failed write, though it is
  // already marked as failed.
  const std::u16string key = u"CLSID\\" + guidToString16(clsid);
  ASSERT_EQ(writeString(HKEY_CLASSES_ROOT, key, u"", u"Test class"), ERROR_SUCCESS);
  if (module == nullptr) return;
  ASSERT_EQ(writeString(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"", *module, type), ERROR_SUCCESS);
  // Null leaves the value out altogether, which is the case that must read back as
  // ThreadingModel::Single.
  if (threadingModel != nullptr) {
    ASSERT_EQ(writeString(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"ThreadingModel", threadingModel),
              ERROR_SUCCESS);
  }
}

// The text is written as given, without being parsed, so that a test can register a malformed
// class identifier.
void registerProgId(const std::u16string& progId, const std::u16string& clsidText) {
  ASSERT_EQ(writeString(HKEY_CLASSES_ROOT, progId + u"\\CLSID", u"", clsidText), ERROR_SUCCESS);
}

// Writes both directions: the ProgID's CLSID key serves CLSIDFromProgID, and the ProgID key under
// the class serves ProgIDFromCLSID. Leaving out the second would break only the reverse lookup.
void registerTestObject() {
  const std::u16string path = serverPath();
  registerClass(CLSID_TestObject, &path);
  registerProgId(kProgId, guidToString16(CLSID_TestObject));
  ASSERT_EQ(writeString(HKEY_CLASSES_ROOT, u"CLSID\\" + guidToString16(CLSID_TestObject) + u"\\ProgID", u"",
                        kProgId),
            ERROR_SUCCESS);
}

// Whether the test server is mapped in this process (asked without loading it).
bool serverLoaded() {
  // RTLD_NOLOAD gives a handle only if the module is already mapped, but that handle still counts
  // as a reference.
  void* h = dlopen(COMTEST_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  // Gives back the reference just taken. Without this the probe itself would keep the server
  // mapped, and later checks that it was unloaded would fail.
  dlclose(h);
  return true;
}

// Calls one of the server's test exports (the server must be loaded).
template <class Fn>
auto serverExport(const char* name) {
  void* h = dlopen(COMTEST_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr);
  auto fn = reinterpret_cast<Fn>(dlsym(h, name));
  EXPECT_NE(fn, nullptr);
  // The call comes before dlclose, while the handle still holds the code in memory. The result is
  // held by value, so it outlives the handle.
  auto result = fn();
  dlclose(h);
  return result;
}
int liveObjects() { return serverExport<TestServerLiveObjectsFn>("TestServer_LiveObjects"); }

// Calls the method late-bound, as a script would: the name is turned into a DISPID, which is then
// invoked without arguments. A result of another type than VT_I4 comes back as -1, so a comparison
// with 42 fails instead of reading the wrong union member.
LONG callAnswer(IDispatch* disp) {
  // GetIDsOfNames takes pointers to non-const characters, so the name needs a writable buffer
  // rather than a literal.
  std::u16string name = u"Answer";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  UniqueVariant result;
  EXPECT_EQ(disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, result.addressof(), nullptr,
                         nullptr),
            S_OK);
  return result.vt == VT_I4 ? result.lVal : -1;
}

// Objects are created on a thread in an apartment, as the browser's thread is.
class Creation : public ::testing::Test {
 protected:
  // Insists on S_OK, not just success: S_FALSE would mean that the thread was already initialised,
  // for example by a test that did not balance its call.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(Creation, ByProgIdAndByClsid) {
  registerTestObject();
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(kProgId, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestObject);
  ASSERT_EQ(CLSIDFromProgID(u"bidhaven.TESTOBJECT", &clsid), S_OK);  // key names ignore case
  EXPECT_EQ(clsid, CLSID_TestObject);

  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_TestObject, &progId), S_OK);
  EXPECT_EQ(std::u16string(progId), kProgId);
  // The string was allocated for the caller, who must free it with the COM task allocator.
  CoTaskMemFree(progId);

  // Resolving names in either direction must not map the server; the first creation below does.
  EXPECT_FALSE(serverLoaded());
  {
    // The inner scope releases both objects before the count is read again.
    ComPtr<IDispatch> disp;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_PPV_ARGS(disp.put())), S_OK);
    EXPECT_TRUE(serverLoaded());
    EXPECT_EQ(callAnswer(disp.get()), 42);
    EXPECT_EQ(liveObjects(), 1);  // the factory is gone, the object remains

    ComPtr<IUnknown> unk;
    ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(unk.put())), S_OK);
    EXPECT_EQ(liveObjects(), 2);
    EXPECT_EQ(platform::com::loadedServerCount(), 1u);  // loaded once for both
  }
  // The count is read from the server itself, so this also needs the module to stay mapped after
  // its last object is gone. Releasing objects alone does not unload it.
  EXPECT_EQ(liveObjects(), 0);

  platform::com::InprocServer info;
  ASSERT_EQ(platform::com::findInprocServer(CLSID_TestObject, info), S_OK);
  EXPECT_EQ(info.path, serverPath());
  EXPECT_EQ(info.threadingModel, platform::com::ThreadingModel::Both);
}

TEST_F(Creation, ContextMustIncludeTheInprocServer) {
  registerTestObject();
  // CLSCTX_SERVER and CLSCTX_ALL are masks that contain the CLSCTX_INPROC_SERVER bit, so they
  // succeed. The other contexts lack that bit and get the same code as an unregistered class,
  // although the class is registered.
  const struct {
    DWORD context;
    HRESULT expected;
  } cases[] = {
      {CLSCTX_INPROC_SERVER, S_OK},           {CLSCTX_ALL, S_OK},
      {CLSCTX_SERVER, S_OK},                  {CLSCTX_INPROC_HANDLER, REGDB_E_CLASSNOTREG},
      {CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG}, {CLSCTX_REMOTE_SERVER, REGDB_E_CLASSNOTREG},
      {0, REGDB_E_CLASSNOTREG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    ComPtr<IDispatch> disp;
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, c.context, IID_PPV_ARGS(disp.put())), c.expected);
    EXPECT_EQ(disp.get() != nullptr, SUCCEEDED(c.expected));
  }
}

TEST_F(Creation, FailuresGiveWindowsCodes) {
  registerTestObject();
  const std::u16string missing = platform::com::toUtf16((testsupport::root() / "nowhere/libgone.so").string());
  const auto notElf = testsupport::root() / "notelf.so";
  // This file exists, unlike the one above, but the loader rejects its contents. Both cases expect
  // the same code.
  testsupport::writeFile(notElf, "this is not a shared object");
  const std::u16string notElfPath = platform::com::toUtf16(notElf.string());
  const std::u16string noEntry = platform::com::toUtf16(COMTEST_NOENTRY_PATH);
  const std::u16string empty;
  // The same server named through an environment variable, as REG_EXPAND_SZ allows.
  const std::string server = COMTEST_SERVER_PATH;
  // The second part keeps its slash: /a/b/libs.so gives COMTEST_DIR=/a/b and the registered text
  // %COMTEST_DIR%/libs.so.
  const std::size_t slash = server.rfind('/');
  setenv("COMTEST_DIR", server.substr(0, slash).c_str(), 1);
  const std::u16string expandable = u"%COMTEST_DIR%" + platform::com::toUtf16(server.substr(slash));

  // Each case gets its own class identifier {5A1E0C3B-...-0000000000nn}.
  int next = 0;
  // Data4[7] is the last byte of the identifier, and the seven calls made by the table give 01 to
  // 07. Separate identifiers keep one case's keys from answering for another.
  auto fresh = [&] {
    GUID g = platform::com::makeGuid("{5A1E0C3B-6F0D-4E0B-9C51-000000000000}");
    g.Data4[7] = static_cast<uint8_t>(++next);
    return g;
  };

  // The setup runs inside the loop, just before its case is tried, and returns the class
  // identifier to ask for.
  struct Case {
    const char* name;
    std::function<CLSID()> setup;
    HRESULT expected;
  };
  const Case cases[] = {
      {"no CLSID key", [&] { return fresh(); }, REGDB_E_CLASSNOTREG},
      {"no InprocServer32 key",
       [&] {
         CLSID c = fresh();
         registerClass(c, nullptr);
         return c;
       },
       REGDB_E_CLASSNOTREG},
      {"empty module path",
       [&] {
         CLSID c = fresh();
         registerClass(c, &empty);
         return c;
       },
       REGDB_E_CLASSNOTREG},
      {"module missing",
       [&] {
         CLSID c = fresh();
         registerClass(c, &missing);
         return c;
       },
       CO_E_DLLNOTFOUND},
      {"module not loadable",
       [&] {
         CLSID c = fresh();
         registerClass(c, &notElfPath);
         return c;
       },
       CO_E_DLLNOTFOUND},
      {"module without DllGetClassObject",
       [&] {
         // This module loads, so the failure comes one step later, at the search for its entry
         // point, and has a code of its own.
         CLSID c = fresh();
         registerClass(c, &noEntry);
         return c;
       },
       CO_E_ERRORINDLL},
      {"module does not serve the class",
       [&] {
         // Registration and loading both succeed here; it is the class itself that the module
         // turns down.
         const std::u16string path = serverPath();
         registerClass(CLSID_NotServed, &path);
         return CLSID_NotServed;
       },
       CLASS_E_CLASSNOTAVAILABLE},
      {"expandable module path",
       [&] {
         CLSID c = fresh();
         registerClass(c, &expandable, REG_EXPAND_SZ);
         return c;
       },
       // Reached the server's DllGetClassObject through the expanded path (this CLSID is
       // not one it serves).
       CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CLSID clsid = c.setup();
    // Starts from a non-null pointer, so the null check below proves that the failing call cleared
    // the output.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, &p), c.expected);
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<void*>(1);
    // Creation goes through the class object, so asking for the class object alone must fail with
    // the same code.
    EXPECT_EQ(CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IID_IClassFactory, &p), c.expected);
    EXPECT_EQ(p, nullptr);
  }
  // The class used here is registered and can be created, so only the null output pointer can be
  // the cause.
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IDispatch, nullptr), E_POINTER);
  // Nothing was left behind by the failures.
  CoFreeUnusedLibraries();
  EXPECT_EQ(platform::com::loadedServerCount(), 0u);
}

TEST_F(Creation, ProgIdFailures) {
  registerTestObject();
  registerProgId(u"Bidhaven.BadClsid", u"{not-a-guid}");
  // The CLSID key really exists under this nested path, so a failure must come from the backslash
  // in the name and not from a missing key.
  registerProgId(u"Bidhaven.Nested\\Deeper", guidToString16(CLSID_TestObject));
  // The value is there but is a number, where the lookup needs a string.
  ASSERT_EQ(platform::registry::writeDword(HKEY_CLASSES_ROOT, u"Bidhaven.DwordClsid\\CLSID", u"", 7), ERROR_SUCCESS);

  // Registry key names are limited to 255 characters, so a name of 300 cannot be one.
  const std::u16string longName(300, u'P');
  const struct {
    const char16_t* progId;
    HRESULT expected;
  } cases[] = {
      {u"Bidhaven.Unregistered", CO_E_CLASSSTRING},
      {u"Bidhaven.BadClsid", CO_E_CLASSSTRING},
      {u"Bidhaven.DwordClsid", CO_E_CLASSSTRING},
      {u"Bidhaven.Nested\\Deeper", CO_E_CLASSSTRING},  // a ProgID is one key name
      {longName.c_str(), CO_E_CLASSSTRING},
      {u"", E_INVALIDARG},
      {nullptr, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progId ? platform::com::toUtf8(c.progId) : "(null)");
    // Starts as a real class identifier, so that a failed lookup has something to clear.
    CLSID clsid = CLSID_TestObject;
    EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), c.expected);
    // What the output holds after E_INVALIDARG is left open by this test.
    if (c.progId != nullptr && c.progId[0] != 0) {
      EXPECT_EQ(clsid, CLSID_NULL);
    }
  }
  EXPECT_EQ(CLSIDFromProgID(kProgId, nullptr), E_INVALIDARG);
  LPOLESTR progId = nullptr;
  // A ProgID key is written only for CLSID_TestObject, so the reverse lookup finds none for this
  // class.
  EXPECT_EQ(ProgIDFromCLSID(CLSID_NotServed, &progId), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(progId, nullptr);
}

TEST_F(Creation, AggregationRequestReachesTheFactory) {
  registerTestObject();
  comtest::PlainUnknown outer;
  void* p = nullptr;
  // Asks for IID_IUnknown because COM allows an aggregated object to be created only through that
  // interface. Another interface could be refused for that reason instead.
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, &outer, CLSCTX_ALL, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  // The server recorded the outer pointer, which proves that the refusal came from its factory and
  // not from an earlier check.
  EXPECT_EQ(serverExport<TestServerLastOuterFn>("TestServer_LastOuter"), static_cast<void*>(&outer));
  // The count started at 1, so references taken on the outer object during the call were all given
  // back.
  EXPECT_EQ(outer.refs, 1u);
  EXPECT_EQ(liveObjects(), 0);
}

TEST_F(Creation, UnusedLibrariesUnloadOnlyWhenTheModuleAgrees) {
  registerTestObject();
  ComPtr<IDispatch> obj;
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_PPV_ARGS(obj.put())), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(serverLoaded()) << "unloaded under a live object";

  // A server lock keeps the module too, after every object is gone.
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(factory.put())), S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  // The factory goes while the lock is still held, and the object after it, so that the lock is
  // the only thing left to keep the module.
  factory.reset();
  obj.reset();
  EXPECT_EQ(liveObjects(), 0);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(serverLoaded()) << "unloaded under a server lock";

  // The lock is undone through a newly fetched factory: it counts for the server, not for the
  // factory object that took it.
  ASSERT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(factory.put())), S_OK);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  // The factory must be released before the unload is requested, or it could itself keep the
  // server in use.
  factory.reset();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(serverLoaded());
  EXPECT_EQ(platform::com::loadedServerCount(), 0u);

  // Loaded again on the next request.
  ASSERT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_PPV_ARGS(obj.put())), S_OK);
  EXPECT_EQ(callAnswer(obj.get()), 42);
  obj.reset();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(serverLoaded());
}

TEST_F(Creation, ThreadingModelIsReadWithTheRegistration) {
  const std::u16string path = serverPath();
  // The lower-case row shows that the value is matched without regard to case, and the null row
  // registers no value at all.
  const struct {
    const char16_t* value;
    platform::com::ThreadingModel expected;
  } cases[] = {
      {u"Apartment", platform::com::ThreadingModel::Apartment},
      {u"free", platform::com::ThreadingModel::Free},
      {u"Both", platform::com::ThreadingModel::Both},
      {u"Neutral", platform::com::ThreadingModel::Neutral},
      {nullptr, platform::com::ThreadingModel::Single},
  };
  uint8_t n = 0x40;
  for (const auto& c : cases) {
    GUID clsid = CLSID_TestObject;
    // The rows use last bytes 0x40 to 0x44. With a shared key, the null row would still see the
    // value written by the row before it.
    clsid.Data4[7] = n++;
    registerClass(clsid, &path, REG_SZ, c.value);
    platform::com::InprocServer info;
    ASSERT_EQ(platform::com::findInprocServer(clsid, info), S_OK);
    EXPECT_EQ(info.threadingModel, c.expected);
  }
}

TEST_F(Creation, VersionIndependentProgIdFollowsCurVer) {
  registerTestObject();
  // As a control's registration writes it: the version-independent ProgID holds only CurVer.
  ASSERT_EQ(writeString(HKEY_CLASSES_ROOT, u"Bidhaven.TestObject.1\\CLSID", u"", guidToString16(CLSID_TestObject)),
            ERROR_SUCCESS);
  // This ProgID gets no CLSID key of its own, so it resolves only by way of CurVer to
  // Bidhaven.TestObject.1 and from there to the class.
  ASSERT_EQ(writeString(HKEY_CLASSES_ROOT, u"Bidhaven.Independent", u"", u"Test class"), ERROR_SUCCESS);
  ASSERT_EQ(writeString(HKEY_CLASSES_ROOT, u"Bidhaven.Independent\\CurVer", u"", u"Bidhaven.TestObject.1"),
            ERROR_SUCCESS);
  ASSERT_EQ(writeString(HKEY_CLASSES_ROOT, u"Bidhaven.Dangling\\CurVer", u"", u"Bidhaven.Gone.1"), ERROR_SUCCESS);
  // The backslash would lead the lookup out to a key below CLSID if the value were simply used as
  // a path.
  ASSERT_EQ(writeString(HKEY_CLASSES_ROOT, u"Bidhaven.Reaching\\CurVer", u"", u"CLSID\\x"), ERROR_SUCCESS);
  const struct {
    const char16_t* progId;
    HRESULT expected;
  } cases[] = {
      {u"Bidhaven.Independent", S_OK},
      {u"Bidhaven.TestObject.1", S_OK},
      {u"Bidhaven.Dangling", CO_E_CLASSSTRING},  // CurVer names no registered ProgID
      {u"Bidhaven.Reaching", CO_E_CLASSSTRING},  // CurVer must be one key name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::com::toUtf8(c.progId));
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), c.expected);
    EXPECT_EQ(clsid, c.expected == S_OK ? CLSID_TestObject : CLSID_NULL);
  }
  ComPtr<IDispatch> disp;
  CLSID clsid{};
  // Follows the whole path once, from the version-independent name to a method call on the created
  // object.
  ASSERT_EQ(CLSIDFromProgID(u"Bidhaven.Independent", &clsid), S_OK);
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_PPV_ARGS(disp.put())), S_OK);
  EXPECT_EQ(callAnswer(disp.get()), 42);
}

// As on Windows, a thread that is in no apartment creates nothing.
TEST(CreationUninitialized, FailsUntilTheThreadInitialisesCom) {
  // A plain TEST is used because the Creation fixture would already have put the thread in an
  // apartment.
  registerTestObject();
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IDispatch, &p), CO_E_NOTINITIALIZED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoGetClassObject(CLSID_TestObject, CLSCTX_ALL, nullptr, IID_IClassFactory, &p), CO_E_NOTINITIALIZED);
  // The apartment check must come before loading, so neither refused call may leave the server
  // mapped.
  EXPECT_FALSE(serverLoaded());
  // Looking a class up needs no apartment.
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(kProgId, &clsid), S_OK);

  // Either kind of apartment is enough, and leaving it takes the thread back to the refused state,
  // so the second round starts like the first.
  for (DWORD mode : {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED}) {
    ASSERT_EQ(CoInitializeEx(nullptr, mode), S_OK);
    ComPtr<IDispatch> disp;
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_PPV_ARGS(disp.put())), S_OK);
    // The object must be released while the thread is still in its apartment, so this comes before
    // CoUninitialize.
    disp.reset();
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IDispatch, &p), CO_E_NOTINITIALIZED);
  }
}

// A damaged hive is reported as such, never as "class not registered". The check runs in
// a child process that has not opened any hive yet (hives stay open once opened).
TEST(CreationBadHive, CorruptHiveIsAnErrorNotAnEmptyAnswer) {
  const auto root = testsupport::freshDir("corrupt");
  const std::string garbage(8192, 'x');
  // Both the machine and the user hive are damaged, so neither can supply a readable answer.
  testsupport::writeFile(root / "var/lib/bidhaven/registry/machine.db", garbage);
  testsupport::writeFile(root / "home/.config/bidhaven/registry/user.db", garbage);
  // The parent's process number is spelled out because /proc/self would mean whichever process
  // opens the path. The disabled-tests flag is needed for the filter to have any effect on a
  // DISABLED_ test.
  const auto r = testsupport::run("COMTEST_CORRUPT_ROOT='" + root.string() +
                                  "' /proc/" + std::to_string(getpid()) +
                                  "/exe --gtest_also_run_disabled_tests "
                                  "--gtest_filter=CreationBadHive.DISABLED_ChildReadsCorruptHive");
  EXPECT_EQ(r.status, 0) << r.output;
  // A zero exit status is not enough, since a gtest run whose filter matches no test can also
  // return zero.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// The DISABLED_ prefix keeps this half out of ordinary runs, where the variable naming the damaged
// root is not set.
TEST(CreationBadHive, DISABLED_ChildReadsCorruptHive) {
  const char* root = std::getenv("COMTEST_CORRUPT_ROOT");
  ASSERT_NE(root, nullptr);
  // Must come before the first COM or registry call, because a hive that is already open would not
  // be read again from the new root.
  setenv("BIDHAVEN_ROOT", root, 1);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  CLSID clsid = CLSID_TestObject;
  // The three calls below cover name lookup, creation and reverse lookup, and all must pass on the
  // read error.
  EXPECT_EQ(CLSIDFromProgID(kProgId, &clsid), REGDB_E_READREGDB);
  EXPECT_EQ(clsid, CLSID_NULL);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_IDispatch, &p), REGDB_E_READREGDB);
  LPOLESTR progId = nullptr;
  EXPECT_EQ(ProgIDFromCLSID(CLSID_TestObject, &progId), REGDB_E_READREGDB);
  CoUninitialize();
}

}  // namespace
