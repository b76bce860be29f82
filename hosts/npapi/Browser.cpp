// The NPAPI browser's ElementHost: plug-in libraries, their instances and windows.
#include "hosts/npapi/Browser.h"

#include <cstdlib>

#include "hosts/npapi/BrowserFuncs.h"
#include "hosts/npapi/NpRuntime.h"
#include "platform/win/text.h"
#ifndef _WIN32
#include "platform/win/window.h"
#endif

#ifndef CALLBACK
#define CALLBACK  // the window procedure convention: only 32-bit Windows has one
#endif

namespace hosts::npapi {

namespace {

// An export as the function type it has (FARPROC is a placeholder type).
template <typename F>
F exported(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

LRESULT CALLBACK pluginFrameProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

HWND createPluginWindow(int width, int height) {
  static const WCHAR kClass[] = OLESTR("BidhavenPluginFrame");
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = pluginFrameProc;
  wc.hInstance = reinterpret_cast<HINSTANCE>(GetModuleHandleW(nullptr));
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);  // already registered on a later page: fine
  return CreateWindowExW(0, kClass, OLESTR(""), WS_VISIBLE, 0, 0, width, height, nullptr, nullptr, wc.hInstance, nullptr);
}

// The plug-in keeps the address of npp_ for as long as the instance lives, so an Instance must not
// move or be copied; createElement holds it by unique_ptr for that reason.
class Instance : public EmbeddedElement {
 public:
  Instance(Bridge* b, Module* m) : bridge_(b), module_(m) {
    npp_.pdata = nullptr;
    npp_.ndata = this;
  }
  // NPP_Destroy runs before DestroyWindow, so the plug-in can still detach from its window. Saved
  // data is freed at once and not offered to a later instance; its memory has to come from
  // NPN_MemAlloc.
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
    // NPP_New takes mutable char pointers, so the attributes are copied. Both string vectors are
    // filled before any pointer is taken, because a later push_back could move the strings and
    // leave argn and argv dangling.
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
    // Set only after NPP_New succeeds, so the destructor never calls NPP_Destroy for an instance
    // the plug-in refused.
    started_ = true;
    // atoi reads leading digits only: "300" and "300px" both give 300, "50%" gives 50, and a
    // missing attribute gives 0.
    int width = std::atoi(info.attribute("width").c_str());
    int height = std::atoi(info.attribute("height").c_str());
    hwnd_ = createPluginWindow(width, height);
    NPWindow w{};
    w.window = reinterpret_cast<void*>(hwnd_);
    w.width = static_cast<uint32_t>(width);
    w.height = static_cast<uint32_t>(height);
    // NPRect is ordered top, left, bottom, right, so height comes before width: a 300 by 200
    // element gives {0, 0, 200, 300}.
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
    // The reference that came with NPP_GetValue passes to the PluginObject, so it is not released
    // here.
    page.pushHostObject(std::make_shared<PluginObject>(bridge_, object));
  }

 private:
  Bridge* bridge_;
  Module* module_;
  NPP_t npp_{};
  HWND hwnd_ = nullptr;
  bool started_ = false;
};

}  // namespace

Browser::Browser() : plugins_(findPlugins()) { fillBrowserFuncs(table_); }

Module* Browser::load(const std::string& path) {
  auto [it, fresh] = modules_.try_emplace(path);
  Module& m = it->second;
  if (!fresh) return m.handle && m.initialized ? &m : nullptr;
  m.handle = LoadLibraryW(platform::utf8ToUtf16(path).c_str());
  if (!m.handle) {
    bridge_.page().print("[browser] cannot load plug-in " + path);
    return nullptr;
  }
  auto getEntryPoints = exported<NP_GetEntryPointsFunc>(m.handle, "NP_GetEntryPoints");
  auto initialize = exported<NP_InitializeFunc>(m.handle, "NP_Initialize");
  m.shutdown = exported<NP_ShutdownFunc>(m.handle, "NP_Shutdown");
  if (!getEntryPoints || !initialize || !m.shutdown) {
    bridge_.page().print("[browser] " + path + " is no NPAPI plug-in");
    return nullptr;
  }
  m.funcs.size = sizeof(NPPluginFuncs);
  NPError err = getEntryPoints(&m.funcs);
  if (err == NPERR_NO_ERROR) err = initialize(&table_);
  if (err != NPERR_NO_ERROR || !m.funcs.newp || !m.funcs.destroy) {
    bridge_.page().print("[browser] plug-in " + path + " failed to start (NPError " + std::to_string(err) + ")");
    return nullptr;
  }
  m.initialized = true;
  return &m;
}

// A null result makes Document walk the element's children as fallback content. The type must
// equal a registered one exactly, and the first registration that lists it wins.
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
  auto instance = std::make_unique<Instance>(&bridge_, m);
  NPError err = instance->start(info.type, info);
  if (err != NPERR_NO_ERROR) {
    page.print("[browser] the plug-in refused the element (NPError " + std::to_string(err) + ")");
    return nullptr;
  }
  return instance;
}

void Browser::pageUnloaded() {
  // The engine has gone: page values held by NPObjects are released with them.
  bridge_.releaseWindow();
  // Instances must be destroyed before this point, since their destructors call into the library.
  // The bridge is detached last, so it is still attached while NP_Shutdown runs.
  for (auto& [path, m] : modules_)
    if (m.initialized) m.shutdown();
  bridge_.detach();
}

}  // namespace hosts::npapi
