// The NPAPI browser: plug-in discovery, the browser function table over the script engine,
// and the instances of the page's plug-in elements.
#include "hosts/NpapiBrowser.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/npapi/npapi.h"
#include "platform/registry/registry.h"
#include "platform/win/messages.h"
#include "platform/win/modules.h"
#include "platform/win/process.h"
#include "platform/win/resources.h"
#include "platform/win/text.h"
#include "platform/win/window.h"

namespace hosts::npapi {

// ---- discovery ----------------------------------------------------------------------------

namespace {

std::vector<std::string> mimeTypesOf(const std::u16string& path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return {};
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return {};
  std::u16string table = u"040904e4";
  void* data = nullptr;
  UINT len = 0;
  if (VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &data, &len) && len >= 4) {
    uint16_t pair[2];
    std::memcpy(pair, data, 4);
    char text[9];
    snprintf(text, sizeof text, "%04x%04x", pair[0], pair[1]);
    table = platform::utf8ToUtf16(text);
  }
  std::u16string query = u"\\StringFileInfo\\" + table + u"\\MIMEType";
  if (!VerQueryValueW(block.data(), query.c_str(), &data, &len) || len == 0) return {};
  std::string types = platform::utf16ToUtf8(platform::wideView(static_cast<const char16_t*>(data)));
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= types.size()) {
    size_t bar = types.find('|', start);
    if (bar == std::string::npos) bar = types.size();
    if (bar > start) out.push_back(types.substr(start, bar - start));
    start = bar + 1;
  }
  return out;
}

}  // namespace

