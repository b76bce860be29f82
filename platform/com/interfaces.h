// The base COM interfaces, with their methods in Windows' virtual-table order.
//
// Each interface carries its IID as `iid`, so ComPtr::query<U>() and IID_PPV_ARGS find it.
// Destructors are protected and non-virtual: an object is destroyed by its own Release, never
// by `delete` through an interface pointer, and the table holds no destructor slot.
#pragma once

#ifdef _WIN32
#include "platform/com/windows/sdk.h"
#else

#include "platform/com/guid.h"
#include "platform/com/variant.h"

struct ITypeInfo;

struct IUnknown {
  static constexpr IID iid = IID_IUnknown;
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;

struct IDispatch : IUnknown {
  static constexpr IID iid = IID_IDispatch;
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

 protected:
  ~IDispatch() = default;
};
using LPDISPATCH = IDispatch*;

struct IClassFactory : IUnknown {
  static constexpr IID iid = IID_IClassFactory;
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL fLock) = 0;

 protected:
  ~IClassFactory() = default;
};

#endif  // _WIN32
