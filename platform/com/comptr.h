// ComPtr<T>: owns one counted reference to a COM interface.
//
//   ComPtr<IDispatch> disp;
//   RETURN_IF_FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_PPV_ARGS(disp.put())));
//   auto unk = disp.query<IUnknown>();   // empty when the object does not answer
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "platform/com/iid.h"
#include "platform/com/interfaces.h"

namespace platform::com {

// For IID_PPV_ARGS: the IID of the pointed-to interface and the pointer as void**.
template <class T>
constexpr const IID& iidOfPointee(T**) {
  return iid_of<T>();
}
template <class T>
void** ppvArgs(T** pp) {
  static_assert(std::is_base_of_v<IUnknown, T>, "IID_PPV_ARGS needs a pointer to an interface pointer");
  return reinterpret_cast<void**>(pp);
}

template <class T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes its own reference to p.
  explicit ComPtr(T* p) noexcept : p_(p) { addRef(); }
  ComPtr(const ComPtr& other) noexcept : p_(other.p_) { addRef(); }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& other) noexcept : p_(other.get()) {
    addRef();
  }
  ~ComPtr() { reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Releases the held reference (if any) and returns the slot for an out-parameter.
  T** put() noexcept {
    reset();
    return &p_;
  }
  void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

  // Takes over a reference the caller owns (no AddRef).
  void attach(T* p) noexcept {
    reset();
    p_ = p;
  }
  // Gives up the reference without releasing it.
  [[nodiscard]] T* detach() noexcept { return std::exchange(p_, nullptr); }

  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  void reset(T* p) noexcept { ComPtr(p).swap(*this); }

  void swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  // Another interface of the same object; empty when the object does not answer it.
  template <class U>
  ComPtr<U> query() const noexcept {
    ComPtr<U> out;
    if (p_ != nullptr) p_->QueryInterface(iid_of<U>(), out.put_void());
    return out;
  }
  template <class U>
  HRESULT query_to(U** out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (p_ == nullptr) return E_POINTER;
    return p_->QueryInterface(iid_of<U>(), reinterpret_cast<void**>(out));
  }
  HRESULT query_to(REFIID riid, void** out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (p_ == nullptr) return E_POINTER;
    return p_->QueryInterface(riid, out);
  }

  // Hands out a new reference (AddRef'd) to an out-parameter.
  HRESULT copy_to(T** out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = p_;
    addRef();
    return S_OK;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  void addRef() const noexcept {
    if (p_ != nullptr) p_->AddRef();
  }

  T* p_ = nullptr;
};

}  // namespace platform::com

// Ours, also on Windows: the system's form finds IIDs only through __uuidof, which our own
// interfaces (with an `iid` member) do not declare.
#ifdef IID_PPV_ARGS
#undef IID_PPV_ARGS
#endif
#define IID_PPV_ARGS(pp) ::platform::com::iidOfPointee(pp), ::platform::com::ppvArgs(pp)
