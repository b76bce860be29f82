#include "platform/com/creation.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/comptr.h"
#include "platform/com/dllexports.h"
#include "platform/com/result.h"
#include "platform/com/text.h"
#include "platform/registry/registry.h"

using platform::com::InprocServer;
using platform::com::ThreadingModel;

namespace {

// ---- registry reading ----

// Reads a string value (REG_SZ or REG_EXPAND_SZ) of HKCR\subKey. ERROR_FILE_NOT_FOUND when
// the key or the value is missing, ERROR_INVALID_DATA when the value is not a string.
LSTATUS readClassesString(const std::u16string& subKey, const char16_t* valueName, std::u16string& out,
                          DWORD* typeOut = nullptr) {
  platform::registry::UniqueHKey key;
  LSTATUS st = RegOpenKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_QUERY_VALUE, key.put());
  if (st != ERROR_SUCCESS) return st;
  for (;;) {
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    st = RegQueryValueExW(key.get(), valueName, nullptr, &type, nullptr, &bytes);
    if (st != ERROR_SUCCESS) return st;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    std::u16string buf((bytes + 1) / sizeof(char16_t), u'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(char16_t));
    st = RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (st == ERROR_MORE_DATA) continue;  // changed between the two reads
    if (st != ERROR_SUCCESS) return st;
    buf.resize(got / sizeof(char16_t));
    while (!buf.empty() && buf.back() == u'\0') buf.pop_back();
    out = std::move(buf);
    if (typeOut) *typeOut = type;
    return ERROR_SUCCESS;
  }
}

// %NAME% replaced by the environment variable's value; undefined names stay as written.
std::u16string expandEnvironment(const std::u16string& s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t open = s.find(u'%', i);
    const std::size_t close = open == std::u16string::npos ? open : s.find(u'%', open + 1);
    if (close == std::u16string::npos) {
      out.append(s, i);
      break;
    }
    out.append(s, i, open - i);
    const std::string name = platform::com::toUtf8(std::u16string_view(s).substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out += platform::com::toUtf16(value);
      i = close + 1;
    } else {
      out.append(s, open, close - open);  // keep "%NAME", the closing % may open the next one
      i = close;
    }
  }
  return out;
}

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

ThreadingModel parseThreadingModel(std::u16string_view v) {
  if (equalsIgnoringCase(v, u"Apartment")) return ThreadingModel::Apartment;
  if (equalsIgnoringCase(v, u"Free")) return ThreadingModel::Free;
  if (equalsIgnoringCase(v, u"Both")) return ThreadingModel::Both;
  if (equalsIgnoringCase(v, u"Neutral")) return ThreadingModel::Neutral;
  return ThreadingModel::Single;
}

// ---- the process-wide table of loaded modules ----

// An entry of g_modules; every field is guarded by g_modulesLock.
struct LoadedModule {
  void* handle = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;  // optional: without it the module stays
  // Threading models of the classes created from this module, by CLSID string (kept for
  // the apartment work that needs them).
  std::map<std::string, ThreadingModel> classes;
  // Calls into DllGetClassObject in progress, and how many times the module was handed out.
  // CoFreeUnusedLibraries unloads only when neither moved while it asked DllCanUnloadNow.
  int callsInProgress = 0;
  unsigned long long handedOut = 0;
};

std::mutex g_modulesLock;
// Keyed by the module path as registered (after expansion). Guarded by g_modulesLock.
std::map<std::string, LoadedModule> g_modules;

struct ModuleUse {
  std::string path;
  DllGetClassObjectFn getClassObject = nullptr;
};

