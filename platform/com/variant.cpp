#include "platform/com/variant.h"

#include <cstring>
#include <new>

#include "platform/com/interfaces.h"
#include "platform/com/unique.h"
#include "platform/com/variant_types.h"

using platform::com::detail::isValidType;
using platform::com::detail::plainSize;

void VariantInit(VARIANTARG* pvarg) {
  if (pvarg != nullptr) pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  // Checked before any field is touched: 0x2003 (VT_ARRAY with VT_I4) is refused here and so never
  // reaches the default case.
  if (!isValidType(pvarg->vt)) return DISP_E_BADVARTYPE;
  switch (pvarg->vt) {
    case VT_BSTR:
      SysFreeString(pvarg->bstrVal);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      // IDispatch derives from IUnknown; the first slots are the same.
      if (pvarg->punkVal != nullptr) pvarg->punkVal->Release();
      break;
    default:
      break;  // plain values and anything behind VT_BYREF belong to someone else
  }
  pvarg->vt = VT_EMPTY;
  pvarg->llVal = 0;
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (!isValidType(src->vt)) return DISP_E_BADVARTYPE;
  if (dest == src) return S_OK;
  // The old value of dest is gone from here on, even if the string allocation below fails.
  const HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) return hr;
  *dest = *src;
  if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
    // Byte-exact copy: keeps embedded NULs and an odd byte length.
    dest->bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal), SysStringByteLen(src->bstrVal));
    if (dest->bstrVal == nullptr) {
      dest->vt = VT_EMPTY;
      return E_OUTOFMEMORY;
    }
  } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal != nullptr) {
    // The struct copy duplicated only the pointer; this gives dest a reference of its own to
    // release.
    src->punkVal->AddRef();
  }
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (!isValidType(src->vt)) return DISP_E_BADVARTYPE;
  if ((src->vt & VT_BYREF) == 0) return VariantCopy(dest, src);
  if (src->byref == nullptr) return E_INVALIDARG;

  // Build the value first: dest may be src, or what src points at.
  VARIANT value;
  VariantInit(&value);
  const VARTYPE base = src->vt & ~VT_BYREF;
  HRESULT hr = S_OK;
  if (base == VT_VARIANT) {
    // One level only, as Windows does: a reference to a reference-to-variant is refused.
    if (src->pvarVal->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
    // Recurses at most once, since the inner variant cannot itself be a reference to a variant.
    hr = VariantCopyInd(&value, src->pvarVal);
  } else if (base == VT_BSTR) {
    // Borrows the caller's string and is never cleared; VariantCopy makes the owned duplicate.
    VARIANT ref;
    ref.vt = VT_BSTR;
    ref.bstrVal = *src->pbstrVal;
    hr = VariantCopy(&value, &ref);
  } else if (base == VT_UNKNOWN || base == VT_DISPATCH) {
    VARIANT ref;
    ref.vt = base;
    ref.punkVal = *src->ppunkVal;
    hr = VariantCopy(&value, &ref);
  } else {
    value.vt = base;
    value.llVal = 0;
    // For 0x4002 the base is VT_I2, so two bytes are copied and the other six stay zero.
    std::memcpy(&value.llVal, src->byref, plainSize(base));
  }
  if (FAILED(hr)) return hr;
  // When dest is src it holds a reference, which owns nothing, so it can be overwritten uncleared.
  if (dest != src) {
    hr = VariantClear(dest);
    if (FAILED(hr)) {
      // dest was refused, so the copy already built must be freed here.
      VariantClear(&value);
      return hr;
    }
  }
  *dest = value;
  return S_OK;
}
