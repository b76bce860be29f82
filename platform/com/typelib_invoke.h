// ITypeInfo::Invoke on this platform: the object side it calls (IInvokeTarget, which
// DispatchImpl in dispatch.h implements) and the call itself, made from a type's description
// (typelib_format.h); the type information of a loaded library (typelib.cpp) hands its Invoke on
// to it.
#pragma once

#include "platform/com/typelib_format.h"

// The object side of ITypeInfo::Invoke on this platform. Windows calls the member's slot in
// the object's virtual table; that cannot be done portably for an arbitrary signature, so
// the object answers this interface and calls the member itself.
//
// args holds the member's parameters in declared order (first parameter first), the
// [out, retval] one included, each already of its declared type: a by-value parameter as a
// VARIANT of that type (a VARIANT parameter as the caller's VARIANT), a pointer parameter as
// VT_BYREF | type pointing at the storage to read or fill. The member's HRESULT is returned.
struct IInvokeTarget : IUnknown {
  static constexpr IID iid = platform::com::makeGuid("{28036282-70CC-431B-BD1D-FD398FA69BA2}");
  virtual HRESULT InvokeMember(MEMBERID memid, INVOKEKIND invkind, VARIANT* args, UINT cArgs) = 0;

 protected:
  ~IInvokeTarget() = default;
};

namespace platform::com {

// ITypeInfo::Invoke of the view of `type` whose kind is `kind` (TKIND_DISPATCH for the dispatch
// view of a dual interface): finds the member, converts the arguments to its declared types and
// calls pvInstance's IInvokeTarget. Answers as DispInvoke (dispatch.h) describes.
HRESULT invokeThroughType(const tlb::Type& type, TYPEKIND kind, PVOID pvInstance, MEMBERID memid, WORD wFlags,
                          DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);

}  // namespace platform::com
