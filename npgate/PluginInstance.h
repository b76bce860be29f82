// CPluginInstance: one per embedded element on an allowed page. It keeps the browser's
// instance handle, takes over the first window the browser gives it, and hands out the
// element's scripting object (ScriptableObject). The NPP_ entry points live here too.
//
// Objects that outlive an instance (the scripting object the page still holds, the host
// object the helper component still holds) keep its id, never its address: `find(id)` gives
// null once the instance is gone, so their calls fail cleanly instead of touching freed
// memory. Everything runs on the browser's plug-in thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/npapi/npapi.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "platform/win/window.h"
#endif

namespace npgate {

struct ScriptableObject;

class CPluginInstance {
 public:
  explicit CPluginInstance(NPP instance);
  ~CPluginInstance();
  CPluginInstance(const CPluginInstance&) = delete;
  CPluginInstance& operator=(const CPluginInstance&) = delete;

  // The live instance with this id, or null.
  static CPluginInstance* find(uint64_t id);

  uint64_t id() const { return id_; }
  NPP instance() const { return instance_; }
  HWND window() const { return window_; }

  // NPP_SetWindow's work: the first window handle offered is attached (subclassed) for good.
  NPError SetWindow(NPWindow* window);
  // Puts the window procedure back and drops the instance's reference to the scripting object.
  void Detach();
  // The scripting object, made on first use; one reference added for the caller. Null when
  // the browser made none.
  NPObject* GetScriptableObject();
  bool attached() const { return attached_; }

  // The page address (UTF-8, as the browser gave it), or one of the error texts
  // "ERR_WINDOWOBJECT", "ERR_LOCATIONPROP", "ERR_VARIANTISNOTOBJECT", "ERR_LOCATIONVALUE",
  // "ERR_LOCATIONVALUEISNOTSTRING".
  static std::string ReadPageLocation(NPP instance);

 private:
  uint64_t id_;
  NPP instance_;
  HWND window_ = nullptr;
  WNDPROC savedWndProc_ = nullptr;
  bool attached_ = false;
  ScriptableObject* scriptable_ = nullptr;  // the instance's own reference
};

// Fills the plug-in function table (NP_GetEntryPoints).
void fillPluginFuncs(NPPluginFuncs& funcs);

}  // namespace npgate
