// Dispatch through type information: a C++ class implements a dual (or dispatch-only)
// interface from its type library with one table of its methods.
//
//   struct IPluginHost : IDispatch {
//     static constexpr IID iid = ...;
//     virtual HRESULT GetWindowHandle(ULONG* pHWnd) = 0;
//     virtual HRESULT ExecuteScript(BSTR script) = 0;
//   };
//
//   class CPluginHost : public DispatchImpl<CPluginHost, IPluginHost> {
//    public:
//     static DispatchClassBase& dispatchClass() {
//       static DispatchClass<CPluginHost> c(IPluginHost::iid, registeredTypeLib(LIBID_OcxgateLib, 1, 0), {
//           {OLESTR("GetWindowHandle"), &CPluginHost::GetWindowHandle},
//           {OLESTR("ExecuteScript"), &CPluginHost::ExecuteScript}});
//       return c;
//     }
//     HRESULT QueryInterface(REFIID riid, void** ppv) override {
//       if (riid == IID_IUnknown) ...static_cast<IPluginHost*>(this)...
//       return queryDispatch(riid, ppv);
//     }
//     ...
//   };
//
// GetIDsOfNames then resolves names through the type information (letter case ignored) and
// Invoke converts the arguments to the declared types, calls the method from the table and
// returns its [out, retval] as the result. The type information is loaded on first use and
// kept; while it cannot be loaded (library not registered), GetTypeInfo, GetIDsOfNames and
// Invoke fail with the code of that load, and the next call tries again.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/win/widestring.h"

#include "platform/com/comptr.h"
#include "platform/com/typelib.h"
#include "platform/com/typelib_invoke.h"

// ptinfo->GetIDsOfNames, as OLE Automation's helper.
HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid);
// ptinfo->Invoke(_this, ...): _this is the object's interface pointer, which must answer
// IInvokeTarget (E_NOINTERFACE otherwise). Answers, as Windows does: DISP_E_MEMBERNOTFOUND
// (no member with that id callable with wFlags), DISP_E_BADPARAMCOUNT (too many arguments,
// or too few without named ones), DISP_E_PARAMNOTOPTIONAL (a required argument missing),
// DISP_E_PARAMNOTFOUND (an unknown named argument), DISP_E_TYPEMISMATCH (an argument that
// does not convert to its declared type); for the last three *puArgErr is the index in
// rgvarg of the argument at fault. A member that fails makes it DISP_E_EXCEPTION, with
// *pexcepinfo's scode the member's HRESULT and its source, description and help taken from
// the error object the member set (SetErrorInfo), if any. Otherwise the member's HRESULT.
HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                   VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr);

