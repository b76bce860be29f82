/*
 * Plays the browser's part towards the plug-in. One process-wide FakeBrowser supplies the function
 * table that SetUp passes to NP_Initialize; calls the plug-in makes through it land in the
 * callbacks here, which read the browser's mode and href and record allocations and evaluated
 * scripts. The PluginTest methods drive the other direction, through the entry points found with
 * dlsym, so SetUp must run before them and TearDown destroys remaining instances before
 * NP_Shutdown. The browser outlives each test: SetUp resets the mode and the script record, while
 * allocations and scriptableDeallocations carry over.
 */
#include "plugin_fixture.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "platform/com/apartment.h"
#include "platform/registry/registry.h"
#include "platform/win/locations.h"
#include "platform/win/modules.h"
#include "test_support.h"

namespace npgatetest {

namespace {

// The target of an NPIdentifier in this browser. The plug-in sees only the pointer, so equal names
// must yield the same Ident.
struct Ident {
  bool isString;
  std::string text;
  int32_t number;
};
// Entries are not erased, so an identifier the plug-in keeps stays valid across tests.
std::map<std::string, std::unique_ptr<Ident>> g_strings;
std::map<int32_t, std::unique_ptr<Ident>> g_ints;

struct FakeObject : NPObject {
  bool isWindow;
};

FakeBrowser& B() { return FakeBrowser::current(); }

// Each block is recorded until memFree gets it back, which lets a test find leaks. A zero size
// becomes one, so malloc does not have the choice of returning null for it.
void* memAlloc(uint32_t size) {
  void* p = std::malloc(size ? size : 1);
  B().allocations.insert(p);
  return p;
}
void memFree(void* p) {
  if (!p) return;
  // erase returns 0 for a pointer memAlloc did not give or one already freed, and that fails the
  // test.
  EXPECT_EQ(B().allocations.erase(p), 1u) << "freed memory the browser did not give";
  std::free(p);
}

NPUTF8* copyOf(const std::string& s) {
  auto* p = static_cast<NPUTF8*>(memAlloc(static_cast<uint32_t>(s.size() + 1)));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

NPObject* retain(NPObject* o) {
  if (o) ++o->referenceCount;
  return o;
}
void release(NPObject* o) {
  if (!o) return;
  EXPECT_GT(o->referenceCount, 0u);
  if (--o->referenceCount == 0) {
    if (o->_class && o->_class->deallocate) {
      // Counts scripting objects of the plug-in as they die. The browser's own window and location
      // are left out, and so are classes without hasMethod.
      if (o->_class->hasMethod && o != B().window && o != B().location) ++B().scriptableDeallocations;
      o->_class->deallocate(o);
    } else {
      // Pairs with the malloc in createObject, used when the class has no allocate.
      std::free(o);
    }
  }
}

// Gives back what the variant owns, then makes it void, so releasing the same variant again does
// nothing.
void releaseVariant(NPVariant* v) {
  if (v->type == NPVariantType_String) memFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  if (v->type == NPVariantType_Object) release(v->value.objectValue);
  VOID_TO_NPVARIANT(*v);
}

// Serves the two steps of window.location.href. Each failing LocationMode handled here breaks one
// step: PropertyFails and NotObject the first, HrefFails and HrefNotString the second.
bool fakeGetProperty(NPObject* o, NPIdentifier name, NPVariant* result) {
  auto* f = static_cast<FakeObject*>(o);
  const std::string& n = static_cast<Ident*>(name)->text;
  if (f->isWindow) {
    if (n != "location" || B().mode == LocationMode::PropertyFails) return false;
    if (B().mode == LocationMode::NotObject) {
      STRINGN_TO_NPVARIANT(copyOf(B().href), static_cast<uint32_t>(B().href.size()), *result);
      return true;
    }
    // The variant carries its own reference, which releaseVariant drops; without retain the
    // browser's own count would shrink with each read.
    OBJECT_TO_NPVARIANT(retain(B().location), *result);
    return true;
  }
  if (n != "href" || B().mode == LocationMode::HrefFails) return false;
  if (B().mode == LocationMode::HrefNotString) {
    INT32_TO_NPVARIANT(5, *result);
    return true;
  }
  // The browser's string carries no terminating NUL of its own.
  auto* bytes = static_cast<NPUTF8*>(memAlloc(static_cast<uint32_t>(B().href.size() + 1)));
  std::memcpy(bytes, B().href.data(), B().href.size());
  bytes[B().href.size()] = 'X';
  STRINGN_TO_NPVARIANT(bytes, static_cast<uint32_t>(B().href.size()), *result);
  return true;
}

// Only getProperty is filled in, which is all the window and location objects have to answer.
NPClass g_fakeClass = {NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, fakeGetProperty, nullptr, nullptr, nullptr, nullptr};

// Hands out the window with a new reference for the caller. NoWindow mode gives the same error as
// a variable this browser does not know.
NPError getValue(NPP, NPNVariable variable, void* value) {
  if (variable != NPNVWindowNPObject || B().mode == LocationMode::NoWindow) return NPERR_GENERIC_ERROR;
  *static_cast<NPObject**>(value) = retain(B().window);
  return NPERR_NO_ERROR;
}

NPIdentifier getStringIdentifier(const NPUTF8* name) { return B().id(name); }
NPIdentifier getIntIdentifier(int32_t v) { return B().intId(v); }
NPUTF8* utf8FromIdentifier(NPIdentifier id) {
  auto* i = static_cast<Ident*>(id);
  // An integer identifier has no text and gives null; otherwise the caller owns the copy and must
  // free it through memfree.
  return i->isString ? copyOf(i->text) : nullptr;
}

NPObject* createObject(NPP npp, NPClass* c) {
  // allocate lets the class make a larger object of its own. The class pointer and the count are
  // written afterwards, so whatever allocate put there is replaced, and the creator starts with
  // one reference.
  NPObject* o = c->allocate ? c->allocate(npp, c) : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  o->_class = c;
  o->referenceCount = 1;
  return o;
}

bool getProperty(NPP, NPObject* o, NPIdentifier id, NPVariant* r) {
  return o->_class->getProperty && o->_class->getProperty(o, id, r);
}

bool evaluate(NPP, NPObject* o, NPString* script, NPVariant* result) {
  EXPECT_EQ(o, B().window);
  // Built from pointer and length, because an NPString need not end in a NUL.
  B().evaluated.emplace_back(script->UTF8Characters, script->UTF8Length);
  // A freshly allocated result, so a plug-in that does not release it leaves a block in
  // allocations.
  STRINGN_TO_NPVARIANT(copyOf("result"), 6, *result);
  return true;
}

}  // namespace

FakeBrowser& FakeBrowser::current() {
  // Built on first use and not deleted, so the table stays valid for a plug-in that remains
  // loaded. The initializer must not call the callbacks above that use B(), since that would
  // re-enter current() while the static is still being set up.
  static FakeBrowser* b = [] {
    auto* fb = new FakeBrowser;
    auto* w = new FakeObject;
    w->_class = &g_fakeClass;
    // This reference is the browser's own. As long as the plug-in balances its retains, the count
    // does not reach zero and release does not try to free the object.
    w->referenceCount = 1;
    w->isWindow = true;
    auto* l = new FakeObject;
    l->_class = &g_fakeClass;
    l->referenceCount = 1;
    l->isWindow = false;
    fb->window = w;
    fb->location = l;
    NPNetscapeFuncs& t = fb->table;
    t.size = sizeof(NPNetscapeFuncs);
    t.version = 22;
    t.memalloc = memAlloc;
    t.memfree = memFree;
    t.getvalue = getValue;
    t.getstringidentifier = getStringIdentifier;
    t.getintidentifier = getIntIdentifier;
    t.utf8fromidentifier = utf8FromIdentifier;
    t.createobject = createObject;
    t.retainobject = retain;
    t.releaseobject = release;
    t.getproperty = getProperty;
    t.evaluate = evaluate;
    t.releasevariantvalue = releaseVariant;
    return fb;
  }();
  return *b;
}

NPIdentifier FakeBrowser::id(const std::string& name) {
  auto& slot = g_strings[name];
  // The slot is empty only on first use; later calls for the same name return the same pointer.
  if (!slot) slot.reset(new Ident{true, name, 0});
  return slot.get();
}

NPIdentifier FakeBrowser::intId(int32_t value) {
  auto& slot = g_ints[value];
  if (!slot) slot.reset(new Ident{false, {}, value});
  return slot.get();
}

void PluginTest::SetUp() {
  // The browser's plug-in thread is a single-threaded apartment.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  // The recording helper stands where the installed helper would.
  ASSERT_EQ(registerRecordingHelper(HKEY_CURRENT_USER, RECORDING_HELPER_PATH), ERROR_SUCCESS);
  // Defaults unless a test writes its own setting.
  std::filesystem::remove(settingsPath());
  // Removed so that diagnostics() shows only what the current test produced.
  std::filesystem::remove(testsupport::root() / "debug-output.txt");
  setenv("BIDHAVEN_DEBUG_OUTPUT", (testsupport::root() / "debug-output.txt").c_str(), 1);
  // RTLD_NOW makes an unresolved symbol fail here, where dlerror explains it, rather than at the
  // first call. RTLD_LOCAL keeps the library's symbols out of global lookup, so its exports are
  // reached with dlsym. Later tests get the library that is already loaded, with its static state.
  plugin.handle = dlopen(NPGATE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin.handle, nullptr) << dlerror();
  plugin.getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(plugin.handle, "NP_GetEntryPoints"));
  plugin.initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(plugin.handle, "NP_Initialize"));
  plugin.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(plugin.handle, "NP_Shutdown"));
  ASSERT_TRUE(plugin.getEntryPoints && plugin.initialize && plugin.shutdown);
  plugin.funcs.size = sizeof(NPPluginFuncs);
  ASSERT_EQ(plugin.getEntryPoints(&plugin.funcs), NPERR_NO_ERROR);
  ASSERT_EQ(plugin.initialize(&browser.table), NPERR_NO_ERROR);
  browser.mode = LocationMode::Ok;
  browser.evaluated.clear();
}

