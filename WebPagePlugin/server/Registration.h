// Writes and removes the helper component's registration, for the machine
// (HKLM\Software\Classes) or the current user (HKCU\Software\Classes):
//   CLSID\{C3ACCEC0-...}                 (default) Kel.Bidhaven.WebPagePlugin.BidhavenHelper
//   CLSID\{...}\InprocServer32           (default) the library's full path; ThreadingModel Both
//   CLSID\{...}\ProgId                   (default) Kel.BidhavenHelper
//   Kel.BidhavenHelper                   (default) Kel.Bidhaven.WebPagePlugin.BidhavenHelper
//   Kel.BidhavenHelper\CLSID             (default) {C3ACCEC0-...}
//   Interface\{6D8D5A25-...}             (default) _BidhavenHelper, with ProxyStubClsid,
//                                        ProxyStubClsid32 (the automation marshaller) and
//                                        TypeLib ({78F2A766-...}, Version 1.0)
//   TypeLib\{78F2A766-...}\1.0 ...       the type library's registration (RegisterTypeLib)
// The type library file is Kel.Bidhaven.WebPagePlugin.tlb beside the library unless named.
// The command-line tool: bhhelperreg register|unregister [--user] <library> [<tlb>].
#pragma once

#include <filesystem>
#include <string>

#include "platform/win/wintypes.h"

namespace Kel::Bidhaven::WebPagePlugin {

enum class RegistrationScope { Machine, CurrentUser };

inline constexpr const char* TypeLibFileName = "Kel.Bidhaven.WebPagePlugin.tlb";

// S_OK, or the failing step's HRESULT (what names the step).
HRESULT RegisterHelper(const std::filesystem::path& library, RegistrationScope scope,
                       const std::filesystem::path& typeLibrary = {}, std::string* what = nullptr);
// Removes every row above; rows already missing are fine.
HRESULT UnregisterHelper(RegistrationScope scope, std::string* what = nullptr);

}  // namespace Kel::Bidhaven::WebPagePlugin
