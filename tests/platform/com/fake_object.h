// A counting fake COM object for the tests: records its reference count and whether it is
// still alive, answers IUnknown and IDispatch, and offers a value property (DISPID_VALUE).
#pragma once

#include "platform/com/com.h"

namespace comtest {

class FakeObject final : public IDispatch {
 public:
  // Created with one reference, owned by the caller.
  static FakeObject* create(bool* alive = nullptr) { return new FakeObject(alive); }

  ULONG refs() const { return refs_; }
  // The value that Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET) returns (VT_EMPTY = fails).
  platform::com::UniqueVariant value;
  int invokeCalls = 0;

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) destroy(this);
    return left;
  }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
    ++invokeCalls;
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || value.vt == VT_EMPTY) return DISP_E_MEMBERNOTFOUND;
    return VariantCopy(result, &value);
  }

 private:
  explicit FakeObject(bool* alive) : alive_(alive) {
    if (alive_) *alive_ = true;
  }
  ~FakeObject() {
    if (alive_) *alive_ = false;
  }
  // Tests keep a raw pointer beside counted references and use it after a Release that leaves
  // the count above zero. With the deletion inlined into that Release, g++ at -O2 sees only
  // that the object might be gone, and warns at every later use; kept out of line, the
  // deletion is where it belongs, in the last Release.
  [[gnu::noinline]] static void destroy(FakeObject* self) { delete self; }

  ULONG refs_ = 1;
  bool* alive_;
};

// A fake that answers only IUnknown.
class PlainUnknown final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  ULONG refs = 1;
};

}  // namespace comtest
