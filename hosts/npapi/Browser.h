// The NPAPI browser's ElementHost: an element of a known MIME type becomes a plug-in instance
// (the library loaded and initialised on first use, NPP_New, a window, the scripting object
// when script first reaches it); unload shuts the libraries down. See hosts/NpapiBrowser.h.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hosts/PageCore.h"
#include "hosts/npapi/Bridge.h"
#include "hosts/npapi/Plugins.h"
#include "platform/npapi/npapi.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "platform/win/modules.h"
#endif

namespace hosts::npapi {

// A plug-in library, loaded once.
struct Module {
  HMODULE handle = nullptr;
  NPPluginFuncs funcs{};
  NP_ShutdownFunc shutdown = nullptr;
  bool initialized = false;
};

class Browser : public ElementHost {
 public:
  Browser();
  void pageStarting(Page& page) override { bridge_.attach(page); }
  std::unique_ptr<EmbeddedElement> createElement(Page& page, const ElementInfo& info) override;
  void pageUnloaded() override;

 private:
  Module* load(const std::string& path);

  Bridge bridge_;
  NPNetscapeFuncs table_{};
  std::vector<PluginRegistration> plugins_;
  std::map<std::string, Module> modules_;
};

}  // namespace hosts::npapi