void PluginTest::TearDown() {
  for (auto& npp : instances_)
    if (npp->pdata) plugin.funcs.destroy(npp.get(), nullptr);
  EXPECT_EQ(plugin.shutdown(), NPERR_NO_ERROR);
  // The plug-in stays loaded, as browsers keep it.
  CoUninitialize();
}

NPP PluginTest::newInstance(const std::string& href, NPError* err) {
  // Set before NPP_New so that the plug-in already finds this address if it asks for the page's
  // location while the instance is being created.
  browser.href = href;
  // The instance is held by pointer, so the NPP the plug-in keeps stays valid when the vector
  // grows. A refused instance stays in the list too.
  instances_.push_back(std::make_unique<NPP_t>());
  NPP npp = instances_.back().get();
  // NPP_New takes a non-const char pointer, hence a writable array.
  char mime[] = "application/kelbidhaven-plugin";
  NPError e = plugin.funcs.newp(mime, npp, NP_EMBED, 0, nullptr, nullptr, nullptr);
  if (err) *err = e;
  return e == NPERR_NO_ERROR ? npp : nullptr;
}

namespace {
LRESULT frameProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }
}  // namespace

// The caller owns the returned window and must destroy it, after the instance that uses it.
HWND PluginTest::attachWindow(NPP npp) {
  static const char16_t kClass[] = u"NpgateTestFrame";
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = frameProc;
  wc.lpszClassName = kClass;
  // The result is not checked: on later calls the class name is already registered, and
  // CreateWindowExW needs only that it exists.
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, kClass, u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  NPWindow w{};
  w.window = reinterpret_cast<void*>(hwnd);
  w.type = NPWindowTypeWindow;
  EXPECT_EQ(plugin.funcs.setwindow(npp, &w), NPERR_NO_ERROR);
  return hwnd;
}