std::vector<PluginRegistration> findPlugins() {
  std::vector<PluginRegistration> found;
  const std::u16string base = u"Software\\MozillaPlugins";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    platform::registry::UniqueHKey key;
    if (RegOpenKeyExW(root, base.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) continue;
    for (DWORD i = 0;; ++i) {
      WCHAR name[256];
      DWORD cch = 256;
      if (RegEnumKeyExW(key.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      std::u16string path;
      if (platform::registry::readString(root, base + u"\\" + std::u16string(name, cch), u"Path", path) !=
          ERROR_SUCCESS)
        continue;
      PluginRegistration reg{platform::utf16ToUtf8(path), mimeTypesOf(path)};
      if (!reg.mimeTypes.empty()) found.push_back(std::move(reg));
    }
  }
  return found;
}

// ---- identifiers: one per name for the life of the process, as browsers keep them ----------

namespace {

struct Identifier {
  bool isString;
  std::string text;
  int32_t number;
};

std::mutex g_idMutex;
std::unordered_map<std::string, Identifier*>* g_stringIds;  // guarded by g_idMutex; never freed
std::unordered_map<int32_t, Identifier*>* g_intIds;         // guarded by g_idMutex; never freed

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
  if (!name) return nullptr;
  std::lock_guard lock(g_idMutex);
  if (!g_stringIds) g_stringIds = new std::unordered_map<std::string, Identifier*>;
  auto& slot = (*g_stringIds)[name];
  if (!slot) slot = new Identifier{true, name, 0};
  return slot;
}

void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
  for (int32_t i = 0; i < count; ++i) ids[i] = NPN_GetStringIdentifier(names[i]);
}

NPIdentifier NPN_GetIntIdentifier(int32_t value) {
  std::lock_guard lock(g_idMutex);
  if (!g_intIds) g_intIds = new std::unordered_map<int32_t, Identifier*>;
  auto& slot = (*g_intIds)[value];
  if (!slot) slot = new Identifier{false, {}, value};
  return slot;
}

bool NPN_IdentifierIsString(NPIdentifier id) { return id && static_cast<Identifier*>(id)->isString; }

NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier id) {
  if (!NPN_IdentifierIsString(id)) return nullptr;
  const std::string& text = static_cast<Identifier*>(id)->text;
  auto* copy = static_cast<NPUTF8*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

int32_t NPN_IntFromIdentifier(NPIdentifier id) {
  return id && !static_cast<Identifier*>(id)->isString ? static_cast<Identifier*>(id)->number : 0;
}

// A property name as script gives it: an array index becomes an integer identifier.
NPIdentifier identifierFor(const std::string& name) {
  bool index = !name.empty() && name.size() <= 9 && (name == "0" || name[0] != '0');
  for (char c : name) index = index && c >= '0' && c <= '9';
  return index ? NPN_GetIntIdentifier(std::atoi(name.c_str())) : NPN_GetStringIdentifier(name.c_str());
}

// ---- objects and memory -----------------------------------------------------------------

void* NPN_MemAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void NPN_MemFree(void* p) { std::free(p); }
uint32_t NPN_MemFlush(uint32_t) { return 0; }

NPObject* NPN_CreateObject(NPP npp, NPClass* cls) {
  if (!cls) return nullptr;
  NPObject* o = cls->allocate ? cls->allocate(npp, cls) : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  if (!o) return nullptr;
  o->_class = cls;
  o->referenceCount = 1;
  return o;
}

NPObject* NPN_RetainObject(NPObject* o) {
  if (o) ++o->referenceCount;
  return o;
}

void NPN_ReleaseObject(NPObject* o) {
  if (!o || o->referenceCount == 0) return;
  if (--o->referenceCount == 0) {
    if (o->_class && o->_class->deallocate)
      o->_class->deallocate(o);
    else
      std::free(o);
  }
}

void NPN_ReleaseVariantValue(NPVariant* v) {
  if (!v) return;
  if (v->type == NPVariantType_String) NPN_MemFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  if (v->type == NPVariantType_Object) NPN_ReleaseObject(v->value.objectValue);
  VOID_TO_NPVARIANT(*v);
}

class Browser;
std::atomic<DWORD> g_pageThread{0};  // the running page's thread, 0 when none
thread_local Browser* t_browser = nullptr;  // the page thread's browser

// A page value handed to the plug-in as an NPObject.
struct ScriptObject : NPObject {
  Browser* browser;
  Page::ValueRef ref;
};
extern NPClass g_scriptClass;

// A plug-in object as script sees it.
class PluginObject : public HostObject {
 public:
  PluginObject(Browser* b, NPObject* o) : browser_(b), object_(o) {}  // takes over one reference
  ~PluginObject() override { NPN_ReleaseObject(object_); }
  NPObject* object() const { return object_; }
  bool hasMethod(Page& page, const std::string& name) override;
  bool call(Page& page, const std::string& name, duk_idx_t first, duk_idx_t count, std::string& error) override;
  bool getProperty(Page& page, const std::string& name) override;
  bool setProperty(Page& page, const std::string& name, duk_idx_t value) override;

 private:
  Browser* browser_;
  NPObject* object_;
};

// An element whose plug-in gave no scripting object: script finds no methods on it.
class InertObject : public HostObject {
 public:
  bool hasMethod(Page&, const std::string&) override { return false; }
  bool call(Page&, const std::string&, duk_idx_t, duk_idx_t, std::string& error) override {
    error = "no plug-in";
    return false;
  }
};

struct Module {
  HMODULE handle = nullptr;
  NPPluginFuncs funcs{};
  NP_ShutdownFunc shutdown = nullptr;
  bool initialized = false;
};

class Browser : public ElementHost {
 public:
  Browser();
  void pageStarting(Page& page) override {
    page_ = &page;
    t_browser = this;
    g_pageThread = GetCurrentThreadId();
  }
  std::unique_ptr<EmbeddedElement> createElement(Page& page, const ElementInfo& info) override;
  void pageUnloaded() override;

  bool alive() const { return page_ && page_->ctx(); }
  Page& page() { return *page_; }
  NPNetscapeFuncs* table() { return &table_; }

  // Script value at index -> a variant the caller releases (NPN_ReleaseVariantValue).
  void toVariant(duk_idx_t index, NPVariant& out);
  // Pushes the script value of a variant (the variant is not released).
  void pushVariant(const NPVariant& v);
  NPObject* windowObject();
  bool isWindow(const NPObject* o) const { return o != nullptr && o == window_; }
  NPObject* wrap(duk_idx_t index);

  std::string takeException() { return std::exchange(exception_, {}); }
  void setException(const char* message) { exception_ = message ? message : ""; }

 private:
  Module* load(const std::string& path);

  Page* page_ = nullptr;
  NPNetscapeFuncs table_{};
  std::vector<PluginRegistration> plugins_;
  std::map<std::string, Module> modules_;
  NPObject* window_ = nullptr;  // the browser's own reference to the window's NPObject
  std::string exception_;       // from NPN_SetException, for the failing call's message
};

// ---- the page's objects as NPObjects ----------------------------------------------------

ScriptObject* asScript(NPObject* o) {
  return o && o->_class == &g_scriptClass ? static_cast<ScriptObject*>(o) : nullptr;
}

NPObject* scriptAllocate(NPP, NPClass*) {
  auto* o = new ScriptObject;
  o->browser = t_browser;
  o->ref = 0;
  return o;
}

void scriptDeallocate(NPObject* o) {
  auto* s = static_cast<ScriptObject*>(o);
  if (s->browser && s->browser->alive() && s->ref) s->browser->page().releaseValue(s->ref);
  delete s;
}

// window.location as the plug-in reads it: the browser's own object, answered from the page's
// state, not from whatever the page's script put in its place.
struct LocationObject : NPObject {
  Browser* browser;
};

const std::string* locationPart(NPObject* o, NPIdentifier id) {
  auto* l = static_cast<LocationObject*>(o);
  if (!NPN_IdentifierIsString(id) || !l->browser || !l->browser->alive()) return nullptr;
  const Url& u = l->browser->page().location();
  const std::string& name = static_cast<Identifier*>(id)->text;
  const std::pair<const char*, const std::string*> parts[] = {
      {"href", &u.href},         {"protocol", &u.protocol}, {"host", &u.host},
      {"hostname", &u.hostname}, {"port", &u.port},         {"pathname", &u.pathname},
      {"search", &u.search},     {"hash", &u.hash}};
  for (const auto& [key, value] : parts)
    if (name == key) return value;
  return nullptr;
}

NPObject* locationAllocate(NPP, NPClass*) {
  auto* o = new LocationObject;
  o->browser = t_browser;
  return o;
}
void locationDeallocate(NPObject* o) { delete static_cast<LocationObject*>(o); }
bool locationHasProperty(NPObject* o, NPIdentifier id) { return locationPart(o, id) != nullptr; }
bool locationGetProperty(NPObject* o, NPIdentifier id, NPVariant* result) {
  const std::string* part = locationPart(o, id);
  if (!part || !result) return false;
  auto* copy = static_cast<NPUTF8*>(NPN_MemAlloc(static_cast<uint32_t>(part->size() + 1)));
  std::memcpy(copy, part->c_str(), part->size() + 1);
  STRINGN_TO_NPVARIANT(copy, static_cast<uint32_t>(part->size()), *result);
  return true;
}

NPClass g_locationClass = {NP_CLASS_STRUCT_VERSION, locationAllocate, locationDeallocate, nullptr, nullptr, nullptr,
                           nullptr, locationHasProperty, locationGetProperty, nullptr, nullptr, nullptr, nullptr};

bool isName(NPIdentifier id, const char* name) {
  return NPN_IdentifierIsString(id) && static_cast<Identifier*>(id)->text == name;
}

// Property access runs protected: a getter or setter that throws must not unwind through the
// plug-in's frames.
duk_ret_t unsafeGet(duk_context* ctx, void*) {
  duk_get_prop(ctx, -2);
  return 1;
}
duk_ret_t unsafePut(duk_context* ctx, void*) {
  duk_put_prop(ctx, -3);
  return 0;
}
duk_ret_t unsafeHas(duk_context* ctx, void*) {
  duk_push_boolean(ctx, duk_has_prop(ctx, -2));
  return 1;
}
duk_ret_t unsafeDelete(duk_context* ctx, void*) {
  duk_push_boolean(ctx, duk_del_prop(ctx, -2));
  return 1;
}

void pushKey(duk_context* ctx, NPIdentifier id) {
  auto* ident = static_cast<Identifier*>(id);
  if (ident->isString)
    duk_push_lstring(ctx, ident->text.data(), ident->text.size());
  else
    duk_push_int(ctx, ident->number);
}

// Pushes obj[id] (or leaves nothing and returns false when the read threw).
bool pushMember(Browser* b, ScriptObject* s, NPIdentifier id) {
  duk_context* ctx = b->page().ctx();
  b->page().pushValue(s->ref);
  pushKey(ctx, id);
  if (duk_safe_call(ctx, unsafeGet, nullptr, 2, 1) != DUK_EXEC_SUCCESS) {
    duk_pop(ctx);
    return false;
  }
  return true;
}

bool scriptHasMethod(NPObject* o, NPIdentifier id) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!id || !s->browser || !s->browser->alive()) return false;
  if (!pushMember(s->browser, s, id)) return false;
  bool is = duk_is_function(s->browser->page().ctx(), -1);
  duk_pop(s->browser->page().ctx());
  return is;
}

