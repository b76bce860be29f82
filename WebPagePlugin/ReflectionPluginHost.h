// The page's host-callback object (IPluginHost of either plug-in), called by name.
//
// Made from the 32-bit handle that PluginInit receives (platform/com object handles). The one
// counted reference lives in the global interface table, so that any thread can reach the host:
// on the page thread the call goes to the object itself, from a worker thread through a proxy
// that runs it on the page thread while the worker waits. Dispose revokes the entry (the
// reference is released on the host's own thread).
//
// Thread-safety: Acquire may run on any thread; construction and Dispose are the owner's
// business (BidhavenHelper keeps them apart from Acquire).
#pragma once

#include <cstdint>
#include <string>

#include "Entities20/Entities.h"
#include "platform/com/comptr.h"
#include "platform/com/interfaces.h"

namespace Kel::Bidhaven::WebPagePlugin {

class ReflectionPluginHost {
 public:
  // Throws HelperError when the handle names no object, the object is no IDispatch, or it
  // cannot be put into the global interface table.
  explicit ReflectionPluginHost(int32_t hostIUnknownPtr);
  ~ReflectionPluginHost();
  ReflectionPluginHost(const ReflectionPluginHost&) = delete;
  ReflectionPluginHost& operator=(const ReflectionPluginHost&) = delete;

  // A usable pointer for the calling thread (the object or a proxy); throws HelperError.
  platform::com::ComPtr<IDispatch> Acquire() const;

  // The host's methods by name; each throws HelperError when the call fails.
  static Entities::Text GetLocation(IDispatch* host);
  static void ExecuteScript(IDispatch* host, const std::string& javaScript);
  static void RaiseEvent(IDispatch* host, const std::string& eventName, const std::string& jsonParamObject);
  static uint32_t GetWindowHandle(IDispatch* host);

  // Releases the reference; later Acquire calls fail. Idempotent.
  void Dispose() noexcept;

 private:
  DWORD cookie_ = 0;  // 0 once disposed
};

}  // namespace Kel::Bidhaven::WebPagePlugin
