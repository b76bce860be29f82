// A small NPAPI plug-in for the browser's own tests: its scripting object adds numbers and,
// asked `later(f)`, calls f back from a worker through NPN_PluginThreadAsyncCall, passing
// whether the call ran on the thread that asked.
#include <windows.h>

#include <thread>

#include "platform/npapi/npapi.h"

namespace {

// The browser fills this table pointer through NP_Initialize, and the functions below reach the
// browser only through it. Asking an instance for its scripting object creates a Scriptable
// through g_class, whose hasMethod and invoke then answer the page's script. A call to later hands
// a Later record from invoke to a worker and on to runLater, which frees it.
NPNetscapeFuncs* g_browser = nullptr;

struct Later {
  NPP npp;
  NPObject* callback;
  DWORD askedOn;
};

void runLater(void* data) {
  // Takes over the record and the callback reference that invoke retained; both end here, whether
  // or not the call succeeds.
  auto* later = static_cast<Later*>(data);
  NPVariant arg, result;
  BOOLEAN_TO_NPVARIANT(GetCurrentThreadId() == later->askedOn, arg);
  // The result holds a value to release only when the call succeeded.
  if (g_browser->invokeDefault(later->npp, later->callback, &arg, 1, &result)) g_browser->releasevariantvalue(&result);
  g_browser->releaseobject(later->callback);
  delete later;
}

struct Scriptable : NPObject {
  NPP npp;
};

NPObject* allocate(NPP npp, NPClass*) {
  auto* o = new Scriptable;
  o->npp = npp;
  return o;
}
// NPObject has no virtual destructor, so the delete must go through the type that allocate
// created.
void deallocate(NPObject* o) { delete static_cast<Scriptable*>(o); }

bool isMethod(NPIdentifier name, const char* want) {
  // The browser allocates this copy of the name, so it goes back through memfree. It is null for
  // an integer identifier, which then matches nothing.
  NPUTF8* text = g_browser->utf8fromidentifier(name);
  bool same = text && std::string(text) == want;
  g_browser->memfree(text);
  return same;
}

bool hasMethod(NPObject*, NPIdentifier name) { return isMethod(name, "add") || isMethod(name, "later"); }

double number(const NPVariant& v) {
  // Script numbers arrive as int32 or double; other types count as 0, so add(2, 3.5) gives 5.5.
  return NPVARIANT_IS_INT32(v) ? v.value.intValue : NPVARIANT_IS_DOUBLE(v) ? v.value.doubleValue : 0;
}

bool invoke(NPObject* self, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result) {
  if (isMethod(name, "add")) {
    double sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += number(args[i]);
    DOUBLE_TO_NPVARIANT(sum, *result);
    return true;
  }
  if (isMethod(name, "later") && count == 1 && NPVARIANT_IS_OBJECT(args[0])) {
    // The argument is the caller's reference, so the callback is retained to outlive this call.
    // The thread id is taken here, on the asking thread, for runLater to compare.
    auto* later = new Later{static_cast<Scriptable*>(self)->npp, g_browser->retainobject(args[0].value.objectValue),
                            GetCurrentThreadId()};
    std::thread([later] { g_browser->pluginthreadasynccall(later->npp, runLater, later); }).detach();
    VOID_TO_NPVARIANT(*result);
    return true;
  }
  return false;
}

NPClass g_class = {NP_CLASS_STRUCT_VERSION, allocate, deallocate, nullptr, hasMethod, invoke, nullptr, nullptr,
                   nullptr,                 nullptr,  nullptr,    nullptr, nullptr};

NPError newInstance(NPMIMEType, NPP npp, uint16_t, int16_t, char**, char**, NPSavedData*) {
  npp->pdata = nullptr;
  return NPERR_NO_ERROR;
}
NPError destroyInstance(NPP npp, NPSavedData**) {
  if (npp->pdata) g_browser->releaseobject(static_cast<NPObject*>(npp->pdata));
  return NPERR_NO_ERROR;
}
NPError setWindow(NPP, NPWindow*) { return NPERR_NO_ERROR; }
NPError getValue(NPP npp, NPPVariable variable, void* value) {
  if (variable != NPPVpluginScriptableNPObject) return NPERR_GENERIC_ERROR;
  // The object is made on first request and kept in pdata with one reference, which
  // destroyInstance releases. Each caller gets a further reference of its own.
  if (!npp->pdata) npp->pdata = g_browser->createobject(npp, &g_class);
  *static_cast<NPObject**>(value) = g_browser->retainobject(static_cast<NPObject*>(npp->pdata));
  return NPERR_NO_ERROR;
}

}  // namespace

extern "C" {

__declspec(dllexport) NPError NP_EXPORT_CALL NP_GetEntryPoints(NPPluginFuncs* funcs) {
  funcs->newp = newInstance;
  funcs->destroy = destroyInstance;
  funcs->setwindow = setWindow;
  funcs->getvalue = getValue;
  return NPERR_NO_ERROR;
}
__declspec(dllexport) NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* browser) {
  g_browser = browser;
  return NPERR_NO_ERROR;
}
__declspec(dllexport) NPError NP_EXPORT_CALL NP_Shutdown() {
  g_browser = nullptr;
  return NPERR_NO_ERROR;
}
}