bool callPushed(Browser* b, bool withThis, const NPVariant* args, uint32_t count, NPVariant* result) {
  duk_context* ctx = b->page().ctx();
  for (uint32_t i = 0; i < count; ++i) b->pushVariant(args[i]);
  int rc = withThis ? duk_pcall_method(ctx, static_cast<duk_idx_t>(count)) : duk_pcall(ctx, static_cast<duk_idx_t>(count));
  if (rc != DUK_EXEC_SUCCESS) {
    b->page().reportUncaught("call from plug-in");
    return false;
  }
  if (result)
    b->toVariant(-1, *result);
  duk_pop(ctx);
  return true;
}

bool scriptInvoke(NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t count, NPVariant* result) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!id || !s->browser || !s->browser->alive()) return false;
  Browser* b = s->browser;
  duk_context* ctx = b->page().ctx();
  if (!pushMember(b, s, id)) return false;
  if (!duk_is_function(ctx, -1)) {
    duk_pop(ctx);
    return false;
  }
  b->page().pushValue(s->ref);
  return callPushed(b, true, args, count, result);
}

bool scriptInvokeDefault(NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!s->browser || !s->browser->alive()) return false;
  Browser* b = s->browser;
  b->page().pushValue(s->ref);
  if (!duk_is_function(b->page().ctx(), -1)) {
    duk_pop(b->page().ctx());
    return false;
  }
  return callPushed(b, false, args, count, result);
}

