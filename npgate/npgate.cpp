// The library's exports and the browser table copy.
#include <algorithm>
#include <cstring>

#include "npgate/BrowserFuncs.h"
#include "npgate/PluginInstance.h"

// On Windows the export list is npgate.def; elsewhere the library hides all but these.
#ifdef _WIN32
#define NPGATE_EXPORT extern "C"
#else
#define NPGATE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace npgate {

namespace {
// The only module state besides the settings read per page: the browser's table. Written by
// NP_Initialize, read on the browser's plug-in thread (the API's one thread).
NPNetscapeFuncs g_browser{};
}  // namespace

NPNetscapeFuncs& browserFuncs() { return g_browser; }

}  // namespace npgate

using npgate::browserFuncs;

NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value) {
  auto f = browserFuncs().getvalue;
  return f ? f(instance, variable, value) : NPERR_GENERIC_ERROR;
}
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
  auto f = browserFuncs().getstringidentifier;
  return f ? f(name) : nullptr;
}
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier) {
  auto f = browserFuncs().utf8fromidentifier;
  return f ? f(identifier) : nullptr;
}
bool NPN_GetProperty(NPP npp, NPObject* obj, NPIdentifier name, NPVariant* result) {
  auto f = browserFuncs().getproperty;
  return f && f(npp, obj, name, result);
}
bool NPN_Evaluate(NPP npp, NPObject* obj, NPString* script, NPVariant* result) {
  auto f = browserFuncs().evaluate;
  return f && f(npp, obj, script, result);
}
void NPN_ReleaseVariantValue(NPVariant* variant) {
  if (auto f = browserFuncs().releasevariantvalue) f(variant);
}
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) {
  auto f = browserFuncs().createobject;
  return f ? f(npp, aClass) : nullptr;
}
NPObject* NPN_RetainObject(NPObject* obj) {
  auto f = browserFuncs().retainobject;
  return f ? f(obj) : obj;
}
void NPN_ReleaseObject(NPObject* obj) {
  if (auto f = browserFuncs().releaseobject) f(obj);
}
void* NPN_MemAlloc(uint32_t size) {
  auto f = browserFuncs().memalloc;
  return f ? f(size) : nullptr;
}
void NPN_MemFree(void* ptr) {
  if (auto f = browserFuncs().memfree) f(ptr);
}

// On Windows the library also switches off thread attach/detach notifications when it is
// loaded; shared objects here get none, so there is nothing to switch off.

NPGATE_EXPORT NPError NP_EXPORT_CALL NP_GetEntryPoints(NPPluginFuncs* pFuncs) {
  if (!pFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
  npgate::fillPluginFuncs(*pFuncs);
  return NPERR_NO_ERROR;
}

NPGATE_EXPORT NPError NP_EXPORT_CALL NP_Initialize(NPNetscapeFuncs* bFuncs) {
  if (!bFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
  if ((bFuncs->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  // Copy only what the browser's table holds, and nothing past NPN_SetException.
  NPNetscapeFuncs copy{};
  size_t bytes = std::min<size_t>(bFuncs->size, kNPNetscapeFuncsThroughSetException);
  std::memcpy(&copy, bFuncs, bytes);
  copy.size = bFuncs->size;
  copy.version = bFuncs->version;
  browserFuncs() = copy;
  return NPERR_NO_ERROR;
}

NPGATE_EXPORT NPError NP_EXPORT_CALL NP_Shutdown() { return NPERR_NO_ERROR; }
