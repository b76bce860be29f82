// Type libraries: loading (.tlb files in our own format, TYPELIB-FORMAT.md), registration
// and the ITypeLib / ITypeInfo objects that describe a library's classes and interfaces.
//
// A loaded library hands out its type information for every coclass and interface. A dual
// interface has two views, as on Windows: the library's entry is the dispatch view
// (TKIND_DISPATCH: members return their [retval] value, parameters without it) and
// GetRefTypeOfImplType(-1) gives the virtual-table view (TKIND_INTERFACE: members return
// HRESULT, every parameter listed). The standard interfaces IUnknown and IDispatch that
// interfaces derive from are described by a built-in "stdole" library, by name and IID only.
//
// ITypeInfo methods not offered: GetTypeComp, GetDllEntry, AddressOfMember, GetMops
// (E_NOTIMPL); GetVarDesc (TYPE_E_ELEMENTNOTFOUND: libraries hold no variables).
// ITypeLib::GetTypeComp: E_NOTIMPL.
//
// ITypeInfo::Invoke works on an object that answers IInvokeTarget (typelib_invoke.h), since a
// virtual-table slot cannot be called by its offset portably.
#pragma once

#include <span>
#include <string>

#include "platform/com/guid.h"
#include "platform/com/typeinfo.h"

// The system's marshallers and standard library, by the identifiers the registrations name
// (the toolchain declares them only as link-time symbols).
inline constexpr CLSID CLSID_PSOAInterface = platform::com::makeGuid("{00020424-0000-0000-C000-000000000046}");
inline constexpr CLSID CLSID_PSDispatch = platform::com::makeGuid("{00020420-0000-0000-C000-000000000046}");
inline constexpr GUID LIBID_stdole = platform::com::makeGuid("{00020430-0000-0000-C000-000000000046}");

namespace platform::com {
// The system kind under which this platform's type libraries are registered (the "win32" or
// "win64" key): a library is unregistered under the same. widl writes the build's own; ours
// on Linux are always win32.
#ifdef _WIN32
inline constexpr SYSKIND ThisPlatformSysKind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
#else
inline constexpr SYSKIND ThisPlatformSysKind = SYS_WIN32;
#endif
}  // namespace platform::com

#ifdef _WIN32
// oleaut32 exports the per-user registration calls (Windows Vista SP1 and later); the
// toolchain's oleauto.h leaves them undeclared.
extern "C" HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir);
extern "C" HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum, LCID lcid,
                                                   SYSKIND syskind);
#else
#include "platform/com/typeinfo.h"
#include "platform/com/typelib_format.h"

enum REGKIND : int32_t {
  REGKIND_DEFAULT = 0,   // here as REGKIND_NONE: loading never writes to the registry
  REGKIND_REGISTER = 1,  // register the library for the machine after loading it
  REGKIND_NONE = 2,
};


// Loads a type library: a .tlb file, or a module (shared library) file whose TYPELIB resource
// 1 holds one ("module\\N": resource N), read without running any of the module's code.
// E_INVALIDARG for a null argument; TYPE_E_CANTLOADLIBRARY when the file cannot be opened or
// the module has no such resource; TYPE_E_IOERROR when reading fails; TYPE_E_UNSUPFORMAT when
// it is not a type library of a format version we read; TYPE_E_INVDATAREAD when it is
// truncated or inconsistent.
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);

// Loads the library registered (HKEY_CLASSES_ROOT) under
// TypeLib\{libid}\<major>.<minor>\<lcid>\win64 or win32 (default value: the file's path).
// The highest registered minor version not below wVerMinor is taken; for lcid the exact
// language, then its primary language, then 0 (neutral). Version numbers and the lcid are
// written in hexadecimal, as Windows writes them. TYPE_E_LIBNOTREGISTERED when nothing
// matches; TYPE_E_REGISTRYACCESS when the registry cannot be read; else as LoadTypeLib.
HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
// The path registered for a library (same lookup as LoadRegTypeLib) as a new BSTR.
HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid, BSTR* lpbstrPathName);

// Registers ptlib, whose file is szFullPath, in the machine's classes
// (HKLM\Software\Classes); the ForUser form in the user's (HKCU\Software\Classes). Both show
// through HKEY_CLASSES_ROOT, the user's first. Writes:
//   TypeLib\{libid}\<ver>                (default) = doc string, else the library name
//   TypeLib\{libid}\<ver>\FLAGS          (default) = library flags in decimal ("0")
//   TypeLib\{libid}\<ver>\HELPDIR        (default) = szHelpDir, else the folder of szFullPath
//   TypeLib\{libid}\<ver>\<lcid>\win32   (default) = szFullPath  (win64 for a 64-bit library)
// and for every dual or OLE Automation interface:
//   Interface\{iid}                      (default) = interface name
//   Interface\{iid}\ProxyStubClsid       (default) = {00020424-0000-0000-C000-000000000046}
//   Interface\{iid}\ProxyStubClsid32     (default) = {00020424-0000-0000-C000-000000000046}
//   Interface\{iid}\TypeLib              (default) = {libid}, Version = <ver>
// <ver> is "<major>.<minor>" and <lcid> the library's LCID, both in hexadecimal.
// E_INVALIDARG for a null library or path; TYPE_E_REGISTRYACCESS when a write fails.
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
HRESULT RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir);

// Removes what registration wrote for that library version, language and system: the
// <lcid>\<win32|win64> key (and <lcid> once empty), the version key once it holds no other
// language, TypeLib\{libid} once no version is left, and the Interface keys of the library's
// dual and OLE Automation interfaces that still name this library. The interfaces are read
// from the registered file; when it is gone, the Interface keys that name this library and
// version are found by their TypeLib subkey. Keys and values that registration did not
// write are left in place. TYPE_E_REGISTRYACCESS when the library is not registered there or
// the registry cannot be changed.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
HRESULT UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum, LCID lcid, SYSKIND syskind);

namespace platform::com {

// A library from a file image in memory (a .tlb file's bytes, or a module's TYPELIB
// resource). Errors as LoadTypeLib.
HRESULT loadTypeLibFromMemory(std::span<const uint8_t> bytes, ITypeLib** pptlib);

// A library built from a model (the compiler's tests, built-in libraries). E_INVALIDARG when
// the model breaks the rules of tlb::validate.
HRESULT createTypeLib(const tlb::Library& model, ITypeLib** pptlib);

}  // namespace platform::com
#endif  // !_WIN32: on Windows the type library calls are oleaut32's
