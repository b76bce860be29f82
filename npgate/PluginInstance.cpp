#include "npgate/PluginInstance.h"

#include <cstring>
#include <new>
#include <unordered_map>

#include "npgate/AllowedLocations.h"
#include "npgate/BrowserFuncs.h"
#include "npgate/ScriptableObject.h"

#ifndef CALLBACK
#define CALLBACK  // the window procedure convention: only 32-bit Windows has one
#endif

namespace npgate {

namespace {

// Live instances by id (plug-in thread only, like everything of the API).
std::unordered_map<uint64_t, CPluginInstance*>& liveInstances() {
  // Allocated once and never deleted, so no static destructor takes the table away while a late
  // `find` or instance destructor still needs it.
  static auto* table = new std::unordered_map<uint64_t, CPluginInstance*>;
  return *table;
}
// Ids start at 1, which leaves 0 free for "no instance": a ScriptableObject whose instanceId is 0
// finds nothing.
uint64_t g_nextInstanceId = 1;

// The plug-in window paints and handles nothing itself.
LRESULT CALLBACK PluginWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// `instance` is dereferenced, so the caller checks it for null first. The result can itself be
// null, for example after NPP_Destroy.
CPluginInstance* instanceOf(NPP instance) { return static_cast<CPluginInstance*>(instance->pdata); }

}  // namespace

CPluginInstance::CPluginInstance(NPP instance) : id_(g_nextInstanceId++), instance_(instance) {
  liveInstances()[id_] = this;
}

CPluginInstance::~CPluginInstance() {
  // After NPP_Destroy this is the second Detach; it finds the window and the object already null
  // and changes nothing.
  Detach();
  liveInstances().erase(id_);
}

CPluginInstance* CPluginInstance::find(uint64_t id) {
  auto it = liveInstances().find(id);
  return it == liveInstances().end() ? nullptr : it->second;
}

NPError CPluginInstance::SetWindow(NPWindow* window) {
  // Both cases report success. A null handle leaves the instance unattached, so a later call with
  // a real window can still attach it.
  if (attached_ || !window->window) return NPERR_NO_ERROR;
  HWND hwnd = static_cast<HWND>(window->window);
  LONG_PTR previous = SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PluginWindowProc));
  if (previous == 0) return NPERR_NO_ERROR;  // no such window: nothing attached
  // Recorded only after the swap worked, so Detach never puts back a procedure that was not
  // replaced.
  window_ = hwnd;
  savedWndProc_ = reinterpret_cast<WNDPROC>(previous);
  attached_ = true;
  return NPERR_NO_ERROR;
}

void CPluginInstance::Detach() {
  // Without this the window would keep calling PluginWindowProc, whose code is gone once the
  // browser unloads the library.
  if (window_ && savedWndProc_) SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(savedWndProc_));
  window_ = nullptr;
  savedWndProc_ = nullptr;
  if (scriptable_) {
    // The release may free the object at once if the page holds no reference, so instanceId has to
    // be cleared before it. `scriptable_` is emptied earlier still, so nothing reached from the
    // release finds the old pointer.
    ScriptableObject* object = scriptable_;
    scriptable_ = nullptr;
    object->instanceId = 0;  // the page may keep the object; it must not reach us any more
    NPN_ReleaseObject(object);
  }
  attached_ = false;
}

NPObject* CPluginInstance::GetScriptableObject() {
  // NPN_CreateObject returns the object with one reference, which the instance keeps until Detach.
  // The retain below adds the caller's: after the first call the count is 2, after a second call 3
  // if nobody released in between.
  if (!scriptable_) {
    scriptable_ = static_cast<ScriptableObject*>(NPN_CreateObject(instance_, &ScriptableObject::Class));
    if (!scriptable_) return nullptr;
    scriptable_->instanceId = id_;
  }
  return NPN_RetainObject(scriptable_);
}

