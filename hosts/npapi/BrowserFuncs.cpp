// The browser function table (NPNetscapeFuncs) that NP_Initialize hands to a plug-in.
#include "hosts/npapi/BrowserFuncs.h"

#include <string>

#include "hosts/npapi/Bridge.h"
#include "hosts/npapi/NpRuntime.h"
#ifdef _WIN32
#include "hosts/windows/PageWork.h"
#else
#include "platform/win/messages.h"
#endif

namespace hosts::npapi {

namespace {

// The instance is ignored: the bridge is found by the calling thread, so a call from any thread
// but the page's gets null, as does one made after the engine has gone.
Bridge* bridgeOf(NPP) {
  Bridge* b = Bridge::current();
  return b && b->alive() ? b : nullptr;
}

// The window object is the one answer that needs a live page; the others are constants. With no
// bridge the caller's pointer is still written, as null, along with the error.
NPError NPN_GetValue(NPP npp, NPNVariable variable, void* value) {
  Bridge* b = bridgeOf(npp);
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
    // Windowless drawing is denied, in keeping with Instance::start, which gives each element a
    // real window.
    case NPNVSupportsWindowless:
      *static_cast<NPBool*>(value) = 0;
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

// Settings are accepted but not stored, so the plug-in sees success and nothing else changes.
NPError NPN_SetValue(NPP npp, NPPVariable, void*) { return npp ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR; }

// The script runs through the page's own evaluate; obj must be non-null but does not otherwise
// affect the run. The result is set to void first, so the caller can release it even when this
// returns false.
bool NPN_Evaluate(NPP npp, NPObject* obj, NPString* script, NPVariant* result) {
  Bridge* b = bridgeOf(npp);
  if (result) VOID_TO_NPVARIANT(*result);
  if (!b || !obj || !script) return false;
  std::string source(script->UTF8Characters ? script->UTF8Characters : "", script->UTF8Length);
  // Passing true asks for the value to be left on the engine's stack, where toVariant reads it at
  // -1. The pop below must run whether or not the caller wanted a result, or the stack would grow
  // with each call.
  if (!b->page().evaluate(source, "plug-in script", true)) return false;
  if (result) b->toVariant(-1, *result);
  duk_pop(b->page().ctx());
  return true;
}

// This and the calls below dispatch through the object's own class table, so page objects and the
// plug-in's own objects are treated alike. A null object, class or callback counts as a plain
// failure, and a result is void unless the callback fills it.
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
// One message is kept per bridge, whichever object it was raised for: a later one replaces it, and
// takeException empties it. A null message is stored as empty text.
void NPN_SetException(NPObject*, const NPUTF8* message) {
  if (Bridge* b = Bridge::current()) b->setException(message);
}

// No streams, URL requests or drawing here.
NPError NPN_GetURL(NPP, const char*, const char*) { return NPERR_GENERIC_ERROR; }
NPError NPN_PostURL(NPP, const char*, const char*, uint32_t, const char*, NPBool) { return NPERR_GENERIC_ERROR; }
NPError NPN_RequestRead(NPStream*, NPByteRange*) { return NPERR_GENERIC_ERROR; }
NPError NPN_NewStream(NPP, NPMIMEType, const char*, NPStream**) { return NPERR_GENERIC_ERROR; }
int32_t NPN_Write(NPP, NPStream*, int32_t, void*) { return -1; }
NPError NPN_DestroyStream(NPP, NPStream*, NPReason) { return NPERR_GENERIC_ERROR; }
void NPN_Status(NPP, const char* message) {
  Bridge* b = Bridge::current();
  if (b && b->alive() && message) b->page().print(std::string("[status] ") + message);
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
  DWORD thread = Bridge::pageThread();
#ifdef _WIN32
  if (func && thread) postPageWork([func, data] { func(data); });
#else
  if (func && thread) platform::win::postWork(thread, [func, data] { func(data); });
#endif
}

}  // namespace

// Browser's constructor calls this once, before any library can be loaded, and every NP_Initialize
// gets the same table. A new function has to be assigned here to reach plug-ins; an entry left out
// stays null from the table's initialisation.
void fillBrowserFuncs(NPNetscapeFuncs& t) {
  // Plug-ins compare size with an entry's offset to learn whether the entry exists, so it must
  // cover the whole struct.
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
  // Memory crosses the boundary in both directions, so these must stay a matched pair: Instance
  // frees a plug-in's saved data, and NPN_ReleaseVariantValue frees strings, with the same
  // NPN_MemFree.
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

}  // namespace hosts::npapi
