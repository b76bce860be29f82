// A small framework for in-process COM servers and their objects:
//
// - ComModule: one per server module; its lock count (live objects, LockServer locks) is what
//   DllCanUnloadNow answers from, and it hands out one cached class object per class.
// - ComObjectRootST: the root of an apartment-threaded object (one thread uses it, so its
//   reference count is a plain integer); it locks the module while it lives.
// - InterfaceTable: the interfaces QueryInterface answers, in order; IUnknown is the first
//   row's interface, so every interface of an object gives the same identity.
// - ComObject<T>: the most derived class, which puts IUnknown's three methods on T.
// - ClassFactory: IClassFactory with an interlocked count (class objects may be used from any
//   thread); it refuses outer objects with CLASS_E_NOAGGREGATION. While a client holds it,
//   the module is locked.
//
//   class CThing : public ComObjectRootST, public IThing {
//    public:
//     explicit CThing(ComModule& m) : ComObjectRootST(m) {}
//     static std::span<const InterfaceEntry> interfaceTable() {
//       static constexpr InterfaceEntry t[] = {interfaceEntry<CThing, IThing>()};
//       return t;
//     }
//   };
//   HRESULT hr = createInstance<CThing>(module, riid, ppv);
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/widestring.h"

#include "platform/com/com.h"
#include "platform/com/unknownimpl.h"

namespace platform::com {

// One row of an interface table: the IID, and the interface's pointer within the object.
struct InterfaceEntry {
  const IID& (*iid)();
  IUnknown* (*cast)(void* object);
};

// The row for interface I of class T; Via names the base through which T inherits I when T
// inherits I more than once (IViewObject through IViewObjectEx).
template <class T, class I, class Via = I>
constexpr InterfaceEntry interfaceEntry() {
  return InterfaceEntry{&iid_of<I>, [](void* object) -> IUnknown* {
                          return static_cast<I*>(static_cast<Via*>(static_cast<T*>(object)));
                        }};
}

// QueryInterface over a table: IID_IUnknown gives the first row's interface. The pointer
// handed out carries a new reference.
HRESULT queryInterfaceTable(void* object, std::span<const InterfaceEntry> table, REFIID riid, void** ppv);

class ComModule;

// How a class object makes an instance of its class.
using CreatorFn = HRESULT (*)(ComModule& module, REFIID riid, void** ppv);

// A row of a module's class table.
struct ClassEntry {
  const CLSID* clsid;
  CreatorFn create;
};

class ComModule {
 public:
  // addressInModule: any function or object of the server module, to find its file.
  explicit ComModule(const void* addressInModule);
  virtual ~ComModule();
  ComModule(const ComModule&) = delete;
  ComModule& operator=(const ComModule&) = delete;

  LONG lock() noexcept { return ++locks_; }
  LONG unlock() noexcept { return --locks_; }
  LONG lockCount() const noexcept { return locks_; }
  // DllCanUnloadNow: S_OK when nothing holds the module, else S_FALSE.
  HRESULT canUnloadNow() const noexcept { return locks_ == 0 ? S_OK : S_FALSE; }

  HINSTANCE instance() const noexcept { return instance_; }
  // The module file's full path.
  platform::WideString fileName() const;

  // DllGetClassObject over a class table: the class's factory, made on first request and
  // kept; CLASS_E_CLASSNOTAVAILABLE for a class the table does not list.
  HRESULT getClassObject(std::span<const ClassEntry> classes, REFCLSID rclsid, REFIID riid, void** ppv);

 private:
  std::atomic<LONG> locks_{0};
  HINSTANCE instance_ = nullptr;
  std::mutex factoriesMutex_;
  std::vector<std::pair<CLSID, ComPtr<IClassFactory>>> factories_;  // guarded by factoriesMutex_
};

// Root of an apartment-threaded object: a plain reference count, and a module lock for the
// object's life.
class ComObjectRootST {
 public:
  ComObjectRootST(const ComObjectRootST&) = delete;
  ComObjectRootST& operator=(const ComObjectRootST&) = delete;

  // Called once after construction, with one reference held; a failure destroys the object.
  virtual HRESULT finalConstruct() { return S_OK; }
  // Called when the last reference goes, before destruction.
  virtual void finalRelease() {}

  ComModule& module() const noexcept { return module_; }

 protected:
  explicit ComObjectRootST(ComModule& module) noexcept : module_(module) { module_.lock(); }
  virtual ~ComObjectRootST() { module_.unlock(); }

  ULONG internalAddRef() noexcept { return ++refs_; }
  ULONG internalRelease() noexcept { return --refs_; }

 private:
  ComModule& module_;
  ULONG refs_ = 0;  // used on the object's thread only
};

// The most derived class of every object: IUnknown's methods over T's interface table.
template <class T>
class ComObject final : public T {
 public:
  template <class... A>
  explicit ComObject(A&&... args) : T(std::forward<A>(args)...) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return queryInterfaceTable(static_cast<T*>(this), T::interfaceTable(), riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->internalAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = this->internalRelease();
    if (left == 0) {
      this->internalAddRef();  // keeps a reference taken and dropped in finalRelease harmless
      this->finalRelease();
      delete this;
    }
    return left;
  }
};

// A new object of class T (constructed from module and args) with one reference, after its
// finalConstruct succeeded.
template <class T, class... A>
HRESULT createObject(ComPtr<ComObject<T>>& out, ComModule& module, A&&... args) {
  out = nullptr;
  auto* object = new (std::nothrow) ComObject<T>(module, std::forward<A>(args)...);
  if (object == nullptr) return E_OUTOFMEMORY;
  ComPtr<ComObject<T>> held(object);  // the first reference
  const HRESULT hr = callGuarded([&] { return object->finalConstruct(); });
  if (FAILED(hr)) return hr;
  out = std::move(held);
  return S_OK;
}

// A new object of class T answering riid (the creator of a class table row).
template <class T>
HRESULT createInstance(ComModule& module, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  ComPtr<ComObject<T>> object;
  RETURN_IF_FAILED(createObject<T>(object, module));
  return object->QueryInterface(riid, ppv);
}

// The standard class object: creates instances, counts LockServer in the module.
class ClassFactory final : public UnknownImpl<IClassFactory> {
 public:
  // Made with one reference, which the module keeps for its cache.
  ClassFactory(ComModule& module, CreatorFn create) noexcept : module_(module), create_(create) {}

  // Every reference beyond the module's (a client holding the class object) locks the module.
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

 private:
  ~ClassFactory() override = default;
  ComModule& module_;
  const CreatorFn create_;
};

}  // namespace platform::com
