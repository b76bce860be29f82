// The Ocxgate in-process server: its module object and exported entry points.
#include <vector>

#include "ocxgate/OcxgateModule.h"
#include "ocxgate/simpleshim.h"
#ifndef _WIN32
#include "platform/com/dllexports.h"
#endif
#ifndef _WIN32
#include "platform/com/typelib.h"  // on Windows: oleauto.h
#endif
#include "platform/ole/oleidl.h"
#include "platform/ole/registrar.h"
#include "platform/win/text.h"
#include "platform/win/widestring.h"

using platform::com::ComPtr;
using platform::ole::RegistrarMode;
using platform::ole::Replacement;

#ifdef _WIN32
// oleaut32 exports these (Windows Vista and later); the toolchain's headers do not declare them.
extern "C" HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* ptlib, OLECHAR* szFullPath, OLECHAR* szHelpDir);
extern "C" HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libID, WORD wMajorVerNum, WORD wMinorVerNum, LCID lcid,
                                                   SYSKIND syskind);
#endif

namespace {

// This script is run first when registering and last when removing, around the class scripts.
constexpr UINT kAppIdScript = 101;

// The control's status bits, written into its registration as "OLEMISC" in decimal.
constexpr DWORD kSimpleShimMiscStatus = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE | OLEMISC_INSIDEOUT |
                                        OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST;
// The bits add up as 1 + 16 + 128 + 256 + 131072 = 131473. The build stops if a flag or its value
// changes, because this number ends up in the registry.
static_assert(kSimpleShimMiscStatus == 131473);

// One row per class: how to create it, the resource id of its registration script, and the
// function giving the replacements it needs besides the common ones.
struct ClassRegistration {
  platform::ole::ClassEntry entry;
  UINT script;
  std::vector<Replacement> (*own)();
};

std::vector<Replacement> noReplacements() { return {}; }
std::vector<Replacement> simpleShimReplacements() {
  return {{OLESTR("OLEMISC"), platform::utf8ToUtf16(std::to_string(kSimpleShimMiscStatus))}};
}

// In this order registration and removal visit the classes.
const ClassRegistration kClasses[] = {
    {{&CLSID_PluginHost, &platform::ole::createInstance<CPluginHost>}, 108, &noReplacements},
    {{&CLSID_SimpleShim, &platform::ole::createInstance<CSimpleShim>}, 107, &simpleShimReplacements},
};

// Built once, on the first call, from the `entry` part of kClasses, so a class added there can be
// created as well as registered. The reference stays valid because the table is static.
const std::vector<platform::ole::ClassEntry>& classTable() {
  static const std::vector<platform::ole::ClassEntry> table = [] {
    std::vector<platform::ole::ClassEntry> t;
    for (const auto& c : kClasses) t.push_back(c.entry);
    return t;
  }();
  return table;
}

std::vector<Replacement> commonReplacements(const platform::WideString& path) {
  platform::WideString quoted;
  for (WCHAR c : path) {
    quoted += c;
    if (c == OLESTR('\'')) quoted += OLESTR('\'');
  }
  return {{OLESTR("Module"), quoted}, {OLESTR("Module_Raw"), path}, {OLESTR("APPID"), platform::com::guidToString16(APPID_Ocxgate)}};
}

// Runs the thread in LOCALE_SYSTEM_DEFAULT for the body and restores its locale after.
template <class F>
HRESULT inSystemLocale(F&& body) {
  // RETURN_IF_FAILED inside a body leaves only the lambda, so the thread's locale is restored
  // after a failed step too.
  const LCID saved = GetThreadLocale();
  SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
  const HRESULT hr = platform::com::callGuarded(std::forward<F>(body));
  SetThreadLocale(saved);
  return hr;
}

}  // namespace

COcxgateModule::COcxgateModule() : ComModule(reinterpret_cast<const void*>(&DllGetClassObject)) {}

// Made on first use and shared by the exports, so the per-user choice set in DllInstall is still
// in force when registerServer or unregisterServer asks for it.
COcxgateModule& ocxgateModule() {
  static COcxgateModule module;
  return module;
}