namespace platform::com {

using TypeLibLoader = std::function<HRESULT(ITypeLib**)>;
// LoadRegTypeLib(libid, major, minor, LCID 0).
TypeLibLoader registeredTypeLib(REFGUID libid, WORD major, WORD minor);
// LoadTypeLib(path).
TypeLibLoader typeLibFile(platform::WideString path);

namespace detail {

// How a C++ parameter type receives a converted argument.
template <class T>
struct ArgTraits;  // only the automation types below are offered

template <VARTYPE... Vts>
constexpr bool oneOf(VARTYPE vt) {
  return ((vt == Vts) || ...);
}

#define BIDHAVEN_DISPATCH_ARG(T, member, ...)                                \
  template <>                                                                \
  struct ArgTraits<T> {                                                      \
    static bool accepts(VARTYPE vt) { return oneOf<__VA_ARGS__>(vt); }       \
    static T get(VARIANT& v) { return v.member; }                            \
  }
BIDHAVEN_DISPATCH_ARG(LONG, lVal, VT_I4, VT_INT, VT_ERROR);
BIDHAVEN_DISPATCH_ARG(ULONG, ulVal, VT_UI4, VT_UINT);
BIDHAVEN_DISPATCH_ARG(SHORT, iVal, VT_I2, VT_BOOL);  // VARIANT_BOOL is a SHORT
BIDHAVEN_DISPATCH_ARG(USHORT, uiVal, VT_UI2);
BIDHAVEN_DISPATCH_ARG(BYTE, bVal, VT_UI1);
BIDHAVEN_DISPATCH_ARG(CHAR, cVal, VT_I1);
BIDHAVEN_DISPATCH_ARG(LONGLONG, llVal, VT_I8);
BIDHAVEN_DISPATCH_ARG(ULONGLONG, ullVal, VT_UI8);
BIDHAVEN_DISPATCH_ARG(FLOAT, fltVal, VT_R4);
BIDHAVEN_DISPATCH_ARG(DOUBLE, dblVal, VT_R8, VT_DATE);
BIDHAVEN_DISPATCH_ARG(CY, cyVal, VT_CY);
BIDHAVEN_DISPATCH_ARG(BSTR, bstrVal, VT_BSTR);
BIDHAVEN_DISPATCH_ARG(IDispatch*, pdispVal, VT_DISPATCH);
BIDHAVEN_DISPATCH_ARG(IUnknown*, punkVal, VT_UNKNOWN);
#undef BIDHAVEN_DISPATCH_ARG

template <>
struct ArgTraits<VARIANT> {
  static bool accepts(VARTYPE vt) { return vt == VT_VARIANT; }
  static VARIANT get(VARIANT& v) { return v; }
};

// [out] and [in, out] parameters: a pointer to the storage.
template <class T>
struct ArgTraits<T*> {
  static bool accepts(VARTYPE vt) { return (vt & VT_BYREF) && ArgTraits<T>::accepts(vt & ~VT_BYREF); }
  static T* get(VARIANT& v) { return static_cast<T*>(v.byref); }
};

template <class... A>
bool acceptsAll(const VARTYPE* vts) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (ArgTraits<A>::accepts(vts[I]) && ...);
  }(std::index_sequence_for<A...>{});
}

}  // namespace detail

// One row of a class's method table, type-erased.
struct MethodEntry {
  platform::WideString name;         // the member's name as declared, or empty
  DISPID id = DISPID_UNKNOWN;  // used when name is empty
  INVOKEKIND kind = INVOKE_FUNC;
  std::size_t arity = 0;
  bool (*accepts)(const VARTYPE* declared) = nullptr;  // do the C++ parameters fit the declaration?
  std::function<HRESULT(void* self, VARIANT* args)> call;
};

// The table, its type information and the binding of one to the other, shared by every
// object of a class. Thread-safe.
class DispatchClassBase {
 public:
  DispatchClassBase(REFIID iid, TypeLibLoader load, std::vector<MethodEntry> entries);
  ~DispatchClassBase();
  DispatchClassBase(const DispatchClassBase&) = delete;
  DispatchClassBase& operator=(const DispatchClassBase&) = delete;

  // The interface's type information (the library's entry for iid), loaded and bound to the
  // table on first success. A table that does not match the declaration (a member without a
  // method, a method without a member, a parameter type that does not fit) fails with
  // TYPE_E_ELEMENTNOTFOUND or TYPE_E_TYPEMISMATCH; failure() says which.
  HRESULT typeInfo(ComPtr<ITypeInfo>& out);
  // A name written exactly as declared is answered from the table's cache of names; any
  // other spelling goes to the type information's lookup, which ignores letter case.
  HRESULT getIDsOfNames(LPOLESTR* names, UINT cNames, DISPID* ids);
  // Calls self's method for memid/invkind with args as IInvokeTarget::InvokeMember gets them.
  HRESULT invokeMember(void* self, MEMBERID memid, INVOKEKIND invkind, VARIANT* args, UINT cArgs);
  // Why the last load or binding failed, for diagnostics.
  std::string failure() const;

 private:
  struct Bound;
  HRESULT ensureBound(const Bound*& out);
  HRESULT bind(ITypeInfo* ti, std::unique_ptr<Bound>& out, std::string& why);

