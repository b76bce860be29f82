// Identities of the Ocxgate type library OcxgateLib and the interfaces it declares.
#pragma once

#include "platform/com/com.h"

inline constexpr GUID LIBID_OcxgateLib = platform::com::makeGuid("{4042CF29-1E66-4010-A6E6-3D29AFC9CC5F}");
inline constexpr WORD kOcxgateLibMajor = 1;
inline constexpr WORD kOcxgateLibMinor = 0;
// The application identifier the module declares (its registry script 101 writes nothing).
inline constexpr GUID APPID_Ocxgate = platform::com::makeGuid("{13508810-2207-41BC-BFFC-40757BB42DB1}");

inline constexpr CLSID CLSID_SimpleShim = platform::com::makeGuid("{F84BF4A5-24D5-4CEA-8611-6F1FAA00A7EF}");
inline constexpr CLSID CLSID_PluginHost = platform::com::makeGuid("{E5CB32D4-1D4E-4520-A512-D0220BA1BD39}");

// The control's page-facing dispatch interface: dual, no members of its own.
struct ISimpleShim : IDispatch {
  static constexpr IID iid = platform::com::makeGuid("{980FE29B-FE66-476F-B07A-0F5B9E362AAE}");

 protected:
  ~ISimpleShim() = default;
};

// The host-callback interface the helper component calls (dual; dispatch identifiers 1 to 4).
struct IPluginHost : IDispatch {
  static constexpr IID iid = platform::com::makeGuid("{2F415773-D96D-4F2C-BF12-D3F3F740A743}");
  virtual HRESULT STDMETHODCALLTYPE GetWindowHandle(ULONG* pHWnd) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(BSTR bstrJavaScript) = 0;
  virtual HRESULT STDMETHODCALLTYPE RaiseEvent(BSTR bstrEventName, BSTR bstrJsonParamObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLocation(BSTR* pLocation) = 0;

 protected:
  ~IPluginHost() = default;
};
