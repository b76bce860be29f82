// Object creation from the class registry: ProgID -> CLSID -> in-process server module.
//
//   HKCR\<ProgID>\CLSID                     (default) = "{clsid}"
//   HKCR\<ProgID>\CurVer                    (default) = versioned ProgID, read when no CLSID key
//   HKCR\CLSID\{clsid}\InprocServer32       (default) = module path (REG_SZ or REG_EXPAND_SZ)
//                                           ThreadingModel = Apartment | Free | Both | Neutral
//   HKCR\CLSID\{clsid}\ProgID               (default) = ProgID
//
// A module is loaded with dlopen once per process and kept in a process-wide table until
// CoFreeUnusedLibraries finds that its DllCanUnloadNow answers S_OK. Creation needs a thread
// that called CoInitializeEx (or an uninitialised thread while some thread holds the
// multi-threaded apartment, as on Windows). Only in-process servers exist here.
#pragma once

#ifdef _WIN32
#include "platform/com/windows/sdk.h"
#else

#include <string>

#include "platform/com/guid.h"
#include "platform/com/interfaces.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

struct COSERVERINFO;  // remote activation is not offered; CoGetClassObject ignores it

// The CLSID registered for a ProgID; a version-independent ProgID without a CLSID key of its
// own answers with the CLSID of the ProgID its CurVer names. E_INVALIDARG for a null or empty ProgID or a null
// output; CO_E_CLASSSTRING when the ProgID is not registered (or its CLSID value is not a
// braced GUID, or the ProgID holds a backslash, which would name some other key, or is too
// long for a key name); REGDB_E_READREGDB when the registry cannot be read (a corrupt or
// locked hive), here and in the calls below.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// The ProgID registered under HKCR\CLSID\{clsid}\ProgID, in CoTaskMemAlloc memory.
// REGDB_E_CLASSNOTREG when there is none.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);

// The class object of rclsid from its in-process server. A thread outside every apartment:
// CO_E_NOTINITIALIZED. A context without
// CLSCTX_INPROC_SERVER, or no CLSID or InprocServer32 key: REGDB_E_CLASSNOTREG; module missing
// or not loadable: CO_E_DLLNOTFOUND; module without DllGetClassObject: CO_E_ERRORINDLL;
// otherwise what DllGetClassObject answers.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid, LPVOID* ppv);
// CoGetClassObject for IClassFactory, then IClassFactory::CreateInstance(pUnkOuter, riid).
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
// Unloads every loaded module whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

namespace platform::com {

// The ThreadingModel value of a class registration (absent: Single, the main apartment).
enum class ThreadingModel { Single, Apartment, Free, Both, Neutral };

struct InprocServer {
  std::u16string path;  // environment references already expanded
  ThreadingModel threadingModel = ThreadingModel::Single;
};

// Reads the in-process server registration of rclsid (errors as CoGetClassObject).
HRESULT findInprocServer(REFCLSID rclsid, InprocServer& out);

// How many modules the process-wide table holds (diagnostics and tests).
std::size_t loadedServerCount();

// How many loaded modules still have objects or locks: their DllCanUnloadNow does not answer
// S_OK (a module without one counts as busy). Nothing is unloaded; a program that must not
// end under a module's worker threads waits for 0 before it exits.
std::size_t busyServerCount();

}  // namespace platform::com

#endif  // _WIN32
