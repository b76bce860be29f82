// The shim side of hosting the helper component, shared by both plug-ins (npgate, Ocxgate).
//
// One HostingState per scripting object (the control, or the NPAPI scripting object). It keeps
// the helper component reference and the host reference (the shim's CPluginHost) and runs the
// page's CreatePluginDisp(progId, jsCallbackTarget):
//   1. helper already created               -> 0x8007139F (HRESULT_FROM_WIN32(ERROR_INVALID_STATE)),
//                                              nothing changes
//   2. progId is not "Kel.BidhavenHelper"    -> E_INVALIDARG (letter case ignored); nothing made.
//                                              From here on only the constant HelperProgID is used.
//   3. the shim's factory makes the host object; it replaces (releases) any earlier host
//   4. CLSIDFromProgID + CoCreateInstance(CLSCTX_ALL, IID_IDispatch) -> their HRESULT on
//      failure; the host object stays
//   5. PluginInit(VT_I4 handle of the host object) by name -> the HRESULT of the lookup or call;
//      the helper reference stays set whatever it is.
// The handle passed to PluginInit is the host object's 32-bit object handle
// (platform::com::ObjectHandles): registered when the host object is stored here, unregistered
// when this state releases it. The helper takes its own reference during PluginInit.
//
// Usage, in a shim's scripting object:
//   HostingState hosting_;
//   HRESULT hr = hosting_.CreatePluginDisp(progId, [&] { return makeHost(jsCallbackTarget); });
//   hosting_.Helper()   -> IDispatch* of the helper for forwarding page calls (null before)
//   hosting_.PluginTerm(); hosting_.ReleaseHelper();       // ActiveX teardown
//   hosting_.ReleaseHost(); hosting_.ReleaseHelper();      // NPAPI teardown (no PluginTerm)
//
// Threads: the page thread only (no locks), as both shims call it. COM must be initialised on
// that thread (a single-threaded apartment) before CreatePluginDisp.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/com/comptr.h"
#include "platform/com/interfaces.h"
#include "platform/win/wintypes.h"
#include "platform/win/widestring.h"

namespace Kel::Bidhaven::PluginHosting {

// The helper component's ProgID, the only one CreatePluginDisp accepts.
inline constexpr platform::WideStringView HelperProgID = OLESTR("Kel.BidhavenHelper");
// What CreatePluginDisp answers once the helper exists.
inline constexpr HRESULT E_HELPER_ALREADY_CREATED = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);  // 0x8007139F
// The page-facing name each shim answers itself, and its reserved DISPID.
inline constexpr platform::WideStringView CreatePluginDispName = OLESTR("CreatePluginDisp");
inline constexpr DISPID DISPID_CreatePluginDisp = 150707;

class HostingState {
 public:
  // Makes the shim's host object (CPluginHost); the returned pointer holds the first reference.
  // Null (or an exception) fails CreatePluginDisp with E_OUTOFMEMORY.
  using HostFactory = std::function<platform::com::ComPtr<IDispatch>()>;

  HostingState() = default;
  ~HostingState();
  HostingState(const HostingState&) = delete;
  HostingState& operator=(const HostingState&) = delete;

  // Steps 1 to 5 above.
  HRESULT CreatePluginDisp(platform::WideStringView progId, const HostFactory& createHost);

  // Invokes PluginTerm by name (no arguments, no result); S_OK without a helper. The caller
  // may ignore the result, as the shims do.
  HRESULT PluginTerm();

  IDispatch* Helper() const noexcept { return helper_.get(); }
  IDispatch* Host() const noexcept { return host_.get(); }
  // The handle handed to PluginInit (0 without a host object).
  int32_t HostHandle() const noexcept { return hostHandle_; }

  void ReleaseHelper() noexcept;
  void ReleaseHost() noexcept;  // also forgets the handle

 private:
  platform::com::ComPtr<IDispatch> helper_;
  platform::com::ComPtr<IDispatch> host_;
  int32_t hostHandle_ = 0;
};

}  // namespace Kel::Bidhaven::PluginHosting