NPObject* PluginTest::scriptable(NPP npp) {
  NPObject* o = nullptr;
  EXPECT_EQ(plugin.funcs.getvalue(npp, NPPVpluginScriptableNPObject, &o), NPERR_NO_ERROR);
  return o;
}

void PluginTest::destroy(NPP npp) { EXPECT_EQ(plugin.funcs.destroy(npp, nullptr), NPERR_NO_ERROR); }

// Asks hasMethod first because that is where the plug-in looks a name up; invoke relies on it.
// After invoke the arguments are released, so callers can pass str(...) or a retained object
// inline. A result stored through the pointer is the caller's to release.
bool PluginTest::call(NPObject* o, const std::string& method, std::vector<NPVariant> args, NPVariant* result) {
  NPIdentifier id = browser.id(method);
  if (!o->_class->hasMethod(o, id)) return false;
  NPVariant local;
  VOID_TO_NPVARIANT(local);
  NPVariant* r = result ? result : &local;
  VOID_TO_NPVARIANT(*r);
  bool ok = o->_class->invoke(o, id, args.data(), static_cast<uint32_t>(args.size()), r);
  for (auto& a : args) releaseVariant(&a);
  if (!result) releaseVariant(&local);
  return ok;
}

std::string PluginTest::diagnostics() {
  auto path = testsupport::root() / "debug-output.txt";
  return std::filesystem::exists(path) ? testsupport::readFile(path) : std::string();
}

