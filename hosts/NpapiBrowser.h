// A headless NPAPI browser on the shared page core: it finds plug-ins as Netscape-API
// browsers do on Windows, loads the one whose MIME type an <embed>/<object> names, and lets
// the page script it through NPRuntime.
//
// - Plug-ins: every subkey of Software\MozillaPlugins under HKEY_CURRENT_USER, then
//   HKEY_LOCAL_MACHINE, whose `Path` value names a library; the library's MIME types come
//   from the "MIMEType" text of its version resource (several separated by '|'), read
//   without loading it. The first registration of a type wins.
// - An element of a known type: the library is loaded once (dlopen), NP_GetEntryPoints and
//   NP_Initialize (with this browser's function table) run on first use; then NPP_New
//   (NP_EMBED, the element's attributes), a window of our own (platform/win) through
//   NPP_SetWindow, and the scripting object (NPPVpluginScriptableNPObject) when script first
//   reaches the element. A refused NPP_New leaves a plain element (no plug-in), as browsers do.
// - Script: plug-in objects are host objects whose methods go through hasMethod/invoke (a
//   false invoke is a script error); the page's objects reach the plug-in as NPObjects
//   (window, location, any object passed as an argument). Numbers that are whole and fit go
//   over as Int32, others as Double.
// - Unload: NPP_Destroy for every instance, the page's references released with the script
//   engine, then NP_Shutdown for every initialised library (which stays loaded).
// Browser notes (which plug-in, NPP_New refusals) are printed as "[browser] ..." lines.
//
// Inside (hosts/npapi/): Browser (the ElementHost: libraries, instances, windows) over Plugins
// (discovery), BrowserFuncs (the function table), Bridge (the NPObject bridge) and NpRuntime
// (identifiers, memory, reference counts).
#pragma once

#include "hosts/PageCore.h"
#include "hosts/npapi/Plugins.h"  // PluginRegistration, findPlugins

namespace hosts::npapi {

// Runs one page in the NPAPI browser.
PageResult runNpapiPage(const PageOptions& options);

}  // namespace hosts::npapi
