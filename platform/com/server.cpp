/*
 * Answers the two questions a COM server module gets: which interface an object offers, and which
 * class object makes a class. getClassObject finds the class's creator, wraps it in a ClassFactory
 * cached in the module, and lets a client's CreateInstance run that creator. Clients holding a
 * factory and LockServer calls feed the module's one lock count, which canUnloadNow reads. The
 * module must outlive its factories, because they keep a plain reference to it.
 */
#include "platform/com/server.h"

#ifndef _WIN32
#include "platform/win/modules.h"
#include "platform/win/text.h"
#endif

namespace platform::com {

HRESULT queryInterfaceTable(void* object, std::span<const InterfaceEntry> table, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // front() below needs at least one row.
  if (table.empty()) return E_NOINTERFACE;
  IUnknown* found = nullptr;
  if (riid == IID_IUnknown) {
    found = table.front().cast(object);
  } else {
    for (const auto& row : table) {
      if (row.iid() == riid) {
        found = row.cast(object);
        break;
      }
    }
  }
  if (found == nullptr) return E_NOINTERFACE;
  found->AddRef();
  *ppv = found;
  return S_OK;
}

#ifdef _WIN32
namespace {
HINSTANCE moduleOf(const void* address) {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(address), &module);
  return module;
}
}  // namespace

ComModule::ComModule(const void* addressInModule) : instance_(moduleOf(addressInModule)) {}

platform::WideString ComModule::fileName() const {
  platform::WideString path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(instance_, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut, so the buffer doubles and the call
    // is repeated: 260, 520, 1040 characters.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}
#else
ComModule::ComModule(const void* addressInModule) : instance_(platform::moduleHandleOf(addressInModule)) {}

platform::WideString ComModule::fileName() const {
  return platform::moduleFileName(instance_).u16string();
}
#endif

ComModule::~ComModule() = default;

HRESULT ComModule::getClassObject(std::span<const ClassEntry> classes, REFCLSID rclsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  const ClassEntry* entry = nullptr;
  for (const auto& row : classes) {
    // There is no break, so the last row wins if a class is listed twice.
    if (*row.clsid == rclsid) entry = &row;
  }
  if (entry == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  return callGuarded([&]() -> HRESULT {
    ComPtr<IClassFactory> factory;
    {
      // Search and insertion share one lock, so two threads asking at once get the same factory.
      // The cache goes by CLSID alone: a later call with another creator for that class still gets
      // the first factory.
      std::lock_guard lock(factoriesMutex_);
      for (const auto& [clsid, f] : factories_) {
        if (clsid == rclsid) factory = f;
      }
      if (!factory) {
        factory.attach(new ClassFactory(*this, entry->create));
        factories_.emplace_back(rclsid, factory);
      }
    }
    return factory->QueryInterface(riid, ppv);
  });
}

ULONG STDMETHODCALLTYPE ClassFactory::AddRef() {
  const ULONG now = UnknownImpl::AddRef();
  // Only the step from 1 to 2 locks, so three client references still count as one module lock.
  if (now == 2) module_.lock();
  return now;
}

ULONG STDMETHODCALLTYPE ClassFactory::Release() {
  const ULONG left = UnknownImpl::Release();
  if (left == 1) module_.unlock();  // only the module's reference is left
  return left;
}

HRESULT STDMETHODCALLTYPE ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  return callGuarded([&] { return create_(module_, riid, ppvObject); });
}

HRESULT STDMETHODCALLTYPE ClassFactory::LockServer(BOOL fLock) {
  if (fLock) {
    module_.lock();
  } else {
    // Must answer an earlier LockServer(TRUE), as live objects share this count.
    module_.unlock();
  }
  return S_OK;
}

}  // namespace platform::com