// Finds or loads the module and marks one call in progress (ended by endCall).
HRESULT beginCall(const std::string& path, const std::string& clsid, ThreadingModel model, ModuleUse& use) {
  use.path = path;
  {
    std::lock_guard lock(g_modulesLock);
    auto it = g_modules.find(path);
    if (it != g_modules.end()) {
      ++it->second.callsInProgress;
      ++it->second.handedOut;
      it->second.classes[clsid] = model;
      use.getClassObject = it->second.getClassObject;
      return S_OK;
    }
  }
  // dlopen runs the module's constructors, which may create objects themselves: never
  // under the lock.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return CO_E_DLLNOTFOUND;
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
  if (getClassObject == nullptr) {
    dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  std::lock_guard lock(g_modulesLock);
  auto [it, inserted] = g_modules.try_emplace(path);
  LoadedModule& m = it->second;
  if (inserted) {
    m.handle = handle;
    m.getClassObject = getClassObject;
    m.canUnloadNow = canUnloadNow;
  } else {
    // Another thread loaded it meanwhile; ours is a second reference to the same library,
    // so this dlclose only drops a count and runs none of the module's code.
    dlclose(handle);
  }
  ++m.callsInProgress;
  ++m.handedOut;
  m.classes[clsid] = model;
  use.getClassObject = m.getClassObject;
  return S_OK;
}

void endCall(const ModuleUse& use) {
  std::lock_guard lock(g_modulesLock);
  auto it = g_modules.find(use.path);
  if (it != g_modules.end()) --it->second.callsInProgress;
}

}  // namespace

namespace platform::com {

HRESULT findInprocServer(REFCLSID rclsid, InprocServer& out) {
  const std::u16string key = u"CLSID\\" + guidToString16(rclsid) + u"\\InprocServer32";
  std::u16string path;
  DWORD type = REG_NONE;
  const LSTATUS st = readClassesString(key, nullptr, path, &type);
  if (st == ERROR_FILE_NOT_FOUND || (st == ERROR_SUCCESS && path.empty())) return REGDB_E_CLASSNOTREG;
  if (st != ERROR_SUCCESS) return REGDB_E_READREGDB;
  out.path = type == REG_EXPAND_SZ ? expandEnvironment(path) : path;
  std::u16string model;
  out.threadingModel = readClassesString(key, u"ThreadingModel", model) == ERROR_SUCCESS
                           ? parseThreadingModel(model)
                           : ThreadingModel::Single;
  return S_OK;
}

std::size_t loadedServerCount() {
  std::lock_guard lock(g_modulesLock);
  return g_modules.size();
}

std::size_t busyServerCount() {
  std::vector<DllCanUnloadNowFn> asks;
  {
    std::lock_guard lock(g_modulesLock);
    for (const auto& [path, m] : g_modules) asks.push_back(m.canUnloadNow);
  }
  std::size_t busy = 0;
  // Asked outside the lock, as CoFreeUnusedLibraries does.
  for (auto ask : asks)
    if (ask == nullptr || platform::com::callGuarded(ask) != S_OK) ++busy;
  return busy;
}

}  // namespace platform::com

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
  if (lpszProgID == nullptr || lpszProgID[0] == 0 || lpclsid == nullptr) return E_INVALIDARG;
  *lpclsid = CLSID_NULL;
  const std::u16string progId(lpszProgID);
  // A ProgID is one key name; a backslash would reach into some other key's subtree.
  if (progId.find(u'\\') != std::u16string::npos) return CO_E_CLASSSTRING;
  // Not registered, not a string, or a name no key can have (too long): not a class string.
  auto missing = [](LSTATUS st) {
    return st == ERROR_FILE_NOT_FOUND || st == ERROR_INVALID_DATA || st == ERROR_INVALID_PARAMETER;
  };
  std::u16string clsid;
  LSTATUS st = readClassesString(progId + u"\\CLSID", nullptr, clsid);
  if (missing(st)) {
    // A version-independent ProgID may name only its current version's ProgID (CurVer),
    // whose CLSID then answers. One step: a CurVer names a versioned ProgID.
    std::u16string current;
    st = readClassesString(progId + u"\\CurVer", nullptr, current);
    if (missing(st) || (st == ERROR_SUCCESS && (current.empty() || current.find(u'\\') != std::u16string::npos))) {
      return CO_E_CLASSSTRING;
    }
    if (st == ERROR_SUCCESS) st = readClassesString(current + u"\\CLSID", nullptr, clsid);
    if (missing(st)) return CO_E_CLASSSTRING;
  }
  if (st != ERROR_SUCCESS) return REGDB_E_READREGDB;
  return CLSIDFromString(clsid.c_str(), lpclsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (lplpszProgID == nullptr) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  std::u16string progId;
  const LSTATUS st = readClassesString(u"CLSID\\" + platform::com::guidToString16(clsid) + u"\\ProgID", nullptr, progId);
  if (st == ERROR_FILE_NOT_FOUND || st == ERROR_INVALID_DATA || (st == ERROR_SUCCESS && progId.empty())) {
    return REGDB_E_CLASSNOTREG;
  }
  if (st != ERROR_SUCCESS) return REGDB_E_READREGDB;
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((progId.size() + 1) * sizeof(OLECHAR)));
  if (out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(out, progId.c_str(), (progId.size() + 1) * sizeof(OLECHAR));
  *lplpszProgID = out;
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* /*pServerInfo*/, REFIID riid,
                         LPVOID* ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  return platform::com::callGuarded([&]() -> HRESULT {
    // As on Windows, only a thread in an apartment creates objects (an uninitialised thread
    // counts as one of the multi-threaded apartment while some thread holds it).
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    if (FAILED(CoGetApartmentType(&type, &qualifier))) return CO_E_NOTINITIALIZED;
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    InprocServer server;
    RETURN_IF_FAILED(platform::com::findInprocServer(rclsid, server));
    ModuleUse use;
    RETURN_IF_FAILED(beginCall(platform::com::toUtf8(server.path), platform::com::guidToString(rclsid),
                               server.threadingModel, use));
    // The module's own code; a C++ exception from it must not unwind through our caller.
    const HRESULT hr = platform::com::callGuarded([&] { return use.getClassObject(&rclsid, &riid, ppv); });
    endCall(use);
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
  });
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  platform::com::ComPtr<IClassFactory> factory;
  RETURN_IF_FAILED(CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, factory.put_void()));
  if (!factory) return E_NOINTERFACE;
  const HRESULT hr = platform::com::callGuarded([&] { return factory->CreateInstance(pUnkOuter, riid, ppv); });
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