bool scriptHasProperty(NPObject* o, NPIdentifier id) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!id || !s->browser || !s->browser->alive()) return false;
  duk_context* ctx = s->browser->page().ctx();
  s->browser->page().pushValue(s->ref);
  pushKey(ctx, id);
  bool has = duk_safe_call(ctx, unsafeHas, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_get_boolean(ctx, -1);
  duk_pop(ctx);
  return has;
}

bool scriptGetProperty(NPObject* o, NPIdentifier id, NPVariant* result) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!id || !result || !s->browser || !s->browser->alive()) return false;
  if (s->browser->isWindow(o) && isName(id, "location")) {
    OBJECT_TO_NPVARIANT(NPN_CreateObject(nullptr, &g_locationClass), *result);
    return result->value.objectValue != nullptr;
  }
  if (!pushMember(s->browser, s, id)) return false;
  s->browser->toVariant(-1, *result);
  duk_pop(s->browser->page().ctx());
  return true;
}

bool scriptSetProperty(NPObject* o, NPIdentifier id, const NPVariant* value) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!id || !value || !s->browser || !s->browser->alive()) return false;
  duk_context* ctx = s->browser->page().ctx();
  s->browser->page().pushValue(s->ref);
  pushKey(ctx, id);
  s->browser->pushVariant(*value);
  bool ok = duk_safe_call(ctx, unsafePut, nullptr, 3, 1) == DUK_EXEC_SUCCESS;
  duk_pop(ctx);
  return ok;
}

bool scriptRemoveProperty(NPObject* o, NPIdentifier id) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!id || !s->browser || !s->browser->alive()) return false;
  duk_context* ctx = s->browser->page().ctx();
  s->browser->page().pushValue(s->ref);
  pushKey(ctx, id);
  bool ok = duk_safe_call(ctx, unsafeDelete, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_get_boolean(ctx, -1);
  duk_pop(ctx);
  return ok;
}

NPClass g_scriptClass = {NP_CLASS_STRUCT_VERSION,
                         scriptAllocate,
                         scriptDeallocate,
                         nullptr,
                         scriptHasMethod,
                         scriptInvoke,
                         scriptInvokeDefault,
                         scriptHasProperty,
                         scriptGetProperty,
                         scriptSetProperty,
                         scriptRemoveProperty,
                         nullptr,
                         nullptr};

// ---- conversions --------------------------------------------------------------------------

NPObject* Browser::wrap(duk_idx_t index) {
  auto* o = static_cast<ScriptObject*>(NPN_CreateObject(nullptr, &g_scriptClass));
  o->browser = this;
  o->ref = page_->retainValue(index);
  return o;
}

NPObject* Browser::windowObject() {
  if (!alive()) return nullptr;
  if (!window_) {
    duk_push_global_object(page_->ctx());
    window_ = wrap(-1);
    duk_pop(page_->ctx());
  }
  return NPN_RetainObject(window_);
}

