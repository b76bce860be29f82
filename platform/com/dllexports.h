// The entry points that an in-process COM server exports (extern "C", looked up by name
// with dlsym). Class identifiers and interface identifiers pass by pointer, as in C.
#pragma once

#include "platform/com/guid.h"

#ifdef _WIN32
// The system declares the entry points (STDAPI, class and interface by reference); a module
// exports them by a .def file. The types of pointers to them, for who looks them up.
#include <olectl.h>

extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL bInstall, LPCWSTR pszCmdLine);

using DllGetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
using DllCanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
using DllRegisterServerFn = HRESULT(STDAPICALLTYPE*)();
using DllUnregisterServerFn = HRESULT(STDAPICALLTYPE*)();
using DllInstallFn = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
#else
extern "C" {
// Hands out the class object (usually an IClassFactory) of rclsid; CLASS_E_CLASSNOTAVAILABLE
// for a class the module does not serve. Required.
HRESULT DllGetClassObject(const CLSID* rclsid, const IID* riid, void** ppv);
// S_OK when no object and no server lock of the module is alive, so it may be unloaded.
HRESULT DllCanUnloadNow();
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
// bInstall TRUE installs, FALSE removes; pszCmdLine selects e.g. per-user registration.
HRESULT DllInstall(BOOL bInstall, const OLECHAR* pszCmdLine);
}

using DllGetClassObjectFn = HRESULT (*)(const CLSID*, const IID*, void**);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
using DllInstallFn = HRESULT (*)(BOOL, const OLECHAR*);
#endif  // _WIN32
