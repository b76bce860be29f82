// Registrar scripts: the registry entries of a COM server, written as text, that registration
// writes and removal deletes.
//
// Format (the classic registrar form):
//
//   HKCR
//   {
//     NoRemove CLSID
//     {
//       ForceRemove {F84BF4A5-...} = s 'SimpleShim Class'
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Apartment'
//         }
//       }
//     }
//   }
//
// - A script is a list of roots (HKCR / HKEY_CLASSES_ROOT, HKCU / HKEY_CURRENT_USER,
//   HKLM / HKEY_LOCAL_MACHINE), each with a braced list of keys.
// - Tokens are set off by white space ("{", "}" and "=" too), so a braced GUID is a name.
// - A key is a name (a bare word, or quoted with ' and '' for a quote inside), optionally
//   `= type 'data'` for its default value, optionally a braced body of subkeys and values
//   (`val name = type 'data'`). Types: s (REG_SZ), e (REG_EXPAND_SZ), m (REG_MULTI_SZ, parts
//   separated by \0), d (REG_DWORD: decimal or 0x hex), b (REG_BINARY: hex digit pairs).
// - Markers before a key name: `NoRemove` (removal leaves the key; its body is still
//   visited), `ForceRemove` (deleted with everything beneath before it is written, and
//   deleted whole on removal), `Delete` (registration deletes the key tree and writes nothing).
// - Removal deletes the values a key names and then the key itself once no subkey is left.
// - `%NAME%` is replaced by the value given for NAME, names compared without regard to case;
//   `%%` is a single '%'. An unknown name, or any other syntax error, fails the script before
//   anything is written (DISP_E_EXCEPTION, with the reason in lastRegistrarError()).
// - HKCR means HKEY_LOCAL_MACHINE\Software\Classes, or HKEY_CURRENT_USER\Software\Classes
//   for a per-user script run.
//
// A registry write that fails stops the run with HRESULT_FROM_WIN32 of its error; what was
// already written stays.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win/wintypes.h"
#include "platform/win/widestring.h"

namespace platform::ole {

struct Replacement {
  platform::WideString name;
  platform::WideString value;
};

enum class RegistrarMode { Register, Unregister };

HRESULT runRegistrarScript(platform::WideStringView script, const std::vector<Replacement>& replacements,
                           RegistrarMode mode, bool perUser);
// The same for the script held in a module's "REGISTRY" resource (UTF-8 text). A missing
// resource fails with HRESULT_FROM_WIN32 of the lookup's error.
HRESULT runRegistrarResource(HMODULE module, UINT resourceId, const std::vector<Replacement>& replacements,
                             RegistrarMode mode, bool perUser);

// Why the calling thread's last script failed to parse (empty after a success).
std::string lastRegistrarError();

}  // namespace platform::ole