void Browser::toVariant(duk_idx_t index, NPVariant& out) {
  duk_context* ctx = page_->ctx();
  index = duk_normalize_index(ctx, index);
  switch (duk_get_type(ctx, index)) {
    case DUK_TYPE_NULL:
      NULL_TO_NPVARIANT(out);
      return;
    case DUK_TYPE_BOOLEAN:
      BOOLEAN_TO_NPVARIANT(duk_get_boolean(ctx, index), out);
      return;
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, index);
      if (d >= -2147483648.0 && d <= 2147483647.0 && d == static_cast<double>(static_cast<int32_t>(d)) &&
          !(d == 0 && std::signbit(d)))
        INT32_TO_NPVARIANT(static_cast<int32_t>(d), out);
      else
        DOUBLE_TO_NPVARIANT(d, out);
      return;
    }
    case DUK_TYPE_STRING: {
      duk_size_t len = 0;
      const char* s = duk_get_lstring(ctx, index, &len);
      auto* copy = static_cast<NPUTF8*>(NPN_MemAlloc(static_cast<uint32_t>(len + 1)));
      std::memcpy(copy, s, len);
      copy[len] = '\0';
      STRINGN_TO_NPVARIANT(copy, static_cast<uint32_t>(len), out);
      return;
    }
    case DUK_TYPE_OBJECT: {
      if (auto* p = dynamic_cast<PluginObject*>(page_->hostObjectAt(index))) {
        OBJECT_TO_NPVARIANT(NPN_RetainObject(p->object()), out);
        return;
      }
      duk_push_global_object(ctx);
      const bool isGlobal = duk_strict_equals(ctx, index, -1);
      duk_pop(ctx);
      if (isGlobal) {  // one window object, as browsers give it
        OBJECT_TO_NPVARIANT(windowObject(), out);
        return;
      }
      OBJECT_TO_NPVARIANT(wrap(index), out);
      return;
    }
    default:
      VOID_TO_NPVARIANT(out);
  }
}

void Browser::pushVariant(const NPVariant& v) {
  duk_context* ctx = page_->ctx();
  switch (v.type) {
    case NPVariantType_Null: duk_push_null(ctx); break;
    case NPVariantType_Bool: duk_push_boolean(ctx, v.value.boolValue); break;
    case NPVariantType_Int32: duk_push_int(ctx, v.value.intValue); break;
    case NPVariantType_Double: duk_push_number(ctx, v.value.doubleValue); break;
    case NPVariantType_String:
      duk_push_lstring(ctx, v.value.stringValue.UTF8Characters ? v.value.stringValue.UTF8Characters : "",
                       v.value.stringValue.UTF8Length);
      break;
    case NPVariantType_Object:
      if (ScriptObject* s = asScript(v.value.objectValue)) {
        page_->pushValue(s->ref);
      } else if (v.value.objectValue) {
        page_->pushHostObject(std::make_shared<PluginObject>(this, NPN_RetainObject(v.value.objectValue)));
      } else {
        duk_push_null(ctx);
      }
      break;
    default: duk_push_undefined(ctx);
  }
}

// ---- plug-in objects in script ----------------------------------------------------------

bool PluginObject::hasMethod(Page&, const std::string& name) {
  NPClass* c = object_->_class;
  return c && c->hasMethod && c->hasMethod(object_, identifierFor(name));
}

bool PluginObject::call(Page& page, const std::string& name, duk_idx_t first, duk_idx_t count, std::string& error) {
  NPClass* c = object_->_class;
  if (!c || !c->invoke) {
    error = "not callable";
    return false;
  }
  std::vector<NPVariant> args(static_cast<size_t>(count));
  for (duk_idx_t i = 0; i < count; ++i) browser_->toVariant(first + i, args[static_cast<size_t>(i)]);
  NPVariant result;
  VOID_TO_NPVARIANT(result);
  bool ok = c->invoke(object_, identifierFor(name), args.data(), static_cast<uint32_t>(count), &result);
  for (auto& a : args) NPN_ReleaseVariantValue(&a);
  if (ok && page.ctx()) browser_->pushVariant(result);
  // A failing call may still have filled the result; it is ours to free either way.
  NPN_ReleaseVariantValue(&result);
  if (!ok) {
    error = browser_->takeException();
    if (error.empty()) error = "Error calling method on NPObject";
  }
  return ok;
}

bool PluginObject::getProperty(Page& page, const std::string& name) {
  NPClass* c = object_->_class;
  NPIdentifier id = identifierFor(name);
  if (!c || !c->hasProperty || !c->getProperty || !c->hasProperty(object_, id)) return false;
  NPVariant v;
  VOID_TO_NPVARIANT(v);
  bool ok = c->getProperty(object_, id, &v);
  if (ok) browser_->pushVariant(v);
  NPN_ReleaseVariantValue(&v);
  return ok;
}

bool PluginObject::setProperty(Page& page, const std::string& name, duk_idx_t value) {
  NPClass* c = object_->_class;
  if (!c || !c->setProperty) return false;
  NPVariant v;
  browser_->toVariant(value, v);
  bool ok = c->setProperty(object_, identifierFor(name), &v);
  NPN_ReleaseVariantValue(&v);
  return ok;
}

// ---- the browser function table -----------------------------------------------------------

Browser* browserOf(NPP) { return t_browser && t_browser->alive() ? t_browser : nullptr; }

