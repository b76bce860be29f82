// The NPObject bridge between the page's script and a plug-in.
#include "hosts/npapi/Bridge.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "hosts/npapi/NpRuntime.h"
#ifdef _WIN32
#include "hosts/windows/PageWork.h"
#else
#include "platform/win/process.h"
#endif

namespace hosts::npapi {

namespace {

// Atomic because pageThread() may be read from a worker thread, whereas t_bridge is thread-local
// and reads as null on every thread except the one that called attach().
std::atomic<DWORD> g_pageThread{0};  // the running page's thread, 0 when none
thread_local Bridge* t_bridge = nullptr;  // the page thread's bridge

// A page value handed to the plug-in as an NPObject.
struct ScriptObject : NPObject {
  Bridge* bridge;
  // 0 means no engine value is held yet. Page starts numbering its references at 1, so 0 is free
  // to act as the mark that scriptDeallocate tests.
  Page::ValueRef ref;
};
extern NPClass g_scriptClass;

// ---- the page's objects as NPObjects ----------------------------------------------------

ScriptObject* asScript(NPObject* o) {
  // NPObject is a plain C struct with no run-time type, so the address of the class table is the
  // type test. The static_cast is valid only after it matches.
  return o && o->_class == &g_scriptClass ? static_cast<ScriptObject*>(o) : nullptr;
}

NPObject* scriptAllocate(NPP, NPClass*) {
  auto* o = new ScriptObject;
  // The NPAPI allocate callback has no parameter for the bridge, so it comes from the
  // thread-local. Such objects must therefore be created on the page thread, between attach() and
  // detach().
  o->bridge = t_bridge;
  o->ref = 0;
  return o;
}

void scriptDeallocate(NPObject* o) {
  auto* s = static_cast<ScriptObject*>(o);
  // A plug-in can keep its reference past the end of the page. The engine value is then already
  // gone, so only the wrapper is freed. The Bridge itself must still exist, since it is reached
  // through a raw pointer.
  if (s->bridge && s->bridge->alive() && s->ref) s->bridge->page().releaseValue(s->ref);
  delete s;
}

// window.location as the plug-in reads it: the browser's own object, answered from the page's
// state, not from whatever the page's script put in its place.
struct LocationObject : NPObject {
  Bridge* bridge;
};

// Null means there is no such property, which covers integer identifiers and unknown names. A part
// that is merely empty, such as the port of an address without one, yields a pointer to an empty
// string and so still exists. The pointer refers into the page's Url, so callers copy the text
// before returning.
const std::string* locationPart(NPObject* o, NPIdentifier id) {
  auto* l = static_cast<LocationObject*>(o);
  if (!NPN_IdentifierIsString(id) || !l->bridge || !l->bridge->alive()) return nullptr;
  const Url& u = l->bridge->page().location();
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
  o->bridge = t_bridge;
  return o;
}
void locationDeallocate(NPObject* o) { delete static_cast<LocationObject*>(o); }
bool locationHasProperty(NPObject* o, NPIdentifier id) { return locationPart(o, id) != nullptr; }
bool locationGetProperty(NPObject* o, NPIdentifier id, NPVariant* result) {
  const std::string* part = locationPart(o, id);
  if (!part || !result) return false;
  // The variant's receiver frees the text with NPN_ReleaseVariantValue, so it has to come from
  // NPN_MemAlloc. The terminator is copied but not counted: "https:" takes 7 bytes and is reported
  // with length 6.
  auto* copy = static_cast<NPUTF8*>(NPN_MemAlloc(static_cast<uint32_t>(part->size() + 1)));
  std::memcpy(copy, part->c_str(), part->size() + 1);
  STRINGN_TO_NPVARIANT(copy, static_cast<uint32_t>(part->size()), *result);
  return true;
}

// Slots are positional. With the setProperty and invoke slots null, the plug-in can read the
// address parts but has no way to assign or call anything on this object.
NPClass g_locationClass = {NP_CLASS_STRUCT_VERSION, locationAllocate, locationDeallocate, nullptr, nullptr, nullptr,
                           nullptr, locationHasProperty, locationGetProperty, nullptr, nullptr, nullptr, nullptr};

// Property access runs protected: a getter or setter that throws must not unwind through the
// plug-in's frames.
duk_ret_t unsafeGet(duk_context* ctx, void*) {
  // Stack on entry is [object key], and the value replaces both. duk_safe_call, told to expect one
  // result, leaves exactly one slot either way: the value, or the error when the read threw.
  duk_get_prop(ctx, -2);
  return 1;
}
duk_ret_t unsafePut(duk_context* ctx, void*) {
  // Stack on entry is [object key value]. Nothing is returned, but the caller asks for one result,
  // so the engine fills in undefined and the caller still pops one slot.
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

// An integer identifier is pushed as a number, so 0 reaches element 0 of an array. Strings go with
// an explicit length, which keeps embedded zero bytes.
void pushKey(duk_context* ctx, NPIdentifier id) {
  auto* ident = static_cast<Identifier*>(id);
  if (ident->isString)
    duk_push_lstring(ctx, ident->text.data(), ident->text.size());
  else
    duk_push_int(ctx, ident->number);
}

// Pushes obj[id] (or leaves nothing and returns false when the read threw).
bool pushMember(Bridge* b, ScriptObject* s, NPIdentifier id) {
  duk_context* ctx = b->page().ctx();
  b->page().pushValue(s->ref);
  pushKey(ctx, id);
  if (duk_safe_call(ctx, unsafeGet, nullptr, 2, 1) != DUK_EXEC_SUCCESS) {
    // The thrown error sits where the value would be and is dropped without being reported, so a
    // failing getter looks to the plug-in like a missing member and does not fail the page.
    duk_pop(ctx);
    return false;
  }
  return true;
}

bool scriptHasMethod(NPObject* o, NPIdentifier id) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!id || !s->bridge || !s->bridge->alive()) return false;
  if (!pushMember(s->bridge, s, id)) return false;
  // The member is really read to learn its type, so a getter defined by the page runs here.
  bool is = duk_is_function(s->bridge->page().ctx(), -1);
  duk_pop(s->bridge->page().ctx());
  return is;
}

// Expects the function on the stack, followed by the this value when withThis is set, and consumes
// both whatever happens. For a method call with two arguments the stack is [function this a b],
// and the call reduces it to one result or one error.
bool callPushed(Bridge* b, bool withThis, const NPVariant* args, uint32_t count, NPVariant* result) {
  duk_context* ctx = b->page().ctx();
  for (uint32_t i = 0; i < count; ++i) b->pushVariant(args[i]);
  int rc = withThis ? duk_pcall_method(ctx, static_cast<duk_idx_t>(count)) : duk_pcall(ctx, static_cast<duk_idx_t>(count));
  if (rc != DUK_EXEC_SUCCESS) {
    // Unlike a failed property read, an error thrown by a called function counts as uncaught: it
    // is printed, it fails the page, and reportUncaught pops it.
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
  if (!id || !s->bridge || !s->bridge->alive()) return false;
  Bridge* b = s->bridge;
  duk_context* ctx = b->page().ctx();
  if (!pushMember(b, s, id)) return false;
  if (!duk_is_function(ctx, -1)) {
    duk_pop(ctx);
    return false;
  }
  // The engine wants the receiver directly above the function, so the object is pushed a second
  // time to become this.
  b->page().pushValue(s->ref);
  return callPushed(b, true, args, count, result);
}

bool scriptInvokeDefault(NPObject* o, const NPVariant* args, uint32_t count, NPVariant* result) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!s->bridge || !s->bridge->alive()) return false;
  Bridge* b = s->bridge;
  b->page().pushValue(s->ref);
  if (!duk_is_function(b->page().ctx(), -1)) {
    duk_pop(b->page().ctx());
    return false;
  }
  return callPushed(b, false, args, count, result);
}

