// A headless Internet Explorer-like OLE container on the shared page core: it makes ActiveX
// controls for <object classid="clsid:{...}"> elements as that browser does and lets the page
// script them through IDispatch.
//
// - Creation: CoCreateInstance by the CLSID of the classid attribute (the class registry
//   decides which module serves it). A classid that is no "clsid:" GUID, or a class that
//   cannot be created, leaves a plain element.
// - Safety: the control must answer IObjectSafety and accept INTERFACESAFE_FOR_UNTRUSTED_CALLER
//   for IDispatch; otherwise it is embedded but script cannot reach it (its element has no
//   scripting value).
// - Embedding: the control gets a client site (also its in-place site) whose container is the
//   page's HTML document (IHTMLDocument2: parentWindow, location, URL). Controls that ask for
//   their site first (OLEMISC_SETCLIENTSITEFIRST) get it before anything else; every control is
//   then activated in place, windowed, as a child of the page's window.
// - The document's window runs IHTMLWindow2::execScript(code, "Javascript"/"JScript") in the
//   page's global scope; a script error is printed ("[browser] execScript: ...") and answered
//   with SCRIPT_E_REPORTED (0x80020101); it does not end the page. IHTMLLocation::toString
//   gives the page's full address.
// - Script: a member read resolves the name with GetIDsOfNames (a name the control does not
//   resolve reads as undefined); a call invokes it as a method with the arguments converted:
//   strings VT_BSTR, whole numbers in 32 bits VT_I4, other numbers VT_R8, booleans VT_BOOL,
//   null VT_NULL, undefined VT_EMPTY (other values are refused). Results come back as script
//   values (VT_DISPATCH as an object of the same kind). A failing HRESULT is thrown as a script
//   error whose text carries the code in hexadecimal ("... failed: 0x8007139F"), and for
//   DISP_E_EXCEPTION the exception's code and description.
// - Unload: each control is deactivated in place and closed (its window is destroyed), its
//   site taken back, then released.
// Browser notes are printed as "[browser] ..." lines.
#pragma once

#include "hosts/PageCore.h"

namespace hosts::ie {

// SCRIPT_E_REPORTED: what execScript answers for a script that failed.
constexpr int32_t kScriptErrorReported = static_cast<int32_t>(0x80020101);

// Runs one page in the container.
PageResult runIePage(const PageOptions& options);

}  // namespace hosts::ie