NPError NPN_GetValue(NPP npp, NPNVariable variable, void* value) {
  Browser* b = browserOf(npp);
  if (!npp || !value) return NPERR_INVALID_PARAM;
  switch (variable) {
    case NPNVWindowNPObject: {
      NPObject* w = b ? b->windowObject() : nullptr;
      *static_cast<NPObject**>(value) = w;
      return w ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
    }
    case NPNVjavascriptEnabledBool:
      *static_cast<NPBool*>(value) = 1;
      return NPERR_NO_ERROR;
    case NPNVisOfflineBool:
    case NPNVprivateModeBool:
    case NPNVSupportsWindowless:
      *static_cast<NPBool*>(value) = 0;
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

NPError NPN_SetValue(NPP npp, NPPVariable, void*) { return npp ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR; }

bool NPN_Evaluate(NPP npp, NPObject* obj, NPString* script, NPVariant* result) {
  Browser* b = browserOf(npp);
  if (result) VOID_TO_NPVARIANT(*result);
  if (!b || !obj || !script) return false;
  std::string source(script->UTF8Characters ? script->UTF8Characters : "", script->UTF8Length);
  if (!b->page().evaluate(source, "plug-in script", true)) return false;
  if (result) b->toVariant(-1, *result);
  duk_pop(b->page().ctx());
  return true;
}

bool NPN_Invoke(NPP, NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t n, NPVariant* r) {
  if (r) VOID_TO_NPVARIANT(*r);
  return o && o->_class && o->_class->invoke && o->_class->invoke(o, id, args, n, r);
}
bool NPN_InvokeDefault(NPP, NPObject* o, const NPVariant* args, uint32_t n, NPVariant* r) {
  if (r) VOID_TO_NPVARIANT(*r);
  return o && o->_class && o->_class->invokeDefault && o->_class->invokeDefault(o, args, n, r);
}
bool NPN_GetProperty(NPP, NPObject* o, NPIdentifier id, NPVariant* r) {
  if (r) VOID_TO_NPVARIANT(*r);
  return o && o->_class && o->_class->getProperty && o->_class->getProperty(o, id, r);
}
bool NPN_SetProperty(NPP, NPObject* o, NPIdentifier id, const NPVariant* v) {
  return o && o->_class && o->_class->setProperty && o->_class->setProperty(o, id, v);
}
bool NPN_RemoveProperty(NPP, NPObject* o, NPIdentifier id) {
  return o && o->_class && o->_class->removeProperty && o->_class->removeProperty(o, id);
}
bool NPN_HasProperty(NPP, NPObject* o, NPIdentifier id) {
  return o && o->_class && o->_class->hasProperty && o->_class->hasProperty(o, id);
}
bool NPN_HasMethod(NPP, NPObject* o, NPIdentifier id) {
  return o && o->_class && o->_class->hasMethod && o->_class->hasMethod(o, id);
}
void NPN_SetException(NPObject*, const NPUTF8* message) {
  if (t_browser) t_browser->setException(message);
}

// No streams, URL requests or drawing here.
NPError NPN_GetURL(NPP, const char*, const char*) { return NPERR_GENERIC_ERROR; }
NPError NPN_PostURL(NPP, const char*, const char*, uint32_t, const char*, NPBool) { return NPERR_GENERIC_ERROR; }
NPError NPN_RequestRead(NPStream*, NPByteRange*) { return NPERR_GENERIC_ERROR; }
NPError NPN_NewStream(NPP, NPMIMEType, const char*, NPStream**) { return NPERR_GENERIC_ERROR; }
int32_t NPN_Write(NPP, NPStream*, int32_t, void*) { return -1; }
NPError NPN_DestroyStream(NPP, NPStream*, NPReason) { return NPERR_GENERIC_ERROR; }
void NPN_Status(NPP, const char* message) {
  if (t_browser && t_browser->alive() && message) t_browser->page().print(std::string("[status] ") + message);
}
const char* NPN_UserAgent(NPP) { return "Mozilla/5.0 (Windows NT 6.1) BidhavenNpapiBrowser/1.0"; }
void NPN_ReloadPlugins(NPBool) {}
void* NPN_GetJavaEnv() { return nullptr; }
void* NPN_GetJavaPeer(NPP) { return nullptr; }
NPError NPN_GetURLNotify(NPP, const char*, const char*, void*) { return NPERR_GENERIC_ERROR; }
NPError NPN_PostURLNotify(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*) {
  return NPERR_GENERIC_ERROR;
}
void NPN_InvalidateRect(NPP, NPRect*) {}
void NPN_InvalidateRegion(NPP, void*) {}
void NPN_ForceRedraw(NPP) {}
void NPN_PushPopupsEnabledState(NPP, NPBool) {}
void NPN_PopPopupsEnabledState(NPP) {}
bool NPN_Enumerate(NPP, NPObject*, NPIdentifier**, uint32_t*) { return false; }
bool NPN_Construct(NPP, NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }
// Runs func on the page thread, wherever it was asked from.
void NPN_PluginThreadAsyncCall(NPP, void (*func)(void*), void* data) {
  DWORD thread = g_pageThread.load();
  if (func && thread) platform::win::postWork(thread, [func, data] { func(data); });
}

Browser::Browser() : plugins_(findPlugins()) {
  NPNetscapeFuncs& t = table_;
  t.size = sizeof(NPNetscapeFuncs);
  t.version = NP_VERSION;
  t.geturl = NPN_GetURL;
  t.posturl = NPN_PostURL;
  t.requestread = NPN_RequestRead;
  t.newstream = NPN_NewStream;
  t.write = NPN_Write;
  t.destroystream = NPN_DestroyStream;
  t.status = NPN_Status;
  t.uagent = NPN_UserAgent;
  t.memalloc = NPN_MemAlloc;
  t.memfree = NPN_MemFree;
  t.memflush = NPN_MemFlush;
  t.reloadplugins = NPN_ReloadPlugins;
  t.getJavaEnv = NPN_GetJavaEnv;
  t.getJavaPeer = NPN_GetJavaPeer;
  t.geturlnotify = NPN_GetURLNotify;
  t.posturlnotify = NPN_PostURLNotify;
  t.getvalue = NPN_GetValue;
  t.setvalue = NPN_SetValue;
  t.invalidaterect = NPN_InvalidateRect;
  t.invalidateregion = NPN_InvalidateRegion;
  t.forceredraw = NPN_ForceRedraw;
  t.getstringidentifier = NPN_GetStringIdentifier;
  t.getstringidentifiers = NPN_GetStringIdentifiers;
  t.getintidentifier = NPN_GetIntIdentifier;
  t.identifierisstring = NPN_IdentifierIsString;
  t.utf8fromidentifier = NPN_UTF8FromIdentifier;
  t.intfromidentifier = NPN_IntFromIdentifier;
  t.createobject = NPN_CreateObject;
  t.retainobject = NPN_RetainObject;
  t.releaseobject = NPN_ReleaseObject;
  t.invoke = NPN_Invoke;
  t.invokeDefault = NPN_InvokeDefault;
  t.evaluate = NPN_Evaluate;
  t.getproperty = NPN_GetProperty;
  t.setproperty = NPN_SetProperty;
  t.removeproperty = NPN_RemoveProperty;
  t.hasproperty = NPN_HasProperty;
  t.hasmethod = NPN_HasMethod;
  t.releasevariantvalue = NPN_ReleaseVariantValue;
  t.setexception = NPN_SetException;
  t.pushpopupsenabledstate = NPN_PushPopupsEnabledState;
  t.poppopupsenabledstate = NPN_PopPopupsEnabledState;
  t.enumerate = NPN_Enumerate;
  t.pluginthreadasynccall = NPN_PluginThreadAsyncCall;
  t.construct = NPN_Construct;
}

// ---- instances ----------------------------------------------------------------------------

LRESULT pluginFrameProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

HWND createPluginWindow(int width, int height) {
  static const char16_t kClass[] = u"BidhavenPluginFrame";
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = pluginFrameProc;
  wc.hInstance = reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr));
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);  // already registered on a later page: fine
  return CreateWindowExW(0, kClass, u"", WS_VISIBLE, 0, 0, width, height, nullptr, nullptr, wc.hInstance, nullptr);
}