bool scriptHasProperty(NPObject* o, NPIdentifier id) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!id || !s->bridge || !s->bridge->alive()) return false;
  duk_context* ctx = s->bridge->page().ctx();
  s->bridge->page().pushValue(s->ref);
  pushKey(ctx, id);
  // After a failed call the top slot holds the error, not a boolean, so the return code is tested
  // first. The pop below is needed in both cases.
  bool has = duk_safe_call(ctx, unsafeHas, nullptr, 2, 1) == DUK_EXEC_SUCCESS && duk_get_boolean(ctx, -1);
  duk_pop(ctx);
  return has;
}

bool scriptGetProperty(NPObject* o, NPIdentifier id, NPVariant* result) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!id || !result || !s->bridge || !s->bridge->alive()) return false;
  if (s->bridge->isWindow(o) && isName(id, "location")) {
    // Each read creates a new object, and its initial reference passes to the caller through the
    // variant.
    OBJECT_TO_NPVARIANT(NPN_CreateObject(nullptr, &g_locationClass), *result);
    return result->value.objectValue != nullptr;
  }
  if (!pushMember(s->bridge, s, id)) return false;
  // Text is copied and objects are retained during the conversion, so the result stays valid once
  // the engine value is popped.
  s->bridge->toVariant(-1, *result);
  duk_pop(s->bridge->page().ctx());
  return true;
}

