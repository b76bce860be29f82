// A counting fake COM object for the tests: records its reference count and whether it is
// still alive, answers IUnknown and IDispatch, and offers a value property (DISPID_VALUE).
#pragma once

#include "platform/com/com.h"
#include "platform/com/unknownimpl.h"

namespace comtest {

class FakeObject final : public platform::com::UnknownImpl<IDispatch> {
 public:
  // Created with one reference, owned by the caller.
  static FakeObject* create(bool* alive = nullptr) { return new FakeObject(alive); }

  ULONG refs() const { return refCount(); }
  // The value that Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET) returns (VT_EMPTY = fails).
  platform::com::UniqueVariant value;
  int invokeCalls = 0;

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
  ~FakeObject() override {
    if (alive_) *alive_ = false;
  }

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
