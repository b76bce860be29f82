/*
 * Answers interface queries from tables and runs the class-object side of an in-process server.
 * getClassObject finds the class's row and hands out one cached factory, whose CreateInstance
 * calls that row's creator. Factories held by clients and LockServer both feed the module's lock
 * count.
 */
#include "platform/com/server.h"

#include "platform/win/modules.h"
#include "platform/win/text.h"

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
      if (*row.iid == riid) {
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

ComModule::ComModule(const void* addressInModule) : instance_(platform::moduleHandleOf(addressInModule)) {}

ComModule::~ComModule() = default;

std::u16string ComModule::fileName() const {
  return platform::moduleFileName(instance_).u16string();
}

HRESULT ComModule::getClassObject(std::span<const ClassEntry> classes, REFCLSID rclsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  const ClassEntry* entry = nullptr;
  for (const auto& row : classes) {
    if (*row.clsid == rclsid) entry = &row;
  }
  if (entry == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  return callGuarded([&]() -> HRESULT {
    ComPtr<IClassFactory> factory;
    {
      // Held across both lookup and insertion, so two threads asking for a new class cannot each
      // cache a factory.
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

ULONG ClassFactory::AddRef() {
  const ULONG now = UnknownImpl::AddRef();
  // The cache's copy takes a new factory from 1 to 2 and locks once; a further reference, 2 to 3,
  // adds no lock, and the unlock comes when the count falls back to 1.
  if (now == 2) module_.lock();
  return now;
}

ULONG ClassFactory::Release() {
  const ULONG left = UnknownImpl::Release();
  if (left == 1) module_.unlock();  // only the module's reference is left
  return left;
}

HRESULT ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  return callGuarded([&] { return create_(module_, riid, ppvObject); });
}

HRESULT ClassFactory::LockServer(BOOL fLock) {
  if (fLock) {
    // Locks add up: two TRUE calls need two FALSE calls before the count is back where it was.
    module_.lock();
  } else {
    module_.unlock();
  }
  return S_OK;
}

}  // namespace platform::com