class Instance : public EmbeddedElement {
 public:
  Instance(Browser* b, Module* m) : browser_(b), module_(m) {
    npp_.pdata = nullptr;
    npp_.ndata = this;
  }
  ~Instance() override {
    if (started_) {
      NPSavedData* saved = nullptr;
      module_->funcs.destroy(&npp_, &saved);
      if (saved) {
        NPN_MemFree(saved->buf);
        NPN_MemFree(saved);
      }
    }
    if (hwnd_) DestroyWindow(hwnd_);
  }

  NPError start(const std::string& mime, const ElementInfo& info) {
    std::vector<std::string> names, values;
    for (const auto& [n, v] : info.attributes) {
      names.push_back(n);
      values.push_back(v);
    }
    std::vector<char*> argn, argv;
    for (size_t i = 0; i < names.size(); ++i) {
      argn.push_back(names[i].data());
      argv.push_back(values[i].data());
    }
    std::string type = mime;
    NPError err = module_->funcs.newp(type.data(), &npp_, NP_EMBED, static_cast<int16_t>(argn.size()), argn.data(),
                                      argv.data(), nullptr);
    if (err != NPERR_NO_ERROR) return err;
    started_ = true;
    int width = std::atoi(info.attribute("width").c_str());
    int height = std::atoi(info.attribute("height").c_str());
    hwnd_ = createPluginWindow(width, height);
    NPWindow w{};
    w.window = reinterpret_cast<void*>(hwnd_);
    w.width = static_cast<uint32_t>(width);
    w.height = static_cast<uint32_t>(height);
    w.clipRect = {0, 0, static_cast<uint16_t>(height), static_cast<uint16_t>(width)};
    w.type = NPWindowTypeWindow;
    if (module_->funcs.setwindow) module_->funcs.setwindow(&npp_, &w);
    return NPERR_NO_ERROR;
  }