bool scriptSetProperty(NPObject* o, NPIdentifier id, const NPVariant* value) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!id || !value || !s->bridge || !s->bridge->alive()) return false;
  duk_context* ctx = s->bridge->page().ctx();
  s->bridge->page().pushValue(s->ref);
  pushKey(ctx, id);
  s->bridge->pushVariant(*value);
  bool ok = duk_safe_call(ctx, unsafePut, nullptr, 3, 1) == DUK_EXEC_SUCCESS;
  duk_pop(ctx);
  return ok;
}

bool scriptRemoveProperty(NPObject* o, NPIdentifier id) {
  auto* s = static_cast<ScriptObject*>(o);
  if (!id || !s->bridge || !s->bridge->alive()) return false;
  duk_context* ctx = s->bridge->page().ctx();
  s->bridge->page().pushValue(s->ref);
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

}  // namespace

// ---- the bridge's page --------------------------------------------------------------------

void Bridge::attach(Page& page) {
  page_ = &page;
  t_bridge = this;
  g_pageThread = GetCurrentThreadId();
#ifdef _WIN32
  openPageWork();
#endif
}

void Bridge::releaseWindow() {
  // Call this before detach(): scriptDeallocate gives the engine value back only while the bridge
  // is alive. The plug-in may hold references of its own, so the object need not die here.
  if (window_) NPN_ReleaseObject(window_);
  window_ = nullptr;
}

void Bridge::detach() {
#ifdef _WIN32
  closePageWork();
#endif
  t_bridge = nullptr;
  g_pageThread = 0;
  page_ = nullptr;
}

Bridge* Bridge::current() { return t_bridge; }

DWORD Bridge::pageThread() { return g_pageThread.load(); }

// ---- conversions --------------------------------------------------------------------------

NPObject* Bridge::wrap(duk_idx_t index) {
  // The caller owns the returned reference, and the value stays on the stack. Wrapping the same
  // script object twice gives two different NPObjects, so their pointers cannot be compared for
  // identity.
  auto* o = static_cast<ScriptObject*>(NPN_CreateObject(nullptr, &g_scriptClass));
  o->bridge = this;
  o->ref = page_->retainValue(index);
  return o;
}

NPObject* Bridge::windowObject() {
  if (!alive()) return nullptr;
  if (!window_) {
    duk_push_global_object(page_->ctx());
    window_ = wrap(-1);
    duk_pop(page_->ctx());
  }
  // The bridge keeps one reference for its cache and each caller gets another: after the first
  // call the count is 2.
  return NPN_RetainObject(window_);
}