  const IID iid_;
  const TypeLibLoader load_;
  const std::vector<MethodEntry> entries_;
  mutable std::mutex mutex_;
  std::unique_ptr<Bound> owned_;   // guarded by mutex_; never replaced once set
  std::atomic<const Bound*> bound_{nullptr};  // published copy of owned_
  std::string failure_;            // guarded by mutex_
};

// A row of DispatchClass<C>'s table: a member's name (or DISPID) and the method of C that
// implements it. The method takes the member's parameters as their C++ types (LONG, ULONG,
// SHORT/VARIANT_BOOL, BSTR, VARIANT, IDispatch*, ..., a pointer for [out]) and returns HRESULT.
template <class C>
struct DispatchMethod {
  template <class B, class... A>
    requires std::is_base_of_v<B, C>
  DispatchMethod(platform::WideStringView name, HRESULT (B::*fn)(A...), INVOKEKIND kind = INVOKE_FUNC)
      : entry(make(fn, kind)) {
    entry.name = name;
  }
  template <class B, class... A>
    requires std::is_base_of_v<B, C>
  DispatchMethod(DISPID id, HRESULT (B::*fn)(A...), INVOKEKIND kind = INVOKE_FUNC) : entry(make(fn, kind)) {
    entry.id = id;
  }

  MethodEntry entry;

 private:
  template <class B, class... A>
  static MethodEntry make(HRESULT (B::*fn)(A...), INVOKEKIND kind) {
    MethodEntry e;
    e.kind = kind;
    e.arity = sizeof...(A);
    e.accepts = &detail::acceptsAll<A...>;
    e.call = [fn](void* self, VARIANT* args) -> HRESULT {
      B& object = *static_cast<C*>(self);
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (object.*fn)(detail::ArgTraits<A>::get(args[I])...);
      }(std::index_sequence_for<A...>{});
    };
    return e;
  }
};

template <class C>
class DispatchClass : public DispatchClassBase {
 public:
  DispatchClass(REFIID iid, TypeLibLoader load, std::initializer_list<DispatchMethod<C>> methods)
      : DispatchClassBase(iid, std::move(load), entriesOf(methods)) {}

 private:
  static std::vector<MethodEntry> entriesOf(std::initializer_list<DispatchMethod<C>> methods) {
    std::vector<MethodEntry> out;
    for (const auto& m : methods) out.push_back(m.entry);
    return out;
  }
};

// IDispatch and IInvokeTarget for Derived, which implements Interface (derived from
// IDispatch), IUnknown's three methods, and `static DispatchClassBase& dispatchClass()`.
// Derived's QueryInterface answers IID_IUnknown with static_cast<Interface*>(this) and
// passes other IIDs to queryDispatch.
template <class Derived, class Interface>
class DispatchImpl : public Interface, public IInvokeTarget {
 public:
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    ComPtr<ITypeInfo> ti;
    RETURN_IF_FAILED(Derived::dispatchClass().typeInfo(ti));
    *ppTInfo = ti.detach();
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return Derived::dispatchClass().getIDsOfNames(rgszNames, cNames, rgDispId);
  }
  HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                 VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    ComPtr<ITypeInfo> ti;
    RETURN_IF_FAILED(Derived::dispatchClass().typeInfo(ti));
    return DispInvoke(static_cast<Interface*>(this), ti.get(), dispIdMember, wFlags, pDispParams, pVarResult,
                      pExcepInfo, puArgErr);
  }
  HRESULT InvokeMember(MEMBERID memid, INVOKEKIND invkind, VARIANT* args, UINT cArgs) override {
    return Derived::dispatchClass().invokeMember(static_cast<Derived*>(this), memid, invkind, args, cArgs);
  }

 protected:
  HRESULT queryDispatch(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IDispatch || riid == Interface::iid) {
      *ppv = static_cast<Interface*>(this);
    } else if (riid == IInvokeTarget::iid) {
      *ppv = static_cast<IInvokeTarget*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    static_cast<Interface*>(this)->AddRef();
    return S_OK;
  }
  ~DispatchImpl() = default;
};

}  // namespace platform::com