  void pushScriptValue(Page& page) override {
    NPObject* object = nullptr;
    NPError err = module_->funcs.getvalue ? module_->funcs.getvalue(&npp_, NPPVpluginScriptableNPObject, &object)
                                          : NPERR_GENERIC_ERROR;
    if (err != NPERR_NO_ERROR || !object) {
      page.print("[browser] the plug-in gave no scripting object (NPError " + std::to_string(err) + ")");
      page.pushHostObject(std::make_shared<InertObject>());
      return;
    }
    page.pushHostObject(std::make_shared<PluginObject>(browser_, object));
  }

 private:
  Browser* browser_;
  Module* module_;
  NPP_t npp_{};
  HWND hwnd_ = nullptr;
  bool started_ = false;
};

Module* Browser::load(const std::string& path) {
  auto [it, fresh] = modules_.try_emplace(path);
  Module& m = it->second;
  if (!fresh) return m.handle && m.initialized ? &m : nullptr;
  m.handle = LoadLibraryW(platform::utf8ToUtf16(path).c_str());
  if (!m.handle) {
    page_->print("[browser] cannot load plug-in " + path);
    return nullptr;
  }
  auto getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(GetProcAddress(m.handle, "NP_GetEntryPoints"));
  auto initialize = reinterpret_cast<NP_InitializeFunc>(GetProcAddress(m.handle, "NP_Initialize"));
  m.shutdown = reinterpret_cast<NP_ShutdownFunc>(GetProcAddress(m.handle, "NP_Shutdown"));
  if (!getEntryPoints || !initialize || !m.shutdown) {
    page_->print("[browser] " + path + " is no NPAPI plug-in");
    return nullptr;
  }
  m.funcs.size = sizeof(NPPluginFuncs);
  NPError err = getEntryPoints(&m.funcs);
  if (err == NPERR_NO_ERROR) err = initialize(&table_);
  if (err != NPERR_NO_ERROR || !m.funcs.newp || !m.funcs.destroy) {
    page_->print("[browser] plug-in " + path + " failed to start (NPError " + std::to_string(err) + ")");
    return nullptr;
  }
  m.initialized = true;
  return &m;
}

std::unique_ptr<EmbeddedElement> Browser::createElement(Page& page, const ElementInfo& info) {
  if (info.type.empty()) return nullptr;
  const PluginRegistration* reg = nullptr;
  for (const auto& p : plugins_) {
    for (const auto& t : p.mimeTypes)
      if (t == info.type) reg = &p;
    if (reg) break;
  }
  if (!reg) {
    page.print("[browser] no plug-in for " + info.type);
    return nullptr;
  }
  Module* m = load(reg->path);
  if (!m) return nullptr;
  auto instance = std::make_unique<Instance>(this, m);
  NPError err = instance->start(info.type, info);
  if (err != NPERR_NO_ERROR) {
    page.print("[browser] the plug-in refused the element (NPError " + std::to_string(err) + ")");
    return nullptr;
  }
  return instance;
}

void Browser::pageUnloaded() {
  // The engine has gone: page values held by NPObjects are released with them.
  if (window_) NPN_ReleaseObject(window_);
  window_ = nullptr;
  for (auto& [path, m] : modules_)
    if (m.initialized) m.shutdown();
  t_browser = nullptr;
  g_pageThread = 0;
  page_ = nullptr;
}

}  // namespace

PageResult runNpapiPage(const PageOptions& options) {
  Browser browser;
  return runPage(options, &browser);
}

}  // namespace hosts::npapi
