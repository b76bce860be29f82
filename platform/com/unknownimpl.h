// IUnknown, written once, for a class that implements COM interfaces itself:
//
//   class Enumerator final : public platform::com::UnknownImpl<IEnumOLEVERB> { ... };
//   ComPtr<Enumerator> e;
//   e.attach(new Enumerator(...));  // made with one reference, its creator's
//
// QueryInterface answers IUnknown through the first interface (so every interface of the object
// gives the same identity), each listed interface, and IDispatch when a listed interface derives
// from it (a dual or dispatch-only interface). The count is interlocked, so references may be
// taken and dropped on any thread; the last Release deletes the object.
//
// Objects of a server module that lock it while they live use server.h's ComObject instead.
#pragma once

#include <atomic>
#include <tuple>
#include <type_traits>

#include "platform/com/iid.h"
#include "platform/com/interfaces.h"

namespace platform::com {

template <class... Interfaces>
class UnknownImpl : public Interfaces... {
  static_assert(sizeof...(Interfaces) > 0, "an object implements at least one interface");
  using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      *ppv = static_cast<First*>(this);
    } else if (!(answer<Interfaces>(riid, ppv) || ...) && riid == IID_IDispatch) {
      (void)(answerDispatch<Interfaces>(ppv) || ...);
    }
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) destroy(this);
    return left;
  }

 protected:
  UnknownImpl() = default;
  virtual ~UnknownImpl() = default;
  UnknownImpl(const UnknownImpl&) = delete;
  UnknownImpl& operator=(const UnknownImpl&) = delete;

  ULONG refCount() const noexcept { return refs_.load(); }

 private:
  template <class I>
  bool answer(REFIID riid, void** ppv) {
    if (riid != iid_of<I>()) return false;
    *ppv = static_cast<I*>(this);
    return true;
  }
  template <class I>
  bool answerDispatch(void** ppv) {
    if constexpr (std::is_base_of_v<IDispatch, I>) {
      *ppv = static_cast<IDispatch*>(static_cast<I*>(this));
      return true;
    } else {
      return false;
    }
  }

  // Callers may keep a raw pointer beside counted references and use it after a Release that
  // leaves the count above zero. With the deletion inlined into that Release, g++ at -O2 sees
  // only that the object might be gone, and warns at every later use; kept out of line, the
  // deletion is where it belongs, in the last Release.
  [[gnu::noinline]] static void destroy(UnknownImpl* self) { delete self; }

  std::atomic<ULONG> refs_{1};
};

}  // namespace platform::com