HRESULT COcxgateModule::getClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  return ComModule::getClassObject(classTable(), rclsid, riid, ppv);
}

HRESULT COcxgateModule::registerServer() {
  return inSystemLocale([&]() -> HRESULT {
    const platform::WideString path = fileName();
    const auto common = commonReplacements(path);
    RETURN_IF_FAILED(platform::ole::runRegistrarResource(instance(), kAppIdScript, common, RegistrarMode::Register,
                                                         perUser()));
    for (const auto& c : kClasses) {
      auto values = common;
      for (auto& r : c.own()) values.push_back(std::move(r));
      RETURN_IF_FAILED(
          platform::ole::runRegistrarResource(instance(), c.script, values, RegistrarMode::Register, perUser()));
      // The class's category list is empty: nothing to register.
    }
    ComPtr<ITypeLib> lib;
    RETURN_IF_FAILED(LoadTypeLib(path.c_str(), lib.put()));
    platform::WideString file = path;
    return perUser() ? RegisterTypeLibForUser(lib.get(), file.data(), nullptr)
                     : RegisterTypeLib(lib.get(), file.data(), nullptr);
  });
}

HRESULT COcxgateModule::unregisterServer() {
  return inSystemLocale([&]() -> HRESULT {
    const platform::WideString path = fileName();
    const auto common = commonReplacements(path);
    for (const auto& c : kClasses) {
      auto values = common;
      for (auto& r : c.own()) values.push_back(std::move(r));
      RETURN_IF_FAILED(
          platform::ole::runRegistrarResource(instance(), c.script, values, RegistrarMode::Unregister, perUser()));
    }
    ComPtr<ITypeLib> lib;
    RETURN_IF_FAILED(LoadTypeLib(path.c_str(), lib.put()));
    TLIBATTR* attr = nullptr;
    RETURN_IF_FAILED(lib->GetLibAttr(&attr));
    const TLIBATTR a = *attr;
    lib->ReleaseTLibAttr(attr);
    RETURN_IF_FAILED(perUser() ? UnRegisterTypeLibForUser(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind)
                               : UnRegisterTypeLib(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind));
    return platform::ole::runRegistrarResource(instance(), kAppIdScript, common, RegistrarMode::Unregister,
                                               perUser());
  });
}

#ifdef _WIN32
// Exported by name through Ocxgate.def, with the system's own declarations of them.
#define OCXGATE_EXPORT STDAPI
#else
#define OCXGATE_EXPORT extern "C" __attribute__((visibility("default"))) HRESULT
#endif

OCXGATE_EXPORT DllCanUnloadNow() { return ocxgateModule().canUnloadNow(); }

#ifdef _WIN32
OCXGATE_EXPORT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  return ocxgateModule().getClassObject(rclsid, riid, ppv);
}
#else
OCXGATE_EXPORT DllGetClassObject(const CLSID* rclsid, const IID* riid, void** ppv) {
  if (rclsid == nullptr || riid == nullptr) return E_INVALIDARG;
  return ocxgateModule().getClassObject(*rclsid, *riid, ppv);
}
#endif

OCXGATE_EXPORT DllRegisterServer() { return ocxgateModule().registerServer(); }

OCXGATE_EXPORT DllUnregisterServer() { return ocxgateModule().unregisterServer(); }

#ifdef _WIN32
extern "C" HRESULT STDAPICALLTYPE DllInstall(BOOL bInstall, LPCWSTR pszCmdLine);
#endif

OCXGATE_EXPORT DllInstall(BOOL bInstall, const OLECHAR* pszCmdLine) {
  // Exactly "user" in any case: a longer text that starts with it does not count.
  if (pszCmdLine != nullptr && lstrcmpiW(pszCmdLine, OLESTR("user")) == 0) ocxgateModule().enablePerUser();
  if (bInstall) {
    const HRESULT hr = DllRegisterServer();
    if (FAILED(hr)) {
      DllUnregisterServer();
      return hr;
    }
    return S_OK;
  }
  return DllUnregisterServer();
}