RecordingHelperState& PluginTest::helper() {
  static RecordingHelperState none;  // what a test reads when the helper is not loaded
  // RTLD_NOLOAD finds the library only if something else has loaded it, so reading the state does
  // not itself bring the helper in.
  void* h = dlopen(RECORDING_HELPER_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(h, nullptr) << "the helper is not loaded";
  if (!h) return none;
  auto state = reinterpret_cast<RecordingHelperStateFn>(dlsym(h, "recordingHelperState"));
  // Drops just the reference taken above. The state lives in the library, so the returned
  // reference is good while another handle keeps it loaded.
  dlclose(h);
  return *state();
}

std::filesystem::path settingsPath() {
  // The setting file belongs in the folder of the npgate library. Canonicalizing removes links and
  // ".." before the folder is mapped into the private root.
  auto folder = std::filesystem::weakly_canonical(std::filesystem::path(NPGATE_PATH).parent_path());
  return platform::rooted(folder) / "npgate.config";
}

// Copies by size, so an embedded NUL is kept: "a\0b" built with length 3 gives UTF8Length 3. The
// bytes come from memAlloc, which is what allows releaseVariant to free them.
NPVariant str(const std::string& s) {
  NPVariant v;
  auto* bytes = static_cast<NPUTF8*>(memAlloc(static_cast<uint32_t>(s.size() + 1)));
  std::memcpy(bytes, s.data(), s.size());
  bytes[s.size()] = '\0';
  STRINGN_TO_NPVARIANT(bytes, static_cast<uint32_t>(s.size()), v);
  return v;
}
NPVariant str(const char* s) { return str(std::string(s)); }
NPVariant i32(int32_t x) {
  NPVariant v;
  INT32_TO_NPVARIANT(x, v);
  return v;
}
NPVariant dbl(double x) {
  NPVariant v;
  DOUBLE_TO_NPVARIANT(x, v);
  return v;
}
NPVariant boolean(bool x) {
  NPVariant v;
  BOOLEAN_TO_NPVARIANT(x, v);
  return v;
}
NPVariant null() {
  NPVariant v;
  NULL_TO_NPVARIANT(v);
  return v;
}
NPVariant voidValue() {
  NPVariant v;
  VOID_TO_NPVARIANT(v);
  return v;
}
std::string text(const NPVariant& v) {
  // The marker makes a comparison fail readably instead of reading the wrong union member.
  if (v.type != NPVariantType_String) return "<not a string>";
  return std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
}

}  // namespace npgatetest