void CoFreeUnusedLibraries() {
  // One caller at a time: no module is unloaded by another caller between being listed and
  // being asked here.
  static std::mutex unloading;
  std::lock_guard one(unloading);
  struct Candidate {
    std::string path;
    DllCanUnloadNowFn canUnloadNow;
    unsigned long long handedOut;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(g_modulesLock);
    for (const auto& [path, m] : g_modules) {
      if (m.canUnloadNow != nullptr) candidates.push_back({path, m.canUnloadNow, m.handedOut});
    }
  }
  // Asked outside the lock: the module may call back into COM from here. A module whose last
  // object was just released says it can go while that Release may still be returning
  // through its code, so it is asked twice, a moment apart (Windows waits before unloading
  // for the same reason), and unloaded only if it was not handed out in between.
  auto unloadable = [](const Candidate& c) { return platform::com::callGuarded(c.canUnloadNow) == S_OK; };
  std::erase_if(candidates, [&](const Candidate& c) { return !unloadable(c); });
  if (candidates.empty()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const Candidate& c : candidates) {
    if (!unloadable(c)) continue;
    void* handle = nullptr;
    {
      std::lock_guard lock(g_modulesLock);
      auto it = g_modules.find(c.path);
      // Handed out again since we asked (or being called right now): its answer is stale.
      if (it == g_modules.end() || it->second.handedOut != c.handedOut || it->second.callsInProgress != 0) continue;
      handle = it->second.handle;
      g_modules.erase(it);
    }
    dlclose(handle);
  }
}
