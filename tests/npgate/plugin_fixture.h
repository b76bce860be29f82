// Drives the built npgate library as a browser does: a browser double (identifiers, memory,
// a window object whose location can be made to fail, a record of evaluated scripts), the
// plug-in loaded with dlopen through its exports, and the recording helper registered as
// "Kel.BidhavenHelper" in the test's private root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/npapi/npapi.h"
#include "platform/win/window.h"
#include "tests/shims/recording_helper.h"

namespace npgatetest {

enum class LocationMode { Ok, NoWindow, PropertyFails, NotObject, HrefFails, HrefNotString };

struct FakeBrowser {
  NPNetscapeFuncs table{};
  std::string href = "file:///srv/pages/tender.html";
  LocationMode mode = LocationMode::Ok;
  std::vector<std::string> evaluated;
  std::set<void*> allocations;     // NPN_MemAlloc blocks not yet freed
  NPObject* window = nullptr;      // counts start at 1 (the browser's own)
  NPObject* location = nullptr;
  int scriptableDeallocations = 0;

  static FakeBrowser& current();
  NPIdentifier id(const std::string& name);
  NPIdentifier intId(int32_t value);
};

struct Plugin {
  void* handle = nullptr;
  NP_GetEntryPointsFunc getEntryPoints = nullptr;
  NP_InitializeFunc initialize = nullptr;
  NP_ShutdownFunc shutdown = nullptr;
  NPPluginFuncs funcs{};
};

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new instance on a page at `href` (NPP_New's result in *err); null when refused.
  NPP newInstance(const std::string& href, NPError* err = nullptr);
  // A window of our own, attached through NPP_SetWindow.
  HWND attachWindow(NPP npp);
  // The scripting object (one reference for the caller).
  NPObject* scriptable(NPP npp);
  void destroy(NPP npp);
  // hasMethod then invoke, as a browser calls a method.
  bool call(NPObject* o, const std::string& method, std::vector<NPVariant> args = {}, NPVariant* result = nullptr);
  // Text the plug-in wrote to the debug output.
  std::string diagnostics();

  // What the recording helper saw; it must be loaded already.
  RecordingHelperState& helper();

  FakeBrowser& browser = FakeBrowser::current();
  Plugin plugin;
  std::vector<std::unique_ptr<NPP_t>> instances_;
};

// The plug-in's setting file in this private machine root.
std::filesystem::path settingsPath();

NPVariant str(const char* s);
NPVariant str(const std::string& s);
NPVariant i32(int32_t v);
NPVariant dbl(double v);
NPVariant boolean(bool v);
NPVariant null();
NPVariant voidValue();
std::string text(const NPVariant& v);  // a string variant's bytes

}  // namespace npgatetest
