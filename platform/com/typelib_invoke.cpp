// ITypeInfo::Invoke: a dispatch call made through a type's description, converting the
// arguments to the member's declared types and calling the object's IInvokeTarget.
#include "platform/com/typelib_invoke.h"

#include <cstddef>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"

using platform::com::ComPtr;

namespace {

// The arguments of one call, converted to the member's declared types, with the storage
// the converted values and the [retval] live in until the call returns.
class CallFrame {
 public:
  explicit CallFrame(std::size_t n) : args_(n), owned_(n, false) {
    for (auto& a : args_) VariantInit(&a);
    VariantInit(&result_);
    VariantInit(&resultVariant_);
  }
  ~CallFrame() {
    for (std::size_t i = 0; i < args_.size(); ++i) {
      if (owned_[i]) VariantClear(&args_[i]);
    }
    clearResult();
  }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  VARIANT* args() { return args_.data(); }
  VARIANT& arg(std::size_t i) { return args_[i]; }
  void own(std::size_t i) { owned_[i] = true; }

  // The [retval] slot: a pointer of the declared type into our own storage.
  void bindResult(std::size_t i, VARTYPE base) {
    resultType_ = base;
    args_[i].vt = VT_BYREF | base;
    args_[i].byref = base == VT_VARIANT ? static_cast<void*>(&resultVariant_) : static_cast<void*>(&result_.llVal);
  }
  // Hands the value the member wrote to out (or frees it when the caller wants none).
  void takeResult(VARIANT* out) {
    VARIANT value;
    VariantInit(&value);
    if (resultType_ == VT_VARIANT) {
      value = resultVariant_;
      VariantInit(&resultVariant_);
    } else if (resultType_ != VT_EMPTY) {
      value = result_;
      value.vt = resultType_;
      VariantInit(&result_);
    }
    resultType_ = VT_EMPTY;
    if (out != nullptr) {
      *out = value;
    } else {
      VariantClear(&value);
    }
  }

 private:
  // A member that failed may still have written an [out] value; COM says it must not, but
  // a BSTR or reference it left there is freed rather than lost.
  void clearResult() {
    if (resultType_ == VT_VARIANT) {
      VariantClear(&resultVariant_);
    } else if (resultType_ != VT_EMPTY) {
      result_.vt = resultType_;
      VariantClear(&result_);
    }
  }

