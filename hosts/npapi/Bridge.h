// The NPObject bridge between the page's script and a plug-in: page values go to the plug-in
// as NPObjects (window, location, any object passed as an argument), plug-in objects come to
// script as host objects, and values are converted both ways (whole numbers that fit as
// Int32, others as Double).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "hosts/PageCore.h"
#include "platform/npapi/npapi.h"
#include "platform/win/wintypes.h"

namespace hosts::npapi {

// One per browser; serves one page at a time, on its page thread.
class Bridge {
 public:
  // The page started: this bridge serves the page thread's plug-in calls.
  void attach(Page& page);
  // Drops the bridge's own reference to the window's NPObject (the engine has gone).
  void releaseWindow();
  // The page has gone.
  void detach();

  // The page thread's bridge, null when no page runs on this thread.
  static Bridge* current();
  // The running page's thread, 0 when none.
  static DWORD pageThread();

  bool alive() const { return page_ && page_->ctx(); }
  Page& page() { return *page_; }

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
  Page* page_ = nullptr;
  NPObject* window_ = nullptr;  // the bridge's own reference to the window's NPObject
  std::string exception_;       // from NPN_SetException, for the failing call's message
};

// A plug-in object as script sees it.
class PluginObject : public HostObject {
 public:
  PluginObject(Bridge* b, NPObject* o) : bridge_(b), object_(o) {}  // takes over one reference
  ~PluginObject() override;
  NPObject* object() const { return object_; }
  bool hasMethod(Page& page, const std::string& name) override;
  bool call(Page& page, const std::string& name, duk_idx_t first, duk_idx_t count, std::string& error) override;
  bool getProperty(Page& page, const std::string& name) override;
  bool setProperty(Page& page, const std::string& name, duk_idx_t value) override;

 private:
  Bridge* bridge_;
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

}  // namespace hosts::npapi