void Bridge::toVariant(duk_idx_t index, NPVariant& out) {
  duk_context* ctx = page_->ctx();
  // The object case pushes the global object while still using index. A relative -1 would then
  // mean the global object itself, and every object would look like the window.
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
      // Whole numbers in the 32-bit range go out as Int32: 3.0 becomes 3, while 2.5, 2147483648
      // and NaN stay doubles. The range is tested before the cast because casting an out-of-range
      // double is undefined. Negative zero stays a double, since an integer would lose its sign.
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
      // A plug-in object coming back from script is unwrapped, so the plug-in sees its own
      // NPObject and not a wrapper around a wrapper. For ordinary script objects hostObjectAt
      // gives null and the cast yields null too.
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
      // Undefined lands here, as do engine types with no NPVariant counterpart, such as buffers
      // and pointers.
      VOID_TO_NPVARIANT(out);
  }
}

void Bridge::pushVariant(const NPVariant& v) {
  duk_context* ctx = page_->ctx();
  // Every case pushes exactly one value, which callers rely on when they count arguments. The
  // variant remains the caller's to release.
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
        // Pushes the original script value, so an object that went out to the plug-in and came
        // back is still === to itself.
        page_->pushValue(s->ref);
      } else if (v.value.objectValue) {
        // PluginObject takes over the reference retained here and releases it in its destructor. A
        // LocationObject passed to script also takes this path, because its class is not
        // g_scriptClass.
        page_->pushHostObject(std::make_shared<PluginObject>(this, NPN_RetainObject(v.value.objectValue)));
      } else {
        duk_push_null(ctx);
      }
      break;
    default: duk_push_undefined(ctx);
  }
}

// ---- plug-in objects in script ----------------------------------------------------------

PluginObject::~PluginObject() { NPN_ReleaseObject(object_); }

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
  for (duk_idx_t i = 0; i < count; ++i) bridge_->toVariant(first + i, args[static_cast<size_t>(i)]);
  NPVariant result;
  VOID_TO_NPVARIANT(result);
  bool ok = c->invoke(object_, identifierFor(name), args.data(), static_cast<uint32_t>(count), &result);
  // The arguments belong to this call, so a plug-in that wants to keep an object must retain it
  // during invoke.
  for (auto& a : args) NPN_ReleaseVariantValue(&a);
  if (ok && page.ctx()) bridge_->pushVariant(result);
  // A failing call may still have filled the result; it is ours to free either way.
  NPN_ReleaseVariantValue(&result);
  if (!ok) {
    // The error is handed back as text and not thrown here, because the engine unwinds with
    // longjmp and would skip the destructor of args.
    error = bridge_->takeException();
    if (error.empty()) error = "Error calling method on NPObject";
  }
  return ok;
}

bool PluginObject::getProperty(Page& page, const std::string& name) {
  NPClass* c = object_->_class;
  NPIdentifier id = identifierFor(name);
  // Asking hasProperty first lets an unknown name read as undefined in script without the
  // plug-in's getter being called.
  if (!c || !c->hasProperty || !c->getProperty || !c->hasProperty(object_, id)) return false;
  NPVariant v;
  VOID_TO_NPVARIANT(v);
  bool ok = c->getProperty(object_, id, &v);
  // Pushed only on success, since a false return promises an unchanged stack. The push copies text
  // and retains objects, so the variant can be released straight after.
  if (ok) bridge_->pushVariant(v);
  NPN_ReleaseVariantValue(&v);
  return ok;
}

bool PluginObject::setProperty(Page& page, const std::string& name, duk_idx_t value) {
  NPClass* c = object_->_class;
  if (!c || !c->setProperty) return false;
  NPVariant v;
  // The conversion makes a copy or reference owned by this function, released below whether or not
  // the plug-in accepted the value. The engine's value stays on the stack.
  bridge_->toVariant(value, v);
  bool ok = c->setProperty(object_, identifierFor(name), &v);
  NPN_ReleaseVariantValue(&v);
  return ok;
}

}  // namespace hosts::npapi