  std::vector<VARIANT> args_;
  std::vector<bool> owned_;
  VARIANT result_;
  VARIANT resultVariant_;
  VARTYPE resultType_ = VT_EMPTY;
};

bool isMissing(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

// What a dispatch caller learns of a member that failed with hr: the code, and the source,
// description and help the member left in the thread's error object, if it left one.
void fillException(HRESULT hr, EXCEPINFO& e) {
  e = EXCEPINFO{};
  e.scode = hr;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return;
  info->GetSource(&e.bstrSource);
  info->GetDescription(&e.bstrDescription);
  info->GetHelpFile(&e.bstrHelpFile);
  info->GetHelpContext(&e.dwHelpContext);
}

}  // namespace

namespace platform::com {

HRESULT invokeThroughType(const tlb::Type& type, TYPEKIND kind, PVOID pvInstance, MEMBERID memid, WORD wFlags,
                          DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (pvInstance == nullptr || pDispParams == nullptr) return E_INVALIDARG;
  const DISPPARAMS& dp = *pDispParams;
  if ((dp.cArgs > 0 && dp.rgvarg == nullptr) || dp.cNamedArgs > dp.cArgs ||
      (dp.cNamedArgs > 0 && dp.rgdispidNamedArgs == nullptr)) {
    return E_INVALIDARG;
  }
  if (kind == TKIND_COCLASS) return TYPE_E_WRONGTYPEKIND;
  auto argError = [&](HRESULT hr, UINT rgIndex) {
    if (puArgErr != nullptr) *puArgErr = rgIndex;
    return hr;
  };

  // The member: the id, and a kind the call allows (INVOKEKIND's bits are DISPATCH_*'s).
  const tlb::Function* f = nullptr;
  for (const auto& g : type.functions) {
    if (g.memid == memid && (static_cast<WORD>(g.invkind) & wFlags) != 0) {
      f = &g;
      break;
    }
  }
  if (f == nullptr) return DISP_E_MEMBERNOTFOUND;
  ComPtr<IInvokeTarget> target;
  const HRESULT qi =
      static_cast<IUnknown*>(pvInstance)->QueryInterface(IInvokeTarget::iid, target.put_void());
  if (FAILED(qi) || !target) return E_NOINTERFACE;

  const bool hasRetval = !f->params.empty() && (f->params.back().flags & PARAMFLAG_FRETVAL);
  const std::size_t inCount = f->params.size() - (hasRetval ? 1 : 0);
  if (dp.cArgs > inCount) return DISP_E_BADPARAMCOUNT;

  // Where each parameter's argument sits in rgvarg (which holds the last argument first;
  // named arguments come first, in the order of rgdispidNamedArgs).
  constexpr UINT kNone = static_cast<UINT>(-1);
  std::vector<UINT> source(inCount, kNone);
  const UINT positional = dp.cArgs - dp.cNamedArgs;
  for (UINT i = 0; i < positional; ++i) source[i] = dp.cArgs - 1 - i;
  const bool put = f->invkind == INVOKE_PROPERTYPUT || f->invkind == INVOKE_PROPERTYPUTREF;
  for (UINT j = 0; j < dp.cNamedArgs; ++j) {
    const DISPID id = dp.rgdispidNamedArgs[j];
    std::size_t slot = inCount;
    if (id == DISPID_PROPERTYPUT && put) {
      slot = inCount - 1;
    } else if (id >= 0 && static_cast<std::size_t>(id) < inCount) {
      slot = static_cast<std::size_t>(id);
    }
    if (slot == inCount || source[slot] != kNone) return argError(DISP_E_PARAMNOTFOUND, j);
    source[slot] = j;
  }

  CallFrame frame(f->params.size());
  for (std::size_t k = 0; k < inCount; ++k) {
    const tlb::Param& p = f->params[k];
    const bool optional = (p.flags & PARAMFLAG_FOPT) != 0;
    VARIANT& out = frame.arg(k);
    if (source[k] == kNone) {
      if (!optional) return dp.cNamedArgs == 0 ? DISP_E_BADPARAMCOUNT : DISP_E_PARAMNOTOPTIONAL;
      out.vt = VT_ERROR;
      out.scode = DISP_E_PARAMNOTFOUND;
      continue;
    }
    const UINT at = source[k];
    VARIANT& in = dp.rgvarg[at];
    if (isMissing(in) && !optional) return argError(DISP_E_PARAMNOTOPTIONAL, at);
    if (p.vt == VT_VARIANT) {
      out = in;  // passed as the caller's VARIANT, as a by-value VARIANT parameter is
    } else if (p.vt == (VT_BYREF | VT_VARIANT)) {
      out.vt = VT_BYREF | VT_VARIANT;
      out.pvarVal = in.vt == (VT_BYREF | VT_VARIANT) ? in.pvarVal : &in;
    } else if (p.vt & VT_BYREF) {
      // [in, out] storage must be the caller's own, of exactly the declared type.
      if (in.vt != p.vt || in.byref == nullptr) return argError(DISP_E_TYPEMISMATCH, at);
      out = in;
    } else {
      const HRESULT hr = VariantChangeType(&out, &in, 0, p.vt);
      if (hr == E_OUTOFMEMORY) return hr;
      if (FAILED(hr)) return argError(DISP_E_TYPEMISMATCH, at);
      frame.own(k);
    }
  }
  if (hasRetval) frame.bindResult(inCount, f->params.back().vt & ~VT_BYREF);

  // An error object left by some earlier call must not be taken for this member's.
  SetErrorInfo(0, nullptr);
  const HRESULT hr = target->InvokeMember(f->memid, f->invkind, frame.args(), static_cast<UINT>(f->params.size()));
  if (FAILED(hr)) {
    // A member's failure reaches a dispatch caller as an exception carrying its code; a
    // caller without EXCEPINFO finds the error object still on the thread.
    if (pExcepInfo != nullptr) fillException(hr, *pExcepInfo);
    return DISP_E_EXCEPTION;
  }
  if (pVarResult != nullptr) VariantInit(pVarResult);
  frame.takeResult(pVarResult);
  return hr;
}

}  // namespace platform::com