// Walks from the window object to `location` to `href`. A step that fails returns its own error
// text in place of the address, and NPP_New puts that text through the same prefix check as an
// address.
std::string CPluginInstance::ReadPageLocation(NPP instance) {
  NPObject* windowObject = nullptr;
  if (NPN_GetValue(instance, NPNVWindowNPObject, &windowObject) != NPERR_NO_ERROR || !windowObject)
    return "ERR_WINDOWOBJECT";
  NPVariant locationVariant;
  VOID_TO_NPVARIANT(locationVariant);
  bool gotLocation = NPN_GetProperty(instance, windowObject, NPN_GetStringIdentifier("location"), &locationVariant);
  // The browser handed the window object over with a reference, which is given back here whether
  // or not the property was read.
  NPN_ReleaseObject(windowObject);
  if (!gotLocation) return "ERR_LOCATIONPROP";
  if (!NPVARIANT_IS_OBJECT(locationVariant)) {
    NPN_ReleaseVariantValue(&locationVariant);
    return "ERR_VARIANTISNOTOBJECT";
  }
  NPVariant hrefVariant;
  VOID_TO_NPVARIANT(hrefVariant);
  bool gotHref = NPN_GetProperty(instance, locationVariant.value.objectValue, NPN_GetStringIdentifier("href"),
                                 &hrefVariant);
  // Released only after `href` was read, because objectValue is borrowed from this variant.
  NPN_ReleaseVariantValue(&locationVariant);
  if (!gotHref) return "ERR_LOCATIONVALUE";
  if (!NPVARIANT_IS_STRING(hrefVariant)) {
    NPN_ReleaseVariantValue(&hrefVariant);
    return "ERR_LOCATIONVALUEISNOTSTRING";
  }
  // The characters belong to the variant and need not end in a NUL, so they are copied by their
  // stated length before the release. A null pointer gives the empty text.
  const NPString& s = hrefVariant.value.stringValue;
  std::string href(s.UTF8Characters ? s.UTF8Characters : "", s.UTF8Characters ? s.UTF8Length : 0);
  NPN_ReleaseVariantValue(&hrefVariant);
  return href;
}

// ---- the plug-in function table -----------------------------------------------------------

namespace {

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
  if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
  std::string location = CPluginInstance::ReadPageLocation(instance);
  // The check comes before the allocation: on a refused page no instance is made and `pdata` is
  // left untouched.
  if (!locationAllowed(location, loadAllowedLocationPrefixes())) return NPERR_INVALID_URL;
  auto* object = new (std::nothrow) CPluginInstance(instance);
  if (!object) return NPERR_OUT_OF_MEMORY_ERROR;
  instance->pdata = object;
  return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
  if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
  CPluginInstance* object = instanceOf(instance);
  // An element without an instance object has nothing to undo, so its destruction still succeeds.
  if (!object) return NPERR_NO_ERROR;
  object->Detach();
  delete object;
  instance->pdata = nullptr;
  return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow* window) {
  if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
  CPluginInstance* object = instanceOf(instance);
  if (!window || !object) return NPERR_GENERIC_ERROR;
  return object->SetWindow(window);
}

NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
  return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}
NPError NPP_DestroyStream(NPP instance, NPStream*, NPReason) {
  return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}
NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
  return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}
void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
void NPP_Print(NPP, NPPrint*) {}
void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

// Any amount is accepted, and dropped.
int32_t NPP_WriteReady(NPP instance, NPStream*) { return instance ? 0x0FFFFFFF : NPERR_INVALID_INSTANCE_ERROR; }
// Reporting all of `len` as consumed keeps the browser from offering the same bytes again: a block
// of 4096 returns 4096.
int32_t NPP_Write(NPP instance, NPStream*, int32_t, int32_t len, void*) {
  return instance ? len : NPERR_INVALID_INSTANCE_ERROR;
}

int16_t NPP_HandleEvent(NPP instance, void*) { return instance && instanceOf(instance) ? 1 : 0; }

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
  if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
  CPluginInstance* object = instanceOf(instance);
  if (!object || !value) return NPERR_GENERIC_ERROR;
  switch (variable) {
    case NPPVpluginNameString:
      *static_cast<const char**>(value) = "Boilerplate Plugin";
      return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
      *static_cast<const char**>(value) = "Boilerplate web plugin";
      return NPERR_NO_ERROR;
    // Declares the plug-in windowed, which makes the browser supply the native window that
    // SetWindow attaches to.
    case NPPVpluginWindowBool:
      *static_cast<NPBool*>(value) = 1;
      return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject:
      // Script gets no object before SetWindow has attached a window, nor after Detach.
      if (!object->attached()) return NPERR_GENERIC_ERROR;
      *static_cast<NPObject**>(value) = object->GetScriptableObject();
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

}  // namespace

void fillPluginFuncs(NPPluginFuncs& f) {
  f.size = sizeof(NPPluginFuncs);
  f.version = NP_VERSION;
  f.newp = NPP_New;
  f.destroy = NPP_Destroy;
  f.setwindow = NPP_SetWindow;
  f.newstream = NPP_NewStream;
  f.destroystream = NPP_DestroyStream;
  f.asfile = NPP_StreamAsFile;
  f.writeready = NPP_WriteReady;
  f.write = NPP_Write;
  f.print = NPP_Print;
  f.event = NPP_HandleEvent;
  f.urlnotify = NPP_URLNotify;
  f.javaClass = nullptr;
  f.getvalue = NPP_GetValue;
  f.setvalue = NPP_SetValue;
}

}  // namespace npgate
